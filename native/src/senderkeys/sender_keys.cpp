/*
 * Implements the sender-key group cipher over records of up to five chains per sender and
 * distribution id. chain_step derives both the message seed and the next chain key from the
 * current chain key, using different HMAC input bytes. create_distribution reads or creates our
 * own front state for sharing, and process_distribution installs a member's state at the front.
 * encrypt uses and advances the front state. decrypt finds the state by chain id, checks the
 * signature, then uses seed_for to reach the message's iteration while keeping the seeds it skips.
 * Every operation that changes a record writes it back through the store.
 */
#include "senderkeys/sender_keys.h"

#include <algorithm>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "protocol/wire.h"
#include "runtime/error.h"
#include "sealed/service_id.h"

namespace brimsel::native {

namespace {

constexpr std::string_view kMessageKeysInfo = "brimsel sender key v1 message keys";
constexpr std::string_view kSignatureContext = "brimsel sender key message v1";
constexpr size_t kSignatureLength = 64;

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// which = 1 gives a message key seed and which = 2 gives the next chain key, both HMAC-keyed by
// the current chain key.
SecretArray<32> chain_step(const SecretArray<32>& chain_key, uint8_t which) {
  const uint8_t b = which;
  auto h = hmac_sha256(chain_key, ByteView(&b, 1));
  SecretArray<32> out;
  out.bytes = h;
  // The temporary HMAC output is wiped once it has been copied into the secret wrapper.
  secure_zero(h.data(), h.size());
  return out;
}

struct MessageKeys {
  SecretArray<16> iv;
  SecretArray<32> key;
};

MessageKeys message_keys(const SecretArray<32>& seed) {
  // The 48 bytes split into the IV (first 16) and the AES-256 key (next 32).
  SecretBytes k(hkdf_sha256(seed, {}, view(kMessageKeysInfo), 48));
  MessageKeys mk;
  std::memcpy(mk.iv.data(), k.data(), 16);
  std::memcpy(mk.key.data(), k.data() + 16, 32);
  return mk;
}

// Signing in encrypt and checking in verify both use the context text followed by the message
// bytes.
Bytes signed_part(ByteView body) { return concat(view(kSignatureContext), body); }

std::string describe(const ProtocolAddress& a, const DistributionId& id) {
  return a.name() + "." + std::to_string(a.device_id()) + " in distribution " + uuid_text(id);
}

// Moves `state` forward to `iteration` and returns that message's key seed, keeping the seeds it skips.
SecretArray<32> seed_for(SenderKeyState& state, uint32_t iteration) {
  // An earlier iteration can only be served by a kept seed, which is erased on use so the same
  // message cannot decrypt twice.
  if (iteration < state.iteration) {
    auto it = std::find_if(state.skipped.begin(), state.skipped.end(),
                           [&](const auto& k) { return k.iteration == iteration; });
    if (it == state.skipped.end())
      fail(SignalErrorCodeDuplicatedMessage, "sender key message " + std::to_string(iteration) +
                                                 " was already received or is too old");
    SecretArray<32> seed = it->seed;
    state.skipped.erase(it);
    return seed;
  }
  // No wrap is possible because iteration >= state.iteration here; for example, at state 10 a
  // message with iteration 25011 is refused (25001 > 25000).
  if (iteration - state.iteration > kMaxSenderKeyForwardJump)
    fail(SignalErrorCodeInvalidMessage, "sender key message too far ahead of its chain");
  // Each skipped iteration leaves its seed behind; for example, going from 3 to message 6 keeps
  // seeds for 3, 4 and 5 and leaves the state at 6.
  while (state.iteration < iteration) {
    state.skipped.push_back({state.iteration, chain_step(state.chain_key, 1)});
    state.chain_key = chain_step(state.chain_key, 2);
    ++state.iteration;
  }
  // The oldest kept seeds are dropped first, since they were pushed in rising order.
  if (state.skipped.size() > kMaxSenderKeySkippedKeys)
    state.skipped.erase(state.skipped.begin(),
                        state.skipped.begin() + static_cast<ptrdiff_t>(state.skipped.size() - kMaxSenderKeySkippedKeys));
  SecretArray<32> seed = chain_step(state.chain_key, 1);
  // At UINT32_MAX the iteration cannot be incremented, so that message is refused.
  if (state.iteration == UINT32_MAX) fail(SignalErrorCodeInvalidMessage, "sender key chain exhausted");
  state.chain_key = chain_step(state.chain_key, 2);
  ++state.iteration;
  return seed;
}

}  // namespace

// ---- state and record ----

SenderKeyState SenderKeyState::generate() {
  uint32_t chain_id = 0;
  // Random bytes are written straight into the integer and masked to 31 bits at the return.
  random_fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&chain_id), sizeof chain_id));
  SecretArray<32> chain_key;
  random_fill(std::span<uint8_t>(chain_key.bytes));
  PrivateKey priv = PrivateKey::generate();
  PublicKey pub = priv.public_key();
  return SenderKeyState{chain_id & 0x7fffffffu, 0, chain_key, std::move(pub), std::move(priv), {}};
}

