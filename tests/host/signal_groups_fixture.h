// The fixture of the group end-to-end tests: the program linked to the phone, two other accounts
// (alice, who makes groups, and carol), and what the host reads of groups and what peers receive.
#pragma once

#include <functional>
#include <thread>

#include "signal_fixture.h"
#include "test_peer.h"
#include "test_peer_groups.h"

namespace brimsel::testing {

using testnet::PeerGroup;
using testnet::PeerGroups;
using testnet::Received;
using testnet::TestPeer;
using testnet::UUID;

class SignalGroupsFixture : public SignalE2E {
 protected:
  std::unique_ptr<TestPeer> alice = ok(TestPeer::create(net));
  std::unique_ptr<TestPeer> carol = ok(TestPeer::create(net));
  PeerGroups groups{net, *alice};

  void SetUp() override {
    SignalE2E::SetUp();
    start();
    if (HasFatalFailure()) return;
    pair();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(net.awaitConnected(linked(), kWait));
  }
  void TearDown() override {
    if (bridge) stop();
  }

  // Asks for the list until the group's entry satisfies pred.
  std::optional<json> groupInList(const std::string& id, const std::function<bool(const json&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      bridge->send(R"({"cmd":"conversations","count":50})");
      auto list = bridge->waitEvent("conversations", left(end));
      if (!list) continue;
      for (const auto& item : (*list)["items"]) {
        if (item["id"] == id && pred(item)) return item;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  // Asks for the history until a message satisfies pred.
  std::optional<json> messageInHistory(const std::string& conv, const std::function<bool(const json&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      bridge->send(json{{"cmd", "messages"}, {"conv", conv}, {"count", 50}}.dump());
      auto got = waitFor("messages", [&](const json& e) { return e["conv"] == conv; }, left(end));
      if (got) {
        for (const auto& item : (*got)["items"]) {
          if (pred(item)) return item;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
};

}  // namespace brimsel::testing
