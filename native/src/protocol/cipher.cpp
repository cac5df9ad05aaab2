/*
 * Implements the one-to-one session cipher on top of the stored session records.
 * process_prekey_bundle derives a shared secret from a peer's bundle and promotes a new state into
 * the record. encrypt moves the current state's sending chain on and, until the peer has answered,
 * wraps each message in a pre-key message. decrypt and decrypt_prekey try each candidate state on
 * a copy, and write the record back only after a message has authenticated. Each entry point loads
 * the record through the store wrappers, changes it in memory, checks identity trust, and stores
 * it. ChainWork caps the chain steps one unauthenticated message can force across every state it
 * is tried with.
 */
#include "protocol/cipher.h"

#include <algorithm>
#include <optional>
#include <string>

#include "crypto/aes.h"
#include "crypto/hash.h"
#include "protocol/session.h"
#include "protocol/stores.h"
#include "runtime/error.h"
#include "runtime/logging.h"

namespace brimsel::native::cipher {

namespace {

// Views a C string's bytes without the terminating NUL, so each HKDF info label holds exactly its
// characters.
ByteView label(const char* s) { return ByteView(reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s)); }

// Renders an address as name.device for logs and errors; for example, name "x" with device 2 gives
// "x.2".
std::string who(const ProtocolAddress& a) { return a.name() + "." + std::to_string(a.device_id()); }

// ---- key derivation ----

struct RootStep {
  SecretArray<32> root;
  SecretArray<32> chain;
};

// The old root key is the HKDF salt and the DH output is the input key material. The 64 output
// bytes split into the new root (first 32) and a chain key (last 32), and the buffer is wiped
// before return.
RootStep kdf_rk(ByteView root, ByteView dh) {
  Bytes out = hkdf_sha256(dh, root, label(kRatchetInfo), 64);
  RootStep s{SecretArray<32>(ByteView(out).first(32)), SecretArray<32>(ByteView(out).subspan(32))};
  secure_zero(out.data(), out.size());
  return s;
}

// Bumped by every chain_step call and read by chain_keys_derived_on_this_thread. Being
// thread_local, it is never shared between threads.
thread_local uint64_t chain_keys_derived = 0;

// One HMAC-SHA256 step keyed by the chain key over the single byte `which`: 0x01 yields a message
// key and 0x02 the next chain key. The same MAC context is reset with the new key on every call.
SecretArray<32> chain_step(HmacSha256& mac, const SecretArray<32>& ck, uint8_t which) {
  ++chain_keys_derived;
  auto m = mac.reset(ck).update(ByteView(&which, 1)).finish();
  SecretArray<32> out(m);
  secure_zero(m.data(), m.size());
  return out;
}

// Derives the keys of receiving chains with one MAC context, and bounds how many chain steps the
// derivations may take: a message is tried with the current and every archived state before any of
// them has authenticated it, so each try draws on one allowance for the whole message.
class ChainWork {
 public:
  // The empty key only brings the context into being; every derivation resets it with a chain key
  // first.
  explicit ChainWork(uint32_t allowance) : mac_(ByteView()), left_(allowance) {}

  // Claims `steps` chain steps, or fails when the message has used its allowance.
  void claim(uint32_t steps) {
    // The check runs before subtracting, so left_ never wraps. With allowance 4, claiming 3 leaves
    // 1, and a following claim of 2 fails.
    if (steps > left_)
      fail(SignalErrorCodeInvalidMessage, "message needs more chain steps than one message may take");
    left_ -= steps;
  }
  SecretArray<32> message_key(const SecretArray<32>& ck) { return chain_step(mac_, ck, 0x01); }
  SecretArray<32> next_chain_key(const SecretArray<32>& ck) { return chain_step(mac_, ck, 0x02); }

