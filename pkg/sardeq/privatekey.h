// PrivateKey: a Curve25519 private key, serialized as its 32 bytes.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"
#include "sardeq/publickey.h"

namespace sardeq {

class PrivateKey : public Handle<SignalPrivateKey, signal_privatekey_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<PrivateKey> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  // Its public key; none when the library returns no key.
  brimsel::Result<std::optional<PublicKey>> GetPublicKey() const;
  // An XEdDSA signature (64 bytes).
  brimsel::Result<brimsel::Bytes> Sign(brimsel::ByteView message) const;
  // The 32-byte X25519 shared secret with their key.
  brimsel::Result<brimsel::Bytes> Agree(const PublicKey& theirs) const;
};

// A fresh random key (the library's randomness; its failure is its error).
brimsel::Result<PrivateKey> GeneratePrivateKey();
brimsel::Result<PrivateKey> DeserializePrivateKey(brimsel::ByteView data);

}  // namespace sardeq
