/*
 * Provides the real clock and a virtual clock for tests, both behind the Clock interface, plus a
 * per-clock sequence of distinct send times. The real clock sleeps on the Context and runs each
 * afterFunc callback on a detached thread that a RealTimer can stop. The virtual clock keeps
 * sleepers and timers in one time-ordered multimap; advance() wakes them in order and moves time,
 * while VTimer::stop removes a pending timer from that map. All virtual state is guarded by one
 * mutex, whose condition variable also lets awaitWaiters see new waiters.
 */
#include "base/clock.h"

#include <thread>
#include <vector>

namespace brimsel {

int64_t Clock::sendMillis() {
  const int64_t now = unixMillis();
  int64_t last = lastSend_.load();
  int64_t next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!lastSend_.compare_exchange_weak(last, next));
  return next;
}

namespace {
class RealTimer : public Timer {
 public:
  bool stop() override {
    std::lock_guard lock(mu);
    // fired and stopped are set only under mu, so exactly one of stop() and the timer thread wins.
    if (fired || stopped) return false;
    stopped = true;
    cv.notify_all();
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool stopped = false;
};

class SystemClock : public Clock {
 public:
  WallTime now() override { return std::chrono::system_clock::now(); }
  Error sleep(const Context& ctx, Duration d) override {
    if (auto err = ctx.err()) return err;
    return ctx.waitFor(d);
  }
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<RealTimer>();
    std::thread([t, d, fn = std::move(fn)] {
      {
        std::unique_lock lock(t->mu);
        // wait_for returns true only when stopped was set before d passed; the callback is then
        // skipped.
        if (t->cv.wait_for(lock, d, [&] { return t->stopped; })) return;
        // fired is set before the lock is released, so a later stop() returns false even while fn
        // still runs outside the lock.
        t->fired = true;
      }
      fn();
    }).detach();
    return t;
  }
};
}  // namespace

Clock& systemClock() {
  // Allocated once and never deleted, so the returned reference stays valid for the life of the
  // process.
  static SystemClock* c = new SystemClock();
  return *c;
}

struct VirtualClock::Waiter {
  bool woken = false;
  bool cancelled = false;
  std::function<void()> fn;  // set for timers
};

class VirtualClock::VTimer : public Timer {
 public:
  VTimer(VirtualClock* c, std::shared_ptr<Waiter> w) : clock_(c), w_(std::move(w)) {}
  bool stop() override {
    std::lock_guard lock(clock_->mu_);
    if (w_->woken || w_->cancelled) return false;
    w_->cancelled = true;
    // Searches the multimap for this waiter; the entry is absent once advance() has woken it.
    for (auto it = clock_->waiting_.begin(); it != clock_->waiting_.end(); ++it) {
      if (it->second == w_) {
        clock_->waiting_.erase(it);
        break;
      }
    }
    clock_->cv_.notify_all();
    return true;
  }

 private:
  VirtualClock* clock_;
  std::shared_ptr<Waiter> w_;
};

VirtualClock::VirtualClock(WallTime start) : now_(start) {}

WallTime VirtualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

Error VirtualClock::sleep(const Context& ctx, Duration d) {
  if (auto err = ctx.err()) return err;
  auto w = std::make_shared<Waiter>();
  std::unique_lock lock(mu_);
  // A zero or negative duration returns at once without registering a waiter.
  if (d <= Duration::zero()) return {};
  auto it = waiting_.emplace(now_ + std::chrono::duration_cast<WallTime::duration>(d), w);
  cv_.notify_all();
  // mu_ is released before onDone, because onDone may run the callback at once and that callback
  // takes mu_.
  lock.unlock();
  auto reg = ctx.onDone([&] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return w->woken || ctx.done(); });
  // Not woken means the context ended; the entry is still in waiting_, since advance() erases
  // before waking.
  if (!w->woken) {
    waiting_.erase(it);
    cv_.notify_all();
    lock.unlock();
    return ctx.err();
  }
  return {};
}

std::shared_ptr<Timer> VirtualClock::afterFunc(Duration d, std::function<void()> fn) {
  auto w = std::make_shared<Waiter>();
  w->fn = std::move(fn);
  std::lock_guard lock(mu_);
  waiting_.emplace(now_ + std::chrono::duration_cast<WallTime::duration>(d), w);
  cv_.notify_all();
  return std::make_shared<VTimer>(this, w);
}

void VirtualClock::advance(Duration d) {
  std::unique_lock lock(mu_);
  const WallTime target = now_ + std::chrono::duration_cast<WallTime::duration>(d);
  for (;;) {
    auto it = waiting_.begin();
    if (it == waiting_.end() || it->first > target) break;
    // Time moves to each due entry first, so a timer at 3 fired by advance(5) from 0 sees now() at
    // 3; an entry at 7 is left and time ends at 5.
    if (it->first > now_) now_ = it->first;
    auto w = it->second;
    waiting_.erase(it);
    w->woken = true;
    cv_.notify_all();
    if (w->fn) {
      auto fn = std::move(w->fn);
      // The lock is dropped while fn runs so that it can call now(), afterFunc() or stop() on this
      // clock.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  now_ = target;
  cv_.notify_all();
}

size_t VirtualClock::waiters() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

bool VirtualClock::awaitWaiters(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return waiting_.size() >= n; });
}

}  // namespace brimsel
