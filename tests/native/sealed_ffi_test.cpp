// Sealed sender through the C interface: identity stores given as callback tables, a sealed message for one
// device, and a multi-recipient message built from real sessions, split as the service does and opened at
// each device; what the library asks of the stores and the errors it reports.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "brimsel_native.h"
#include "brimsel_native_server/server.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace server = brimsel::native::server;

// The fixed time used for session setup and certificate checks, in milliseconds, as the one-day
// expiry of 86'400'000 added to it shows, so results never depend on the clock.
constexpr uint64_t kNow = 1'750'000'000'000ull;

// Reduces a returned error to its type code and frees it; a null pointer means success and gives
// 0, so every call is checked with one comparison against 0.
uint32_t code(SignalFfiError* e) {
  if (e == nullptr) return 0;
  const uint32_t c = signal_error_get_type(e);
  signal_error_free(e);
  return c;
}
// ASSERT_EQ returns from the enclosing function on failure, so this works only in functions
// returning void, such as tests and SetUp; the streamed text names the failing call.
#define OK(call) ASSERT_EQ(code(call), 0u) << #call

// The vector must outlive the call; an empty vector is passed as a null pointer of length 0.
SignalBorrowedBuffer borrow(const Bytes& b) { return {b.empty() ? nullptr : b.data(), b.size()}; }
// Copies a buffer the library allocated and hands it back to the library, so callers never free
// library buffers themselves.
Bytes owned(SignalOwnedBuffer b) {
  Bytes out(b.base, b.base + b.length);
  signal_free_buffer(b.base, b.length);
  return out;
}
// Consumes `a`: the name and device are read, formatted as name.device (bob2 gives its account
// name followed by ".2"), and the address is destroyed; the store callbacks rely on this to free
// the addresses they receive.
std::string address_key(SignalProtocolAddress* a) {
  const char* n = nullptr;
  uint32_t dev = 0;
  EXPECT_EQ(code(signal_address_get_name(&n, a)), 0u);
  EXPECT_EQ(code(signal_address_get_device_id(&dev, a)), 0u);
  std::string s = std::string(n) + "." + std::to_string(dev);
  signal_free_string(n);
  signal_address_destroy(a);
  return s;
}
// Only reads the key; the caller keeps ownership of `k`.
Bytes public_bytes(const SignalPublicKey* k) {
  SignalOwnedBuffer b{};
  EXPECT_EQ(code(signal_publickey_serialize(&b, k)), 0u);
  return owned(b);
}

// One device: identity keys, the identity keys it knows of others, and its sessions.
struct Device {
  std::string name;
  uint32_t device_id;
  uint32_t registration_id;
  SignalPrivateKey* identity_private = nullptr;
  SignalPublicKey* identity_public = nullptr;
  // identities is keyed by account name alone, sessions by name.device, so one stored identity
  // serves every device of an account while each device gets its own session.
  std::map<std::string, Bytes> identities, sessions;
  int pair_calls = 0;

  // Generates a fresh identity key pair; the Device owns both handles and frees them in its
  // destructor.
  Device(std::string n, uint32_t dev, uint32_t reg) : name(std::move(n)), device_id(dev), registration_id(reg) {
    EXPECT_EQ(code(signal_privatekey_generate(&identity_private)), 0u);
    EXPECT_EQ(code(signal_privatekey_get_public_key(&identity_public, identity_private)), 0u);
  }
  // Another device of the same account: devices of an account share its identity key.
  Device(const Device& account, uint32_t dev, uint32_t reg) : name(account.name), device_id(dev), registration_id(reg) {
    // Clones rather than sharing the handles, so each Device frees only its own copies and bob1
    // and bob2 can be destroyed independently.
    EXPECT_EQ(code(signal_privatekey_clone(&identity_private, account.identity_private)), 0u);
    EXPECT_EQ(code(signal_publickey_clone(&identity_public, account.identity_public)), 0u);
  }
  ~Device() {
    signal_privatekey_destroy(identity_private);
    signal_publickey_destroy(identity_public);
  }
  // Same name.device form that address_key produces, so tests can look up the sessions the library
  // stored.
  std::string key() const { return name + "." + std::to_string(device_id); }
  // Returns a new address that the caller must destroy.
  SignalProtocolAddress* address() const {
    SignalProtocolAddress* a = nullptr;
    EXPECT_EQ(code(signal_address_new(&a, name.c_str(), device_id)), 0u);
    return a;
  }
  // Both tables carry `this` as their context, so the Device must stay alive and in place for
  // every call that receives them.
  SignalIdentityKeyStore identity_table() { return {this, &get_pair, &get_reg, &get_identity, &save, &trusted, nullptr}; }
  SignalSessionStore session_table() { return {this, &load_session, &store_session, nullptr}; }

