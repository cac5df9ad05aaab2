#include "crypto/curve25519.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "runtime/error.h"

namespace brimsel::native {

namespace {

void clamp(uint8_t k[32]) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

void need(ByteView v, size_t n, const char* what) {
  if (v.size() != n) fail(SignalErrorCodeInvalidArgument, what);
}

// Reduces a 32-byte little-endian scalar modulo the group order.
void reduce32(uint8_t out[32], const uint8_t in[32]) {
  uint8_t wide[64] = {0};
  std::memcpy(wide, in, 32);
  crypto_core_ed25519_scalar_reduce(out, wide);
  sodium_memzero(wide, sizeof wide);
}

// hash(X) mod q with SHA-512.
void hash_to_scalar(uint8_t out[32], Sha2& h) {
  Bytes d = h.finish();
  crypto_core_ed25519_scalar_reduce(out, d.data());
  sodium_memzero(d.data(), d.size());
}

struct BnCtx {
  BN_CTX* p = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(p); }
};
struct Bn {
  BIGNUM* p = BN_new();
  ~Bn() { BN_free(p); }
};

}  // namespace

bool x25519_u_canonical(ByteView u) {
  if (u.size() != 32) return false;
  if (u[31] & 0x80) return false;
  // u >= p iff u = 2^255 - 19 + t, t in [0, 18]: bytes ed..ff, ff * 30, 7f.
  if (u[31] != 0x7f) return true;
  for (size_t i = 1; i < 31; ++i)
    if (u[i] != 0xff) return true;
  return u[0] < 0xed;
}

Array<32> x25519_public(ByteView k) {
  need(k, 32, "X25519 private key must be 32 bytes");
  ensure_sodium();
  Array<32> out{};
  if (crypto_scalarmult_base(out.data(), k.data()) != 0) fail(SignalErrorCodeInvalidKey, "invalid private key");
  return out;
}

std::optional<Array<32>> x25519(ByteView k, ByteView u) {
  need(k, 32, "X25519 private key must be 32 bytes");
  need(u, 32, "X25519 public key must be 32 bytes");
  ensure_sodium();
  Array<32> out{};
  if (crypto_scalarmult(out.data(), k.data(), u.data()) != 0) return std::nullopt;
  if (sodium_is_zero(out.data(), out.size())) return std::nullopt;
  return out;
}

Array<64> xeddsa_sign(ByteView k_in, ByteView message, ByteView z) {
  need(k_in, 32, "X25519 private key must be 32 bytes");
  need(z, 64, "XEdDSA randomness must be 64 bytes");
  ensure_sodium();

  // calculate_key_pair(k): E = kB; A = E with sign 0; a = k or -k (mod q) so that A = aB.
  SecretArray<32> k(k_in);
  clamp(k.data());
  Array<32> e{};
  if (crypto_scalarmult_ed25519_base_noclamp(e.data(), k.data()) != 0)
    fail(SignalErrorCodeInvalidKey, "invalid private key");
  const uint8_t sign = e[31] >> 7;
  Array<32> a_pub = e;
  a_pub[31] &= 0x7f;

  SecretArray<32> k_red, k_neg, a;
  reduce32(k_red.data(), k.data());
  crypto_core_ed25519_scalar_negate(k_neg.data(), k_red.data());
  // Constant-time select: a = sign ? -k : k.
  const uint8_t mask = static_cast<uint8_t>(0 - sign);
  for (size_t i = 0; i < 32; ++i) a.bytes[i] = static_cast<uint8_t>((k_neg.bytes[i] & mask) | (k_red.bytes[i] & ~mask));

  // r = hash1(a || M || Z) mod q, where hash1(X) = SHA-512(0xFE || 0xFF * 31 || X).
  uint8_t prefix[32];
  std::memset(prefix, 0xff, sizeof prefix);
  prefix[0] = 0xfe;
  SecretArray<32> r;
  {
    Sha2 h(Sha2::Kind::Sha512);
    h.update(ByteView(prefix, 32)).update(a).update(message).update(z);
    hash_to_scalar(r.data(), h);
  }
  Array<32> big_r{};
  if (crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()) != 0)
    fail(SignalErrorCodeInternalError, "XEdDSA nonce is zero");

  // h = hash(R || A || M) mod q; s = r + h a mod q.
  uint8_t hs[32];
  {
    Sha2 h(Sha2::Kind::Sha512);
    h.update(big_r).update(a_pub).update(message);
    hash_to_scalar(hs, h);
  }
  SecretArray<32> ha, s;
  crypto_core_ed25519_scalar_mul(ha.data(), hs, a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());

  Array<64> sig{};
  std::memcpy(sig.data(), big_r.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}

