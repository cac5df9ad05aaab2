// The protocol-binding values the store keeps for a device: identity key pairs and backup keys.
//
// The store only stores and hands back key pairs; everything it does with them goes through
// the functions below, so that the binding's own key types can take their place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace talvex::store {

// The serialized form of a public key (a key-type byte and the key bytes).
struct PublicKey {
  brimsel::Bytes serialized;
  bool operator==(const PublicKey&) const = default;
};

// An identity key pair as held by a device. Immutable once made; shared between the device
// data and the identity stores ("the same object on every call").
class IdentityKeyPair {
 public:
  explicit IdentityKeyPair(brimsel::Bytes serialized) : serialized_(std::move(serialized)) {}
  const brimsel::Bytes& serialized() const { return serialized_; }

 private:
  brimsel::Bytes serialized_;
};
using IdentityKeyPairPtr = std::shared_ptr<const IdentityKeyPair>;

// The binding's serialized form of a key pair, and back.
brimsel::Result<brimsel::Bytes> SerializeIdentityKeyPair(const IdentityKeyPair& pair);
brimsel::Result<IdentityKeyPairPtr> DeserializeIdentityKeyPair(brimsel::ByteView bytes);
// The public half of a key pair.
brimsel::Result<PublicKey> IdentityPublicKey(const IdentityKeyPair& pair);

// A 32-byte backup key.
using BackupKey = std::array<uint8_t, 32>;

}  // namespace talvex::store
