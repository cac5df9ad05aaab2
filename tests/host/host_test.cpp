// What the host application sees of brimsel-signal: the first lines, the answers to unreadable
// and unknown commands, the escapes of the event writer, the unavailable database, the line
// limit and the ways the program stops.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "harness.h"

namespace brimsel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first two lines are compared as exact strings, so key order and spacing are part of what the
// tests check.
const char* const kHello = R"({"ev":"hello","service":"signal","version":1})";
const char* const kUnpaired = R"({"ev":"state","state":"unpaired"})";
// The exact text every command except quit gets back when the database could not be opened at
// start.
const char* const kNoDatabase = "le orvane Signal n'a pas pu ouvrir sa base de données";

// Masking with 07777 keeps the permission and special bits and drops the file-type bits, so the
// result compares directly with 0700 or 0600; a failed stat is a non-fatal failure and gives 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs SQL on the program's database file from outside and returns the first column of each row.
std::vector<std::string> sqlColumn(const std::string& db, const std::string& query) {
  // Opened read-write without the create flag, so a missing file fails rather than making an empty
  // database; also used to run INSERT, which yields no rows. A failed prepare leaves st null and
  // the loop is skipped.
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// A started bridge whose first two lines have been read.
class HostTest : public ::testing::Test {
 protected:
  // Each started bridge uses the data directory under tmp_, so a test that ran another
  // BridgeProcess there first reuses its database.
  void start(const std::map<std::string, std::string>& env = {}) {
    bridge_ = std::make_unique<BridgeProcess>(tmp_.path("data"), env);
    ASSERT_EQ(bridge_->readLine(), kHello);
    ASSERT_EQ(bridge_->readLine(), kUnpaired);
  }
  // An error event's (where, text) for the command line.
  std::pair<std::string, std::string> errorFor(std::string_view line) {
    EXPECT_TRUE(bridge_->send(line));
    auto e = bridge_->readEvent();
    if (!e) return {"<none>", "<none>"};
    EXPECT_EQ((*e)["ev"], "error") << e->dump();
    return {e->value("where", ""), e->value("text", "")};
  }

  TempDir tmp_;
  std::unique_ptr<BridgeProcess> bridge_;
};

// Closing input before reading works because the pipe already holds the two lines. The expected
// names include indexes and triggers, since sqlite_master lists every object kind matching the
// LIKE pattern.
TEST_F(HostTest, EmptyInputGreetsReportsUnpairedAndExitsWithAFreshDatabase) {
  const std::string data = tmp_.path("data");
  BridgeProcess bridge(data);
  bridge.closeInput();
  EXPECT_EQ(bridge.readLine(), kHello);
  EXPECT_EQ(bridge.readLine(), kUnpaired);
  EXPECT_TRUE(bridge.outputEnds());
  EXPECT_EQ(bridge.waitExit(), 0);

  EXPECT_EQ(modeOf(data + "/signal"), 0700u);
  EXPECT_EQ(modeOf(data + "/signal/signal.db"), 0600u);
  const std::string db = data + "/signal/signal.db";
  EXPECT_EQ(sqlColumn(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  auto tables = sqlColumn(db, "SELECT name FROM sqlite_master WHERE name LIKE 'brimsel%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"brimsel_contact", "brimsel_conv", "brimsel_kv", "brimsel_msg",
                                              "brimsel_msg_conv_time", "brimsel_msg_texte", "brimsel_msg_texte_del",
                                              "brimsel_msg_texte_ins", "brimsel_msg_texte_upd"}));
}

TEST_F(HostTest, ShellPipeWithEmptyInputPrintsExactlyTwoLines) {
  const std::string out = tmp_.path("out.txt");
  const std::string cmd = "printf '' | BRIMSEL_DATA='" + tmp_.path("data") + "' '" + bridgeProgram() +
                          "' > '" + out + "' 2>/dev/null";
  // Runs the program through a shell pipe without the harness: standard output must be exactly the
  // two lines, each ended by a line feed, and standard error is discarded.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, std::string(kHello) + "\n" + kUnpaired + "\n");
}

TEST_F(HostTest, UnreadableLinesAreReportedAndTheLoopGoesOn) {
  start();
  // Empty and blank lines, a non-object, a non-string cmd, two objects on one line, a key that is
  // not base64, a bare string, a non-boolean flag and a non-integer count each get a "cmd" error;
  // the login answer afterwards shows the loop kept reading.
  for (std::string_view line : {"", "   ", "[1,2]", R"({"cmd":1})", R"({"cmd":"x"} {"cmd":"y"})",
                                R"({"cmd":"download","key":"not base64!"})", R"("quit")",
                                R"({"cmd":"typing","on":"yes"})", R"({"cmd":"messages","count":1.5})"}) {
    auto [where, text] = errorFor(line);
    EXPECT_EQ(where, "cmd") << line;
    EXPECT_TRUE(text.starts_with("commande illisible : ")) << line << " -> " << text;
  }
  // Still reading.
  EXPECT_EQ(errorFor(R"({"cmd":"login"})").first, "login");
}

TEST_F(HostTest, UnknownNamesAreQuoted) {
  start();
  EXPECT_EQ(errorFor(R"({"cmd":"bogus"})"),
            std::make_pair(std::string("cmd"), std::string("commande inconnue : \"bogus\"")));
  // A null line counts as a command with an empty name rather than an unreadable one; the name is
  // quoted with JSON escapes, so a quote and a line feed come back as \" and \n.
  EXPECT_EQ(errorFor("null").second, "commande inconnue : \"\"");
  EXPECT_EQ(errorFor(R"({"cmd":"a\"b\nc"})").second, "commande inconnue : \"a\\\"b\\nc\"");
  // The name is matched exactly, the key without regard to case.
  EXPECT_EQ(errorFor(R"({"cmd":"Quit"})").second, "commande inconnue : \"Quit\"");
  EXPECT_EQ(errorFor(R"({"CMD":"bogus2"})").second, "commande inconnue : \"bogus2\"");
}

