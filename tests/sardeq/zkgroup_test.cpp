// The binding's groups and zero-knowledge credentials, against the service's side of them: the length checks
// and their texts (made before the library is asked), the derivations' round trips, and the credential and
// endorsement flows as the client runs them, checked by the test service.
#include <gtest/gtest.h>

#include <chrono>

#include "brimsel_native_server/zkgroup_server.h"
#include "sardeq/zkgroup.h"

using namespace sardeq;
using brimsel::Bytes;

namespace {

// Seconds in a day. now / kDay * kDay rounds down to midnight UTC; for example 90000 gives 86400.
constexpr int64_t kDay = 86400;

// Unlike the session tests, this must throws on error; gtest reports the uncaught exception as a
// failure of the current test only.
template <class T>
T must(brimsel::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
// Overload for the test service's Outcome, whose error holds message as a field.
template <class T>
T must(brimsel::native::server::Outcome<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

// Byte i is seed*17+i modulo 256: seed 1 gives 17, 18, 19 and so on, and seed 2 starts at 34, so
// the seeds used here give distinct UUIDs.
UUID uuid(uint8_t seed) {
  UUID u;
  for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<uint8_t>(seed * 17 + i);
  return u;
}

// Every byte equals seed, so masterKey(3) and masterKey(4) are two different groups.
GroupMasterKey masterKey(uint8_t seed) {
  GroupMasterKey k;
  k.fill(seed);
  return k;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A freshly generated test service. spp is the client's copy of its public params, read from the
// serialized bytes a client would receive.
struct Service {
  brimsel::native::server::ZkServer server = brimsel::native::server::ZkServer::generate();
  ServerPublicParams spp = must(DeserializeServerPublicParams(server.public_params()));
};

}  // namespace

TEST(ZkGroupBinding, GroupIdentifierIsTheEndOfTheDerivationChain) {
  const auto key = masterKey(3);
  const auto id = must(GroupIdentifierOf(key));
  const auto secret = must(DeriveGroupSecretParamsFromMasterKey(key));
  // SecretParams and the full derivation agree, and the group id can be reached from the secret
  // params or back from the master key.
  EXPECT_EQ(must(SecretParams(key)), secret);
  EXPECT_EQ(must(GetGroupIdentifier(must(GetPublicParams(secret)))), id);
  EXPECT_EQ(must(GetMasterKey(secret)), key);
  const std::string text = String(&id);
  // 32 id bytes encode to 44 base64 characters ending in one '=' pad.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  // A null id gives an empty string, not an error.
  EXPECT_EQ(String(nullptr), "");
  EXPECT_NE(must(GroupIdentifierOf(masterKey(4))), id);

  // A failure inside the chain is wrapped with the step that failed.
  GroupPublicParams broken = must(GetPublicParams(secret));
  // With one bit flipped, the public params no longer deserialize, and the failure keeps the
  // library's InvalidSerialization code.
  broken[0] ^= 1;
  auto bad = GetGroupIdentifier(broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrorCode::InvalidSerialization));
}

TEST(ZkGroupBinding, ServiceIdsAndProfileKeysRoundTripUnderTheirGroup) {
  const auto secret = must(DeriveGroupSecretParamsFromMasterKey(masterKey(3)));
  const auto other = must(DeriveGroupSecretParamsFromMasterKey(masterKey(4)));
  for (const ServiceID& id : {NewPNIServiceID(uuid(1)), NewACIServiceID(uuid(1))}) {
    const auto ct = must(EncryptServiceID(secret, id));
    EXPECT_EQ(must(DecryptServiceID(secret, ct)), id);
    // A ciphertext made under one group does not decrypt under another, and the failure is
    // VerificationFailure.
    auto wrong = DecryptServiceID(other, ct);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(Is(wrong.error(), ErrorCode::VerificationFailure));
  }
  ProfileKey key;
  key.bytes.fill(9);
  const auto pct = must(EncryptProfileKey(secret, key, uuid(1)));
  EXPECT_EQ(must(DecryptProfileKey(secret, pct, uuid(1))), key);
  // A profile key ciphertext is bound to its UUID, so decrypting it with another UUID fails.
  EXPECT_FALSE(DecryptProfileKey(secret, pct, uuid(2)));

  Randomness r;
  r.fill(5);
  const Bytes title = {'a', 'b', 'c'};
  // Deterministic with the fixed randomness r, and padded with 7; decryption strips the padding
  // and gives back "abc".
  const Bytes blob = must(EncryptBlobWithPaddingDeterministic(secret, r, title, 7));
  EXPECT_EQ(must(DecryptBlobWithPadding(secret, blob)), title);
  EXPECT_FALSE(DecryptBlobWithPadding(other, blob));
}

TEST(ZkGroupBinding, ProfileKeyValues) {
  // Empty input means there is no profile key: a success holding an empty optional, not an error.
  auto none = DeserializeProfileKey({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto short31 = DeserializeProfileKey(Bytes(31, 1));
  ASSERT_FALSE(short31);
  // Only exactly 32 bytes are accepted; 31 gives the binding's own message, and 33 also fails.
  EXPECT_EQ(short31.error().message(), "invalid profile key length");
  EXPECT_FALSE(DeserializeProfileKey(Bytes(33, 1)));
  const ProfileKey key = *must(DeserializeProfileKey(Bytes(32, 1)));
  EXPECT_FALSE(key.IsEmpty());
  EXPECT_EQ(key.Slice(), Bytes(32, 1));
  // A default ProfileKey counts as empty and slices to no bytes; a null pointer counts as empty
  // too.
  EXPECT_TRUE(ProfileKey{}.IsEmpty());
  EXPECT_TRUE(ProfileKey{}.Slice().empty());
  EXPECT_TRUE(IsEmpty(nullptr));

  EXPECT_EQ(must(key.GetCommitment(uuid(1))).size(), 97u);
  const std::string version = must(key.GetProfileKeyVersion(uuid(1)));
  // The version is a 64-character string, the same each time for one UUID and different for
  // another.
  EXPECT_EQ(version.size(), 64u);
  EXPECT_EQ(version, must(key.GetProfileKeyVersion(uuid(1))));
  EXPECT_NE(version, must(key.GetProfileKeyVersion(uuid(2))));

  const AccessKey a = must(key.DeriveAccessKey());
  // 16 access-key bytes encode to 24 base64 characters.
  EXPECT_EQ(a.String().size(), 24u);
  AccessKey b;
  b.bytes.fill(0xff);
  // Xor: with an absent key the first one itself; both present: bytewise; both absent: absent.
  EXPECT_EQ(Xor(&a, nullptr), a);
  EXPECT_EQ(Xor(nullptr, &a), a);
  EXPECT_FALSE(Xor(nullptr, nullptr).has_value());
  // b is all 0xff, so the bytewise xor is the complement of each of a's 16 bytes.
  const AccessKey x = *Xor(&a, &b);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(x.bytes[i], static_cast<uint8_t>(~a.bytes[i]));
}

// Each case is one byte off the expected length; it fails with the binding's text and no library
// code. The expected length then passes the binding's check and reaches the library.
TEST(ZkGroupBinding, LengthChecksComeBeforeTheLibrary) {
  struct Case {
    size_t length;
    std::function<brimsel::Error(const Bytes&)> call;
    std::string message;
  };
  const Case cases[] = {
      {672, [](const Bytes& b) { return brimsel::detail::toError(DeserializeServerPublicParams(b)); },
       "invalid server public params length: 672 (expected 673)"},
      {496, [](const Bytes& b) { return brimsel::detail::toError(NewExpiringProfileKeyCredentialResponse(b)); },
       "invalid expiring profile key credential response length 496 (expected 497)"},
      {426, [](const Bytes& b) { return brimsel::detail::toError(NewAuthCredentialWithPniResponse(b)); },
       "invalid auth credential with pni response length 426 (expected 425)"},
  };
  for (const auto& c : cases) {
    // Zero bytes of the wrong length are enough, because only the length is checked at this point.
    const auto err = c.call(Bytes(c.length, 0));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(CodeOf(err).has_value());  // not the library's error: it was never asked
    // The right length reaches the library, which checks the contents.
    EXPECT_TRUE(Is(c.call(Bytes(c.length == 672 ? 673 : c.length == 496 ? 497 : 425, 0)),
                   ErrorCode::InvalidSerialization));
  }
}

TEST(ZkGroupBinding, AuthCredentialsFromTheServiceGivePresentationsItAccepts) {
  Service s;
  const auto secret = must(DeriveGroupSecretParamsFromMasterKey(masterKey(3)));
  const auto pub = must(GetPublicParams(secret));
  const UUID aci = uuid(1), pni = uuid(2);
  // Auth credentials are issued for a whole day, so the redemption time is today's midnight.
  const int64_t today = nowSeconds() / kDay * kDay;
  Randomness r;
  r.fill(8);

  const auto response = must(NewAuthCredentialWithPniResponse(
      must(s.server.issue_auth_credential_with_pni(aci.bytes, pni.bytes, static_cast<uint64_t>(today)))));
  const auto cred = must(ReceiveAuthCredentialWithPni(s.spp, aci, pni, today, response));
  const auto presentation = must(CreateAuthCredentialWithPniPresentation(s.spp, r, secret, cred));
  // The service accepts the presentation and sees the ACI only as a ciphertext, the same one the
  // client makes under the group's secret params.
  const auto seen = must(s.server.verify_auth_presentation(pub, presentation, static_cast<uint64_t>(nowSeconds())));
  const auto aciCt = must(EncryptServiceID(secret, NewACIServiceID(aci)));
  EXPECT_EQ(seen.aci_ciphertext, Bytes(aciCt.begin(), aciCt.end()));
  // The same response received for the next day is refused.
  EXPECT_FALSE(ReceiveAuthCredentialWithPni(s.spp, aci, pni, today + kDay, response));

  // Without a PNI: the account's salt names it.
  const Bytes salt(16, 4);
  const auto zkcResponse = must(NewAuthCredentialWithPniResponse(
      must(s.server.issue_auth_credential_zkc(aci.bytes, salt, static_cast<uint64_t>(today)))));
  // The ZKC variant binds a 16-byte salt in place of a PNI, so receiving it with another salt
  // fails.
  const auto zkc = must(ReceiveAuthCredentialZKC(s.spp, aci, salt, today, zkcResponse));
  const auto zkcPresentation = must(CreateAuthCredentialWithPniPresentation(s.spp, r, secret, zkc));
  EXPECT_TRUE(s.server.verify_auth_presentation(pub, zkcPresentation, static_cast<uint64_t>(nowSeconds())));
  EXPECT_FALSE(ReceiveAuthCredentialZKC(s.spp, aci, Bytes(16, 5), today, zkcResponse));
}

TEST(ZkGroupBinding, ExpiringProfileKeyCredentialFlow) {
  Service s;
  const auto secret = must(DeriveGroupSecretParamsFromMasterKey(masterKey(3)));
  const UUID aci = uuid(1);
  ProfileKey key;
  key.bytes.fill(9);
  const auto context = must(CreateProfileKeyCredentialRequestContext(s.spp, aci, key));
  // Each request context uses fresh randomness, so two requests for the same key differ.
  EXPECT_NE(must(CreateProfileKeyCredentialRequestContext(s.spp, aci, key)), context);  // fresh randomness
  const auto request = must(ProfileKeyCredentialRequestContextGetRequest(context));
  const int64_t now = nowSeconds();
  // Expiration is at midnight seven days ahead.
  const uint64_t expiration = static_cast<uint64_t>(now / kDay * kDay + 7 * kDay);
  const auto commitment = must(key.GetCommitment(aci));
  // The service issues against the request and the key's commitment for this ACI.
  const auto response = must(NewExpiringProfileKeyCredentialResponse(must(s.server.issue_expiring_profile_key_credential(
      Bytes(request.begin(), request.end()), aci.bytes, Bytes(commitment.begin(), commitment.end()), expiration))));
  // Received now, before the expiration, so it is accepted.
  const auto cred = must(ReceiveExpiringProfileKeyCredential(s.spp, context, response, now));
  const auto presentation = must(CreateExpiringProfileKeyCredentialPresentation(secret, s.spp, cred));
  // CheckValidContents returns an error value, so false means the presentation is valid.
  EXPECT_FALSE(CheckValidContents(presentation));
  const auto seen = must(s.server.verify_profile_key_presentation(must(GetPublicParams(secret)), presentation,
                                                                  static_cast<uint64_t>(now)));
  const auto uidCt = must(UUIDCiphertextOf(presentation));
  // The UUID ciphertext read from the presentation is the same one the service saw, and it
  // decrypts to the ACI.
  EXPECT_EQ(Bytes(uidCt.begin(), uidCt.end()), seen.uid_ciphertext);
  EXPECT_EQ(must(DecryptServiceID(secret, uidCt)), NewACIServiceID(aci));
  EXPECT_EQ(must(DecryptProfileKey(secret, must(ProfileKeyCiphertextOf(presentation)), aci)), key);
  // Received after it expired: refused.
  EXPECT_FALSE(ReceiveExpiringProfileKeyCredential(s.spp, context, response, static_cast<int64_t>(expiration)));
  // One flipped bit makes the presentation invalid, and its UUID ciphertext can no longer be read.
  Bytes garbled = presentation;
  garbled[0] ^= 1;
  EXPECT_TRUE(CheckValidContents(garbled));
  EXPECT_FALSE(UUIDCiphertextOf(garbled));
}

TEST(ZkGroupBinding, EndorsementsBecomeTokensForTheMembersButTheLocalUser) {
  Service s;
  const auto secret = must(DeriveGroupSecretParamsFromMasterKey(masterKey(3)));
  // members[0] is the local user in this test.
  const std::vector<ServiceID> members = {NewACIServiceID(uuid(1)), NewACIServiceID(uuid(2)), NewPNIServiceID(uuid(3))};
  std::vector<Bytes> ciphertexts;
  for (const auto& m : members) {
    const auto ct = must(EncryptServiceID(secret, m));
    ciphertexts.emplace_back(ct.begin(), ct.end());
  }
  const uint64_t expiration = static_cast<uint64_t>(nowSeconds() / kDay * kDay + kDay);
  const Bytes response = must(s.server.issue_group_send_endorsements(ciphertexts, expiration));
  // The expiration is read from the service's response bytes; empty bytes fail.
  EXPECT_EQ(must(GetExpiration(response)), UnixTime(std::chrono::seconds(expiration)));
  EXPECT_FALSE(GetExpiration(Bytes{}));

  // Returns the endorsements together with an error, so one call gives both the map and any
  // failure.
  auto [received, err] = ReceiveWithServiceIDs(response, members, members[0], secret, s.spp);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(received.Endorsements.size(), 3u);
  // The combined endorsement is the library's, unchanged: it covers everyone but the local user, once.
  EXPECT_EQ(received.Combined,
            must(GroupSendEndorsementCombine({received.Endorsements[members[1]], received.Endorsements[members[2]]})));
  const auto all = must(GroupSendEndorsementCombine(
      {received.Endorsements[members[0]], received.Endorsements[members[1]], received.Endorsements[members[2]]}));
  // Removing the local user's endorsement from the all-member combination gives the same combined
  // endorsement.
  EXPECT_EQ(must(all.Remove(received.Endorsements[members[0]])), received.Combined);

  // The full token is accepted only for exactly the members other than the local user: adding the
  // local user or leaving one out is refused.
  const auto full = must(received.Combined.ToFullToken(secret, UnixTime(std::chrono::seconds(expiration))));
  EXPECT_FALSE(full.CheckValidContents());
  auto fixed = [](const ServiceID& id) {
    const auto f = id.FixedBytes();
    return Bytes(f.begin(), f.end());
  };
  const auto now = static_cast<uint64_t>(nowSeconds());
  EXPECT_TRUE(s.server.verify_group_send_full_token(full.bytes, {fixed(members[1]), fixed(members[2])}, now));
  EXPECT_FALSE(s.server.verify_group_send_full_token(full.bytes, {fixed(members[0]), fixed(members[1]), fixed(members[2])}, now));
  EXPECT_FALSE(s.server.verify_group_send_full_token(full.bytes, {fixed(members[1])}, now));
  // String is base64 of the token bytes.
  EXPECT_EQ(must(brimsel::base64Decode(full.String())), full.bytes);

  // Checked against other members: nothing but the error.
  auto [none, refused] = ReceiveWithServiceIDs(response, {members[1], members[0], members[2]}, members[0], secret, s.spp);
  // With the members listed in another order, the endorsements do not verify, and the map comes
  // back empty.
  EXPECT_TRUE(Is(refused, ErrorCode::VerificationFailure));
  EXPECT_TRUE(none.Endorsements.empty());
}

TEST(ZkGroupBinding, MembersWithAnEmptyItemAreLeftOutOfTheMap) {
  const std::vector<ServiceID> members = {NewACIServiceID(uuid(1)), NewACIServiceID(uuid(2))};
  Bytes endorsement(33, 0);
  endorsement[0] = 0x63;  // the identity endorsement, a valid one
  // The list holds one item per member and then the combined item. The first member's item is
  // empty, so only members[1] goes into the map.
  auto [r, err] = detail::endorsementsFromList({Bytes{}, endorsement, endorsement}, members);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.Endorsements.size(), 1u);
  EXPECT_EQ(r.Endorsements.count(members[1]), 1u);
  // A combined item the library cannot read: the map comes back with the error.
  auto [partial, bad] = detail::endorsementsFromList({endorsement, endorsement, Bytes{1, 2}}, members);
  // The unreadable combined item gives an error, yet both members' endorsements are already in the
  // map.
  EXPECT_TRUE(bad);
  EXPECT_EQ(partial.Endorsements.size(), 2u);
}

TEST(ZkGroupBinding, FullTokenExpirationIsWholeSeconds) {
  const auto secret = must(DeriveGroupSecretParamsFromMasterKey(masterKey(3)));
  Bytes endorsement(33, 0);
  endorsement[0] = 0x63;
  const GroupSendEndorsement e{endorsement};
  const auto token = must(e.ToToken(secret));
  EXPECT_FALSE(token.CheckValidContents());
  // 1800000123 s plus 999 ms; the full token keeps only the whole 1800000123 s.
  const UnixTime at = UnixTime(std::chrono::seconds(1'800'000'123)) + std::chrono::milliseconds(999);
  const auto full = must(token.ToFullToken(at));
  EXPECT_EQ(must(full.GetExpiration()), UnixTime(std::chrono::seconds(1'800'000'123)));
  // Token bytes of one kind fail the content check of the other kind.
  EXPECT_TRUE(GroupSendFullToken{token.bytes}.CheckValidContents());
  EXPECT_TRUE(GroupSendToken{full.bytes}.CheckValidContents());
}
