// The test network over its sockets, with the transport's own websocket as the device: the
// authenticated upgrade, the pushed envelopes, "/api/v1/queue/empty" after the backlog, the
// acknowledgement that removes an envelope and the redelivery of what was not acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "talvex/web/signalwebsocket.h"
#include "talvex/web/transport.h"
#include "must.h"
#include "test_peer.h"
#include "testnet.h"

namespace {

using namespace std::chrono_literals;
using namespace brimsel::testnet;
using namespace talvex::web;
using brimsel::Context;

using testnettest::must;

// Quick reconnections; the limits that end a connection or drop a status stay generous, so that a
// loaded machine does not cut a connection the test relies on.
Limits fastLimits() {
  Limits l;
  l.pingInterval = 1s;
  l.pingTimeout = 60s;
  l.backoffStart = 10ms;
  l.backoffStep = 5ms;
  l.backoffMax = 60ms;
  l.reconnectWait = 10ms;
  l.statusOfferTimeout = 60s;
  l.closeTimeout = 200ms;
  l.dialTimeout = 60s;
  return l;
}

// The bound of every wait for something the test expects: it returns as soon as that comes.
constexpr std::chrono::milliseconds kWait = 120s;

using StatusChan = brimsel::ChannelPtr<SignalWebsocketConnectionStatus>;

// A device of the network run by the transport's websocket: it records what the service pushes and
// answers 200 unless told to refuse.
struct SocketDevice {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<SignalWebsocket> ws;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "PUT /api/v1/message <guid>" / "PUT /api/v1/queue/empty"
  std::vector<SignalWebsocketConnectionEvent> events;
  std::thread statusReader;  // takes every status at once, as a client does
  std::function<bool(const signalservice::Envelope&)> accept = [](const auto&) { return true; };

  SocketDevice(TestNet& net, std::optional<BasicAuth> creds) {
    transport = must(Transport::create(net.settings(), fastLimits()));
    ws = NewSignalWebsocket(std::move(creds), transport);
  }
  ~SocketDevice() {
    ws->Close();
    if (statusReader.joinable()) statusReader.join();
  }

