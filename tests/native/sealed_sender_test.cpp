// Sealed sender inside the library: certificates chain to a trust root and expire, a sealed message opens
// only for its recipient and only as its sender sealed it, and a multi-recipient message split the way the
// service splits it opens at every listed device.
#include <gtest/gtest.h>

#include <set>

#include "brimsel_native_server/server.h"
#include "error_code.h"
#include "keys/keys.h"
#include "runtime/error.h"
#include "sealed/certificates.h"
#include "sealed/sealed_sender.h"
#include "sealed/service_id.h"

namespace brimsel::native {
namespace {

// Default expiry, in milliseconds, for every certificate the Authority issues. The validation test
// probes one millisecond on each side of it.
constexpr uint64_t kExpiry = 1'800'000'000'000ull;
constexpr char kAliceUuid[] = "9d0652a3-dcc3-4d11-975f-74d61598733f";
constexpr char kBobUuid[] = "e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d11";

using brimsel::test::code_of;

// A test trust chain: a root key, a server key certified by that root under key id 7, and issue(),
// which has the server key sign sender certificates. Every certificate it issues names kAliceUuid
// as the sender, whatever key is passed in. Only the key, expiry, phone and device vary.
struct Authority {
  PrivateKey root = PrivateKey::generate();
  PrivateKey server_key = PrivateKey::generate();
  // Default member initialisers run in declaration order, so root and server_key must be declared
  // above this line; placing server first would certify keys that do not exist yet.
  ServerCertificate server = ServerCertificate::issue(root, 7, server_key.public_key());

  SenderCertificate issue(const PublicKey& key, uint64_t expiry = kExpiry, std::string phone = "+33612345678",
                          uint32_t device = 2) const {
    // Signs with the private half of the key that `server` certifies. IssuingRefusesBadInputs
    // shows that a key not matching the server certificate is refused.
    return SenderCertificate::issue(server_key, server,
                                    {*parse_uuid(kAliceUuid), std::move(phone), device, expiry, key});
  }
};

// ---- certificates ----

TEST(SenderCertificate, ValidatesAgainstItsTrustRootUntilItExpires) {
  Authority ca;
  const IdentityKeyPair alice = IdentityKeyPair::generate();
  const SenderCertificate cert = ca.issue(alice.public_key);
  const PublicKey other_root = PrivateKey::generate().public_key();

  // Validation takes the trust roots and the current time in milliseconds. A time equal to the
  // expiry passes and one millisecond later fails, so a certificate is valid while now <= expiry.
  // Time 0 is used below wherever only the roots are under test.
  EXPECT_TRUE(cert.validate({ca.root.public_key()}, kExpiry - 1));
  EXPECT_TRUE(cert.validate({ca.root.public_key()}, kExpiry));  // the expiry itself is still valid
  EXPECT_FALSE(cert.validate({ca.root.public_key()}, kExpiry + 1));
  // A root that signed nothing in the chain gives false, and an empty root list accepts no
  // certificate at all.
  EXPECT_FALSE(cert.validate({other_root}, 0));
  EXPECT_FALSE(cert.validate({}, 0));
  EXPECT_TRUE(cert.validate({other_root, ca.root.public_key()}, 0));  // any of the roots
}

TEST(SenderCertificate, CarriesWhatWasIssued) {
  Authority ca;
  const IdentityKeyPair alice = IdentityKeyPair::generate();
  // The certificate goes through serialize and deserialize first, so every field below is read
  // back from bytes rather than from the issued object.
  const SenderCertificate cert = SenderCertificate::deserialize(ca.issue(alice.public_key).serialize());
  EXPECT_EQ(cert.sender_uuid_text(), kAliceUuid);
  EXPECT_EQ(cert.phone_number(), "+33612345678");
  EXPECT_EQ(cert.device_id(), 2u);
  EXPECT_EQ(cert.expiration_ms(), kExpiry);
  EXPECT_EQ(cert.key(), alice.public_key);
  // The key id 7 comes from the ServerCertificate::issue call inside Authority.
  EXPECT_EQ(cert.server().key_id(), 7u);
  EXPECT_EQ(cert.server().key(), ca.server_key.public_key());

  // An empty phone is accepted at issue and comes back empty, unlike the malformed numbers refused
  // in IssuingRefusesBadInputs.
  const SenderCertificate no_phone = ca.issue(alice.public_key, kExpiry, "");
  EXPECT_EQ(SenderCertificate::deserialize(no_phone.serialize()).phone_number(), "");
}

TEST(SenderCertificate, NoChangedByteStillValidates) {
  Authority ca;
  const Bytes good = ca.issue(IdentityKeyPair::generate().public_key).serialize();
  // Checked first, so that both of its signatures are known good: no neighbour may pass for it.
  ASSERT_TRUE(SenderCertificate::deserialize(good).validate({ca.root.public_key()}, 0));
  // Flips the low bit of each byte in turn. Two outcomes are accepted: deserialize throws
  // InvalidCertificate, or it parses and validation then returns false. A changed byte that still
  // validates fails the test.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    try {
      EXPECT_FALSE(SenderCertificate::deserialize(bad).validate({ca.root.public_key()}, 0)) << "byte " << i;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), SignalErrorCodeInvalidCertificate) << "byte " << i;
    }
  }
}

