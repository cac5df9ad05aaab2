/*
 * Drives SignalWebsocket against the fixture's FakeService. It checks that responses match
 * requests on one connection, that pushed requests reach the handler, header and logging rules,
 * retries on lost connections, the reconnect loop with its back-off and status channel, pings, and
 * Close. WsEnv builds a transport and a socket on top of Env. Connect starts the socket's loop and
 * returns a channel of connection statuses, which tests read with nextStatus and awaitStatus or
 * collect through StatusLog. Tests that depend on exact durations put a VirtualClock into Limits
 * and step it, while the rest run in real time on fastLimits().
 */
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/defer.h"
#include "fixture.h"
#include "talvex/web/signalwebsocket.h"
#include "talvex/web/web.h"

namespace {

using namespace webtest;
using brimsel::fakeservice::HTTPReply;
using brimsel::fakeservice::HTTPRequestInfo;
using brimsel::fakeservice::WSReply;
using brimsel::fakeservice::WSRequest;
using namespace talvex::web;

using StatusChan = brimsel::ChannelPtr<SignalWebsocketConnectionStatus>;

// Gives nullopt whenever receiveFor yields nothing. The tests rely on that both for a timeout and
// for a channel the ended loop has closed.
std::optional<SignalWebsocketConnectionStatus> nextStatus(const StatusChan& ch, std::chrono::milliseconds limit = 5s) {
  auto r = ch->receiveFor(Context::background(), limit);
  if (!r) return std::nullopt;
  return *r;
}

// Reads statuses until one of this kind comes (or the limit passes).
bool awaitStatus(const StatusChan& ch, SignalWebsocketConnectionEvent want, std::chrono::milliseconds limit = 5s,
                 SignalWebsocketConnectionStatus* got = nullptr) {
  // Statuses of other kinds are read and dropped, so they are lost to the caller. Each receive
  // waits only for the time left before end.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto s = nextStatus(ch, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!s) return false;
    if (s->Event == want) {
      if (got) *got = *s;
      return true;
    }
  }
  return false;
}

// Waits (real time) until the log holds at least n lines with this text.
bool awaitLog(const Env& env, std::string_view needle, size_t n = 1, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (env.countLines(needle) >= n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Each entry is one header in the form "name:value".
std::vector<std::string> headersOf(const WSRequest& r) { return {r.headers().begin(), r.headers().end()}; }

// Used with "authorization:" to check that a request carries one credential header, or none.
size_t countPrefix(const std::vector<std::string>& headers, std::string_view prefix) {
  size_t n = 0;
  for (const auto& h : headers) n += h.starts_with(prefix) ? 1 : 0;
  return n;
}

struct WsEnv : Env {
  std::shared_ptr<Transport> t;
  std::shared_ptr<SignalWebsocket> ws;

  explicit WsEnv(std::optional<BasicAuth> creds = BasicAuth{"aci.1", "pw"}, Limits limits = fastLimits(),
                 brimsel::fakeservice::FakeServiceOptions opts = {}) {
    // The default service is replaced only when an option needs a differently built one, made with
    // the same certificate.
    if (opts.smallReceiveBuffer || opts.tls12Only) svc = std::make_unique<FakeService>(cert, opts);
    t = transport(limits);
    // Passing nullopt credentials makes the anonymous socket.
    ws = NewSignalWebsocket(std::move(creds), t);
  }
  // The destructor body runs before Env's members are destroyed, so Close ends the socket's loops
  // while the service still exists.
  ~WsEnv() { ws->Close(); }

  // A null handler means pushed requests have no handler.
  StatusChan connect(RequestHandlerFunc handler = nullptr) {
    auto ch = ws->Connect(ctx, std::move(handler));
    return ch;
  }
};

TEST(SignalWebsocket, ResponsesMatchTheirRequestsAcrossConcurrentSenders) {
  WsEnv env;
  std::atomic<int> n{0};
  // Even-numbered calls sleep for 5 ms, so answers leave out of order and the socket must match
  // them by id, not by arrival.
  env.svc->handleWS("PUT", "/v1/echo", [&](const WSRequest& r) {
    // Answer out of order: every other request waits a little.
    if (n.fetch_add(1) % 2 == 0) std::this_thread::sleep_for(5ms);
    return WSReply{200, "OK", {}, r.body()};
  });
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));

  // Eight threads each send 15 requests, 120 in all. Each body names its sender and index, so an
  // answer routed to the wrong caller shows up as a mismatch.
  constexpr int kSenders = 8, kEach = 15;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = fmt::format("{{\"sender\":{},\"i\":{}}}", s, i);
        auto r = env.ws->SendRequest(env.ctx, "PUT", "/v1/echo", nullptr, body);
        // Both an error and an empty optional (no response) count as failures.
        if (!r || !*r) {
          ++failures;
          continue;
        }
        if ((*r)->body() != body || (*r)->status() != 200) ++mismatches;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // One connection carried them all, with ids unique on it.
  EXPECT_EQ(env.svc->acceptedConnections(), 1u);
  // Expecting 120 distinct ids among 120 requests shows that no id was handed out twice.
  std::set<uint64_t> ids;
  for (const auto& r : env.svc->wsRequests()) ids.insert(r.id());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kSenders * kEach));
}

