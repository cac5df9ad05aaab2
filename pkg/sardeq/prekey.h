// One-time pre-key records, and the pre-key bundle of a remote device (the keys it published), from which
// a session with it is started (ProcessPreKeyBundle, sessioncipher.h).
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"
#include "sardeq/identitykey.h"
#include "sardeq/kyberkey.h"
#include "sardeq/privatekey.h"
#include "sardeq/publickey.h"

namespace sardeq {

// Towards the library, "no one-time pre-key" and "no Kyber pre-key" are said by this id with no key.
inline constexpr uint32_t NoKeyID = 0xFFFFFFFFu;

class PreKeyRecord : public Handle<SignalPreKeyRecord, signal_pre_key_record_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<PreKeyRecord> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  brimsel::Result<uint32_t> GetID() const;
  brimsel::Result<std::optional<PublicKey>> GetPublicKey() const;
  brimsel::Result<PrivateKey> GetPrivateKey() const;
};

// The library refuses a public key that is not the private key's.
brimsel::Result<PreKeyRecord> NewPreKeyRecord(uint32_t id, const PublicKey& publicKey, const PrivateKey& privateKey);
// With the public key derived from the private key; a failure of that derivation is returned as it is.
brimsel::Result<PreKeyRecord> NewPreKeyRecordFromPrivateKey(uint32_t id, const PrivateKey& privateKey);
brimsel::Result<PreKeyRecord> DeserializePreKeyRecord(brimsel::ByteView data);
inline PreKeyRecord wrapPreKeyRecord(SignalPreKeyRecord* p) { return PreKeyRecord(p); }

class PreKeyBundle : public Handle<SignalPreKeyBundle, signal_pre_key_bundle_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<PreKeyBundle> Clone() const;
  // The identity key around the public key the library gives.
  brimsel::Result<IdentityKey> GetIdentityKey() const;
  brimsel::Result<uint32_t> GetRegistrationID() const;
  brimsel::Result<uint32_t> GetDeviceID() const;
};

// A bundle of a remote device. A one-time pre-key of none goes to the library as no key with id NoKeyID
// (the id given is not used); a Kyber pre-key of none as no key, id NoKeyID and an empty signature (the
// id and signature given are not used). Signatures are checked when the bundle is processed, and the
// library refuses to start a session from a bundle without a Kyber pre-key.
brimsel::Result<PreKeyBundle> NewPreKeyBundle(uint32_t registrationID, uint32_t deviceID, uint32_t preKeyID,
                                              const std::optional<PublicKey>& preKey, uint32_t signedPreKeyID,
                                              const PublicKey& signedPreKey, brimsel::ByteView signedPreKeySignature,
                                              uint32_t kyberPreKeyID, const std::optional<KyberPublicKey>& kyberPreKey,
                                              brimsel::ByteView kyberPreKeySignature, const IdentityKey& identityKey);

}  // namespace sardeq