  static Device* self(void* c) { return static_cast<Device*>(c); }
  // Hands the library its own clones of both keys while the Device keeps the originals, and counts
  // the request.
  static int32_t get_pair(void* c, SignalIdentityKeyPairSlot* out) {
    auto* d = self(c);
    ++d->pair_calls;
    signal_privatekey_clone(&out->private_key, d->identity_private);
    signal_publickey_clone(&out->public_key, d->identity_public);
    return 0;
  }
  static int32_t get_reg(void* c, uint32_t* out) {
    *out = self(c)->registration_id;
    return 0;
  }
  // Strips the device number after the last '.', so bob2 finds the identity saved for bob1; with
  // no entry it returns 0 and leaves `out` as it was, and a stored key that fails to parse gives
  // -1.
  static int32_t get_identity(void* c, SignalPublicKey** out, SignalProtocolAddress* a) {
    auto* d = self(c);
    const std::string k = address_key(a);
    const std::string account = k.substr(0, k.rfind('.'));
    auto it = d->identities.find(account);
    if (it == d->identities.end()) return 0;
    return signal_publickey_deserialize(out, borrow(it->second)) == nullptr ? 0 : -1;
  }
  // Takes ownership of the key and, through address_key, of the address; overwrites any earlier
  // key for the account while always reporting that nothing was replaced.
  static int32_t save(void* c, uint8_t* replaced, SignalProtocolAddress* a, SignalPublicKey* key) {
    auto* d = self(c);
    const std::string k = address_key(a);
    d->identities[k.substr(0, k.rfind('.'))] = public_bytes(key);
    signal_publickey_destroy(key);
    *replaced = 0;
    return 0;
  }
  // Accepts every identity and frees the address and key it is given.
  static int32_t trusted(void*, uint8_t* out, SignalProtocolAddress* a, SignalPublicKey* key, uint32_t) {
    signal_address_destroy(a);
    signal_publickey_destroy(key);
    *out = 1;
    return 0;
  }
  // Looks up the exact name.device key; a missing session returns 0 with nothing set, an
  // unparsable one -1.
  static int32_t load_session(void* c, SignalSessionRecord** out, SignalProtocolAddress* a) {
    auto* d = self(c);
    auto it = d->sessions.find(address_key(a));
    if (it == d->sessions.end()) return 0;
    return signal_session_record_deserialize(out, borrow(it->second)) == nullptr ? 0 : -1;
  }
  // The record is destroyed whether or not serialization worked, and the entry is written even on
  // failure, with -1 returned afterwards.
  static int32_t store_session(void* c, SignalProtocolAddress* a, SignalSessionRecord* r) {
    auto* d = self(c);
    SignalOwnedBuffer b{};
    const bool ok = signal_session_record_serialize(&b, r) == nullptr;
    signal_session_record_destroy(r);
    d->sessions[address_key(a)] = owned(b);
    return ok ? 0 : -1;
  }