const SenderKeyState* SenderKeyRecord::find(uint32_t chain_id) const {
  for (const auto& s : states)
    if (s.chain_id == chain_id) return &s;
  return nullptr;
}

SenderKeyState* SenderKeyRecord::find(uint32_t chain_id) {
  // Reuses the const lookup and returns a mutable pointer into states.
  return const_cast<SenderKeyState*>(static_cast<const SenderKeyRecord*>(this)->find(chain_id));
}

Bytes SenderKeyRecord::serialize() const {
  wire::Writer w;
  w.u8(kSenderKeyRecordFormat);
  // The count fits in one byte because the functions here keep at most five states.
  w.u8(static_cast<uint8_t>(states.size()));
  for (const auto& s : states) {
    w.u32(s.chain_id);
    w.u32(s.iteration);
    w.bytes(s.chain_key);
    w.key(s.signing_key);
    // The private key is written only for our own states, behind a presence flag.
    w.flag(s.signing_private.has_value());
    if (s.signing_private) w.bytes(s.signing_private->scalar());
    w.u16(static_cast<uint16_t>(s.skipped.size()));
    for (const auto& k : s.skipped) {
      w.u32(k.iteration);
      w.bytes(k.seed);
    }
  }
  return w.take();
}

SenderKeyRecord SenderKeyRecord::deserialize(ByteView data) {
  // Failures here carry InvalidSerialization, unlike the message parsers, which use
  // InvalidMessage.
  wire::Reader r(data, SignalErrorCodeInvalidSerialization, "sender key record");
  if (r.u8() != kSenderKeyRecordFormat) r.bad("unknown format");
  const uint8_t count = r.u8();
  if (count > kMaxSenderKeyStates) r.bad("too many states");
  SenderKeyRecord rec;
  for (uint8_t i = 0; i < count; ++i) {
    const uint32_t chain_id = r.u32();
    const uint32_t iteration = r.u32();
    SecretArray<32> chain_key(r.take(32));
    PublicKey signing = r.key();
    std::optional<PrivateKey> priv;
    if (r.flag()) {
      priv.emplace(PrivateKey::deserialize(r.take(32)));
      // A stored private key must produce the stored public signing key.
      if (!(priv->public_key() == signing)) r.bad("signing key pair does not match");
    }
    const uint16_t kept = r.u16();
    if (kept > kMaxSenderKeySkippedKeys) r.bad("too many kept message keys");
    std::vector<SenderMessageKey> skipped;
    skipped.reserve(kept);
    for (uint16_t j = 0; j < kept; ++j) {
      const uint32_t it = r.u32();
      // Kept seeds must rise strictly and stay below the state's iteration, the order seed_for
      // assumes when it trims from the front.
      if (it >= iteration || (!skipped.empty() && it <= skipped.back().iteration)) r.bad("kept message keys out of order");
      skipped.push_back({it, SecretArray<32>(r.take(32))});
    }
    if (rec.find(chain_id) != nullptr) r.bad("chain listed twice");
    rec.states.push_back(SenderKeyState{chain_id, iteration, chain_key, std::move(signing), std::move(priv),
                                        std::move(skipped)});
  }
  // Trailing bytes after the last state are rejected.
  r.end();
  return rec;
}

// ---- distribution message ----

Bytes SenderKeyDistributionMessage::serialize() const {
  wire::Writer w;
  w.u8(kSenderKeyDistributionMessageFormat);
  w.bytes(distribution_id);
  w.u32(chain_id);
  w.u32(iteration);
  w.bytes(chain_key);
  w.key(signing_key);
  return w.take();
}

SenderKeyDistributionMessage SenderKeyDistributionMessage::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidMessage, "sender key distribution message");
  if (r.u8() != kSenderKeyDistributionMessageFormat) r.bad("unknown format");
  const auto id = r.array<16>();
  const uint32_t chain_id = r.u32();
  const uint32_t iteration = r.u32();
  SecretArray<32> chain_key(r.take(32));
  PublicKey signing = r.key();
  r.end();
  return SenderKeyDistributionMessage{id, chain_id, iteration, chain_key, std::move(signing)};
}

// ---- message ----

SenderKeyMessage SenderKeyMessage::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidMessage, "sender key message");
  if (r.u8() != kSenderKeyMessageFormat) r.bad("unknown format");
  const auto id = r.array<16>();
  const uint32_t chain_id = r.u32();
  const uint32_t iteration = r.u32();
  // At least one 16-byte block plus the 64-byte signature must remain; the ciphertext is
  // everything except the last 64 bytes.
  if (r.remaining() < kSignatureLength + 16) r.bad("truncated");
  auto ct = r.take(r.remaining() - kSignatureLength);
  if (ct.size() % 16 != 0) r.bad("ciphertext is not a whole number of blocks");
  r.take(kSignatureLength);
  r.end();
  // The whole input is kept so verify can check the signature over the exact bytes received.
  return SenderKeyMessage{id, chain_id, iteration, Bytes(ct.begin(), ct.end()), Bytes(data.begin(), data.end())};
}

