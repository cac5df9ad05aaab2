// Kyber (ML-KEM-1024) pre-key records: id, creation time, Kyber key pair and the identity key's signature
// over the Kyber public key.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"
#include "sardeq/kyberkey.h"

namespace sardeq {

class KyberPreKeyRecord : public Handle<SignalKyberPreKeyRecord, signal_kyber_pre_key_record_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<KyberPreKeyRecord> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  brimsel::Result<uint32_t> GetID() const;
  brimsel::Result<std::chrono::system_clock::time_point> GetTimestamp() const;
  brimsel::Result<KyberPublicKey> GetPublicKey() const;
  brimsel::Result<KyberSecretKey> GetSecretKey() const;
  brimsel::Result<brimsel::Bytes> GetSignature() const;
};

// The creation time goes to the library as whole milliseconds since the Unix epoch.
brimsel::Result<KyberPreKeyRecord> NewKyberPreKeyRecord(uint32_t id, std::chrono::system_clock::time_point timestamp,
                                                        const KyberKeyPair& keyPair, brimsel::ByteView signature);
brimsel::Result<KyberPreKeyRecord> DeserializeKyberPreKeyRecord(brimsel::ByteView data);
inline KyberPreKeyRecord wrapKyberPreKeyRecord(SignalKyberPreKeyRecord* p) { return KyberPreKeyRecord(p); }

}  // namespace sardeq
