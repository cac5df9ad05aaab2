// Sender keys through the C interface: three members with in-memory sender-key stores hand out their
// distribution messages and exchange group messages; a member without a sender's distribution message gets
// an error, never garbage; replays, late and altered messages; failing stores.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brimsel_native.h"
#include "ffi_util.h"
#include "runtime/error.h"
#include "senderkeys/sender_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace brimsel::test;

// Builds a map key "name.device/" followed by the id's 16 bytes as decimal numbers. It destroys
// the address it is given, so each store callback releases its sender handle through it.
std::string key_of(SignalProtocolAddress* a, SignalUuid id) {
  const char* n = nullptr;
  uint32_t dev = 0;
  EXPECT_EQ(take(signal_address_get_name(&n, a)).code, 0u);
  EXPECT_EQ(take(signal_address_get_device_id(&dev, a)).code, 0u);
  std::string s = std::string(n) + "." + std::to_string(dev) + "/";
  signal_free_string(n);
  signal_address_destroy(a);
  for (uint8_t b : id.bytes) s += std::to_string(b) + ",";
  return s;
}

// The distribution id used by every Member's create, encrypt and check.
const SignalUuid kGroup{{0x5a, 0x1c, 0x44, 0x02, 0x8e, 0x10, 0x4c, 0x6b, 0x9d, 0x2e, 0x0f, 0x31, 0x77, 0x80, 0x12, 0x34}};

// One member's device with its in-memory sender-key store.
struct Member {
  std::string name;
  // Serialized records keyed by key_of; the counters and fail flags let tests observe or break the
  // store.
  std::map<std::string, Bytes> records;
  int loads = 0, stores = 0;
  bool fail_loads = false, fail_stores = false;

  explicit Member(std::string n) : name(std::move(n)) {}

  // The store table carries this as its context, so a Member must stay at one address while a
  // library call is using its table.
  SignalSenderKeyStore table() { return {this, &load, &store, nullptr}; }
  SignalProtocolAddress* address() const {
    SignalProtocolAddress* a = nullptr;
    EXPECT_EQ(take(signal_address_new(&a, name.c_str(), 1)).code, 0u);
    return a;
  }

  // Returns 0 with out untouched when no record exists. A load counts even when fail_loads makes
  // it return -1.
  static int32_t load(void* ctx, SignalSenderKeyRecord** out, SignalProtocolAddress* sender, SignalUuid id) {
    auto* m = static_cast<Member*>(ctx);
    const std::string k = key_of(sender, id);
    ++m->loads;
    if (m->fail_loads) return -1;
    auto it = m->records.find(k);
    if (it == m->records.end()) return 0;
    return signal_sender_key_record_deserialize(out, borrow(it->second)) == nullptr ? 0 : -1;
  }
  // Always destroys the record it receives. On failure it returns -1 before writing, so the
  // previous bytes stay in records; AFailingStoreGivesTheCallbackError relies on this.
  static int32_t store(void* ctx, SignalProtocolAddress* sender, SignalUuid id, SignalSenderKeyRecord* record) {
    auto* m = static_cast<Member*>(ctx);
    const std::string k = key_of(sender, id);
    SignalOwnedBuffer b{};
    const bool ok = signal_sender_key_record_serialize(&b, record) == nullptr;
    signal_sender_key_record_destroy(record);
    ++m->stores;
    Bytes bytes = take(b);
    if (m->fail_stores || !ok) return -1;
    m->records[k] = std::move(bytes);
    return 0;
  }

