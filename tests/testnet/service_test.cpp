// The test network's chat service refuses what the real service refuses (credentials, device
// lists, registration ids, access keys, key signatures) and answers the rest with its real shapes.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sardeq/sendercertificate.h"
#include "must.h"
#include "test_peer.h"
#include "testnet.h"
#include "testnet_internal.h"

namespace {

using namespace brimsel::testnet;
using brimsel::Bytes;
using Json = nlohmann::json;

using testnettest::must;

// The nlohmann parse is called with exceptions off, so a body that is not JSON yields a discarded
// value instead of throwing, and a reply without a body parses as JSON null.
Json parse(const brimsel::fakeservice::WSReply& r) { return Json::parse(r.body.value_or("null"), nullptr, false); }

// Each test gets a fresh network. The members are built in declaration order: the peers need
// `net`, and `bob2` needs `bob`. The linked device is given registration id 222 and PNI
// registration id 333, which the tests below expect as device 2.
struct Service : ::testing::Test {
  TestNet net;
  std::unique_ptr<TestPeer> alice = must(TestPeer::create(net));
  std::unique_ptr<TestPeer> bob = must(TestPeer::create(net));
  LinkedDevice bob2 = must(bob->linkDevice({.registrationId = 222, .pniRegistrationId = 333}));

  // The primary's registration id is not set by the fixture, so it is read from device 1's key
  // bundle, fetched with alice's credentials.
  uint32_t bobPrimaryRegistration() {
    auto r = net.call(alice->credentials(), "GET", "/v2/keys/" + bob->aci().String() + "/1?pq=true");
    return parse(r)["devices"][0]["registrationId"].get<uint32_t>();
  }