 private:
  HmacSha256 mac_;
  uint32_t left_;
};

// The chain steps one message may cost before it is authenticated, over all the states it is tried with:
// twice the furthest one chain may be moved, so a message that jumps far still gets through after a
// failed try with another state, while a forged one costs a bounded amount whatever the record holds.
inline constexpr uint32_t kMaxChainStepsPerMessage = 2 * kMaxForwardJump;

struct MessageKeys {
  SecretArray<32> cipher;
  SecretArray<32> mac;
  Array<16> iv;
};

// The 80 unsalted HKDF bytes split as follows: bytes 0 to 31 are the AES key, 32 to 63 the MAC
// key, and 64 to 79 the IV.
MessageKeys message_keys(const SecretArray<32>& mk) {
  Bytes out = hkdf_sha256(mk, {}, label(kMessageKeysInfo), 80);
  MessageKeys k{SecretArray<32>(ByteView(out).first(32)), SecretArray<32>(ByteView(out).subspan(32, 32)), {}};
  std::copy(out.begin() + 64, out.end(), k.iv.begin());
  secure_zero(out.data(), out.size());
  return k;
}

// The input key material is 32 bytes of 0xFF, then each DH output in list order, then the KEM
// secret. Both sides must pass the DHs in the same order, or they derive different keys. Both
// temporary buffers are wiped.
SecretArray<32> shared_secret(std::initializer_list<ByteView> dhs, ByteView kem_secret) {
  Bytes ikm(32, 0xFF);
  for (auto d : dhs) append(ikm, d);
  append(ikm, kem_secret);
  Bytes sk = hkdf_sha256(ikm, {}, label(kPqxdhInfo), 32);
  SecretArray<32> out(sk);
  secure_zero(ikm.data(), ikm.size());
  secure_zero(sk.data(), sk.size());
  return out;
}

// ---- the ratchet, on one state ----

RatchetMessage encrypt_with(SessionState& st, ByteView plaintext) {
  // Each message carries the index and then increments it. At UINT32_MAX the next increment would
  // wrap to 0 and reuse counters, so sending stops there.
  if (st.sender.index == UINT32_MAX) fail(SignalErrorCodeInvalidState, "sending chain exhausted");
  // ChainWork is used here only for its MAC context; sending never calls claim.
  ChainWork work(1);
  // The message key comes from the current chain key before the chain moves on. The message
  // therefore carries st.sender.index, and only afterwards is the chain key replaced by its
  // successor.
  const auto mk = work.message_key(st.sender.chain_key);
  const auto keys = message_keys(mk);
  Bytes ct = aes256_cbc_encrypt(keys.cipher, keys.iv, plaintext);
  // The MAC binds our identity as sender and the remote identity as receiver; the receiver
  // verifies with the two swapped back.
  auto msg = RatchetMessage::create(st.sender.ratchet_public, st.sender.index, st.previous_counter, std::move(ct),
                                    keys.mac, st.local_identity, st.remote_identity);
  st.sender.chain_key = work.next_chain_key(st.sender.chain_key);
  st.sender.index += 1;
  return msg;
}

// skipped is appended in rising index order, so erasing from the front drops the oldest keys until
// kMaxSkippedKeysPerChain remain.
void keep_skipped(ReceiverChain& chain) {
  if (chain.skipped.size() > kMaxSkippedKeysPerChain)
    chain.skipped.erase(chain.skipped.begin(), chain.skipped.end() - kMaxSkippedKeysPerChain);
}

void check_jump(const ReceiverChain& chain, uint32_t counter) {
  // The subtraction runs only when counter is ahead of the chain, so it cannot underflow. Counters
  // at or behind the chain always pass.
  if (counter > chain.index && counter - chain.index > kMaxForwardJump)
    fail(SignalErrorCodeInvalidMessage, "message from too far into the future: counter " + std::to_string(counter) +
                                            ", chain at " + std::to_string(chain.index));
}

// Advances `chain` up to (not including) `counter`, keeping the keys passed over for late messages.
void skip_to(ReceiverChain& chain, uint32_t counter, ChainWork& work) {
  if (counter <= chain.index) return;
  check_jump(chain, counter);
  // The claim comes before any derivation, so an over-long jump fails without costing chain steps.
  work.claim(counter - chain.index);
  // Only the last kMaxSkippedKeysPerChain keys can be kept: derive the others without storing them.
  const uint32_t keep_from = counter - chain.index > kMaxSkippedKeysPerChain
                                 ? counter - static_cast<uint32_t>(kMaxSkippedKeysPerChain)
                                 : chain.index;
  while (chain.index < counter) {
    if (chain.index >= keep_from)
      chain.skipped.push_back(SkippedKey{chain.index, work.message_key(chain.chain_key)});
    chain.chain_key = work.next_chain_key(chain.chain_key);
    chain.index += 1;
  }
  // Trims keys left over from earlier skips, since the new ones were appended after them.
  keep_skipped(chain);
}

SecretArray<32> take_message_key(ReceiverChain& chain, uint32_t counter, ChainWork& work) {
  // A past counter is served only from the skipped keys, and each key is erased once used. A
  // second copy of a message therefore finds nothing and fails as DuplicatedMessage, which
  // decrypt_in_record rethrows without trying other states.
  if (counter < chain.index) {
    auto it = std::find_if(chain.skipped.begin(), chain.skipped.end(),
                           [&](const SkippedKey& k) { return k.index == counter; });
    if (it == chain.skipped.end())
      fail(SignalErrorCodeDuplicatedMessage, "message with old counter " + std::to_string(counter) +
                                                 " (next expected " + std::to_string(chain.index) + ")");
    SecretArray<32> key = it->key;
    chain.skipped.erase(it);
    return key;
  }
  // counter + 1 is stored as the new index, and for UINT32_MAX it would wrap to 0.
  if (counter == UINT32_MAX) fail(SignalErrorCodeInvalidMessage, "message counter out of range");
  skip_to(chain, counter, work);
  // The message key's own step is claimed on top of what skip_to claimed for the gap.
  work.claim(1);
  SecretArray<32> key = work.message_key(chain.chain_key);
  chain.chain_key = work.next_chain_key(chain.chain_key);
  // For example, counter 5 on a chain at 3 stores the keys for 3 and 4, uses the key at 5, and
  // leaves the index at 6.
  chain.index = counter + 1;
  return key;
}

// A new remote ratchet key: a receiving chain for it and a new sending chain with a fresh key.
void ratchet_step(SessionState& st, const PublicKey& their) {
  // The first root step pairs our old sending key with their new key to make the receiving chain.
  // The second uses a fresh key to make the sending chain, and the root ends as the second step's
  // output.
  const auto receiving = kdf_rk(st.root_key, st.sender.ratchet_private.agree(their));
  PrivateKey next = PrivateKey::generate();
  PublicKey next_public = next.public_key();
  const auto sending = kdf_rk(receiving.root, next.agree(their));
  st.receivers.push_back(ReceiverChain{their, receiving.chain, 0, {}});
  // New chains go to the back, so erasing the front drops the oldest receiving chain.
  if (st.receivers.size() > kMaxReceiverChains) st.receivers.erase(st.receivers.begin());
  // Records how many messages the old sending chain sent, for the peer's catch-up.
  st.previous_counter = st.sender.index;
  st.sender = SenderChain{std::move(next), std::move(next_public), sending.chain, 0};
  st.root_key = sending.root;
}

// Decrypts `m` with one state, drawing the chain steps taken before the message is authenticated from
// `work`. For a new ratchet key the keys left on the previous receiving chain are derived only once the
// message has proved genuine.
SecretBytes decrypt_with(SessionState& st, const RatchetMessage& m, ChainWork& work) {
  if (m.version != st.version) fail(SignalErrorCodeInvalidMessage, "message version does not match the session");
  auto chain = std::find_if(st.receivers.begin(), st.receivers.end(),
                            [&](const ReceiverChain& c) { return c.ratchet_key == m.ratchet_key; });
  ReceiverChain* rc = nullptr;
  // The previous chain is remembered by its key, not a pointer. ratchet_step appends to and may
  // erase from receivers, which would invalidate a pointer or iterator.
  std::optional<PublicKey> previous_chain;
  if (chain != st.receivers.end()) {
    rc = &*chain;
  } else {
    if (!st.receivers.empty()) {
      // Bounds the catch-up on the old chain before any work, so the later skip_to with a
      // kMaxForwardJump allowance cannot fail on its claim.
      check_jump(st.receivers.back(), m.previous_counter);
      previous_chain = st.receivers.back().ratchet_key;
    }
    ratchet_step(st, m.ratchet_key);
    rc = &st.receivers.back();
  }
  // The chain advances before the MAC is checked. On failure the caller throws away this trial
  // copy, so the stored state is untouched.
  const auto mk = take_message_key(*rc, m.counter, work);
  const auto keys = message_keys(mk);
  if (!m.verify_mac(keys.mac, st.remote_identity, st.local_identity))
    fail(SignalErrorCodeInvalidMessage, "message authentication failed");
  auto pt = aes256_cbc_decrypt(keys.cipher, keys.iv, m.ciphertext);
  if (!pt) fail(SignalErrorCodeInvalidMessage, "message decryption failed: bad padding");
  if (previous_chain) {
    // Searched again because ratchet_step may have dropped the oldest chain. The keys passed over
    // are derived only once the message is proved genuine, so forged messages cannot make the
    // state store them.
    auto prev = std::find_if(st.receivers.begin(), st.receivers.end(),
                             [&](const ReceiverChain& c) { return c.ratchet_key == *previous_chain; });
    if (prev != st.receivers.end()) {
      ChainWork after(kMaxForwardJump);
      skip_to(*prev, m.previous_counter, after);
    }
  }
  // An authenticated message from the peer shows it has the session, so encrypt stops wrapping
  // messages in pre-key messages.
  st.pending.reset();  // the other side has answered
  return SecretBytes(std::move(*pt));
}

// Decrypts with the record's current state, else with an archived one (which then becomes current). A
// message already seen fails at once; any other failure of every state is InvalidMessage.
SecretBytes decrypt_in_record(SessionRecord& rec, const RatchetMessage& m, const ProtocolAddress& remote,
                              SessionState** used) {
  // One allowance covers the current state and every archived state, so a forged message's total
  // cost is bounded.
  ChainWork work(kMaxChainStepsPerMessage);
  std::string first_error;
  if (rec.current) {
    // Each try works on a copy, and only a successful copy replaces the stored state.
    SessionState trial = *rec.current;
    try {
      auto pt = decrypt_with(trial, m, work);
      rec.current = std::move(trial);
      *used = &*rec.current;
      return pt;
    } catch (const Error& e) {
      if (e.code() == SignalErrorCodeDuplicatedMessage) throw;
      // Keeps the current state's error for the final message; archived states fill it only when
      // it is still empty.
      first_error = e.what();
    }
  }
  for (size_t i = 0; i < rec.previous.size(); ++i) {
    SessionState trial = rec.previous[i];
    try {
      auto pt = decrypt_with(trial, m, work);
      // The state is taken out of the archive before it is promoted, so it is not kept twice.
      rec.previous.erase(rec.previous.begin() + static_cast<std::ptrdiff_t>(i));
      rec.promote(std::move(trial));
      *used = &*rec.current;
      BRIMSEL_NATIVE_LOG(SignalLogLevelInfo, "decrypted with an archived session state of " + who(remote) +
                                                 ", which becomes current");
      return pt;
    } catch (const Error& e) {
      if (e.code() == SignalErrorCodeDuplicatedMessage) throw;
      if (first_error.empty()) first_error = e.what();
    }
  }
  // Reached only when every state failed without a duplicate.
  fail(SignalErrorCodeInvalidMessage, "message decryption failed for " + who(remote) + ": " + first_error);
}

void require_trusted(const IdentityStoreRef& ids, const ProtocolAddress& remote, const PublicKey& key,
                     uint32_t direction) {
  if (!ids.is_trusted(remote, key, direction))
    fail(SignalErrorCodeUntrustedIdentity, "untrusted identity for " + who(remote));
}

void save_identity(const IdentityStoreRef& ids, const ProtocolAddress& remote, const PublicKey& key) {
  // Logs only when save returns true, which the log text treats as a changed identity key.
  if (ids.save(remote, key))
    BRIMSEL_NATIVE_LOG(SignalLogLevelInfo, "identity key of " + who(remote) + " changed");
}

}  // namespace

