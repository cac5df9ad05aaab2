// One-to-one sessions through the C interface: two devices with in-memory stores open a session from a
// bundle and exchange messages; replays, late messages, missing sessions, store failures and the order of
// the store writes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brimsel_native.h"
#include "ffi_util.h"
#include "freed_memory.h"
#include "protocol/cipher.h"
#include "protocol/session.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace brimsel::test;

// Builds the "name.device" text used as the key of the Device maps. The name string returned by
// the library is freed here, and the caller keeps ownership of the address.
std::string name_of(const SignalProtocolAddress* a) {
  const char* n = nullptr;
  uint32_t dev = 0;
  EXPECT_EQ(take(signal_address_get_name(&n, a)).code, 0u);
  EXPECT_EQ(take(signal_address_get_device_id(&dev, a)).code, 0u);
  std::string s = std::string(n) + "." + std::to_string(dev);
  signal_free_string(n);
  return s;
}

// Serialised public key bytes. The identity store keeps these and compares them byte for byte.
Bytes ser(const SignalPublicKey* k) {
  SignalOwnedBuffer b{};
  EXPECT_EQ(take(signal_publickey_serialize(&b, k)).code, 0u);
  return take(b);
}

// One device: its keys and in-memory stores, reached by the library through the callback tables.
struct Device {
  std::string name;
  uint32_t device_id = 1;
  uint32_t registration_id;
  SignalPrivateKey* identity_private = nullptr;
  SignalPublicKey* identity_public = nullptr;

  // Keyed by name_of, that is the peer's name, a dot and its device id.
  std::map<std::string, Bytes> sessions;
  std::map<std::string, Bytes> identities;
  std::map<uint32_t, Bytes> pre_keys, signed_pre_keys, kyber_pre_keys;
  // Kyber pre-key ids passed to mark_kyber, in call order.
  std::vector<uint32_t> kyber_used;
  std::vector<std::string> writes;  // the write callbacks, in order
  std::string fail_on;              // a callback name that returns -1
  int calls_after_failure = 0;

  SignalSessionStore session_table() {
    return {this, &load_session, &store_session, nullptr};
  }
  SignalIdentityKeyStore identity_table() {
    return {this, &get_pair, &get_reg, &get_identity, &save_identity, &is_trusted, nullptr};
  }
  SignalPreKeyStore pre_key_table() { return {this, &load_pre_key, nullptr, &remove_pre_key, nullptr}; }
  SignalSignedPreKeyStore signed_table() { return {this, &load_signed, nullptr, nullptr}; }
  SignalKyberPreKeyStore kyber_table() { return {this, &load_kyber, nullptr, &mark_kyber, nullptr}; }

  // Each Device gets a freshly generated identity pair, and the destructor frees it.
  Device(std::string n, uint32_t reg) : name(std::move(n)), registration_id(reg) {
    EXPECT_EQ(take(signal_privatekey_generate(&identity_private)).code, 0u);
    EXPECT_EQ(take(signal_privatekey_get_public_key(&identity_public, identity_private)).code, 0u);
  }
  ~Device() {
    signal_privatekey_destroy(identity_private);
    signal_publickey_destroy(identity_public);
  }

  // The caller owns the returned address and must destroy it.
  SignalProtocolAddress* address() const {
    SignalProtocolAddress* a = nullptr;
    EXPECT_EQ(take(signal_address_new(&a, name.c_str(), device_id)).code, 0u);
    return a;
  }

  static Device* self(void* ctx) { return static_cast<Device*>(ctx); }
  bool failing(const char* what) { return fail_on == what; }