  // Our distribution message, serialized as it travels.
  Bytes distribution() {
    auto t = table();
    SignalProtocolAddress* a = address();
    SignalSenderKeyDistributionMessage* m = nullptr;
    EXPECT_EQ(take(signal_sender_key_distribution_message_create(&m, a, kGroup, &t)).code, 0u);
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_sender_key_distribution_message_serialize(&b, m)).code, 0u);
    signal_sender_key_distribution_message_destroy(m);
    signal_address_destroy(a);
    return take(b);
  }
  // A message that fails to parse returns its error before any store is touched.
  Err process(const Member& from, const Bytes& skdm) {
    auto t = table();
    SignalSenderKeyDistributionMessage* m = nullptr;
    Err e = take(signal_sender_key_distribution_message_deserialize(&m, borrow(skdm)));
    if (e.code) return e;
    SignalProtocolAddress* a = from.address();
    e = take(signal_process_sender_key_distribution_message(a, m, &t));
    signal_address_destroy(a);
    signal_sender_key_distribution_message_destroy(m);
    return e;
  }
  // Returns empty bytes on failure and reports the error through err when given; success must
  // yield a sender-key message.
  Bytes encrypt(const std::string& plaintext, Err* err = nullptr) {
    auto t = table();
    SignalProtocolAddress* a = address();
    SignalCiphertextMessage* c = nullptr;
    const Bytes p = text(plaintext);
    Err e = take(signal_group_encrypt_message(&c, a, kGroup, borrow(p), &t));
    signal_address_destroy(a);
    if (err) *err = e;
    if (e.code) return {};
    uint8_t type = 0;
    EXPECT_EQ(take(signal_ciphertext_message_type(&type, c)).code, 0u);
    EXPECT_EQ(type, SignalCiphertextMessageTypeSenderKey);
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_ciphertext_message_serialize(&b, c)).code, 0u);
    signal_ciphertext_message_destroy(c);
    return take(b);
  }
  // The plaintext, or the error's code and message.
  std::pair<std::string, Err> decrypt(const Member& from, const Bytes& message) {
    auto t = table();
    SignalProtocolAddress* a = from.address();
    SignalOwnedBuffer b{};
    Err e = take(signal_group_decrypt_message(&b, a, borrow(message), &t));
    signal_address_destroy(a);
    if (e.code) return {"", e};
    const Bytes p = take(b);
    return {std::string(p.begin(), p.end()), e};
  }
};

