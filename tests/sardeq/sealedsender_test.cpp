// Sealed sender through the binding: a message sealed for one device opens with the recipient's keys and
// yields the sender's certificate and inner message; another trust root, an expired certificate or a changed
// byte is refused; a multi-recipient message for three devices, split as the service does, opens at each.
#include <gtest/gtest.h>

#include <thread>

#include "sardeq/storeutil.h"
#include "sealed_fixture.h"

namespace {

using namespace sealedtest;
namespace server = brimsel::native::server;

constexpr uint64_t kSent = 1'750'000'000'000ull;  // the envelope's server timestamp
// One day, 86,400,000 ms, after kSent; Validate accepts a certificate at exactly this time and
// refuses it 1 ms later.
constexpr uint64_t kExpiry = kSent + 86'400'000ull;

const char* kAlice = "9d0652a3-dcc3-4d11-975f-74d61598733f";
const char* kBob = "e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d11";
const char* kCarol = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Each test gets a fresh service, and alice and bob each get their own identity pair.
struct Sealed : ::testing::Test {
  Service service;
  Device alice{kAlice, 1, 101};
  Device bob{kBob, 1, 201};

  // Alice's one-to-one message to Bob, as she would seal it.
  UnidentifiedSenderMessageContent content(const std::optional<GroupIdentifier>& group = std::nullopt) {
    // A new session is opened on every call, so the inner message is the first one on a fresh
    // session and has the PreKey type.
    alice.openSessionWith(bob);
    // alice acts as both the session store and the identity store for the inner encryption.
    const CiphertextMessage inner = must(Encrypt(Context(), Bytes{'h', 'i'}, bob.address(), alice.address(), alice, alice));
    return must(NewUnidentifiedSenderMessageContent(inner, service.certificate(alice, kExpiry),
                                                    UnidentifiedSenderMessageContentHint::Resendable, group));
  }
  Bytes sealForBob(const UnidentifiedSenderMessageContent& c) {
    // Seals for bob's address using alice's identity store.
    return must(SealedSenderEncrypt(Context(), c, bob.address(), alice));
  }
};

TEST_F(Sealed, OneDeviceOpensWithTheSendersCertificateAndInnerMessage) {
  const auto c = content();
  const Bytes innerBytes = must(c.GetContents());
  const Bytes sealed = sealForBob(c);

  // This opens only the outer layer: it yields the sender certificate and the still-encrypted
  // inner message, whose bytes must equal innerBytes.
  const auto opened = must(SealedSenderDecryptToUSMC(Context(), sealed, bob));
  const SenderCertificate cert = must(opened.GetSenderCertificate());
  EXPECT_TRUE(must(cert.Validate(service.roots, kSent)));
  EXPECT_EQ(must(cert.GetSenderUUID()).String(), kAlice);
  EXPECT_EQ(must(cert.GetDeviceID()), 1u);
  EXPECT_EQ(must(cert.GetSenderE164()), "+33612345678");
  EXPECT_TRUE(must(must(cert.GetKey())->Equal(*alice.pair->GetPublicKey())));
  // The expiry milliseconds come back as a system_clock time_point at the same instant.
  EXPECT_EQ(must(cert.GetExpiration()), std::chrono::system_clock::time_point(std::chrono::milliseconds(kExpiry)));
  EXPECT_EQ(must(opened.GetMessageType()), CiphertextMessageType::PreKey);
  EXPECT_EQ(must(opened.GetContents()), innerBytes);
  EXPECT_EQ(must(opened.GetContentHint()), UnidentifiedSenderMessageContentHint::Resendable);
  EXPECT_EQ(must(opened.GetGroupID()), std::nullopt);
}

TEST_F(Sealed, ExpiryBeyondTheClockRangeReadsAsTheLatestTime) {
  using Clock = std::chrono::system_clock;
  // 2300-01-01, and the largest value the certificate can carry: both past what nanosecond ticks hold.
  for (const uint64_t ms : {uint64_t{10413792000000}, UINT64_MAX}) {
    const SenderCertificate cert = service.certificate(alice, ms);
    // Signed 64-bit nanoseconds end near 9,223,372,036,854 ms. 10,413,792,000,000 lies past that,
    // so it saturates to max instead of wrapping.
    EXPECT_EQ(must(cert.GetExpiration()), Clock::time_point::max()) << ms;
  }
  // 2262-01-01 still fits and reads exactly.
  const uint64_t fits = 9214646400000;
  // 9,214,646,400,000 ms is below that limit, so it converts exactly.
  EXPECT_EQ(must(service.certificate(alice, fits).GetExpiration()),
            Clock::time_point(std::chrono::milliseconds(fits)));
}

TEST_F(Sealed, IsRefusedWithAnotherTrustRootAnExpiredCertificateOrAChangedByte) {
  const Bytes sealed = sealForBob(content());
  const auto opened = must(SealedSenderDecryptToUSMC(Context(), sealed, bob));
  const SenderCertificate cert = must(opened.GetSenderCertificate());

  // A fresh Service has its own authority, so its roots cannot vouch for this certificate.
  Service other;
  EXPECT_FALSE(must(cert.Validate(other.roots, kSent)));
  EXPECT_TRUE(must(cert.Validate(service.roots, kExpiry)));
  EXPECT_FALSE(must(cert.Validate(service.roots, kExpiry + 1)));
  EXPECT_FALSE(must(cert.Validate(SealedSenderTrustRoots(), kSent)));  // the build's roots (none by default)

  // Flips the top bit of bytes 0, 7, 14 and so on; whatever part of the envelope is hit, opening
  // must fail with InvalidMessage and never yield content.
  for (size_t i = 0; i < sealed.size(); i += 7) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;
    auto r = SealedSenderDecryptToUSMC(Context(), bad, bob);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_TRUE(Is(r.error(), ErrorCode::InvalidMessage)) << r.error().message();
  }
  // Nor does it open for anyone else.
  Device carol{kCarol, 1, 301};
  EXPECT_TRUE(Is(SealedSenderDecryptToUSMC(Context(), sealed, carol).error(), ErrorCode::InvalidMessage));
}