  // Waits until `times` statuses `want` came.
  bool awaitStatus(SignalWebsocketConnectionEvent want, size_t times = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count(events.begin(), events.end(), want)) >= times;
    });
  }

  void connect() {
    auto statuses = ws->Connect(Context::background(), [this](const Context&, const WebSocketRequestMessage& req)
                                                       -> brimsel::Result<std::optional<SimpleResponse>> {
      std::string line = req.verb() + " " + req.path();
      bool ok = true;
      if (req.path() == "/api/v1/message") {
        signalservice::Envelope env;
        env.ParseFromString(req.body());
        line += " " + env.serverguid();
        ok = accept(env);
      }
      {
        std::lock_guard lock(mu);
        seen.push_back(line);
      }
      if (!ok) return std::unexpected(brimsel::newError("not handled"));
      return SimpleResponse{200, nullptr};
    });
    statusReader = std::thread([this, statuses] {
      for (;;) {
        auto s = statuses->receive(Context::background());
        if (!s) return;
        std::lock_guard lock(mu);
        events.push_back(s->Event);
        cv.notify_all();
      }
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return seen;
  }
  bool awaitLines(size_t n) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      if (lines().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

struct Sockets : ::testing::Test {
  TestNet net;
  std::unique_ptr<TestPeer> alice = must(TestPeer::create(net));
  std::unique_ptr<TestPeer> bob = must(TestPeer::create(net));
  LinkedDevice bob2 = must(bob->linkDevice());
};

TEST_F(Sockets, TheBacklogComesFirstThenQueueEmptyThenNewMessagesAndAnswersRemoveThem) {
  must(alice->send(bob->aci(), textMessage("un", 1)));
  must(alice->send(bob->aci(), textMessage("deux", 2)));
  auto backlog = net.queue(bob2.ref());
  ASSERT_EQ(backlog.size(), 2u);
  SocketDevice device(net, BasicAuth{bob2.username(), bob2.password});
  device.connect();
  ASSERT_TRUE(device.awaitStatus(SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(net.awaitDrained(bob2.ref(), kWait));
  EXPECT_EQ(net.acknowledged(bob2.ref()), 2u);
  ASSERT_TRUE(device.awaitLines(3));
  EXPECT_EQ(device.lines(), (std::vector<std::string>{"PUT /api/v1/message " + backlog[0].guid,
                                                       "PUT /api/v1/message " + backlog[1].guid,
                                                       "PUT /api/v1/queue/empty"}));
  must(alice->send(bob->aci(), textMessage("trois", 3)));
  ASSERT_TRUE(net.awaitAcknowledged(bob2.ref(), 3, kWait));
  ASSERT_TRUE(device.awaitLines(4));
  EXPECT_TRUE(device.lines()[3].starts_with("PUT /api/v1/message "));
}

TEST_F(Sockets, WhatIsNotAcknowledgedIsPushedAgainOnTheNextConnection) {
  SocketDevice device(net, BasicAuth{bob2.username(), bob2.password});
  std::atomic<int> refusals{1};
  device.accept = [&](const signalservice::Envelope&) { return refusals.fetch_sub(1) <= 0; };
  device.connect();
  ASSERT_TRUE(net.awaitConnected(bob2.ref(), kWait));
  // Nothing was waiting at the first connection: its queue-empty notice comes first. The service
  // orders nothing between that notice and a message that arrives meanwhile, so the messages are
  // sent once the notice has come.
  ASSERT_TRUE(device.awaitLines(1));
  ASSERT_EQ(device.lines()[0], "PUT /api/v1/queue/empty");
  must(alice->send(bob->aci(), textMessage("un", 1)));
  must(alice->send(bob->aci(), textMessage("deux", 2)));
  ASSERT_TRUE(net.awaitAcknowledged(bob2.ref(), 1, kWait));
  auto left = net.queue(bob2.ref());
  ASSERT_EQ(left.size(), 1u);  // the first one, unanswered, is kept
  EXPECT_EQ(left[0].envelope.clienttimestamp(), 1u);
  EXPECT_TRUE(left[0].pushed);

  net.dropConnections(bob2.ref());
  ASSERT_TRUE(net.awaitDrained(bob2.ref(), kWait));
  ASSERT_TRUE(device.awaitLines(5));  // the second connection's queue-empty notice comes last
  auto lines = device.lines();
  EXPECT_EQ(lines[1], "PUT /api/v1/message " + left[0].guid);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "PUT /api/v1/message " + left[0].guid), 2);
  EXPECT_EQ(lines[4], "PUT /api/v1/queue/empty");
}

TEST_F(Sockets, AlertsOfTheAccountComeWithItsUpgrades) {
  net.setAlerts(bob->aci(), {"other-alert", "idle-primary-device"});
  SocketDevice authed(net, BasicAuth{bob2.username(), bob2.password});
  authed.connect();
  ASSERT_TRUE(authed.awaitStatus(SignalWebsocketConnectionEventConnected));
  EXPECT_TRUE(authed.ws->PrimaryDeviceIdle());
  net.setAlerts(bob->aci(), {});
  // The client may see the upgrade before the service has registered the connection: dropped
  // earlier, it would not be dropped at all.
  ASSERT_TRUE(net.awaitConnected(bob2.ref(), kWait));
  net.dropConnections(bob2.ref());
  // The next connection's alerts are read before it is announced.
  ASSERT_TRUE(authed.awaitStatus(SignalWebsocketConnectionEventConnected, 2));
  EXPECT_FALSE(authed.ws->PrimaryDeviceIdle());
}

TEST_F(Sockets, UpgradesWithWrongCredentialsOrARefusedDeviceAreLoggedOut) {
  for (auto [name, creds, refuse] : {std::tuple{"wrong password", BasicAuth{bob2.username(), "faux"}, 0u},
                                     std::tuple{"unknown device", BasicAuth{bob->aci().String() + ".7", "x"}, 0u},
                                     std::tuple{"refused by the test", BasicAuth{bob2.username(), bob2.password}, 403u}}) {
    SCOPED_TRACE(name);
    net.refuseConnections(bob2.ref(), refuse);
    SocketDevice device(net, creds);
    device.connect();
    EXPECT_TRUE(device.awaitStatus(SignalWebsocketConnectionEventLoggedOut));
    EXPECT_FALSE(net.connected(bob2.ref()));
  }
}

TEST_F(Sockets, RequestsOnTheAuthenticatedSocketActAsTheDeviceAndAnonymousOnesDoNot) {
  SocketDevice authed(net, BasicAuth{bob2.username(), bob2.password});
  SocketDevice anonymous(net, std::nullopt);
  authed.connect();
  anonymous.connect();
  ASSERT_TRUE(authed.awaitStatus(SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(anonymous.awaitStatus(SignalWebsocketConnectionEventConnected));
  auto caps = must(authed.ws->SendRequest(Context::background(), "PUT", "/v1/devices/capabilities", nullptr,
                                          std::string(R"({"spqr":true})")));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status(), 204u);
  EXPECT_EQ(net.capabilities(bob2.ref()), (std::map<std::string, bool>{{"spqr", true}}));
  auto cert = must(anonymous.ws->SendRequest(Context::background(), "GET", "/v1/certificate/delivery"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->status(), 401u);
  EXPECT_FALSE(net.connected(DeviceRef{bob->aci(), 1}));
  EXPECT_TRUE(net.connected(bob2.ref()));
}

}  // namespace