TEST(SenderCertificate, ParsingIsStrict) {
  Authority ca;
  const Bytes good = ca.issue(IdentityKeyPair::generate().public_key).serialize();
  // Parsing and re-serialising gives back the exact input bytes, so the certificate encoding is
  // canonical.
  EXPECT_EQ(SenderCertificate::deserialize(good).serialize(), good);
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes server_as_sender = ca.server.serialize();
  // Four inputs are each refused with InvalidCertificate: one trailing zero byte, one byte cut
  // off, a server certificate's bytes offered as a sender certificate, and no bytes at all.
  for (const Bytes& bad : {longer, shorter, server_as_sender, Bytes{}})
    EXPECT_EQ(code_of([&] { SenderCertificate::deserialize(bad); }), SignalErrorCodeInvalidCertificate);
  EXPECT_EQ(ServerCertificate::deserialize(ca.server.serialize()).serialize(), ca.server.serialize());
}

TEST(SenderCertificate, IssuingRefusesBadInputs) {
  Authority ca;
  const PublicKey key = IdentityKeyPair::generate().public_key;
  // Each phone is refused: one has no leading plus, one is a plus alone, one contains a space, and
  // one has 21 digits.
  for (const char* phone : {"0612345678", "+", "+33 6", "+123456789012345678901"})
    EXPECT_EQ(code_of([&] { ca.issue(key, kExpiry, phone); }), SignalErrorCodeInvalidArgument) << phone;
  // A server key that is not the certificate's.
  EXPECT_EQ(code_of([&] {
              // A freshly generated server key does not match the key in ca.server, so issue
              // refuses with InvalidArgument before signing anything.
              SenderCertificate::issue(PrivateKey::generate(), ca.server, {*parse_uuid(kAliceUuid), "", 1, 0, key});
            }),
            SignalErrorCodeInvalidArgument);
}

// ---- sealing for one device ----

struct Sealing : ::testing::Test {
  Authority ca;
  IdentityKeyPair alice = IdentityKeyPair::generate();
  IdentityKeyPair bob = IdentityKeyPair::generate();
  // Message type 2, five content bytes, the resendable hint and a 32-byte group id of 0xab.
  // OpensForTheRecipient compares each of these fields after opening.
  UnidentifiedSenderContent content = UnidentifiedSenderContent::make(
      2, ca.issue(alice.public_key), Bytes{1, 2, 3, 4, 5}, kContentHintResendable, Bytes(32, 0xab));

  // seal returns one share per recipient key, plus an ephemeral key and a ciphertext.
  // sealed_message assembles the single-device wire form from bob's share, which is index 0
  // because bob is the only recipient.
  Bytes seal_for_bob() {
    const Sealed s = seal(alice, {bob.public_key}, content.serialize());
    return sealed_message(s.shares[0], s.ephemeral, s.ciphertext);
  }
};

TEST_F(Sealing, OpensForTheRecipientWithTheSendersCertificateAndMessage) {
  // Opened with bob's identity pair, every field comes back as sealed, and the embedded
  // certificate still chains to the Authority's root.
  const UnidentifiedSenderContent got = open_sealed(bob, seal_for_bob());
  EXPECT_EQ(got.message_type, 2);
  EXPECT_EQ(got.contents, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(got.content_hint, kContentHintResendable);
  EXPECT_EQ(got.group_id, Bytes(32, 0xab));
  EXPECT_EQ(got.certificate.serialize(), content.certificate.serialize());
  EXPECT_TRUE(got.certificate.validate({ca.root.public_key()}, 0));
}

// Sealing is randomised, so two seals of identical content by the same sender for the same
// recipient are not byte-equal.
TEST_F(Sealing, TwoSealsOfTheSameContentDiffer) { EXPECT_NE(seal_for_bob(), seal_for_bob()); }

TEST_F(Sealing, DoesNotOpenForAnotherIdentity) {
  const Bytes sealed = seal_for_bob();
  // Neither an unrelated identity nor alice, who did the sealing, can open a message sealed for
  // bob. Both get InvalidMessage.
  EXPECT_EQ(code_of([&] { open_sealed(IdentityKeyPair::generate(), sealed); }), SignalErrorCodeInvalidMessage);
  EXPECT_EQ(code_of([&] { open_sealed(alice, sealed); }), SignalErrorCodeInvalidMessage);
}

TEST_F(Sealing, EveryChangedByteIsRefused) {
  const Bytes good = seal_for_bob();
  // Unlike the certificate test, every single-byte change must end in InvalidMessage. So do a copy
  // one byte short and an empty input.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x20;
    EXPECT_EQ(code_of([&] { open_sealed(bob, bad); }), SignalErrorCodeInvalidMessage) << "byte " << i;
  }
  Bytes cut(good.begin(), good.end() - 1);
  EXPECT_EQ(code_of([&] { open_sealed(bob, cut); }), SignalErrorCodeInvalidMessage);
  EXPECT_EQ(code_of([&] { open_sealed(bob, {}); }), SignalErrorCodeInvalidMessage);
}

