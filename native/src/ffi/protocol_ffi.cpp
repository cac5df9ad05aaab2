// Interface of one-to-one sessions: pre-key records and bundles, session records, messages and the cipher.
#include "brimsel_native.h"
#include "ffi/protocol_handles.h"
#include "protocol/cipher.h"

using namespace brimsel::native;

namespace {

// Maps an absent id to kNoKeyId so optional ids fit in a plain uint32_t slot. A present id equal
// to kNoKeyId would read the same.
uint32_t id_or_none(const std::optional<uint32_t>& id) { return id ? *id : kNoKeyId; }

}  // namespace

// ---- One-time pre-key records ----

BRIMSEL_FFI_SECRET_FAMILY(pre_key_record, SignalPreKeyRecord)

extern "C" SignalFfiError* signal_pre_key_record_new(SignalPreKeyRecord** out, uint32_t id,
                                                     const SignalPublicKey* public_key,
                                                     const SignalPrivateKey* private_key) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The record is built from the values behind the two key handles, and the caller keeps its own
    // handles.
    o = ffi::make<SignalPreKeyRecord>(PreKeyRecord::make(id, ffi::get(public_key).value, ffi::get(private_key).value));
  });
}

extern "C" SignalFfiError* signal_pre_key_record_get_id(uint32_t* out, const SignalPreKeyRecord* p) {
  // Takes the slot and writes the id in one expression.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.id; });
}

extern "C" SignalFfiError* signal_pre_key_record_get_public_key(SignalPublicKey** out, const SignalPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Each call makes a separate public-key handle from the record's key.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.public_key);
  });
}

extern "C" SignalFfiError* signal_pre_key_record_get_private_key(SignalPrivateKey** out, const SignalPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Hands the record's private key out in a new handle, so the secret then also lives outside
    // the record.
    o = ffi::make<SignalPrivateKey>(ffi::get(p).value.private_key);
  });
}

// ---- Signed pre-key records ----

BRIMSEL_FFI_SECRET_FAMILY(signed_pre_key_record, SignalSignedPreKeyRecord)

extern "C" SignalFfiError* signal_signed_pre_key_record_new(SignalSignedPreKeyRecord** out, uint32_t id,
                                                            uint64_t timestamp, const SignalPublicKey* public_key,
                                                            const SignalPrivateKey* private_key,
                                                            SignalBorrowedBuffer signature) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The signature is passed as a borrowed span along with id, timestamp and both keys. Any
    // checking is left to SignedPreKeyRecord::make.
    o = ffi::make<SignalSignedPreKeyRecord>(SignedPreKeyRecord::make(
        id, timestamp, ffi::get(public_key).value, ffi::get(private_key).value, ffi::span(signature)));
  });
}

extern "C" SignalFfiError* signal_signed_pre_key_record_get_id(uint32_t* out, const SignalSignedPreKeyRecord* p) {
  // Plain id getter, with no null or range handling beyond ffi::get and ffi::slot.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.id; });
}

extern "C" SignalFfiError* signal_signed_pre_key_record_get_timestamp(uint64_t* out,
                                                                      const SignalSignedPreKeyRecord* p) {
  // The timestamp is returned exactly as it was stored at creation.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.timestamp; });
}

extern "C" SignalFfiError* signal_signed_pre_key_record_get_public_key(SignalPublicKey** out,
                                                                       const SignalSignedPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Makes a new public-key handle from the record's public key.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.public_key);
  });
}

extern "C" SignalFfiError* signal_signed_pre_key_record_get_private_key(SignalPrivateKey** out,
                                                                        const SignalSignedPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Makes a new private-key handle from the record's secret part.
    o = ffi::make<SignalPrivateKey>(ffi::get(p).value.private_key);
  });
}

extern "C" SignalFfiError* signal_signed_pre_key_record_get_signature(SignalOwnedBuffer* out,
                                                                      const SignalSignedPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The stored signature bytes come back as an owned buffer.
    o = ffi::owned(ffi::get(p).value.signature);
  });
}

