// Profiles and contacts of our client on the test network: profiles fetched with the access key
// derived from a stored profile key, decrypted (the owner's encryption is made apart, with OpenSSL,
// by the test network), cached for the maximum age with the refusals that would come again, avatars
// from CDN 0, expiring profile-key credentials, and the phone's contact sync read into the store.
#include <openssl/evp.h>

#include "independent_crypto_util.h"
#include "talvex/mimesniff.h"
#include "test_phone.h"
#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using brimsel::testnet::PlainProfile;
using brimsel::testnet::SyncContact;
using talvex::events::ContactList;
using talvex::types::Recipient;

constexpr auto kHour = std::chrono::hours(1);

// AES-256-GCM of plain under key with a random nonce: nonce, ciphertext, tag.
Bytes gcmSeal(const Bytes& key, const Bytes& plain) {
  Bytes nonce = indep::random(12);
  Bytes out = nonce;
  out.resize(12 + plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(c, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + 12 + len, &fin);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + len + fin);
  EVP_CIPHER_CTX_free(c);
  return out;
}

const Bytes kPNG = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

class Profiles : public TestNetDevice {
 protected:
  void SetUp() override {
    TestNetDevice::SetUp();
    client = run(rec).first;
  }
  size_t aliceRequests() const { return net.profileRequests(alice->aci()); }
};

TEST_F(Profiles, AContactsProfileIsFetchedDecryptedStoredAndCachedForAnHour) {
  must(net.publishProfile(alice->aci(), alice->profileKey(),
                          PlainProfile{"Alice", "Martin", "au jardin", "🌻", kPNG}));
  knowProfileKey(*alice);

  Recipient r = ok(client->ContactByACI(ctx, alice->aci()));
  EXPECT_EQ(r.Profile.Name, "Alice Martin");
  EXPECT_EQ(r.Profile.About, "au jardin");
  EXPECT_EQ(r.Profile.AboutEmoji, "🌻");
  EXPECT_TRUE(r.Profile.AvatarPath.starts_with("profiles/")) << r.Profile.AvatarPath;
  EXPECT_EQ(r.Profile.Key, alice->profileKey());
  EXPECT_NE(r.Profile.FetchedAt, 0);
  // The credential asked for with every fetch came back and checks with the service's parameters.
  EXPECT_TRUE(ok(sardeq::NewExpiringProfileKeyCredentialResponse(r.Profile.Credential)).size() == 497);
  EXPECT_EQ(aliceRequests(), 1u);
  bool sawCredentialRequest = false;
  for (const auto& req : net.requests()) {
    if (req.path.starts_with("/v1/profile/" + alice->aci().String())) {
      sawCredentialRequest = req.path.ends_with("?credentialType=expiringProfileKey") && !req.caller;
    }
  }
  EXPECT_TRUE(sawCredentialRequest) << "fetched on the anonymous socket with a credential request";

  // Stored with the contact; the picture downloads from CDN 0 and decrypts to the owner's bytes.
  Recipient stored = ok(device()->sqlStore->LoadRecipientByACI(ctx, alice->aci())).value();
  EXPECT_EQ(stored.Profile.Name, "Alice Martin");
  EXPECT_EQ(stored.Profile.AvatarPath, r.Profile.AvatarPath);
  EXPECT_EQ(ok(client->DownloadUserAvatar(ctx, r.Profile.AvatarPath, alice->profileKey())), kPNG);

  // Within the hour the cache answers; after it, the service is asked again.
  EXPECT_EQ(ok(client->ContactByACI(ctx, alice->aci())).Profile.Name, "Alice Martin");
  EXPECT_EQ(aliceRequests(), 1u);
  {
    std::unique_lock lock(client->profileCache.lock);
    client->profileCache.lastFetched[alice->aci().String()] -= kHour;
  }
  must(net.publishProfile(alice->aci(), alice->profileKey(), PlainProfile{"Alice", "", "", "", {}}));
  r = ok(client->ContactByACI(ctx, alice->aci()));
  EXPECT_EQ(aliceRequests(), 2u);
  EXPECT_EQ(r.Profile.Name, "Alice");
  EXPECT_EQ(r.Profile.About, "");
  EXPECT_EQ(r.Profile.AvatarPath, "clear");
  EXPECT_EQ(ok(device()->sqlStore->LoadRecipientByACI(ctx, alice->aci()))->Profile.AvatarPath, "clear");
}