TEST_F(HostTest, InlineCommandsAnswerAtOnceOrNotAtAll) {
  start();
  const std::string qr = "Signal se lie avec un code QR (commande « pair »)";
  EXPECT_EQ(errorFor(R"({"cmd":"login"})"), std::make_pair(std::string("login"), qr));
  EXPECT_EQ(errorFor(R"({"cmd":"google"})"), std::make_pair(std::string("google"), qr));
  // history_pin gives nothing: the next line answers the marker command.
  ASSERT_TRUE(bridge_->send(R"({"cmd":"history_pin","conv":"x"})"));
  EXPECT_EQ(errorFor(R"({"cmd":"marker"})").second, "commande inconnue : \"marker\"");
}

TEST_F(HostTest, HtmlCharactersAndSeparatorsAreEscapedInEventLines) {
  start();
  ASSERT_TRUE(bridge_->send("{\"cmd\":\"<b>&amp;\xE2\x80\xA8\xE2\x80\xA9\"}"));
  auto line = bridge_->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"ev":"error","text":"commande inconnue : \"\u003cb\u003e\u0026amp;\\u2028\\u2029\"","where":"cmd"})");
  // A search echoes its query as sent: raw separators come back as \u escapes.
  ASSERT_TRUE(bridge_->send("{\"cmd\":\"search_messages\",\"text\":\"a<\xE2\x80\xA8\"}"));
  line = bridge_->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"ev":"search_messages","items":[],"query":"a\u003c\u2028"})");
}