// ---- Kyber pre-key records ----

BRIMSEL_FFI_SECRET_FAMILY(kyber_pre_key_record, SignalKyberPreKeyRecord)

extern "C" SignalFfiError* signal_kyber_pre_key_record_new(SignalKyberPreKeyRecord** out, uint32_t id,
                                                           uint64_t timestamp, const SignalKyberKeyPair* key_pair,
                                                           SignalBorrowedBuffer signature) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The key pair is taken from an existing handle and the signature from a borrowed span.
    o = ffi::make<SignalKyberPreKeyRecord>(
        KyberPreKeyRecord::make(id, timestamp, ffi::get(key_pair).value, ffi::span(signature)));
  });
}

extern "C" SignalFfiError* signal_kyber_pre_key_record_get_id(uint32_t* out, const SignalKyberPreKeyRecord* p) {
  // Plain id getter for Kyber records.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.id; });
}

extern "C" SignalFfiError* signal_kyber_pre_key_record_get_timestamp(uint64_t* out, const SignalKyberPreKeyRecord* p) {
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.timestamp; });
}

extern "C" SignalFfiError* signal_kyber_pre_key_record_get_public_key(SignalKyberPublicKey** out,
                                                                      const SignalKyberPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Reads the public half of the record's key pair into a new handle.
    o = ffi::make<SignalKyberPublicKey>(ffi::get(p).value.key_pair.public_key());
  });
}

extern "C" SignalFfiError* signal_kyber_pre_key_record_get_secret_key(SignalKyberSecretKey** out,
                                                                      const SignalKyberPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Reads the secret half of the record's key pair into a new handle.
    o = ffi::make<SignalKyberSecretKey>(ffi::get(p).value.key_pair.secret_key());
  });
}

extern "C" SignalFfiError* signal_kyber_pre_key_record_get_key_pair(SignalKyberKeyPair** out,
                                                                    const SignalKyberPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Builds a separate key-pair handle from the record's pair.
    o = ffi::make<SignalKyberKeyPair>(ffi::get(p).value.key_pair);
  });
}

extern "C" SignalFfiError* signal_kyber_pre_key_record_get_signature(SignalOwnedBuffer* out,
                                                                     const SignalKyberPreKeyRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The Kyber signature comes back as an owned buffer.
    o = ffi::owned(ffi::get(p).value.signature);
  });
}

// ---- Pre-key bundles ----

BRIMSEL_FFI_DESTROY(pre_key_bundle, SignalPreKeyBundle)
BRIMSEL_FFI_CLONE(pre_key_bundle, SignalPreKeyBundle)