  // Each callback owns the address it is given and destroys it before anything else, including on
  // failure. A missing record returns 0 with *out untouched, which the library reports as
  // SessionNotFound (see UnknownSessionIsCode80). A record that fails to deserialize returns -1.
  static int32_t load_session(void* ctx, SignalSessionRecord** out, SignalProtocolAddress* a) {
    auto* d = self(ctx);
    const auto key = name_of(a);
    signal_address_destroy(a);
    if (d->failing("load_session")) return -1;
    auto it = d->sessions.find(key);
    if (it == d->sessions.end()) return 0;
    return signal_session_record_deserialize(out, borrow(it->second)) == nullptr ? 0 : -1;
  }
  // The record is serialised and destroyed before the failure check. The write is logged only when
  // the callback succeeds, so `writes` never lists the failing callback; FailingStoreCallback
  // relies on this.
  static int32_t store_session(void* ctx, SignalProtocolAddress* a, SignalSessionRecord* r) {
    auto* d = self(ctx);
    const auto key = name_of(a);
    signal_address_destroy(a);
    SignalOwnedBuffer b{};
    take(signal_session_record_serialize(&b, r));
    signal_session_record_destroy(r);
    Bytes bytes = take(b);
    if (d->failing("store_session")) return -1;
    d->writes.push_back("store_session");
    d->sessions[key] = std::move(bytes);
    return 0;
  }
  // The slot receives clones, so the Device keeps its own identity keys.
  static int32_t get_pair(void* ctx, SignalIdentityKeyPairSlot* out) {
    auto* d = self(ctx);
    signal_privatekey_clone(&out->private_key, d->identity_private);
    signal_publickey_clone(&out->public_key, d->identity_public);
    return 0;
  }
  static int32_t get_reg(void* ctx, uint32_t* out) {
    *out = self(ctx)->registration_id;
    return 0;
  }
  static int32_t get_identity(void* ctx, SignalPublicKey** out, SignalProtocolAddress* a) {
    auto* d = self(ctx);
    const auto key = name_of(a);
    signal_address_destroy(a);
    auto it = d->identities.find(key);
    if (it == d->identities.end()) return 0;
    return signal_publickey_deserialize(out, borrow(it->second)) == nullptr ? 0 : -1;
  }
  // *replaced is 1 only when a different key was already stored for that address. A first save, or
  // saving the same key again, gives 0.
  static int32_t save_identity(void* ctx, uint8_t* replaced, SignalProtocolAddress* a, SignalPublicKey* k) {
    auto* d = self(ctx);
    const auto key = name_of(a);
    signal_address_destroy(a);
    const Bytes bytes = ser(k);
    signal_publickey_destroy(k);
    if (d->failing("save_identity_key")) return -1;
    d->writes.push_back("save_identity_key");
    auto it = d->identities.find(key);
    *replaced = it != d->identities.end() && it->second != bytes;
    d->identities[key] = bytes;
    return 0;
  }
  // A key is trusted when nothing is stored for the address, when it equals the stored key, or
  // when fail_on is not "untrusted". So a changed key is refused only in the BundleChecks case
  // that sets that flag.
  static int32_t is_trusted(void* ctx, uint8_t* out, SignalProtocolAddress* a, SignalPublicKey* k, uint32_t) {
    auto* d = self(ctx);
    const auto key = name_of(a);
    signal_address_destroy(a);
    const Bytes bytes = ser(k);
    signal_publickey_destroy(k);
    auto it = d->identities.find(key);
    *out = it == d->identities.end() || it->second == bytes || d->fail_on != "untrusted";
    return 0;
  }
  // An unknown id returns 0 with *out untouched. MissingPreKeysAndArchivedSessions shows the
  // library then reports InvalidKeyIdentifier.
  static int32_t load_pre_key(void* ctx, SignalPreKeyRecord** out, uint32_t id) {
    auto* d = self(ctx);
    auto it = d->pre_keys.find(id);
    if (it == d->pre_keys.end()) return 0;
    return signal_pre_key_record_deserialize(out, borrow(it->second)) == nullptr ? 0 : -1;
  }
  static int32_t remove_pre_key(void* ctx, uint32_t id) {
    auto* d = self(ctx);
    if (d->failing("remove_pre_key")) return -1;
    d->writes.push_back("remove_pre_key");
    d->pre_keys.erase(id);
    return 0;
  }
  static int32_t load_signed(void* ctx, SignalSignedPreKeyRecord** out, uint32_t id) {
    auto* d = self(ctx);
    auto it = d->signed_pre_keys.find(id);
    if (it == d->signed_pre_keys.end()) return 0;
    return signal_signed_pre_key_record_deserialize(out, borrow(it->second)) == nullptr ? 0 : -1;
  }
  static int32_t load_kyber(void* ctx, SignalKyberPreKeyRecord** out, uint32_t id) {
    auto* d = self(ctx);
    auto it = d->kyber_pre_keys.find(id);
    if (it == d->kyber_pre_keys.end()) return 0;
    return signal_kyber_pre_key_record_deserialize(out, borrow(it->second)) == nullptr ? 0 : -1;
  }
  // Only the Kyber id is recorded. The base key is destroyed unused.
  static int32_t mark_kyber(void* ctx, uint32_t kyber_id, uint32_t, SignalPublicKey* base) {
    auto* d = self(ctx);
    signal_publickey_destroy(base);
    if (d->failing("mark_kyber_pre_key_used")) return -1;
    d->writes.push_back("mark_kyber_pre_key_used");
    d->kyber_used.push_back(kyber_id);
    return 0;
  }

  // Makes the pre-keys and returns a bundle (one-time pre-key id 7 when asked for).
  SignalPreKeyBundle* publish(bool with_one_time, bool with_kyber = true) {
    Bytes sig;
    SignalPrivateKey* spk = nullptr;
    SignalPublicKey* spk_pub = nullptr;
    EXPECT_EQ(take(signal_privatekey_generate(&spk)).code, 0u);
    EXPECT_EQ(take(signal_privatekey_get_public_key(&spk_pub, spk)).code, 0u);
    SignalOwnedBuffer s{};
    const Bytes spk_bytes = ser(spk_pub);
    EXPECT_EQ(take(signal_privatekey_sign(&s, identity_private, borrow(spk_bytes))).code, 0u);
    const Bytes spk_sig = take(s);
    SignalSignedPreKeyRecord* spr = nullptr;
    EXPECT_EQ(take(signal_signed_pre_key_record_new(&spr, 3, 1700000000123, spk_pub, spk, borrow(spk_sig))).code, 0u);
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_signed_pre_key_record_serialize(&b, spr)).code, 0u);
    signed_pre_keys[3] = take(b);
    signal_signed_pre_key_record_destroy(spr);

    SignalKyberKeyPair* kp = nullptr;
    SignalKyberPublicKey* kpub = nullptr;
    EXPECT_EQ(take(signal_kyber_key_pair_generate(&kp)).code, 0u);
    EXPECT_EQ(take(signal_kyber_key_pair_get_public_key(&kpub, kp)).code, 0u);
    // The same SignalOwnedBuffer is reused for each serialisation, emptied by take() in between.
    EXPECT_EQ(take(signal_kyber_public_key_serialize(&b, kpub)).code, 0u);
    const Bytes kpub_bytes = take(b);
    EXPECT_EQ(take(signal_privatekey_sign(&s, identity_private, borrow(kpub_bytes))).code, 0u);
    const Bytes kyber_sig = take(s);
    SignalKyberPreKeyRecord* kr = nullptr;
    EXPECT_EQ(take(signal_kyber_pre_key_record_new(&kr, 11, 1700000000456, kp, borrow(kyber_sig))).code, 0u);
    EXPECT_EQ(take(signal_kyber_pre_key_record_serialize(&b, kr)).code, 0u);
    kyber_pre_keys[11] = take(b);
    signal_kyber_pre_key_record_destroy(kr);

    SignalPrivateKey* opk = nullptr;
    SignalPublicKey* opk_pub = nullptr;
    if (with_one_time) {
      EXPECT_EQ(take(signal_privatekey_generate(&opk)).code, 0u);
      EXPECT_EQ(take(signal_privatekey_get_public_key(&opk_pub, opk)).code, 0u);
      SignalPreKeyRecord* pr = nullptr;
      EXPECT_EQ(take(signal_pre_key_record_new(&pr, 7, opk_pub, opk)).code, 0u);
      EXPECT_EQ(take(signal_pre_key_record_serialize(&b, pr)).code, 0u);
      pre_keys[7] = take(b);
      signal_pre_key_record_destroy(pr);
    }

    SignalPreKeyBundle* bundle = nullptr;
    // With with_kyber false, a null Kyber key goes in beside id 11 and its signature. The bundle
    // is still made, and BundleChecks shows it refused at session start.
    EXPECT_EQ(take(signal_pre_key_bundle_new(&bundle, registration_id, device_id, 7, opk_pub, 3, spk_pub,
                                             borrow(spk_sig), 11, with_kyber ? kpub : nullptr, borrow(kyber_sig),
                                             identity_public))
                  .code,
              0u);
    signal_privatekey_destroy(spk);
    signal_publickey_destroy(spk_pub);
    signal_privatekey_destroy(opk);
    signal_publickey_destroy(opk_pub);
    signal_kyber_key_pair_destroy(kp);
    signal_kyber_public_key_destroy(kpub);
    return bundle;
  }
};

