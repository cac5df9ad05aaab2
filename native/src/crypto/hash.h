// Hashes, MACs and key derivation (OpenSSL).
#pragma once

#include <memory>

#include "crypto/bytes.h"

namespace brimsel::native {

Array<32> sha256(ByteView data);
Array<64> sha512(ByteView data);
Array<32> sha3_256(ByteView data);
Array<64> sha3_512(ByteView data);
Bytes shake128(ByteView data, size_t out_len);
Bytes shake256(ByteView data, size_t out_len);

// Incremental SHA-256 / SHA-512 for inputs given in pieces.
class Sha2 {
 public:
  enum class Kind { Sha256, Sha512 };
  explicit Sha2(Kind kind);
  ~Sha2();
  Sha2(const Sha2&) = delete;
  Sha2& operator=(const Sha2&) = delete;
  Sha2& update(ByteView data);
  Bytes finish();

 private:
  void* ctx_;
};

// An extendable-output stream (SHAKE128 or SHAKE256): absorb once, then read as many bytes as needed, in
// order. Works on OpenSSL 3.0, which has no incremental squeeze, by asking for longer outputs as needed
// (an XOF's shorter output is a prefix of its longer output).
class Xof {
 public:
  enum class Kind { Shake128, Shake256 };
  Xof(Kind kind, ByteView input, size_t first_block = 840);
  ~Xof();
  Xof(const Xof&) = delete;
  Xof& operator=(const Xof&) = delete;
  void read(uint8_t* out, size_t n);

 private:
  void extend(size_t at_least);
  void* ctx_;  // absorbed state, copied for each output
  Bytes buf_;
  size_t pos_ = 0;
};

Array<32> hmac_sha256(ByteView key, ByteView data);
// HMAC-SHA256 over several pieces. `reset` starts a new MAC with another key on the same context, which
// is much cheaper than a new object when many short MACs are made in a row.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  HmacSha256& reset(ByteView key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256& update(ByteView data);
  Array<32> finish();

 private:
  void* ctx_;
};

// HKDF with SHA-256 (RFC 5869): extract with `salt` (empty = zeros), expand with `info` to `length` bytes
// (at most 255 * 32).
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length);

}  // namespace brimsel::native