TEST(SignalWebsocket, PushedRequestsReachTheHandlerInOrderAndAreAnswered) {
  WsEnv env;
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> onIOThread{false};
  std::vector<brimsel::WallTime> written;
  auto statuses = env.connect([&](const Context& ctx, const WebSocketRequestMessage& req)
                                  -> Result<std::optional<SimpleResponse>> {
    // The handler takes mu because the test thread reads seen and written under it. The path picks
    // the outcome: an error, no response, status 418, a thrown exception, or 200 with a write
    // callback.
    std::lock_guard lock(mu);
    seen.push_back(req.path());
    if (req.path() == "/fail") return std::unexpected(brimsel::newError("cannot handle"));
    if (req.path() == "/nothing") return std::optional<SimpleResponse>();
    if (req.path() == "/teapot") return SimpleResponse{418, nullptr};
    if (req.path() == "/throw") throw std::runtime_error("handler bug");
    // The second field of SimpleResponse is called with the wall time once the answer has been
    // written.
    return SimpleResponse{200, [&](brimsel::WallTime t) {
                            std::lock_guard l(mu);
                            written.push_back(t);
                          }};
  });
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitOpen(1));

  std::vector<brimsel::ChannelPtr<signalservice::WebSocketResponseMessage>> answers;
  // pushAsync returns a channel per answer, so all 20 pushes are in flight before any answer is
  // read.
  for (int i = 0; i < 20; ++i) {
    auto a = env.svc->pushAsync("PUT", "/api/v1/message/" + std::to_string(i), "envelope");
    ASSERT_TRUE(a.has_value());
    answers.push_back(*a);
  }
  for (auto& a : answers) {
    auto r = a->receiveFor(Context::background(), 5s);
    ASSERT_TRUE(r.has_value());
    // Each answer is status 200 with the message "OK" and no body.
    EXPECT_EQ(r->status(), 200u);
    EXPECT_EQ(r->message(), "OK");
    EXPECT_FALSE(r->has_body());
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], "/api/v1/message/" + std::to_string(i));
  }
  // The write callbacks run after the writes, so possibly after the service has the answers.
  for (int w = 0; w < 2500; ++w) {
    {
      std::lock_guard lock(mu);
      if (written.size() >= 20u) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(written.size(), 20u);
  }

  // An error or no answer sends nothing; a status outside 200/400 is logged and answered 400.
  // Requests are handled and answered in order: once the last one is answered, an answer to any
  // of the others would have come before.
  std::vector<brimsel::ChannelPtr<signalservice::WebSocketResponseMessage>> unanswered;
  for (const char* path : {"/fail", "/nothing", "/throw"}) {
    auto a = env.svc->pushAsync("PUT", path);
    ASSERT_TRUE(a.has_value());
    unanswered.push_back(*a);
  }
  // The 418 answer is sent as 400 with the message "Unknown". Because /teapot went after the three
  // unanswered pushes, checking them without waiting is enough.
  auto teapot = env.svc->push("PUT", "/teapot", std::nullopt, 5s);
  ASSERT_TRUE(teapot.has_value());
  EXPECT_EQ(teapot->status(), 400u);
  EXPECT_EQ(teapot->message(), "Unknown");
  for (auto& a : unanswered) EXPECT_FALSE(a->tryReceive().has_value());
  // Each outcome leaves its own log line: error, throw, empty result, and an unsupported status.
  EXPECT_TRUE(env.sink->contains("Error handling request"));
  EXPECT_TRUE(env.sink->contains("request handler failed: handler bug"));
  EXPECT_TRUE(env.sink->contains("Request handler didn't return a response nor an error"));
  EXPECT_TRUE(env.sink->contains("Error creating response. Non 200/400 not supported yet."));
  // Handler errors and throws don't replace the connection.
  EXPECT_EQ(env.svc->acceptedConnections(), 1u);
}

TEST(SignalWebsocket, TheAnonymousSocketAnswersNoPushedRequest) {
  WsEnv env(std::nullopt);
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitOpen(1));
  // Nothing answers, so push gives up after 200 ms.
  EXPECT_FALSE(env.svc->push("PUT", "/api/v1/message", "x", 200ms).has_value());
  // The service stops waiting after 200 ms; the socket's request loop may log a little later.
  for (int i = 0; i < 10000 && !env.sink->contains("Received request but no handler"); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(env.sink->contains("Received request but no handler"));
  // Its requests carry no authorization, and neither did its dial.
  env.svc->handleWS("GET", "/v1/x", [](const WSRequest&) { return WSReply{}; });
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "GET", "/v1/x").has_value());
  // Neither the recorded WS request nor the HTTP upgrade request of the dial carries credentials.
  EXPECT_EQ(countPrefix(headersOf(env.svc->wsRequests().at(0)), "authorization:"), 0u);
  EXPECT_FALSE(env.svc->httpRequests().at(0).headers.has("Authorization"));
}

TEST(SignalWebsocket, RequestHeadersAndBodies) {
  WsEnv env;
  env.svc->handleWS("PUT", "/v1/h", [](const WSRequest&) { return WSReply{}; });
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));

  // Header names are lower-cased, a name with several values becomes one header per value, and the
  // authorization header always comes last.
  std::map<std::string, std::vector<std::string>> mixed = {{"Content-Type", {"application/x-thing"}},
                                                           {"X-Multi", {"a", "b"}}};
  // Three forms are sent: extra headers with a body, an empty body without headers, and no body at
  // all.
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "PUT", "/v1/h", &mixed, std::string("{}")).has_value());
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "PUT", "/v1/h", nullptr, std::string()).has_value());
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "PUT", "/v1/h").has_value());

  auto reqs = env.svc->wsRequests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string auth = "authorization:Basic " + brimsel::base64Encode(brimsel::view(std::string("aci.1:pw")));
  EXPECT_EQ(headersOf(reqs[0]),
            (std::vector<std::string>{"content-type:application/x-thing", "x-multi:a", "x-multi:b", auth}));
  EXPECT_EQ(reqs[0].body(), "{}");
  // A body sent without headers gets a content-type of application/json. An empty string still
  // counts as a body, so has_body is true.
  EXPECT_EQ(headersOf(reqs[1]), (std::vector<std::string>{"content-type:application/json", auth}));
  EXPECT_TRUE(reqs[1].has_body());
  EXPECT_EQ(reqs[1].body(), "");
  // Without a body, the authorization header is the only one.
  EXPECT_EQ(headersOf(reqs[2]), (std::vector<std::string>{auth}));
  EXPECT_FALSE(reqs[2].has_body());
  // The dial presented the credentials as a header: nothing printable carries them.
  EXPECT_EQ(env.svc->httpRequests().at(0).headers.get("Authorization"), auth.substr(std::strlen("authorization:")));
  EXPECT_EQ(env.svc->httpRequests().at(0).target, "/v1/websocket/");
  for (const auto& line : env.sink->lines()) EXPECT_EQ(line.find("YWNpLjE6cHc"), std::string::npos) << line;
}

TEST(SignalWebsocket, AnswersAreLoggedByPathStatusAndLengthNeverByTheirBody) {
  WsEnv env;  // its log keeps every level, trace included
  const std::string password = "s3cret-credential-pw";
  struct Case {
    std::string path;
    uint32_t status;
    std::string body;
  } cases[] = {
      {"/v1/directory/auth", 200, R"({"username":"dir-user","password":")" + password + R"("})"},
      {"/v1/storage/auth", 200, R"({"username":"storage-user","password":")" + password + R"("})"},
      {"/v1/refused", 409, R"({"detail":")" + password + R"("})"},
  };
  for (const auto& c : cases) {
    // c is captured by copy, so each handler keeps its own case after the loop moves on.
    env.svc->handleWS("GET", c.path, [c](const WSRequest&) { return WSReply{c.status, "OK", {}, c.body}; });
  }
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  for (const auto& c : cases) {
    auto r = env.ws->SendRequest(env.ctx, "GET", c.path);
    ASSERT_TRUE(r && *r) << c.path;
    EXPECT_EQ((*r)->body(), c.body);  // the caller still gets it whole
    bool logged = false;
    for (const auto& line : env.sink->lines()) {
      // A matching line must name the path, the status and the body length. The space after the
      // path keeps a longer path from matching as a prefix.
      logged = logged || (line.find("Received WS response") != std::string::npos &&
                          line.find("request_path=" + c.path + " ") != std::string::npos &&
                          line.find(fmt::format("response_status={} ", c.status)) != std::string::npos &&
                          line.find(fmt::format("response_body_length={}", c.body.size())) != std::string::npos);
    }
    EXPECT_TRUE(logged) << c.path;
  }
  // The secret text appears in no log line at any level.
  for (const auto& line : env.sink->lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST(SignalWebsocket, RequestIDsCountEveryFrameWrittenOnTheConnection) {
  WsEnv env;
  env.svc->handleWS("GET", "/v1/a", [](const WSRequest&) { return WSReply{}; });
  // Every pushed request is answered with 200, and that answer is itself a frame the client
  // writes.
  auto statuses = env.connect([](const Context&, const WebSocketRequestMessage&) -> Result<std::optional<SimpleResponse>> {
    return SimpleResponse{200, nullptr};
  });
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "GET", "/v1/a").has_value());
  ASSERT_TRUE(env.svc->push("PUT", "/api/v1/queue/empty").has_value());
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "GET", "/v1/a").has_value());
  auto reqs = env.svc->wsRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].id(), 1u);
  // The answer to the push took id 2, so the second request gets 3.
  EXPECT_EQ(reqs[1].id(), 3u);
}

