// X25519 (RFC 7748) and XEdDSA signatures with X25519 keys (the published XEdDSA description), over
// libsodium's Curve25519 and edwards25519 operations.
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace brimsel::native {

// Whether a 32-byte little-endian u-coordinate is below p = 2^255 - 19 (which also means its top bit is 0).
bool x25519_u_canonical(ByteView u);

// k: 32-byte private scalar (clamped by the operation). Returns k * 9.
Array<32> x25519_public(ByteView k);
// X25519(k, u); none when the result is all zero (u of small order).
std::optional<Array<32>> x25519(ByteView k, ByteView u);

// XEdDSA over Curve25519. `k` is the X25519 private key (clamped here), `z` 64 bytes of fresh randomness.
Array<64> xeddsa_sign(ByteView k, ByteView message, ByteView z);
// Same with fresh randomness from the secure source.
Array<64> xeddsa_sign(ByteView k, ByteView message);
// Whether `signature` (64 bytes) is valid for `message` under the X25519 public key `u` (32 bytes).
bool xeddsa_verify(ByteView u, ByteView message, ByteView signature);

// The Edwards public key A that XEdDSA uses for u (sign bit 0); none when u has no such point.
std::optional<Array<32>> xeddsa_edwards_public(ByteView u);

}  // namespace brimsel::native
