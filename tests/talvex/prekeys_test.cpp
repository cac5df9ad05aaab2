// Pre-key generation, their JSON form, and the upkeep against a fake service that keeps counts and
// records the uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "client_env_util.h"
#include "talvex/prekeys.h"
#include "talvex/web/signalwebsocket.h"

namespace {

using namespace clienttest;
using brimsel::Bytes;
using brimsel::fakeservice::WSReply;
using brimsel::fakeservice::WSRequest;

// Fixed identities for the device stored by connect(); the PNI is used only when connect(true) is
// called.
const sardeq::UUID kACI = sardeq::UUID::Parse("6f0d3b1c-1d2e-4f5a-8b9c-0a1b2c3d4e5f").value();
const sardeq::UUID kPNI = sardeq::UUID::Parse("7a1e4c2d-2e3f-4a6b-9c0d-1b2c3d4e5f60").value();

// Decodes a base64 JSON string; a bad value fails at value().
Bytes unb64(const nlohmann::json& v) { return brimsel::base64Decode(v.get<std::string>()).value(); }

// The keys endpoints of the fake service: counts per identity, the uploads received, and an
// optional status for uploads.
struct KeyService {
  // Guards every map below, because the handlers run while the test reads them.
  std::mutex mu;
  // Counts reported by GET. An identity with no entry reports 0 and 0, because operator[] inserts
  // zeros.
  std::map<std::string, std::pair<int, int>> counts;  // identity -> (count, pqCount)
  std::map<std::string, std::vector<nlohmann::json>> uploads;
  // The number of GET calls per identity; the loop tests use it to tell when a check has run.
  std::map<std::string, int> getCalls;
  // Upload status per identity; a missing entry means 200.
  std::map<std::string, uint32_t> putStatus;
  // Status for every GET; anything other than 200 makes the check fail.
  uint32_t getStatus = 200;

  void install(FakeService& svc) {
    // Each identity gets its own GET and PUT; the query string is part of the matched path.
    for (std::string id : {"aci", "pni"}) {
      std::string path = "/v2/keys?identity=" + id;
      svc.handleWS("GET", path, [this, id](const WSRequest&) {
        std::lock_guard l(mu);
        ++getCalls[id];
        if (getStatus != 200) return WSReply{getStatus, "Error", {}, std::nullopt};
        auto [c, pq] = counts[id];
        return WSReply{200, "OK", {"content-type:application/json"},
                       nlohmann::json{{"count", c}, {"pqCount", pq}}.dump()};
      });
      svc.handleWS("PUT", path, [this, id](const WSRequest& r) {
        std::lock_guard l(mu);
        uploads[id].push_back(nlohmann::json::parse(r.body()));
        uint32_t st = putStatus.count(id) ? putStatus[id] : 200;
        return WSReply{st, st == 200 ? "OK" : "Error", {}, std::nullopt};
      });
    }
  }
  size_t uploadCount(const std::string& id) {
    std::lock_guard l(mu);
    return uploads[id].size();
  }
  // Returns null JSON when nothing was uploaded.
  nlohmann::json lastUpload(const std::string& id) {
    std::lock_guard l(mu);
    return uploads[id].empty() ? nlohmann::json() : uploads[id].back();
  }
  int gets(const std::string& id) {
    std::lock_guard l(mu);
    return getCalls[id];
  }
};

// The keyId of each entry in order; `at` throws when an entry lacks one.
std::vector<uint32_t> ids(const nlohmann::json& arr) {
  std::vector<uint32_t> out;
  for (const auto& k : arr) out.push_back(k.at("keyId").get<uint32_t>());
  return out;
}
// An inclusive range: range(21, 120) has 100 entries, and first > last gives an empty one.
std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

class PreKeyUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override { keys.install(*env.svc); }
  void TearDown() override {
    if (ws) ws->Close();
  }

  void connect(bool withPNI) {
    // A nil UUID stands for no PNI.
    dev = storeDevice(env, kACI, withPNI ? kPNI : sardeq::UUID{});
    auto [user, pass] = dev->BasicAuthCreds();
    ws = talvex::web::NewSignalWebsocket(talvex::web::BasicAuth{user, pass}, env.clientTransport);
    statuses = ws->Connect(env.ctx, nullptr);
    talvex::PreKeyUpkeep::Options o;
    o.AuthedWS = ws;
    o.Device = dev;
    o.Clock = &clock;
    // Counts the calls and reports success, so a logout can be observed without ending the test.
    o.ClearKeysAndDisconnect = [this](const Context&) {
      ++cleared;
      return brimsel::Error();
    };
    o.HandleEvent = [this](const talvex::events::SignalEvent& e) {
      std::lock_guard l(mu);
      events.push_back(e);
      return true;
    };
    upkeep = std::make_unique<talvex::PreKeyUpkeep>(std::move(o));
  }