TEST(SignalWebsocket, LostConnectionsRetryWithOneAuthorizationHeaderAndGiveUpAfterThreeRetries) {
  WsEnv env;
  std::atomic<int> calls{0};
  // The first two calls drop every connection without answering, and the third answers "done". The
  // request therefore reaches the service three times.
  env.svc->handleWS("GET", "/v1/flaky", [&](const WSRequest&) {
    if (calls.fetch_add(1) < 2) {
      env.svc->dropConnections();
      return WSReply{.noAnswer = true};
    }
    return WSReply{200, "OK", {}, "done"};
  });
  env.svc->handleWS("GET", "/v1/never", [&](const WSRequest&) {
    env.svc->dropConnections();
    return WSReply{.noAnswer = true};
  });
  env.svc->handleWS("DELETE", "/v1/devices/3", [&](const WSRequest&) {
    env.svc->dropConnections();
    return WSReply{.noAnswer = true};
  });
  auto statuses = env.connect();
  // Reading statuses on a thread of its own keeps the connect loop from waiting to hand them over.
  std::thread drain([&] {
    while (statuses->receive(Context::background())) {
    }
  });

  auto r = env.ws->SendRequest(env.ctx, "GET", "/v1/flaky");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->body(), "done");
  auto flaky = env.svc->wsRequests();
  ASSERT_EQ(flaky.size(), 3u);
  // Each resend carries exactly one authorization header, not one more per attempt.
  for (const auto& req : flaky) EXPECT_EQ(countPrefix(headersOf(req), "authorization:"), 1u);
  EXPECT_EQ(env.countLines("Received nil response, retrying recursively"), 2u);

  // /never always drops, so it is sent once and retried three times (4 requests) before the error.
  auto never = env.ws->SendRequest(env.ctx, "GET", "/v1/never");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().message(), "retried 3 times, giving up");
  EXPECT_EQ(env.svc->wsRequests().size(), 3u + 4u);

  // Removing the own device ends the connection before any answer: no response, no error.
  auto del = env.ws->SendRequest(env.ctx, "DELETE", "/v1/devices/3");
  ASSERT_TRUE(del.has_value()) << del.error().message();
  EXPECT_FALSE(*del);
  // The DELETE is sent once and not retried.
  EXPECT_EQ(env.svc->wsRequests().size(), 3u + 4u + 1u);

  // Close ends the loop, which closes the status channel and lets drain return.
  env.ws->Close();
  drain.join();
}

TEST(SignalWebsocket, SendRequestHonoursTheCallersContext) {
  WsEnv env;
  std::atomic<bool> release{false};
  // The handler stalls for up to 3 s (300 × 10 ms) unless release is set.
  env.svc->handleWS("GET", "/v1/slow", [&](const WSRequest&) {
    for (int i = 0; i < 300 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    return WSReply{200, "OK", {}, "late"};
  });
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));

  // The 100 ms deadline must end the call long before the handler answers.
  auto [ctx, cancel] = env.ctx.withTimeout(100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = env.ws->SendRequest(ctx, "GET", "/v1/slow");
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(brimsel::is(r.error(), brimsel::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Releasing the handler lets its answer arrive now, with nobody waiting for it.
  release = true;
  // The late answer finds nobody waiting and the connection stays.
  ASSERT_TRUE(env.svc->awaitOpen(1));
  env.svc->handleWS("GET", "/v1/fast", [](const WSRequest&) { return WSReply{}; });
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "GET", "/v1/fast").has_value());
  EXPECT_EQ(env.svc->acceptedConnections(), 1u);

  // A context cancelled before the call sends nothing. (The slow request may or may not have gone
  // out before its deadline on a loaded machine; either way it went before the fast one.)
  const size_t sent = env.svc->wsRequests().size();
  auto [done, cancelDone] = env.ctx.withCancel();
  cancelDone();
  auto pre = env.ws->SendRequest(done, "GET", "/v1/fast");
  ASSERT_FALSE(pre.has_value());
  EXPECT_TRUE(brimsel::is(pre.error(), brimsel::ErrCanceled));
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "GET", "/v1/fast").has_value());
  // Exactly one more request reached the service, so the cancelled call sent nothing.
  EXPECT_EQ(env.svc->wsRequests().size(), sent + 1);
}

TEST(SignalWebsocket, BadFramesReplaceTheConnectionButUnknownResponsesDoNot) {
  WsEnv env;
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitOpen(1));

  // A response with id 999, which no pending request holds, is logged and ignored, and the same
  // connection keeps serving requests.
  signalservice::WebSocketMessage stray;
  stray.set_type(signalservice::WebSocketMessage::RESPONSE);
  stray.mutable_response()->set_id(999);
  stray.mutable_response()->set_status(200);
  ASSERT_FALSE(env.svc->sendFrame(stray));
  env.svc->handleWS("GET", "/v1/a", [](const WSRequest&) { return WSReply{}; });
  ASSERT_TRUE(env.ws->SendRequest(env.ctx, "GET", "/v1/a").has_value());
  EXPECT_TRUE(env.sink->contains("Received response with unknown id"));
  EXPECT_EQ(env.svc->acceptedConnections(), 1u);

  // Each case holds the frame to send, the text expected in the disconnect error, and the close
  // code the client should send.
  struct Case {
    std::function<void()> send;
    std::string error;
    int closeCode;  // sent by the client, 0: none expected
  };
  // noType carries a request but no type, unknownType has type 0, badType a number outside the
  // enum, and bareRequest the REQUEST type without a request.
  signalservice::WebSocketMessage noType, unknownType, badType, bareRequest;
  noType.mutable_request()->set_path("/x");
  unknownType.set_type(0);
  badType.set_type(7);
  bareRequest.set_type(signalservice::WebSocketMessage::REQUEST);
  std::vector<Case> cases = {
      {[&] { env.svc->sendRaw(false, "text"); }, "expected binary message for protobuf but got: MessageText", 1003},
      {[&] { env.svc->sendRaw(true, std::string("\x0a\xff", 2)); }, "failed to unmarshal protobuf", 1007},
      {[&] { env.svc->sendFrame(noType); }, "received message with no type", 0},
      {[&] { env.svc->sendFrame(unknownType); }, "received message with unknown type: UNKNOWN", 0},
      {[&] { env.svc->sendFrame(badType); }, "received message with actually unknown type: 7", 0},
      {[&] { env.svc->sendFrame(bareRequest); }, "received request message with no request", 0},
  };
  // Each bad frame replaces the connection, so the service's accepted count grows by one per case.
  size_t accepted = 1;
  for (const auto& c : cases) {
    // Each case starts on an open connection.
    ASSERT_TRUE(env.svc->awaitOpen(1));
    c.send();
    SignalWebsocketConnectionStatus st;
    ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventDisconnected, 5s, &st)) << c.error;
    EXPECT_NE(st.Err.message().find(c.error), std::string::npos) << st.Err.message();
    EXPECT_TRUE(st.Err.message().starts_with("error in readLoop: ")) << st.Err.message();
    ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected)) << c.error;
    ASSERT_TRUE(env.svc->awaitAccepted(++accepted));
    if (c.closeCode) {
      auto codes = env.svc->closeCodesReceived();
      EXPECT_NE(std::find(codes.begin(), codes.end(), c.closeCode), codes.end()) << c.error;
    }
  }
}

