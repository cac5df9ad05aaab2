// Identity keys. IdentityKey and IdentityKeyPair are plain records of key wrappers: they own no native
// object themselves, their keys do. An identity key is serialized as its public key; a pair as the
// library's record of both keys, which the client store keeps as an opaque byte string.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "sardeq/privatekey.h"
#include "sardeq/publickey.h"

namespace sardeq {

struct IdentityKey {
  std::optional<PublicKey> publicKey;

  // The public key's serialized form; an identity key without a key is an error.
  brimsel::Result<brimsel::Bytes> Serialize() const;
  // The serialized form, or none when there is no key or serialization fails; never an error.
  std::optional<brimsel::Bytes> TrySerialize() const;
  // Equal of the two public keys; an identity key without a key equals nothing.
  brimsel::Result<bool> Equal(const IdentityKey& other) const;
  // Whether signature, made by this identity's key over the other identity's key, is valid (an
  // account's PNI vouching for its ACI).
  brimsel::Result<bool> VerifyAlternateIdentity(const IdentityKey& other, brimsel::ByteView signature) const;
};

// An identity key of a public key.
inline IdentityKey NewIdentityKey(PublicKey key) { return IdentityKey{std::move(key)}; }
// An identity key holding DeserializePublicKey of the bytes.
brimsel::Result<IdentityKey> DeserializeIdentityKey(brimsel::ByteView data);

struct IdentityKeyPair {
  std::optional<PublicKey> publicKey;
  PrivateKey privateKey;

  // The library's record of the public and the private key.
  brimsel::Result<brimsel::Bytes> Serialize() const;
  // An identity key holding a copy of the pair's public key (a wrapper owns its object alone, so the
  // pair's own key cannot be shared; GetPublicKey gives that one by reference).
  brimsel::Result<IdentityKey> GetIdentityKey() const;
  const std::optional<PublicKey>& GetPublicKey() const { return publicKey; }
  const PrivateKey& GetPrivateKey() const { return privateKey; }
  // The signature by which this pair vouches for the other identity.
  brimsel::Result<brimsel::Bytes> SignAlternateIdentity(const IdentityKey& other) const;
};

// GeneratePrivateKey, then its GetPublicKey; an error of either step is returned.
brimsel::Result<IdentityKeyPair> GenerateIdentityKeyPair();
// The library parses the record into a public and a private key; no public key gives a pair without one.
brimsel::Result<IdentityKeyPair> DeserializeIdentityKeyPair(brimsel::ByteView data);

}  // namespace sardeq