// Clock passed to bundle processing and encryption. UnansweredSessionGoesStale adds 31 days in
// milliseconds to it.
constexpr uint64_t kNow = 1700000000000;

// A sent message: its type and bytes.
struct Sent {
  uint8_t type;
  Bytes bytes;
};

// Bundle processing on the initiator's side uses only its session and identity stores. The
// returned Err carries the code and message.
Err start_session(Device& from, Device& to, SignalPreKeyBundle* bundle) {
  auto* remote = to.address();
  auto* local = from.address();
  auto st = from.session_table();
  auto it = from.identity_table();
  Err e = take(signal_process_prekey_bundle(bundle, remote, local, &st, &it, kNow));
  signal_address_destroy(remote);
  signal_address_destroy(local);
  return e;
}

// On failure no message is produced, so the returned Sent keeps type 0 and empty bytes.
std::pair<Err, Sent> send(Device& from, Device& to, const std::string& body, uint64_t now = kNow) {
  auto* remote = to.address();
  auto* local = from.address();
  auto st = from.session_table();
  auto it = from.identity_table();
  SignalCiphertextMessage* m = nullptr;
  const Bytes pt = text(body);
  Err e = take(signal_encrypt_message(&m, borrow(pt), remote, local, &st, &it, now));
  Sent s{};
  if (m != nullptr) {
    signal_ciphertext_message_type(&s.type, m);
    SignalOwnedBuffer b{};
    take(signal_ciphertext_message_serialize(&b, m));
    s.bytes = take(b);
    signal_ciphertext_message_destroy(m);
  }
  signal_address_destroy(remote);
  signal_address_destroy(local);
  return {e, s};
}

// Dispatches on the message type. Pre-key messages need the three pre-key tables as well, and
// everything else is decrypted as a plain Signal message. A message that fails to deserialize
// skips decryption, and the plaintext is then empty.
std::pair<Err, std::string> receive(Device& at, Device& from, const Sent& s) {
  auto* remote = from.address();
  auto* local = at.address();
  auto st = at.session_table();
  auto it = at.identity_table();
  SignalOwnedBuffer out{};
  Err e;
  if (s.type == SignalCiphertextMessageTypePreKey) {
    SignalPreKeySignalMessage* m = nullptr;
    e = take(signal_pre_key_signal_message_deserialize(&m, borrow(s.bytes)));
    if (e.code == 0) {
      auto pk = at.pre_key_table();
      auto sk = at.signed_table();
      auto kk = at.kyber_table();
      e = take(signal_decrypt_pre_key_message(&out, m, remote, local, &st, &it, &pk, &sk, &kk));
    }
    signal_pre_key_signal_message_destroy(m);
  } else {
    SignalMessage* m = nullptr;
    e = take(signal_message_deserialize(&m, borrow(s.bytes)));
    if (e.code == 0) e = take(signal_decrypt_message(&out, m, remote, local, &st, &it));
    signal_message_destroy(m);
  }
  signal_address_destroy(remote);
  signal_address_destroy(local);
  const Bytes pt = take(out);
  return {e, std::string(pt.begin(), pt.end())};
}

std::string must_receive(Device& at, Device& from, const Sent& s) {
  auto [e, pt] = receive(at, from, s);
  EXPECT_EQ(e.code, 0u) << e.message;
  return pt;
}

Sent must_send(Device& from, Device& to, const std::string& body) {
  auto [e, s] = send(from, to, body);
  EXPECT_EQ(e.code, 0u) << e.message;
  return s;
}

// The bool parameter selects whether bob's bundle carries a one-time pre-key.
class SessionTest : public ::testing::TestWithParam<bool> {};