TEST(SignalWebsocket, DroppedConnectionsReconnectAndPingsKeepALiveOne) {
  WsEnv env;
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitOpen(1));

  // Pings every 20 ms for a while: the connection stays.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(env.svc->acceptedConnections(), 1u);
  EXPECT_FALSE(env.sink->contains("Failed to send ping"));

  env.svc->dropConnections();
  SignalWebsocketConnectionStatus st;
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventDisconnected, 5s, &st));
  // A dropped connection reports a Disconnected status that carries an error.
  EXPECT_TRUE(st.Err);
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitAccepted(2));

  // A close frame with 1000 from the service is a clean end, and the socket goes on.
  env.svc->closeConnections(1000, "bye");
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventCleanShutdown));
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  EXPECT_TRUE(env.sink->contains("readLoop received StatusNormalClosure"));
}

TEST(SignalWebsocket, UnansweredPingsCloseTheConnectionWhichIsReplaced) {
  Limits limits = fastLimits();
  // With a 50 ms ping timeout and a service that doesn't read, pings fail quickly.
  limits.pingTimeout = 50ms;
  WsEnv env(BasicAuth{"aci.1", "pw"}, limits);
  // The service stops reading before the dial, so no pong ever comes.
  env.svc->setReading(false);
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  SignalWebsocketConnectionStatus st;
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventDisconnected, 5s, &st));
  EXPECT_EQ(env.countLines("Ping timeout count exceeded, closing websocket"), 1u);
  // The next connection reads again.
  env.svc->setReading(true);
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  EXPECT_TRUE(env.svc->awaitAccepted(2));
  // Five failed pings in a row came before the close (the new connection's own pings may fail
  // later on a busy machine: they are not counted).
  size_t failedBeforeClose = 0;
  for (const auto& line : env.sink->lines()) {
    // Only failures logged before the first close line are counted.
    if (line.find("Ping timeout count exceeded, closing websocket") != std::string::npos) break;
    if (line.find("Failed to send ping") != std::string::npos) ++failedBeforeClose;
  }
  EXPECT_EQ(failedBeforeClose, 5u);
  EXPECT_EQ(env.countLines("Ping timeout count exceeded, closing websocket"), 1u);
}

TEST(Pinger, FiveFailuresInARowCloseAndASuccessResetsTheCount) {
  brimsel::VirtualClock clock;
  Limits limits;
  limits.clock = &clock;
  struct Script {
    std::vector<bool> results;  // true: the ping succeeds
    int closesAfter;            // pings made before the close, -1: never closes
  };
  // Script one fails five times and closes after the 5th ping. Script two breaks every run of
  // failures at four with a success, so it never closes. Script three goes success, four failures,
  // success, five failures, so it closes after ping 1+4+1+5 = 11.
  const std::vector<Script> scripts = {
      {{false, false, false, false, false}, 5},
      {{false, false, false, false, true, false, false, false, false, true, true}, -1},
      {{true, false, false, false, false, true, false, false, false, false, false}, 11},
  };
  for (const auto& s : scripts) {
    // Each script gets its own cancellable context, so cancel ends only that pinger.
    auto [ctx, cancel] = Context::background().withLogger(brimsel::Logger()).withCancel();
    std::atomic<size_t> pings{0};
    std::atomic<int> closes{0};
    std::atomic<bool> ended{false};
    std::thread pinger([&] {
      detail::runPinger(ctx, limits,
                        [&](const Context&) -> brimsel::Error {
                          // Ping i succeeds only where results[i] is true, and pings past the
                          // script fail.
                          const size_t i = pings.fetch_add(1);
                          if (i < s.results.size() && s.results[i]) return {};
                          return brimsel::newError("no pong");
                        },
                        [&] {
                          ++closes;
                          return brimsel::Error();
                        });
      ended = true;
    });
    // Move time forward in steps until each ping has been made (or the pinger has ended).
    for (size_t i = 0; i < s.results.size() && !ended.load(); ++i) {
      const size_t before = pings.load();
      for (int step = 0; step < 2000 && pings.load() == before && !ended.load(); ++step) {
        clock.advance(1s);
        std::this_thread::sleep_for(200us);
      }
    }
    // For scripts that close, this allows up to about 1 s of real time for the close call and the
    // pinger's end.
    for (int w = 0; w < 1000 && !ended.load() && s.closesAfter >= 0; ++w) std::this_thread::sleep_for(1ms);
    // For the script that never closes, only the cancellation ends the pinger.
    cancel();
    pinger.join();
    if (s.closesAfter < 0) {
      EXPECT_EQ(closes.load(), 0);
    } else {
      EXPECT_EQ(closes.load(), 1);
      EXPECT_EQ(pings.load(), static_cast<size_t>(s.closesAfter));
    }
  }
}

TEST(SignalWebsocket, RefusedDialsReportStatusesAndTheCredentialsRefusalEndsTheLoop) {
  struct Case {
    int status;
    bool withCreds;
    SignalWebsocketConnectionEvent event;
    bool ends;
  } cases[] = {
      {401, true, SignalWebsocketConnectionEventLoggedOut, true},
      {401, false, SignalWebsocketConnectionEventError, false},
      {403, true, SignalWebsocketConnectionEventLoggedOut, true},
      {403, false, SignalWebsocketConnectionEventLoggedOut, true},
      {429, true, SignalWebsocketConnectionEventDisconnected, false},
      {503, true, SignalWebsocketConnectionEventDisconnected, false},
      {404, true, SignalWebsocketConnectionEventError, false},
  };
  for (const auto& c : cases) {
    WsEnv env(c.withCreds ? std::optional<BasicAuth>(BasicAuth{"u.1", "p"}) : std::nullopt);
    // Every dial gets the case's status and no upgrade.
    env.svc->onUpgrade([&](const HTTPRequestInfo&) { return HTTPReply{c.status, {}, "no"}; });
    auto statuses = env.connect();
    auto st = nextStatus(statuses);
    ASSERT_TRUE(st) << c.status;
    EXPECT_EQ(st->Event, c.event) << c.status;
    // The status error wraps an HTTPStatusError that carries the refused code.
    ASSERT_NE(brimsel::as<HTTPStatusError>(st->Err), nullptr);
    EXPECT_EQ(brimsel::as<HTTPStatusError>(st->Err)->StatusCode, c.status);
    if (c.ends) {
      EXPECT_NE(st->Err.message().find("opening websocket, we are logged out"), std::string::npos);
      // The loop has ended: the channel closes and requests fail at once.
      EXPECT_FALSE(nextStatus(statuses, 2s).has_value());
      EXPECT_TRUE(statuses->closed());
      auto r = env.ws->SendRequest(env.ctx, "GET", "/v1/x");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "connection is not open");
    } else {
      auto again = nextStatus(statuses);
      ASSERT_TRUE(again) << c.status;
      EXPECT_EQ(again->Event, c.event);
      // At least two dials show that the loop went on.
      EXPECT_GE(env.svc->httpRequests().size(), 2u);
    }
  }
}