// Returns only the calling thread's count.
uint64_t chain_keys_derived_on_this_thread() { return chain_keys_derived; }

void process_prekey_bundle(const PreKeyBundle& bundle, const ProtocolAddress& remote, const ProtocolAddress& local,
                           const SignalSessionStore* session_table, const SignalIdentityKeyStore* identity_table,
                           uint64_t now_ms) {
  SessionStoreRef sessions(session_table);
  IdentityStoreRef ids(identity_table);

  // Both pre-key signatures are checked under the bundle's identity key, and a bundle without a
  // Kyber pre-key is refused. All of this happens before trust is checked or any key is generated.
  if (!bundle.identity_key.verify(bundle.signed_pre_key.serialize(), bundle.signed_pre_key_signature))
    fail(SignalErrorCodeInvalidSignature, "signature of the signed pre-key is not valid");
  if (!bundle.kyber_pre_key || !bundle.kyber_pre_key_id)
    fail(SignalErrorCodeInvalidKey, "bundle without a Kyber pre-key");
  if (!bundle.identity_key.verify(bundle.kyber_pre_key->serialize(), bundle.kyber_pre_key_signature))
    fail(SignalErrorCodeInvalidSignature, "signature of the Kyber pre-key is not valid");
  require_trusted(ids, remote, bundle.identity_key, SignalDirectionSending);

  const IdentityKeyPair own = ids.identity_key_pair();
  const uint32_t local_registration_id = ids.local_registration_id();
  std::optional<SessionRecord> record = sessions.load(remote);

  // A fresh base key for each bundle. It is also stored in the state, and the responder uses it to
  // recognise repeats of the pre-key message.
  const PrivateKey base = PrivateKey::generate();
  const PublicKey base_public = base.public_key();
  // These pair with decrypt_prekey's dh1 to dh3 in the same order. For example, our identity key
  // with their signed pre-key matches their signed pre-key with our identity key, so both sides
  // reach the same secret.
  const auto dh1 = own.private_key.agree(bundle.signed_pre_key);
  const auto dh2 = base.agree(bundle.identity_key);
  const auto dh3 = base.agree(bundle.signed_pre_key);
  const auto kem = bundle.kyber_pre_key->encapsulate();
  SecretArray<32> sk;
  if (bundle.pre_key) {
    const auto dh4 = base.agree(*bundle.pre_key);
    sk = shared_secret({dh1, dh2, dh3, dh4}, kem.shared_secret);
  } else {
    sk = shared_secret({dh1, dh2, dh3}, kem.shared_secret);
  }

  PrivateKey ratchet = PrivateKey::generate();
  PublicKey ratchet_public = ratchet.public_key();
  // The signed pre-key acts as the peer's first ratchet key. The responder's first ratchet_step
  // recomputes this same root step from its signed pre-key private key and our ratchet public key.
  const auto first = kdf_rk(sk, ratchet.agree(bundle.signed_pre_key));

  // The pending pre-key data holds what encrypt needs to build pre-key messages. now_ms is kept
  // with it so encrypt can judge later whether the state is still usable.
  SessionState state{kSessionVersion,
                     own.public_key,
                     bundle.identity_key,
                     first.root,
                     local_registration_id,
                     bundle.registration_id,
                     base_public,
                     0,
                     SenderChain{std::move(ratchet), std::move(ratchet_public), first.chain, 0},
                     {},
                     PendingPreKey{bundle.pre_key ? bundle.pre_key_id : std::nullopt, bundle.signed_pre_key_id,
                                   *bundle.kyber_pre_key_id, kem.ciphertext, base_public, now_ms}};

  // Any existing record is kept, and the new state is promoted into it.
  SessionRecord rec = record ? std::move(*record) : SessionRecord{};
  rec.promote(std::move(state));

  // The identity is saved only after every check and derivation has succeeded.
  save_identity(ids, remote, bundle.identity_key);
  sessions.store(remote, rec);
  BRIMSEL_NATIVE_LOG(SignalLogLevelInfo, "new session with " + who(remote) + " from a pre-key bundle (local " +
                                             who(local) + ")");
}

