// Kyber (ML-KEM-1024) keys of the post-quantum pre-keys. A Kyber public key is serialized as its key
// type byte and the encapsulation key. None of these wrappers has Clone.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"

namespace sardeq {

class KyberPublicKey : public Handle<SignalKyberPublicKey, signal_kyber_public_key_destroy> {
 public:
  using Handle::Handle;
  brimsel::Result<brimsel::Bytes> Serialize() const;
};

class KyberSecretKey : public Handle<SignalKyberSecretKey, signal_kyber_secret_key_destroy> {
 public:
  using Handle::Handle;
};

class KyberKeyPair : public Handle<SignalKyberKeyPair, signal_kyber_key_pair_destroy> {
 public:
  using Handle::Handle;
  brimsel::Result<KyberPublicKey> GetPublicKey() const;
  brimsel::Result<KyberSecretKey> GetSecretKey() const;
};

// A fresh key pair.
brimsel::Result<KyberKeyPair> KyberKeyPairGenerate();
brimsel::Result<KyberPublicKey> DeserializeKyberPublicKey(brimsel::ByteView data);

}  // namespace sardeq
