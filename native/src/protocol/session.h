// Session state of one-to-one sessions: the double-ratchet state with one remote device, and the record
// that keeps the current state and the archived earlier ones.
#pragma once

#include <optional>
#include <vector>

#include "keys/keys.h"
#include "protocol/messages.h"

namespace brimsel::native {

namespace wire {
class Reader;
class Writer;
}  // namespace wire

inline constexpr uint8_t kSessionRecordFormat = 0x20;
inline constexpr uint8_t kSessionRecordVersion = 1;
inline constexpr uint8_t kSessionStateFormat = 0x21;

// Bounds of what a session keeps.
inline constexpr size_t kMaxReceiverChains = 5;          // receiving chains kept per state
inline constexpr size_t kMaxSkippedKeysPerChain = 2000;  // message keys kept for late messages, per chain
inline constexpr uint32_t kMaxForwardJump = 25000;       // how far ahead of a chain a message may be
inline constexpr size_t kMaxArchivedStates = 40;         // earlier states kept in a record
// A session whose pre-key message was never answered stops being used for sending after this long.
inline constexpr uint64_t kMaxUnacknowledgedSessionAgeMs = 30ull * 24 * 3600 * 1000;

struct SkippedKey {
  uint32_t index;
  SecretArray<32> key;
};

struct ReceiverChain {
  PublicKey ratchet_key;
  SecretArray<32> chain_key;
  uint32_t index;                   // the counter of the next message key of this chain
  std::vector<SkippedKey> skipped;  // oldest first
};

struct SenderChain {
  PrivateKey ratchet_private;
  PublicKey ratchet_public;
  SecretArray<32> chain_key;
  uint32_t index;
};

// What the initiator sends with every message until the other side has answered.
struct PendingPreKey {
  std::optional<uint32_t> pre_key_id;
  uint32_t signed_pre_key_id;
  uint32_t kyber_pre_key_id;
  Bytes kyber_ciphertext;
  PublicKey base_key;
  uint64_t timestamp;  // when the session was made (ms)
};

struct SessionState {
  uint8_t version = kSessionVersion;
  PublicKey local_identity;
  PublicKey remote_identity;
  SecretArray<32> root_key;
  uint32_t local_registration_id;
  uint32_t remote_registration_id;
  PublicKey base_key;  // the initiator's base key: tells a repeated pre-key message from a new session
  uint32_t previous_counter;
  SenderChain sender;
  std::vector<ReceiverChain> receivers;  // oldest first
  std::optional<PendingPreKey> pending;

  // Whether this state can send at `now` (ms): an unanswered session older than the limit cannot.
  bool usable_at(uint64_t now) const;

  void write(wire::Writer& w) const;
  static SessionState read(wire::Reader& r);
};

// 0x20 || version 1 || current flag (1) [|| state] || number of archived states (1) || states, most
// recent first. A state: 0x21 || version 4 || local identity (33) || remote identity (33) || root key (32)
// || local registration id (4) || remote registration id (4) || base key (33) || previous counter (4) ||
// sender ratchet private key (32) || sender chain key (32) || sender index (4) || number of receiving
// chains (1) || chains, oldest first: ratchet key (33) || chain key (32) || index (4) || number of kept
// message keys (2) || (index (4) || key (32))... || pending flag (1) [|| pre-key flag (1) [|| pre-key id
// (4)] || signed pre-key id (4) || Kyber pre-key id (4) || Kyber ciphertext (1569) || base key (33) ||
// time (8)].
struct SessionRecord {
  std::optional<SessionState> current;
  std::vector<SessionState> previous;  // most recent first

  bool empty() const { return !current && previous.empty(); }
  // Moves the current state to the archived ones (nothing without one).
  void archive_current();
  // Makes `state` the current one, archiving the old current state.
  void promote(SessionState state);

  Bytes serialize() const;
  static SessionRecord deserialize(ByteView data);
};

}  // namespace brimsel::native
