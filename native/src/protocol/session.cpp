/*
 * Writes and reads session states and session records in the byte layout the header describes, and
 * keeps a record's archive of earlier states. SessionState::write and read walk the fields in
 * exactly the same order, and read refuses counts above the limits on chains and kept keys. A
 * record holds at most one current state; promote and archive_current move it to the front of the
 * archive, which is cut to kMaxArchivedStates.
 */
#include "protocol/session.h"

#include "protocol/wire.h"
#include "runtime/error.h"

namespace brimsel::native {

// A state without a pending pre-key is always usable. Otherwise the first test stops the unsigned
// subtraction from wrapping when the clock is behind the stored time; the limit is 2,592,000,000
// ms, so with timestamp 0 a state is usable at now 2,592,000,000 and not one ms later.
bool SessionState::usable_at(uint64_t now) const {
  if (!pending) return true;
  return now < pending->timestamp || now - pending->timestamp <= kMaxUnacknowledgedSessionAgeMs;
}

void SessionState::write(wire::Writer& w) const {
  w.u8(kSessionStateFormat);
  w.u8(version);
  w.key(local_identity);
  w.key(remote_identity);
  w.bytes(root_key);
  w.u32(local_registration_id);
  w.u32(remote_registration_id);
  w.key(base_key);
  w.u32(previous_counter);
  // Only the private scalar is written; read derives the public ratchet key from it.
  w.bytes(sender.ratchet_private.scalar());
  w.bytes(sender.chain_key);
  w.u32(sender.index);
  // Counts are narrowed to one and two bytes; read accepts at most kMaxReceiverChains chains and
  // kMaxSkippedKeysPerChain kept keys per chain.
  w.u8(static_cast<uint8_t>(receivers.size()));
  for (const auto& c : receivers) {
    w.key(c.ratchet_key);
    w.bytes(c.chain_key);
    w.u32(c.index);
    w.u16(static_cast<uint16_t>(c.skipped.size()));
    for (const auto& k : c.skipped) {
      w.u32(k.index);
      w.bytes(k.key);
    }
  }
  // The pending part and its one-time pre-key id each follow a presence flag that read tests in
  // the same order.
  w.flag(pending.has_value());
  if (pending) {
    w.flag(pending->pre_key_id.has_value());
    if (pending->pre_key_id) w.u32(*pending->pre_key_id);
    w.u32(pending->signed_pre_key_id);
    w.u32(pending->kyber_pre_key_id);
    w.bytes(pending->kyber_ciphertext);
    w.key(pending->base_key);
    w.u64(pending->timestamp);
  }
}

SessionState SessionState::read(wire::Reader& r) {
  if (r.u8() != kSessionStateFormat) r.bad("not a session state");
  const uint8_t version = r.u8();
  if (version != kSessionVersion) r.bad("unknown session version " + std::to_string(version));
  PublicKey local = r.key();
  PublicKey remote = r.key();
  SecretArray<32> root(r.take(32));
  const uint32_t local_reg = r.u32();
  const uint32_t remote_reg = r.u32();
  PublicKey base = r.key();
  const uint32_t prev = r.u32();
  PrivateKey ratchet = PrivateKey::deserialize(r.take(32));
  PublicKey ratchet_pub = ratchet.public_key();
  SecretArray<32> send_ck(r.take(32));
  const uint32_t send_index = r.u32();

  const uint8_t chains = r.u8();
  if (chains > kMaxReceiverChains) r.bad("too many receiving chains");
  std::vector<ReceiverChain> receivers;
  receivers.reserve(chains);
  for (uint8_t i = 0; i < chains; ++i) {
    PublicKey key = r.key();
    SecretArray<32> ck(r.take(32));
    const uint32_t index = r.u32();
    const uint16_t n = r.u16();
    // The count is checked before reserve, so a corrupt value of up to 65535 cannot reserve more
    // than the limit.
    if (n > kMaxSkippedKeysPerChain) r.bad("too many kept message keys");
    std::vector<SkippedKey> skipped;
    skipped.reserve(n);
    for (uint16_t j = 0; j < n; ++j) {
      const uint32_t idx = r.u32();
      skipped.push_back(SkippedKey{idx, SecretArray<32>(r.take(32))});
    }
    receivers.push_back(ReceiverChain{std::move(key), ck, index, std::move(skipped)});
  }

  std::optional<PendingPreKey> pending;
  if (r.flag()) {
    std::optional<uint32_t> pre_key_id;
    if (r.flag()) pre_key_id = r.u32();
    const uint32_t signed_id = r.u32();
    const uint32_t kyber_id = r.u32();
    // The Kyber ciphertext has a fixed length and no length prefix.
    ByteView ct = r.take(SIGNAL_KYBER_CIPHERTEXT_LENGTH);
    PublicKey pbase = r.key();
    const uint64_t ts = r.u64();
    pending = PendingPreKey{pre_key_id, signed_id, kyber_id, Bytes(ct.begin(), ct.end()), std::move(pbase), ts};
  }

  return SessionState{version,
                      std::move(local),
                      std::move(remote),
                      root,
                      local_reg,
                      remote_reg,
                      std::move(base),
                      prev,
                      SenderChain{std::move(ratchet), std::move(ratchet_pub), send_ck, send_index},
                      std::move(receivers),
                      std::move(pending)};
}

void SessionRecord::archive_current() {
  if (!current) return;
  // New archives go to the front, keeping the most recent first; with 40 archived states the
  // insert makes 41 and the erase drops the last, oldest one.
  previous.insert(previous.begin(), std::move(*current));
  current.reset();
  if (previous.size() > kMaxArchivedStates) previous.erase(previous.begin() + kMaxArchivedStates, previous.end());
}

void SessionRecord::promote(SessionState state) {
  // The old current state is archived first, so it is not dropped when the new state takes its
  // place.
  archive_current();
  current.emplace(std::move(state));
}

Bytes SessionRecord::serialize() const {
  wire::Writer w;
  w.u8(kSessionRecordFormat);
  w.u8(kSessionRecordVersion);
  w.flag(current.has_value());
  if (current) current->write(w);
  w.u8(static_cast<uint8_t>(previous.size()));
  for (const auto& s : previous) s.write(w);
  return w.take();
}

SessionRecord SessionRecord::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidSerialization, "session record");
  // An empty input is named as such instead of failing on the first read.
  if (data.empty()) r.bad("empty");
  if (r.u8() != kSessionRecordFormat) r.bad("unknown format");
  if (r.u8() != kSessionRecordVersion) r.bad("unknown version");
  SessionRecord rec;
  if (r.flag()) rec.current.emplace(SessionState::read(r));
  const uint8_t n = r.u8();
  // This is the same bound that archive_current keeps on the archive.
  if (n > kMaxArchivedStates) r.bad("too many archived states");
  rec.previous.reserve(n);
  for (uint8_t i = 0; i < n; ++i) rec.previous.push_back(SessionState::read(r));
  r.end();
  return rec;
}

}  // namespace brimsel::native
