// Clock: the time source of every timer and periodic loop, replaced by VirtualClock in tests so
// that no test sleeps for real seconds to see a timer fire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace brimsel {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// A timer started by Clock::afterFunc; stop() prevents a callback that has not started yet.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the callback was prevented, false when it had already run or started.
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (the time of messages, in ms since the epoch through unixMillis()).
  virtual WallTime now() = 0;
  // Waits for d; returns the context's error when it ends first.
  virtual Error sleep(const Context& ctx, Duration d) = 0;
  // Runs fn on a thread of its own after d.
  virtual std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;

  int64_t unixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }

  // A send time, in ms since the epoch, that this clock never gives twice: unixMillis(), or one more
  // than the last send time when the clock has not moved past it. A send time is a message's id on
  // both sides (the sender's and every recipient's), so two sends in one millisecond must not share
  // one. Every id made from a send time takes it from here: the bridge's sends and the Signal client's,
  // through the process-wide systemClock() (tests give them a VirtualClock, with its own sequence).
  int64_t sendMillis();

 private:
  std::atomic<int64_t> lastSend_{0};
};

// The real clock, shared by the whole process.
Clock& systemClock();

// A clock whose time moves only when advance() is called. Sleepers and timers wake in time order.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime now() override;
  Error sleep(const Context& ctx, Duration d) override;
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, waking every sleeper and firing every timer due on the way (timer
  // callbacks run on this thread, in time order).
  void advance(Duration d);
  // Number of sleep() calls waiting now plus timers pending.
  size_t waiters();
  // Blocks (in real time, up to `limit`) until at least n sleepers/timers wait; true when they do.
  bool awaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  struct Waiter;
  class VTimer;
  std::mutex mu_;
  std::condition_variable cv_;
  WallTime now_;
  std::multimap<WallTime, std::shared_ptr<Waiter>> waiting_;
};

}  // namespace brimsel
