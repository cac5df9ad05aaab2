// The client's start-up work of a linked device: capabilities, the pre-key check loop, and the
// log-out when the service refuses the PNI keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_fixture.h"
#include "talvex/device_hooks.h"
#include "talvex/prekeys.h"

namespace clienttest {
namespace {

using brimsel::fakeservice::WSReply;
using brimsel::fakeservice::WSRequest;

// The fake service records each capabilities body, reports zero pre-keys for both identities so
// the hooks upload keys for each, counts uploads per identity, and answers PNI uploads with
// pniStatus.
class DeviceHooksTest : public ClientTest {
 protected:
  void SetUp() override {
    svc.handleWS("PUT", "/v1/devices/capabilities", [this](const WSRequest& r) {
      // Handlers run on the client's side while the test reads the same containers, hence the
      // shared mutex.
      std::lock_guard l(mu);
      capabilities.push_back(r.body());
      return WSReply{};
    });
    for (std::string id : {"aci", "pni"}) {
      svc.handleWS("GET", "/v2/keys?identity=" + id, [](const WSRequest&) {
        return WSReply{200, "OK", {}, std::string(R"({"count":0,"pqCount":0})")};
      });
      svc.handleWS("PUT", "/v2/keys?identity=" + id, [this, id](const WSRequest&) {
        std::lock_guard l(mu);
        ++uploads[id];
        // Only the PNI upload can be made to fail; ACI uploads always get 200.
        return WSReply{id == "pni" ? pniStatus : 200u, "OK", {}, std::nullopt};
      });
    }
  }
  int uploadsOf(const std::string& id) {
    std::lock_guard l(mu);
    return uploads[id];
  }
  // Polls up to 2000 times at 10ms (about 20 s), then checks once more so the result reflects the
  // final state.
  bool await(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  }

  std::mutex mu;
  std::vector<std::string> capabilities;
  std::map<std::string, int> uploads;
  // Read by the upload handler, so a test sets it before start(), as the 422 test does.
  uint32_t pniStatus = 200;
};

TEST_F(DeviceHooksTest, ConnectingRegistersCapabilitiesAndUploadsBothIdentitiesKeys) {
  makeClient();
  talvex::InstallDeviceHooks(*client);
  start();
  ASSERT_TRUE(await([&] { return uploadsOf("aci") == 1 && uploadsOf("pni") == 1; }));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(capabilities.size(), 1u);
    EXPECT_EQ(capabilities[0],
              R"({"attachmentBackfill":true,"optionalPhoneNumber":false,"spqr":true,"usernameChangeSyncMessage":true})");
  }
  // After the upload, each identity's local store holds 100 pre-keys.
  EXPECT_EQ(must(bob.dev->ACIPreKeyStore->AllPreKeys(ctx)).size(), 100u);
  EXPECT_EQ(must(bob.dev->PNIPreKeyStore->AllPreKeys(ctx)).size(), 100u);
  EXPECT_TRUE(awaitLines("Successfully registered capabilities", 1));
}

TEST_F(DeviceHooksTest, RefusedPNIKeysLogTheDeviceOutWithoutHangingTheLoop) {
  pniStatus = 422;
  makeClient();
  talvex::InstallDeviceHooks(*client);
  start();
  // The one event awaited is the log-out, within 60 s.
  ASSERT_TRUE(rec.awaitSize(1, 60s));
  auto out = rec.all<talvex::events::LoggedOut>();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(brimsel::is(out[0].Error, talvex::ErrPreKeyUpload422));
  // The session is deleted: no authed websocket remains and the stored password is empty.
  EXPECT_EQ(client->AuthedWS(), nullptr);
  auto stored = must(bob.container->DeviceByACI(ctx, kBobACI));
  EXPECT_EQ(stored->GetPassword(), "");
  // Stopping again is harmless.
  (void)client->StopReceiveLoops();
  EXPECT_TRUE(awaitLines("Got 422 error while uploading PNI prekeys, deleting session", 1));
}

TEST_F(DeviceHooksTest, UnlinkDeletesThisDeviceNumber) {
  std::string path;
  // Only a DELETE for device 2 is answered, so the recorded path shows which device number Unlink
  // sent.
  svc.handleWS("DELETE", "/v1/devices/2", [&](const WSRequest& r) {
    std::lock_guard l(mu);
    path = r.path();
    return WSReply{};
  });
  start();
  // Unlink's result is an error value, and false means the request succeeded.
  ASSERT_FALSE(talvex::Unlink(ctx, *client));
  std::lock_guard l(mu);
  EXPECT_EQ(path, "/v1/devices/2");
}

}  // namespace
}  // namespace clienttest