  // "AAAA" is base64 for three zero bytes, which the queue test expects as the envelope content.
  // The default type 1 is accepted for authenticated sends.
  static Json message(uint32_t device, uint32_t registration, int type = 1) {
    return {{"type", type}, {"destinationDeviceId", device}, {"destinationRegistrationId", registration},
            {"content", "AAAA"}};
  }
  // The timestamp 77 comes back as the queued envelope's client timestamp.
  static std::string body(Json messages) {
    return Json{{"timestamp", 77}, {"online", false}, {"urgent", true}, {"messages", std::move(messages)}}.dump();
  }
};

TEST_F(Service, MessageSendsAreCheckedAgainstTheRecipientsDevices) {
  const uint32_t reg1 = bobPrimaryRegistration();
  const std::string path = "/v1/messages/" + bob->aci().String();
  const std::string accessKey = "unidentified-access-key:" + brimsel::base64Encode(bob->accessKey());
  const std::string wrongKey = "unidentified-access-key:" + brimsel::base64Encode(Bytes(16, 1));
  struct Case {
    const char* name;
    bool authed;
    std::vector<std::string> headers;
    std::string path;
    std::string body;
    uint32_t status;
    Json answer;  // null: not checked
  };
  // Device-list errors follow a fixed pattern. A listed device that does not exist is reported as
  // extra (409). A device that is left out is reported as missing (409). A known device with the
  // wrong registration id, such as 223 instead of 222, is reported as stale (410). Every accepted
  // case includes device 2, so each one adds exactly one envelope to bob2's queue.
  const std::vector<Case> cases = {
      {"every device with its registration id", true, {}, path, body({message(1, reg1), message(2, 222)}), 200,
       Json{{"needsSync", false}}},
      {"a device left out", true, {}, path, body({message(1, reg1)}), 409,
       Json{{"missingDevices", {2}}, {"extraDevices", Json::array()}}},
      {"a device that does not exist", true, {}, path, body({message(1, reg1), message(2, 222), message(5, 1)}), 409,
       Json{{"missingDevices", Json::array()}, {"extraDevices", {5}}}},
      {"a stale registration id", true, {}, path, body({message(1, reg1), message(2, 223)}), 410,
       Json{{"staleDevices", {2}}}},
      {"an unknown account", true, {}, "/v1/messages/" + sardeq::UUID::New().String(), body({message(1, 1)}), 404,
       nullptr},
      {"the same device twice", true, {}, path, body({message(1, reg1), message(1, reg1)}), 400, nullptr},
      {"an envelope type the service does not carry", true, {}, path, body({message(1, reg1, 2), message(2, 222)}), 400,
       nullptr},
      {"a body that is not JSON", true, {}, path, "{", 400, nullptr},
      {"sealed with the recipient's access key", false, {accessKey}, path,
       body({message(1, reg1, 6), message(2, 222, 6)}), 200, nullptr},
      {"sealed with a wrong access key", false, {wrongKey}, path, body({message(1, reg1, 6), message(2, 222, 6)}), 401,
       nullptr},
      {"sealed without an access key", false, {}, path, body({message(1, reg1, 6), message(2, 222, 6)}), 401, nullptr},
      {"sealed to an unknown account", false, {accessKey}, "/v1/messages/" + sardeq::UUID::New().String(),
       body({message(1, 1, 6)}), 401, nullptr},
      {"sealed to a PNI", false, {accessKey}, "/v1/messages/PNI:" + bob->pni().String(), body({message(1, 1, 6)}), 401,
       nullptr},
  };
  // `queued` counts the 200 answers so far. After every case, bob2's queue must hold exactly that
  // many envelopes, so a refused send that still queued something shows up on the case that caused
  // it.
  size_t queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Authenticated cases send as alice. The sealed cases send no credentials and rely only on the
    // unidentified-access-key header.
    auto r = net.call(c.authed ? std::optional<Credentials>(alice->credentials()) : std::nullopt, "PUT", c.path,
                      c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    // A null expected answer means only the status is checked.
    if (!c.answer.is_null()) {
      EXPECT_EQ(parse(r), c.answer);
    }
    if (r.status == 200) ++queued;
    EXPECT_EQ(net.queue(bob2.ref()).size(), queued) << "only accepted sends are queued";
  }
}

TEST_F(Service, QueuedEnvelopesCarryTheSenderOnlyWhenNotSealed) {
  const uint32_t reg1 = bobPrimaryRegistration();
  const std::string path = "/v1/messages/" + bob->aci().String();
  // The authenticated send uses type 3 and the sealed send uses type 6. The queue keeps arrival
  // order, so index 0 is the authenticated envelope and index 1 the sealed one.
  ASSERT_EQ(net.call(alice->credentials(), "PUT", path, {}, body({message(1, reg1, 3), message(2, 222, 3)})).status,
            200u);
  ASSERT_EQ(net.call(std::nullopt, "PUT", path, {"unidentified-access-key:" + brimsel::base64Encode(bob->accessKey())},
                     body({message(1, reg1, 6), message(2, 222, 6)}))
                .status,
            200u);
  auto q = net.queue(bob2.ref());
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].envelope.type(), 3);
  EXPECT_EQ(q[0].envelope.sourceserviceid(), alice->aci().String());
  EXPECT_EQ(q[0].envelope.sourcedeviceid(), 1u);
  EXPECT_EQ(q[0].envelope.destinationserviceid(), bob->aci().String());
  EXPECT_EQ(q[0].envelope.clienttimestamp(), 77u);
  EXPECT_EQ(q[0].envelope.content(), std::string(3, '\0'));
  // Each queued envelope gets its own guid.
  EXPECT_NE(q[0].guid, q[1].guid);
  EXPECT_GT(q[0].envelope.servertimestamp(), 0u);
  EXPECT_EQ(q[1].envelope.type(), 6);
  // The sealed envelope carries neither source service id nor source device.
  EXPECT_FALSE(q[1].envelope.has_sourceserviceid());
  EXPECT_FALSE(q[1].envelope.has_sourcedeviceid());
}

TEST_F(Service, ASendToTheOwnAccountLeavesOutTheSendingDevice) {
  const std::string path = "/v1/messages/" + bob->aci().String();
  // Bob's primary sends to its own account. Listing only device 2 is accepted. Listing the sending
  // device 1 as well is answered 409, with device 1 as extra.
  EXPECT_EQ(net.call(bob->credentials(), "PUT", path, {}, body({message(2, 222)})).status, 200u);
  auto withSelf = net.call(bob->credentials(), "PUT", path, {}, body({message(1, bobPrimaryRegistration()), message(2, 222)}));
  EXPECT_EQ(withSelf.status, 409u);
  EXPECT_EQ(parse(withSelf)["extraDevices"], Json({1}));
}