TEST_F(Sealed, CertificatesCarryNoPhoneNumberAsTheEmptyText) {
  // An empty phone argument is stored as the empty text and survives a serialize and deserialize
  // round trip.
  const SenderCertificate cert = service.certificate(alice, kExpiry, "");
  EXPECT_EQ(must(cert.GetSenderE164()), "");
  const SenderCertificate copy = must(DeserializeSenderCertificate(must(cert.Serialize())));
  EXPECT_EQ(must(copy.Serialize()), must(cert.Serialize()));
  const ServerCertificate server = must(cert.GetServerCertificate());
  // A key id of 1 and signatures of 64 bytes are what the test authority produces.
  EXPECT_EQ(must(server.GetKeyID()), 1u);
  EXPECT_EQ(must(server.GetSignature()).size(), 64u);
  EXPECT_EQ(must(cert.GetSignature()).size(), 64u);
  EXPECT_FALSE(DeserializeSenderCertificate(Bytes{1, 2, 3}).has_value());
}

TEST_F(Sealed, GroupIdentifiersAndHints) {
  GroupIdentifier gid{};
  // A group id filled with 0x3c must come back unchanged after sealing and opening.
  gid.fill(0x3c);
  const auto c = content(gid);
  EXPECT_EQ(must(must(SealedSenderDecryptToUSMC(Context(), sealForBob(c), bob)).GetGroupID()), gid);

  // A content naming a group id of another length (made directly through the library).
  SignalUnidentifiedSenderMessageContent* raw = nullptr;
  const CiphertextMessage inner = must(Encrypt(Context(), Bytes{1}, bob.address(), alice.address(), alice, alice));
  const SenderCertificate cert = service.certificate(alice, kExpiry);
  const Bytes sixteen(16, 1);
  // The error returned by the call is freed at once; success is judged by raw being set.
  signal_error_free(signal_unidentified_sender_message_content_new(&raw, detail::Native::get(inner),
                                                                   detail::Native::get(cert), 0,
                                                                   {sixteen.data(), sixteen.size()}));
  ASSERT_NE(raw, nullptr);
  // odd wraps raw, so the group id length check happens in GetGroupID when it reads the value
  // back.
  const UnidentifiedSenderMessageContent odd(raw);
  auto g = odd.GetGroupID();
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "unexpected group ID length: 16");

  EXPECT_EQ(String(UnidentifiedSenderMessageContentHint::Default), "Default");
  EXPECT_EQ(String(UnidentifiedSenderMessageContentHint::Resendable), "Resendable");
  EXPECT_EQ(String(UnidentifiedSenderMessageContentHint::Implicit), "Implicit");
  // Values outside the three known hints print as Unknown followed by the number.
  EXPECT_EQ(String(static_cast<UnidentifiedSenderMessageContentHint>(3)), "Unknown(3)");
}

TEST_F(Sealed, AFailingIdentityStoreGivesItsOwnErrorAndLeavesNothingRegistered) {
  const auto c = content();
  // With alice's identity-pair lookup failing, the store's own error must come back with
  // ErrStoreBroken as its cause and no library ErrorCode.
  alice.failOn = "GetIdentityKeyPair";
  auto r = SealedSenderEncrypt(Context(), c, bob.address(), alice);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(brimsel::is(r.error(), ErrStoreBroken));
  EXPECT_FALSE(CodeOf(r.error()).has_value());
  // The count of stores registered with the binding must be back to zero even after the failed
  // call.
  EXPECT_EQ(detail::registeredStores(), 0u);
  // Without the recipient's identity key there is nothing to seal for: no session (80).
  alice.failOn.clear();
  // alice never opened a session with stranger nor saved its identity, so sealing has nothing to
  // work from.
  Device stranger{kCarol, 1, 301};
  auto noKey = SealedSenderEncrypt(Context(), c, stranger.address(), alice);
  ASSERT_FALSE(noKey.has_value());
  EXPECT_TRUE(Is(noKey.error(), ErrorCode::SessionNotFound));
}