TEST_P(SessionTest, SessionFromBundleCarriesMessagesBothWays) {
  const bool one_time = GetParam();
  Device alice("aaaaaaaa-0000-4000-8000-000000000001", 1111);
  Device bob("bbbbbbbb-0000-4000-8000-000000000002", 2222);
  auto* bundle = bob.publish(one_time);
  ASSERT_EQ(start_session(alice, bob, bundle).code, 0u);
  signal_pre_key_bundle_destroy(bundle);
  // Bundle processing saves the peer's identity before storing the new session.
  EXPECT_EQ(alice.writes, (std::vector<std::string>{"save_identity_key", "store_session"}));

  // Until bob answers, alice's messages open the session at his side.
  Sent m1 = must_send(alice, bob, "bonjour");
  Sent m2 = must_send(alice, bob, "encore");
  EXPECT_EQ(m1.type, SignalCiphertextMessageTypePreKey);
  EXPECT_EQ(m2.type, SignalCiphertextMessageTypePreKey);

  EXPECT_EQ(must_receive(bob, alice, m1), "bonjour");
  // Bob's write order is fixed: identity, session, then the one-time pre-key removal (only when
  // one was used), then the Kyber mark. FailingStoreCallback steps through this same order.
  std::vector<std::string> expected{"save_identity_key", "store_session"};
  if (one_time) expected.push_back("remove_pre_key");
  expected.push_back("mark_kyber_pre_key_used");
  EXPECT_EQ(bob.writes, expected);
  EXPECT_EQ(bob.pre_keys.count(7), 0u);
  // Id 11 is the Kyber pre-key that publish made, and it was marked rather than removed.
  EXPECT_EQ(bob.kyber_used, std::vector<uint32_t>{11});
  // The second pre-key message reuses the session the first one opened.
  bob.writes.clear();
  EXPECT_EQ(must_receive(bob, alice, m2), "encore");
  // The second pre-key message consumes no pre-key again: only the identity and session writes
  // happen.
  EXPECT_EQ(bob.writes, (std::vector<std::string>{"save_identity_key", "store_session"}));

  Sent r1 = must_send(bob, alice, "salut");
  // Bob received a pre-key message, so his first reply is already a plain Signal message.
  EXPECT_EQ(r1.type, SignalCiphertextMessageTypeWhisper);
  EXPECT_EQ(must_receive(alice, bob, r1), "salut");

  // Once answered, alice sends plain Signal messages; several rounds turn the ratchet.
  for (int round = 0; round < 4; ++round) {
    Sent a = must_send(alice, bob, "a" + std::to_string(round));
    EXPECT_EQ(a.type, SignalCiphertextMessageTypeWhisper);
    EXPECT_EQ(must_receive(bob, alice, a), "a" + std::to_string(round));
    Sent b = must_send(bob, alice, "b" + std::to_string(round));
    EXPECT_EQ(must_receive(alice, bob, b), "b" + std::to_string(round));
  }
  // Registration ids of the current states.
  SignalSessionRecord* rec = nullptr;
  // Alice holds a session only with bob, so begin() is that record.
  OK(signal_session_record_deserialize(&rec, borrow(alice.sessions.begin()->second)));
  uint32_t local = 0, remote = 0;
  OK(signal_session_record_get_local_registration_id(&local, rec));
  OK(signal_session_record_get_remote_registration_id(&remote, rec));
  EXPECT_EQ(local, 1111u);
  EXPECT_EQ(remote, 2222u);
  signal_session_record_destroy(rec);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOneTimePreKey, SessionTest, ::testing::Bool());

// After one message each way both sides hold sessions, and alice has been answered, so her next
// messages are plain Signal messages. Bob's "PNI:" name is used as ordinary text in the store
// keys.
struct Pair {
  Device alice{"aaaaaaaa-0000-4000-8000-000000000001", 1};
  Device bob{"PNI:bbbbbbbb-0000-4000-8000-000000000002", 2};
  Pair() {
    auto* bundle = bob.publish(true);
    EXPECT_EQ(start_session(alice, bob, bundle).code, 0u);
    signal_pre_key_bundle_destroy(bundle);
    EXPECT_EQ(must_receive(bob, alice, must_send(alice, bob, "hello")), "hello");
    EXPECT_EQ(must_receive(alice, bob, must_send(bob, alice, "hi")), "hi");
  }
};

TEST(Session, OutOfOrderWithinTheBoundAndAcrossRatchetSteps) {
  Pair p;
  std::vector<Sent> batch;
  for (int i = 0; i < 6; ++i) batch.push_back(must_send(p.alice, p.bob, "m" + std::to_string(i)));
  // Opening m4 first passes over m0..m3 and keeps their keys, so m1 then opens from a kept key.
  EXPECT_EQ(must_receive(p.bob, p.alice, batch[4]), "m4");
  EXPECT_EQ(must_receive(p.bob, p.alice, batch[1]), "m1");
  // Bob answers (a new ratchet step at alice), alice sends on a new chain; the late ones still open.
  EXPECT_EQ(must_receive(p.alice, p.bob, must_send(p.bob, p.alice, "r")), "r");
  Sent next = must_send(p.alice, p.bob, "n");
  EXPECT_EQ(must_receive(p.bob, p.alice, next), "n");
  // m5 follows m4 on the old receiving chain, which stays in bob's session beside the new one. m5
  // still opens after "n", and so do the kept keys for m0, m3 and m2.
  EXPECT_EQ(must_receive(p.bob, p.alice, batch[5]), "m5");
  EXPECT_EQ(must_receive(p.bob, p.alice, batch[0]), "m0");
  EXPECT_EQ(must_receive(p.bob, p.alice, batch[3]), "m3");
  EXPECT_EQ(must_receive(p.bob, p.alice, batch[2]), "m2");
}

TEST(Session, ReplayAndUsedKeysAreRefusedWithOldCounter) {
  Pair p;
  Sent a = must_send(p.alice, p.bob, "un");
  Sent b = must_send(p.alice, p.bob, "deux");
  EXPECT_EQ(must_receive(p.bob, p.alice, b), "deux");
  EXPECT_EQ(must_receive(p.bob, p.alice, a), "un");
  // Both messages have already been opened. A second delivery of either reports DuplicatedMessage
  // with the "old counter" text, and leaves no write and no change to bob's sessions.
  for (const Sent* s : {&a, &b}) {
    const auto before = p.bob.sessions;
    p.bob.writes.clear();
    auto [e, pt] = receive(p.bob, p.alice, *s);
    EXPECT_EQ(e.code, uint32_t(SignalErrorCodeDuplicatedMessage));
    EXPECT_NE(e.message.find("message with old counter"), std::string::npos) << e.message;
    EXPECT_TRUE(p.bob.writes.empty());
    EXPECT_EQ(p.bob.sessions, before);
  }
}