TEST(SignalWebsocket, TheFinalStatusWaitsForItsReader) {
  Limits limits = fastLimits();
  // A status nobody reads is dropped after 20 ms.
  limits.statusOfferTimeout = 20ms;
  WsEnv env(BasicAuth{"u.1", "p"}, limits);
  std::atomic<int> dials{0};
  env.svc->onUpgrade([&](const HTTPRequestInfo&) {
    // The first three dials get 503 and the fourth gets 401, which ends the loop.
    return HTTPReply{dials.fetch_add(1) < 3 ? 503 : 401, {}, ""};
  });
  auto statuses = env.connect();
  // Waits for the fourth dial, then another 100 ms, so the first three offers time out unread.
  for (int w = 0; w < 500 && dials.load() < 4; ++w) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(100ms);
  // The three "disconnected" statuses nobody read were dropped; the log-out was kept.
  auto st = nextStatus(statuses);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Event, SignalWebsocketConnectionEventLoggedOut);
  EXPECT_GE(env.countLines("Status channel didn't accept status"), 3u);
  // After the log-out the loop has ended and the channel is closed.
  EXPECT_FALSE(nextStatus(statuses, 2s).has_value());
}

TEST(SignalWebsocket, IdlePrimaryDeviceAlertFollowsTheLastDial) {
  WsEnv env;
  std::atomic<int> dials{0};
  env.svc->onUpgrade([&](const HTTPRequestInfo&) {
    HTTPReply r{101, {}, {}};
    // Only the first dial carries the alert, as the second of two comma-separated values.
    if (dials.fetch_add(1) == 0) r.headers.add("X-Signal-Alert", "something-else, idle-primary-device");
    return r;
  });
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  EXPECT_TRUE(env.ws->PrimaryDeviceIdle());
  EXPECT_TRUE(env.sink->contains("Signal server sent alerts when opening websocket"));
  ASSERT_TRUE(env.svc->awaitAccepted(1));
  // The drop forces a second dial, whose reply carries no alert, so the flag clears.
  env.svc->dropConnections();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  EXPECT_FALSE(env.ws->PrimaryDeviceIdle());
  EXPECT_FALSE(env.ws->ClearPrimaryDeviceIdle());
}

// A port where nothing listens: every dial fails at once, without an HTTP answer.
std::string deadHost() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
  // is closed without ever listening, so connections to that port are refused.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(SignalWebsocket, FailedDialsBackOffFromTenToSixtySeconds) {
  Env env;
  brimsel::VirtualClock clock;
  Limits limits;  // the production durations, on a virtual clock
  limits.clock = &clock;
  auto t = env.transport(limits, [](ServiceSettings& s) { s.chatHost = deadHost(); });
  auto ws = NewSignalWebsocket(BasicAuth{"u.1", "p"}, t);
  auto statuses = ws->Connect(env.ctx, nullptr);

  // The wait grows by 5 s per failure from 10 s and stays at 60 s. The first ten failures report
  // Disconnected as transient, and later ones report Error as continuing.
  const std::vector<int> waits = {10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60};
  for (size_t i = 0; i < waits.size(); ++i) {
    auto st = nextStatus(statuses);
    ASSERT_TRUE(st) << "dial " << i + 1;
    EXPECT_EQ(st->Event, i < 10 ? SignalWebsocketConnectionEventDisconnected : SignalWebsocketConnectionEventError)
        << "dial " << i + 1 << ": " << st->Err.message();
    EXPECT_TRUE(st->Err.message().starts_with(i < 10 ? "transient error opening websocket: "
                                                     : "continuing error opening websocket: "))
        << st->Err.message();
    // The loop now waits exactly this long.
    ASSERT_TRUE(clock.awaitWaiters(1));
    // One millisecond short of the wait, the loop is still waiting, and the final millisecond
    // releases it to dial again.
    clock.advance(std::chrono::seconds(waits[i]) - 1ms);
    EXPECT_EQ(clock.waiters(), 1u) << "dial " << i + 1;
    clock.advance(1ms);
  }
  // Close during a back-off wait returns once the loop has ended.
  ASSERT_TRUE(nextStatus(statuses));
  ASSERT_TRUE(clock.awaitWaiters(1));
  // Close during the wait returns no error.
  EXPECT_FALSE(ws->Close());
  auto r = ws->SendRequest(env.ctx, "GET", "/v1/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection is not open");
  // The second Close returns at once.
  EXPECT_FALSE(ws->Close());  // a second call returns at once
}

TEST(SignalWebsocket, ASuccessfulDialResetsTheBackOffAndSocketsWaitAfterAConnection) {
  for (bool withCreds : {true, false}) {
    Env env;
    brimsel::VirtualClock clock;
    Limits limits;
    limits.clock = &clock;
    auto t = env.transport(limits);
    std::atomic<int> dials{0};
    env.svc->onUpgrade([&](const HTTPRequestInfo&) {
      const int n = dials.fetch_add(1);
      // Dials 0, 1 and 3 get 503, and dials 2 and 4 upgrade.
      return HTTPReply{(n == 0 || n == 1 || n == 3) ? 503 : 101, {}, ""};
    });
    auto ws = NewSignalWebsocket(withCreds ? std::optional<BasicAuth>(BasicAuth{"u.1", "p"}) : std::nullopt, t);
    auto statuses = ws->Connect(env.ctx, nullptr);
    auto expect = [&](SignalWebsocketConnectionEvent e) {
      auto st = nextStatus(statuses);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Event, e) << String(st->Event);
    };
    // The loop waits exactly d before its next dial.
    auto waitExactly = [&](std::chrono::milliseconds d) {
      ASSERT_TRUE(clock.awaitWaiters(1));
      const int before = dials.load();
      // The 20 ms real sleep gives a premature dial time to show before the last millisecond
      // passes.
      clock.advance(d - 1ms);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(dials.load(), before);
      clock.advance(1ms);
    };
    expect(SignalWebsocketConnectionEventDisconnected);  // dial 1: 503
    waitExactly(10s);
    expect(SignalWebsocketConnectionEventDisconnected);  // dial 2: 503
    waitExactly(15s);
    expect(SignalWebsocketConnectionEventConnected);  // dial 3
    ASSERT_TRUE(env.svc->awaitOpen(1));
    // A connection of 70 s that ends with an error.
    ASSERT_TRUE(clock.awaitWaiters(1));  // the pinger
    // 70 s of connection time pass before the drop.
    clock.advance(70s);
    env.svc->dropConnections();
    expect(SignalWebsocketConnectionEventDisconnected);
    // The old connection's cleanup has finished before the next wait or dial is checked.
    ASSERT_TRUE(awaitLog(env, "Finished websocket cleanup"));
    if (withCreds) {
      // The authenticated socket waits 10 s after any connection.
      waitExactly(10s);
    }
    // After the connection, the back-off restarts at 10 s instead of continuing at 20 s.
    expect(SignalWebsocketConnectionEventDisconnected);  // dial 4: 503, back-off back at 10 s
    waitExactly(10s);
    expect(SignalWebsocketConnectionEventConnected);
    // Five dials were made: three refused and two upgraded.
    EXPECT_EQ(dials.load(), 5);
    ws->Close();
  }
}

