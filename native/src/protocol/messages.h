// The messages of one-to-one sessions: the double-ratchet message, the pre-key message that also opens
// the session at the receiver, the retry request (decryption error message) and its unencrypted carrier,
// and the outgoing ciphertext of any kind.
#pragma once

#include <optional>

#include "keys/keys.h"

namespace brimsel::native {

inline constexpr uint8_t kSessionVersion = 4;

inline constexpr uint8_t kSignalMessageFormat = 0x02;
inline constexpr uint8_t kPreKeyMessageFormat = 0x03;
inline constexpr uint8_t kDecryptionErrorMessageFormat = 0x0d;
inline constexpr uint8_t kDecryptionErrorMessageVersion = 1;
// The byte that ends a plaintext content's body (the content padding of the clients).
inline constexpr uint8_t kPlaintextContentEnd = 0x80;

inline constexpr size_t kMessageMacLength = 32;

enum class CiphertextType : uint8_t { Whisper = 2, PreKey = 3, SenderKey = 7, Plaintext = 8 };

// 0x02 || version 4 || ratchet key (33) || counter (4) || previous counter (4) || AES-256-CBC ciphertext
// (a non-zero multiple of 16) || HMAC-SHA256 (32). The MAC covers the sender's and the receiver's
// identity keys (33 bytes each, in that order) and every byte before the MAC.
struct RatchetMessage {
  uint8_t version = kSessionVersion;
  PublicKey ratchet_key;
  uint32_t counter;
  uint32_t previous_counter;
  Bytes ciphertext;
  Bytes serialized;

  static RatchetMessage create(const PublicKey& ratchet_key, uint32_t counter, uint32_t previous_counter,
                              Bytes ciphertext, ByteView mac_key, const PublicKey& sender_identity,
                              const PublicKey& receiver_identity);
  bool verify_mac(ByteView mac_key, const PublicKey& sender_identity, const PublicKey& receiver_identity) const;
  const Bytes& serialize() const { return serialized; }
  static RatchetMessage deserialize(ByteView data);
};

// 0x03 || version 4 || sender registration id (4) || one-time pre-key flag (1) [|| pre-key id (4)] ||
// signed pre-key id (4) || Kyber pre-key id (4) || Kyber ciphertext (1569) || base key (33) ||
// sender identity key (33) || the Signal message (rest).
struct PreKeyMessage {
  uint8_t version = kSessionVersion;
  uint32_t registration_id;
  std::optional<uint32_t> pre_key_id;
  uint32_t signed_pre_key_id;
  uint32_t kyber_pre_key_id;
  Bytes kyber_ciphertext;
  PublicKey base_key;
  PublicKey identity_key;
  RatchetMessage message;
  Bytes serialized;

  static PreKeyMessage create(uint32_t registration_id, std::optional<uint32_t> pre_key_id,
                                    uint32_t signed_pre_key_id, uint32_t kyber_pre_key_id,
                                    Bytes kyber_ciphertext, PublicKey base_key, PublicKey identity_key,
                                    RatchetMessage message);
  const Bytes& serialize() const { return serialized; }
  static PreKeyMessage deserialize(ByteView data);
};

// 0x0d || version 1 || timestamp ms (8) || device id (4) || ratchet key flag (1) [|| ratchet key (33)].
struct DecryptionErrorMessage {
  uint64_t timestamp;
  uint32_t device_id;
  std::optional<PublicKey> ratchet_key;

  // For a message that could not be decrypted: its ratchet key is taken from a Signal or pre-key message
  // that parses; other kinds (and garbled messages) give a request without one.
  static DecryptionErrorMessage for_original(ByteView original, uint8_t type, uint64_t timestamp,
                                             uint32_t device_id);
  Bytes serialize() const;
  static DecryptionErrorMessage deserialize(ByteView data);
};

// Content sent without encryption on the channel of ciphertexts. Its body is a serialized decryption
// error message; its serialized form is the body followed by 0x80, so that the receiver's removal of
// the content padding leaves exactly the body.
struct PlaintextContent {
  Bytes body;
  Bytes serialize() const;
};

// An outgoing message of any kind: its type and its serialized form.
struct CiphertextMessage {
  CiphertextType type;
  Bytes serialized;
  const Bytes& serialize() const { return serialized; }
};

}  // namespace brimsel::native
