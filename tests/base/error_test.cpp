#include "base/error.h"

#include <gtest/gtest.h>

namespace brimsel {
namespace {

const Sentinel ErrTest{"test sentinel"};
const Sentinel ErrOther{"other sentinel"};
struct HttpStatus {
  int code;
};

TEST(Error, NoneIsFalsyAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(wrap("prefix", e)) << "wrapping no error gives no error";
}

TEST(Error, WrapKeepsIdentityThroughAnyDepth) {
  Error base = Error::withPayload("status 404", HttpStatus{404}, Error(ErrTest));
  Error wrapped = wrap("outer", wrap("middle", base));
  EXPECT_EQ(wrapped.message(), "outer: middle: status 404");
  EXPECT_TRUE(is(wrapped, ErrTest));
  EXPECT_FALSE(is(wrapped, ErrOther));
  ASSERT_NE(as<HttpStatus>(wrapped), nullptr);
  EXPECT_EQ(as<HttpStatus>(wrapped)->code, 404);
  EXPECT_EQ(as<int>(wrapped), nullptr);
}

TEST(Error, ErrorfKeepsCauseWithOwnText) {
  Error cause(ErrTest);
  Error e = errorf(cause, "base de données Signal illisible : {}", cause.message());
  EXPECT_EQ(e.message(), "base de données Signal illisible : test sentinel");
  EXPECT_TRUE(is(e, ErrTest));
}

TEST(Error, JoinSkipsNonesAndSearchesEveryBranch) {
  EXPECT_FALSE(Error::join({Error(), Error()}));
  Error one = Error::join({Error(), Error(ErrTest)});
  EXPECT_EQ(one.message(), "test sentinel");
  Error two = Error::join({newError("first"), wrap("second", Error(ErrOther))});
  EXPECT_EQ(two.message(), "first\nsecond: other sentinel");
  EXPECT_TRUE(is(two, ErrOther));
}

Result<int> half(int v) {
  if (v % 2) return std::unexpected(newError("{} is odd", v));
  return v / 2;
}
Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY_PREFIX("second half", half(h));
}
Error checkQuarter(int v) {
  TRY_ERR_PREFIX("quarter", quarter(v));
  return {};
}

TEST(Error, TryMacrosReturnEarlyAndWrap) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(3).error().message(), "3 is odd");
  EXPECT_EQ(quarter(6).error().message(), "second half: 3 is odd");
  EXPECT_FALSE(checkQuarter(4));
  EXPECT_EQ(checkQuarter(6).message(), "quarter: second half: 3 is odd");
}

}  // namespace
}  // namespace brimsel