TEST(SignalWebsocket, TooManyFailedConnectionsEndTheLoopWithAFatalError) {
  Limits limits = fastLimits();
  // With the limit at 3, the fourth connection error ends the loop.
  limits.maxConnectionErrors = 3;
  limits.reconnectWait = 1ms;
  WsEnv env(BasicAuth{"u.1", "p"}, limits);
  // The service drops each connection as soon as it accepts it.
  env.svc->setDropOnAccept(true);
  auto statuses = env.connect();
  SignalWebsocketConnectionStatus st;
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventFatalError, 10s, &st));
  // The message counts 4 errors, one over the limit.
  EXPECT_EQ(st.Err.message(), "too many websocket errors (4)");
  EXPECT_EQ(env.svc->acceptedConnections(), 4u);
  // The fatal error is the last status, after which the channel closes.
  EXPECT_FALSE(nextStatus(statuses, 2s).has_value());
  EXPECT_TRUE(env.sink->contains("Too many errors, stopping connection loop"));
}

// The virtual clock, telling when one thread (the request's sender) has read the time.
class WatchedClock : public brimsel::VirtualClock {
 public:
  // Records that the watched thread read the time, then returns the virtual time as usual.
  brimsel::WallTime now() override {
    if (watched_.load() == std::this_thread::get_id()) read_ = true;
    return VirtualClock::now();
  }
  void watch(std::thread::id id) { watched_ = id; }
  // Polls every 1 ms of real time until a read is seen or limit passes.
  bool awaitRead(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!read_.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  // A default-constructed thread id matches no running thread, so nothing is recorded before watch
  // is called.
  std::atomic<std::thread::id> watched_{};
  std::atomic<bool> read_{false};
};

TEST(SignalWebsocket, ARequestThatWaitedTooLongIsRefusedAloneAndSentAfresh) {
  Env env;
  WatchedClock clock;
  Limits limits;
  limits.clock = &clock;
  auto t = env.transport(limits);
  std::atomic<bool> accept{false};
  // Dials are refused until accept is set.
  env.svc->onUpgrade([&](const HTTPRequestInfo&) { return HTTPReply{accept.load() ? 101 : 503, {}, ""}; });
  env.svc->handleWS("GET", "/v1/late", [](const WSRequest&) { return WSReply{200, "OK", {}, "fresh"}; });
  auto ws = NewSignalWebsocket(BasicAuth{"u.1", "p"}, t);
  auto statuses = ws->Connect(env.ctx, nullptr);
  // The first dial gets 503, and the loop waits 10 s of virtual time.
  ASSERT_TRUE(nextStatus(statuses));  // 503: waiting 10 s
  ASSERT_TRUE(clock.awaitWaiters(1));

  // Queued at the current (virtual) time while the socket reconnects.
  std::optional<Result<std::optional<WebSocketResponseMessage>>> result;
  std::atomic<bool> go{false};
  // The sender spins on go, so watch is installed with its id before it can read the clock.
  std::thread sender([&] {
    while (!go.load()) std::this_thread::yield();
    result = ws->SendRequest(env.ctx, "GET", "/v1/late");
  });
  clock.watch(sender.get_id());
  go = true;
  std::thread drain([&] {
    while (statuses->receive(Context::background())) {
    }
  });
  // The sender has stamped its request with the current virtual time.
  ASSERT_TRUE(clock.awaitRead());  // the request took its time
  accept = true;
  // Advancing 70 s ends the 10 s back-off and ages the queued request enough that it is refused
  // once and then sent again, answered "fresh".
  clock.advance(70s);
  sender.join();
  ASSERT_TRUE(result && result->has_value()) << (result ? result->error().message() : "no result");
  ASSERT_TRUE(**result);
  EXPECT_EQ((**result)->body(), "fresh");
  EXPECT_EQ(env.countLines("Refusing WS request"), 1u);
  EXPECT_EQ(env.svc->acceptedConnections(), 1u);  // the connection stayed
  // Only the fresh send reached the service.
  EXPECT_EQ(env.svc->wsRequests().size(), 1u);
  ws->Close();
  drain.join();
}

TEST(SignalWebsocket, CloseBeforeConnectAndConnectAfterClose) {
  Env env;
  auto t = env.transport();
  auto ws = NewSignalWebsocket(std::nullopt, t);
  const auto start = std::chrono::steady_clock::now();
  // Close before Connect returns at once with no error.
  EXPECT_FALSE(ws->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Connect after Close returns a channel that is already closed, and dials nothing.
  auto statuses = ws->Connect(env.ctx, nullptr);
  EXPECT_TRUE(statuses->closed());
  auto r = ws->SendRequest(env.ctx, "GET", "/v1/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection is not open");
  EXPECT_EQ(env.svc->acceptedConnections(), 0u);

  // The free functions SendRequest and Close accept a null socket.
  auto nil = SendRequest(nullptr, env.ctx, "GET", "/v1/x");
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().message(), "websocket is nil");
  EXPECT_FALSE(Close(std::shared_ptr<SignalWebsocket>()));
}

TEST(SignalWebsocket, CloseEndsALiveConnectionCleanly) {
  // A generous close: on a loaded machine the service's answer to the close can take a while.
  Limits limits = fastLimits();
  limits.closeTimeout = 20s;
  WsEnv env(BasicAuth{"aci.1", "pw"}, limits);
  auto statuses = env.connect();
  ASSERT_TRUE(awaitStatus(statuses, SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitOpen(1));
  // Connect twice is refused without disturbing the first.
  auto second = env.ws->Connect(env.ctx, nullptr);
  EXPECT_TRUE(second->closed());
  EXPECT_TRUE(env.sink->contains("Already connected"));

  EXPECT_FALSE(env.ws->Close());
  // Polls for up to 30 s (15000 × 2 ms) for the service to record a close code.
  for (int w = 0; w < 15000 && env.svc->closeCodesReceived().empty(); ++w) std::this_thread::sleep_for(2ms);
  auto codes = env.svc->closeCodesReceived();
  ASSERT_FALSE(codes.empty());
  // The client's first close code is 1000, a normal closure.
  EXPECT_EQ(codes.front(), 1000);
  // The channel closes without another status.
  EXPECT_FALSE(nextStatus(statuses, 2s).has_value());
  auto r = env.ws->SendRequest(env.ctx, "GET", "/v1/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection is not open");
  EXPECT_EQ(env.svc->acceptedConnections(), 1u);
}

TEST(SignalWebsocket, FramingBuilders) {
  Env env;
  const std::string user = "u.2", pw = "p";
  // A body plus user and password give the UTF-8 JSON content type and a Basic authorization
  // header. The builder sets no id.
  auto req = CreateWSRequest("PUT", "/v1/devices/link", std::string("{}"), &user, &pw);
  EXPECT_EQ(req.verb(), "PUT");
  EXPECT_FALSE(req.has_id());
  EXPECT_EQ(headersOf(req), (std::vector<std::string>{"content-type:application/json; charset=utf-8",
                                                       "authorization:Basic " + brimsel::base64Encode(brimsel::view(std::string("u.2:p")))}));
  // With no password and no body, the request has a single header and no body.
  auto anon = CreateWSRequest("PUT", "/x", std::nullopt, &user, nullptr);
  EXPECT_EQ(anon.headers_size(), 1);
  EXPECT_FALSE(anon.has_body());

  // Status 200 gets the message "OK" and 400 gets "Unknown". Any other status becomes 400 and is
  // logged.
  auto ok = CreateWSResponse(env.ctx, 7, 200);
  EXPECT_EQ(ok.type(), signalservice::WebSocketMessage::RESPONSE);
  EXPECT_EQ(ok.response().id(), 7u);
  EXPECT_EQ(ok.response().message(), "OK");
  EXPECT_EQ(ok.response().headers_size(), 0);
  EXPECT_FALSE(ok.response().has_body());
  auto bad = CreateWSResponse(env.ctx, 8, 400);
  EXPECT_EQ(bad.response().message(), "Unknown");
  auto odd = CreateWSResponse(env.ctx, 9, 500);
  EXPECT_EQ(odd.response().status(), 400u);
  EXPECT_TRUE(env.sink->contains("Error creating response. Non 200/400 not supported yet."));

  EXPECT_EQ(String(SignalWebsocketConnectionEventLoggedOut), "SignalWebsocketConnectionEventLoggedOut");
  // A value outside the enum gives an empty name.
  EXPECT_EQ(String(static_cast<SignalWebsocketConnectionEvent>(42)), "");
}

}  // namespace

namespace {

// Collects every status of a socket on a thread of its own, so that the connect loop never waits
// for a reader; waits for a kind of status without taking it from the others.
struct StatusLog {
  // The reader thread starts in the initializer list. reader_ is declared last, so every member it
  // uses is constructed before it runs.
  StatusLog(std::shared_ptr<SignalWebsocket> ws, StatusChan ch) : ws_(std::move(ws)), ch_(std::move(ch)), reader_([this] {
    while (auto s = ch_->receive(Context::background())) {
      std::lock_guard lock(mu_);
      seen_.push_back(*s);
      cv_.notify_all();
    }
  }) {}
  // Close must come before join, or the reader would block forever in receive.
  ~StatusLog() {
    ws_->Close();  // ends the socket's loop, which closes the channel
    reader_.join();
  }