  void storeEC(talvex::store::PreKeyStore& s, uint32_t first, uint32_t count) {
    while (count > 0) {
      // Generates in batches of at most 100 with continuing IDs; for example, 120 keys become IDs
      // 1–100, then 101–120.
      uint32_t n = std::min<uint32_t>(count, 100);
      for (auto& k : talvex::GeneratePreKeys(first, n)) ASSERT_FALSE(s.StorePreKey(env.ctx, 0, k));
      first += n;
      count -= n;
    }
  }
  void storeKyber(talvex::store::PreKeyStore& s, uint32_t first, uint32_t count) {
    // Kyber keys are always signed with the ACI identity, whichever store they go into.
    for (auto& k : talvex::GenerateKyberPreKeys(first, count, *dev->ACIIdentityKeyPair)) {
      ASSERT_FALSE(s.StoreKyberPreKey(env.ctx, 0, k));
    }
  }
  // These are the keys that linking leaves: signed pre-key 1 and last-resort Kyber key 1.
  void storeLinkingKeys(talvex::store::PreKeyStore& s, const sardeq::IdentityKeyPair& id) {
    ASSERT_FALSE(s.StoreSignedPreKey(env.ctx, 1, talvex::GenerateSignedPreKey(1, id)));
    ASSERT_FALSE(s.StoreLastResortKyberPreKey(env.ctx, 1, talvex::GenerateKyberPreKeys(1, 1, id).front()));
  }

  Env env;
  KeyService keys;
  brimsel::VirtualClock clock;
  talvex::store::DevicePtr dev;
  std::shared_ptr<talvex::web::SignalWebsocket> ws;
  brimsel::ChannelPtr<talvex::web::SignalWebsocketConnectionStatus> statuses;
  std::unique_ptr<talvex::PreKeyUpkeep> upkeep;
  std::atomic<int> cleared{0};
  std::mutex mu;
  std::vector<talvex::events::SignalEvent> events;
};

TEST_F(PreKeyUpkeepTest, FirstCheckAfterLinkingFillsBothKindsAndUploadsThem) {
  connect(true);
  storeLinkingKeys(*dev->ACIPreKeyStore, *dev->ACIIdentityKeyPair);
  auto err = upkeep->CheckAndUploadNewPreKeys(env.ctx, *dev->ACIPreKeyStore);
  ASSERT_FALSE(err) << err.message();

  auto ec = dev->ACIPreKeyStore->AllPreKeys(env.ctx).value();
  auto kyber = dev->ACIPreKeyStore->AllNormalKyberPreKeys(env.ctx).value();
  ASSERT_EQ(ec.size(), 100u);
  // The Kyber keys start at ID 2, because ID 1 is the last-resort key; 99 plus that key makes 100.
  ASSERT_EQ(kyber.size(), 99u);
  EXPECT_EQ(ec.front().GetID().value(), 1u);
  EXPECT_EQ(kyber.front().GetID().value(), 2u);

  ASSERT_EQ(keys.uploadCount("aci"), 1u);
  // The check covers only the store that was passed in.
  EXPECT_EQ(keys.uploadCount("pni"), 0u);
  auto body = keys.lastUpload("aci");
  std::vector<std::string> order;
  for (auto it = body.begin(); it != body.end(); ++it) order.push_back(it.key());
  // The upload was parsed with nlohmann::json, whose sorted keys make this alphabetical.
  EXPECT_EQ(order, (std::vector<std::string>{"identityKey", "pqPreKeys", "preKeys"}));
  const auto& identity = *dev->ACIIdentityKeyPair->publicKey;
  EXPECT_EQ(unb64(body["identityKey"]), identity.Serialize().value());
  EXPECT_EQ(ids(body["preKeys"]), range(1, 100));
  EXPECT_EQ(ids(body["pqPreKeys"]), range(2, 100));
  EXPECT_EQ(unb64(body["preKeys"][0]["publicKey"]), ec[0].GetPublicKey().value()->Serialize().value());
  for (const auto& k : body["pqPreKeys"]) {
    EXPECT_TRUE(identity.Verify(unb64(k["publicKey"]), unb64(k["signature"])).value()) << k["keyId"];
  }
}

