// The messages of the one-to-one cipher: the outgoing CiphertextMessage of any kind, the incoming Message
// (double ratchet) and PreKeyMessage, the retry request DecryptionErrorMessage and its unencrypted carrier
// PlaintextContent. Serialized forms are opaque bytes to the rest of the system.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"
#include "sardeq/identitykey.h"
#include "sardeq/publickey.h"

namespace sardeq {

enum class CiphertextMessageType : uint8_t {
  Whisper = 2,    // Signal message on an established session
  PreKey = 3,     // also starts the session at the receiver
  SenderKey = 7,  // group cipher
  Plaintext = 8,  // plaintext content
};

class CiphertextMessage : public Handle<SignalCiphertextMessage, signal_ciphertext_message_destroy> {
 public:
  using Handle::Handle;
  brimsel::Result<CiphertextMessageType> MessageType() const;
  // The bytes to send.
  brimsel::Result<brimsel::Bytes> Serialize() const;
};
inline CiphertextMessage wrapCiphertextMessage(SignalCiphertextMessage* p) { return CiphertextMessage(p); }

class Message : public Handle<SignalMessage, signal_message_destroy> {
 public:
  using Handle::Handle;
  brimsel::Result<Message> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  brimsel::Result<brimsel::Bytes> GetBody() const;
  brimsel::Result<uint32_t> GetMessageVersion() const;
  brimsel::Result<uint32_t> GetCounter() const;
};
brimsel::Result<Message> DeserializeMessage(brimsel::ByteView data);

class PreKeyMessage : public Handle<SignalPreKeySignalMessage, signal_pre_key_signal_message_destroy> {
 public:
  using Handle::Handle;
  brimsel::Result<PreKeyMessage> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  brimsel::Result<uint32_t> GetVersion() const;
  // The sender's registration id.
  brimsel::Result<uint32_t> GetRegistrationID() const;
  brimsel::Result<uint32_t> GetSignedPreKeyID() const;
  // None when the message names no one-time pre-key.
  brimsel::Result<std::optional<uint32_t>> GetPreKeyID() const;
  brimsel::Result<std::optional<PublicKey>> GetBaseKey() const;
  // The sender's identity key.
  brimsel::Result<IdentityKey> GetIdentityKey() const;
  brimsel::Result<Message> GetSignalMessage() const;
};
brimsel::Result<PreKeyMessage> DeserializePreKeyMessage(brimsel::ByteView data);

class DecryptionErrorMessage
    : public Handle<SignalDecryptionErrorMessage, signal_decryption_error_message_destroy> {
 public:
  using Handle::Handle;
  brimsel::Result<DecryptionErrorMessage> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  // The failed message's timestamp (ms).
  brimsel::Result<uint64_t> GetTimestamp() const;
  // The device that sent the failed message.
  brimsel::Result<uint32_t> GetDeviceID() const;
  // The failed message's ratchet key, or none.
  brimsel::Result<std::optional<PublicKey>> GetRatchetKey() const;
};
brimsel::Result<DecryptionErrorMessage> DeserializeDecryptionErrorMessage(brimsel::ByteView data);
// A retry request for a message that could not be decrypted: its bytes, its type, its timestamp (ms) and
// the device id of its sender.
brimsel::Result<DecryptionErrorMessage> DecryptionErrorMessageForOriginalMessage(brimsel::ByteView original,
                                                                                 CiphertextMessageType type,
                                                                                 uint64_t timestamp,
                                                                                 uint32_t senderDeviceID);

class PlaintextContent : public Handle<SignalPlaintextContent, signal_plaintext_content_destroy> {
 public:
  using Handle::Handle;
  brimsel::Result<PlaintextContent> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  brimsel::Result<brimsel::Bytes> GetBody() const;
};
brimsel::Result<PlaintextContent> PlaintextContentFromDecryptionErrorMessage(const DecryptionErrorMessage& message);
// A CiphertextMessage of type 8.
brimsel::Result<CiphertextMessage> NewCiphertextMessage(const PlaintextContent& content);

}  // namespace sardeq