// Each case: what the service answers, the error text of the first and of a second call within the
// maximum age, and how many requests the two calls made.
TEST_F(Profiles, RefusalsThatWouldComeAgainAreRememberedForTheMaximumAge) {
  must(net.publishProfile(alice->aci(), alice->profileKey(), PlainProfile{"Alice", "", "", "", {}}));
  struct Case {
    uint32_t status;
    std::string first, second;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {401, "profile get returned 401", "cached error: profile get returned 401", 1},
      {503, "profile get returned 503", "cached error: profile get returned 503", 1},
      {404, "profile get returned 404", "profile get returned 404", 2},
      {429, "unexpected status code 429", "unexpected status code 429", 2},
  };
  knowProfileKey(*alice);
  auto refused = [&](uint32_t status) {
    size_t n = 0;
    for (const auto& r : net.requests()) n += r.path.starts_with("/v1/profile/") && r.status == status;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    {
      std::unique_lock lock(client->profileCache.lock);
      client->profileCache.profiles.clear();
      client->profileCache.errors.clear();
      client->profileCache.lastFetched.clear();
    }
    const size_t before = refused(c.status);
    // As many refusals as requests are expected; one more request would get the profile.
    for (size_t i = 0; i < c.requests; ++i) net.failNext("GET", "/v1/profile/", c.status);
    auto first = client->RetrieveProfileByID(ctx, alice->aci(), kHour);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), c.first);
    auto second = client->RetrieveProfileByID(ctx, alice->aci(), kHour);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), c.second);
    EXPECT_EQ(refused(c.status) - before, c.requests);
    // The bridge's contact lookup still answers, with the stored contact.
    EXPECT_EQ(ok(client->ContactByACI(ctx, alice->aci())).ACI, alice->aci());
  }
}

TEST_F(Profiles, WithoutAKeyOrWithAWrongOneNothingIsCached) {
  must(net.publishProfile(alice->aci(), alice->profileKey(), PlainProfile{"Alice", "", "", "", {}}));
  // No key: nothing is asked, nothing remembered.
  auto r = client->RetrieveProfileByID(ctx, alice->aci(), kHour);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "profile key not found");
  EXPECT_TRUE(brimsel::is(r.error(), talvex::ErrProfileKeyNotFound));
  EXPECT_EQ(aliceRequests(), 0u);
  EXPECT_FALSE(client->getCachedProfileByID(kHour, alice->aci()).has_value());
  // The contact is still loaded (an empty row is made).
  EXPECT_EQ(ok(client->ContactByACI(ctx, alice->aci())).ACI, alice->aci());

  // A key that is not Alice's: her access key does not match, the service refuses with 401.
  knowProfileKey(*alice, indep::random(32));
  r = client->RetrieveProfileByID(ctx, alice->aci(), kHour);
  ASSERT_FALSE(r);
  EXPECT_TRUE(brimsel::is(r.error(), talvex::ErrProfile401)) << r.error().message();
  r = client->RetrieveProfileByID(ctx, alice->aci(), kHour);
  ASSERT_FALSE(r);
  EXPECT_TRUE(brimsel::is(r.error(), talvex::ErrProfileCachedError));
  EXPECT_EQ(aliceRequests(), 1u);
}

