// Linking end to end against a fake service: the provisioning websocket, the test phone sealing
// its provisioning message for the link URL, the link confirmation, and the stored device.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client_env_util.h"
#include "signalpb/Provisioning.pb.h"
#include "talvex/linking.h"
#include "test_phone.h"

namespace {

using namespace clienttest;
using brimsel::Bytes;
using brimsel::fakeservice::WSReply;
using brimsel::fakeservice::WSRequest;
using talvex::types::ProvisioningResponse;
using talvex::types::ProvisioningState;

using brimsel::testnet::parseLinkURL;
// The phone puts this code in its provisioning message. The link request must echo it as
// verificationCode, and the log must never contain it.
constexpr std::string_view kCode = "prov-code-7531";
// The '/', '+', '=' and space make the link URL's form-encoding visible: they become %2F, %2B, %3D
// and '+'.
constexpr std::string_view kAddress = "Aa0/+=prov address";

// `responses` holds the reports of one linking. `linkRequests` is a copy of every link request the
// fixture has seen so far, including those from earlier runs in the same test.
struct LinkRun {
  std::vector<ProvisioningResponse> responses;
  std::vector<WSRequest> linkRequests;
  // Returns null when the channel reported nothing.
  const ProvisioningResponse* last() const { return responses.empty() ? nullptr : &responses.back(); }
};

class LinkingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler appends to `linkRequests` under `mu`, because link() copies that vector from the
    // test thread.
    env.svc->handleWS("PUT", "/v1/devices/link", [this](const WSRequest& r) {
      std::lock_guard l(mu);
      linkRequests.push_back(r);
      if (answerOtherID) {
        // A response that answers some other request.
        signalservice::WebSocketMessage m;
        m.set_type(signalservice::WebSocketMessage::RESPONSE);
        // The first link request has ID 1, so this response carries 7. That is the ID the
        // AnAnswerToAnotherRequest test expects in its error.
        m.mutable_response()->set_id(r.id() + 6);
        m.mutable_response()->set_status(200);
        m.mutable_response()->set_message("OK");
        m.mutable_response()->set_body(defaultAnswer().dump());
        // Sends the mismatched response as a raw frame; an empty error means the send succeeded.
        EXPECT_FALSE(env.svc->sendFrame(m));
        WSReply none;
        // The handler gives no reply of its own, so the mismatched frame is the only response the
        // device sees.
        none.noAnswer = true;
        return none;
      }
      // Any status other than 200 is answered with the message "Refused" and no body; the refusal
      // test expects its error text to end in ": Refused".
      if (linkStatus != 200) return WSReply{linkStatus, "Refused", {}, std::nullopt};
      // When a test sets `linkAnswer`, it replaces the confirmation body; otherwise the default
      // body confirms the phone's identities as device 3.
      nlohmann::json answer = linkAnswer ? linkAnswer() : defaultAnswer();
      return WSReply{200, "OK", {"content-type:application/json"}, answer.dump()};
    });
  }

  nlohmann::json defaultAnswer() const {
    nlohmann::json j = {{"uuid", phone.aci.String()}, {"deviceId", 3}};
    // "pni" is present only when `withPNI` is set; the no-PNI test relies on its absence.
    if (withPNI) j["pni"] = phone.pni.String();
    return j;
  }

  // One linking: the service's address request, the phone's message (edited by `edit`, its
  // sealed body by `tamper`), then everything the channel reports until it closes.
  LinkRun link(bool allowBackup = false,
               const std::function<void(signalservice::ProvisionMessage&)>& edit = nullptr,
               const std::function<void(signalservice::ProvisionEnvelope&)>& tamper = nullptr,
               std::string firstPath = "/v1/address") {
    LinkRun run;
    // The sockets of an earlier linking are gone first, so that the pushes below reach this one.
    for (int i = 0; i < 600 && env.svc->openConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(env.svc->openConnections(), 0u);
    auto ch = talvex::PerformProvisioning(env.ctx, env.container, "Brimsel", allowBackup, env.clientTransport);
    // Pushes need the provisioning socket open, so the test waits for it before sending the
    // address request.
    EXPECT_TRUE(env.svc->awaitOpen(1, std::chrono::milliseconds(30000)));
    signalservice::ProvisioningAddress address;
    address.set_address(std::string(kAddress));
    // `firstPath` lets a test replace the address request with one the device does not expect.
    auto addrAnswer = env.svc->pushAsync("PUT", firstPath, address.SerializeAsString());
    EXPECT_TRUE(addrAnswer.has_value());
    auto first = ch->receiveFor(env.ctx, std::chrono::seconds(60));
    if (!first) return run;
    run.responses.push_back(*first);
    if (first->State == ProvisioningState::LinkURLReady) {
      // The message includes the PNI identity only when `withPNI` is set. `edit` changes the
      // message before sealing, and `tamper` changes the sealed envelope after it.
      auto msg = phone.provisionMessage(std::string(kCode), withPNI);
      if (edit) edit(msg);
      auto env_ = phone.seal(first->ProvisioningURL, msg);
      EXPECT_TRUE(env_.has_value()) << env_.error().message();
      if (tamper) tamper(*env_);
      // Every case, including the tampered one, expects a 200 acknowledgement for the pushed
      // envelope.
      auto sent = env.svc->pushAsync("PUT", "/v1/message", env_->SerializeAsString());
      EXPECT_TRUE(sent.has_value());
      if (sent) {
        auto ack = (*sent)->receiveFor(env.ctx, std::chrono::seconds(60));
        EXPECT_TRUE(ack.has_value());
        if (ack) {
          EXPECT_EQ(ack->status(), 200u);
        }
      }
    }
    for (;;) {
      auto next = ch->receiveFor(env.ctx, std::chrono::seconds(60));
      if (!next) break;
      run.responses.push_back(*next);
    }
    // Copied under `mu` because the handler may still append; the copy is cumulative across runs.
    std::lock_guard l(mu);
    run.linkRequests = linkRequests;
    return run;
  }

  // `.first` is the device list of the returned pair.
  size_t storedDevices() { return env.container->GetAllDevices(env.ctx).first.size(); }

  Env env;
  brimsel::testnet::PhoneAccount phone = brimsel::testnet::PhoneAccount::generate();
  bool withPNI = true;
  std::mutex mu;
  // Status for the link confirmation; any value other than 200 makes the handler refuse.
  uint32_t linkStatus = 200;
  // When set, the handler answers the link request only with a response that carries another
  // request's ID.
  bool answerOtherID = false;
  std::function<nlohmann::json()> linkAnswer;
  std::vector<WSRequest> linkRequests;
};