// Each test gets three fresh members with empty stores.
struct Group : ::testing::Test {
  Member alice{"9d0652a3-dcc3-4d11-975f-74d61598733f"};
  Member bob{"e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d11"};
  Member carol{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"};

  // Every member hands its distribution message to the two others.
  void share_all() {
    Member* all[] = {&alice, &bob, &carol};
    for (Member* from : all) {
      const Bytes skdm = from->distribution();
      for (Member* to : all) {
        if (to != from) {
          ASSERT_EQ(to->process(*from, skdm).code, 0u);
        }
      }
    }
  }
};

// Three rounds with three senders and two receivers each make 18 decryptions, and every one must
// succeed.
TEST_F(Group, ThreeMembersExchangeMessages) {
  share_all();
  Member* all[] = {&alice, &bob, &carol};
  for (int round = 0; round < 3; ++round) {
    for (Member* from : all) {
      const std::string said = from->name.substr(0, 4) + " says " + std::to_string(round);
      const Bytes m = from->encrypt(said);
      for (Member* to : all) {
        if (to == from) continue;
        auto [got, err] = to->decrypt(*from, m);
        EXPECT_EQ(err.code, 0u) << err.message;
        EXPECT_EQ(got, said);
      }
    }
  }
}

TEST_F(Group, AMemberWithoutTheDistributionMessageGetsNoSessionError) {
  const Bytes skdm = alice.distribution();
  // Only Bob gets Alice's distribution message, so Carol holds nothing for Alice.
  bob.process(alice, skdm);
  const Bytes m = alice.encrypt("hello");
  auto [got, err] = carol.decrypt(alice, m);
  EXPECT_EQ(err.code, uint32_t(SignalErrorCodeSessionNotFound)) << err.message;
  EXPECT_EQ(got, "");
  // Alice's key does not stand for another sender either.
  auto [got2, err2] = bob.decrypt(carol, m);
  EXPECT_EQ(err2.code, uint32_t(SignalErrorCodeSessionNotFound));
  // Once Carol has the distribution message it was sent with, the same message decrypts; one made after
  // it describes the chain from its next message on.
  Member dave{"11111111-2222-3333-4444-555555555555"};
  dave.process(alice, alice.distribution());
  // Dave's message was made after m, so his state starts past m's iteration and m counts as
  // already seen.
  EXPECT_EQ(dave.decrypt(alice, m).second.code, uint32_t(SignalErrorCodeDuplicatedMessage));
  carol.process(alice, skdm);
  EXPECT_EQ(carol.decrypt(alice, m).first, "hello");
}

TEST_F(Group, EncryptingWithoutOwnStateIsNoSession) {
  Err err;
  alice.encrypt("x", &err);
  EXPECT_EQ(err.code, uint32_t(SignalErrorCodeSessionNotFound)) << err.message;
}

// Decrypting message 5 first leaves the keys of 0 to 4 stored, so the rest decrypt late; a second
// decrypt of 0 or 5 is DuplicatedMessage.
TEST_F(Group, LateMessagesDecryptAndReplaysAreRefused) {
  bob.process(alice, alice.distribution());
  std::vector<Bytes> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(alice.encrypt("m" + std::to_string(i)));
  for (int i : {5, 0, 3, 1, 4, 2}) EXPECT_EQ(bob.decrypt(alice, sent[i]).first, "m" + std::to_string(i));
  for (int i : {0, 5}) EXPECT_EQ(bob.decrypt(alice, sent[i]).second.code, uint32_t(SignalErrorCodeDuplicatedMessage));
}

TEST_F(Group, EveryChangedByteIsAnErrorNotGarbage) {
  bob.process(alice, alice.distribution());
  const Bytes good = alice.encrypt("a group message that spans blocks");
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    // Flipping bit 2 of any byte must produce an error and an empty plaintext. The later check
    // shows that these failures left Bob's state able to read the real message.
    bad[i] ^= 0x04;
    auto [got, err] = bob.decrypt(alice, bad);
    EXPECT_NE(err.code, 0u) << "byte " << i;
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(bob.decrypt(alice, good).first, "a group message that spans blocks");
}

TEST_F(Group, AForgedMessageFromAnotherHolderOfTheChainIsRefused) {
  // Bob knows Alice's chain key from her distribution message, but not her signing key: a message he
  // makes on her chain must not pass as hers at Carol.
  const Bytes skdm = alice.distribution();
  bob.process(alice, skdm);
  carol.process(alice, skdm);
  using namespace brimsel::native;
  const auto parsed = SenderKeyDistributionMessage::deserialize(skdm);
  const PrivateKey bob_signing = PrivateKey::generate();
  SenderKeyRecord forged;
  // A state with Alice's chain id, iteration and chain key, but Bob's signing key pair.
  forged.states.push_back({parsed.chain_id, parsed.iteration, parsed.chain_key, bob_signing.public_key(),
                           bob_signing, {}});
  Member mallory{alice.name};
  // Alice has one record, her own state, and Mallory stores the forged one under that same key.
  mallory.records[alice.records.begin()->first] = forged.serialize();
  const Bytes message = mallory.encrypt("I am Alice");
  ASSERT_FALSE(message.empty());
  auto [got, err] = carol.decrypt(alice, message);
  // Carol checks with Alice's signing key, so the forgery is InvalidMessage.
  EXPECT_EQ(err.code, uint32_t(SignalErrorCodeInvalidMessage));
  EXPECT_EQ(got, "");
}

TEST_F(Group, DistributionDescribesTheStoredStateWithoutStartingANewOne) {
  auto describe = [](const Bytes& skdm) {
    SignalSenderKeyDistributionMessage* m = nullptr;
    EXPECT_EQ(take(signal_sender_key_distribution_message_deserialize(&m, borrow(skdm))).code, 0u);
    uint32_t chain = 0, iteration = 0;
    SignalUuid id{};
    EXPECT_EQ(take(signal_sender_key_distribution_message_get_chain_id(&chain, m)).code, 0u);
    EXPECT_EQ(take(signal_sender_key_distribution_message_get_iteration(&iteration, m)).code, 0u);
    EXPECT_EQ(take(signal_sender_key_distribution_message_get_distribution_id(&id, m)).code, 0u);
    EXPECT_EQ(Bytes(id.bytes, id.bytes + 16), Bytes(kGroup.bytes, kGroup.bytes + 16));
    signal_sender_key_distribution_message_destroy(m);
    return std::pair{chain, iteration};
  };
  const auto first = describe(alice.distribution());
  // Creating the first distribution stores a state once; asking again reads it without storing.
  EXPECT_EQ(alice.stores, 1);
  const auto again = describe(alice.distribution());
  EXPECT_EQ(alice.stores, 1);  // nothing new stored
  EXPECT_EQ(again, first);
  alice.encrypt("one");
  alice.encrypt("two");
  const auto later = describe(alice.distribution());
  EXPECT_EQ(later.first, first.first);
  // Two encrypts later, the chain id is the same and the iteration is 2 higher.
  EXPECT_EQ(later.second, first.second + 2);

  // A member joining late starts at the described iteration: it reads what comes next.
  carol.process(alice, alice.distribution());
  EXPECT_EQ(carol.decrypt(alice, alice.encrypt("three")).first, "three");
}

TEST_F(Group, ProcessingTheSameDistributionAgainKeepsTheKeysItHolds) {
  const Bytes skdm = alice.distribution();
  bob.process(alice, skdm);
  const Bytes m0 = alice.encrypt("zero");
  const Bytes m1 = alice.encrypt("one");
  // Decrypting m1 first leaves m0's key stored.
  EXPECT_EQ(bob.decrypt(alice, m1).first, "one");  // keeps the key of m0
  const auto before = bob.records;
  EXPECT_EQ(bob.process(alice, skdm).code, 0u);
  // Processing the same message again must leave Bob's stored bytes unchanged, so m0 still
  // decrypts.
  EXPECT_EQ(bob.records, before);
  EXPECT_EQ(bob.decrypt(alice, m0).first, "zero");
}

TEST_F(Group, ANewChainOfTheSameSenderIsAddedBesideTheOldOne) {
  const Bytes old_skdm = alice.distribution();
  bob.process(alice, old_skdm);
  const Bytes old_message = alice.encrypt("old chain");
  // Alice loses her state and creates a new chain; Bob must keep both chains, since the old
  // message still decrypts.
  alice.records.clear();  // Alice starts afresh under the same distribution id
  bob.process(alice, alice.distribution());
  EXPECT_EQ(bob.decrypt(alice, alice.encrypt("new chain")).first, "new chain");
  EXPECT_EQ(bob.decrypt(alice, old_message).first, "old chain");
}

TEST_F(Group, AFailingStoreGivesTheCallbackError) {
  const Bytes skdm = alice.distribution();
  bob.fail_stores = true;
  // A failing store in process, a failing load in decrypt and a failing store in decrypt each give
  // CallbackError.
  EXPECT_EQ(bob.process(alice, skdm).code, uint32_t(SignalErrorCodeCallbackError));
  bob.fail_stores = false;
  bob.process(alice, skdm);
  const Bytes m = alice.encrypt("x");
  bob.fail_loads = true;
  EXPECT_EQ(bob.decrypt(alice, m).second.code, uint32_t(SignalErrorCodeCallbackError));
  bob.fail_loads = false;
  bob.fail_stores = true;
  EXPECT_EQ(bob.decrypt(alice, m).second.code, uint32_t(SignalErrorCodeCallbackError));
  bob.fail_stores = false;
  // The failed store wrote nothing, so the message was never marked as read.
  EXPECT_EQ(bob.decrypt(alice, m).first, "x");  // the failed write changed nothing
}

TEST(SenderKeyRecord, SerializesCanonicallyAndParsesStrictly) {
  Member alice{"9d0652a3-dcc3-4d11-975f-74d61598733f"};
  Member bob{"e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d11"};
  bob.process(alice, alice.distribution());
  std::vector<Bytes> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(alice.encrypt("m"));
  // Decrypting message 3 first leaves Bob with the keys of 0 to 2, so his record has kept keys in
  // it.
  bob.decrypt(alice, sent[3]);  // Bob keeps three message keys
  for (const auto* m : {&alice, &bob}) {
    const Bytes rec = m->records.begin()->second;
    SignalSenderKeyRecord* r = nullptr;
    OK(signal_sender_key_record_deserialize(&r, borrow(rec)));
    SignalOwnedBuffer b{};
    OK(signal_sender_key_record_serialize(&b, r));
    EXPECT_EQ(take(b), rec);
    signal_sender_key_record_destroy(r);
    Bytes longer = rec;
    longer.push_back(0);
    Bytes shorter(rec.begin(), rec.end() - 1);
    // One byte extra, one byte short and empty are each InvalidSerialization with no object.
    for (const Bytes& bad : {longer, shorter, Bytes{}}) {
      r = nullptr;
      EXPECT_EQ(take(signal_sender_key_record_deserialize(&r, borrow(bad))).code,
                uint32_t(SignalErrorCodeInvalidSerialization));
      EXPECT_EQ(r, nullptr);
    }
  }
}

// ---- the cipher's limits, inside the library ----

struct MemoryStore final : brimsel::native::SenderKeyStoreI {
  // Keyed by name and distribution id only, with the device ignored; mutable because the
  // interface's methods are const.
  mutable std::map<std::pair<std::string, brimsel::native::DistributionId>, Bytes> records;
  std::optional<brimsel::native::SenderKeyRecord> load(const brimsel::native::ProtocolAddress& a,
                                                        const brimsel::native::DistributionId& id) const override {
    auto it = records.find({a.name(), id});
    if (it == records.end()) return std::nullopt;
    return brimsel::native::SenderKeyRecord::deserialize(it->second);
  }
  void store(const brimsel::native::ProtocolAddress& a, const brimsel::native::DistributionId& id,
             const brimsel::native::SenderKeyRecord& r) const override {
    records[{a.name(), id}] = r.serialize();
  }
};

Bytes plain(const brimsel::native::SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

TEST(GroupCipher, RefusesAMessageTooFarAhead) {
  using namespace brimsel::native;
  const ProtocolAddress alice("alice", 1);
  const DistributionId id{};
  MemoryStore a, b;
  group::process_distribution(b, alice, group::create_distribution(a, alice, id));
  auto rec = *a.load(alice, id);
  // Moves Alice's stored chain to iteration kMaxSenderKeyForwardJump + 1 while Bob's state stays
  // where the distribution left it.
  rec.states.front().iteration = kMaxSenderKeyForwardJump + 1;
  a.store(alice, id, rec);
  const Bytes ahead = group::encrypt(a, alice, id, Bytes{1});
  try {
    group::decrypt(b, alice, ahead);
    ADD_FAILURE() << "decrypted a message too far ahead";
  } catch (const Error& e) {
    // The refusal must be InvalidMessage with "too far" in its text; reaching the line before the
    // catch fails the test.
    EXPECT_EQ(e.code(), SignalErrorCodeInvalidMessage);
    EXPECT_NE(std::string(e.what()).find("too far"), std::string::npos) << e.what();
  }
}

TEST(GroupCipher, KeepsOnlyTheMostRecentSkippedKeys) {
  using namespace brimsel::native;
  const ProtocolAddress alice("alice", 1);
  const DistributionId id{};
  MemoryStore a, b;
  group::process_distribution(b, alice, group::create_distribution(a, alice, id));
  // Messages 0 to total are sent. Decrypting the last first leaves total =
  // kMaxSenderKeySkippedKeys + 100 skipped keys, of which only the most recent
  // kMaxSenderKeySkippedKeys may stay, so the test expects messages 0 to 99 to lose theirs.
  const uint32_t total = kMaxSenderKeySkippedKeys + 100;
  std::vector<Bytes> sent;
  for (uint32_t i = 0; i < total + 1; ++i) sent.push_back(group::encrypt(a, alice, id, Bytes{uint8_t(i)}));
  EXPECT_EQ(plain(group::decrypt(b, alice, sent[total])), Bytes{uint8_t(total)});
  EXPECT_EQ(b.load(alice, id)->states.front().skipped.size(), kMaxSenderKeySkippedKeys);
  try {
    // Message 99's key was dropped, so it reads as DuplicatedMessage; message 100 is the oldest
    // one kept and still decrypts.
    group::decrypt(b, alice, sent[99]);
    ADD_FAILURE() << "a dropped key was still there";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SignalErrorCodeDuplicatedMessage);
  }
  EXPECT_EQ(plain(group::decrypt(b, alice, sent[100])), Bytes{uint8_t(100)});
}

}  // namespace
