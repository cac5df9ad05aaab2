/*
 * Forwards signed pre-key record methods to the library, one call each, with the native record
 * pointer and an out slot; the call helpers turn the library's status into the Result. Records are
 * built from their parts, from a private key alone (its public half is derived first), or from
 * serialized bytes. Creation times cross the boundary as milliseconds since the epoch and come
 * back the same way.
 */
#include "sardeq/signedprekey.h"

#include "sardeq/buffer.h"
#include "sardeq/calls.h"

namespace sardeq {

using detail::callBytes;
using detail::callHandle;
using detail::callOptionalHandle;
using detail::callValue;
using detail::Native;

// A fresh, independent record, which a SignedPreKeyStore load can return, since the library takes
// over each loaded object.
brimsel::Result<SignedPreKeyRecord> SignedPreKeyRecord::Clone() const {
  return callHandle<SignedPreKeyRecord>([&](auto* out) { return signal_signed_pre_key_record_clone(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> SignedPreKeyRecord::Serialize() const {
  return callBytes([&](auto* out) { return signal_signed_pre_key_record_serialize(out, ptr()); });
}

brimsel::Result<uint32_t> SignedPreKeyRecord::GetID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_signed_pre_key_record_get_id(out, ptr()); });
}

brimsel::Result<std::chrono::system_clock::time_point> SignedPreKeyRecord::GetTimestamp() const {
  auto ms = callValue<uint64_t>([&](auto* out) { return signal_signed_pre_key_record_get_timestamp(out, ptr()); });
  // A failed call passes its error through unchanged; otherwise the millisecond count becomes a
  // time point with no sub-millisecond part.
  if (!ms) return std::unexpected(ms.error());
  return detail::fromMillis(*ms);
}

brimsel::Result<std::optional<PublicKey>> SignedPreKeyRecord::GetPublicKey() const {
  return callOptionalHandle<PublicKey>(
      [&](auto* out) { return signal_signed_pre_key_record_get_public_key(out, ptr()); });
}

brimsel::Result<PrivateKey> SignedPreKeyRecord::GetPrivateKey() const {
  return callHandle<PrivateKey>([&](auto* out) { return signal_signed_pre_key_record_get_private_key(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> SignedPreKeyRecord::GetSignature() const {
  return callBytes([&](auto* out) { return signal_signed_pre_key_record_get_signature(out, ptr()); });
}

brimsel::Result<SignedPreKeyRecord> NewSignedPreKeyRecord(uint32_t id, std::chrono::system_clock::time_point timestamp,
                                                          const PublicKey& publicKey, const PrivateKey& privateKey,
                                                          brimsel::ByteView signature) {
  return callHandle<SignedPreKeyRecord>([&](auto* out) {
    // Both keys go by their native pointers, so they must stay alive until the library returns.
    return signal_signed_pre_key_record_new(out, id, detail::toMillis(timestamp), Native::get(publicKey),
                                            Native::get(privateKey), BytesToBuffer(signature));
  });
}

brimsel::Result<SignedPreKeyRecord> NewSignedPreKeyRecordFromPrivateKey(uint32_t id,
                                                                        std::chrono::system_clock::time_point timestamp,
                                                                        const PrivateKey& privateKey,
                                                                        brimsel::ByteView signature) {
  // A failed derivation and an absent public key both stop here, before the library is asked to
  // build anything.
  auto pub = privateKey.GetPublicKey();
  if (!pub) return std::unexpected(pub.error());
  if (!*pub) return std::unexpected(brimsel::Error::make("private key gave no public key"));
  return NewSignedPreKeyRecord(id, timestamp, **pub, privateKey, signature);
}

brimsel::Result<SignedPreKeyRecord> DeserializeSignedPreKeyRecord(brimsel::ByteView data) {
  // Bytes the library cannot parse as a record give its error, not an empty record.
  return callHandle<SignedPreKeyRecord>(
      [&](auto* out) { return signal_signed_pre_key_record_deserialize(out, BytesToBuffer(data)); });
}

}  // namespace sardeq