TEST_F(Sealing, RefusesAContentSealedByAnyoneButTheCertificatesHolder) {
  // Mallory holds a copy of Alice's certificate but not her identity key.
  const IdentityKeyPair mallory = IdentityKeyPair::generate();
  // Mallory seals alice's genuine certificate using her own identity pair. The certificate names
  // alice's key, the seal was made with mallory's, and bob's open_sealed refuses the pair.
  const Sealed s = seal(mallory, {bob.public_key}, content.serialize());
  EXPECT_EQ(code_of([&] { open_sealed(bob, sealed_message(s.shares[0], s.ephemeral, s.ciphertext)); }),
            SignalErrorCodeInvalidMessage);
}

TEST(UnidentifiedSenderContent, KeepsEveryFieldAndRefusesUnknownKinds) {
  Authority ca;
  const SenderCertificate cert = ca.issue(IdentityKeyPair::generate().public_key);
  // Each accepted type is combined with an empty, 16-byte and 32-byte group id. The hint
  // 0xfffffff0 checks that all 32 bits survive the round trip.
  for (uint8_t type : {2, 3, 7, 8}) {
    for (const Bytes& gid : {Bytes{}, Bytes(16, 1), Bytes(32, 2)}) {
      const auto c = UnidentifiedSenderContent::make(type, cert, Bytes{9, 9}, 0xfffffff0u, gid);
      const Bytes b = c.serialize();
      const auto back = UnidentifiedSenderContent::deserialize(b);
      EXPECT_EQ(back.serialize(), b);
      EXPECT_EQ(back.message_type, type);
      EXPECT_EQ(back.group_id, gid);
      EXPECT_EQ(back.content_hint, 0xfffffff0u);
    }
  }
  // Every other type value in 0..9 is refused when the content is made, not only when it is
  // parsed.
  for (uint8_t type : {0, 1, 4, 5, 6, 9})
    EXPECT_EQ(code_of([&] { UnidentifiedSenderContent::make(type, cert, {}, 0, {}); }), SignalErrorCodeInvalidArgument);
  // A 256-byte group id is refused at make.
  EXPECT_EQ(code_of([&] { UnidentifiedSenderContent::make(2, cert, {}, 0, Bytes(256, 0)); }),
            SignalErrorCodeInvalidArgument);
  Bytes b = UnidentifiedSenderContent::make(2, cert, {}, 0, {}).serialize();
  // Writing 5, one of the type values make refuses, into byte 1 of valid serialized content makes
  // deserialize refuse with InvalidMessage rather than InvalidArgument.
  b[1] = 5;
  EXPECT_EQ(code_of([&] { UnidentifiedSenderContent::deserialize(b); }), SignalErrorCodeInvalidMessage);
}

// ---- many devices ----