TEST_F(Profiles, AnExpiringCredentialIsAlwaysFetchedAnew) {
  must(net.publishProfile(alice->aci(), alice->profileKey(), PlainProfile{"Alice", "", "", "", {}}));
  knowProfileKey(*alice);
  (void)ok(client->RetrieveProfileByID(ctx, alice->aci(), kHour));
  auto credential = ok(client->FetchExpiringProfileKeyCredentialById(ctx, alice->aci()));
  EXPECT_EQ(credential.size(), 153u);
  EXPECT_EQ(aliceRequests(), 2u);
  EXPECT_EQ(client->ProfileKeyCredentialRequest(ctx, alice->aci())->size(), 658u);

  auto none = client->FetchExpiringProfileKeyCredentialById(ctx, bob->aci());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "profile key not found");
}

TEST_F(Profiles, AvatarDownloadsThatFailKeepTheStatus) {
  auto r = client->DownloadUserAvatar(ctx, "profiles/absent", alice->profileKey());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected response status: 404 Not Found");
  // A file that is not under this key.
  net.putCDNFile(0, "/profiles/other", gcmSeal(indep::random(32), kPNG));
  r = client->DownloadUserAvatar(ctx, "/profiles/other", alice->profileKey());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to decrypt response: ")) << r.error().message();
}

