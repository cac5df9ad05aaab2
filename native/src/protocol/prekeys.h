// The keys a device publishes so that others can open sessions with it: one-time pre-keys, signed
// pre-keys and Kyber (ML-KEM-1024) pre-keys, and the bundle of a remote device's published keys.
#pragma once

#include <optional>

#include "keys/keys.h"

namespace brimsel::native {

inline constexpr uint8_t kPreKeyRecordFormat = 0x11;
inline constexpr uint8_t kSignedPreKeyRecordFormat = 0x12;
inline constexpr uint8_t kKyberPreKeyRecordFormat = 0x13;
// Said to the library for "no one-time pre-key" and "no Kyber pre-key".
inline constexpr uint32_t kNoKeyId = 0xFFFFFFFFu;

// 0x11 || id (4) || public key (33) || private key (32); the public key is the private key's.
struct PreKeyRecord {
  uint32_t id;
  PublicKey public_key;
  PrivateKey private_key;

  static PreKeyRecord make(uint32_t id, PublicKey pub, PrivateKey priv);
  Bytes serialize() const;
  static PreKeyRecord deserialize(ByteView data);
};

// 0x12 || id (4) || creation time ms (8) || public key (33) || private key (32) || signature (64).
struct SignedPreKeyRecord {
  uint32_t id;
  uint64_t timestamp;
  PublicKey public_key;
  PrivateKey private_key;
  Array<64> signature;

  static SignedPreKeyRecord make(uint32_t id, uint64_t timestamp, PublicKey pub, PrivateKey priv, ByteView signature);
  Bytes serialize() const;
  static SignedPreKeyRecord deserialize(ByteView data);
};

// 0x13 || id (4) || creation time ms (8) || Kyber secret key (3169, holds the public key) || signature (64).
struct KyberPreKeyRecord {
  uint32_t id;
  uint64_t timestamp;
  KyberKeyPair key_pair;
  Array<64> signature;

  static KyberPreKeyRecord make(uint32_t id, uint64_t timestamp, KyberKeyPair pair, ByteView signature);
  Bytes serialize() const;
  static KyberPreKeyRecord deserialize(ByteView data);
};

// A remote device's published keys. Absent one-time or Kyber pre-keys have no key (their id reads
// kNoKeyId). Signatures are checked when the bundle is used to start a session, not when it is made.
struct PreKeyBundle {
  uint32_t registration_id;
  uint32_t device_id;
  std::optional<uint32_t> pre_key_id;
  std::optional<PublicKey> pre_key;
  uint32_t signed_pre_key_id;
  PublicKey signed_pre_key;
  Bytes signed_pre_key_signature;
  std::optional<uint32_t> kyber_pre_key_id;
  std::optional<KyberPublicKey> kyber_pre_key;
  Bytes kyber_pre_key_signature;
  PublicKey identity_key;
};

}  // namespace brimsel::native