CiphertextMessage encrypt(ByteView plaintext, const ProtocolAddress& remote, const ProtocolAddress& local,
                          const SignalSessionStore* session_table, const SignalIdentityKeyStore* identity_table,
                          uint64_t now_ms) {
  SessionStoreRef sessions(session_table);
  IdentityStoreRef ids(identity_table);

  std::optional<SessionRecord> rec = sessions.load(remote);
  if (!rec || !rec->current) fail(SignalErrorCodeSessionNotFound, "no session for " + who(remote));
  SessionState& st = *rec->current;
  // A state still waiting for an answer to its pre-key message can be refused by usable_at at the
  // given time.
  if (!st.usable_at(now_ms))
    fail(SignalErrorCodeSessionNotFound, "no usable session for " + who(remote) + ": its pre-key message was never answered");
  require_trusted(ids, remote, st.remote_identity, SignalDirectionSending);

  // st points into *rec, so the advanced sending chain is what gets stored below.
  RatchetMessage msg = encrypt_with(st, plaintext);
  CiphertextMessage out;
  // Until the peer answers, every outgoing message repeats the pre-key data, so the peer can open
  // the session from whichever message arrives first.
  if (st.pending) {
    const auto& p = *st.pending;
    auto pk = PreKeyMessage::create(st.local_registration_id, p.pre_key_id, p.signed_pre_key_id, p.kyber_pre_key_id,
                                    p.kyber_ciphertext, p.base_key, st.local_identity, std::move(msg));
    out = CiphertextMessage{CiphertextType::PreKey, pk.serialize()};
  } else {
    out = CiphertextMessage{CiphertextType::Whisper, msg.serialize()};
  }
  // The record is stored after encrypting, so the next call uses the next counter.
  sessions.store(remote, *rec);
  return out;
}