TEST(MultiRecipient, SplitByTheServiceOpensAtEveryDevice) {
  Authority ca;
  const IdentityKeyPair sender = IdentityKeyPair::generate();
  const IdentityKeyPair bob1 = IdentityKeyPair::generate(), bob2 = IdentityKeyPair::generate(),
                        carol = IdentityKeyPair::generate();
  const auto bob_id = *parse_service_id(kBobUuid);
  // The "PNI:" prefix gives carol a different kind of service id from bob's plain uuid. Both are
  // accepted as recipients.
  const auto carol_id = *parse_service_id("PNI:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  const auto dave_id = *parse_service_id("11111111-2222-3333-4444-555555555555");
  // Type 7 with one content byte and a 32-byte group id. Each device checks that the type and byte
  // come back after opening its share.
  const auto content = UnidentifiedSenderContent::make(7, ca.issue(sender.public_key), Bytes{42}, 0, Bytes(32, 1));

  // Each recipient entry holds a service id, a device id, a registration id and an identity key.
  // Bob's two devices are listed apart, with carol between them. Dave appears only in the excluded
  // list.
  const MultiRecipientMessage m =
      seal_multi(sender,
                 {{bob_id, 1, 1001, bob1.public_key}, {carol_id, 3, 3003, carol.public_key},
                  {bob_id, 2, 1002, bob2.public_key}},
                 {dave_id}, content.serialize());
  const Bytes wire = m.serialize();
  EXPECT_EQ(MultiRecipientMessage::deserialize(wire).serialize(), wire);

  // split_multi_recipient does the splitting the service does: one single-device sealed message
  // per listed device, plus the excluded service ids as text.
  auto split = server::split_multi_recipient(wire);
  ASSERT_TRUE(split.has_value()) << split.error().message;
  ASSERT_EQ(split->deliveries.size(), 3u);
  EXPECT_EQ(split->excluded, std::vector<std::string>{"11111111-2222-3333-4444-555555555555"});

  // Grouped by recipient in order of first appearance.
  const struct {
    std::string service_id;
    uint32_t device, registration;
    const IdentityKeyPair* keys;
  } want[] = {{kBobUuid, 1, 1001, &bob1}, {kBobUuid, 2, 1002, &bob2},
              {"PNI:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 3, 3003, &carol}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& d = split->deliveries[i];
    EXPECT_EQ(d.service_id, want[i].service_id);
    EXPECT_EQ(d.device_id, want[i].device);
    EXPECT_EQ(d.registration_id, want[i].registration);
    const auto got = open_sealed(*want[i].keys, d.sealed_message);
    EXPECT_EQ(got.contents, Bytes{42});
    EXPECT_EQ(got.message_type, 7);
    // Another device's share does not open with these keys.
    const auto& other = split->deliveries[(i + 1) % 3];
    EXPECT_EQ(code_of([&] { open_sealed(*want[i].keys, other.sealed_message); }), SignalErrorCodeInvalidMessage);
  }
}

TEST(MultiRecipient, RefusesDoubleListingsAndMalformedMessages) {
  const IdentityKeyPair sender = IdentityKeyPair::generate();
  const PublicKey k = IdentityKeyPair::generate().public_key;
  const auto bob = *parse_service_id(kBobUuid);
  // The same service id and device listed twice is refused, even with different registration ids.
  EXPECT_EQ(code_of([&] { seal_multi(sender, {{bob, 1, 1, k}, {bob, 1, 2, k}}, {}, Bytes{1}); }),
            SignalErrorCodeInvalidArgument);
  // A service id that is both a recipient and excluded is refused.
  EXPECT_EQ(code_of([&] { seal_multi(sender, {{bob, 1, 1, k}}, {bob}, Bytes{1}); }), SignalErrorCodeInvalidArgument);

  const Bytes good = seal_multi(sender, {{bob, 1, 1, k}}, {}, Bytes{1}).serialize();
  Bytes trailing_kind = good;
  trailing_kind[3] = 2;  // service id kind
  // The first 40 bytes end inside the recipient list. This input, the changed kind, a lone 0x42
  // byte and an empty input all make the split return no value.
  Bytes cut(good.begin(), good.begin() + 40);  // inside the recipient list
  for (const Bytes& bad : {trailing_kind, cut, Bytes{0x42}, Bytes{}})
    EXPECT_FALSE(server::split_multi_recipient(bad).has_value());

  // An empty list is a well-formed message that reaches nobody.
  const Bytes none = seal_multi(sender, {}, {}, Bytes{1}).serialize();
  auto split = server::split_multi_recipient(none);
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->deliveries.empty());
}

TEST(ServiceId, TextForms) {
  // A plain uuid prints back unchanged, with no prefix. A lowercase "pni:" prefix and uppercase
  // hex are normalised to "PNI:" with lowercase hex.
  EXPECT_EQ(service_id_text(*parse_service_id(kBobUuid)), kBobUuid);
  EXPECT_EQ(service_id_text(*parse_service_id("pni:E9B3B6C4-0B0E-4A38-8F2B-6B3F2F3E1D11")),
            "PNI:e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d11");
  // Refused: text that is not a uuid, a uuid without dashes, an "ACI:" prefix, and a last
  // character that is not hex.
  for (const char* bad : {"alice", "e9b3b6c40b0e4a388f2b6b3f2f3e1d11", "ACI:e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d11",
                          "e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d1g"})
    EXPECT_FALSE(parse_service_id(bad).has_value()) << bad;
}

}  // namespace
}  // namespace brimsel::native
