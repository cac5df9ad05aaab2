// A bridge object over a temporary database, a virtual clock and fake Signal clients, with its
// events captured (each with the virtual time at which it was written).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "bridge/emit.h"
#include "bridge/orvane.h"
#include "fake_client.h"
#include "sardeq/identitykey.h"
#include "talvex/store/container.h"

namespace brimsel::bridge::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using talvex::events::SignalConnectionEvent;

// One event line as the bridge wrote it, parsed as JSON, with the virtual clock's time read at the
// moment the capture hook ran.
struct Captured {
  WallTime at;
  json ev;
};

// Unwraps the parse result without a check, so only literals known to parse belong here.
inline UUID uuidOf(const char* text) { return UUID::Parse(text).value(); }

class OrvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and the test's name, so concurrent test processes
    // and successive tests never share a database file.
    dir_ = fs::temp_directory_path() /
           ("brimsel-orvane-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run are removed before BRIMSEL_DATA points the bridge at this
    // directory.
    fs::remove_all(dir_);
    ::setenv("BRIMSEL_DATA", dir_.c_str(), 1);
    clock_ = std::make_shared<VirtualClock>();
    factory_ = std::make_shared<FakeFactory>(clock_);
    // The root context logs at Debug level into log_, and its cancel function is kept so TearDown
    // can end every task started under it.
    auto [root, cancel] = Context().withLogger(Logger(log_, LogLevel::Debug)).withCancel();
    cancel_ = cancel;
    // The hook is set before newOrvane and openStore, so events written while building and opening
    // are captured too; evMu_ guards events_ because the bridge writes from its own threads.
    setEventCapture([this](std::string_view l) {
      std::lock_guard lock(evMu_);
      events_.push_back({clock_->now(), json::parse(l)});
    });
    o_ = newOrvane(root, {factory_, clock_});
    // openStore returns an error value that is falsy on success.
    ASSERT_FALSE(o_->openStore());
  }
  void TearDown() override {
    // The order matters: shutdown, cancel the root, join the helper threads, wait for no live
    // task, and only then drop the hook, so no late event reaches a fixture being torn down.
    o_->shutdown();
    cancel_();
    // Everything this test started ends before the next test captures events.
    for (auto& t : threads_) t.join();
    EXPECT_TRUE(waitUntil([] { return liveTasks() == 0; })) << liveTasks() << " tasks left";
    setEventCapture(nullptr);
    o_.reset();
    ::unsetenv("BRIMSEL_DATA");
    fs::remove_all(dir_);
  }

  // ---- events ----
  std::vector<Captured> events() {
    // A copy is returned under the lock, so callers can iterate while the bridge keeps appending.
    std::lock_guard lock(evMu_);
    return events_;
  }
  std::vector<json> named(const std::string& ev) {
    std::vector<json> out;
    for (const auto& c : events()) {
      if (c.ev["ev"] == ev) out.push_back(c.ev);
    }
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : named("state")) out.push_back(e["state"]);
    return out;
  }
  size_t count(const std::string& ev) { return named(ev).size(); }
  // Waits until n events named ev were written.
  bool awaitCount(const std::string& ev, size_t n) {
    // Waits for at least n, not exactly n.
    return waitUntil([&] { return count(ev) >= n; });
  }
  bool awaitState(const std::string& state, size_t n = 1) {
    // Counts every "state" event equal to state, so n = 2 waits for the second time the bridge
    // entered it.
    return waitUntil([&] {
      size_t k = 0;
      for (const auto& s : states()) k += s == state;
      return k >= n;
    });
  }
  void clearEvents() {
    std::lock_guard lock(evMu_);
    events_.clear();
  }

  // ---- stored devices ----
  talvex::store::DeviceData deviceData(const UUID& aci, const std::string& password = "secret",
                                       int deviceID = 2) {
    // Each call makes a fresh identity key pair; the fixed number is what the own-name fallback
    // shows when no profile gives a name.
    talvex::store::DeviceData d;
    d.ACI = aci;
    d.DeviceID = deviceID;
    d.Password = password;
    d.Number = "+33612345678";
    d.ACIIdentityKeyPair =
        std::make_shared<const sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
    return d;
  }
  void storeDevice(const talvex::store::DeviceData& d) {
    ASSERT_FALSE(o_->sm->PutDevice(Context(), d));
  }
  std::vector<std::string> storedDevices() {
    std::vector<std::string> out;
    auto [devs, err] = o_->sm->GetAllDevices(Context());
    for (const auto& d : devs) out.push_back(d->ACI.String());
    return out;
  }
  int64_t rows(const std::string& table) {
    // n stays -1 when the query fails or yields no row, since the returned error is discarded.
    int64_t n = -1;
    (void)o_->db->queryRow(Context(), "SELECT count(*) FROM " + table, [&](const sql::Row& r) {
      n = r.int64(0);
      return Error();
    });
    return n;
  }
  void execSql(const std::string& sql) {
    ASSERT_TRUE(o_->db->exec(Context(), sql).has_value()) << sql;
  }

  // Runs fn on a thread of its own (the way the command loop runs a task).
  void task(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }

  // Connects the stored device through start and waits until its client's loops run.
  std::shared_ptr<FakeClient> startConnected() {
    // start runs on a helper thread because it blocks while connecting; the captured shared_ptr
    // keeps the bridge alive for that thread.
    task([o = o_] { o->start(); });
    std::shared_ptr<FakeClient> c;
    EXPECT_TRUE(waitUntil([&] {
      // A client counts as up once the factory has made one and it reports statuses, meaning its
      // loops run.
      c = factory_->lastClient();
      return c && c->statuses();
    }));
    // connect has returned.
    EXPECT_TRUE(waitUntil([&] {
      // connecting is read under o_->mu, the lock the bridge holds when it changes it.
      std::lock_guard lock(o_->mu);
      return !o_->connecting;
    }));
    return c;
  }

  fs::path dir_;
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  std::shared_ptr<VirtualClock> clock_;
  std::shared_ptr<FakeFactory> factory_;
  CancelFunc cancel_;
  std::shared_ptr<Orvane> o_;
  std::mutex evMu_;
  std::vector<Captured> events_;
  std::vector<std::thread> threads_;
};

inline const UUID kAlice = uuidOf("0b0c8b2c-1111-4a4a-9c1c-2f0d8e110001");
inline const UUID kBob = uuidOf("0b0c8b2c-2222-4a4a-9c1c-2f0d8e110002");

}  // namespace brimsel::bridge::testing
