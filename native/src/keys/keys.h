// Curve25519 and Kyber key objects, shared by every part of the library that handles keys.
#pragma once

#include <compare>
#include <string>

#include "crypto/bytes.h"

namespace brimsel::native {

inline constexpr uint8_t kCurve25519KeyType = 0x05;
inline constexpr uint8_t kKyberKeyType = 0x08;  // ML-KEM-1024
inline constexpr uint8_t kIdentityKeyPairFormat = 0x01;

class PublicKey {
 public:
  // 33 bytes: type 0x05 then a canonical u-coordinate (below 2^255 - 19).
  static PublicKey deserialize(ByteView data);
  // A key from its 32 bytes (canonical u-coordinate).
  static PublicKey from_u(ByteView u);

  Bytes serialize() const;
  const Array<32>& u() const { return u_; }
  // Whether `signature` is a valid XEdDSA signature of `message` under this key.
  bool verify(ByteView message, ByteView signature) const;

  bool operator==(const PublicKey& o) const { return u_ == o.u_; }
  // Orders by the serialized form.
  std::strong_ordering operator<=>(const PublicKey& o) const { return u_ <=> o.u_; }

 private:
  PublicKey() = default;
  Array<32> u_{};
};

class PrivateKey {
 public:
  static PrivateKey generate();
  // 32 bytes, kept as given (every use clamps); any 32 bytes are a key.
  static PrivateKey deserialize(ByteView data);

  SecretBytes serialize() const;
  const SecretArray<32>& scalar() const { return k_; }
  PublicKey public_key() const;
  Array<64> sign(ByteView message) const;
  // X25519 with their key; InvalidKey when their key has small order (all-zero secret).
  SecretArray<32> agree(const PublicKey& their) const;

 private:
  PrivateKey() = default;
  SecretArray<32> k_;
};

// Record: 0x01 || public key (33 bytes) || private key (32 bytes); the public key must be the private key's.
struct IdentityKeyPair {
  PublicKey public_key;
  PrivateKey private_key;

  static IdentityKeyPair generate();
  static IdentityKeyPair deserialize(ByteView data);
  static Bytes serialize(const PublicKey& pub, const PrivateKey& priv);
  Bytes serialize() const { return serialize(public_key, private_key); }

  // The signature by which this identity vouches for `other` (an account's PNI for its ACI).
  static Array<64> sign_alternate_identity(const PublicKey& pub, const PrivateKey& priv, const PublicKey& other);
  static bool verify_alternate_identity(const PublicKey& self, const PublicKey& other, ByteView signature);
};

class KyberPublicKey {
 public:
  // 1569 bytes: type 0x08 then the ML-KEM-1024 encapsulation key (which must pass the standard's check).
  static KyberPublicKey deserialize(ByteView data);
  static KyberPublicKey from_encapsulation_key(ByteView ek);

  Bytes serialize() const;
  const Bytes& encapsulation_key() const { return ek_; }
  bool operator==(const KyberPublicKey& o) const { return ek_ == o.ek_; }

  // Encapsulates a fresh secret: the ciphertext with its type byte (1569 bytes) and the 32-byte secret.
  struct Encapsulated {
    Bytes ciphertext;
    SecretArray<32> shared_secret;
  };
  Encapsulated encapsulate() const;

 private:
  KyberPublicKey() = default;
  Bytes ek_;
};

class KyberSecretKey {
 public:
  // 3169 bytes: type 0x08 then the ML-KEM-1024 decapsulation key (checked as the standard says).
  static KyberSecretKey deserialize(ByteView data);
  static KyberSecretKey from_decapsulation_key(ByteView dk);

  SecretBytes serialize() const;
  const SecretBytes& decapsulation_key() const { return dk_; }
  KyberPublicKey public_key() const;
  // Ciphertext with its type byte (1569 bytes); InvalidMessage for a malformed one.
  SecretArray<32> decapsulate(ByteView ciphertext) const;

 private:
  KyberSecretKey() = default;
  SecretBytes dk_;
};

class KyberKeyPair {
 public:
  static KyberKeyPair generate();
  // A pair is serialized as its secret key.
  static KyberKeyPair deserialize(ByteView data);
  SecretBytes serialize() const { return secret_.serialize(); }

  const KyberPublicKey& public_key() const { return public_; }
  const KyberSecretKey& secret_key() const { return secret_; }

 private:
  KyberKeyPair(KyberPublicKey p, KyberSecretKey s) : public_(std::move(p)), secret_(std::move(s)) {}
  KyberPublicKey public_;
  KyberSecretKey secret_;
};

}  // namespace brimsel::native
