// The fixture of the group end-to-end tests: the program linked to the phone, and two other
// accounts (alice, who makes groups, and carol).
#pragma once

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
};

}  // namespace brimsel::testing