TEST(Session, TooFarAheadIsRefusedAndKeptKeysAreBounded) {
  Pair p;
  std::vector<Sent> batch;
  for (int i = 0; i < 2003; ++i) batch.push_back(must_send(p.alice, p.bob, "m" + std::to_string(i)));
  // The last message first: 2002 keys passed over, only the newest 2000 are kept.
  EXPECT_EQ(must_receive(p.bob, p.alice, batch[2002]), "m2002");
  // Only m0's and m1's keys were dropped, so m2 is the oldest message that still opens and m1
  // reports an old counter.
  EXPECT_EQ(must_receive(p.bob, p.alice, batch[2]), "m2");
  auto [e, pt] = receive(p.bob, p.alice, batch[1]);
  EXPECT_EQ(e.code, uint32_t(SignalErrorCodeDuplicatedMessage));
  EXPECT_NE(e.message.find("message with old counter"), std::string::npos);

  // A message claiming a counter far beyond the limit is refused without touching the session.
  SignalSessionRecord* rec = nullptr;
  OK(signal_session_record_deserialize(&rec, borrow(p.alice.sessions.begin()->second)));
  SignalOwnedBuffer b{};
  OK(signal_session_record_serialize(&b, rec));
  signal_session_record_destroy(rec);
  Sent far = batch[2002];
  // Counter field: after format (1), version (1) and ratchet key (33).
  far.bytes[35] = 0x00;
  far.bytes[36] = 0x01;
  far.bytes[37] = 0x00;
  far.bytes[38] = 0x00;
  const auto before = p.bob.sessions;
  auto [e2, pt2] = receive(p.bob, p.alice, far);
  EXPECT_EQ(e2.code, uint32_t(SignalErrorCodeInvalidMessage)) << e2.message;
  // The refused message leaves bob's stored sessions byte-equal to what they were.
  EXPECT_EQ(p.bob.sessions, before);
  take(b);
}

// A forged message on a fresh ratchet key, far ahead, is tried with the current state and every archived
// one; the chain keys it makes the receiver derive stay bounded however many states the record keeps.
TEST(Session, ForgedFarAheadMessageCostsBoundedWorkOverAllStates) {
  Pair p;
  // Each bundle alice processes for bob starts a new state in her record for bob. After the loop
  // the record holds kMaxArchivedStates states besides the current one.
  for (size_t i = 0; i < brimsel::native::kMaxArchivedStates; ++i) {
    auto* bundle = p.bob.publish(true);
    ASSERT_EQ(start_session(p.alice, p.bob, bundle).code, 0u);
    signal_pre_key_bundle_destroy(bundle);
  }
  // A genuine message from bob, whose ratchet key and counters are overwritten below.
  Sent forged = must_send(p.bob, p.alice, "genuine");
  SignalPrivateKey* fresh = nullptr;
  SignalPublicKey* fresh_pub = nullptr;
  OK(signal_privatekey_generate(&fresh));
  OK(signal_privatekey_get_public_key(&fresh_pub, fresh));
  const Bytes ratchet = ser(fresh_pub);
  signal_privatekey_destroy(fresh);
  signal_publickey_destroy(fresh_pub);
  ASSERT_EQ(ratchet.size(), 33u);
  // Ratchet key after format and version; then the counter and the previous counter, big-endian.
  std::copy(ratchet.begin(), ratchet.end(), forged.bytes.begin() + 2);
  // Both the counter (at 35) and the previous counter (at 39) are set to kMaxForwardJump, the
  // furthest jump allowed.
  for (size_t at : {35u, 39u}) {
    const uint32_t counter = brimsel::native::kMaxForwardJump;
    for (size_t i = 0; i < 4; ++i) forged.bytes[at + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
  }
  const auto before = p.alice.sessions;
  // The counter is per thread and only ever grows, so the difference counts the chain keys derived
  // by this one receive.
  const uint64_t derived_before = brimsel::native::cipher::chain_keys_derived_on_this_thread();
  auto [e, pt] = receive(p.alice, p.bob, forged);
  const uint64_t derived = brimsel::native::cipher::chain_keys_derived_on_this_thread() - derived_before;
  EXPECT_EQ(e.code, uint32_t(SignalErrorCodeInvalidMessage)) << e.message;
  EXPECT_EQ(p.alice.sessions, before);
  // One state's worth of a far jump (its next keys and the late keys it keeps), not one per state.
  EXPECT_LE(derived, 4u * brimsel::native::kMaxForwardJump);
}

TEST(Session, SerializedRecordLeavesNoKeysBehind) {
  Pair p;
  SignalSessionRecord* rec = nullptr;
  OK(signal_session_record_deserialize(&rec, borrow(p.alice.sessions.begin()->second)));
  // Record format, version, current flag, state format, version and the two identities: the root key.
  expect_no_secret_left("session record", [&] {
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_session_record_serialize(&b, rec)).code, 0u);
    return take(b);
  }, 3 + 2 + 33 + 33);
  signal_session_record_destroy(rec);
}

TEST(Session, UnknownSessionIsCode80) {
  Device alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  Device carol("cccccccc-0000-4000-8000-000000000003", 3);
  // The Pair exists only to produce a genuine Signal message that carol cannot open.
  Pair p;
  auto [e, s] = send(alice, carol, "x");
  EXPECT_EQ(e.code, uint32_t(SignalErrorCodeSessionNotFound));
  // A Signal message from someone we have no session with.
  Sent m = must_send(p.alice, p.bob, "for bob");
  auto [e2, pt] = receive(carol, p.alice, m);
  EXPECT_EQ(e2.code, uint32_t(SignalErrorCodeSessionNotFound));
}

TEST(Session, TamperedMessageFailsAndChangesNothing) {
  Pair p;
  Sent m = must_send(p.alice, p.bob, "intact");
  Sent bad = m;
  // Flips one bit 40 bytes from the end, inside the ciphertext. The message is refused with no
  // write, and the untouched original still opens afterwards, so the failed attempt consumed no
  // message key.
  bad.bytes[bad.bytes.size() - 40] ^= 1;  // inside the ciphertext
  const auto before = p.bob.sessions;
  p.bob.writes.clear();
  auto [e, pt] = receive(p.bob, p.alice, bad);
  EXPECT_EQ(e.code, uint32_t(SignalErrorCodeInvalidMessage));
  EXPECT_TRUE(p.bob.writes.empty());
  EXPECT_EQ(p.bob.sessions, before);
  EXPECT_EQ(must_receive(p.bob, p.alice, m), "intact");
}

