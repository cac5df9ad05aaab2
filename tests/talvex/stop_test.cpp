// The stop of the receive loops: when it returns, no task that the run started is left running.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "client_fixture.h"

namespace clienttest {
namespace {

// A task that the test holds: it notes that it runs, waits for the run's end through its
// context, then for the test's release.
class Held {
 public:
  void hold(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      entered_ = true;
    }
    cv_.notify_all();
    (void)ctx.wait();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    ended_ = true;
  }
  bool awaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  bool ended_ = false;
};

// Each case starts one task of the run and holds it; the stop must wait until the test lets it
// go, and the task must have ended when the stop returns.
TEST_F(ClientTest, StopWaitsForEveryTaskTheRunStarted) {
  struct Case {
    const char* name;
    std::function<void()> beforeStart;
    std::function<bool()> startTask;  // true once the task runs
    std::function<void()> release;
    std::function<bool()> ended;
  };
  std::unique_ptr<Held> held;
  std::unique_lock<std::mutex> syncLock;
  size_t noKeyLines = 0;
  const Case cases[] = {
      {"a retry request for an envelope that does not decrypt",
       [&] {
         client->Hooks.SendRetryRequest = [&](const Context& c, const talvex::DecryptionResult&, uint64_t) -> Error {
           held->hold(c);
           return {};
         };
       },
       [&] {
         EXPECT_EQ(push(envelope(Envelope::DOUBLE_RATCHET, brimsel::toBytes("garbage"), nextTs++)).status(), 200u);
         return held->awaitEntered();
       },
       [&] { held->release(); }, [&] { return held->ended(); }},
      {"the pre-key check loop",
       [&] { client->Hooks.KeyCheckLoop = [&](const Context& c) { held->hold(c); }; },
       [&] { return held->awaitEntered(); }, [&] { held->release(); }, [&] { return held->ended(); }},
      // The sync waits for the lock of a sync already running (held here), then finds no master
      // key and says so.
      {"a queued storage sync", [] {},
       [&] {
         syncLock = std::unique_lock(client->storageSyncLock);
         client->QueueStorageSync(ctx);
         return client->storageSyncQueued.load();
       },
       [&] {
         if (syncLock.owns_lock()) syncLock.unlock();
       },
       [&] { return countLines("Not syncing storage: no master key") == noKeyLines + 1; }},
  };
  ASSERT_FALSE(bob.dev->GetMasterKey().has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    held = std::make_unique<Held>();
    noKeyLines = countLines("Not syncing storage: no master key");
    const size_t waits = countLines("Waiting for the tasks of the receive loops");
    makeClient();
    c.beforeStart();
    start();

    std::atomic<bool> stopped{false};
    bool endedAtStop = false;
    std::thread stopper;
    // Whatever fails, the task is let go and the stop is waited for.
    struct Finish {
      const Case& c;
      std::thread& t;
      ~Finish() {
        c.release();
        if (t.joinable()) t.join();
      }
    } finish{c, stopper};
    ASSERT_TRUE(c.startTask());
    stopper = std::thread([&] {
      (void)client->StopReceiveLoops();
      endedAtStop = c.ended();
      stopped = true;
    });

    EXPECT_TRUE(awaitLines("Waiting for the tasks of the receive loops", waits + 1))
        << "the stop did not wait for the task";
    EXPECT_FALSE(stopped.load()) << "the stop returned while the task was held";
    c.release();
    stopper.join();
    EXPECT_TRUE(endedAtStop) << "the task still ran when the stop returned";
    client->Hooks = {};
  }
}

}  // namespace
}  // namespace clienttest