// Two threads validate with one freshly built TrustRoots at the same time. Both must succeed and
// must see the same pointer from borrowedSlice, so the roots are decoded once and shared. The
// first root comes from a throwaway Service, so success also shows the second root is tried.
TEST(TrustRoots, DecodeOnceForConcurrentFirstValidations) {
  Service service;
  Device alice{kAlice, 1, 101};
  const SenderCertificate cert = service.certificate(alice, kExpiry);
  TrustRoots good{{brimsel::base64Encode(Service().ca.trust_root_public_key()),
                   brimsel::base64Encode(service.ca.trust_root_public_key())}};
  bool results[2] = {false, false};
  // borrowedSlice() gives a pointer to the decoded key array and its count.
  const SignalPublicKey* const* slices[2] = {nullptr, nullptr};
  std::thread a([&] {
    results[0] = must(cert.Validate(good, kSent));
    slices[0] = good.borrowedSlice().first;
  });
  std::thread b([&] {
    results[1] = must(cert.Validate(good, kSent));
    slices[1] = good.borrowedSlice().first;
  });
  a.join();
  b.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(slices[0], slices[1]);
  EXPECT_EQ(good.borrowedSlice().second, 2u);
}

TEST(TrustRoots, ARootsSettingIsReadAsItsThirtyThreeByteKeysInOrder) {
  Service first, second;
  Device alice{kAlice, 1, 101};
  const std::string a = brimsel::base64Encode(first.ca.trust_root_public_key());
  const std::string b = brimsel::base64Encode(second.ca.trust_root_public_key());
  // Leading, doubled and trailing commas give empty pieces, which are dropped; the rest keep their
  // order, giving exactly {a, b}.
  TrustRoots roots{TrustRootsOfSetting("," + a + ",," + b + ",")};
  EXPECT_EQ(roots.encoded, (std::vector<std::string>{a, b}));
  for (const auto& text : roots.encoded) {
    const auto key = must(brimsel::base64Decode(text));
    EXPECT_EQ(key.size(), 33u);
    EXPECT_EQ(key.at(0), 0x05);  // the type byte of a curve25519 public key
  }
  ASSERT_EQ(roots.borrowedSlice().second, 2u);
  // Both decoded keys are in use: a certificate of either service validates, another does not.
  EXPECT_TRUE(must(first.certificate(alice, kExpiry).Validate(roots, kSent)));
  EXPECT_TRUE(must(second.certificate(alice, kExpiry).Validate(roots, kSent)));
  // A third authority's certificate matches neither root.
  EXPECT_FALSE(must(Service().certificate(alice, kExpiry).Validate(roots, kSent)));
  // A setting that is empty or only commas yields no roots at all.
  EXPECT_TRUE(TrustRootsOfSetting("").empty());
  EXPECT_TRUE(TrustRootsOfSetting(",,").empty());

  // The build's own roots are read the same way, and each is such a key.
  auto& build = SealedSenderTrustRoots();
  // Each build root must decode from base64 to a 33-byte key, and every one of them must appear in
  // the decoded slice.
  for (const auto& text : build.encoded) EXPECT_EQ(must(brimsel::base64Decode(text)).size(), 33u) << text;
  EXPECT_EQ(build.borrowedSlice().second, build.encoded.size());
}

// ---- many devices ----

struct MultiRecipient : ::testing::Test {
  // bob1 and bob2 are two devices of one account (bob2 reuses bob1's pair); carol is a PNI
  // identity on device 3.
  Service service;
  Device alice{kAlice, 1, 101};
  Device bob1{kBob, 1, 201};
  Device bob2{kBob, 2, 202, bob1.pair};
  Device carol{std::string("PNI:") + kCarol, 3, 303};
  // The sender-key distribution id that alice's group messages and every member's stored sender
  // key share.
  const UUID distribution = must(UUID::Parse("5a1c4402-8e10-4c6b-9d2e-0f3177801234"));
  GroupIdentifier group{};

  // Builds one tuple per device from alice's stored session, so openSessionWith must already have
  // run for each device, or sessions.at throws std::out_of_range.
  std::vector<SessionAddressTuple> tuples(std::initializer_list<Device*> devices) {
    std::vector<SessionAddressTuple> out;
    for (Device* d : devices)
      out.push_back({d->id, d->deviceID, d->address(), must(DeserializeSessionRecord(alice.sessions.at(Device::key(d->address()))))});
    return out;
  }
};