TEST_F(PreKeyUpkeepTest, TopUpFollowsTheCountsOfServiceAndStore) {
  struct Case {
    int serverCount;
    uint32_t storeCount;
    bool upload;
    uint32_t storedAfter;
    std::vector<uint32_t> uploaded;
  };
  std::vector<Case> cases = {
      {49, 120, true, 120, range(21, 120)},  // store full: nothing generated, the last 100 sent
      {80, 60, true, 100, range(1, 100)},    // the service holds more than the store: refill
      {50, 50, false, 50, {}},               // healthy: nothing at all
  };
  connect(false);
  for (const auto& c : cases) {
    ASSERT_FALSE(dev->ACIPreKeyStore->DeleteAllPreKeys(env.ctx));
    storeLinkingKeys(*dev->ACIPreKeyStore, *dev->ACIIdentityKeyPair);
    storeEC(*dev->ACIPreKeyStore, 1, c.storeCount);
    storeKyber(*dev->ACIPreKeyStore, 2, 49);  // 50 with the last-resort key: healthy at 50
    {
      std::lock_guard l(keys.mu);
      // The service reports 50 Kyber keys, which matches the store, so Kyber alone never causes an
      // upload.
      keys.counts["aci"] = {c.serverCount, 50};
    }
    size_t before = keys.uploadCount("aci");
    auto err = upkeep->CheckAndUploadNewPreKeys(env.ctx, *dev->ACIPreKeyStore);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(dev->ACIPreKeyStore->AllPreKeys(env.ctx).value().size(), c.storedAfter) << c.serverCount;
    ASSERT_EQ(keys.uploadCount("aci"), before + (c.upload ? 1 : 0)) << c.serverCount;
    if (c.upload) {
      auto body = keys.lastUpload("aci");
      EXPECT_EQ(ids(body["preKeys"]), c.uploaded) << c.serverCount;
      EXPECT_EQ(ids(body["pqPreKeys"]), range(2, 50)) << c.serverCount;
    }
  }
  EXPECT_TRUE(env.logged("EC prekey count is good"));
  EXPECT_TRUE(env.logged("Store is full, but server is not, reuploading EC prekeys without generating more"));
  EXPECT_TRUE(env.logged("Server has more EC prekeys than store, reuploading"));
}

TEST_F(PreKeyUpkeepTest, UploadWithoutKyberKeysSendsAnEmptyArrayAnd422IsRecognised) {
  connect(true);
  talvex::PreKeyUploadSet set;
  set.PreKeys = talvex::GeneratePreKeys(7, 2);
  set.IdentityKey = dev->PNIIdentityKeyPair->publicKey->Serialize().value();
  ASSERT_FALSE(upkeep->RegisterPreKeys(env.ctx, set, true));
  // The identity key's base64 here is 44 characters, and 2 covers its closing quote and the comma.
  // So pqPreKeys comes right after identityKey, as an empty array.
  EXPECT_EQ(keys.lastUpload("pni").dump().find("\"pqPreKeys\":[]"), std::string("{\"identityKey\":\"").size() + 44 + 2);

  {
    std::lock_guard l(keys.mu);
    // The true flag sends to the PNI endpoint and false to the ACI one, so each call meets a
    // different status.
    keys.putStatus["pni"] = 422;
    keys.putStatus["aci"] = 500;
  }
  auto err = upkeep->RegisterPreKeys(env.ctx, set, true);
  // Only 422 maps to ErrPreKeyUpload422; 500 gives the generic status error.
  EXPECT_TRUE(brimsel::is(err, talvex::ErrPreKeyUpload422)) << err.message();
  err = upkeep->RegisterPreKeys(env.ctx, set, false);
  EXPECT_EQ(err.message(), "unexpected response status 500");

  // A store with nothing to send.
  err = upkeep->RegisterAllPreKeys(env.ctx, *dev->PNIPreKeyStore);
  EXPECT_EQ(err.message(), "no prekeys to upload");
}

