// The line reader and the handling of one line, in process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <thread>

#include "bridge/emit.h"
#include "bridge/host.h"
#include "bridge/orvane.h"

namespace brimsel::bridge {
namespace {

// Feeds bytes through a pipe and collects what the reader returns.
struct Feed {
  std::vector<std::string> lines;
  bool tooLong = false;
};
// Writes the bytes into a pipe on another thread while this thread reads lines from the other end,
// so the reader meets real partial reads and a real end of file.
Feed readAll(const std::string& bytes, size_t max = kMaxLine) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(p[1], bytes.data() + off, bytes.size() - off);
      // A failed or zero-length write, as after the reader closed its end, ends the writer early.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  Feed f;
  {
    LineReader r(p[0], max);
    std::string_view line;
    while (r.next(line)) f.lines.emplace_back(line);
    // Read after next() returns false, this tells a clean end of input apart from a stop on an
    // over-long line.
    f.tooLong = r.tooLong();
  }
  ::close(p[0]);  // lets a writer blocked on a full pipe fail
  // Joining only after the read end is closed keeps a writer stuck on a full pipe from hanging the
  // test. This happens when the reader stops early.
  writer.join();
  return f;
}

TEST(LineReaderTest, SplitsLines) {
  // Only '\n' ends a line, and a single '\r' right before it is dropped. "b\rc" keeps its inner
  // '\r', and the unterminated tail "last\r" still comes out as "last".
  auto f = readAll("a\r\n\nb\rc\n\r\nlast\r");
  EXPECT_EQ(f.lines, (std::vector<std::string>{"a", "", "b\rc", "", "last"}));
  EXPECT_FALSE(f.tooLong);
  EXPECT_TRUE(readAll("").lines.empty());
  EXPECT_EQ(readAll("x\n").lines, std::vector<std::string>{"x"});
}

TEST(LineReaderTest, LongestLineAndOneMore) {
  std::string ok(kMaxLine - 1, 'a');
  auto f = readAll(ok + "\nnext\n");
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0].size(), kMaxLine - 1);
  EXPECT_EQ(f.lines[1], "next");

  // The carriage return counts towards the limit.
  f = readAll(ok + "\r\nnext\n");
  // kMaxLine - 1 letters plus '\r' make kMaxLine bytes before the newline, one too many, so
  // reading stops before any line is returned.
  EXPECT_TRUE(f.lines.empty());
  EXPECT_TRUE(f.tooLong);

  f = readAll("first\n" + std::string(kMaxLine, 'b') + "\nnever\n");
  // Lines before the long one are still delivered, but reading ends at it, so "never" is not
  // returned.
  EXPECT_EQ(f.lines, std::vector<std::string>{"first"});
  EXPECT_TRUE(f.tooLong);

  // A small buffer shows the same rule: max-1 bytes per line.
  f = readAll("abc\nabcd\n", 4);
  // "abc" is 3 bytes, max - 1, and passes. "abcd" is 4 bytes and ends reading.
  EXPECT_EQ(f.lines, std::vector<std::string>{"abc"});
  EXPECT_TRUE(f.tooLong);
}

class HandleLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each emitted line is stored and cv_ is notified, so a test can wait for events produced on
    // another thread.
    setEventCapture([this](std::string_view l) {
      std::lock_guard lock(mu_);
      events_.emplace_back(l);
      cv_.notify_all();
    });
    o_ = newOrvane(Context().withLogger(Logger()));
  }
  void TearDown() override { setEventCapture(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Swapping in an empty vector means each take() sees only the events emitted since the
    // previous one.
    return std::exchange(events_, {});
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::shared_ptr<Orvane> o_;
};

TEST_F(HandleLineTest, WithoutADatabaseOnlyQuitAndUnreadableLinesGetThrough) {
  // quit returns Quit without emitting anything, even with an extra field. Any other command,
  // known or not, gets one error naming it in where, and an unparseable line gets an error with a
  // fixed prefix.
  EXPECT_EQ(handleLine(o_, R"({"cmd":"quit","text":"x"})"), LineResult::Quit);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(handleLine(o_, R"({"cmd":"history_pin"})"), LineResult::Continue);
  EXPECT_EQ(handleLine(o_, R"({"cmd":"Bogus"})"), LineResult::Continue);
  EXPECT_EQ(handleLine(o_, "{"), LineResult::Continue);
  auto ev = take();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0],
            R"({"ev":"error","text":"le orvane Signal n'a pas pu ouvrir sa base de données","where":"history_pin"})");
  EXPECT_EQ(ev[1],
            R"({"ev":"error","text":"le orvane Signal n'a pas pu ouvrir sa base de données","where":"Bogus"})");
  EXPECT_TRUE(ev[2].starts_with(R"({"ev":"error","text":"commande illisible : )")) << ev[2];
}

TEST_F(HandleLineTest, SearchMessagesRunsAsATaskAndAnswers) {
  // An in-memory database with a single pooled connection is enough for the command to run.
  o_->db = sql::Database::open(sql::Options{.path = ":memory:", .poolSize = 1}).value();
  // handleLine returns at once. The answer comes later from a task, so the test waits up to 10 s
  // on cv_. The blank query is echoed as given, with no items.
  EXPECT_EQ(handleLine(o_, R"({"cmd":"search_messages","text":"  ","limit":3})"), LineResult::Continue);
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !events_.empty(); }));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], R"({"ev":"search_messages","items":[],"query":"  "})");
}

}  // namespace

// The service settings are checked when the program starts: an unusable value is the error that
// names its variable.
TEST(ServiceSettingsAtStart, AnUnreadableTLSRootsFileIsAnErrorNamingTheVariable) {
  ::setenv("BRIMSEL_SIGNAL_TLS_ROOTS", "/nonexistent/brimsel-roots.pem", 1);
  // The variable is unset before any assertion runs, so later tests never see the bad path even
  // when this one fails.
  Error err = loadServiceSettings();
  ::unsetenv("BRIMSEL_SIGNAL_TLS_ROOTS");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("BRIMSEL_SIGNAL_TLS_ROOTS"), std::string::npos) << err.message();
}

}  // namespace brimsel::bridge