TEST(Session, FailingStoreCallbackIsCode100AndNothingAfterItIsWritten) {
  const std::vector<std::string> order{"save_identity_key", "store_session", "remove_pre_key",
                                       "mark_kyber_pre_key_used"};
  // Round i makes the i-th callback fail. For example, i = 2 fails remove_pre_key, leaving writes
  // equal to save_identity_key and store_session. publish(true) makes sure remove_pre_key is
  // reached.
  for (size_t i = 0; i < order.size(); ++i) {
    const char* which = order[i].c_str();
    Device alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
    Device bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
    auto* bundle = bob.publish(true);
    ASSERT_EQ(start_session(alice, bob, bundle).code, 0u);
    signal_pre_key_bundle_destroy(bundle);
    Sent m = must_send(alice, bob, "x");
    bob.fail_on = which;
    auto [e, pt] = receive(bob, alice, m);
    EXPECT_EQ(e.code, uint32_t(SignalErrorCodeCallbackError)) << which;
    EXPECT_TRUE(pt.empty());
    // The writes before the failing one happened (the caller's transaction undoes them); none after it.
    EXPECT_EQ(bob.writes, std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(i))) << which;
  }
  Device alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  Device bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
  auto* bundle = bob.publish(false);
  // A failing load during bundle processing gives CallbackError before any write.
  alice.fail_on = "load_session";
  EXPECT_EQ(start_session(alice, bob, bundle).code, uint32_t(SignalErrorCodeCallbackError));
  EXPECT_TRUE(alice.writes.empty());
  signal_pre_key_bundle_destroy(bundle);
}

TEST(Session, BundleChecks) {
  Device alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  Device bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
  Device mallory("dddddddd-0000-4000-8000-000000000004", 4);

  // Without a Kyber pre-key the bundle is made but refused for a session.
  auto* no_kyber = bob.publish(true, false);
  uint32_t id = 0;
  // The bundle reports SIGNAL_NO_KEY_ID for a Kyber key left out, although publish passed id 11.
  OK(signal_pre_key_bundle_get_kyber_pre_key_id(&id, no_kyber));
  EXPECT_EQ(id, SIGNAL_NO_KEY_ID);
  EXPECT_EQ(start_session(alice, bob, no_kyber).code, uint32_t(SignalErrorCodeInvalidKey));
  signal_pre_key_bundle_destroy(no_kyber);

  // Keys signed by bob presented with another identity key: the signature check fails.
  auto* real = bob.publish(false);
  SignalPublicKey* spk = nullptr;
  SignalKyberPublicKey* kpk = nullptr;
  SignalOwnedBuffer s1{}, s2{};
  OK(signal_pre_key_bundle_get_signed_pre_key_public(&spk, real));
  OK(signal_pre_key_bundle_get_kyber_pre_key_public(&kpk, real));
  OK(signal_pre_key_bundle_get_signed_pre_key_signature(&s1, real));
  OK(signal_pre_key_bundle_get_kyber_pre_key_signature(&s2, real));
  const Bytes sig1 = take(s1), sig2 = take(s2);
  OK(signal_pre_key_bundle_get_pre_key_id(&id, real));
  // publish(false) gives no one-time key, so the bundle reports SIGNAL_NO_KEY_ID although publish
  // passed id 7.
  EXPECT_EQ(id, SIGNAL_NO_KEY_ID);
  SignalPreKeyBundle* forged = nullptr;
  // The forged bundle reuses bob's keys and signatures, but presents mallory's identity key as
  // bob's. The signatures then do not verify under that identity.
  OK(signal_pre_key_bundle_new(&forged, 2, 1, 0, nullptr, 3, spk, borrow(sig1), 11, kpk, borrow(sig2),
                               mallory.identity_public));
  EXPECT_EQ(start_session(alice, bob, forged).code, uint32_t(SignalErrorCodeInvalidSignature));
  signal_pre_key_bundle_destroy(forged);
  Bytes bad_sig2 = sig2;
  // Bob's real identity with one bit of the Kyber signature flipped also fails. No write was made
  // by any of the refused attempts.
  bad_sig2[5] ^= 1;
  OK(signal_pre_key_bundle_new(&forged, 2, 1, 0, nullptr, 3, spk, borrow(sig1), 11, kpk, borrow(bad_sig2),
                               bob.identity_public));
  EXPECT_EQ(start_session(alice, bob, forged).code, uint32_t(SignalErrorCodeInvalidSignature));
  EXPECT_TRUE(alice.writes.empty());
  signal_pre_key_bundle_destroy(forged);
  signal_publickey_destroy(spk);
  signal_kyber_public_key_destroy(kpk);

  // An untrusted identity is refused.
  alice.identities[bob.name + ".1"] = ser(mallory.identity_public);
  alice.fail_on = "untrusted";
  EXPECT_EQ(start_session(alice, bob, real).code, uint32_t(SignalErrorCodeUntrustedIdentity));
  signal_pre_key_bundle_destroy(real);
}

TEST(Session, MissingPreKeysAndArchivedSessions) {
  Device alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  Device bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
  auto* bundle = bob.publish(true);
  ASSERT_EQ(start_session(alice, bob, bundle).code, 0u);
  Sent m = must_send(alice, bob, "x");
  auto saved = bob.pre_keys;
  // With its pre-keys gone, bob refuses with InvalidKeyIdentifier and writes nothing. Once the
  // keys are restored, the same message opens, so the failed attempt consumed nothing.
  bob.pre_keys.clear();
  auto [e, pt] = receive(bob, alice, m);
  EXPECT_EQ(e.code, uint32_t(SignalErrorCodeInvalidKeyIdentifier));
  EXPECT_TRUE(bob.writes.empty());
  bob.pre_keys = saved;
  EXPECT_EQ(must_receive(bob, alice, m), "x");

  // Archiving alice's session: no current state, encrypting is code 80, a late message of the archived
  // state still opens, and a new bundle makes a new session.
  Sent late = must_send(bob, alice, "late");
  SignalSessionRecord* rec = nullptr;
  const std::string key = bob.name + ".1";
  OK(signal_session_record_deserialize(&rec, borrow(alice.sessions[key])));
  bool usable = false;
  OK(signal_session_record_has_usable_sender_chain(&usable, rec, kNow));
  EXPECT_TRUE(usable);
  OK(signal_session_record_archive_current_state(rec));
  OK(signal_session_record_has_usable_sender_chain(&usable, rec, kNow));
  EXPECT_FALSE(usable);
  uint32_t reg = 0;
  EXPECT_EQ(take(signal_session_record_get_remote_registration_id(&reg, rec)).code,
            uint32_t(SignalErrorCodeInvalidState));
  SignalOwnedBuffer b{};
  OK(signal_session_record_serialize(&b, rec));
  alice.sessions[key] = take(b);
  signal_session_record_destroy(rec);
  EXPECT_EQ(send(alice, bob, "y").first.code, uint32_t(SignalErrorCodeSessionNotFound));
  EXPECT_EQ(must_receive(alice, bob, late), "late");
  // The send refused above now succeeds, so opening the late message leaves alice a state she can
  // encrypt with again.
  EXPECT_EQ(must_receive(bob, alice, must_send(alice, bob, "after")), "after");
  signal_pre_key_bundle_destroy(bundle);
}

