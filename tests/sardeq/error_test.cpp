/*
 * Tests for how library errors reach callers. A library error becomes a SignalError whose text is
 * "code: message", and its code can be found through any wrapping or joining. A failed callback
 * hands back the caller's own stored error instead of a SignalError. Further tests cover borrowed
 * buffers and byte-string lists, which must keep their order and empty items. A last test checks
 * that the linked library reports the interface version its header expects.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "sardeq/buffer.h"
#include "sardeq/error.h"
#include "sardeq/version.h"

using namespace sardeq;

TEST(SignalErrors, TextIsCodeColonMessage) {
  // Code 80 must map to SessionNotFound. The message is kept apart from the combined text "80: …".
  auto err = wrapError(signal_testing_error(80, "no session for the address"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "80: no session for the address");
  const SignalError* s = brimsel::as<SignalError>(err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, ErrorCode::SessionNotFound);
  EXPECT_EQ(s->Message, "no session for the address");
  EXPECT_EQ(s->Error(), "80: no session for the address");

  // An empty message leaves the text ending in the blank.
  EXPECT_EQ(wrapError(signal_testing_error(5, nullptr)).message(), "5: ");
  // No library error means no error at all.
  EXPECT_FALSE(wrapError(nullptr));
}

TEST(SignalErrors, CodeFoundThroughAnyWrapping) {
  const brimsel::Error base = wrapError(signal_testing_error(80, "no session"));
  const brimsel::Error wrapped =
      brimsel::wrap("failed to encrypt", brimsel::wrap("failed to send to device 2", base));
  // Each wrap adds "context: " in front. The SignalError stays reachable underneath for Is, CodeOf
  // and as.
  EXPECT_EQ(wrapped.message(), "failed to encrypt: failed to send to device 2: 80: no session");
  EXPECT_TRUE(Is(wrapped, ErrorCode::SessionNotFound));
  EXPECT_FALSE(Is(wrapped, ErrorCode::CallbackError));
  EXPECT_EQ(CodeOf(wrapped), ErrorCode::SessionNotFound);
  EXPECT_NE(brimsel::as<SignalError>(wrapped), nullptr);

  // In a joined error, every branch counts.
  const brimsel::Error joined = brimsel::Error::join(
      {brimsel::Error::make("other"), wrapError(signal_testing_error(41, "bad signature")), wrapped});
  EXPECT_TRUE(Is(joined, ErrorCode::SessionNotFound));
  EXPECT_TRUE(Is(joined, ErrorCode::InvalidSignature));

  // Text that merely looks like a code does not count, and neither does an empty error or a plain
  // one.
  EXPECT_FALSE(Is(brimsel::Error::make("80: looks like one"), ErrorCode::SessionNotFound));
  EXPECT_FALSE(Is(brimsel::Error(), ErrorCode::SessionNotFound));
  EXPECT_FALSE(CodeOf(brimsel::Error::make("plain")));
}

TEST(SignalErrors, BareErrorCode) {
  const brimsel::Error e = MakeErrorCode(ErrorCode::SessionNotFound);
  EXPECT_EQ(e.message(), "sardeq.ErrorCode(80)");
  EXPECT_TRUE(Is(brimsel::wrap("x", e), ErrorCode::SessionNotFound));
  // A value with no known name prints in the numeric form, for example -3 as
  // "sardeq.ErrorCode(-3)".
  EXPECT_EQ(ErrorCodeText(static_cast<ErrorCode>(-3)), "sardeq.ErrorCode(-3)");
}

TEST(SignalErrors, FailedCallbackGivesTheCallbacksOwnError) {
  static const brimsel::Sentinel ErrStoreBroken{"database is locked"};
  const brimsel::Error stored = brimsel::wrap("failed to load session", brimsel::Error(ErrStoreBroken));
  // A callback returning -1 stands for a failed callback.
  auto failing = [](void*) -> int32_t { return -1; };

  const brimsel::Error got = wrapCallbackError(signal_testing_run_callback(failing, nullptr), stored);
  // The result must be the very error that was stored, not a copy or a SignalError. That lets
  // callers match their own sentinel.
  EXPECT_TRUE(got.same(stored));
  EXPECT_TRUE(brimsel::is(got, ErrStoreBroken));
  EXPECT_EQ(brimsel::as<SignalError>(got), nullptr);

  // Any other code is the library's SignalError, and success is none.
  const brimsel::Error other = wrapCallbackError(signal_testing_error(80, "no session"), stored);
  EXPECT_TRUE(Is(other, ErrorCode::SessionNotFound));
  auto fine = [](void*) -> int32_t { return 0; };
  EXPECT_FALSE(wrapCallbackError(signal_testing_run_callback(fine, nullptr), stored));
}

TEST(Buffers, EmptyBytesAreANullBuffer) {
  // An empty byte string becomes a null base with zero length.
  const SignalBorrowedBuffer b = BytesToBuffer({});
  EXPECT_EQ(b.base, nullptr);
  EXPECT_EQ(b.length, 0u);
  const brimsel::Bytes some = {1, 2};
  // A non-empty byte string is borrowed: the buffer points at the vector's own data.
  EXPECT_EQ(BytesToBuffer(some).base, some.data());
  EXPECT_EQ(BytesToBuffer(some).length, 2u);
}

TEST(Buffers, ByteStringListIsCutInOrder) {
  const std::vector<brimsel::Bytes> items = {{}, {1, 2, 3}, {4, 5}};
  const BorrowedBuffers in = ManyBytesToBuffer(items);
  ASSERT_EQ(in.size(), 3u);
  // The empty first item borrows a null base, yet it must still come back as an empty entry in its
  // place.
  EXPECT_EQ(in.data()[0].base, nullptr);
  SignalBytestringArray list{};
  // The library builds an array from the borrowed items. Copying it back must give the same three
  // items in the same order.
  ASSERT_FALSE(wrapError(signal_testing_bytestring_array(&list, in.slice())));
  EXPECT_EQ(CopySignalBytestringArray(list), items);
}

TEST(Buffers, Texts) {
  // A null C string reads as an empty string.
  EXPECT_EQ(CopyCStringToString(nullptr), "");
  const CString c = StringToCString("héllo");
  EXPECT_STREQ(c.get(), "héllo");
}

TEST(Version, LinkedLibraryIsTheExpectedVersion) {
  EXPECT_STREQ(LinkedLibraryVersion(), kLibraryInterfaceVersion);
}