TEST_F(LinkingTest, LinksWithBothIdentitiesAndStoresTheDevice) {
  auto run = link();
  ASSERT_EQ(run.responses.size(), 2u);
  const auto& url = run.responses[0].ProvisioningURL;
  // The capabilities name only nopni2 because `allowBackup` is false.
  EXPECT_EQ(url.rfind("sgnl://linkdevice?capabilities=nopni2&pub_key=", 0), 0u) << url;
  auto query = parseLinkURL(url).value();
  EXPECT_EQ(query["uuid"], kAddress);
  // Checks the raw encoding in the URL; parseLinkURL decodes it back to kAddress.
  EXPECT_NE(url.find("&uuid=Aa0%2F%2B%3Dprov+address"), std::string::npos) << url;
  EXPECT_EQ(brimsel::base64Decode(query["pub_key"]).value().size(), 33u);

  ASSERT_EQ(run.responses[1].State, ProvisioningState::DeviceDataReady) << run.responses[1].Err.message();
  auto data = run.responses[1].ProvisioningData;
  ASSERT_TRUE(data);
  EXPECT_EQ(data->ACI, phone.aci);
  EXPECT_EQ(data->PNI, phone.pni);
  EXPECT_EQ(data->DeviceID, 3);
  EXPECT_EQ(data->Number, phone.e164);
  // 22 characters, the same length that newDevicePassword produces.
  EXPECT_EQ(data->Password.size(), 22u);
  EXPECT_TRUE(data->MasterKey.has_value());
  EXPECT_EQ(data->MasterKey->size(), 32u);
  EXPECT_TRUE(data->EphemeralBackupKey.has_value());
  EXPECT_GE(data->ACIRegistrationID, 1u);
  // Registration IDs must fall in the range 1 to 16383.
  EXPECT_LE(data->ACIRegistrationID, 16383u);
  EXPECT_GE(data->PNIRegistrationID, 1u);

  // The link request.
  ASSERT_EQ(run.linkRequests.size(), 1u);
  const auto& req = run.linkRequests[0];
  // The confirmation is the first request on its socket, so its ID is 1.
  EXPECT_EQ(req.id(), 1u);
  std::string auth;
  for (const auto& h : req.headers()) {
    if (h.rfind("authorization:", 0) == 0) auth = h;
  }
  // The credentials are the base64 of "ACI:password", using the new device's password.
  EXPECT_EQ(auth, "authorization:Basic " + brimsel::base64Encode(brimsel::view(phone.aci.String() + ":" + data->Password)));
  auto body = nlohmann::json::parse(req.body());
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so this checks which keys are present, not the order
  // in which they were sent.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accountAttributes", "aciPqLastResortPreKey", "aciSignedPreKey",
                                            "pniPqLastResortPreKey", "pniSignedPreKey", "verificationCode"}));
  EXPECT_EQ(body["verificationCode"], std::string(kCode));
  const auto& attrs = body["accountAttributes"];
  // optionalPhoneNumber is false here because the account has a PNI; the no-PNI test sees true.
  EXPECT_EQ(attrs["capabilities"].dump(),
            R"({"attachmentBackfill":true,"optionalPhoneNumber":false,"spqr":true,"usernameChangeSyncMessage":true})");
  EXPECT_EQ(attrs["fetchesMessages"], true);
  EXPECT_EQ(attrs["registrationId"], data->ACIRegistrationID);
  EXPECT_EQ(attrs["pniRegistrationId"], data->PNIRegistrationID);
  EXPECT_EQ(body["aciSignedPreKey"]["keyId"], 1);
  EXPECT_EQ(body["pniPqLastResortPreKey"]["keyId"], 1);
  // The name field is base64 of a device name that the phone decrypts.
  EXPECT_EQ(phone.readDeviceName(brimsel::base64Decode(attrs["name"].get<std::string>()).value()).value(), "Brimsel");
  // The pre-keys are signed by the account's identities.
  auto sigOK = [](const sardeq::IdentityKeyPair& id, const nlohmann::json& k) {
    return id.publicKey->Verify(brimsel::base64Decode(k["publicKey"].get<std::string>()).value(),
                                brimsel::base64Decode(k["signature"].get<std::string>()).value()).value();
  };
  EXPECT_TRUE(sigOK(phone.aciIdentity, body["aciSignedPreKey"]));
  // The ACI's last-resort Kyber key is signed by the ACI identity; the PNI's signed pre-key is
  // signed by the PNI identity.
  EXPECT_TRUE(sigOK(phone.aciIdentity, body["aciPqLastResortPreKey"]));
  EXPECT_TRUE(sigOK(phone.pniIdentity, body["pniSignedPreKey"]));

  // The stored device.
  auto dev = env.container->DeviceByACI(env.ctx, phone.aci).value();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->GetPassword(), data->Password);
  EXPECT_TRUE(dev->ACIIdentityKeyPair->publicKey->Equal(*phone.aciIdentity.publicKey).value());
  EXPECT_TRUE(dev->PNIIdentityKeyPair->publicKey->Equal(*phone.pniIdentity.publicKey).value());
  EXPECT_TRUE(dev->ACIPreKeyStore->LoadSignedPreKey(env.ctx, 1).has_value());
  EXPECT_TRUE(dev->PNIPreKeyStore->LoadSignedPreKey(env.ctx, 1).has_value());
  EXPECT_TRUE(dev->ACIPreKeyStore->IsKyberPreKeyLastResort(env.ctx, 1).value());
  EXPECT_TRUE(dev->PNIPreKeyStore->IsKyberPreKeyLastResort(env.ctx, 1).value());
  // The device stores its own identity under its ACI service ID.
  auto own = dev->IdentityKeyStore->GetIdentityKey(env.ctx, dev->ACIServiceID()).value();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->publicKey->Equal(*phone.aciIdentity.publicKey).value());
  auto profileKey = dev->RecipientStore->LoadProfileKey(env.ctx, phone.aci).value();
  ASSERT_TRUE(profileKey.has_value());
  // Compares as many bytes as the stored key holds against the phone's key.
  EXPECT_TRUE(std::equal(profileKey->begin(), profileKey->end(), phone.profileKey.begin()));
  auto ownRecipient = dev->RecipientStore->LoadRecipientByE164(env.ctx, phone.e164).value();
  ASSERT_TRUE(ownRecipient.has_value());
  EXPECT_EQ(ownRecipient->ACI, phone.aci);
  EXPECT_EQ(ownRecipient->PNI, phone.pni);

  // Nothing secret in the log.
  std::string log = env.allLog();
  // The password, the code, the account entropy pool and the profile key in base64 must all be
  // absent from the whole log.
  for (const std::string& secret : {data->Password, std::string(kCode), phone.accountEntropyPool,
                                    brimsel::base64Encode(phone.profileKey)}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

TEST_F(LinkingTest, LinksWithoutPNIAndDeviceNumberZeroBecomesOne) {
  // Without a PNI, and with device ID 0 in the answer, the stored device gets ID 1.
  withPNI = false;
  linkAnswer = [this] { return nlohmann::json{{"uuid", phone.aci.String()}, {"deviceId", 0}}; };
  auto run = link(/*allowBackup=*/true, [](signalservice::ProvisionMessage& m) {
    // Backup keys of 31 and 33 bytes; both are dropped from the result even though backup is
    // allowed.
    m.set_ephemeralbackupkey(std::string(31, 'x'));
    m.set_mediarootbackupkey(std::string(33, 'y'));
  });
  ASSERT_EQ(run.responses.size(), 2u);
  // With backup allowed, backup5 comes before nopni2, and the comma is encoded as %2C.
  EXPECT_EQ(run.responses[0].ProvisioningURL.rfind("sgnl://linkdevice?capabilities=backup5%2Cnopni2&pub_key=", 0), 0u);
  ASSERT_EQ(run.responses[1].State, ProvisioningState::DeviceDataReady) << run.responses[1].Err.message();
  auto data = run.responses[1].ProvisioningData;
  EXPECT_EQ(data->DeviceID, 1);
  EXPECT_TRUE(data->PNI.IsNil());
  EXPECT_FALSE(data->PNIIdentityKeyPair);
  EXPECT_EQ(data->PNIRegistrationID, 0u);
  EXPECT_FALSE(data->EphemeralBackupKey.has_value());
  EXPECT_FALSE(data->MediaRootBackupKey.has_value());

  auto body = nlohmann::json::parse(run.linkRequests.at(0).body());
  EXPECT_FALSE(body.contains("pniSignedPreKey"));
  EXPECT_FALSE(body.contains("pniPqLastResortPreKey"));
  EXPECT_FALSE(body["accountAttributes"].contains("pniRegistrationId"));
  // With no PNI, optionalPhoneNumber becomes true.
  EXPECT_EQ(body["accountAttributes"]["capabilities"]["optionalPhoneNumber"], true);
  auto dev = env.container->DeviceByACI(env.ctx, phone.aci).value();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->DeviceID, 1);
}