  // Opens a session with `to` from a bundle of its published keys.
  void open_session_with(Device& to) {
    // Builds what `to` would publish: a fresh signed pre-key and a Kyber pre-key, each signed with
    // to's identity private key over its serialized public bytes, and no one-time pre-key.
    SignalPrivateKey* spk = nullptr;
    SignalPublicKey* spk_pub = nullptr;
    SignalKyberKeyPair* kyber = nullptr;
    SignalKyberPublicKey* kyber_pub = nullptr;
    ASSERT_EQ(code(signal_privatekey_generate(&spk)), 0u);
    ASSERT_EQ(code(signal_privatekey_get_public_key(&spk_pub, spk)), 0u);
    ASSERT_EQ(code(signal_kyber_key_pair_generate(&kyber)), 0u);
    ASSERT_EQ(code(signal_kyber_key_pair_get_public_key(&kyber_pub, kyber)), 0u);
    SignalOwnedBuffer b{};
    const Bytes spk_bytes = public_bytes(spk_pub);
    ASSERT_EQ(code(signal_privatekey_sign(&b, to.identity_private, borrow(spk_bytes))), 0u);
    const Bytes spk_sig = owned(b);
    ASSERT_EQ(code(signal_kyber_public_key_serialize(&b, kyber_pub)), 0u);
    const Bytes kyber_bytes = owned(b);
    ASSERT_EQ(code(signal_privatekey_sign(&b, to.identity_private, borrow(kyber_bytes))), 0u);
    const Bytes kyber_sig = owned(b);
    SignalPreKeyBundle* bundle = nullptr;
    // SIGNAL_NO_KEY_ID with a null key leaves out the one-time pre-key; 1 and 2 are the ids given
    // to the signed and Kyber pre-keys.
    ASSERT_EQ(code(signal_pre_key_bundle_new(&bundle, to.registration_id, to.device_id, SIGNAL_NO_KEY_ID, nullptr, 1,
                                             spk_pub, borrow(spk_sig), 2, kyber_pub, borrow(kyber_sig),
                                             to.identity_public)),
              0u);
    auto sessions = session_table();
    auto ids = identity_table();
    SignalProtocolAddress* remote = to.address();
    SignalProtocolAddress* local = address();
    // Alice's tables receive the outcome: the new session under to.key() and to's identity under
    // its account, which the multi-recipient tests then read back from alice.sessions.
    EXPECT_EQ(code(signal_process_prekey_bundle(bundle, remote, local, &sessions, &ids, kNow)), 0u);
    // The private pre-key halves are destroyed here, so only Alice's side of each session exists;
    // the tests need no reply from `to`.
    signal_address_destroy(remote);
    signal_address_destroy(local);
    signal_pre_key_bundle_destroy(bundle);
    signal_kyber_public_key_destroy(kyber_pub);
    signal_kyber_key_pair_destroy(kyber);
    signal_publickey_destroy(spk_pub);
    signal_privatekey_destroy(spk);
  }
};