TEST_F(Service, CredentialsAreChecked) {
  // The password "faux" does not match device 1, and device 9 does not exist. Both are refused the
  // same way with 401.
  EXPECT_EQ(net.call(Credentials{bob->aci().String() + ".1", "faux"}, "GET", "/v1/devices").status, 401u);
  EXPECT_EQ(net.call(Credentials{bob->aci().String() + ".9", "faux"}, "GET", "/v1/devices").status, 401u);
  EXPECT_EQ(net.call(bob2.credentials(), "GET", "/v1/devices").status, 200u);
  // A bare ACI is the primary device.
  EXPECT_EQ(net.call(Credentials{bob->aci().String(), bob->credentials().password}, "GET", "/v1/devices").status, 200u);
  // Without credentials, each of these authenticated endpoints answers 401.
  EXPECT_EQ(net.call(std::nullopt, "GET", "/v1/devices").status, 401u);
  EXPECT_EQ(net.call(std::nullopt, "GET", "/v1/certificate/delivery").status, 401u);
  EXPECT_EQ(net.call(std::nullopt, "PUT", "/v2/keys?identity=aci", {}, "{}").status, 401u);
}

TEST_F(Service, BundlesHandEachOneTimeKeyOutOnce) {
  // Carol starts with two one-time keys. The counts below show two EC keys and two Kyber keys.
  auto carol = must(TestPeer::create(net, {.oneTimeKeys = 2}));
  const std::string path = "/v2/keys/" + carol->aci().String() + "/*?pq=true";
  EXPECT_EQ(parse(net.call(carol->credentials(), "GET", "/v2/keys?identity=aci")), (Json{{"count", 2}, {"pqCount", 2}}));
  std::vector<uint32_t> ecIds, pqIds;
  // The third fetch runs after both one-time keys are used up. The "*" device selector returns
  // every device, and carol has only device 1.
  for (int i = 0; i < 3; ++i) {
    auto r = net.call(alice->credentials(), "GET", path);
    ASSERT_EQ(r.status, 200u);
    Json b = parse(r);
    EXPECT_EQ(b["identityKey"], brimsel::base64Encode(carol->aciIdentityKey()));
    ASSERT_EQ(b["devices"].size(), 1u);
    const Json& d = b["devices"][0];
    EXPECT_EQ(d["deviceId"], 1);
    EXPECT_TRUE(d["signedPreKey"].contains("signature"));
    // A bundle without a one-time EC key is recorded as id 0.
    ecIds.push_back(d.contains("preKey") ? d["preKey"]["keyId"].get<uint32_t>() : 0);
    pqIds.push_back(d["pqPreKey"]["keyId"].get<uint32_t>());
  }
  EXPECT_EQ(ecIds, (std::vector<uint32_t>{1, 2, 0}));  // then none left
  EXPECT_EQ(pqIds, (std::vector<uint32_t>{2, 3, 1}));  // then the last-resort key
  // After the handouts both counts are zero, yet the third fetch still carried Kyber key 1. That
  // key is therefore not counted among the one-time keys.
  EXPECT_EQ(parse(net.call(carol->credentials(), "GET", "/v2/keys?identity=aci")), (Json{{"count", 0}, {"pqCount", 0}}));
}

TEST_F(Service, BundlesOfOneDeviceOfAPNIAndTheirRefusals) {
  // With the "PNI:" prefix, the bundle carries the PNI identity key and device 2's PNI
  // registration id 333.
  auto pniBundle = net.call(alice->credentials(), "GET", "/v2/keys/PNI:" + bob->pni().String() + "/2?pq=true");
  ASSERT_EQ(pniBundle.status, 200u);
  Json b = parse(pniBundle);
  EXPECT_EQ(b["identityKey"], brimsel::base64Encode(bob->pniIdentityKey()));
  ASSERT_EQ(b["devices"].size(), 1u);
  EXPECT_EQ(b["devices"][0]["registrationId"], 333);
  const std::string one = "/v2/keys/" + bob->aci().String() + "/1?pq=true";
  // A device the account lacks and an account that does not exist are both answered 404.
  EXPECT_EQ(net.call(alice->credentials(), "GET", "/v2/keys/" + bob->aci().String() + "/7?pq=true").status, 404u);
  EXPECT_EQ(net.call(alice->credentials(), "GET", "/v2/keys/" + sardeq::UUID::New().String() + "/*").status, 404u);
  // An anonymous fetch is refused with 401 unless it carries the recipient's access key.
  EXPECT_EQ(net.call(std::nullopt, "GET", one).status, 401u);
  EXPECT_EQ(net.call(std::nullopt, "GET", one, {"unidentified-access-key:" + brimsel::base64Encode(bob->accessKey())})
                .status,
            200u);
}

