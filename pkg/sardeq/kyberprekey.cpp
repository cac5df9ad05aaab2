/*
 * Implements Kyber pre-key records through three helpers: callHandle for objects, callBytes for
 * buffers, callValue for plain values. Each helper passes its out slot to a lambda, which makes
 * one library call and returns the library's error. The helper then checks that error and turns
 * the slot into a wrapper of the named type, Bytes or a value. Times cross the boundary as
 * milliseconds, converted by toMillis and fromMillis.
 */
#include "sardeq/kyberprekey.h"

#include "sardeq/buffer.h"
#include "sardeq/calls.h"

namespace sardeq {

using detail::callBytes;
using detail::callHandle;
using detail::callValue;
using detail::Native;

// The clone is a separate record with its own wrapper.
brimsel::Result<KyberPreKeyRecord> KyberPreKeyRecord::Clone() const {
  return callHandle<KyberPreKeyRecord>([&](auto* out) { return signal_kyber_pre_key_record_clone(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> KyberPreKeyRecord::Serialize() const {
  return callBytes([&](auto* out) { return signal_kyber_pre_key_record_serialize(out, ptr()); });
}

brimsel::Result<uint32_t> KyberPreKeyRecord::GetID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_kyber_pre_key_record_get_id(out, ptr()); });
}

brimsel::Result<std::chrono::system_clock::time_point> KyberPreKeyRecord::GetTimestamp() const {
  // A library error is returned before any conversion to a time point.
  auto ms = callValue<uint64_t>([&](auto* out) { return signal_kyber_pre_key_record_get_timestamp(out, ptr()); });
  if (!ms) return std::unexpected(ms.error());
  return detail::fromMillis(*ms);
}

brimsel::Result<KyberPublicKey> KyberPreKeyRecord::GetPublicKey() const {
  // The key comes back as a separate object owned by the returned wrapper, independent of the
  // record.
  return callHandle<KyberPublicKey>([&](auto* out) { return signal_kyber_pre_key_record_get_public_key(out, ptr()); });
}

brimsel::Result<KyberSecretKey> KyberPreKeyRecord::GetSecretKey() const {
  return callHandle<KyberSecretKey>([&](auto* out) { return signal_kyber_pre_key_record_get_secret_key(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> KyberPreKeyRecord::GetSignature() const {
  return callBytes([&](auto* out) { return signal_kyber_pre_key_record_get_signature(out, ptr()); });
}

brimsel::Result<KyberPreKeyRecord> NewKyberPreKeyRecord(uint32_t id, std::chrono::system_clock::time_point timestamp,
                                                        const KyberKeyPair& keyPair, brimsel::ByteView signature) {
  return callHandle<KyberPreKeyRecord>([&](auto* out) {
    // Native::get passes the key pair's pointer without giving up ownership; the caller's wrapper
    // still releases it.
    return signal_kyber_pre_key_record_new(out, id, detail::toMillis(timestamp), Native::get(keyPair),
                                           BytesToBuffer(signature));
  });
}

brimsel::Result<KyberPreKeyRecord> DeserializeKyberPreKeyRecord(brimsel::ByteView data) {
  return callHandle<KyberPreKeyRecord>(
      [&](auto* out) { return signal_kyber_pre_key_record_deserialize(out, BytesToBuffer(data)); });
}

}  // namespace sardeq