  // Waits until n statuses of this kind have come; the n-th one in `got`.
  bool await(SignalWebsocketConnectionEvent want, size_t n = 1, std::chrono::milliseconds limit = 10s,
             SignalWebsocketConnectionStatus* got = nullptr) {
    std::unique_lock lock(mu_);
    // Counting starts from the first status on every check, so statuses seen earlier still count
    // toward n.
    return cv_.wait_for(lock, limit, [&] {
      size_t k = 0;
      for (const auto& s : seen_) {
        if (s.Event == want && ++k == n) {
          if (got) *got = s;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::shared_ptr<SignalWebsocket> ws_;
  StatusChan ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SignalWebsocketConnectionStatus> seen_;
  std::thread reader_;
};

// Waits until the service holds unread bytes of a large write: the write is under way (and, the
// service not reading, stuck).
bool awaitStuckWrite(FakeService& svc) {
  for (int w = 0; w < 5000; ++w) {
    // At least 32 KiB sit unread at the service.
    if (svc.unreadBytes() >= 32 << 10) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// More than the kernel buffers of a loopback connection to a service with small receive buffers
// hold: its write cannot finish while the service does not read.
const std::string kHugeBody(16 << 20, 'x');

TEST(SignalWebsocket, CloseDoesNotWaitBehindAWriteThePeerNeverDrains) {
  Limits limits = fastLimits();
  limits.pingInterval = 1h;  // Close alone must end it
  WsEnv env(BasicAuth{"aci.1", "pw"}, limits, {.smallReceiveBuffer = true});
  env.svc->setReading(false);
  StatusLog statuses(env.ws, env.connect());
  ASSERT_TRUE(statuses.await(SignalWebsocketConnectionEventConnected));
  Background sender([&] { (void)env.ws->SendRequest(env.ctx, "PUT", "/v1/huge", nullptr, kHugeBody); });
  ASSERT_TRUE(awaitStuckWrite(*env.svc));

  // Close runs on its own thread, so a hang shows up as done() being false instead of stalling the
  // test.
  Background closer([&] { (void)env.ws->Close(); });
  const bool closed = closer.done();
  if (!closed) env.svc->dropConnections();  // unblocks the write, so that the test can end
  EXPECT_TRUE(closed) << "Close() waited behind the stuck write";
  EXPECT_TRUE(sender.done());
}

TEST(SignalWebsocket, ThePingerEndsAConnectionStuckBehindAWriteAndTheSocketRedials) {
  // The socket's timers run on a virtual clock that starts moving (no faster than real time) only
  // once the write is stuck: the pinger cannot give up on the silent service before the write is
  // under way, however slow the machine. It keeps moving until everything else has ended.
  brimsel::VirtualClock clock;
  std::atomic<bool> moving{false}, ticking{true};
  // Once moving is set, the clock advances 5 ms for about every 5 ms of real time.
  Background ticker([&] {
    while (ticking) {
      std::this_thread::sleep_for(5ms);
      if (moving) clock.advance(5ms);
    }
  });
  // stopTicking is declared after ticker and so destroyed first, which clears ticking before the
  // ticker is torn down.
  brimsel::Defer stopTicking{[&] { ticking = false; }};
  Limits limits = fastLimits();
  limits.clock = &clock;
  // The 200 ms timeout counts in virtual time, which stands still until the write is stuck.
  limits.pingTimeout = 200ms;
  WsEnv env(BasicAuth{"aci.1", "pw"}, limits, {.smallReceiveBuffer = true});
  env.svc->setReading(false);
  StatusLog statuses(env.ws, env.connect());
  ASSERT_TRUE(statuses.await(SignalWebsocketConnectionEventConnected));
  // Ends with its retries or with the socket's close; its outcome is not what is tested here.
  Background sender([&] { (void)env.ws->SendRequest(env.ctx, "PUT", "/v1/huge", nullptr, kHugeBody); });
  ASSERT_TRUE(awaitStuckWrite(*env.svc));
  moving = true;

  SignalWebsocketConnectionStatus st;
  const bool ended = statuses.await(SignalWebsocketConnectionEventDisconnected, 1, 10s, &st);
  if (!ended) env.svc->dropConnections();
  ASSERT_TRUE(ended) << "the ping timeout did not end the connection";
  EXPECT_NE(st.Err.message().find("ping timeout"), std::string::npos) << st.Err.message();
  EXPECT_GE(env.countLines("Ping timeout count exceeded, closing websocket"), 1u);
  // A second Connected status shows that the socket dialed again.
  ASSERT_TRUE(statuses.await(SignalWebsocketConnectionEventConnected, 2));
  EXPECT_TRUE(env.svc->awaitAccepted(2));
  // The service reads again, so teardown can drain the buffers.
  env.svc->setReading(true);
}

TEST(SignalWebsocket, APingTimeoutEndsAConnectionWhoseReaderWaitsOnAFullRequestQueue) {
  Limits limits = fastLimits();
  limits.pingTimeout = 200ms;
  // The queue holds one pushed request, so a second one blocks the reader.
  limits.incomingQueue = 1;
  WsEnv env(BasicAuth{"aci.1", "pw"}, limits);
  // The answer to the handler's own request comes behind two pushed requests, the second of
  // which finds the request queue full: the reader waits on the queue, the handler on the answer.
  std::atomic<bool> pushed{false};
  env.svc->handleWS("GET", "/v1/own", [&](const WSRequest&) {
    // Only the first call pushes /a and /b before answering, so they reach the client ahead of the
    // answer. /a fills the queue and /b holds the reader.
    if (!pushed.exchange(true)) {
      (void)env.svc->pushAsync("PUT", "/a");
      (void)env.svc->pushAsync("PUT", "/b");
    }
    return WSReply{200, "OK", {}, "mine"};
  });
  // Capacity 4 lets trySend record the handler's outcome without ever blocking it.
  brimsel::Channel<std::string> ownAnswers(4);
  StatusLog statuses(env.ws, env.connect([&](const Context& ctx, const WebSocketRequestMessage& req)
                                     -> Result<std::optional<SimpleResponse>> {
    if (req.path() == "/first") {
      auto r = env.ws->SendRequest(ctx, "GET", "/v1/own");
      // Records the body, "none" for no response, or the error message.
      ownAnswers.trySend(r && *r ? (*r)->body() : r ? "none" : r.error().message());
    }
    return SimpleResponse{200, nullptr};
  }));
  ASSERT_TRUE(statuses.await(SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitOpen(1));
  ASSERT_TRUE(env.svc->pushAsync("PUT", "/first").has_value());

  SignalWebsocketConnectionStatus st;
  ASSERT_TRUE(statuses.await(SignalWebsocketConnectionEventDisconnected, 1, 10s, &st))
      << "the connection closed by the pinger was not torn down";
  EXPECT_NE(st.Err.message().find("ping"), std::string::npos) << st.Err.message();
  // The handler's request goes out again on the next connection and is answered there.
  ASSERT_TRUE(statuses.await(SignalWebsocketConnectionEventConnected, 2));
  // The answer comes from the request sent again on the second connection.
  auto own = ownAnswers.receiveFor(Context::background(), 10s);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, "mine");
}

TEST(SignalWebsocket, CloseReturnsOnlyOnceTheRunningHandlerHasReturnedAndCallsNoOther) {
  WsEnv env;
  std::atomic<int> calls{0};
  std::atomic<bool> handlerReturned{false}, closeReturned{false};
  brimsel::Channel<bool> entered(1);
  StatusLog statuses(env.ws, env.connect([&](const Context& ctx, const WebSocketRequestMessage&)
                                             -> Result<std::optional<SimpleResponse>> {
    // Only the first call signals entry and then blocks until Close cancels its context.
    if (calls.fetch_add(1) == 0) {
      entered.trySend(true);
      (void)ctx.wait();  // Close cancels it
      // Still busy for a while after the cancellation, unless Close has already returned.
      for (int i = 0; i < 250 && !closeReturned.load(); ++i) std::this_thread::sleep_for(2ms);
      handlerReturned.store(true);
    }
    return SimpleResponse{200, nullptr};
  }));
  ASSERT_TRUE(statuses.await(SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitOpen(1));
  std::vector<brimsel::ChannelPtr<signalservice::WebSocketResponseMessage>> answers;
  // /busy occupies the handler, /queued waits in the queue, and /last is read behind it.
  for (const char* path : {"/busy", "/queued", "/last"}) {
    auto a = env.svc->pushAsync("PUT", path);
    ASSERT_TRUE(a.has_value());
    answers.push_back(*a);
  }
  ASSERT_TRUE(entered.receiveFor(Context::background(), 10s).has_value());
  // The socket has read all three: the second waits in its queue behind the busy handler.
  ASSERT_TRUE(awaitLog(env, "Received WS request", 3, 10s));

  // Close returns no error.
  EXPECT_FALSE(env.ws->Close());
  closeReturned.store(true);
  EXPECT_TRUE(handlerReturned.load()) << "Close returned while the handler was still running";
  EXPECT_EQ(env.countLines("stopping request loop"), 1u) << "the request loop outlived Close";
  // The queued requests never reached the handler.
  EXPECT_EQ(calls.load(), 1);
  // Nothing was answered: the service delivers all three again.
  for (auto& a : answers) EXPECT_FALSE(a->receiveFor(Context::background(), 2s).has_value());
  EXPECT_EQ(calls.load(), 1);
}

TEST(SignalWebsocket, CloseFromTheSocketsOwnHandlerStopsItWithoutWaitingForItself) {
  WsEnv env;
  brimsel::Channel<bool> closed(1);
  StatusLog statuses(env.ws, env.connect([&](const Context&, const WebSocketRequestMessage&)
                                             -> Result<std::optional<SimpleResponse>> {
    // A Close that waited for the running handler would wait for itself here. Sending true means
    // it returned without error.
    closed.trySend(!env.ws->Close());
    return SimpleResponse{200, nullptr};
  }));
  ASSERT_TRUE(statuses.await(SignalWebsocketConnectionEventConnected));
  ASSERT_TRUE(env.svc->awaitOpen(1));
  ASSERT_TRUE(env.svc->pushAsync("PUT", "/unlink").has_value());
  auto r = closed.receiveFor(Context::background(), 10s);
  ASSERT_TRUE(r.has_value()) << "Close from the handler waited for the handler";
  EXPECT_TRUE(*r);
  // The socket is stopped all the same: a later Close has its loops' end to wait for.
  EXPECT_FALSE(env.ws->Close());
  // The request loop stopped exactly once.
  EXPECT_EQ(env.countLines("stopping request loop"), 1u);
  auto sent = env.ws->SendRequest(env.ctx, "GET", "/v1/x");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "connection is not open");
}

}  // namespace
