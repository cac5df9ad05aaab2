// The prime-order group ristretto255 (libsodium) as the zero-knowledge parts of the library use it: scalars
// modulo the group order, points in their canonical 32-byte encoding, the identity included (all zero bytes),
// fixed generators named by a text, and hashing onto the group and onto scalars.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/bytes.h"

namespace brimsel::native::zk {

class Scalar {
 public:
  Scalar() = default;  // zero
  // Exactly 32 bytes, little-endian, below the group order (InvalidSerialization otherwise).
  static Scalar from_canonical(ByteView b);
  // 64 bytes reduced modulo the group order.
  static Scalar reduce(ByteView wide);
  static Scalar from_u64(uint64_t v);
  // SHA-512 over the label (length-prefixed) and the data, reduced.
  static Scalar hash(std::string_view label, ByteView data);
  static Scalar random();

  Scalar operator+(const Scalar& o) const;
  Scalar operator-(const Scalar& o) const;
  Scalar operator*(const Scalar& o) const;
  Scalar operator-() const;
  // The inverse; zero has none (InvalidArgument).
  Scalar invert() const;
  bool is_zero() const;
  bool operator==(const Scalar& o) const;

  const Array<32>& bytes() const { return b_.bytes; }

 private:
  SecretArray<32> b_{};
};

class Point {
 public:
  Point() = default;  // the identity
  // A canonical encoding of a group element (InvalidSerialization otherwise); all zero bytes is the identity.
  static Point decode(ByteView b);
  // The same without an error: none for bytes that are no canonical encoding.
  static std::optional<Point> try_decode(ByteView b);
  // The one-way map of 64 uniform bytes onto the group (RFC 9496).
  static Point from_uniform(ByteView wide);
  // SHA-512 over the label (length-prefixed) and the data, mapped onto the group.
  static Point hash(std::string_view label, ByteView data);
  // A generator with no known relation to any other: the hash of its name.
  static Point generator(std::string_view name);
  static Point base();
  static Point base_mul(const Scalar& s);

  Point operator+(const Point& o) const;
  Point operator-(const Point& o) const;
  Point operator*(const Scalar& s) const;
  bool is_identity() const;
  bool operator==(const Point& o) const;

  const Array<32>& bytes() const { return b_; }

 private:
  Array<32> b_{};
};

}  // namespace brimsel::native::zk