// Each test gets a fresh authority and four devices: bob2 is a second device of bob1's account
// sharing its identity key, carol is a separate account whose name has no '.', so the account
// split in get_identity keeps it whole.
struct SealedFfi : ::testing::Test {
  server::CertificateAuthority ca = server::CertificateAuthority::generate();
  Device alice{"9d0652a3-dcc3-4d11-975f-74d61598733f", 1, 101};
  Device bob1{"e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d11", 1, 201};
  Device bob2{bob1, 2, 202};
  Device carol{"PNI:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 4, 404};
  SignalPublicKey* root = nullptr;

  // The authority's trust root, parsed once per test, is what open_at validates certificates
  // against.
  void SetUp() override {
    OK(signal_publickey_deserialize(&root, borrow(ca.trust_root_public_key())));
  }
  void TearDown() override { signal_publickey_destroy(root); }

  // Issues a certificate naming d's account, device and identity key; the default expiry is one
  // day after kNow, so validating at kNow plus two days fails.
  SignalSenderCertificate* certificate(const Device& d, uint64_t expiry = kNow + 86'400'000) {
    auto issued = ca.issue({d.name, "+33612345678", d.device_id, public_bytes(d.identity_public), expiry});
    EXPECT_TRUE(issued.has_value());
    SignalSenderCertificate* c = nullptr;
    EXPECT_EQ(code(signal_sender_certificate_deserialize(&c, borrow(*issued))), 0u);
    return c;
  }

  // A content from alice with an inner message made by the group cipher's message type.
  SignalUnidentifiedSenderMessageContent* content(const Bytes& group_id = {}) {
    SignalCiphertextMessage* inner = inner_message();
    SignalSenderCertificate* cert = certificate(alice);
    SignalUnidentifiedSenderMessageContent* c = nullptr;
    EXPECT_EQ(code(signal_unidentified_sender_message_content_new(&c, inner, cert, SignalContentHintImplicit,
                                                                  borrow(group_id))),
              0u);
    signal_sender_certificate_destroy(cert);
    signal_ciphertext_message_destroy(inner);
    return c;
  }

  // A plaintext-content message (type 8), which needs no session.
  static SignalCiphertextMessage* inner_message() {
    SignalDecryptionErrorMessage* dem = nullptr;
    SignalPlaintextContent* pc = nullptr;
    SignalCiphertextMessage* out = nullptr;
    const Bytes original{1, 2, 3};
    EXPECT_EQ(code(signal_decryption_error_message_for_original_message(&dem, borrow(original), 7, 1234, 3)), 0u);
    EXPECT_EQ(code(signal_plaintext_content_from_decryption_error_message(&pc, dem)), 0u);
    EXPECT_EQ(code(signal_ciphertext_message_from_plaintext_content(&out, pc)), 0u);
    signal_plaintext_content_destroy(pc);
    signal_decryption_error_message_destroy(dem);
    return out;
  }
  static Bytes serialized(const SignalCiphertextMessage* m) {
    SignalOwnedBuffer b{};
    EXPECT_EQ(code(signal_ciphertext_message_serialize(&b, m)), 0u);
    return owned(b);
  }

  // Opens at `d`, checks the certificate and what it carries; returns the error code.
  uint32_t open_at(Device& d, const Bytes& sealed, uint64_t time = kNow) {
    auto ids = d.identity_table();
    SignalUnidentifiedSenderMessageContent* usmc = nullptr;
    if (uint32_t c = code(signal_sealed_session_cipher_decrypt_to_usmc(&usmc, borrow(sealed), &ids))) return c;
    SignalSenderCertificate* cert = nullptr;
    EXPECT_EQ(code(signal_unidentified_sender_message_content_get_sender_cert(&cert, usmc)), 0u);
    bool valid = false;
    // One trust root is passed, the fixture's `root`.
    EXPECT_EQ(code(signal_sender_certificate_validate(&valid, cert, &root, 1, time)), 0u);
    const char* uuid = nullptr;
    EXPECT_EQ(code(signal_sender_certificate_get_sender_uuid(&uuid, cert)), 0u);
    EXPECT_STREQ(uuid, alice.name.c_str());
    signal_free_string(uuid);
    uint8_t type = 0;
    EXPECT_EQ(code(signal_unidentified_sender_message_content_get_msg_type(&type, usmc)), 0u);
    EXPECT_EQ(type, SignalCiphertextMessageTypePlaintext);
    SignalOwnedBuffer b{};
    EXPECT_EQ(code(signal_unidentified_sender_message_content_get_contents(&b, usmc)), 0u);
    SignalCiphertextMessage* inner = inner_message();
    // The sealed contents must equal a freshly built inner message byte for byte.
    EXPECT_EQ(owned(b), serialized(inner));
    signal_ciphertext_message_destroy(inner);
    signal_sender_certificate_destroy(cert);
    signal_unidentified_sender_message_content_destroy(usmc);
    return valid ? 0 : SignalErrorCodeInvalidCertificate;
  }
};

TEST_F(SealedFfi, OneDeviceOpensWithItsKeysAndAValidCertificate) {
  // Alice needs bob1's identity in her store to seal for him; it is stored under the account name,
  // as get_identity looks it up.
  alice.identities[bob1.name] = public_bytes(bob1.identity_public);
  SignalUnidentifiedSenderMessageContent* c = content();
  auto ids = alice.identity_table();
  SignalProtocolAddress* to = bob1.address();
  SignalOwnedBuffer b{};
  OK(signal_sealed_session_cipher_encrypt(&b, to, c, &ids));
  const Bytes sealed = owned(b);
  EXPECT_EQ(open_at(bob1, sealed), 0u);
  // Carol's identity key differs from bob1's, so decryption itself fails.
  EXPECT_EQ(open_at(carol, sealed), uint32_t(SignalErrorCodeInvalidMessage));  // another identity
  // Decryption still succeeds; only the certificate, issued for one day, fails validation two days
  // later.
  EXPECT_EQ(open_at(bob1, sealed, kNow + 2 * 86'400'000), uint32_t(SignalErrorCodeInvalidCertificate));  // expired
  signal_address_destroy(to);
  signal_unidentified_sender_message_content_destroy(c);
}

TEST_F(SealedFfi, SealingNeedsTheRecipientsIdentityAndOurOwnCertificate) {
  SignalUnidentifiedSenderMessageContent* c = content();
  auto ids = alice.identity_table();
  SignalProtocolAddress* to = bob1.address();
  SignalOwnedBuffer b{};
  // With no identity for bob1 in Alice's store, sealing fails and reports SessionNotFound.
  EXPECT_EQ(code(signal_sealed_session_cipher_encrypt(&b, to, c, &ids)), uint32_t(SignalErrorCodeSessionNotFound));
  // Carol's store with Alice's certificate: not Carol's identity.
  carol.identities[bob1.name] = public_bytes(bob1.identity_public);
  auto bob_ids = carol.identity_table();
  EXPECT_EQ(code(signal_sealed_session_cipher_encrypt(&b, to, c, &bob_ids)), uint32_t(SignalErrorCodeInvalidArgument));
  signal_address_destroy(to);
  signal_unidentified_sender_message_content_destroy(c);
}

TEST_F(SealedFfi, GroupIdAndHintTravelInTheContent) {
  // A 32-byte group id must come back unchanged, and content() without one must yield an empty id.
  const Bytes gid(32, 0x5c);
  SignalUnidentifiedSenderMessageContent* c = content(gid);
  SignalOwnedBuffer b{};
  OK(signal_unidentified_sender_message_content_get_group_id(&b, c));
  EXPECT_EQ(owned(b), gid);
  uint32_t hint = 0;
  OK(signal_unidentified_sender_message_content_get_content_hint(&hint, c));
  EXPECT_EQ(hint, uint32_t(SignalContentHintImplicit));
  signal_unidentified_sender_message_content_destroy(c);
  c = content();
  OK(signal_unidentified_sender_message_content_get_group_id(&b, c));
  EXPECT_TRUE(owned(b).empty());
  signal_unidentified_sender_message_content_destroy(c);
}

TEST_F(SealedFfi, MultiRecipientForThreeDevicesOpensAtEachAfterTheSplit) {
  // Sessions are opened in one order and listed in another, bob1, carol, bob2, to show that the
  // split groups deliveries by recipient account whatever the listing order.
  for (Device* d : {&bob1, &bob2, &carol}) alice.open_session_with(*d);
  std::vector<SignalProtocolAddress*> addresses;
  std::vector<SignalSessionRecord*> records;
  for (Device* d : {&bob1, &carol, &bob2}) {
    addresses.push_back(d->address());
    SignalSessionRecord* r = nullptr;
    // Records are parallel to addresses: entry i is the session Alice holds for address i.
    EXPECT_EQ(code(signal_session_record_deserialize(&r, borrow(alice.sessions.at(d->key())))), 0u);
    records.push_back(r);
  }
  // Dave is a member Alice leaves out of this send.
  Bytes excluded(17, 0);
  // Byte 0 stays zero and bytes 1 to 16 become the identifier the split reports, so setting byte 1
  // produces the leading "da" in the expected excluded id.
  excluded[1] = 0xda;
  SignalUnidentifiedSenderMessageContent* c = content(Bytes(32, 7));
  auto ids = alice.identity_table();
  SignalOwnedBuffer b{};
  OK(signal_sealed_sender_multi_recipient_encrypt(&b, addresses.data(), addresses.size(), records.data(),
                                                  records.size(), borrow(excluded), c, &ids));
  const Bytes multi = owned(b);

  auto split = server::split_multi_recipient(multi);
  ASSERT_TRUE(split.has_value()) << split.error().message;
  ASSERT_EQ(split->deliveries.size(), 3u);
  EXPECT_EQ(split->excluded, std::vector<std::string>{"da000000-0000-0000-0000-000000000000"});
  Device* expected[] = {&bob1, &bob2, &carol};  // grouped by recipient
  // Each delivery must carry its device's service id, device id and registration id, and its
  // sealed part must open at that device; bob2 opens with its cloned copy of the account's
  // identity key.
  for (size_t i = 0; i < 3; ++i) {
    const auto& d = split->deliveries[i];
    EXPECT_EQ(d.service_id, expected[i]->name);
    EXPECT_EQ(d.device_id, expected[i]->device_id);
    EXPECT_EQ(d.registration_id, expected[i]->registration_id);
    EXPECT_EQ(open_at(*expected[i], d.sealed_message), 0u) << i;
  }

  // The library does not take these handles, so the test frees them after the split.
  for (auto* a : addresses) signal_address_destroy(a);
  for (auto* r : records) signal_session_record_destroy(r);
  signal_unidentified_sender_message_content_destroy(c);
}

TEST_F(SealedFfi, MultiRecipientRefusesDevicesWithoutSessionOrIdentity) {
  alice.open_session_with(bob1);
  SignalUnidentifiedSenderMessageContent* c = content();
  auto ids = alice.identity_table();
  SignalProtocolAddress* a = bob1.address();
  SignalSessionRecord* live = nullptr;
  OK(signal_session_record_deserialize(&live, borrow(alice.sessions.at(bob1.key()))));
  SignalSessionRecord* archived = nullptr;
  // A clone with its current state archived has a session record but no current session.
  OK(signal_session_record_clone(&archived, live));
  OK(signal_session_record_archive_current_state(archived));
  SignalOwnedBuffer b{};

  const SignalProtocolAddress* one[] = {a};
  const SignalSessionRecord* no_current[] = {archived};
  // A record without a current state is refused as SessionNotFound.
  EXPECT_EQ(code(signal_sealed_sender_multi_recipient_encrypt(&b, one, 1, no_current, 1, {nullptr, 0}, c, &ids)),
            uint32_t(SignalErrorCodeSessionNotFound));

  const SignalSessionRecord* good[] = {live};
  // A missing identity is reported with the same SessionNotFound code.
  alice.identities.erase(bob1.name);
  EXPECT_EQ(code(signal_sealed_sender_multi_recipient_encrypt(&b, one, 1, good, 1, {nullptr, 0}, c, &ids)),
            uint32_t(SignalErrorCodeSessionNotFound));
  // The stored identity differs from the one in the session, and the library reports
  // UntrustedIdentity even though the `trusted` callback accepts everything.
  alice.identities[bob1.name] = public_bytes(carol.identity_public);  // not the session's
  EXPECT_EQ(code(signal_sealed_sender_multi_recipient_encrypt(&b, one, 1, good, 1, {nullptr, 0}, c, &ids)),
            uint32_t(SignalErrorCodeUntrustedIdentity));
  // One address with zero records: the counts disagree, which gives InvalidArgument.
  EXPECT_EQ(code(signal_sealed_sender_multi_recipient_encrypt(&b, one, 1, good, 0, {nullptr, 0}, c, &ids)),
            uint32_t(SignalErrorCodeInvalidArgument));

  // No devices at all: a message that names nobody.
  OK(signal_sealed_sender_multi_recipient_encrypt(&b, nullptr, 0, nullptr, 0, {nullptr, 0}, c, &ids));
  auto split = server::split_multi_recipient(owned(b));
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->deliveries.empty());

  signal_session_record_destroy(live);
  signal_session_record_destroy(archived);
  signal_address_destroy(a);
  signal_unidentified_sender_message_content_destroy(c);
}

}  // namespace