bool SenderKeyMessage::verify(const PublicKey& signing_key) const {
  const ByteView all(serialized);
  // The signed part is the context text plus every byte before the signature, the same bytes
  // encrypt signs through w.out().
  return signing_key.verify(signed_part(all.first(all.size() - kSignatureLength)), all.last(kSignatureLength));
}

// ---- group cipher ----

namespace group {

SenderKeyDistributionMessage create_distribution(const SenderKeyStoreI& store, const ProtocolAddress& sender,
                                                 const DistributionId& id) {
  auto rec = store.load(sender, id);
  // A missing record, or one with no states, gets a fresh chain of our own, which is stored before
  // it is described.
  if (!rec || rec->states.empty()) {
    rec = SenderKeyRecord{};
    rec->states.push_back(SenderKeyState::generate());
    store.store(sender, id, *rec);
  }
  // The front state is the one encrypt uses, so the distribution describes the chain that messages
  // will follow.
  const SenderKeyState& s = rec->states.front();
  return SenderKeyDistributionMessage{id, s.chain_id, s.iteration, s.chain_key, s.signing_key};
}

void process_distribution(const SenderKeyStoreI& store, const ProtocolAddress& sender,
                          const SenderKeyDistributionMessage& message) {
  SenderKeyRecord rec = store.load(sender, message.distribution_id).value_or(SenderKeyRecord{});
  // Same chain id and signing key: nothing is stored, so the kept seeds and the progress along the
  // chain survive a repeated distribution.
  if (const SenderKeyState* same = rec.find(message.chain_id); same && same->signing_key == message.signing_key) {
    return;  // already known: keep the state and the keys it holds
  }
  // A state with the same chain id but a different signing key is replaced, not merged.
  std::erase_if(rec.states, [&](const SenderKeyState& s) { return s.chain_id == message.chain_id; });
  rec.states.insert(rec.states.begin(), SenderKeyState{message.chain_id, message.iteration, message.chain_key,
                                                       message.signing_key, std::nullopt, {}});
  // States beyond five fall off the end, which holds the oldest.
  if (rec.states.size() > kMaxSenderKeyStates)
    rec.states.erase(rec.states.begin() + kMaxSenderKeyStates, rec.states.end());
  store.store(sender, message.distribution_id, rec);
}

Bytes encrypt(const SenderKeyStoreI& store, const ProtocolAddress& sender, const DistributionId& id,
              ByteView plaintext) {
  auto rec = store.load(sender, id);
  if (!rec || rec->states.empty()) fail(SignalErrorCodeSessionNotFound, "no sender key state for " + describe(sender, id));
  SenderKeyState& s = rec->states.front();
  if (!s.signing_private) fail(SignalErrorCodeInvalidSenderKeySession, "sender key state has no signing key");
  // Refused at UINT32_MAX because the iteration could not be advanced after use.
  if (s.iteration == UINT32_MAX) fail(SignalErrorCodeInvalidSenderKeySession, "sender key chain exhausted");

  const uint32_t iteration = s.iteration;
  const MessageKeys mk = message_keys(chain_step(s.chain_key, 1));
  wire::Writer w;
  w.u8(kSenderKeyMessageFormat);
  w.bytes(id);
  w.u32(s.chain_id);
  w.u32(iteration);
  w.bytes(aes256_cbc_encrypt(mk.key, mk.iv, plaintext));
  // The signature covers the context and all bytes written so far, then is appended last, the
  // layout deserialize and verify expect.
  const auto signature = s.signing_private->sign(signed_part(w.out()));
  w.bytes(signature);

  // The chain advances only after the message is built, and the record is stored before the
  // message is returned.
  s.chain_key = chain_step(s.chain_key, 2);
  ++s.iteration;
  store.store(sender, id, *rec);
  return w.take();
}

SecretBytes decrypt(const SenderKeyStoreI& store, const ProtocolAddress& sender, ByteView message) {
  const SenderKeyMessage msg = SenderKeyMessage::deserialize(message);
  auto rec = store.load(sender, msg.distribution_id);
  if (!rec || rec->states.empty())
    fail(SignalErrorCodeSessionNotFound, "no sender key state for " + describe(sender, msg.distribution_id));
  SenderKeyState* s = rec->find(msg.chain_id);
  if (s == nullptr)
    fail(SignalErrorCodeSessionNotFound, "no sender key state for chain " + std::to_string(msg.chain_id) + " of " +
                                             describe(sender, msg.distribution_id));
  // The signature is checked before seed_for runs, so a message that fails it neither moves the
  // chain nor uses up a kept seed.
  if (!msg.verify(s->signing_key)) fail(SignalErrorCodeInvalidMessage, "sender key message signature is not valid");

  const MessageKeys mk = message_keys(seed_for(*s, msg.iteration));
  auto plain = aes256_cbc_decrypt(mk.key, mk.iv, msg.ciphertext);
  if (!plain) fail(SignalErrorCodeInvalidMessage, "sender key message does not decrypt");
  SecretBytes out(std::move(*plain));
  // Stored only after successful decryption; failures throw before this point, so the stored
  // record is left as it was.
  store.store(sender, msg.distribution_id, *rec);
  return out;
}

}  // namespace group

}  // namespace brimsel::native
