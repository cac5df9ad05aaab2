// Binding internals: the shape of one library call that fills a result slot, for each kind of result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/buffer.h"
#include "sardeq/error.h"

namespace sardeq::detail {

// A plain value (integer, bool) written into a slot.
template <class T, class F>
brimsel::Result<T> callValue(F&& call) {
  T out{};
  if (auto err = wrapError(call(&out))) return std::unexpected(err);
  return out;
}

// Bytes the library allocated.
template <class F>
brimsel::Result<brimsel::Bytes> callBytes(F&& call) {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(call(&out))) return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

// A new object, owned by a wrapper of type W.
template <class W, class F>
brimsel::Result<W> callHandle(F&& call) {
  typename W::NativeType* out = nullptr;
  if (auto err = wrapError(call(&out))) return std::unexpected(err);
  return W(out);
}

// A new object that the library may leave out (null): none.
template <class W, class F>
brimsel::Result<std::optional<W>> callOptionalHandle(F&& call) {
  typename W::NativeType* out = nullptr;
  if (auto err = wrapError(call(&out))) return std::unexpected(err);
  if (out == nullptr) return std::optional<W>();
  return std::optional<W>(W(out));
}

// Times of records cross the interface as whole milliseconds since the Unix epoch.
inline uint64_t toMillis(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
// A time beyond what the clock holds (after the year 2262 with nanosecond ticks) reads as the clock's
// latest time point.
inline std::chrono::system_clock::time_point fromMillis(uint64_t ms) {
  using Clock = std::chrono::system_clock;
  constexpr auto latest = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max().time_since_epoch());
  if (ms > static_cast<uint64_t>(latest.count())) return Clock::time_point::max();
  return Clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}
inline uint64_t nowMillis() { return toMillis(std::chrono::system_clock::now()); }

}  // namespace sardeq::detail
