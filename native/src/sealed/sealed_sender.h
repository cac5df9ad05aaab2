// Sealed sender: a message whose sender only the recipient learns.
//
// Inner content (what the recipient gets once the outer layer is open):
//   0x36 || inner message type (1: 2, 3, 7 or 8) || content hint (4) || group id length (1) || group id ||
//   sender certificate length (2) || sender certificate || inner message (rest)
//
// Sealing (sender identity a/A, recipient identity keys B_i), one construction for one or many devices:
//   M   = 32 random bytes
//   e   = HKDF(M, info "... ephemeral key")   E = e's public key       (so a recipient can check M)
//   K   = HKDF(M, info "... content key")
//   CT  = AES-256-GCM(K, nonce 0, aad E, inner content)                 (one encryption for everyone)
//   C_i = M xor HKDF(X25519(e, B_i), info "... key wrap" || E || B_i)   (32 bytes per device)
//   T_i = HKDF(X25519(a, B_i), info "... sender auth" || E || C_i || A || B_i || SHA-256(CT))[0..16]
// A recipient unwraps M with its identity key, checks that M gives E back, decrypts CT, and then checks
// T_i with the key A named in the sender certificate: only the holder of that certificate's identity key
// could have made it, and it covers the whole content, so no other recipient of the same message can
// pass off other content as the sender's.
//
//   sealed message (one device)   0x41 || C (32) || T (16) || E (33) || CT
//   multi-recipient message       0x42 || recipient count (2) || recipients || E (33) || CT
//     recipient                   service id (17: kind byte, UUID) || device count (1) || devices
//     device                      device id (4) || registration id (4) || C (32) || T (16)
// The service reads the recipient list to route the message and hands each listed device the sealed
// message 0x41 || C_i || T_i || E || CT. A recipient listed with no devices is one the sender left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "sealed/certificates.h"
#include "sealed/service_id.h"

namespace brimsel::native {

inline constexpr uint8_t kUnidentifiedSenderContentFormat = 0x36;
inline constexpr uint8_t kSealedMessageFormat = 0x41;
inline constexpr uint8_t kMultiRecipientMessageFormat = 0x42;
inline constexpr size_t kMaxGroupIdLength = 255;
inline constexpr size_t kMaxMultiRecipients = 65535;
inline constexpr size_t kMaxDevicesPerRecipient = 255;
inline constexpr size_t kSealedKeyLength = 32;
inline constexpr size_t kSealedTagLength = 16;

// Content hints (what the recipient may do when the inner message cannot be decrypted).
inline constexpr uint32_t kContentHintDefault = 0;
inline constexpr uint32_t kContentHintResendable = 1;
inline constexpr uint32_t kContentHintImplicit = 2;

struct UnidentifiedSenderContent {
  uint8_t message_type;  // 2 Signal message, 3 pre-key message, 7 sender-key message, 8 plaintext content
  SenderCertificate certificate;
  Bytes contents;
  uint32_t content_hint = kContentHintDefault;
  Bytes group_id;  // empty: none

  // InvalidArgument for a type other than 2, 3, 7, 8 or a group id longer than 255 bytes.
  static UnidentifiedSenderContent make(uint8_t message_type, SenderCertificate certificate, Bytes contents,
                                        uint32_t content_hint, Bytes group_id);
  Bytes serialize() const;
  static UnidentifiedSenderContent deserialize(ByteView data);
};

// One device's share of a sealed message.
struct SealedShare {
  Array<32> wrapped_key;
  Array<16> tag;
};

struct Sealed {
  PublicKey ephemeral;
  Bytes ciphertext;
  std::vector<SealedShare> shares;  // one per recipient key, in order
};

// Seals `content` (a serialized inner content) from `sender` for each of `recipients`.
Sealed seal(const IdentityKeyPair& sender, const std::vector<PublicKey>& recipients, ByteView content);

// The sealed message of one device.
Bytes sealed_message(const SealedShare& share, const PublicKey& ephemeral, ByteView ciphertext);

// Opens a sealed message (0x41) with the recipient's identity key pair. InvalidMessage for anything that
// does not open or whose sender authentication fails.
UnidentifiedSenderContent open_sealed(const IdentityKeyPair& recipient, ByteView message);

// The multi-recipient message.
struct MultiRecipientMessage {
  struct Device {
    uint32_t device_id;
    uint32_t registration_id;
    SealedShare share;
  };
  struct Recipient {
    ServiceIdBytes service_id;
    std::vector<Device> devices;  // empty: left out by the sender
  };
  std::vector<Recipient> recipients;
  PublicKey ephemeral;
  Bytes ciphertext;

  Bytes serialize() const;
  // Strict: distinct service ids (kind 0 or 1), distinct device ids within a recipient.
  static MultiRecipientMessage deserialize(ByteView data);
};

// A device to seal for: its address name (a service identifier's text), device id, registration id and
// identity key.
struct SealedDestination {
  ServiceIdBytes service_id;
  uint32_t device_id;
  uint32_t registration_id;
  PublicKey identity;
};

// Seals `content` for all destinations at once; `excluded` lists recipients to name without devices.
// Destinations are grouped by service id in the order of first appearance. InvalidArgument for a device
// named twice or an excluded recipient that is also a destination.
MultiRecipientMessage seal_multi(const IdentityKeyPair& sender, const std::vector<SealedDestination>& destinations,
                                 const std::vector<ServiceIdBytes>& excluded, ByteView content);

}  // namespace brimsel::native
