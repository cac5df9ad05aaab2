// Websocket dials that stall: at the name resolution, in the TLS handshake, in the upgrade. The
// caller's cancellation stops a dial at once at every stage, and each handshake has a time limit
// of its own, so that neither OpenWebsocket nor the connect loop nor Close() hangs.
#include <gtest/gtest.h>

#include "fixture.h"
#include "talvex/web/signalwebsocket.h"
#include "talvex/web/websocket_conn.h"

namespace {

using namespace webtest;
using brimsel::fakeservice::HTTPReply;
using brimsel::fakeservice::HTTPRequestInfo;
using namespace talvex::web;

// Holds every name resolution of a dial until released (and reports that one started).
struct HeldResolution {
  brimsel::ChannelPtr<std::string> started = brimsel::makeChannel<std::string>(16);
  brimsel::ChannelPtr<bool> release = brimsel::makeChannel<bool>(1);
  HeldResolution() {
    detail::setResolveHook([started = started, release = release](const std::string& host) {
      started->trySend(host);
      (void)release->receive(Context::background());
    });
  }
  ~HeldResolution() {
    release->close();
    detail::setResolveHook(nullptr);
  }
};

Limits slowLimits() {
  Limits l = fastLimits();
  l.dialTimeout = std::chrono::hours(1);
  l.handshakeTimeout = std::chrono::hours(1);
  return l;
}

TEST(OpenWebsocket, CancellingTheDialStopsItWhileTheNameResolves) {
  Env env;
  auto t = env.transport(slowLimits());
  HeldResolution held;
  auto [ctx, cancel] = env.ctx.withCancel();
  OpenResult result;
  Background dial([&] { result = OpenWebsocket(ctx, *t, "wss://localhost:1/v1/websocket/"); });
  auto host = held.started->receiveFor(Context::background(), 10s);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, "localhost");
  cancel();
  const bool ended = dial.done();
  held.release->close();  // lets a dial that ignored the cancellation go on, so that the test ends
  ASSERT_TRUE(ended) << "the dial went on after its cancellation";
  EXPECT_TRUE(brimsel::is(result.err, brimsel::ErrCanceled)) << result.err.message();
  EXPECT_FALSE(result.conn);
}

TEST(OpenWebsocket, CancellingTheDialStopsItDuringTheTLSHandshake) {
  Env env;
  SilentServer silent;
  auto t = env.transport(slowLimits());
  auto [ctx, cancel] = env.ctx.withCancel();
  OpenResult result;
  Background dial([&] { result = OpenWebsocket(ctx, *t, "wss://" + silent.host() + "/v1/websocket/"); });
  ASSERT_TRUE(silent.awaitAccepted(1));
  cancel();
  const bool ended = dial.done();
  silent.release();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(brimsel::is(result.err, brimsel::ErrCanceled)) << result.err.message();
}

TEST(OpenWebsocket, TheTLSHandshakeAndTheUpgradeHaveTimeLimitsOfTheirOwn) {
  Env env;
  Limits limits = slowLimits();
  limits.handshakeTimeout = 100ms;

  // A server that accepts the connection and never answers the TLS handshake.
  SilentServer silent;
  auto t = env.transport(limits);
  OpenResult stalled;
  Background dial([&] { stalled = OpenWebsocket(env.ctx, *t, "wss://" + silent.host() + "/v1/websocket/"); });
  const bool ended = dial.done();
  silent.release();
  ASSERT_TRUE(ended) << "the TLS handshake had no time limit";
  ASSERT_TRUE(stalled.err);
  EXPECT_NE(stalled.err.message().find("TLS handshake"), std::string::npos) << stalled.err.message();
  EXPECT_NE(stalled.err.message().find("timed out"), std::string::npos) << stalled.err.message();

  // A server that completes TLS and then never answers the upgrade.
  brimsel::Channel<bool> answer(1);
  env.svc->onUpgrade([&](const HTTPRequestInfo&) {
    (void)answer.receiveFor(Context::background(), 10s);
    return HTTPReply{101, {}, {}};
  });
  OpenResult upgrade;
  Background dial2([&] { upgrade = OpenWebsocket(env.ctx, *t, "wss://" + env.svc->host() + "/v1/websocket/"); });
  const bool ended2 = dial2.done();
  answer.close();
  ASSERT_TRUE(ended2) << "the upgrade had no time limit";
  ASSERT_TRUE(upgrade.err);
  EXPECT_NE(upgrade.err.message().find("websocket handshake"), std::string::npos) << upgrade.err.message();
  EXPECT_NE(upgrade.err.message().find("timed out"), std::string::npos) << upgrade.err.message();
}

TEST(SignalWebsocket, CloseEndsAConnectLoopWhoseDialStalls) {
  struct Case {
    const char* stage;
    bool resolve;  // stall at the name resolution, else in the TLS handshake
  };
  for (const Case c : {Case{"name resolution", true}, Case{"TLS handshake", false}}) {
    Env env;
    SilentServer silent;
    std::optional<HeldResolution> held;
    if (c.resolve) held.emplace();
    auto t = env.transport(slowLimits(), [&](ServiceSettings& s) {
      s.chatHost = c.resolve ? "localhost:1" : silent.host();
    });
    auto ws = NewSignalWebsocket(BasicAuth{"u.1", "p"}, t);
    auto statuses = ws->Connect(env.ctx, nullptr);
    if (c.resolve) {
      ASSERT_TRUE(held->started->receiveFor(Context::background(), 10s).has_value());
    } else {
      ASSERT_TRUE(silent.awaitAccepted(1));
    }
    Background closer([&] { EXPECT_FALSE(ws->Close()); });
    const bool closed = closer.done();
    if (held) held->release->close();
    silent.release();
    EXPECT_TRUE(closed) << "Close() waited for the stalled " << c.stage;
    EXPECT_FALSE(statuses->receiveFor(Context::background(), 10s).has_value());
  }
}

}  // namespace
