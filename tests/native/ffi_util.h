#pragma once
// Small helpers for tests that drive the C interface: error objects, buffers and texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brimsel_native.h"

namespace brimsel::test {

// Takes an error object: its code (0 for none), message, and releases it.
struct Err {
  uint32_t code = 0;
  std::string message;
};
inline Err take(SignalFfiError* e) {
  Err r;
  if (e == nullptr) return r;
  r.code = signal_error_get_type(e);
  const char* m = nullptr;
  SignalFfiError* e2 = signal_error_get_message(&m, e);
  EXPECT_EQ(e2, nullptr);
  if (m) r.message = m;
  signal_free_string(m);
  signal_error_free(e);
  return r;
}

inline SignalBorrowedBuffer borrow(const std::vector<uint8_t>& b) {
  return {b.empty() ? nullptr : b.data(), b.size()};
}
// Copies a buffer the library returned and gives it back.
inline std::vector<uint8_t> take(SignalOwnedBuffer b) {
  std::vector<uint8_t> out(b.base, b.base + b.length);
  signal_free_buffer(b.base, b.length);
  return out;
}
inline std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace brimsel::test

// Asserts that a call of the C interface returned no error, naming the call when it did.
#define OK(call) ASSERT_EQ(::brimsel::test::take(call).code, 0u) << #call