TEST(ProfileCipher, FieldsOpenUnderTheProfileKey) {
  const Bytes key = indep::random(32);
  struct Case {
    const char* name;
    Bytes sealed;
    std::string text;  // decryptString
    std::string error;
  };
  Bytes oneByte = gcmSeal(key, {'x'});
  Bytes tampered = gcmSeal(key, indep::bytesOf("Zoé"));
  tampered[14] ^= 1;
  const std::vector<Case> cases = {
      {"a name with NUL padding", gcmSeal(key, indep::bytesOf(std::string("Zoé\0Z\0\0\0", 9))), std::string("Zoé\0Z", 6), ""},
      {"29 bytes hold one byte of text", oneByte, "x", ""},
      {"28 bytes are too short", Bytes(oneByte.begin(), oneByte.end() - 1), "", "invalid encryptedBytes length"},
      {"a changed byte fails the tag", tampered, "", "cipher: message authentication failed"},
      {"another key fails the tag", gcmSeal(indep::random(32), {'x', 'y'}), "", "cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = talvex::decryptString(key, c.sealed);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(talvex::decryptBytes(Bytes(16, 1), gcmSeal(key, {'x'})).error().message(),
            "cipher: message authentication failed");
}

TEST(ContentSniffing, PicturesAndOtherBytesAreRecognised) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {kPNG, "image/png"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, "image/jpeg"},
      {indep::bytesOf("GIF89a...."), "image/gif"},
      {indep::bytesOf(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp"},
      {indep::bytesOf("BM\x01\x02"), "image/bmp"},
      {indep::bytesOf(std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom", 24)), "video/mp4"},
      {indep::bytesOf("%PDF-1.7"), "application/pdf"},
      {indep::bytesOf("bonjour"), "text/plain"},
      {{0x00, 0x01, 0x02, 0x03}, "application/octet-stream"},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(talvex::DetectContentType(bytes), type);
}

// The phone's contact sync: the stream arrives as an encrypted attachment on a CDN, named by a sync
// message; the records are merged into the store and delivered as one list.
TEST_F(Profiles, ThePhonesContactSyncIsDownloadedAndMergedIntoTheStore) {
  const UUID carol = UUID::New(), dan = UUID::New();
  // Alice was known with a name and a number; the sync keeps the number and replaces the name.
  must(device()->RecipientStore->LoadAndUpdateRecipient(ctx, alice->aci(), UUID{}, [](Recipient& r) -> brimsel::Result<bool> {
    r.E164 = "+33611111111";
    r.ContactName = "Ancienne Alice";
    return true;
  }));
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 1, 2, 3};
  const std::vector<SyncContact> contacts = {
      {.aci = alice->aci(), .name = "Alice Martin", .avatar = kPNG, .avatarType = "image/*"},
      {.aci = carol, .aciAsBytes = true, .number = "+33622222222", .name = "Carole", .avatar = jpeg,
       .avatarType = "image/jpeg"},
      {.aci = dan, .number = "+33633333333"},
  };
  auto content = ok(brimsel::testnet::contactSyncContent(net, contacts));
  auto sent = ok(bob->send(bob->aci(), content));
  ASSERT_EQ(sent.status, 200u) << sent.body;
  ASSERT_TRUE(rec.await<ContactList>(1));
  const auto list = rec.all<ContactList>().front();
  EXPECT_FALSE(list.IsFromDB);
  ASSERT_EQ(list.Contacts.size(), 3u);
  EXPECT_EQ(list.Contacts[0].ACI, alice->aci());
  EXPECT_EQ(list.Contacts[0].ContactName, "Alice Martin");
  EXPECT_EQ(list.Contacts[0].E164, "+33611111111");
  EXPECT_EQ(list.Contacts[0].ContactAvatar.Image, kPNG);
  EXPECT_EQ(list.Contacts[0].ContactAvatar.ContentType, "image/png");  // the wildcard type is sniffed
  EXPECT_EQ(list.Contacts[0].ContactAvatar.Hash, brimsel::hexEncode(indep::sha256(kPNG)));
  EXPECT_EQ(list.Contacts[1].ACI, carol);
  EXPECT_EQ(list.Contacts[1].ContactAvatar.ContentType, "image/jpeg");
  EXPECT_EQ(list.Contacts[2].ContactName, "");
  EXPECT_TRUE(list.Contacts[2].ContactAvatar.Hash.empty());

  auto all = ok(device()->RecipientStore->LoadAllContacts(ctx));
  std::map<std::string, std::string> byName;
  for (const auto& r : all) byName[r.ACI.String()] = r.ContactName + "|" + r.E164 + "|" + r.ContactAvatar.Hash;
  EXPECT_EQ(byName[alice->aci().String()], "Alice Martin|+33611111111|" + brimsel::hexEncode(indep::sha256(kPNG)));
  EXPECT_EQ(byName[carol.String()], "Carole|+33622222222|" + brimsel::hexEncode(indep::sha256(jpeg)));
  EXPECT_EQ(byName[dan.String()], "|+33633333333|");

  // A second sync without a name for Alice clears the name she had.
  sent = ok(bob->send(bob->aci(), ok(brimsel::testnet::contactSyncContent(net, {{.aci = alice->aci()}}))));
  ASSERT_EQ(sent.status, 200u);
  ASSERT_TRUE(rec.await<ContactList>(2));
  EXPECT_EQ(ok(device()->sqlStore->LoadRecipientByACI(ctx, alice->aci()))->ContactName, "");
  ASSERT_TRUE(net.awaitDrained(linked.ref()));
}

TEST_F(Profiles, ContactsByPhoneNumber) {
  const UUID pni = UUID::New();
  must(device()->RecipientStore->UpdateRecipientE164(ctx, UUID{}, pni, "+33644444444"));
  must(device()->RecipientStore->UpdateRecipientE164(ctx, alice->aci(), UUID{}, alice->e164()));
  must(net.publishProfile(alice->aci(), alice->profileKey(), PlainProfile{"Alice", "", "", "", {}}));
  knowProfileKey(*alice);

  // A PNI-only contact comes back as stored, without a profile request.
  auto byPNI = ok(client->ContactByE164(ctx, "+33644444444"));
  ASSERT_TRUE(byPNI);
  EXPECT_EQ(byPNI->PNI, pni);
  EXPECT_TRUE(byPNI->ACI.IsNil());
  EXPECT_FALSE(ok(client->ContactByE164(ctx, "+33699999999")).has_value());
  EXPECT_EQ(aliceRequests(), 0u);
  // One with an ACI gets its profile.
  auto withACI = ok(client->ContactByE164(ctx, alice->e164()));
  ASSERT_TRUE(withACI);
  EXPECT_EQ(withACI->Profile.Name, "Alice");
  EXPECT_EQ(aliceRequests(), 1u);
}

}  // namespace
}  // namespace clienttest
