/*
 * Wraps one-time pre-key records and remote pre-key bundles around native handles, using the same
 * call helpers as the message wrappers. A record is built either from a key pair or from a private
 * key alone. In the second case the public key is derived first and the work is then delegated to
 * NewPreKeyRecord. NewPreKeyBundle resolves each optional key to a native pointer or null, and
 * each absent key to the NoKeyID sentinel, before making one native call.
 */
#include "sardeq/prekey.h"

#include "sardeq/buffer.h"
#include "sardeq/calls.h"

namespace sardeq {

using detail::callBytes;
using detail::callHandle;
using detail::callOptionalHandle;
using detail::callValue;
using detail::Native;

brimsel::Result<PreKeyRecord> PreKeyRecord::Clone() const {
  return callHandle<PreKeyRecord>([&](auto* out) { return signal_pre_key_record_clone(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> PreKeyRecord::Serialize() const {
  return callBytes([&](auto* out) { return signal_pre_key_record_serialize(out, ptr()); });
}

brimsel::Result<uint32_t> PreKeyRecord::GetID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_pre_key_record_get_id(out, ptr()); });
}

brimsel::Result<std::optional<PublicKey>> PreKeyRecord::GetPublicKey() const {
  // A record whose public key the library does not return gives none rather than an error.
  return callOptionalHandle<PublicKey>([&](auto* out) { return signal_pre_key_record_get_public_key(out, ptr()); });
}

brimsel::Result<PrivateKey> PreKeyRecord::GetPrivateKey() const {
  // The private key comes back as a new owned handle, separate from the record.
  return callHandle<PrivateKey>([&](auto* out) { return signal_pre_key_record_get_private_key(out, ptr()); });
}

brimsel::Result<PreKeyRecord> NewPreKeyRecord(uint32_t id, const PublicKey& publicKey, const PrivateKey& privateKey) {
  return callHandle<PreKeyRecord>([&](auto* out) {
    return signal_pre_key_record_new(out, id, Native::get(publicKey), Native::get(privateKey));
  });
}

brimsel::Result<PreKeyRecord> NewPreKeyRecordFromPrivateKey(uint32_t id, const PrivateKey& privateKey) {
  // GetPublicKey returns a Result holding an optional, so both of its layers have to be checked.
  auto pub = privateKey.GetPublicKey();
  if (!pub) return std::unexpected(pub.error());
  // A derivation that succeeds but yields no key becomes a new error, because a record needs a
  // public key.
  if (!*pub) return std::unexpected(brimsel::Error::make("private key gave no public key"));
  // The double dereference unwraps both the Result and the optional to reach the PublicKey itself.
  return NewPreKeyRecord(id, **pub, privateKey);
}

brimsel::Result<PreKeyRecord> DeserializePreKeyRecord(brimsel::ByteView data) {
  return callHandle<PreKeyRecord>(
      [&](auto* out) { return signal_pre_key_record_deserialize(out, BytesToBuffer(data)); });
}

brimsel::Result<PreKeyBundle> PreKeyBundle::Clone() const {
  return callHandle<PreKeyBundle>([&](auto* out) { return signal_pre_key_bundle_clone(out, ptr()); });
}

brimsel::Result<IdentityKey> PreKeyBundle::GetIdentityKey() const {
  // As in PreKeyMessage, an absent identity key gives an IdentityKey with no public key, not an
  // error.
  auto key = callOptionalHandle<PublicKey>(
      [&](auto* out) { return signal_pre_key_bundle_get_identity_key(out, ptr()); });
  if (!key) return std::unexpected(key.error());
  return IdentityKey{std::move(*key)};
}

brimsel::Result<uint32_t> PreKeyBundle::GetRegistrationID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_pre_key_bundle_get_registration_id(out, ptr()); });
}

brimsel::Result<uint32_t> PreKeyBundle::GetDeviceID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_pre_key_bundle_get_device_id(out, ptr()); });
}

brimsel::Result<PreKeyBundle> NewPreKeyBundle(uint32_t registrationID, uint32_t deviceID, uint32_t preKeyID,
                                              const std::optional<PublicKey>& preKey, uint32_t signedPreKeyID,
                                              const PublicKey& signedPreKey, brimsel::ByteView signedPreKeySignature,
                                              uint32_t kyberPreKeyID, const std::optional<KyberPublicKey>& kyberPreKey,
                                              brimsel::ByteView kyberPreKeySignature, const IdentityKey& identityKey) {
  // Native pointers are resolved before the call, and each absent optional becomes nullptr. That
  // null value then decides which id and signature are sent.
  const SignalPublicKey* pre = preKey ? Native::get(*preKey) : nullptr;
  const SignalKyberPublicKey* kyber = kyberPreKey ? Native::get(*kyberPreKey) : nullptr;
  // An IdentityKey without a public key is passed to the library as a null identity pointer.
  const SignalPublicKey* identity = identityKey.publicKey ? Native::get(*identityKey.publicKey) : nullptr;
  return callHandle<PreKeyBundle>([&](auto* out) {
    // For example, preKey none with preKeyID 42 sends NoKeyID and null. Kyber none sends NoKeyID,
    // null and an empty borrowed buffer, ignoring the signature given. The signed pre-key is
    // always sent.
    return signal_pre_key_bundle_new(out, registrationID, deviceID, pre ? preKeyID : NoKeyID, pre, signedPreKeyID,
                                     Native::get(signedPreKey), BytesToBuffer(signedPreKeySignature),
                                     kyber ? kyberPreKeyID : NoKeyID, kyber,
                                     kyber ? BytesToBuffer(kyberPreKeySignature) : SignalBorrowedBuffer{nullptr, 0},
                                     identity);
  });
}

}  // namespace sardeq
