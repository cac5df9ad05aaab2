// Reading and writing our serialized records and messages: fixed-width big-endian integers, fixed-size
// byte fields and keys. Readers are strict: a short input, a bad flag byte or trailing bytes fail with
// the error kind the caller chose (InvalidSerialization for records, InvalidMessage for messages).
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "crypto/bytes.h"
#include "keys/keys.h"
#include "runtime/error.h"

namespace brimsel::native::wire {

// Records carry keys: the writer grows its buffer itself and wipes each one it leaves behind.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { secure_zero(out_.data(), out_.size()); }

  void u8(uint8_t v) {
    room(1);
    out_.push_back(v);
  }
  void u16(uint16_t v) {
    room(2);
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    room(4);
    for (int s = 24; s >= 0; s -= 8) out_.push_back(uint8_t(v >> s));
  }
  void u64(uint64_t v) {
    room(8);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(uint8_t(v >> s));
  }
  void flag(bool v) { u8(v ? 1 : 0); }
  void bytes(ByteView b) {
    room(b.size());
    append(out_, b);
  }
  // A length (u32) followed by the bytes.
  void blob(ByteView b) {
    u32(static_cast<uint32_t>(b.size()));
    bytes(b);
  }
  void key(const PublicKey& k) { bytes(k.serialize()); }

  const Bytes& out() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void room(size_t n) {
    if (out_.capacity() - out_.size() >= n) return;
    Bytes bigger;
    bigger.reserve(std::max({out_.capacity() * 2, out_.size() + n, size_t{256}}));
    bigger.assign(out_.begin(), out_.end());
    secure_zero(out_.data(), out_.size());
    out_.swap(bigger);
  }

  Bytes out_;
};

class Reader {
 public:
  Reader(ByteView in, SignalErrorCode code, const char* what) : in_(in), code_(code), what_(what) {}

  [[noreturn]] void bad(const std::string& why) const { fail(code_, std::string(what_) + ": " + why); }

  uint8_t u8() { return take(1)[0]; }
  uint16_t u16() {
    auto b = take(2);
    return uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t u32() {
    auto b = take(4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  bool flag() {
    const uint8_t v = u8();
    if (v > 1) bad("bad flag byte");
    return v == 1;
  }
  ByteView take(size_t n) {
    if (in_.size() - pos_ < n) bad("truncated");
    auto v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  template <size_t N>
  Array<N> array() {
    Array<N> a;
    std::memcpy(a.data(), take(N).data(), N);
    return a;
  }
  ByteView blob(size_t max) {
    const uint32_t n = u32();
    if (n > max) bad("field too long");
    return take(n);
  }
  ByteView rest() {
    auto v = in_.subspan(pos_);
    pos_ = in_.size();
    return v;
  }
  size_t remaining() const { return in_.size() - pos_; }
  // A public key (33 bytes); a malformed key fails with this reader's kind.
  PublicKey key() {
    auto b = take(33);
    try {
      return PublicKey::deserialize(b);
    } catch (const Error& e) {
      bad(std::string("bad key: ") + e.what());
    }
  }
  void end() const {
    if (pos_ != in_.size()) bad("trailing bytes");
  }

 private:
  ByteView in_;
  size_t pos_ = 0;
  SignalErrorCode code_;
  const char* what_;
};

}  // namespace brimsel::native::wire