TEST_F(PreKeyUpkeepTest, LoopWithoutPNIChecksOnlyTheACIAndWaitsDays) {
  connect(false);
  auto [ctx, cancel] = env.ctx.withCancel();
  std::thread loop([&, c = ctx] { upkeep->KeyCheckLoop(c); });
  // One waiter means the first check has finished and the loop is sleeping on the virtual clock.
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::milliseconds(60000)));
  EXPECT_EQ(keys.gets("aci"), 1);
  // The service starts at zero counts, so the first check uploads.
  EXPECT_EQ(keys.uploadCount("aci"), 1u);
  clock.advance(std::chrono::hours(35));  // the next check comes after 36 h at the earliest
  EXPECT_EQ(keys.gets("aci"), 1);
  clock.advance(std::chrono::hours(25));  // and before 60 h
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::milliseconds(60000)));
  // Waits up to 30 s of real time for the loop to wake and check again.
  for (int i = 0; i < 600 && keys.gets("aci") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(keys.gets("aci"), 2);
  // Cancelling the context is the only way this loop ends.
  cancel();
  loop.join();
  EXPECT_EQ(keys.gets("pni"), 0);
  EXPECT_EQ(keys.uploadCount("pni"), 0u);
  EXPECT_TRUE(env.logged("Waiting to check for new prekeys"));
}

TEST_F(PreKeyUpkeepTest, LoopRetriesSoonAfterAFailure) {
  connect(false);
  {
    std::lock_guard l(keys.mu);
    keys.getStatus = 500;
  }
  auto [ctx, cancel] = env.ctx.withCancel();
  std::thread loop([&, c = ctx] { upkeep->KeyCheckLoop(c); });
  ASSERT_TRUE(clock.awaitWaiters(1, std::chrono::milliseconds(60000)));
  EXPECT_EQ(keys.gets("aci"), 1);
  // A failed check is retried between 5 and 30 minutes later, so nothing happens at 4 minutes and
  // a retry has come by 29.
  clock.advance(std::chrono::minutes(4));
  EXPECT_EQ(keys.gets("aci"), 1);
  clock.advance(std::chrono::minutes(25));  // 5 + r minutes, r below 25
  for (int i = 0; i < 600 && keys.gets("aci") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(keys.gets("aci"), 2);
  cancel();
  loop.join();
  EXPECT_TRUE(env.logged("Error checking and uploading new prekeys for ACI identity"));
}

TEST_F(PreKeyUpkeepTest, PNIUploadRefusedWith422LogsTheDeviceOut) {
  connect(true);
  {
    std::lock_guard l(keys.mu);
    keys.putStatus["pni"] = 422;
  }
  std::atomic<bool> ended{false};
  // The loop gets the uncancellable context; it has to stop by itself after the 422.
  std::thread loop([&] {
    upkeep->KeyCheckLoop(env.ctx);
    ended = true;
  });
  loop.join();  // the loop ends by itself
  EXPECT_TRUE(ended);
  // The keys are cleared once and exactly one LoggedOut event carries the 422 error.
  EXPECT_EQ(cleared.load(), 1);
  std::lock_guard l(mu);
  ASSERT_EQ(events.size(), 1u);
  auto* out = std::get_if<talvex::events::LoggedOut>(&events[0]);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(brimsel::is(out->Error, talvex::ErrPreKeyUpload422));
  EXPECT_TRUE(env.logged("Got 422 error while uploading PNI prekeys, deleting session"));
}

TEST(PreKeyJSON, ObjectsCarryIdKeyAndSignatureInOrder) {
  auto identity = sardeq::GenerateIdentityKeyPair().value();
  auto signedKey = talvex::GenerateSignedPreKey(9, identity);
  auto j = talvex::SignedPreKeyToJSON(signedKey).value();
  std::string text = j.dump();
  EXPECT_EQ(text.rfind("{\"keyId\":9,\"publicKey\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\",\"signature\":\""), std::string::npos);
  Bytes pub = unb64(j["publicKey"]);
  ASSERT_EQ(pub.size(), 33u);
  EXPECT_TRUE(identity.publicKey->Verify(pub, unb64(j["signature"])).value());

  auto one = talvex::GeneratePreKeys(41, 1);
  auto pj = talvex::PreKeyToJSON(one[0]).value();
  // A plain pre-key has only keyId and publicKey; it has no signature.
  EXPECT_EQ(pj.size(), 2u);
  EXPECT_EQ(pj["keyId"], 41);
  EXPECT_EQ(unb64(pj["publicKey"]), one[0].GetPublicKey().value()->Serialize().value());

  auto kyber = talvex::GenerateKyberPreKeys(5, 2, identity);
  ASSERT_EQ(kyber.size(), 2u);
  // IDs are consecutive from the first one: 5 and 6.
  EXPECT_EQ(kyber[1].GetID().value(), 6u);
  auto kj = talvex::KyberPreKeyToJSON(kyber[0]).value();
  EXPECT_TRUE(identity.publicKey->Verify(unb64(kj["publicKey"]), unb64(kj["signature"])).value());
}

}  // namespace
