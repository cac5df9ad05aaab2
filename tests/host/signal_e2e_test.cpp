// brimsel-signal against the test network, as the host drives it: linking by QR code with the
// account's phone, restarting without pairing again, unlinking, a refused link.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "signal_fixture.h"

namespace brimsel::testing {
namespace {

TEST_F(SignalE2E, ThePhoneLinksTheBridgeWhichComesUpWithItsKeysAndName) {
  start();
  pair();
  const auto devices = net.devices(phone->aci());
  ASSERT_EQ(devices.size(), 2u);
  // The phone's own device comes first in the list, so the second entry is the one the bridge
  // registered when it was linked.
  const testnet::DeviceRef linked{phone->aci(), devices[1]};
  EXPECT_EQ(ok(phone->deviceName(linked.deviceId)), "Brimsel");
  ASSERT_TRUE(net.awaitConnected(linked));
  EXPECT_TRUE(net.signedPreKey(linked, false).has_value());
  EXPECT_TRUE(net.lastResortKyber(linked, false).has_value());
  // One-time keys are uploaded once the bridge is connected.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (net.preKeyCount(linked, false, false) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(net.preKeyCount(linked, false, false), 0u);
  EXPECT_GT(net.preKeyCount(linked, false, true), 0u);
  stop();
}

TEST_F(SignalE2E, ARestartReconnectsTheStoredDeviceWithoutPairing) {
  start();
  pair();
  stop();
  // The data directory is kept across the restart, so this start is not followed by pair(): the
  // stored device alone must bring the bridge to "ready".
  start();
  ASSERT_TRUE(waitState("ready")) << "a restart must reconnect the stored device";
  stop();
}

TEST_F(SignalE2E, UnpairUnlinksTheDeviceAtTheServiceAndForgetsIt) {
  start();
  pair();
  ASSERT_EQ(net.devices(phone->aci()).size(), 2u);
  bridge->send(R"({"cmd":"unpair"})");
  ASSERT_TRUE(waitState("unpaired"));
  EXPECT_EQ(net.devices(phone->aci()).size(), 1u);
  stop();
  // After the restart the forgotten device is not reconnected: the bridge comes up unpaired again.
  start();
  EXPECT_TRUE(waitState("unpaired"));
  stop();
}

TEST_F(SignalE2E, ARefusedLinkIsReportedInFrenchAndTheBridgeGoesOn) {
  start();
  ASSERT_TRUE(waitState("unpaired"));
  bridge->send(R"({"cmd":"pair"})");
  auto qr = bridge->waitEvent("qr", 30s);
  ASSERT_TRUE(qr);
  // The service answers the next PUT to the link path with 409. The phone's link call still
  // reports no error, as it does in pair(), so the refusal reaches the bridge.
  net.failNext("PUT", "/v1/devices/link", 409);
  ASSERT_FALSE(phone->link((*qr)["code"].get<std::string>()));
  auto err = bridge->waitEvent("error", 30s);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["where"], "pair");
  EXPECT_EQ((*err)["text"],
            "Signal refuse la liaison : un autre appareil du compte demande une fonction que Brimsel n'a pas "
            "encore ; réessaie plus tard");
  // The refused link left only the phone's own device on the account.
  EXPECT_EQ(net.devices(phone->aci()).size(), 1u);
  // The bridge still answers.
  bridge->send(R"({"cmd":"conversations"})");
  EXPECT_TRUE(bridge->waitEvent("conversations", 20s));
  stop();
}

}  // namespace
}  // namespace brimsel::testing
