// The ownership model, on a fake native object whose releases are counted.
#include <gtest/gtest.h>

#include "sardeq/handle.h"

namespace {
struct FakeObject {
  int id;
};
// Counts calls to fake_destroy within one test; SetUp zeroes it, so each test counts from 0.
int g_released = 0;
// When set, fake_destroy still deletes the object but also returns an error, so a failed release
// has freed the memory all the same.
bool g_fail_release = false;

SignalFfiError* fake_destroy(FakeObject* p) {
  ++g_released;
  delete p;
  return g_fail_release ? signal_testing_error(3, "release failed") : nullptr;
}

// The release function is a template argument, so Fake adds no state beyond what Handle keeps, and
// inherits its constructors.
class Fake : public sardeq::Handle<FakeObject, fake_destroy> {
 public:
  using Handle::Handle;
  int id() const { return ptr()->id; }
};

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released = 0;
    g_fail_release = false;
  }
};
}  // namespace

TEST_F(HandleTest, DestructionReleasesOnce) {
  { Fake f(new FakeObject{1}); }
  EXPECT_EQ(g_released, 1);
}

TEST_F(HandleTest, DestroyReleasesAtOnceAndNeverAgain) {
  {
    Fake f(new FakeObject{1});
    EXPECT_FALSE(f.Destroy());
    EXPECT_EQ(g_released, 1);
    EXPECT_FALSE(f.Owns());
    EXPECT_FALSE(f.Destroy());
  }
  EXPECT_EQ(g_released, 1);
}

TEST_F(HandleTest, CancelFinalizerReleasesNothing) {
  FakeObject* obj = new FakeObject{7};
  {
    Fake f(obj);
    f.CancelFinalizer();
    EXPECT_FALSE(f.Owns());
    EXPECT_EQ(sardeq::detail::Native::get(f), obj);  // still names the pointer to hand it over
    EXPECT_FALSE(f.Destroy());
  }
  EXPECT_EQ(g_released, 0);
  // Neither CancelFinalizer nor the end of the handle's scope freed obj, so the test deletes it
  // itself.
  delete obj;
}

TEST_F(HandleTest, MovesTransferOwnership) {
  {
    Fake a(new FakeObject{1});
    Fake b(std::move(a));
    EXPECT_FALSE(a.Owns());
    EXPECT_TRUE(b.Owns());
    EXPECT_EQ(b.id(), 1);
    Fake c(new FakeObject{2});
    c = std::move(b);  // releases c's first object
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(c.id(), 1);
  }
  // Leaving the scope destroys the moved-from a and b, which release nothing, and c, which holds
  // object 1; object 2 went at the assignment, giving 2.
  EXPECT_EQ(g_released, 2);
  static_assert(!std::is_copy_constructible_v<Fake>);
  static_assert(!std::is_copy_assignable_v<Fake>);
}

TEST_F(HandleTest, DestroyReportsTheLibrarysErrorAndOwnsNothingAfter) {
  g_fail_release = true;
  Fake f(new FakeObject{1});
  auto err = f.Destroy();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "3: release failed");
  EXPECT_FALSE(f.Owns());
  EXPECT_EQ(g_released, 1);
}

// handOver returns the pointer and leaves the handle owning nothing, so the scope's end releases
// nothing and the caller must delete it.
TEST_F(HandleTest, HandOverGivesThePointerAway) {
  FakeObject* obj = new FakeObject{3};
  {
    Fake f(obj);
    EXPECT_EQ(sardeq::detail::Native::handOver(f), obj);
  }
  EXPECT_EQ(g_released, 0);
  delete obj;
}