TEST_F(LinkingTest, RefusedConfirmationsReachTheCallerWithTheirStatus) {
  // The fixture state carries over between statuses. Before each run, link() waits for the earlier
  // linking's sockets to close.
  for (uint32_t status : {403u, 409u, 411u, 429u}) {
    linkStatus = status;
    auto run = link();
    ASSERT_EQ(run.responses.size(), 2u) << status;
    const auto& last = run.responses[1];
    EXPECT_EQ(last.State, ProvisioningState::Error);
    const auto* linkErr = brimsel::as<talvex::DeviceLinkError>(last.Err);
    ASSERT_NE(linkErr, nullptr) << last.Err.message();
    EXPECT_EQ(linkErr->StatusCode, static_cast<int>(status));
    EXPECT_EQ(last.Err.message(),
              fmt::format("failed to confirm device: non-200 status code ({}) from devices response: Refused", status));
    EXPECT_EQ(storedDevices(), 0u);
  }
  // Each refusal also logs this line.
  EXPECT_TRUE(env.logged("Failed to finish provisioning"));
}

TEST_F(LinkingTest, TamperedEnvelopeFailsWithoutConfirming) {
  auto run = link(false, nullptr, [](signalservice::ProvisionEnvelope& e) {
    std::string body = e.body();
    // Flips one bit in byte 30 of the sealed body. The MAC check fails before any link request is
    // made, so `linkRequests` stays empty.
    body[30] ^= 1;
    e.set_body(body);
  });
  ASSERT_EQ(run.responses.size(), 2u);
  EXPECT_EQ(run.responses[1].State, ProvisioningState::Error);
  EXPECT_EQ(run.responses[1].Err.message().rfind("failed to decrypt provisioning message: invalid MAC: [", 0), 0u)
      << run.responses[1].Err.message();
  EXPECT_TRUE(run.linkRequests.empty());
  EXPECT_EQ(storedDevices(), 0u);
}

