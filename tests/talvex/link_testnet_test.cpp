// Linking end to end against the test network: the account's phone links this device through the
// service, the device is stored, and its first connection registers its capabilities and uploads
// its one-time keys; the phone reads back the device's name.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "client_env_util.h"
#include "talvex/client.h"
#include "talvex/device_hooks.h"
#include "talvex/linking.h"
#include "test_phone.h"
#include "testnet.h"

namespace {

using namespace std::chrono_literals;
using brimsel::testnet::DeviceRef;
using brimsel::testnet::TestNet;
using brimsel::testnet::TestPhone;
using talvex::types::ProvisioningResponse;
using talvex::types::ProvisioningState;

class LinkThroughTestNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport is built from the test network's settings; SetUp hands it to the provisioning,
    // and the test that links also gives it to the client.
    transport = talvex::web::Transport::create(net.settings(), clienttest::fastLimits()).value();
    container = talvex::store::NewStore(tmp.db(), log.with("c", "talvex-db"));
    // Upgrade returns an error value that is empty on success, so the store schema is in place
    // before linking writes a device into it.
    ASSERT_FALSE(container->Upgrade(ctx));
    // Created after `net` is up, because the phone is an account on that network; in the tests it
    // is device 1.
    phone = TestPhone::create(net).value();
  }

  // Starts linking, lets the phone answer the link URL, and returns what the channel reported.
  std::vector<ProvisioningResponse> link(const brimsel::testnet::PhoneLinkOptions& opts = {}) {
    // Reports are kept in arrival order. If nothing arrives within 60 s the vector stays empty,
    // and the callers' size assertions fail.
    std::vector<ProvisioningResponse> out;
    // "Brimsel" is the device name that the phone reads back later; false is the allowBackup flag,
    // so the link URL carries no backup capability.
    auto ch = talvex::PerformProvisioning(ctx, container, "Brimsel", false, transport);
    auto first = ch->receiveFor(ctx, 60s);
    if (!first) return out;
    out.push_back(*first);
    // The phone acts only when the first report is a link URL. An error reported first goes
    // straight to the caller.
    if (first->State == ProvisioningState::LinkURLReady) {
      auto err = phone->link(first->ProvisioningURL, opts);
      EXPECT_FALSE(err) << err.message();
    }
    // Drains every later report until receiveFor yields nothing, which happens when the channel
    // closes or after 60 s of silence. Both the success path and the refusal path yield exactly
    // two reports in total.
    for (auto next = ch->receiveFor(ctx, 60s); next; next = ch->receiveFor(ctx, 60s)) out.push_back(*next);
    return out;
  }

  // Polls `cond` every 10 ms until it holds; returns false once `limit` has passed, so a 60 s
  // limit means at most about 6000 polls.
  template <class F>
  bool await(F cond, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Members are built in declaration order, so `net`, `sink`, `log` and `ctx` exist before SetUp
  // runs, and `ctx` carries the logger made from `sink`. They are destroyed in reverse order, so
  // the phone and the store go before the network.
  TestNet net;
  std::shared_ptr<brimsel::MemoryLogSink> sink = std::make_shared<brimsel::MemoryLogSink>();
  brimsel::Logger log{sink, brimsel::LogLevel::Debug};
  brimsel::Context ctx = brimsel::Context::background().withLogger(log);
  std::shared_ptr<talvex::web::Transport> transport;
  clienttest::TempDB tmp;
  std::shared_ptr<talvex::store::Container> container;
  std::unique_ptr<TestPhone> phone;
};

