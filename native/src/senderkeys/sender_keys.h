// Sender keys: one chain of message keys per sender and distribution id, handed to the group's members
// once in a distribution message, so that a group message is encrypted once for every member.
//
// Chain: a chain key ck at iteration i gives the message key seed HMAC-SHA256(ck, 0x01) of message i and
// the chain key HMAC-SHA256(ck, 0x02) of iteration i + 1. A seed gives, by HKDF-SHA256 (info
// "brimsel sender key v1 message keys", 48 bytes), a 16-byte IV and an AES-256-CBC key. Every message is
// signed with the chain's signing key (XEdDSA), which the distribution message names, so that members
// can tell the sender's messages from those of any other holder of the chain.
//
//   sender-key message         0x07 || distribution id (16) || chain id (4) || iteration (4) ||
//                              AES-256-CBC ciphertext (a non-zero multiple of 16) || signature (64)
//                              (the signature covers a context text and every byte before it)
//   distribution message       0x0b || distribution id (16) || chain id (4) || iteration (4) ||
//                              chain key (32) || signing key (33)
//   sender-key record          0x28 || state count (1, at most 5) || states, most recent first
//     state                    chain id (4) || iteration (4) || chain key (32) || signing key (33) ||
//                              private key flag (1) [|| signing private key (32)] || kept key count (2) ||
//                              (iteration (4) || message key seed (32))..., by rising iteration
#pragma once

#include <optional>
#include <vector>

#include "keys/address.h"
#include "keys/keys.h"

namespace brimsel::native {

inline constexpr uint8_t kSenderKeyMessageFormat = 0x07;
inline constexpr uint8_t kSenderKeyDistributionMessageFormat = 0x0b;
inline constexpr uint8_t kSenderKeyRecordFormat = 0x28;

inline constexpr size_t kMaxSenderKeyStates = 5;
inline constexpr size_t kMaxSenderKeySkippedKeys = 2000;
inline constexpr uint32_t kMaxSenderKeyForwardJump = 25000;

using DistributionId = Array<16>;

struct SenderMessageKey {
  uint32_t iteration;
  SecretArray<32> seed;
};

struct SenderKeyState {
  uint32_t chain_id;
  uint32_t iteration;  // of the next message key of the chain
  SecretArray<32> chain_key;
  PublicKey signing_key;
  std::optional<PrivateKey> signing_private;  // only in our own states
  std::vector<SenderMessageKey> skipped;     // by rising iteration, all below `iteration`

  // A fresh chain of our own: random chain id (31 bits), iteration 0, random chain key, new signing key.
  static SenderKeyState generate();
};

struct SenderKeyRecord {
  std::vector<SenderKeyState> states;  // most recent first

  const SenderKeyState* find(uint32_t chain_id) const;
  SenderKeyState* find(uint32_t chain_id);

  Bytes serialize() const;
  static SenderKeyRecord deserialize(ByteView data);
};

struct SenderKeyDistributionMessage {
  DistributionId distribution_id;
  uint32_t chain_id;
  uint32_t iteration;
  SecretArray<32> chain_key;
  PublicKey signing_key;

  Bytes serialize() const;
  static SenderKeyDistributionMessage deserialize(ByteView data);
};

struct SenderKeyMessage {
  DistributionId distribution_id;
  uint32_t chain_id;
  uint32_t iteration;
  Bytes ciphertext;
  Bytes serialized;

  static SenderKeyMessage deserialize(ByteView data);
  // Whether the signature is valid under `signing_key`.
  bool verify(const PublicKey& signing_key) const;
};

// Where the group cipher loads and stores the records, by sender address and distribution id.
class SenderKeyStoreI {
 public:
  virtual ~SenderKeyStoreI() = default;
  virtual std::optional<SenderKeyRecord> load(const ProtocolAddress& sender, const DistributionId& id) const = 0;
  virtual void store(const ProtocolAddress& sender, const DistributionId& id, const SenderKeyRecord& record) const = 0;
};

namespace group {

// Describes our current state for the distribution id, creating and storing a new one when there is none.
SenderKeyDistributionMessage create_distribution(const SenderKeyStoreI& store, const ProtocolAddress& sender,
                                                 const DistributionId& id);
// Stores the state a member's distribution message describes, as that sender's most recent one. A state of
// the same chain and signing key that is already stored is kept as it is.
void process_distribution(const SenderKeyStoreI& store, const ProtocolAddress& sender,
                          const SenderKeyDistributionMessage& message);
// Encrypts with our current state and stores it advanced. SessionNotFound (80) without a state.
Bytes encrypt(const SenderKeyStoreI& store, const ProtocolAddress& sender, const DistributionId& id,
              ByteView plaintext);
// Decrypts a sender's message. SessionNotFound (80) without a state for its distribution id and chain;
// InvalidMessage for a bad signature or ciphertext; DuplicatedMessage for a key already used.
SecretBytes decrypt(const SenderKeyStoreI& store, const ProtocolAddress& sender, ByteView message);

}  // namespace group

}  // namespace brimsel::native
