// brimsel-signal against the test network: the phone's contacts and people's Signal profiles reach
// the host. After linking, the account's own profile names the account, the phone's contact sync
// makes its contacts searchable by name, a person who writes is named by the profile their key
// opens, and a refused profile is asked for once, not at every message.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "signal_fixture.h"
#include "test_peer.h"

namespace brimsel::testing {
namespace {

using testnet::PlainProfile;
using testnet::SyncContact;
using testnet::TestPeer;
using testnet::UUID;

class SignalContactsE2E : public SignalE2E {
 protected:
  uint64_t ts = 1'760'000'000'000;

  void SetUp() override {
    SignalE2E::SetUp();
    env["BRIMSEL_DEBUG"] = "1";
    // The phone publishes the account's profile.
    ASSERT_FALSE(phone->publishProfile(PlainProfile{"Zoé", "Lefèvre", "", "", {}}));
  }
  void TearDown() override {
    if (bridge) stop();
  }
  // Starts the program and links it with the phone, up to "ready".
  void startLinked() {
    start();
    pair();
  }
  // Searches the host's contacts until one item has this name (or the time is out).
  bool searchFinds(const std::string& text, const std::string& name, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      bridge->send(json{{"cmd", "search"}, {"text", text}}.dump());
      auto ev = bridge->waitEvent("search", left(end));
      if (!ev) return false;
      for (const auto& it : (*ev)["items"]) {
        if (it["name"] == name) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(SignalContactsE2E, TheAccountIsNamedByItsProfileAndThePhonesContactsAreSearchable) {
  startLinked();
  // The account's own profile, opened with the profile key the phone gave at linking.
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool named = false;
  while (!named && std::chrono::steady_clock::now() < end) {
    auto account = bridge->waitEvent("account", left(end));
    if (!account) break;
    named = (*account)["name"] == "Zoé Lefèvre";
  }
  EXPECT_TRUE(named) << "no account event with the profile name";

  auto alice = ok(TestPeer::create(net));
  const UUID bruno = UUID::New();
  ASSERT_FALSE(phone->sendContactSync({
      {.aci = alice->aci(), .number = alice->e164(), .name = "Alice Martin"},
      {.aci = bruno, .aciAsBytes = true, .number = "+33655555555", .name = "Bruno Petit"},
  }));
  ASSERT_TRUE(net.awaitDrained(linked(), 30s)) << "the contact sync was not acknowledged";
  EXPECT_TRUE(searchFinds("alice", "Alice Martin (" + alice->e164() + ")"));
  EXPECT_TRUE(searchFinds("petit", "Bruno Petit (+33655555555)"));
  EXPECT_TRUE(searchFinds("5555", "Bruno Petit (+33655555555)"));
}

TEST_F(SignalContactsE2E, APersonWhoWritesIsNamedByTheirProfileAndARefusedOneIsNotAskedAgain) {
  auto paul = ok(TestPeer::create(net));
  ASSERT_FALSE(net.publishProfile(paul->aci(), paul->profileKey(), PlainProfile{"Paul", "Durand", "", "", {}}));
  auto rita = ok(TestPeer::create(net));
  ASSERT_FALSE(net.publishProfile(rita->aci(), rita->profileKey(), PlainProfile{"Rita", "", "", "", {}}));
  startLinked();

  // Paul's message carries his profile key: the bridge names him by his profile.
  auto sent = ok(paul->send(phone->aci(), testnet::textMessage("bonjour", ++ts)));
  ASSERT_EQ(sent.status, 200u) << sent.body;
  EXPECT_TRUE(searchFinds("paul", "Paul Durand"));
  EXPECT_EQ(net.profileRequests(paul->aci()), 1u);

  // Rita's messages carry a key that is not hers: the service refuses the profile (401). The
  // refusal is remembered, so her next messages do not ask again.
  auto fromRita = [&](int i) {
    auto msg = testnet::textMessage("salut " + std::to_string(i), ++ts);
    msg.mutable_datamessage()->set_profilekey(std::string(32, 'x'));
    auto out = ok(rita->send(phone->aci(), msg));
    ASSERT_EQ(out.status, 200u) << out.body;
    ASSERT_TRUE(net.awaitDrained(linked(), 30s));
  };
  auto awaitLog = [&](std::string_view needle, size_t n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (logCount(needle) < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return logCount(needle) >= n;
  };
  fromRita(0);
  ASSERT_TRUE(awaitLog("profile get returned 401", 1)) << bridge->log().substr(0, 4000);
  EXPECT_EQ(net.profileRequests(rita->aci()), 1u);
  fromRita(1);
  fromRita(2);
  // Every message made the bridge look for her name; the later ones were answered by the cache.
  EXPECT_TRUE(awaitLog("cached error: profile get returned 401", 2)) << bridge->log().substr(0, 4000);
  EXPECT_EQ(net.profileRequests(rita->aci()), 1u);
}

}  // namespace
}  // namespace brimsel::testing