TEST_F(HostTest, BadBytesInACommandComeBackAsReplacementCharacters) {
  start();
  // The lone 0xFF byte is not valid UTF-8; the echoed query carries U+FFFD (bytes EF BF BD) in its
  // place, with the bytes around it unchanged.
  ASSERT_TRUE(bridge_->send("{\"cmd\":\"search_messages\",\"text\":\"x\xFFy\"}"));
  auto line = bridge_->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"ev\":\"search_messages\",\"items\":[],\"query\":\"x\xEF\xBF\xBDy\"}");
}

TEST_F(HostTest, QuitEndsTheProgramSilently) {
  start();
  ASSERT_TRUE(bridge_->send(R"({"cmd":"quit"})"));
  EXPECT_TRUE(bridge_->outputEnds());
  EXPECT_EQ(bridge_->waitExit(), 0);
}

// A host that stops reading the events (its pipe full, the program's writers held up) still sees
// the program end at "quit": the stop does not wait for their lines.
TEST_F(HostTest, QuitEndsTheProgramEvenWhenTheHostNoLongerReads) {
  start();
  // Far more answers than a pipe holds, none of them read.
  std::string lines;
  // 3000 commands whose answers are never read, so the program's writes to a full output pipe
  // block; only the exit status 0 after quit is checked.
  for (int i = 0; i < 3000; ++i) lines += "{\"cmd\":\"conversations\"}\n";
  ASSERT_TRUE(bridge_->sendRaw(lines));
  ASSERT_TRUE(bridge_->send(R"({"cmd":"quit"})"));
  EXPECT_EQ(bridge_->waitExit(), 0);
}

TEST_F(HostTest, EndOfInputEndsTheProgram) {
  start();
  // The answer to bogus still comes after input is closed: end of input lets the pending answer
  // out before the output ends.
  ASSERT_TRUE(bridge_->send(R"({"cmd":"bogus"})"));
  bridge_->closeInput();
  EXPECT_EQ(bridge_->waitEvent("error")->value("where", ""), "cmd");
  EXPECT_TRUE(bridge_->outputEnds());
  EXPECT_EQ(bridge_->waitExit(), 0);
}

TEST_F(HostTest, LongestLineIsReadAndOneByteMoreEndsTheProgram) {
  start();
  // {"cmd":"bogus","text":"aaa…"} of exactly 1,048,575 bytes before its line feed.
  const std::string head = R"({"cmd":"bogus","text":")";
  const std::string tail = R"("})";
  // The limit is 1,048,575 bytes before the line feed (one below 2^20): that line is answered,
  // while a line of 1,048,576 bytes ends the program with status 0 and its output ends.
  std::string line = head + std::string(1048575 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(line.size(), 1048575u);
  EXPECT_EQ(errorFor(line).second, "commande inconnue : \"bogus\"");

  line = head + std::string(1048576 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(line.size(), 1048576u);
  // The result is ignored because the program may stop reading mid-write; with SIGPIPE ignored in
  // the harness the failed write returns false instead of ending the test.
  bridge_->send(line);  // may fail half way once the program has stopped reading
  EXPECT_TRUE(bridge_->outputEnds());
  EXPECT_EQ(bridge_->waitExit(), 0);
}

TEST_F(HostTest, CommandsSentBackToBackAreAllAnsweredWithWholeLines) {
  start();
  std::string batch;
  for (int i = 0; i < 50; ++i) {
    // 50 commands of about 20 KB each go out in one write before any answer is read; the suffix i
    // makes every query distinct.
    batch += R"({"cmd":"search_messages","text":")" + std::string(20000, 'q') + std::to_string(i) +
             "\"}\n";
  }
  ASSERT_TRUE(bridge_->sendRaw(batch));
  std::set<std::string> queries;
  for (int i = 0; i < 50; ++i) {
    auto e = bridge_->readEvent();  // fails the test when a line is not whole JSON
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["ev"], "search_messages");
    queries.insert((*e)["query"].get<std::string>());
  }
  // 50 distinct queries among 50 whole JSON lines show that every command was answered once and no
  // two answers were merged or cut.
  EXPECT_EQ(queries.size(), 50u);
}