extern "C" SignalFfiError* signal_pre_key_bundle_new(SignalPreKeyBundle** out, uint32_t registration_id,
                                                     uint32_t device_id, uint32_t pre_key_id,
                                                     const SignalPublicKey* pre_key, uint32_t signed_pre_key_id,
                                                     const SignalPublicKey* signed_pre_key,
                                                     SignalBorrowedBuffer signed_pre_key_signature,
                                                     uint32_t kyber_pre_key_id,
                                                     const SignalKyberPublicKey* kyber_pre_key,
                                                     SignalBorrowedBuffer kyber_pre_key_signature,
                                                     const SignalPublicKey* identity_key) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // A span over the signed pre-key signature, copied into the bundle's Bytes below.
    auto sps = ffi::span(signed_pre_key_signature);
    // Values are listed in the field order of PreKeyBundle. The one-time pre-key id and key start
    // empty, as do the Kyber id and key, and {} leaves the Kyber signature empty.
    PreKeyBundle b{registration_id,
                   device_id,
                   std::nullopt,
                   std::nullopt,
                   signed_pre_key_id,
                   ffi::get(signed_pre_key).value,
                   Bytes(sps.begin(), sps.end()),
                   std::nullopt,
                   std::nullopt,
                   {},
                   ffi::get(identity_key).value};
    // A null pre_key means the bundle has no one-time pre-key, and pre_key_id is then ignored.
    if (pre_key != nullptr) {
      b.pre_key_id = pre_key_id;
      b.pre_key = ffi::get(pre_key).value;
    }
    // The Kyber id and signature are stored only together with a Kyber key. When the key is null,
    // kyber_pre_key_signature is never read.
    if (kyber_pre_key != nullptr) {
      auto ks = ffi::span(kyber_pre_key_signature);
      b.kyber_pre_key_id = kyber_pre_key_id;
      b.kyber_pre_key = ffi::get(kyber_pre_key).value;
      b.kyber_pre_key_signature.assign(ks.begin(), ks.end());
    }
    // The finished bundle is moved into the new handle.
    o = ffi::make<SignalPreKeyBundle>(std::move(b));
  });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_registration_id(uint32_t* out, const SignalPreKeyBundle* p) {
  // Plain getter for the registration id given at creation.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.registration_id; });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_device_id(uint32_t* out, const SignalPreKeyBundle* p) {
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.device_id; });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_pre_key_id(uint32_t* out, const SignalPreKeyBundle* p) {
  // A bundle without a one-time pre-key reports kNoKeyId through id_or_none.
  return ffi::run([&] { ffi::slot(out) = id_or_none(ffi::get(p).value.pre_key_id); });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_pre_key_public(SignalPublicKey** out, const SignalPreKeyBundle* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& b = ffi::get(p).value;
    // When there is no one-time pre-key, nothing is assigned and no handle is made, so the slot
    // keeps whatever ffi::slot left in it.
    if (b.pre_key) o = ffi::make<SignalPublicKey>(*b.pre_key);
  });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_signed_pre_key_id(uint32_t* out, const SignalPreKeyBundle* p) {
  // The signed pre-key id is always present, so no id_or_none mapping is needed.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.signed_pre_key_id; });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_signed_pre_key_public(SignalPublicKey** out,
                                                                           const SignalPreKeyBundle* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The signed pre-key is always present, so a handle is always made.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.signed_pre_key);
  });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_signed_pre_key_signature(SignalOwnedBuffer* out,
                                                                              const SignalPreKeyBundle* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Returns the signed pre-key signature as an owned buffer.
    o = ffi::owned(ffi::get(p).value.signed_pre_key_signature);
  });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_kyber_pre_key_id(uint32_t* out, const SignalPreKeyBundle* p) {
  // A bundle without a Kyber key reports kNoKeyId.
  return ffi::run([&] { ffi::slot(out) = id_or_none(ffi::get(p).value.kyber_pre_key_id); });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_kyber_pre_key_public(SignalKyberPublicKey** out,
                                                                          const SignalPreKeyBundle* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& b = ffi::get(p).value;
    // As with the one-time pre-key, an absent Kyber key leaves the slot unassigned.
    if (b.kyber_pre_key) o = ffi::make<SignalKyberPublicKey>(*b.kyber_pre_key);
  });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_kyber_pre_key_signature(SignalOwnedBuffer* out,
                                                                             const SignalPreKeyBundle* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Empty when the bundle was created without a Kyber key, because the signature then stays as
    // the {} it was built with.
    o = ffi::owned(ffi::get(p).value.kyber_pre_key_signature);
  });
}

extern "C" SignalFfiError* signal_pre_key_bundle_get_identity_key(SignalPublicKey** out, const SignalPreKeyBundle* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The identity key is always present and comes back in a new handle.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.identity_key);
  });
}

// ---- Session records ----

BRIMSEL_FFI_SECRET_FAMILY(session_record, SignalSessionRecord)

extern "C" SignalFfiError* signal_session_record_archive_current_state(SignalSessionRecord* p) {
  // Mutates the record in place through get_mut, so the archived state stays in the handle.
  return ffi::run([&] { ffi::get_mut(p).value.archive_current(); });
}

