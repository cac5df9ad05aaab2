// Signed pre-key records: id, creation time, key pair and the identity key's signature over the public key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"
#include "sardeq/privatekey.h"
#include "sardeq/publickey.h"

namespace sardeq {

class SignedPreKeyRecord : public Handle<SignalSignedPreKeyRecord, signal_signed_pre_key_record_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<SignedPreKeyRecord> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  brimsel::Result<uint32_t> GetID() const;
  // The creation time, to the millisecond.
  brimsel::Result<std::chrono::system_clock::time_point> GetTimestamp() const;
  brimsel::Result<std::optional<PublicKey>> GetPublicKey() const;
  brimsel::Result<PrivateKey> GetPrivateKey() const;
  brimsel::Result<brimsel::Bytes> GetSignature() const;
};

// The creation time goes to the library as whole milliseconds since the Unix epoch (the rest dropped).
brimsel::Result<SignedPreKeyRecord> NewSignedPreKeyRecord(uint32_t id, std::chrono::system_clock::time_point timestamp,
                                                          const PublicKey& publicKey, const PrivateKey& privateKey,
                                                          brimsel::ByteView signature);
brimsel::Result<SignedPreKeyRecord> NewSignedPreKeyRecordFromPrivateKey(uint32_t id,
                                                                        std::chrono::system_clock::time_point timestamp,
                                                                        const PrivateKey& privateKey,
                                                                        brimsel::ByteView signature);
brimsel::Result<SignedPreKeyRecord> DeserializeSignedPreKeyRecord(brimsel::ByteView data);
inline SignedPreKeyRecord wrapSignedPreKeyRecord(SignalSignedPreKeyRecord* p) { return SignedPreKeyRecord(p); }

}  // namespace sardeq