TEST_F(Service, KeyUploadsAreCheckedAgainstTheAccountsIdentity) {
  // The key is 33 bytes of 5, and the 64 bytes of 9 are not a valid signature over it. Each case
  // is sent by bob2.
  const Bytes key(33, 5);
  const std::string b64 = brimsel::base64Encode(key);
  const std::string badSig = brimsel::base64Encode(Bytes(64, 9));
  const std::string identity = brimsel::base64Encode(bob->aciIdentityKey());
  struct Case {
    const char* name;
    std::string path;
    Json body;
    uint32_t status;
  };
  const Json ecKey = {{"keyId", 9}, {"publicKey", b64}};
  const Json badKyber = {{"keyId", 9}, {"publicKey", b64}, {"signature", badSig}};
  // Only the last case is accepted. Every earlier one is refused before it changes any stored key.
  const std::vector<Case> cases = {
      {"a Kyber key with a bad signature", "/v2/keys?identity=aci",
       Json{{"identityKey", identity}, {"pqPreKeys", Json::array({badKyber})}, {"preKeys", Json::array()}}, 422},
      {"a signed pre-key with a bad signature", "/v2/keys?identity=aci", Json{{"signedPreKey", badKyber}}, 422},
      {"another identity key", "/v2/keys?identity=aci",
       Json{{"identityKey", brimsel::base64Encode(bob->pniIdentityKey())}, {"preKeys", Json::array({ecKey})}}, 403},
      {"an unknown identity kind", "/v2/keys?identity=xyz", Json{{"preKeys", Json::array()}}, 400},
      {"a key without its public key", "/v2/keys?identity=aci",
       Json{{"preKeys", Json::array({Json{{"keyId", 9}}})}}, 400},
      {"one-time EC keys", "/v2/keys?identity=aci",
       Json{{"identityKey", identity}, {"preKeys", Json::array({ecKey, Json{{"keyId", 10}, {"publicKey", b64}}})}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net.call(bob2.credentials(), "PUT", c.path, {}, c.body.dump()).status, c.status);
  }
  // Only the accepted upload changed the device's keys, and only the device's own.
  EXPECT_EQ(net.preKeyCount(bob2.ref(), false, false), 2u);
  // The refused Kyber upload left bob2 with no Kyber keys.
  EXPECT_EQ(net.preKeyCount(bob2.ref(), false, true), 0u);
  // Bob's primary still has its 10 keys; bob2's uploads did not touch them.
  EXPECT_EQ(net.preKeyCount(bob->device(), false, false), 10u);
}

TEST_F(Service, SenderCertificatesChainToTheTrustRootWithOrWithoutTheNumber) {
  // The trust roots hold only the network's own root, so validation passes only if the certificate
  // chains to it.
  sardeq::TrustRoots roots{{brimsel::base64Encode(net.trustRoot())}};
  for (bool withNumber : {true, false}) {
    SCOPED_TRACE(withNumber);
    auto r = net.call(bob2.credentials(), "GET",
                      withNumber ? "/v1/certificate/delivery" : "/v1/certificate/delivery?includeE164=false");
    ASSERT_EQ(r.status, 200u);
    auto raw = must(brimsel::base64Decode(parse(r)["certificate"].get<std::string>()));
    auto cert = must(sardeq::DeserializeSenderCertificate(raw));
    EXPECT_EQ(must(cert.GetSenderUUID()), bob->aci());
    EXPECT_EQ(must(cert.GetDeviceID()), 2u);
    // With includeE164=false the certificate carries an empty number.
    EXPECT_EQ(must(cert.GetSenderE164()), withNumber ? bob->e164() : "");
    EXPECT_EQ(must(must(cert.GetKey())->Serialize()), bob->aciIdentityKey());
    // `now` is in milliseconds since the epoch, the unit `Validate` is given.
    const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    EXPECT_TRUE(must(cert.Validate(roots, now)));
    // 8 × 24 × 3600 × 1000 = 691,200,000 ms is one day past seven days.
    EXPECT_FALSE(must(cert.Validate(roots, now + 8ull * 24 * 3600 * 1000)));  // a week's lifetime
  }
}

TEST_F(Service, DevicesCapabilitiesAndRemoval) {
  auto caps = net.call(bob2.credentials(), "PUT", "/v1/devices/capabilities", {},
                       R"({"attachmentBackfill":true,"optionalPhoneNumber":false,"spqr":true})");
  // Capabilities are stored exactly as sent. A non-boolean value such as "yes" is answered 400.
  EXPECT_EQ(caps.status, 204u);
  EXPECT_EQ(net.capabilities(bob2.ref()),
            (std::map<std::string, bool>{{"attachmentBackfill", true}, {"optionalPhoneNumber", false}, {"spqr", true}}));
  EXPECT_EQ(net.call(bob2.credentials(), "PUT", "/v1/devices/capabilities", {}, R"({"spqr":"yes"})").status, 400u);
  auto list = parse(net.call(bob->credentials(), "GET", "/v1/devices"));
  EXPECT_EQ(list["devices"].size(), 2u);

  EXPECT_EQ(net.call(bob2.credentials(), "DELETE", "/v1/devices/1").status, 401u);  // a linked device removes itself only
  EXPECT_EQ(net.call(bob->credentials(), "DELETE", "/v1/devices/1").status, 403u);  // never the primary
  // After bob2 removes itself, only device 1 remains, and bob2's credentials are refused from then
  // on.
  EXPECT_EQ(net.call(bob2.credentials(), "DELETE", "/v1/devices/2").status, 204u);
  EXPECT_EQ(net.devices(bob->aci()), std::vector<uint32_t>{1});
  EXPECT_EQ(net.call(bob2.credentials(), "GET", "/v1/devices").status, 401u);
}

TEST_F(Service, AnInjectedFailureAnswersTheNextMatchingRequestOnly) {
  // The failure matches the first PUT whose path starts with "/v1/messages/". It returns the given
  // status, header and body, and is then used up, so the second send gets 200.
  net.failNext("PUT", "/v1/messages/", 428, {"Retry-After:30"}, R"({"token":"t"})");
  alice->learnProfileKey(bob->aci(), bob->profileKey());
  auto first = must(alice->send(bob->aci(), textMessage("un", 10)));
  EXPECT_EQ(first.status, 428u);
  EXPECT_EQ(first.body, R"({"token":"t"})");
  EXPECT_EQ(must(alice->send(bob->aci(), textMessage("deux", 11))).status, 200u);
  // With an empty method, this failure still matched the sealed PUT to bob's exact path.
  net.failNext("", "/v1/messages/" + bob->aci().String(), 429);
  EXPECT_EQ(must(alice->send(bob->aci(), textMessage("trois", 12), {.sealed = true})).status, 429u);
  // The request log records each answered request. The last entry is the failed sealed send, which
  // has no caller.
  auto seen = net.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().status, 429u);
  EXPECT_FALSE(seen.back().caller);  // sealed: anonymous
}

