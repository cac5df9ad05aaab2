#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brimsel {
namespace {

const ContextKey<std::string> kName{"name"};
const ContextKey<int> kNumber{"number"};

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancelParent] = Context().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto grandchild = child.with(kNumber, 7);
  auto [sibling, cancelSibling] = parent.withCancel();

  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), ErrCanceled));
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  cancelParent();
  EXPECT_TRUE(sibling.done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context().withTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(is(ctx.wait(), ErrDeadlineExceeded));
  auto [child, c2] = ctx.withCancel();
  EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded)) << "a child of an ended scope starts ended";
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [outer, c1] = Context().withTimeout(std::chrono::seconds(1));
  auto [inner, c2] = outer.withTimeout(std::chrono::hours(1));
  ASSERT_TRUE(inner.deadline());
  EXPECT_EQ(*inner.deadline(), *outer.deadline());
}

TEST(Context, WithoutCancelKeepsValuesAndNeverEnds) {
  auto [ctx, cancel] = Context().with(kName, std::string("x")).withCancel();
  auto detached = ctx.withoutCancel();
  cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_FALSE(detached.done());
  ASSERT_NE(detached.value(kName), nullptr);
  EXPECT_EQ(*detached.value(kName), "x");
  EXPECT_EQ(detached.value(kNumber), nullptr);
}

TEST(Context, NearestValueWins) {
  auto ctx = Context().with(kNumber, 1).with(kNumber, 2);
  EXPECT_EQ(*ctx.value(kNumber), 2);
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnregistering) {
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<int> fired{0}, dropped{0};
  auto reg = ctx.onDone([&] { ++fired; });
  {
    auto gone = ctx.onDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto reg2 = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context().withCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_TRUE(is(ctx.wait(), ErrCanceled));
  t.join();
  EXPECT_FALSE(Context().waitFor(std::chrono::milliseconds(1))) << "background never ends";
}

}  // namespace
}  // namespace brimsel