Array<64> xeddsa_sign(ByteView k, ByteView message) {
  SecretArray<64> z;
  random_fill(std::span<uint8_t>(z.bytes));
  return xeddsa_sign(k, message, z);
}

std::optional<Array<32>> xeddsa_edwards_public(ByteView u) {
  if (!x25519_u_canonical(u)) return std::nullopt;
  // convert_mont(u): y = (u - 1) / (u + 1) mod p, sign bit 0.
  BnCtx ctx;
  Bn p, bu, num, den, inv, y;
  if (ctx.p == nullptr || p.p == nullptr || bu.p == nullptr || num.p == nullptr || den.p == nullptr ||
      inv.p == nullptr || y.p == nullptr)
    throw std::bad_alloc();
  // p = 2^255 - 19
  if (BN_set_bit(p.p, 255) != 1 || BN_sub_word(p.p, 19) != 1) fail(SignalErrorCodeInternalError, "bignum");
  if (BN_lebin2bn(u.data(), 32, bu.p) == nullptr) fail(SignalErrorCodeInternalError, "bignum");
  if (BN_copy(num.p, bu.p) == nullptr || BN_copy(den.p, bu.p) == nullptr) fail(SignalErrorCodeInternalError, "bignum");
  if (BN_add_word(den.p, 1) != 1) fail(SignalErrorCodeInternalError, "bignum");
  if (BN_is_zero(num.p)) {
    // u = 0: y = -1 mod p.
    if (BN_sub(y.p, p.p, BN_value_one()) != 1) fail(SignalErrorCodeInternalError, "bignum");
  } else {
    if (BN_sub_word(num.p, 1) != 1) fail(SignalErrorCodeInternalError, "bignum");
    if (BN_cmp(den.p, p.p) == 0) return std::nullopt;  // u = p - 1: u + 1 = 0 mod p
    if (BN_mod_inverse(inv.p, den.p, p.p, ctx.p) == nullptr) return std::nullopt;
    if (BN_mod_mul(y.p, num.p, inv.p, p.p, ctx.p) != 1) fail(SignalErrorCodeInternalError, "bignum");
  }
  Array<32> a{};
  if (BN_bn2lebinpad(y.p, a.data(), 32) != 32) fail(SignalErrorCodeInternalError, "bignum");
  a[31] &= 0x7f;
  return a;
}

bool xeddsa_verify(ByteView u, ByteView message, ByteView signature) {
  if (u.size() != 32 || signature.size() != 64) return false;
  ensure_sodium();
  // u >= p, or s >= q: invalid (s + q would verify as well as s; only the reduced form is accepted).
  if (!x25519_u_canonical(u)) return false;
  const uint8_t* big_r = signature.data();
  const uint8_t* s = signature.data() + 32;
  uint8_t s_reduced[32];
  reduce32(s_reduced, s);
  if (std::memcmp(s_reduced, s, 32) != 0) return false;

  auto a_pub = xeddsa_edwards_public(u);
  if (!a_pub) return false;
  // on_curve(A): libsodium also refuses small-order points and points outside the prime-order subgroup,
  // which no X25519 key made from a clamped scalar maps to.
  if (crypto_core_ed25519_is_valid_point(a_pub->data()) != 1) return false;

  uint8_t h[32];
  {
    Sha2 hh(Sha2::Kind::Sha512);
    hh.update(ByteView(big_r, 32)).update(*a_pub).update(message);
    hash_to_scalar(h, hh);
  }
  // Rcheck = sB - hA
  uint8_t sb[32], ha[32], rcheck[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ha, h, a_pub->data()) != 0) return false;
  if (crypto_core_ed25519_sub(rcheck, sb, ha) != 0) return false;
  return ct_equal(ByteView(rcheck, 32), ByteView(big_r, 32));
}

}  // namespace brimsel::native
