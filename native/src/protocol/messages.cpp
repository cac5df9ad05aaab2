/*
 * Builds and parses the wire forms of ratchet messages, pre-key messages and decryption error
 * messages, and closes plaintext content with an end byte. Each create writes the bytes once and
 * keeps them beside the fields, and each deserialize keeps the exact input bytes. verify_mac can
 * then recompute the MAC over what was actually sent or received. A ratchet message ends with an
 * HMAC-SHA256 over both identity keys and the body. A pre-key message carries a whole serialized
 * ratchet message as its tail.
 */
#include "protocol/messages.h"

#include "crypto/hash.h"
#include "protocol/wire.h"
#include "runtime/error.h"

namespace brimsel::native {

namespace {

void check_version(wire::Reader& r, uint8_t version) {
  // Only the current session version passes; lower and higher versions get different error codes.
  if (version < kSessionVersion)
    fail(SignalErrorCodeLegacyCiphertextVersion, "message of legacy version " + std::to_string(version));
  if (version > kSessionVersion)
    fail(SignalErrorCodeUnrecognizedMessageVersion, "message of unknown version " + std::to_string(version));
}

// Sender is hashed before receiver. create passes (local, remote) and the receiver passes (remote,
// local), so both compute the same MAC.
Array<32> message_mac(ByteView mac_key, const PublicKey& sender, const PublicKey& receiver, ByteView body) {
  HmacSha256 h(mac_key);
  h.update(sender.serialize());
  h.update(receiver.serialize());
  h.update(body);
  return h.finish();
}

}  // namespace

// ---- RatchetMessage ----

RatchetMessage RatchetMessage::create(const PublicKey& ratchet_key, uint32_t counter, uint32_t previous_counter,
                                    Bytes ciphertext, ByteView mac_key, const PublicKey& sender_identity,
                                    const PublicKey& receiver_identity) {
  wire::Writer w;
  w.u8(kSignalMessageFormat);
  w.u8(kSessionVersion);
  w.key(ratchet_key);
  w.u32(counter);
  w.u32(previous_counter);
  w.bytes(ciphertext);
  // The MAC covers everything written so far: format, version, ratchet key, both counters and
  // ciphertext. It is appended last, which is why verify_mac treats the trailing kMessageMacLength
  // bytes as the tag.
  const auto mac = message_mac(mac_key, sender_identity, receiver_identity, w.out());
  w.bytes(mac);
  return RatchetMessage{kSessionVersion, ratchet_key, counter, previous_counter, std::move(ciphertext), w.take()};
}

bool RatchetMessage::verify_mac(ByteView mac_key, const PublicKey& sender_identity,
                               const PublicKey& receiver_identity) const {
  // serialized always holds at least kMessageMacLength bytes, since create appends the tag and
  // deserialize rejects shorter input.
  const ByteView all(serialized);
  const auto body = all.first(all.size() - kMessageMacLength);
  const auto expected = message_mac(mac_key, sender_identity, receiver_identity, body);
  // Compared with ct_equal rather than ==, so the comparison does not stop at the first differing
  // byte.
  return ct_equal(expected, all.last(kMessageMacLength));
}

RatchetMessage RatchetMessage::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidMessage, "Signal message");
  if (data.empty()) r.bad("empty");
  if (r.u8() != kSignalMessageFormat) r.bad("not a Signal message");
  const uint8_t version = r.u8();
  check_version(r, version);
  PublicKey ratchet = r.key();
  const uint32_t counter = r.u32();
  const uint32_t previous = r.u32();
  // Requires the MAC plus at least one 16-byte AES block.
  if (r.remaining() < kMessageMacLength + 16) r.bad("truncated");
  const size_t n = r.remaining() - kMessageMacLength;
  // Whatever lies between the counters and the MAC is the ciphertext. For example, 48 bytes pass
  // as three blocks, while 40 are rejected.
  if (n % 16 != 0) r.bad("ciphertext is not a whole number of blocks");
  ByteView ct = r.take(n);
  // The MAC is skipped here and checked later by verify_mac once the message keys are known.
  r.take(kMessageMacLength);
  r.end();
  // The full input is kept as serialized, so the MAC is checked over the exact bytes received.
  return RatchetMessage{version, std::move(ratchet), counter, previous, Bytes(ct.begin(), ct.end()),
                       Bytes(data.begin(), data.end())};
}

// ---- PreKeyMessage ----

