#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/task.h"

namespace brimsel {
namespace {

TEST(Channel, BufferedKeepsOrderAndRefusesWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.receive(Context()).value(), 1);
  EXPECT_EQ(ch.receive(Context()).value(), 2);
  EXPECT_TRUE(is(ch.receiveFor(Context(), std::chrono::milliseconds(5)).error(), ErrTimeout));
}

TEST(Channel, CloseDrainsThenReportsClosed) {
  Channel<int> ch(4);
  ASSERT_FALSE(ch.send(Context(), 5));
  ch.close();
  EXPECT_TRUE(is(ch.send(Context(), 6), ErrClosed));
  EXPECT_EQ(ch.receive(Context()).value(), 5);
  EXPECT_TRUE(is(ch.receive(Context()).error(), ErrClosed));
}

TEST(Channel, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.trySend(1)) << "no receiver waiting";
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_FALSE(ch.send(Context(), 42));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent) << "send returned before anyone received";
  EXPECT_EQ(ch.receive(Context()).value(), 42);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, CancelledContextEndsWaitsAndWithdrawsTheValue) {
  Channel<int> ch(0);
  auto [ctx, cancel] = Context().withCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_TRUE(is(ch.send(ctx, 1), ErrCanceled));
  t.join();
  EXPECT_FALSE(ch.tryReceive()) << "a send that gave up leaves nothing behind";
  EXPECT_TRUE(is(ch.receive(ctx).error(), ErrCanceled));
}

TEST(VirtualClock, SleepersAndTimersWakeInTimeOrder) {
  VirtualClock clock;
  const auto start = clock.now();
  std::vector<int> order;
  std::mutex mu;
  auto record = [&](int v) {
    std::lock_guard l(mu);
    order.push_back(v);
  };
  TaskGroup tasks;
  tasks.spawn("sleeper", [&] {
    ASSERT_FALSE(clock.sleep(Context(), std::chrono::seconds(10)));
    record(10);
  });
  auto timer = clock.afterFunc(std::chrono::seconds(5), [&] { record(5); });
  auto stopped = clock.afterFunc(std::chrono::seconds(7), [&] { record(7); });
  ASSERT_TRUE(clock.awaitWaiters(3));
  EXPECT_TRUE(stopped->stop());
  clock.advance(std::chrono::seconds(4));
  EXPECT_TRUE(order.empty());
  clock.advance(std::chrono::seconds(6));
  tasks.wait();
  EXPECT_EQ(order, (std::vector<int>{5, 10}));
  EXPECT_FALSE(timer->stop()) << "already fired";
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(10));
}

TEST(VirtualClock, SleepEndsWhenContextIsCancelled) {
  VirtualClock clock;
  auto [ctx, cancel] = Context().withCancel();
  TaskGroup tasks;
  Error got;
  tasks.spawn("sleeper", [&, c = ctx] { got = clock.sleep(c, std::chrono::hours(1)); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  cancel();
  tasks.wait();
  EXPECT_TRUE(is(got, ErrCanceled));
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(VirtualClock, SendTimesNeverRepeatAndFollowTheClock) {
  VirtualClock clock;
  const int64_t start = clock.unixMillis();
  EXPECT_EQ(clock.sendMillis(), start);
  EXPECT_EQ(clock.sendMillis(), start + 1);  // same millisecond: the next one
  EXPECT_EQ(clock.sendMillis(), start + 2);
  clock.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(clock.sendMillis(), start + 10);  // the clock is ahead again: its own time
  EXPECT_EQ(clock.unixMillis(), start + 10);

  // From many threads at once, still never twice.
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&clock, &mine = got[i]] {
      for (int k = 0; k < 500; ++k) mine.push_back(clock.sendMillis());
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 8u * 500u);
  EXPECT_GT(*all.begin(), start + 10);
}

TEST(Task, SpawnCatchesThrowsAndCountsLiveTasks) {
  TaskGroup g;
  const size_t before = liveTasks();
  Channel<int> gate(0);
  g.spawn("blocked", [&] { (void)gate.receive(Context()); });
  g.spawn("thrower", [] { throw std::runtime_error("boom"); }, Logger());
  while (g.running() > 1) std::this_thread::yield();
  EXPECT_GE(liveTasks(), before + 1);
  ASSERT_FALSE(gate.send(Context(), 1));
  g.wait();
  EXPECT_EQ(g.running(), 0u);
}

}  // namespace
}  // namespace brimsel