TEST_F(LinkingTest, UnexpectedFirstRequestFailsBeforeAnyLinkURL) {
  // The device wants the address request first; any other request ends the channel with one error
  // report and no URL.
  auto run = link(false, nullptr, nullptr, "/v1/other");
  ASSERT_EQ(run.responses.size(), 1u);
  EXPECT_EQ(run.responses[0].State, ProvisioningState::Error);
  EXPECT_EQ(run.responses[0].Err.message().rfind("unexpected websocket message: ", 0), 0u)
      << run.responses[0].Err.message();
}

TEST_F(LinkingTest, BadProvisioningMessagesAndAnswersFailCleanly) {
  // `confirms` says whether the failure comes after a link request was sent, as with a mismatched
  // ACI or PNI, or before it, as with a bad message.
  struct Case {
    const char* name;
    std::function<void(signalservice::ProvisionMessage&)> edit;
    std::function<nlohmann::json()> answer;
    std::string want;
    bool confirms;
  };
  std::vector<Case> cases = {
      {"short profile key", [](auto& m) { m.set_profilekey(std::string(31, 'k')); }, nullptr,
       "invalid profile key in provisioning message: 31 bytes (expected 32)", false},
      {"no provisioning code", [](auto& m) { m.clear_provisioningcode(); }, nullptr,
       "no provisioning code in provisioning message", false},
      {"keys not a pair",
       [](auto& m) {
         auto other = sardeq::GenerateIdentityKeyPair().value();
         auto priv = other.privateKey.Serialize().value();
         // A private key from another pair, so it does not match the public key in the message.
         m.set_aciidentitykeyprivate(std::string(priv.begin(), priv.end()));
       },
       nullptr, "aci identity private key does not belong to its public key", false},
      {"other ACI confirmed", nullptr,
       [this] { return nlohmann::json{{"uuid", sardeq::UUID::New().String()}, {"pni", phone.pni.String()}, {"deviceId", 2}}; },
       "failed to confirm device: the service confirmed ACI ", true},
      {"other PNI confirmed", nullptr,
       [this] { return nlohmann::json{{"uuid", phone.aci.String()}, {"pni", sardeq::UUID::New().String()}, {"deviceId", 2}}; },
       "failed to confirm device: the service confirmed PNI ", true},
  };
  for (const auto& c : cases) {
    // Reset in each case; null restores the default answer.
    linkAnswer = c.answer;
    // `linkRequests` is cumulative, so the count is taken before each run.
    size_t before = linkRequests.size();
    auto run = link(false, c.edit);
    ASSERT_EQ(run.responses.size(), 2u) << c.name;
    EXPECT_EQ(run.responses[1].State, ProvisioningState::Error) << c.name;
    EXPECT_EQ(run.responses[1].Err.message().rfind(c.want, 0), 0u) << c.name << ": " << run.responses[1].Err.message();
    EXPECT_EQ(run.linkRequests.size() - before, c.confirms ? 1u : 0u) << c.name;
    EXPECT_EQ(storedDevices(), 0u) << c.name;
  }
}