TEST_F(MultiRecipient, ThreeDevicesSplitByTheServiceEachOpenAndReadTheGroupMessage) {
  group.fill(0x42);
  for (Device* d : {&bob1, &bob2, &carol}) alice.openSessionWith(*d);

  // The group message: a sender-key message that every member device can read once it has Alice's
  // distribution message.
  const auto skdm = must(NewSenderKeyDistributionMessage(Context(), alice.address(), distribution, alice));
  const Bytes skdmBytes = must(skdm.Serialize());
  // Each device processes the same serialized distribution message into its own sender-key store,
  // under alice's address and the distribution id.
  for (Device* d : {&bob1, &bob2, &carol}) {
    const auto received = must(DeserializeSenderKeyDistributionMessage(skdmBytes));
    ASSERT_FALSE(received.Process(Context(), alice.address(), *d));
  }
  const CiphertextMessage groupMessage =
      must(GroupEncrypt(Context(), Bytes{'g', 'r', 'o', 'u', 'p'}, alice.address(), distribution, alice));
  const auto c = must(NewUnidentifiedSenderMessageContent(groupMessage, service.certificate(alice, kExpiry),
                                                          UnidentifiedSenderMessageContentHint::Resendable, group));
  // Recipients are passed as bob1, carol, bob2, but the split below groups the deliveries by
  // recipient.
  const Bytes multi = must(SealedSenderMultiRecipientEncrypt(Context(), c, tuples({&bob1, &carol, &bob2}), alice));

  auto split = server::split_multi_recipient(multi);
  ASSERT_TRUE(split.has_value()) << split.error().message;
  ASSERT_EQ(split->deliveries.size(), 3u);
  Device* order[] = {&bob1, &bob2, &carol};  // grouped by recipient
  for (size_t i = 0; i < 3; ++i) {
    Device& d = *order[i];
    const auto& delivery = split->deliveries[i];
    // Each delivery carries the recipient's text form, its 17-byte fixed form, device id and
    // registration id, and these must match the device.
    EXPECT_EQ(delivery.service_id, d.id.String());
    const auto fixed = d.id.FixedBytes();
    EXPECT_EQ(delivery.service_id_fixed, Bytes(fixed.begin(), fixed.end()));
    EXPECT_EQ(delivery.device_id, d.deviceID);
    EXPECT_EQ(delivery.registration_id, d.registration);

    const auto opened = must(SealedSenderDecryptToUSMC(Context(), delivery.sealed_message, d));
    const SenderCertificate cert = must(opened.GetSenderCertificate());
    ASSERT_TRUE(must(cert.Validate(service.roots, kSent)));
    EXPECT_EQ(must(opened.GetMessageType()), CiphertextMessageType::SenderKey);
    EXPECT_EQ(must(opened.GetGroupID()), group);
    // The sender's address is rebuilt from the certificate as an ACI, and the group message is
    // read with the device's own sender-key store.
    const Address sender = must(NewACIServiceID(must(cert.GetSenderUUID())).Address(must(cert.GetDeviceID())));
    EXPECT_EQ(must(GroupDecrypt(Context(), must(opened.GetContents()), sender, d)), (Bytes{'g', 'r', 'o', 'u', 'p'}));
  }
}

TEST_F(MultiRecipient, ADeviceWithoutACurrentSessionIsNoSession) {
  alice.openSessionWith(bob1);
  alice.openSessionWith(carol);
  auto list = tuples({&bob1, &carol});
  // Archives the current state only in carol's copy inside list, not in alice's store, leaving
  // that record without a current session; an empty Error means the call succeeded.
  ASSERT_FALSE(list[1].Record.ArchiveCurrentState());
  const auto inner = must(Encrypt(Context(), Bytes{1}, bob1.address(), alice.address(), alice, alice));
  const auto c = must(NewUnidentifiedSenderMessageContent(inner, service.certificate(alice, kExpiry),
                                                          UnidentifiedSenderMessageContentHint::Default, std::nullopt));
  auto r = SealedSenderMultiRecipientEncrypt(Context(), c, list, alice);
  ASSERT_FALSE(r.has_value());
  // One recipient without a current session fails the whole encryption; it is not skipped.
  EXPECT_TRUE(Is(r.error(), ErrorCode::SessionNotFound)) << r.error().message();

  // An empty list makes a message that reaches nobody.
  auto none = SealedSenderMultiRecipientEncrypt(Context(), c, {}, alice);
  ASSERT_TRUE(none.has_value());
  // The empty-list message is still well formed, and the split finds zero deliveries in it.
  auto split = server::split_multi_recipient(*none);
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->deliveries.empty());
}

}  // namespace