// Both sides start a session at the same time: each pre-key message opens a new state at the receiver
// (the one it started is archived), and the two converge on one pair of states.
TEST(Session, SimultaneousInitiationConverges) {
  Device alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  Device bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
  auto* ab = bob.publish(true);
  auto* ba = alice.publish(true);
  ASSERT_EQ(start_session(alice, bob, ab).code, 0u);
  ASSERT_EQ(start_session(bob, alice, ba).code, 0u);
  signal_pre_key_bundle_destroy(ab);
  signal_pre_key_bundle_destroy(ba);
  Sent fromAlice = must_send(alice, bob, "a");
  Sent fromBob = must_send(bob, alice, "b");
  EXPECT_EQ(must_receive(bob, alice, fromAlice), "a");
  EXPECT_EQ(must_receive(alice, bob, fromBob), "b");
  // After each side has received the other's first message, several further rounds work both ways.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(must_receive(bob, alice, must_send(alice, bob, "a" + std::to_string(i))), "a" + std::to_string(i));
    EXPECT_EQ(must_receive(alice, bob, must_send(bob, alice, "b" + std::to_string(i))), "b" + std::to_string(i));
  }
}

TEST(Session, UnansweredSessionGoesStale) {
  Device alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  Device bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
  auto* bundle = bob.publish(false);
  ASSERT_EQ(start_session(alice, bob, bundle).code, 0u);
  signal_pre_key_bundle_destroy(bundle);
  // 31 days later, in milliseconds. The sender chain of the unanswered session is no longer
  // usable, and encryption reports SessionNotFound.
  const uint64_t later = kNow + 31ull * 24 * 3600 * 1000;
  SignalSessionRecord* rec = nullptr;
  OK(signal_session_record_deserialize(&rec, borrow(alice.sessions.begin()->second)));
  bool usable = true;
  OK(signal_session_record_has_usable_sender_chain(&usable, rec, later));
  EXPECT_FALSE(usable);
  signal_session_record_destroy(rec);
  EXPECT_EQ(send(alice, bob, "x", later).first.code, uint32_t(SignalErrorCodeSessionNotFound));
}

TEST(Session, RetryRequestsAndPlaintextContent) {
  Pair p;
  Sent m = must_send(p.alice, p.bob, "lost");
  SignalDecryptionErrorMessage* dem = nullptr;
  // The request is built from the original message bytes and type, a timestamp and a device id.
  // Both values read back unchanged.
  OK(signal_decryption_error_message_for_original_message(&dem, borrow(m.bytes), m.type, 1234567, 1));
  uint64_t ts = 0;
  uint32_t dev = 0;
  OK(signal_decryption_error_message_get_timestamp(&ts, dem));
  OK(signal_decryption_error_message_get_device_id(&dev, dem));
  EXPECT_EQ(ts, 1234567u);
  EXPECT_EQ(dev, 1u);
  SignalPublicKey* rk = nullptr;
  OK(signal_decryption_error_message_get_ratchet_key(&rk, dem));
  ASSERT_NE(rk, nullptr);
  SignalSessionRecord* rec = nullptr;
  OK(signal_session_record_deserialize(&rec, borrow(p.alice.sessions.begin()->second)));
  bool matches = false;
  // The ratchet key carried by the request matches alice's current ratchet key. Her identity key
  // does not match.
  OK(signal_session_record_current_ratchet_key_matches(&matches, rec, rk));
  EXPECT_TRUE(matches);
  OK(signal_session_record_current_ratchet_key_matches(&matches, rec, p.alice.identity_public));
  EXPECT_FALSE(matches);
  signal_session_record_destroy(rec);
  signal_publickey_destroy(rk);

  SignalPlaintextContent* pc = nullptr;
  OK(signal_plaintext_content_from_decryption_error_message(&pc, dem));
  SignalCiphertextMessage* cm = nullptr;
  OK(signal_ciphertext_message_from_plaintext_content(&cm, pc));
  uint8_t type = 0;
  OK(signal_ciphertext_message_type(&type, cm));
  EXPECT_EQ(type, SignalCiphertextMessageTypePlaintext);
  SignalOwnedBuffer b{};
  OK(signal_ciphertext_message_serialize(&b, cm));
  Bytes wire = take(b);
  OK(signal_decryption_error_message_serialize(&b, dem));
  const Bytes dem_bytes = take(b);
  // What the receiver gets after removing the padding (0x80 and zeros) is the request itself.
  ASSERT_EQ(wire.back(), 0x80);
  wire.pop_back();
  EXPECT_EQ(wire, dem_bytes);
  SignalDecryptionErrorMessage* back = nullptr;
  OK(signal_decryption_error_message_deserialize(&back, borrow(wire)));
  signal_decryption_error_message_destroy(back);
  signal_ciphertext_message_destroy(cm);
  signal_plaintext_content_destroy(pc);
  signal_decryption_error_message_destroy(dem);

  // Sender-key messages carry no ratchet key; plaintext content cannot be asked for again.
  OK(signal_decryption_error_message_for_original_message(&dem, borrow(m.bytes), 7, 1, 2));
  OK(signal_decryption_error_message_get_ratchet_key(&rk, dem));
  EXPECT_EQ(rk, nullptr);
  signal_decryption_error_message_destroy(dem);
  // Type 8 is refused with InvalidArgument.
  EXPECT_EQ(take(signal_decryption_error_message_for_original_message(&dem, borrow(m.bytes), 8, 1, 2)).code,
            uint32_t(SignalErrorCodeInvalidArgument));
}