TEST_F(LinkingTest, AnAnswerToAnotherRequestIsNotAConfirmation) {
  answerOtherID = true;
  auto run = link();
  ASSERT_EQ(run.responses.size(), 2u);
  EXPECT_EQ(run.responses[1].State, ProvisioningState::Error);
  EXPECT_EQ(run.responses[1].Err.message(),
            "failed to confirm device: unexpected response id 7 to the device link request (expected 1)");
  EXPECT_EQ(storedDevices(), 0u);
}

TEST(DeviceRequests, CapabilitiesAndUnlinkGoToTheirPaths) {
  Env env;
  std::mutex mu;
  std::vector<WSRequest> seen;
  uint32_t status = 200;
  // Capabilities go to a PUT and unlinking device 3 goes to a DELETE; both handlers record
  // requests under `mu`.
  for (auto [verb, path] : {std::pair{"PUT", "/v1/devices/capabilities"}, std::pair{"DELETE", "/v1/devices/3"}}) {
    // Captures `status` by reference; the test changes it to 403 later, under the same lock.
    env.svc->handleWS(verb, path, [&](const WSRequest& r) {
      std::lock_guard l(mu);
      seen.push_back(r);
      return WSReply{status, "OK", {}, std::nullopt};
    });
  }
  auto ws = talvex::web::NewSignalWebsocket(talvex::web::BasicAuth{"u.3", "p"}, env.clientTransport);
  auto statuses = ws->Connect(env.ctx, nullptr);
  // The flag changes only optionalPhoneNumber: false gives true, and true gives false.
  ASSERT_FALSE(talvex::RegisterCapabilities(env.ctx, ws, false));
  ASSERT_FALSE(talvex::RegisterCapabilities(env.ctx, ws, true));
  ASSERT_FALSE(talvex::Unlink(env.ctx, ws, 3));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body(),
              R"({"attachmentBackfill":true,"optionalPhoneNumber":true,"spqr":true,"usernameChangeSyncMessage":true})");
    EXPECT_EQ(seen[1].body(),
              R"({"attachmentBackfill":true,"optionalPhoneNumber":false,"spqr":true,"usernameChangeSyncMessage":true})");
    EXPECT_EQ(seen[2].verb(), "DELETE");
    EXPECT_FALSE(seen[2].has_body());
    status = 403;
  }
  // A 403 from the service becomes this error text.
  EXPECT_EQ(talvex::Unlink(env.ctx, ws, 3).message(), "unexpected response status 403");
  // A null websocket fails before any request is sent.
  EXPECT_EQ(talvex::Unlink(env.ctx, nullptr, 3).message(), "websocket is nil");
  ws->Close();
}

TEST(LinkURL, FormEncodesEachValue) {
  // Spaces become '+'; '+', '/', '=' and ',' are percent-encoded; '-', '_', '.' and '~' are left
  // as they are.
  EXPECT_EQ(talvex::queryEscape("a b+c/d=e,f-_.~"), "a+b%2Bc%2Fd%3De%2Cf-_.~");
  Bytes key(33, 0xfb);
  std::string url = talvex::LinkURL("x y", key, false);
  // The base64 public key is form-encoded in the URL, and the address "x y" becomes x+y.
  EXPECT_EQ(url, "sgnl://linkdevice?capabilities=nopni2&pub_key=" + talvex::queryEscape(brimsel::base64Encode(key)) +
                     "&uuid=x+y");
  std::string pw = talvex::newDevicePassword();
  EXPECT_EQ(pw.size(), 22u);
  // Only ASCII letters and digits; two calls give different passwords.
  EXPECT_EQ(pw.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_NE(pw, talvex::newDevicePassword());
}

}  // namespace
