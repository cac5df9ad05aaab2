// The one-to-one cipher through the binding: store callbacks carry the operation's context, a failing store
// method's own error comes back, records cross in both directions with the right owner, and the log hook.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "sardeq/logging.h"
#include "sardeq/sessioncipher.h"
#include "sardeq/storeutil.h"

namespace {

using brimsel::Bytes;
using brimsel::Context;
using brimsel::Error;
using namespace sardeq;

// Context key whose value each store callback records, so a test can check that every callback got
// the caller's context and not a fresh one.
const brimsel::ContextKey<std::string> kMarker{"test marker"};
// Sentinel wrapped by every injected store failure; tests match it with brimsel::is to show that
// the error returned is the failing store's own and not one from the library.
const brimsel::Sentinel ErrStoreBroken{"store is broken"};

// Unwraps a Result. On an error it logs a gtest failure with the message and then aborts, because
// every caller goes on to use the value; the abort ends the whole test binary, not only the
// current test.
template <class T>
T must(brimsel::Result<T> r) {
  // The message is built only when there is an error, since error() may not be read on a value.
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
  if (!r) std::abort();
  return std::move(*r);
}

// Every store of one device, in memory, keeping serialized records.
class MemoryStores : public SessionStore,
                     public IdentityKeyStore,
                     public PreKeyStore,
                     public SignedPreKeyStore,
                     public KyberPreKeyStore {
 public:
  // The service-id string goes through ServiceIDFromString (both a bare UUID and a "PNI:"-prefixed
  // one are used below), and an identity key pair is generated once per device and shared, so each
  // GetIdentityKeyPair call hands back the same pair.
  MemoryStores(std::string aci, uint32_t registrationID)
      : id(must(ServiceIDFromString(aci))),
        registration(registrationID),
        pair(std::make_shared<const IdentityKeyPair>(must(GenerateIdentityKeyPair()))) {}

  ServiceID id;
  uint32_t registration;
  std::shared_ptr<const IdentityKeyPair> pair;
  // Sessions are keyed by the "name.device" string from key(); every record map holds serialized
  // bytes, so each load deserializes a new object, much as a persistent store would.
  std::map<std::string, Bytes> sessions;
  std::map<ServiceID, Bytes> identities;
  std::map<uint32_t, Bytes> preKeys, signedPreKeys, kyberPreKeys;
  // Ids in the order MarkKyberPreKeyUsed was called; the Kyber record itself stays in
  // kyberPreKeys.
  std::vector<uint32_t> kyberUsed;
  // Name of every store method called, in call order, including calls that were made to fail.
  std::vector<std::string> calls;
  std::vector<std::string> markers;  // the marker value of the context of each store call
  // Name of the one store method that should fail; the default empty string matches no method, so
  // nothing fails.
  std::string failOn;

  // Every device here uses device id 1, and that same device number is also what publish puts in
  // its bundle.
  Address address() const { return must(id.Address(1)); }

  // Called first by every override: it records the call and the context's marker ("" when the key
  // is absent), then returns an error wrapping ErrStoreBroken if failOn names this method, so a
  // failing method changes no state. For "LoadSession" the message is exactly "store LoadSession
  // failed", which FailingStoreReturnsItsOwnError checks.
  Error note(const Context& ctx, const std::string& what) {
    calls.push_back(what);
    const std::string* m = ctx.value(kMarker);
    markers.push_back(m ? *m : "");
    if (failOn == what) return Error::withCause("store " + what + " failed", ErrStoreBroken);
    return {};
  }

  // No record for the address is an empty optional, not an error, which is how the library learns
  // that there is no session yet.
  brimsel::Result<std::optional<SessionRecord>> LoadSession(const Context& ctx, const Address& a) override {
    if (auto e = note(ctx, "LoadSession")) return std::unexpected(e);
    auto it = sessions.find(key(a));
    if (it == sessions.end()) return std::optional<SessionRecord>();
    return std::optional<SessionRecord>(must(DeserializeSessionRecord(it->second)));
  }
  Error StoreSession(const Context& ctx, const Address& a, const SessionRecord& r) override {
    if (auto e = note(ctx, "StoreSession")) return e;
    sessions[key(a)] = must(r.Serialize());
    return {};
  }
  brimsel::Result<std::optional<IdentityKey>> GetIdentityKey(const Context& ctx, const ServiceID& s) override {
    if (auto e = note(ctx, "GetIdentityKey")) return std::unexpected(e);
    auto it = identities.find(s);
    if (it == identities.end()) return std::optional<IdentityKey>();
    return std::optional<IdentityKey>(must(DeserializeIdentityKey(it->second)));
  }
  brimsel::Result<std::shared_ptr<const IdentityKeyPair>> GetIdentityKeyPair(const Context& ctx) override {
    if (auto e = note(ctx, "GetIdentityKeyPair")) return std::unexpected(e);
    return pair;
  }
  brimsel::Result<uint32_t> GetLocalRegistrationID(const Context& ctx) override {
    if (auto e = note(ctx, "GetLocalRegistrationID")) return std::unexpected(e);
    return registration;
  }
  // Trusts every key once the call is recorded, so identity checks never stop a test.
  brimsel::Result<bool> IsTrustedIdentity(const Context& ctx, const ServiceID&, const IdentityKey&,
                                          sardeq::SignalDirection) override {
    if (auto e = note(ctx, "IsTrustedIdentity")) return std::unexpected(e);
    return true;
  }
  // Returns true only when a different key was already saved for s. A first save, or saving the
  // same bytes again, returns false.
  brimsel::Result<bool> SaveIdentityKey(const Context& ctx, const ServiceID& s, const IdentityKey& k) override {
    if (auto e = note(ctx, "SaveIdentityKey")) return std::unexpected(e);
    const Bytes b = must(k.Serialize());
    auto it = identities.find(s);
    const bool replaced = it != identities.end() && it->second != b;
    identities[s] = b;
    return replaced;
  }
  brimsel::Result<std::optional<PreKeyRecord>> LoadPreKey(const Context& ctx, uint32_t id) override {
    if (auto e = note(ctx, "LoadPreKey")) return std::unexpected(e);
    auto it = preKeys.find(id);
    if (it == preKeys.end()) return std::optional<PreKeyRecord>();
    return std::optional<PreKeyRecord>(must(DeserializePreKeyRecord(it->second)));
  }
  // Erasing an id that is not there does nothing and still succeeds.
  Error RemovePreKey(const Context& ctx, uint32_t id) override {
    if (auto e = note(ctx, "RemovePreKey")) return e;
    preKeys.erase(id);
    return {};
  }
  Error StorePreKey(const Context& ctx, uint32_t id, const PreKeyRecord& r) override {
    if (auto e = note(ctx, "StorePreKey")) return e;
    preKeys[id] = must(r.Serialize());
    return {};
  }
  brimsel::Result<std::optional<SignedPreKeyRecord>> LoadSignedPreKey(const Context& ctx, uint32_t id) override {
    if (auto e = note(ctx, "LoadSignedPreKey")) return std::unexpected(e);
    auto it = signedPreKeys.find(id);
    if (it == signedPreKeys.end()) return std::optional<SignedPreKeyRecord>();
    return std::optional<SignedPreKeyRecord>(must(DeserializeSignedPreKeyRecord(it->second)));
  }
  Error StoreSignedPreKey(const Context& ctx, uint32_t id, const SignedPreKeyRecord& r) override {
    if (auto e = note(ctx, "StoreSignedPreKey")) return e;
    signedPreKeys[id] = must(r.Serialize());
    return {};
  }
  brimsel::Result<std::optional<KyberPreKeyRecord>> LoadKyberPreKey(const Context& ctx, uint32_t id) override {
    if (auto e = note(ctx, "LoadKyberPreKey")) return std::unexpected(e);
    auto it = kyberPreKeys.find(id);
    if (it == kyberPreKeys.end()) return std::optional<KyberPreKeyRecord>();
    return std::optional<KyberPreKeyRecord>(must(DeserializeKyberPreKeyRecord(it->second)));
  }
  Error MarkKyberPreKeyUsed(const Context& ctx, uint32_t id) override {
    if (auto e = note(ctx, "MarkKyberPreKeyUsed")) return e;
    kyberUsed.push_back(id);
    return {};
  }
  Error StoreKyberPreKey(const Context& ctx, uint32_t id, const KyberPreKeyRecord& r) override {
    if (auto e = note(ctx, "StoreKyberPreKey")) return e;
    kyberPreKeys[id] = must(r.Serialize());
    return {};
  }

  // Publishes a signed pre-key (id 3), a Kyber pre-key (id 11) and, when asked, a one-time pre-key (id 7).
  PreKeyBundle publish(bool oneTime) {
    // One creation time for both records; CreationTimesKeepWholeMilliseconds shows that it is kept
    // to whole milliseconds.
    const auto t = std::chrono::system_clock::now();
    PrivateKey spk = must(GeneratePrivateKey());
    PublicKey spkPub = std::move(*must(spk.GetPublicKey()));
    // The signed pre-key's public key is signed with this device's identity private key, so the
    // bundle's signature checks against the identity key it carries.
    const Bytes spkSig = must(pair->privateKey.Sign(must(spkPub.Serialize())));
    signedPreKeys[3] = must(must(NewSignedPreKeyRecordFromPrivateKey(3, t, spk, spkSig)).Serialize());
    KyberKeyPair kyber = must(KyberKeyPairGenerate());
    KyberPublicKey kyberPub = must(kyber.GetPublicKey());
    const Bytes kyberSig = must(pair->privateKey.Sign(must(kyberPub.Serialize())));
    kyberPreKeys[11] = must(must(NewKyberPreKeyRecord(11, t, kyber, kyberSig)).Serialize());
    // Left empty when oneTime is false. Id 7 is still passed, but with no key the binding drops
    // it, and the resulting message has no pre-key id.
    std::optional<PublicKey> opkPub;
    if (oneTime) {
      PrivateKey opk = must(GeneratePrivateKey());
      PreKeyRecord rec = must(NewPreKeyRecordFromPrivateKey(7, opk));
      preKeys[7] = must(rec.Serialize());
      opkPub = must(rec.GetPublicKey());
    }
    // The registration id here is the one the receiving side later reads back from the session
    // record as the remote registration id (2 for bob in RecordsAndMessagesAccessors).
    return must(NewPreKeyBundle(registration, 1, 7, opkPub, 3, spkPub, spkSig, 11, std::optional<KyberPublicKey>(std::move(kyberPub)), kyberSig,
                                must(pair->GetIdentityKey())));
  }

 private:
  // For a name N on device 1 the key is "N.1"; sessions with two devices of one name keep apart.
  static std::string key(const Address& a) { return must(a.Name()) + "." + std::to_string(must(a.DeviceID())); }
};

// What crosses between devices; type picks the deserializer in receive.
struct Wire {
  CiphertextMessageType type;
  Bytes bytes;
};

// The sender's stores serve as both session and identity store. With no session for the recipient,
// Encrypt fails and must aborts.
Wire send(const Context& ctx, MemoryStores& from, MemoryStores& to, const std::string& text) {
  const Bytes pt(text.begin(), text.end());
  CiphertextMessage m = must(Encrypt(ctx, pt, to.address(), from.address(), from, from));
  return Wire{must(m.MessageType()), must(m.Serialize())};
}

// A PreKey message may create the session and use the one-time, signed and Kyber pre-keys, so all
// five store roles are passed; a Whisper message needs only the session and identity roles. The
// Result is returned as it is, so tests can inspect failures.
brimsel::Result<Bytes> receive(const Context& ctx, MemoryStores& at, MemoryStores& from, const Wire& w) {
  if (w.type == CiphertextMessageType::PreKey) {
    PreKeyMessage m = must(DeserializePreKeyMessage(w.bytes));
    return DecryptPreKey(ctx, m, from.address(), at.address(), at, at, at, at, at);
  }
  Message m = must(DeserializeMessage(w.bytes));
  return Decrypt(ctx, m, from.address(), at.address(), at, at);
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(SessionCipher, BothWaysWithStoresSeeingTheOperationsContext) {
  // Every store call in this test should see the marker "op" through this context.
  const Context ctx = Context::background().with(kMarker, std::string("op"));
  MemoryStores alice("aaaaaaaa-0000-4000-8000-000000000001", 101);
  // Bob is named by a PNI-prefixed string; only alice's side holds a plain ACI.
  MemoryStores bob("PNI:bbbbbbbb-0000-4000-8000-000000000002", 202);
  {
    PreKeyBundle bundle = bob.publish(true);
    // A false Error means success; afterwards alice holds a session with bob, but bob has none
    // yet.
    ASSERT_FALSE(ProcessPreKeyBundle(ctx, bundle, bob.address(), alice.address(), alice, alice));
  }
  // Bob has not yet answered, so alice's first message carries her pre-key material as a PreKey
  // message.
  Wire first = send(ctx, alice, bob, "bonjour");
  EXPECT_EQ(first.type, CiphertextMessageType::PreKey);
  {
    PreKeyMessage m = must(DeserializePreKeyMessage(first.bytes));
    EXPECT_EQ(must(m.GetPreKeyID()), std::optional<uint32_t>(7));
    EXPECT_EQ(must(m.GetSignedPreKeyID()), 3u);
    // 101 is alice's registration id, which the message carries to bob.
    EXPECT_EQ(must(m.GetRegistrationID()), 101u);
    EXPECT_TRUE(must(must(m.GetIdentityKey()).Equal(must(alice.pair->GetIdentityKey()))));
  }
  // Decrypting creates bob's session and uses up his pre-keys.
  EXPECT_EQ(text(must(receive(ctx, bob, alice, first))), "bonjour");
  // The Kyber store is told the Kyber pre-key's id, not the signed pre-key's.
  EXPECT_EQ(bob.kyberUsed, std::vector<uint32_t>{11});
  // The one-time pre-key 7 is removed once used, so it cannot start a second session.
  EXPECT_EQ(bob.preKeys.count(7), 0u);
  EXPECT_EQ(text(must(receive(ctx, alice, bob, send(ctx, bob, alice, "salut")))), "salut");
  // Once alice has decrypted bob's reply, her session is confirmed and her next message is a plain
  // Whisper message.
  Wire later = send(ctx, alice, bob, "ça va ?");
  EXPECT_EQ(later.type, CiphertextMessageType::Whisper);
  EXPECT_EQ(text(must(receive(ctx, bob, alice, later))), "ça va ?");

  // Both devices had store calls, and each one saw the operation's context.
  for (const auto* s : {&alice, &bob}) {
    EXPECT_FALSE(s->markers.empty());
    for (const auto& m : s->markers) EXPECT_EQ(m, "op");
  }
  // No store stays registered with the binding once the calls have returned.
  EXPECT_EQ(detail::registeredStores(), 0u);

  // The shared identity pair is still the store's after all those operations.
  EXPECT_TRUE(alice.pair->publicKey.has_value());
  EXPECT_TRUE(must(alice.pair->Serialize()).size() > 0);

  // A replay is refused with the library's text.
  auto replay = receive(ctx, bob, alice, later);
  // The counter of `later` was used when it was first decrypted, so decrypting the same bytes
  // again fails.
  ASSERT_FALSE(replay.has_value());
  EXPECT_NE(replay.error().message().find("message with old counter"), std::string::npos);
  EXPECT_TRUE(Is(replay.error(), ErrorCode::DuplicatedMessage));
}

// Carol never published a bundle, so alice has no session to encrypt with.
TEST(SessionCipher, NoSessionIsCode80) {
  const Context ctx;
  MemoryStores alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  MemoryStores carol("cccccccc-0000-4000-8000-000000000003", 3);
  auto r = Encrypt(ctx, Bytes{1, 2, 3}, carol.address(), alice.address(), alice, alice);
  ASSERT_FALSE(r.has_value());
  // The code is still found after the error is wrapped once more, so callers may add their own
  // context.
  EXPECT_TRUE(Is(brimsel::wrap("failed to encrypt", r.error()), ErrorCode::SessionNotFound));
  EXPECT_EQ(detail::registeredStores(), 0u);
}

TEST(SessionCipher, FailingStoreReturnsItsOwnError) {
  const Context ctx;
  // Each name is a store method that bob's decryption of a first PreKey message calls; every round
  // builds fresh devices, so one failure cannot leave state for the next.
  for (const char* which : {"LoadSession", "GetIdentityKeyPair", "IsTrustedIdentity", "SaveIdentityKey",
                            "StoreSession", "RemovePreKey", "MarkKyberPreKeyUsed", "LoadKyberPreKey"}) {
    MemoryStores alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
    MemoryStores bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
    PreKeyBundle bundle = bob.publish(true);
    ASSERT_FALSE(ProcessPreKeyBundle(ctx, bundle, bob.address(), alice.address(), alice, alice));
    Wire w = send(ctx, alice, bob, "x");
    // Set only after alice has encrypted, so only bob's receiving side fails.
    bob.failOn = which;
    auto r = receive(ctx, bob, alice, w);
    ASSERT_FALSE(r.has_value()) << which;
    EXPECT_TRUE(brimsel::is(r.error(), ErrStoreBroken)) << which << ": " << r.error().message();
    // The message comes back word for word, with no prefix added by the binding.
    EXPECT_EQ(r.error().message(), std::string("store ") + which + " failed");
    // The store's error is not turned into a library SignalError.
    EXPECT_EQ(brimsel::as<SignalError>(r.error()), nullptr) << which;
    EXPECT_EQ(detail::registeredStores(), 0u);
  }
}

TEST(SessionCipher, BundleWithoutOptionalKeys) {
  MemoryStores bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
  PrivateKey spk = must(GeneratePrivateKey());
  PublicKey spkPub = std::move(*must(spk.GetPublicKey()));
  PrivateKey other = must(GeneratePrivateKey());
  std::optional<PublicKey> otherPub = must(other.GetPublicKey());
  KyberKeyPair kyber = must(KyberKeyPairGenerate());
  std::optional<KyberPublicKey> none;
  // Ids and a signature given with absent keys are not passed on.
  const Bytes spkSig = must(bob.pair->privateKey.Sign(must(spkPub.Serialize())));
  // Neither a one-time key nor a Kyber key is given, while the ids 5 and 9 and a 64-byte Kyber
  // signature are still passed.
  PreKeyBundle b = must(NewPreKeyBundle(2, 1, 5, std::nullopt, 3, spkPub, spkSig, 9, none, Bytes(64, 2),
                                        must(bob.pair->GetIdentityKey())));
  uint32_t id = 0;
  // Read through the library's C interface to see what the binding really passed on: the pre-key
  // id is NoKeyID, not 5.
  ASSERT_EQ(signal_pre_key_bundle_get_pre_key_id(&id, detail::Native::get(b)), nullptr);
  EXPECT_EQ(id, NoKeyID);
  ASSERT_EQ(signal_pre_key_bundle_get_kyber_pre_key_id(&id, detail::Native::get(b)), nullptr);
  EXPECT_EQ(id, NoKeyID);
  SignalOwnedBuffer sig{};
  ASSERT_EQ(signal_pre_key_bundle_get_kyber_pre_key_signature(&sig, detail::Native::get(b)), nullptr);
  // The Kyber signature was dropped together with its missing key, so it has length zero.
  EXPECT_EQ(sig.length, 0u);
  EXPECT_TRUE(must(must(b.GetIdentityKey()).Equal(must(bob.pair->GetIdentityKey()))));

  // The library refuses such a bundle for a session: no post-quantum secret.
  MemoryStores alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  // The library refuses the bundle with InvalidKey, and no session is stored.
  auto err = ProcessPreKeyBundle(Context(), b, bob.address(), alice.address(), alice, alice);
  EXPECT_TRUE(Is(err, ErrorCode::InvalidKey)) << err.message();
  EXPECT_TRUE(alice.sessions.empty());
}

TEST(SessionCipher, RecordsAndMessagesAccessors) {
  const Context ctx;
  MemoryStores alice("aaaaaaaa-0000-4000-8000-000000000001", 1);
  MemoryStores bob("bbbbbbbb-0000-4000-8000-000000000002", 2);
  // Without a one-time pre-key the message has no pre-key id, as checked below.
  PreKeyBundle bundle = bob.publish(false);
  ASSERT_FALSE(ProcessPreKeyBundle(ctx, bundle, bob.address(), alice.address(), alice, alice));
  Wire w = send(ctx, alice, bob, "x");
  PreKeyMessage pm = must(DeserializePreKeyMessage(w.bytes));
  EXPECT_EQ(must(pm.GetPreKeyID()), std::nullopt);
  EXPECT_EQ(must(pm.GetVersion()), 4u);
  EXPECT_TRUE(must(pm.GetBaseKey()).has_value());
  Message inner = must(pm.GetSignalMessage());
  // The first message of a new session has counter 0.
  EXPECT_EQ(must(inner.GetCounter()), 0u);
  EXPECT_EQ(must(inner.GetMessageVersion()), 4u);
  EXPECT_FALSE(must(inner.GetBody()).empty());

  // Alice's only session, the one with bob, read back from its stored bytes.
  SessionRecord rec = must(DeserializeSessionRecord(alice.sessions.begin()->second));
  EXPECT_TRUE(must(rec.HasCurrentState()));
  EXPECT_EQ(must(rec.GetRemoteRegistrationID()), 2u);
  EXPECT_EQ(must(rec.GetLocalRegistrationID()), 1u);
  // An absent key matches nothing, and a null record matches nothing either.
  EXPECT_FALSE(must(rec.CurrentRatchetKeyMatches(std::optional<PublicKey>())));
  EXPECT_FALSE(must(CurrentRatchetKeyMatches(nullptr, must(pm.GetBaseKey()))));
  // A retry request for the message names its ratchet key, which is the current one of alice's session.
  DecryptionErrorMessage dem =
      must(DecryptionErrorMessageForOriginalMessage(w.bytes, CiphertextMessageType::PreKey, 77, 1));
  // The retry request carries the timestamp 77 and device 1 it was built with, and its ratchet key
  // is the one alice's session currently uses.
  EXPECT_EQ(must(dem.GetTimestamp()), 77u);
  EXPECT_EQ(must(dem.GetDeviceID()), 1u);
  EXPECT_TRUE(must(rec.CurrentRatchetKeyMatches(must(dem.GetRatchetKey()))));
  SessionRecord copy = must(rec.Clone());
  // Archiving the clone's state leaves the original record untouched, so rec still has its current
  // state and the clone no longer matches the key.
  ASSERT_FALSE(copy.ArchiveCurrentState());
  EXPECT_FALSE(must(copy.HasCurrentState()));
  EXPECT_TRUE(must(rec.HasCurrentState()));
  EXPECT_FALSE(must(copy.CurrentRatchetKeyMatches(must(dem.GetRatchetKey()))));

  PlaintextContent pc = must(PlaintextContentFromDecryptionErrorMessage(dem));
  // The plaintext content's body is the serialized retry request, so the receiver can read the
  // request back from it.
  EXPECT_EQ(must(pc.GetBody()), must(dem.Serialize()));
  CiphertextMessage cm = must(NewCiphertextMessage(pc));
  EXPECT_EQ(must(cm.MessageType()), CiphertextMessageType::Plaintext);
  DecryptionErrorMessage back = must(DeserializeDecryptionErrorMessage(must(pc.GetBody())));
  EXPECT_EQ(must(back.GetTimestamp()), 77u);
}

TEST(SessionCipher, CreationTimesKeepWholeMilliseconds) {
  using namespace std::chrono;
  // 1700000000 s plus 999999 µs; the record keeps 999 ms and drops the extra 999 µs.
  const auto t = system_clock::time_point(seconds(1700000000)) + microseconds(999999);
  PrivateKey k = must(GeneratePrivateKey());
  SignedPreKeyRecord r = must(NewSignedPreKeyRecordFromPrivateKey(9, t, k, Bytes(64, 0)));
  EXPECT_EQ(must(r.GetTimestamp()), system_clock::time_point(seconds(1700000000)) + milliseconds(999));
  SignedPreKeyRecord again = must(DeserializeSignedPreKeyRecord(must(r.Serialize())));
  EXPECT_EQ(must(again.GetID()), 9u);
  EXPECT_EQ(must(again.GetSignature()), Bytes(64, 0));
  KyberPreKeyRecord kr = must(NewKyberPreKeyRecord(4, t, must(KyberKeyPairGenerate()), Bytes(64, 5)));
  EXPECT_EQ(must(kr.GetTimestamp()), system_clock::time_point(seconds(1700000000)) + milliseconds(999));
  // The serialized Kyber public key length is pinned at 1569 bytes.
  EXPECT_EQ(must(must(kr.GetPublicKey()).Serialize()).size(), 1569u);
  // A signature of the wrong length is refused.
  auto bad = NewSignedPreKeyRecordFromPrivateKey(9, t, k, Bytes(63, 0));
  // A 63-byte signature is refused with InvalidSignature, while 64 bytes were accepted above.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrorCode::InvalidSignature));
}

// Keeps each library log line; Log and the test's reads take mu, so lines logged from another
// thread are safe to read.
class RecordingLogger : public sardeq::Logger {
 public:
  struct Line {
    LogLevel level;
    std::string file;
    uint32_t line;
    std::string message;
  };
  void Destroy() override {}
  void Flush() override {}
  void Log(LogLevel level, std::string_view file, uint32_t line, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.push_back(Line{level, std::string(file), line, std::string(message)});
  }
  std::mutex mu;
  std::vector<Line> lines;
};

TEST(LogHook, LibraryLinesReachTheInstalledLoggerOnce) {
  auto rec = std::make_shared<RecordingLogger>();
  // The first install succeeds; a second one is refused, and the first logger stays in place.
  ASSERT_TRUE(InitLogger(LogLevel::Info, rec));
  EXPECT_FALSE(InitLogger(LogLevel::Trace, std::make_shared<RecordingLogger>()));
  // Level 2 arrives as Warn. Level 4 is above the installed Info level, so only one line is
  // recorded.
  signal_testing_log(2, "attention");
  signal_testing_log(4, "too detailed");  // above the installed level
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->lines.size(), 1u);
  EXPECT_EQ(rec->lines[0].level, LogLevel::Warn);
  EXPECT_EQ(rec->lines[0].message, "attention");
  // The file and line are the native library's own source location, not the caller's.
  EXPECT_NE(rec->lines[0].file.find("native/"), std::string::npos);
  EXPECT_GT(rec->lines[0].line, 0u);
}

TEST(LogHook, StructuredLoggerWritesLevelAndFields) {
  auto sink = std::make_shared<brimsel::MemoryLogSink>();
  // With the sink at Trace, even the Trace line is written.
  auto logger = NewStructuredLogger(brimsel::Logger(sink, brimsel::LogLevel::Trace));
  logger->Log(LogLevel::Trace, "native/src/x.cpp", 12, "detail");
  logger->Log(LogLevel::Error, "native/src/y.cpp", 7, "broken");
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("detail"), std::string::npos);
  // Each line carries the fixed component field and the native file and line as key=value fields.
  EXPECT_NE(lines[0].find("component=brimsel_native"), std::string::npos);
  EXPECT_NE(lines[0].find("file=native/src/x.cpp"), std::string::npos);
  EXPECT_NE(lines[0].find("line=12"), std::string::npos);
  EXPECT_NE(lines[1].find("broken"), std::string::npos);
}

}  // namespace
