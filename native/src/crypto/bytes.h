// Byte strings shared by the crypto layer and the rest of the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brimsel::native {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
template <size_t N>
using Array = std::array<uint8_t, N>;

// Wipes memory in a way the compiler does not remove.
void secure_zero(void* p, size_t n) noexcept;
// Constant-time comparison; different lengths compare unequal.
bool ct_equal(ByteView a, ByteView b) noexcept;

inline void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

template <class... V>
Bytes concat(const V&... parts) {
  Bytes out;
  (append(out, ByteView(parts)), ...);
  return out;
}

// A byte array that wipes itself when destroyed (private keys, secrets).
template <size_t N>
struct SecretArray {
  Array<N> bytes{};
  SecretArray() = default;
  explicit SecretArray(ByteView b) {
    for (size_t i = 0; i < N && i < b.size(); ++i) bytes[i] = b[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_zero(bytes.data(), N); }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return N; }
  operator ByteView() const { return ByteView(bytes); }
};

// A byte string that wipes itself when destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : v_(b.begin(), b.end()) {}
  explicit SecretBytes(Bytes&& b) : v_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      v_ = o.v_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  const uint8_t* data() const { return v_.data(); }
  uint8_t* data() { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  operator ByteView() const { return ByteView(v_); }
  ByteView view() const { return ByteView(v_); }

 private:
  void wipe() noexcept {
    if (!v_.empty()) secure_zero(v_.data(), v_.size());
  }
  Bytes v_;
};

}  // namespace brimsel::native