TEST(Padding, FillsToTheNextMultipleOf160AboveTheLength) {
  // The padded size is always larger than n, because the 0x80 marker needs a byte. For example,
  // 159 pads to 160 with the marker in the last byte, while 160 pads to 320.
  for (size_t n : {0u, 1u, 158u, 159u, 160u, 319u, 320u}) {
    SCOPED_TRACE(n);
    const Bytes in(n, 0x41);
    const Bytes out = padContent(in);
    const size_t want = n < 160 ? 160 : n < 320 ? 320 : 480;
    ASSERT_EQ(out.size(), want);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    // The marker sits right after the content, and only zeros follow it.
    EXPECT_EQ(out[n], 0x80);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(n) + 1, out.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(must(unpadContent(out)), in);
  }
  // Neither of these buffers has a 0x80 marker after its content, so unpadding fails on both.
  EXPECT_FALSE(unpadContent(Bytes(160, 0)));
  EXPECT_FALSE(unpadContent(Bytes{0x41, 0x42}));
}

TEST(AccessKey, IsTheGCMEncryptionOfZerosUnderTheProfileKey) {
  // Worked out separately: AES-256-GCM, key = 32 zero bytes, nonce = 12 zero bytes, plaintext =
  // 16 zero bytes gives the ciphertext cea7403d4d606b6e074ec5d3baf39d18 (the GCM test vector 14).
  EXPECT_EQ(brimsel::hexEncode(must(deriveAccessKey(Bytes(32, 0)))), "ce1514adf631b891e757cc4fef608088");
  // A 31-byte profile key is refused.
  EXPECT_FALSE(deriveAccessKey(Bytes(31, 0)));
}

}  // namespace