// serialize -> deserialize -> serialize gives the same bytes, and cut or lengthened forms are refused.
template <class T>
void roundtrip(const char* what, const Bytes& bytes, SignalFfiError* (*de)(T**, SignalBorrowedBuffer),
               SignalFfiError* (*se)(SignalOwnedBuffer*, const T*), SignalFfiError* (*destroy)(T*)) {
  T* obj = nullptr;
  ASSERT_EQ(take(de(&obj, borrow(bytes))).code, 0u) << what;
  SignalOwnedBuffer b{};
  ASSERT_EQ(take(se(&b, obj)).code, 0u) << what;
  EXPECT_EQ(take(b), bytes) << what;
  destroy(obj);
  Bytes longer = bytes;
  longer.push_back(0);
  // Each bad form must fail to parse and leave the out pointer null.
  for (const Bytes& bad : {Bytes(bytes.begin(), bytes.end() - 1), longer, Bytes{}}) {
    T* o = nullptr;
    EXPECT_NE(take(de(&o, borrow(bad))).code, 0u) << what << " of " << bad.size() << " bytes";
    EXPECT_EQ(o, nullptr);
  }
}

TEST(Session, SerializedFormsAreCanonicalAndStrict) {
  Device a("aaaaaaaa-0000-4000-8000-00000000000a", 10);
  Device b("bbbbbbbb-0000-4000-8000-00000000000b", 11);
  auto* bundle = b.publish(true);
  ASSERT_EQ(start_session(a, b, bundle).code, 0u);
  signal_pre_key_bundle_destroy(bundle);
  const Sent prekey = must_send(a, b, "p");
  roundtrip("pre-key record", b.pre_keys[7], signal_pre_key_record_deserialize, signal_pre_key_record_serialize,
            signal_pre_key_record_destroy);
  roundtrip("signed pre-key record", b.signed_pre_keys[3], signal_signed_pre_key_record_deserialize,
            signal_signed_pre_key_record_serialize, signal_signed_pre_key_record_destroy);
  roundtrip("Kyber pre-key record", b.kyber_pre_keys[11], signal_kyber_pre_key_record_deserialize,
            signal_kyber_pre_key_record_serialize, signal_kyber_pre_key_record_destroy);
  roundtrip("pre-key message", prekey.bytes, signal_pre_key_signal_message_deserialize,
            signal_pre_key_signal_message_serialize, signal_pre_key_signal_message_destroy);

  Pair p;
  // A record with a current state, archived states, several chains and kept keys.
  Sent skipped = must_send(p.alice, p.bob, "skipped");
  EXPECT_EQ(must_receive(p.bob, p.alice, must_send(p.alice, p.bob, "next")), "next");
  (void)skipped;
  SignalSessionRecord* rec = nullptr;
  OK(signal_session_record_deserialize(&rec, borrow(p.bob.sessions.begin()->second)));
  // Archiving the parsed copy makes the round trip cover a record with an archived state. Bob's
  // stored record is left unchanged and is round-tripped next.
  OK(signal_session_record_archive_current_state(rec));
  SignalOwnedBuffer out{};
  OK(signal_session_record_serialize(&out, rec));
  signal_session_record_destroy(rec);
  roundtrip("archived session record", take(out), signal_session_record_deserialize,
            signal_session_record_serialize, signal_session_record_destroy);
  roundtrip("session record", p.bob.sessions.begin()->second, signal_session_record_deserialize,
            signal_session_record_serialize, signal_session_record_destroy);
  const Sent whisper = must_send(p.alice, p.bob, "w");
  roundtrip("Signal message", whisper.bytes, signal_message_deserialize, signal_message_serialize,
            signal_message_destroy);
  SignalDecryptionErrorMessage* dem = nullptr;
  OK(signal_decryption_error_message_for_original_message(&dem, borrow(whisper.bytes), 2, 99, 1));
  OK(signal_decryption_error_message_serialize(&out, dem));
  signal_decryption_error_message_destroy(dem);
  roundtrip("decryption error message", take(out), signal_decryption_error_message_deserialize,
            signal_decryption_error_message_serialize, signal_decryption_error_message_destroy);

  // Accessors of the pre-key message.
  SignalPreKeySignalMessage* pm = nullptr;
  OK(signal_pre_key_signal_message_deserialize(&pm, borrow(prekey.bytes)));
  uint32_t v = 0;
  // Ids 7, 3 and 11 come from b.publish(true). The registration id 10 is device a's, and the inner
  // Signal message is a's first on this session, so its counter is 0.
  OK(signal_pre_key_signal_message_get_pre_key_id(&v, pm));
  EXPECT_EQ(v, 7u);
  OK(signal_pre_key_signal_message_get_signed_pre_key_id(&v, pm));
  EXPECT_EQ(v, 3u);
  OK(signal_pre_key_signal_message_get_kyber_pre_key_id(&v, pm));
  EXPECT_EQ(v, 11u);
  OK(signal_pre_key_signal_message_get_registration_id(&v, pm));
  EXPECT_EQ(v, 10u);
  OK(signal_pre_key_signal_message_get_version(&v, pm));
  EXPECT_EQ(v, 4u);
  SignalPublicKey* ik = nullptr;
  OK(signal_pre_key_signal_message_get_identity_key(&ik, pm));
  EXPECT_EQ(ser(ik), ser(a.identity_public));
  signal_publickey_destroy(ik);
  SignalMessage* inner = nullptr;
  OK(signal_pre_key_signal_message_get_signal_message(&inner, pm));
  OK(signal_message_get_counter(&v, inner));
  EXPECT_EQ(v, 0u);
  signal_message_destroy(inner);
  signal_pre_key_signal_message_destroy(pm);
}

}  // namespace