SecretBytes decrypt(const RatchetMessage& message, const ProtocolAddress& remote, const ProtocolAddress& local,
                    const SignalSessionStore* session_table, const SignalIdentityKeyStore* identity_table) {
  SessionStoreRef sessions(session_table);
  IdentityStoreRef ids(identity_table);

  std::optional<SessionRecord> rec = sessions.load(remote);
  if (!rec || rec->empty()) fail(SignalErrorCodeSessionNotFound, "no session for " + who(remote));
  SessionState* used = nullptr;
  SecretBytes pt = decrypt_in_record(*rec, message, remote, &used);
  // Trust is checked against the identity of whichever state decrypted. If it fails, the advanced
  // record is never stored.
  require_trusted(ids, remote, used->remote_identity, SignalDirectionReceiving);

  save_identity(ids, remote, used->remote_identity);
  sessions.store(remote, *rec);
  return pt;
}

SecretBytes decrypt_prekey(const PreKeyMessage& message, const ProtocolAddress& remote, const ProtocolAddress& local,
                           const SignalSessionStore* session_table, const SignalIdentityKeyStore* identity_table,
                           const SignalPreKeyStore* pre_key_table, const SignalSignedPreKeyStore* signed_table,
                           const SignalKyberPreKeyStore* kyber_table) {
  SessionStoreRef sessions(session_table);
  IdentityStoreRef ids(identity_table);
  PreKeyStoreRef pre_keys(pre_key_table);
  SignedPreKeyStoreRef signed_pre_keys(signed_table);
  KyberPreKeyStoreRef kyber_pre_keys(kyber_table);

  std::optional<SessionRecord> loaded = sessions.load(remote);
  SessionRecord rec = loaded ? std::move(*loaded) : SessionRecord{};

  // The same pre-key message again (the sender has not heard from us yet): the session it opened is there.
  auto opened_by_this = [&](const SessionState& s) {
    // A state came from this message when it has the same base key and remote identity.
    return s.base_key == message.base_key && s.remote_identity == message.identity_key;
  };
  const bool known = (rec.current && opened_by_this(*rec.current)) ||
                     std::any_of(rec.previous.begin(), rec.previous.end(), opened_by_this);
  if (known) {
    // A record holding only the matching state, so decrypt_in_record tries that state alone.
    SessionRecord only;
    size_t at = 0;
    const bool in_current = rec.current && opened_by_this(*rec.current);
    if (in_current) {
      only.current = *rec.current;
    } else {
      at = static_cast<size_t>(std::find_if(rec.previous.begin(), rec.previous.end(), opened_by_this) -
                               rec.previous.begin());
      only.previous.push_back(rec.previous[at]);
    }
    SessionState* used = nullptr;
    SecretBytes pt = decrypt_in_record(only, message.message, remote, &used);
    require_trusted(ids, remote, used->remote_identity, SignalDirectionReceiving);
    // The decrypted state goes back where it came from. An archived one was promoted inside
    // `only`, so it comes from only.current and becomes current in rec.
    if (in_current) {
      rec.current = std::move(*only.current);
    } else {
      rec.previous.erase(rec.previous.begin() + static_cast<std::ptrdiff_t>(at));
      rec.promote(std::move(*only.current));
    }
    save_identity(ids, remote, message.identity_key);
    sessions.store(remote, rec);
    return pt;
  }

  // A new session checks trust before any pre-key is loaded or used.
  require_trusted(ids, remote, message.identity_key, SignalDirectionReceiving);
  const IdentityKeyPair own = ids.identity_key_pair();
  const uint32_t local_registration_id = ids.local_registration_id();

  auto signed_pre_key = signed_pre_keys.load(message.signed_pre_key_id);
  if (!signed_pre_key)
    fail(SignalErrorCodeInvalidKeyIdentifier,
         "signed pre-key " + std::to_string(message.signed_pre_key_id) + " not found");
  auto kyber_pre_key = kyber_pre_keys.load(message.kyber_pre_key_id);
  if (!kyber_pre_key)
    fail(SignalErrorCodeInvalidKeyIdentifier, "Kyber pre-key " + std::to_string(message.kyber_pre_key_id) + " not found");
  std::optional<PreKeyRecord> one_time;
  // The one-time pre-key is looked up only when the message names one; a named but missing key
  // fails.
  if (message.pre_key_id) {
    one_time = pre_keys.load(*message.pre_key_id);
    if (!one_time)
      fail(SignalErrorCodeInvalidKeyIdentifier, "pre-key " + std::to_string(*message.pre_key_id) + " not found");
  }

  // Decapsulates first, so a malformed Kyber ciphertext fails before any DH work.
  const auto ss = kyber_pre_key->key_pair.secret_key().decapsulate(message.kyber_ciphertext);
  const auto dh1 = signed_pre_key->private_key.agree(message.identity_key);
  const auto dh2 = own.private_key.agree(message.base_key);
  const auto dh3 = signed_pre_key->private_key.agree(message.base_key);
  SecretArray<32> sk;
  if (one_time) {
    const auto dh4 = one_time->private_key.agree(message.base_key);
    sk = shared_secret({dh1, dh2, dh3, dh4}, ss);
  } else {
    sk = shared_secret({dh1, dh2, dh3}, ss);
  }

  // Our first ratchet key is the signed pre-key; the first message moves the ratchet on at once, so the
  // placeholder sending chain below is never used.
  SessionState state{kSessionVersion,
                     own.public_key,
                     message.identity_key,
                     sk,
                     local_registration_id,
                     message.registration_id,
                     message.base_key,
                     0,
                     SenderChain{signed_pre_key->private_key, signed_pre_key->public_key, SecretArray<32>{}, 0},
                     {},
                     std::nullopt};
  // A fresh allowance for the single state tried. Its receivers list is empty, so decrypt_with
  // takes a ratchet step from root SK with the signed pre-key.
  ChainWork work(kMaxChainStepsPerMessage);
  SecretBytes pt = decrypt_with(state, message.message, work);

  // The record, the one-time pre-key and the Kyber pre-key change only after the first message has
  // decrypted. A failed message leaves them all untouched.
  rec.promote(std::move(state));
  save_identity(ids, remote, message.identity_key);
  sessions.store(remote, rec);
  if (one_time) pre_keys.remove(*message.pre_key_id);
  kyber_pre_keys.mark_used(message.kyber_pre_key_id, message.signed_pre_key_id, message.base_key);
  BRIMSEL_NATIVE_LOG(SignalLogLevelInfo, "new session with " + who(remote) + " from a pre-key message (local " +
                                             who(local) + ")");
  return pt;
}

}  // namespace brimsel::native::cipher