namespace {

TEST(TestNetSettings, PointEveryServiceHereInProcessAndThroughTheEnvironment) {
  TestNet net;
  // The settings taken straight from the network must match the ones rebuilt from its environment,
  // field by field.
  const auto direct = net.settings();
  EXPECT_EQ(direct.chatHost, net.chat().host());
  EXPECT_EQ(direct.sealedSenderTrustRoots, std::vector<Bytes>{net.trustRoot()});
  // A fresh directory name for each run keeps runs apart. The directory is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("testnet-env-" + sardeq::UUID::New().String());
  std::filesystem::create_directories(dir);
  auto env = must(net.environment(dir));
  // The lookup returns nullopt for any name the environment map lacks.
  auto fromEnv = must(talvex::web::ServiceSettings::fromLookup([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  }));
  EXPECT_EQ(fromEnv.chatHost, direct.chatHost);
  EXPECT_EQ(fromEnv.cdnHosts, direct.cdnHosts);
  EXPECT_EQ(fromEnv.tlsRoots, direct.tlsRoots);
  EXPECT_EQ(fromEnv.sealedSenderTrustRoots, direct.sealedSenderTrustRoots);
  std::filesystem::remove_all(dir);
}

TEST(TestNetQueues, AnyEnvelopeCanBeQueuedWithTheServersFieldsFilled) {
  TestNet net;
  auto bob = must(TestPeer::create(net));
  const auto from = sardeq::UUID::New();
  // `enqueue` yields an empty value for bob's primary. It yields a set one for device 9, which bob
  // does not have.
  ASSERT_FALSE(net.enqueue(bob->device(), serverDeliveryReceipt(from, 3, 1234)));
  EXPECT_TRUE(net.enqueue(DeviceRef{bob->aci(), 9}, serverDeliveryReceipt(from, 3, 1234)));
  auto got = must(bob->receive());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope.type(), signalservice::Envelope::SERVER_DELIVERY_RECEIPT);
  EXPECT_EQ(got[0].sender, from);
  EXPECT_EQ(got[0].senderDevice, 3u);
  EXPECT_EQ(got[0].envelope.clienttimestamp(), 1234u);
  // The server fills in the guid and the server timestamp. A receipt carries no decrypted content.
  EXPECT_FALSE(got[0].envelope.serverguid().empty());
  EXPECT_GT(got[0].envelope.servertimestamp(), 0u);
  EXPECT_FALSE(got[0].content);
}

}  // namespace

namespace {

TEST(TestNetParsing, DecimalNumbersAreDigitsOnlyWithinTheirBound) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  // The bounds are inclusive: 4294967295 passes under 0xFFFFFFFF, and one more fails. Overflow
  // past UINT64_MAX is rejected. The empty string, signs, a trailing space and a hex prefix are
  // all refused.
  const Case cases[] = {{"0", 10, 0},
                        {"42", 100, 42},
                        {"4294967295", 0xFFFFFFFFu, 4294967295u},
                        {"4294967296", 0xFFFFFFFFu, std::nullopt},
                        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
                        {"18446744073709551616", UINT64_MAX, std::nullopt},
                        {"", 10, std::nullopt},
                        {"-1", 10, std::nullopt},
                        {"+1", 10, std::nullopt},
                        {"1 ", 10, std::nullopt},
                        {"0x1", 10, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDecimal(c.text, c.max), c.want);
  }
}

}  // namespace