extern "C" SignalFfiError* signal_session_record_has_usable_sender_chain(bool* out, const SignalSessionRecord* p,
                                                                         uint64_t now_ms) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& rec = ffi::get(p).value;
    // With no current state the answer is false and usable_at is not called. Otherwise the current
    // state decides for now_ms.
    o = rec.current.has_value() && rec.current->usable_at(now_ms);
  });
}

extern "C" SignalFfiError* signal_session_record_current_ratchet_key_matches(bool* out, const SignalSessionRecord* p,
                                                                             const SignalPublicKey* key) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& rec = ffi::get(p).value;
    const auto& k = ffi::get(key).value;
    // Compares the current state's sender ratchet public key with the given key. The answer is
    // false when there is no current state.
    o = rec.current.has_value() && rec.current->sender.ratchet_public == k;
  });
}

extern "C" SignalFfiError* signal_session_record_get_local_registration_id(uint32_t* out,
                                                                           const SignalSessionRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& rec = ffi::get(p).value;
    // Fails with InvalidState when there is no current session instead of returning a default id.
    if (!rec.current) fail(SignalErrorCodeInvalidState, "session record has no current state");
    o = rec.current->local_registration_id;
  });
}

extern "C" SignalFfiError* signal_session_record_get_remote_registration_id(uint32_t* out,
                                                                            const SignalSessionRecord* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& rec = ffi::get(p).value;
    if (!rec.current) fail(SignalErrorCodeInvalidState, "session record has no current state");
    // Same rule for the remote id: no current state raises InvalidState.
    o = rec.current->remote_registration_id;
  });
}

// ---- Signal messages ----

BRIMSEL_FFI_FAMILY(message, SignalMessage)

extern "C" SignalFfiError* signal_message_get_body(SignalOwnedBuffer* out, const SignalMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The message's ciphertext field comes back as an owned buffer.
    o = ffi::owned(ffi::get(p).value.ciphertext);
  });
}

extern "C" SignalFfiError* signal_message_get_message_version(uint32_t* out, const SignalMessage* p) {
  // The version is returned as stored in the message.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.version; });
}

extern "C" SignalFfiError* signal_message_get_counter(uint32_t* out, const SignalMessage* p) {
  // The message counter is returned as stored.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.counter; });
}

extern "C" SignalFfiError* signal_message_get_sender_ratchet_key(SignalPublicKey** out, const SignalMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Wraps the message's sender ratchet key in a new handle.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.ratchet_key);
  });
}

// ---- Pre-key messages ----

BRIMSEL_FFI_FAMILY(pre_key_signal_message, SignalPreKeySignalMessage)

extern "C" SignalFfiError* signal_pre_key_signal_message_get_version(uint32_t* out,
                                                                     const SignalPreKeySignalMessage* p) {
  // The version of the pre-key message itself, which is separate from the embedded message's
  // version.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.version; });
}

extern "C" SignalFfiError* signal_pre_key_signal_message_get_registration_id(uint32_t* out,
                                                                             const SignalPreKeySignalMessage* p) {
  // The sender's registration id carried in the pre-key message.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.registration_id; });
}

extern "C" SignalFfiError* signal_pre_key_signal_message_get_pre_key_id(uint32_t* out,
                                                                        const SignalPreKeySignalMessage* p) {
  // The one-time pre-key id is optional here, so an absent id reads as kNoKeyId.
  return ffi::run([&] { ffi::slot(out) = id_or_none(ffi::get(p).value.pre_key_id); });
}

extern "C" SignalFfiError* signal_pre_key_signal_message_get_signed_pre_key_id(uint32_t* out,
                                                                               const SignalPreKeySignalMessage* p) {
  // The signed pre-key id is written directly.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.signed_pre_key_id; });
}