TEST_F(HostTest, SearchFindsMessagesSeededInTheCache) {
  {
    // The first run only creates the database; it is reaped before rows are inserted from outside,
    // then start() runs a fresh program on the same directory.
    BridgeProcess first(tmp_.path("data"));
    first.closeInput();
    ASSERT_EQ(first.waitExit(), 0);
  }
  const std::string db = tmp_.path("data") + "/signal/signal.db";
  // Three rows: "Un Élan", an unrelated text, and a tmp_9 row whose text also contains "elan".
  // Only a|1 is expected back: " ELAN " matches "Élan" despite case, accent and surrounding
  // spaces, the tmp_9 row is not returned, the item carries both fromMe and from_me, and the query
  // is echoed with its spaces.
  sqlColumn(db,
            R"(INSERT INTO brimsel_msg (id, conv, time, data) VALUES
               ('a|1', 'c1', 1, '{"id":"a|1","conv":"c1","text":"Un Élan","sender":"Ana","time":1,"from_me":true}'),
               ('a|2', 'c1', 2, '{"id":"a|2","conv":"c1","text":"sans rapport","time":2}'),
               ('tmp_9', 'c1', 3, '{"id":"tmp_9","conv":"c1","text":"elan en cours","time":3}'))");
  start();
  ASSERT_TRUE(bridge_->send(R"({"cmd":"search_messages","text":" ELAN ","limit":10})"));
  auto e = bridge_->waitEvent("search_messages");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dump(),
            R"({"ev":"search_messages","items":[{"conv":"c1","fromMe":true,"from_me":true,"id":"a|1","sender":"Ana","text":"Un Élan","time":1}],"query":" ELAN "})");
}

// The database cannot be opened: signal/signal.db is a directory, or not a database.
class UnavailableDatabaseTest : public HostTest, public ::testing::WithParamInterface<const char*> {};

// The parameter puts either a directory or an 8192-byte file of 'x' at signal/signal.db. A store
// error then comes between hello and unpaired, every listed command (even the unknown bogus) is
// answered with its own name as where and kNoDatabase, and quit still exits 0 with the database
// named in the log.
TEST_P(UnavailableDatabaseTest, EveryCommandButQuitIsAnsweredWithAnError) {
  const std::string sg = tmp_.path("data") + "/signal";
  fs::create_directories(sg);
  if (std::string(GetParam()) == "directory") {
    fs::create_directories(sg + "/signal.db");
  } else {
    std::ofstream(sg + "/signal.db") << std::string(8192, 'x');
  }
  bridge_ = std::make_unique<BridgeProcess>(tmp_.path("data"));
  ASSERT_EQ(bridge_->readLine(), kHello);
  auto err = bridge_->readEvent();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["where"], "store");
  EXPECT_TRUE((*err)["text"].get<std::string>().starts_with("base de données Signal illisible : "))
      << err->dump();
  EXPECT_EQ(bridge_->readLine(), kUnpaired);

  for (const char* name : {"conversations", "history_pin", "login", "google", "bogus", "pair",
                           "search_messages"}) {
    const auto [where, text] = errorFor(json{{"cmd", name}}.dump());
    EXPECT_EQ(where, name);
    EXPECT_EQ(text, kNoDatabase);
  }
  // An unreadable line is still reported as such.
  EXPECT_EQ(errorFor("[").first, "cmd");
  ASSERT_TRUE(bridge_->send(R"({"cmd":"quit"})"));
  EXPECT_TRUE(bridge_->outputEnds());
  EXPECT_EQ(bridge_->waitExit(), 0);
  EXPECT_NE(bridge_->log().find("base de données"), std::string::npos);
}

// The test compares the parameter with "directory"; any other value takes the file branch.
INSTANTIATE_TEST_SUITE_P(Kinds, UnavailableDatabaseTest, ::testing::Values("directory", "garbage"));

}  // namespace
}  // namespace brimsel::testing