TEST_F(LinkThroughTestNet, PhoneLinksTheDeviceWhichThenKeepsItsKeysUploaded) {
  auto got = link();
  // Exactly two reports: the link URL, then the device data.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[1].State, ProvisioningState::DeviceDataReady) << got[1].Err.message();
  auto data = got[1].ProvisioningData;
  EXPECT_EQ(data->ACI, phone->aci());
  EXPECT_EQ(data->PNI, phone->pni());
  // The device ID is the one the service assigned during the confirmation; the tests use it to
  // look up per-device state on the network.
  const DeviceRef ref{phone->aci(), static_cast<uint32_t>(data->DeviceID)};
  // After linking, the network lists only the phone as device 1 and the new device.
  EXPECT_EQ(net.devices(phone->aci()), (std::vector<uint32_t>{1, ref.deviceId}));
  auto name = phone->deviceName(ref.deviceId);
  ASSERT_TRUE(name.has_value()) << name.error().message();
  EXPECT_EQ(*name, "Brimsel");

  // The service holds the signed and last-resort keys that the store holds.
  auto dev = container->DeviceByACI(ctx, phone->aci()).value();
  ASSERT_TRUE(dev);
  // The linking stores its signed pre-key under ID 1. Its public key must match the one the
  // network holds.
  auto storedSigned = dev->ACIPreKeyStore->LoadSignedPreKey(ctx, 1).value();
  ASSERT_TRUE(storedSigned.has_value());
  EXPECT_EQ(net.signedPreKey(ref, false)->publicKey, storedSigned->GetPublicKey().value()->Serialize().value());
  EXPECT_TRUE(net.lastResortKyber(ref, true).has_value());

  // The first connection: capabilities and one-time keys of both identities.
  auto client = talvex::NewClient(dev, [](const talvex::SignalEvent&) { return true; }, log, transport);
  // The hooks are installed before the receive loops start, so they are in place for the first
  // connection.
  talvex::InstallDeviceHooks(*client);
  auto statuses = client->StartReceiveLoops(ctx);
  ASSERT_TRUE(statuses.has_value()) << statuses.error().message();
  // The uploads happen in the background, so the test polls. Each identity holds 100 EC keys and
  // 99 Kyber keys; the Kyber count is one short because ID 1 is the last-resort key.
  EXPECT_TRUE(await([&] {
    return net.preKeyCount(ref, false, false) == 100 && net.preKeyCount(ref, false, true) == 99 &&
           net.preKeyCount(ref, true, false) == 100 && net.preKeyCount(ref, true, true) == 99;
  }));
  // The test waits for any capability to be recorded before it reads "spqr", so the lookup cannot
  // race the registration.
  EXPECT_TRUE(await([&] { return !net.capabilities(ref).empty(); }));
  EXPECT_EQ(net.capabilities(ref)["spqr"], true);
  (void)client->StopReceiveLoops();
}

TEST_F(LinkThroughTestNet, RefusalsLeaveNoDeviceOnEitherSide) {
  // The service refuses the confirmation.
  net.failNext("PUT", "/v1/devices/link", 409);
  auto got = link();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].State, ProvisioningState::Error);
  // `as` yields null when the error is not a DeviceLinkError; the assertion prints the message in
  // that case.
  auto* linkErr = brimsel::as<talvex::DeviceLinkError>(got[1].Err);
  ASSERT_NE(linkErr, nullptr) << got[1].Err.message();
  EXPECT_EQ(linkErr->StatusCode, 409);

  // A provisioning message damaged on its way.
  brimsel::testnet::PhoneLinkOptions tamper;
  // Flips the lowest bit of the sealed body's last byte after sealing, so the message
  // authentication check fails on the device.
  tamper.editEnvelope = [](signalservice::ProvisionEnvelope& e) {
    std::string b = e.body();
    b[b.size() - 1] ^= 1;
    e.set_body(b);
  };
  got = link(tamper);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Err.message().rfind("failed to decrypt provisioning message: invalid MAC", 0), 0u)
      << got[1].Err.message();

  // After both refusals, only the phone remains on the service and the store holds no device.
  EXPECT_EQ(net.devices(phone->aci()), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(container->GetAllDevices(ctx).first.empty());
}

}  // namespace