extern "C" SignalFfiError* signal_pre_key_signal_message_get_kyber_pre_key_id(uint32_t* out,
                                                                              const SignalPreKeySignalMessage* p) {
  // Unlike the one-time pre-key id, this id is written directly without id_or_none.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.kyber_pre_key_id; });
}

extern "C" SignalFfiError* signal_pre_key_signal_message_get_base_key(SignalPublicKey** out,
                                                                      const SignalPreKeySignalMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Wraps the base key in a new public-key handle.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.base_key);
  });
}

extern "C" SignalFfiError* signal_pre_key_signal_message_get_identity_key(SignalPublicKey** out,
                                                                          const SignalPreKeySignalMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Wraps the sender's identity key in a new public-key handle.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.identity_key);
  });
}

extern "C" SignalFfiError* signal_pre_key_signal_message_get_signal_message(SignalMessage** out,
                                                                            const SignalPreKeySignalMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Makes a separate SignalMessage handle from the embedded message. It does not share the
    // pre-key message handle.
    o = ffi::make<SignalMessage>(ffi::get(p).value.message);
  });
}

// ---- Retry requests ----

BRIMSEL_FFI_FAMILY(decryption_error_message, SignalDecryptionErrorMessage)

extern "C" SignalFfiError* signal_decryption_error_message_for_original_message(SignalDecryptionErrorMessage** out,
                                                                                SignalBorrowedBuffer original_bytes,
                                                                                uint8_t original_type,
                                                                                uint64_t timestamp,
                                                                                uint32_t original_sender_device_id) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Builds the retry request from the original message bytes, its type, the timestamp and the
    // original sender's device id.
    o = ffi::make<SignalDecryptionErrorMessage>(DecryptionErrorMessage::for_original(
        ffi::span(original_bytes), original_type, timestamp, original_sender_device_id));
  });
}

extern "C" SignalFfiError* signal_decryption_error_message_get_timestamp(uint64_t* out,
                                                                         const SignalDecryptionErrorMessage* p) {
  // The timestamp is returned as stored.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.timestamp; });
}

extern "C" SignalFfiError* signal_decryption_error_message_get_device_id(uint32_t* out,
                                                                         const SignalDecryptionErrorMessage* p) {
  // The device id is returned as stored.
  return ffi::run([&] { ffi::slot(out) = ffi::get(p).value.device_id; });
}

extern "C" SignalFfiError* signal_decryption_error_message_get_ratchet_key(SignalPublicKey** out,
                                                                           const SignalDecryptionErrorMessage* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& m = ffi::get(p).value;
    // The ratchet key is optional. When it is absent, nothing is assigned and no handle is made.
    if (m.ratchet_key) o = ffi::make<SignalPublicKey>(*m.ratchet_key);
  });
}

BRIMSEL_FFI_DESTROY(plaintext_content, SignalPlaintextContent)
BRIMSEL_FFI_CLONE(plaintext_content, SignalPlaintextContent)
BRIMSEL_FFI_SERIALIZE(plaintext_content, SignalPlaintextContent)

extern "C" SignalFfiError* signal_plaintext_content_get_body(SignalOwnedBuffer* out, const SignalPlaintextContent* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The content's body comes back as an owned buffer.
    o = ffi::owned(ffi::get(p).value.body);
  });
}

extern "C" SignalFfiError* signal_plaintext_content_from_decryption_error_message(
    SignalPlaintextContent** out, const SignalDecryptionErrorMessage* m) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The new content's body is the serialized decryption error message.
    o = ffi::make<SignalPlaintextContent>(PlaintextContent{ffi::get(m).value.serialize()});
  });
}

// ---- Ciphertext messages ----

BRIMSEL_FFI_DESTROY(ciphertext_message, SignalCiphertextMessage)
BRIMSEL_FFI_CLONE(ciphertext_message, SignalCiphertextMessage)
BRIMSEL_FFI_SERIALIZE(ciphertext_message, SignalCiphertextMessage)

