/*
 * Wraps libsodium's ristretto255 scalar and point operations behind Scalar and Point, with the
 * conventions the zero-knowledge code relies on. The all-zero encoding stands for the identity and
 * is handled before libsodium calls that would fail on it. Scalars are kept canonical and compared
 * in constant time. Labelled SHA-512 digests feed both hashing onto scalars and hashing onto the
 * group. Decoding, reduction, mapping and random generation call ensure_sodium first; the
 * arithmetic operators do not.
 */
#include "zkgroup/ristretto.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "runtime/error.h"

namespace brimsel::native::zk {

namespace {

bool all_zero(const Array<32>& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// The digest seeds nonces and secret scalars: it lives in wiped memory only.
SecretArray<64> labelled_sha512(std::string_view label, ByteView data) {
  Sha2 h(Sha2::Kind::Sha512);
  // The label length goes in as two bytes, most significant first (a 20-byte label gives 00 14).
  // This keeps a label and the start of the data from being regrouped into another label with the
  // same hash input.
  const uint8_t len[2] = {static_cast<uint8_t>(label.size() >> 8), static_cast<uint8_t>(label.size())};
  h.update(ByteView(len, 2));
  h.update(ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  h.update(data);
  const SecretBytes d(h.finish());
  return SecretArray<64>(d.view());
}

}  // namespace

// ---- scalars ----

Scalar Scalar::from_canonical(ByteView b) {
  ensure_sodium();
  if (b.size() != 32) fail(SignalErrorCodeInvalidSerialization, "scalar of the wrong length");
  Scalar s;
  std::copy(b.begin(), b.end(), s.b_.bytes.begin());
  // Canonical when reducing it (as a 64-byte number) gives it back.
  SecretArray<64> wide;
  // The 32 input bytes are zero-extended to 64 and reduced. A value below the order comes back
  // unchanged, so a mismatch means b was at or above the order.
  std::copy(b.begin(), b.end(), wide.bytes.begin());
  Scalar r;
  crypto_core_ristretto255_scalar_reduce(r.b_.data(), wide.data());
  if (!(r == s)) fail(SignalErrorCodeInvalidSerialization, "scalar not below the group order");
  return s;
}

Scalar Scalar::reduce(ByteView wide) {
  ensure_sodium();
  if (wide.size() != 64) fail(SignalErrorCodeInternalError, "a scalar is reduced from 64 bytes");
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.b_.data(), wide.data());
  return s;
}

Scalar Scalar::from_u64(uint64_t v) {
  Scalar s;
  // Little-endian into the low 8 bytes, rest zero: 1 gives byte 0 = 01. Any 64-bit value lies far
  // below the order, so the result needs no reduction.
  for (int i = 0; i < 8; ++i) s.b_.bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return s;
}

Scalar Scalar::hash(std::string_view label, ByteView data) {
  const SecretArray<64> h = labelled_sha512(label, data);
  return reduce(h);
}

Scalar Scalar::random() {
  ensure_sodium();
  SecretArray<64> wide;
  // 64 random bytes reduced modulo the order, the same way hash digests are.
  random_fill(wide.bytes);
  return reduce(wide);
}

Scalar Scalar::operator+(const Scalar& o) const {
  Scalar r;
  crypto_core_ristretto255_scalar_add(r.b_.data(), b_.data(), o.b_.data());
  return r;
}

Scalar Scalar::operator-(const Scalar& o) const {
  Scalar r;
  crypto_core_ristretto255_scalar_sub(r.b_.data(), b_.data(), o.b_.data());
  return r;
}

Scalar Scalar::operator*(const Scalar& o) const {
  Scalar r;
  crypto_core_ristretto255_scalar_mul(r.b_.data(), b_.data(), o.b_.data());
  return r;
}

Scalar Scalar::operator-() const {
  Scalar r;
  crypto_core_ristretto255_scalar_negate(r.b_.data(), b_.data());
  return r;
}

// libsodium's inversion fails only for a zero input, which becomes InvalidArgument here.
Scalar Scalar::invert() const {
  Scalar r;
  if (crypto_core_ristretto255_scalar_invert(r.b_.data(), b_.data()) != 0)
    fail(SignalErrorCodeInvalidArgument, "zero has no inverse");
  return r;
}

// In constant time: a scalar may be a secret (a group key, a credential's blinding).
bool Scalar::is_zero() const { return sodium_is_zero(b_.data(), b_.size()) == 1; }

bool Scalar::operator==(const Scalar& o) const { return ct_equal(b_, o.b_); }

// ---- points ----

Point Point::decode(ByteView b) {
  if (b.size() != 32) fail(SignalErrorCodeInvalidSerialization, "group element of the wrong length");
  auto p = try_decode(b);
  if (!p) fail(SignalErrorCodeInvalidSerialization, "not a group element");
  return *p;
}

std::optional<Point> Point::try_decode(ByteView b) {
  ensure_sodium();
  if (b.size() != 32) return std::nullopt;
  Point p;
  std::copy(b.begin(), b.end(), p.b_.begin());
  // All-zero bytes are accepted as the identity before libsodium's validity check is consulted.
  if (all_zero(p.b_)) return p;
  // The top bit is checked here too: some libsodium releases accept an encoding with it set.
  if ((p.b_[31] & 0x80) != 0 || crypto_core_ristretto255_is_valid_point(p.b_.data()) != 1) return std::nullopt;
  return p;
}

Point Point::from_uniform(ByteView wide) {
  ensure_sodium();
  if (wide.size() != 64) fail(SignalErrorCodeInternalError, "a group element is mapped from 64 bytes");
  Point p;
  // libsodium's map of 64 uniform bytes onto the group. The length check above matters because the
  // call reads exactly 64 bytes.
  crypto_core_ristretto255_from_hash(p.b_.data(), wide.data());
  return p;
}

Point Point::hash(std::string_view label, ByteView data) { return from_uniform(labelled_sha512(label, data)); }

// Each named generator is the hash of its name under one fixed label, so the same name always
// yields the same point.
Point Point::generator(std::string_view name) { return hash("brimsel zk generator v1", ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size())); }

// 1 times the base point used by libsodium's base multiplication, i.e. that base point itself.
Point Point::base() { return base_mul(Scalar::from_u64(1)); }

Point Point::base_mul(const Scalar& s) {
  ensure_sodium();
  Point p;
  // Fails only when the result is the identity (a zero scalar); the output is then all zero.
  if (crypto_scalarmult_ristretto255_base(p.b_.data(), s.bytes().data()) != 0) p.b_.fill(0);
  return p;
}

Point Point::operator+(const Point& o) const {
  // Identity operands are returned directly, so the all-zero encoding never reaches libsodium's
  // addition.
  if (is_identity()) return o;
  if (o.is_identity()) return *this;
  Point r;
  if (crypto_core_ristretto255_add(r.b_.data(), b_.data(), o.b_.data()) != 0)
    fail(SignalErrorCodeInternalError, "group addition failed");
  return r;
}

Point Point::operator-(const Point& o) const {
  if (o.is_identity()) return *this;
  Point r;
  // 0 - o is computed as o·(-1), so the identity is not passed to libsodium's subtraction.
  if (is_identity()) return o * -Scalar::from_u64(1);
  if (crypto_core_ristretto255_sub(r.b_.data(), b_.data(), o.b_.data()) != 0)
    fail(SignalErrorCodeInternalError, "group subtraction failed");
  return r;
}

Point Point::operator*(const Scalar& s) const {
  // A zero scalar or an identity point gives the identity directly; libsodium would report failure
  // for that result.
  if (is_identity() || s.is_zero()) return Point();
  Point r;
  // Fails only for an identity result, which a prime-order group gives only for the cases above.
  if (crypto_scalarmult_ristretto255(r.b_.data(), s.bytes().data(), b_.data()) != 0) r.b_.fill(0);
  return r;
}

bool Point::is_identity() const { return all_zero(b_); }

bool Point::operator==(const Point& o) const { return ct_equal(b_, o.b_); }

}  // namespace brimsel::native::zk