PreKeyMessage PreKeyMessage::create(uint32_t registration_id, std::optional<uint32_t> pre_key_id,
                                                uint32_t signed_pre_key_id, uint32_t kyber_pre_key_id,
                                                Bytes kyber_ciphertext, PublicKey base_key, PublicKey identity_key,
                                                RatchetMessage message) {
  wire::Writer w;
  w.u8(kPreKeyMessageFormat);
  w.u8(kSessionVersion);
  w.u32(registration_id);
  // A flag byte says whether a one-time pre-key id follows.
  w.flag(pre_key_id.has_value());
  if (pre_key_id) w.u32(*pre_key_id);
  w.u32(signed_pre_key_id);
  w.u32(kyber_pre_key_id);
  w.bytes(kyber_ciphertext);
  w.key(base_key);
  w.key(identity_key);
  w.bytes(message.serialize());
  return PreKeyMessage{kSessionVersion,
                             registration_id,
                             pre_key_id,
                             signed_pre_key_id,
                             kyber_pre_key_id,
                             std::move(kyber_ciphertext),
                             std::move(base_key),
                             std::move(identity_key),
                             std::move(message),
                             w.take()};
}

PreKeyMessage PreKeyMessage::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidMessage, "pre-key message");
  if (data.empty()) r.bad("empty");
  if (r.u8() != kPreKeyMessageFormat) r.bad("not a pre-key message");
  const uint8_t version = r.u8();
  check_version(r, version);
  const uint32_t registration_id = r.u32();
  std::optional<uint32_t> pre_key_id;
  if (r.flag()) pre_key_id = r.u32();
  const uint32_t signed_id = r.u32();
  const uint32_t kyber_id = r.u32();
  // The Kyber ciphertext has a fixed length, and its first byte must be the Kyber type.
  ByteView ct = r.take(SIGNAL_KYBER_CIPHERTEXT_LENGTH);
  if (ct[0] != kKyberKeyType) r.bad("unknown Kyber ciphertext type");
  PublicKey base = r.key();
  PublicKey identity = r.key();
  // The rest is parsed as a complete ratchet message with its own format and version checks.
  RatchetMessage inner = RatchetMessage::deserialize(r.rest());
  return PreKeyMessage{version,
                             registration_id,
                             pre_key_id,
                             signed_id,
                             kyber_id,
                             Bytes(ct.begin(), ct.end()),
                             std::move(base),
                             std::move(identity),
                             std::move(inner),
                             Bytes(data.begin(), data.end())};
}

// ---- DecryptionErrorMessage ----

DecryptionErrorMessage DecryptionErrorMessage::for_original(ByteView original, uint8_t type, uint64_t timestamp,
                                                            uint32_t device_id) {
  DecryptionErrorMessage m{timestamp, device_id, std::nullopt};
  // Recovers the ratchet key of the message that failed, when it can. Parse errors are swallowed
  // and leave the key empty, sender-key messages never have one, and any other type is refused.
  switch (static_cast<CiphertextType>(type)) {
    case CiphertextType::Whisper:
      try {
        m.ratchet_key = RatchetMessage::deserialize(original).ratchet_key;
      } catch (const Error&) {
      }
      break;
    case CiphertextType::PreKey:
      try {
        m.ratchet_key = PreKeyMessage::deserialize(original).message.ratchet_key;
      } catch (const Error&) {
      }
      break;
    case CiphertextType::SenderKey:
      break;
    default:
      fail(SignalErrorCodeInvalidArgument,
           "no decryption error message for a message of type " + std::to_string(type));
  }
  return m;
}

Bytes DecryptionErrorMessage::serialize() const {
  wire::Writer w;
  w.u8(kDecryptionErrorMessageFormat);
  w.u8(kDecryptionErrorMessageVersion);
  w.u64(timestamp);
  w.u32(device_id);
  // The flag byte tells deserialize whether a key follows.
  w.flag(ratchet_key.has_value());
  if (ratchet_key) w.key(*ratchet_key);
  return w.take();
}

DecryptionErrorMessage DecryptionErrorMessage::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidMessage, "decryption error message");
  if (data.empty()) r.bad("empty");
  if (r.u8() != kDecryptionErrorMessageFormat) r.bad("not a decryption error message");
  if (r.u8() != kDecryptionErrorMessageVersion) r.bad("unknown version");
  DecryptionErrorMessage m{0, 0, std::nullopt};
  m.timestamp = r.u64();
  m.device_id = r.u32();
  if (r.flag()) m.ratchet_key = r.key();
  r.end();
  return m;
}

// ---- PlaintextContent ----

Bytes PlaintextContent::serialize() const {
  // Copies the body and appends the end marker; the body itself is not changed.
  Bytes out = body;
  out.push_back(kPlaintextContentEnd);
  return out;
}

}  // namespace brimsel::native