extern "C" SignalFfiError* signal_ciphertext_message_type(uint8_t* out, const SignalCiphertextMessage* p) {
  // Writes the underlying numeric value of the message type as one byte.
  return ffi::run([&] { ffi::slot(out) = static_cast<uint8_t>(ffi::get(p).value.type); });
}

extern "C" SignalFfiError* signal_ciphertext_message_from_plaintext_content(SignalCiphertextMessage** out,
                                                                            const SignalPlaintextContent* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Wraps the serialized plaintext content as a Plaintext-type ciphertext message, with no
    // encryption step.
    o = ffi::make<SignalCiphertextMessage>(CiphertextMessage{CiphertextType::Plaintext, ffi::get(p).value.serialize()});
  });
}

// ---- The cipher ----

extern "C" SignalFfiError* signal_process_prekey_bundle(const SignalPreKeyBundle* bundle,
                                                        const SignalProtocolAddress* remote,
                                                        const SignalProtocolAddress* local,
                                                        const SignalSessionStore* session_store,
                                                        const SignalIdentityKeyStore* identity_store, uint64_t now_ms) {
  return ffi::run([&] {
    // There is no output slot. Session and identity changes are made through the two stores, and
    // now_ms is passed through for time checks.
    cipher::process_prekey_bundle(ffi::get(bundle).value, ffi::get(remote).value, ffi::get(local).value, session_store,
                                  identity_store, now_ms);
  });
}

extern "C" SignalFfiError* signal_encrypt_message(SignalCiphertextMessage** out, SignalBorrowedBuffer plaintext,
                                                  const SignalProtocolAddress* remote,
                                                  const SignalProtocolAddress* local,
                                                  const SignalSessionStore* session_store,
                                                  const SignalIdentityKeyStore* identity_store, uint64_t now_ms) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // cipher::encrypt reads and updates session state through the stores, so a failure after a
    // store write is reported only through the returned error.
    auto msg = cipher::encrypt(ffi::span(plaintext), ffi::get(remote).value, ffi::get(local).value, session_store,
                               identity_store, now_ms);
    // The resulting message is moved into a new ciphertext-message handle.
    o = ffi::make<SignalCiphertextMessage>(std::move(msg));
  });
}

extern "C" SignalFfiError* signal_decrypt_message(SignalOwnedBuffer* out, const SignalMessage* message,
                                                  const SignalProtocolAddress* remote,
                                                  const SignalProtocolAddress* local,
                                                  const SignalSessionStore* session_store,
                                                  const SignalIdentityKeyStore* identity_store) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // A plain message needs only the session and identity stores. Pre-key messages use the entry
    // point below.
    auto pt = cipher::decrypt(ffi::get(message).value, ffi::get(remote).value, ffi::get(local).value, session_store,
                              identity_store);
    // The plaintext is handed out through pt.view(), and pt itself ends with this call.
    o = ffi::owned(pt.view());
  });
}

extern "C" SignalFfiError* signal_decrypt_pre_key_message(
    SignalOwnedBuffer* out, const SignalPreKeySignalMessage* message, const SignalProtocolAddress* remote,
    const SignalProtocolAddress* local, const SignalSessionStore* session_store,
    const SignalIdentityKeyStore* identity_store, const SignalPreKeyStore* pre_key_store,
    const SignalSignedPreKeyStore* signed_pre_key_store, const SignalKyberPreKeyStore* kyber_pre_key_store) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Pre-key messages may consume a one-time, signed or Kyber pre-key, so all three pre-key
    // stores are passed alongside the session and identity stores.
    auto pt = cipher::decrypt_prekey(ffi::get(message).value, ffi::get(remote).value, ffi::get(local).value,
                                     session_store, identity_store, pre_key_store, signed_pre_key_store,
                                     kyber_pre_key_store);
    // As for plain messages, the plaintext is returned through pt.view() into an owned buffer.
    o = ffi::owned(pt.view());
  });
}
