/*
 * Wraps the native library's message objects in the owning Handle types from message.h. Every
 * accessor, factory and deserializer hands one of the detail call helpers a lambda that calls a
 * single native function with an out-pointer and borrowed inputs. The helper's Result then carries
 * a plain value, a byte string or a newly owned handle. A retry request can be chained:
 * DecryptionErrorMessageForOriginalMessage builds it from failed bytes,
 * PlaintextContentFromDecryptionErrorMessage carries it, and NewCiphertextMessage makes it
 * sendable. Incoming bytes go through DeserializeMessage or DeserializePreKeyMessage, and
 * PreKeyMessage::GetSignalMessage reaches the inner Message.
 */
#include "sardeq/message.h"

#include "sardeq/buffer.h"
#include "sardeq/calls.h"

namespace sardeq {

using detail::callBytes;
using detail::callHandle;
using detail::callOptionalHandle;
using detail::callValue;
using detail::Native;

// ---- CiphertextMessage ----

brimsel::Result<CiphertextMessageType> CiphertextMessage::MessageType() const {
  // The native call writes one raw byte, and an error from the helper is forwarded unchanged
  // before any cast happens.
  auto t = callValue<uint8_t>([&](auto* out) { return signal_ciphertext_message_type(out, ptr()); });
  if (!t) return std::unexpected(t.error());
  // The byte is cast as it is, with no range check: 3 becomes PreKey, and a byte with no named
  // member keeps its number.
  return static_cast<CiphertextMessageType>(*t);
}

brimsel::Result<brimsel::Bytes> CiphertextMessage::Serialize() const {
  return callBytes([&](auto* out) { return signal_ciphertext_message_serialize(out, ptr()); });
}

// The content is only borrowed through Native::get, so the caller's PlaintextContent stays owned
// by the caller and is destroyed by it.
brimsel::Result<CiphertextMessage> NewCiphertextMessage(const PlaintextContent& content) {
  return callHandle<CiphertextMessage>(
      [&](auto* out) { return signal_ciphertext_message_from_plaintext_content(out, Native::get(content)); });
}

// ---- Message ----

brimsel::Result<Message> Message::Clone() const {
  // The returned Message owns its own native pointer and is destroyed separately from this one
  // through signal_message_destroy.
  return callHandle<Message>([&](auto* out) { return signal_message_clone(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> Message::Serialize() const {
  return callBytes([&](auto* out) { return signal_message_serialize(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> Message::GetBody() const {
  // Serialize returns the whole serialized message, while this returns only what the native body
  // getter reports.
  return callBytes([&](auto* out) { return signal_message_get_body(out, ptr()); });
}

brimsel::Result<uint32_t> Message::GetMessageVersion() const {
  return callValue<uint32_t>([&](auto* out) { return signal_message_get_message_version(out, ptr()); });
}

brimsel::Result<uint32_t> Message::GetCounter() const {
  return callValue<uint32_t>([&](auto* out) { return signal_message_get_counter(out, ptr()); });
}

brimsel::Result<Message> DeserializeMessage(brimsel::ByteView data) {
  // The lambda captures data by reference, which holds because the view is used only during this
  // synchronous call.
  return callHandle<Message>([&](auto* out) { return signal_message_deserialize(out, BytesToBuffer(data)); });
}

// ---- PreKeyMessage ----

brimsel::Result<PreKeyMessage> PreKeyMessage::Clone() const {
  return callHandle<PreKeyMessage>([&](auto* out) { return signal_pre_key_signal_message_clone(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> PreKeyMessage::Serialize() const {
  return callBytes([&](auto* out) { return signal_pre_key_signal_message_serialize(out, ptr()); });
}

brimsel::Result<uint32_t> PreKeyMessage::GetVersion() const {
  return callValue<uint32_t>([&](auto* out) { return signal_pre_key_signal_message_get_version(out, ptr()); });
}

brimsel::Result<uint32_t> PreKeyMessage::GetRegistrationID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_pre_key_signal_message_get_registration_id(out, ptr()); });
}

brimsel::Result<uint32_t> PreKeyMessage::GetSignedPreKeyID() const {
  return callValue<uint32_t>(
      [&](auto* out) { return signal_pre_key_signal_message_get_signed_pre_key_id(out, ptr()); });
}

// A missing one-time pre-key is marked by a sentinel id, which is turned into an empty optional
// here.
brimsel::Result<std::optional<uint32_t>> PreKeyMessage::GetPreKeyID() const {
  auto id = callValue<uint32_t>([&](auto* out) { return signal_pre_key_signal_message_get_pre_key_id(out, ptr()); });
  if (!id) return std::unexpected(id.error());
  // Errors are forwarded first. After that, the sentinel SIGNAL_NO_KEY_ID gives none, and any
  // other id, for example 17, gives optional(17).
  if (*id == SIGNAL_NO_KEY_ID) return std::optional<uint32_t>();
  return std::optional<uint32_t>(*id);
}

brimsel::Result<std::optional<PublicKey>> PreKeyMessage::GetBaseKey() const {
  // callOptionalHandle lets an absent base key come back as an empty optional inside a successful
  // Result.
  return callOptionalHandle<PublicKey>(
      [&](auto* out) { return signal_pre_key_signal_message_get_base_key(out, ptr()); });
}

brimsel::Result<IdentityKey> PreKeyMessage::GetIdentityKey() const {
  // The key is fetched as an optional PublicKey, so the library returning no key is not an error
  // here.
  auto key = callOptionalHandle<PublicKey>(
      [&](auto* out) { return signal_pre_key_signal_message_get_identity_key(out, ptr()); });
  if (!key) return std::unexpected(key.error());
  // The optional is moved into IdentityKey as a whole, so a missing key yields an IdentityKey with
  // no public key rather than a failure.
  return IdentityKey{std::move(*key)};
}

brimsel::Result<Message> PreKeyMessage::GetSignalMessage() const {
  // The inner Message is a separate handle from this PreKeyMessage, with its own lifetime.
  return callHandle<Message>([&](auto* out) { return signal_pre_key_signal_message_get_signal_message(out, ptr()); });
}

brimsel::Result<PreKeyMessage> DeserializePreKeyMessage(brimsel::ByteView data) {
  return callHandle<PreKeyMessage>(
      [&](auto* out) { return signal_pre_key_signal_message_deserialize(out, BytesToBuffer(data)); });
}

// ---- DecryptionErrorMessage ----

brimsel::Result<DecryptionErrorMessage> DecryptionErrorMessage::Clone() const {
  return callHandle<DecryptionErrorMessage>(
      [&](auto* out) { return signal_decryption_error_message_clone(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> DecryptionErrorMessage::Serialize() const {
  return callBytes([&](auto* out) { return signal_decryption_error_message_serialize(out, ptr()); });
}

brimsel::Result<uint64_t> DecryptionErrorMessage::GetTimestamp() const {
  return callValue<uint64_t>([&](auto* out) { return signal_decryption_error_message_get_timestamp(out, ptr()); });
}

brimsel::Result<uint32_t> DecryptionErrorMessage::GetDeviceID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_decryption_error_message_get_device_id(out, ptr()); });
}

brimsel::Result<std::optional<PublicKey>> DecryptionErrorMessage::GetRatchetKey() const {
  return callOptionalHandle<PublicKey>(
      [&](auto* out) { return signal_decryption_error_message_get_ratchet_key(out, ptr()); });
}

brimsel::Result<DecryptionErrorMessage> DeserializeDecryptionErrorMessage(brimsel::ByteView data) {
  return callHandle<DecryptionErrorMessage>(
      [&](auto* out) { return signal_decryption_error_message_deserialize(out, BytesToBuffer(data)); });
}

brimsel::Result<DecryptionErrorMessage> DecryptionErrorMessageForOriginalMessage(brimsel::ByteView original,
                                                                                 CiphertextMessageType type,
                                                                                 uint64_t timestamp,
                                                                                 uint32_t senderDeviceID) {
  return callHandle<DecryptionErrorMessage>([&](auto* out) {
    // The enum is passed as its underlying byte, so PreKey goes as 3. The original bytes are
    // borrowed only for the call.
    return signal_decryption_error_message_for_original_message(out, BytesToBuffer(original),
                                                                static_cast<uint8_t>(type), timestamp, senderDeviceID);
  });
}

// ---- PlaintextContent ----

brimsel::Result<PlaintextContent> PlaintextContent::Clone() const {
  return callHandle<PlaintextContent>([&](auto* out) { return signal_plaintext_content_clone(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> PlaintextContent::Serialize() const {
  return callBytes([&](auto* out) { return signal_plaintext_content_serialize(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> PlaintextContent::GetBody() const {
  return callBytes([&](auto* out) { return signal_plaintext_content_get_body(out, ptr()); });
}

brimsel::Result<PlaintextContent> PlaintextContentFromDecryptionErrorMessage(const DecryptionErrorMessage& message) {
  return callHandle<PlaintextContent>([&](auto* out) {
    // The decryption error message is borrowed, not consumed, so the caller still owns and
    // destroys it.
    return signal_plaintext_content_from_decryption_error_message(out, Native::get(message));
  });
}

}  // namespace sardeq
