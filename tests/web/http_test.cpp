/*
 * Tests the web layer's HTTP requests, attachment downloads, websocket opening and websocket
 * response decoding against the fake service of the fixture. Each test builds an Env and registers
 * handlers or files on the fake. It then calls SendHTTPRequest, GetAttachment or OpenWebsocket and
 * checks three things: the returned response or error, the requests the fake recorded, and the
 * lines that reached the memory log sink. The cases cover headers and credentials, redirects, body
 * and message size limits, cancellation, the TLS rules, CDN selection and the status rules for
 * attachments and decoded websocket answers.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "fixture.h"
#include "talvex/web/web.h"
#include "talvex/web/websocket_conn.h"

namespace {

using namespace webtest;
using brimsel::fakeservice::FakeServiceOptions;
using brimsel::fakeservice::HTTPReply;
using brimsel::fakeservice::HTTPRequestInfo;
using talvex::web::HTTPRequestOptions;

TEST(SendHTTPRequest, CarriesAgentHeadersAndBasicAuthentication) {
  Env env;
  auto t = env.transport();
  ASSERT_TRUE(t);
  env.svc->handleHTTP("PUT", "/v1/groups/x", [](const HTTPRequestInfo& r) {
    return HTTPReply{200, {}, "{\"ok\":true}"};
  });
  HTTPRequestOptions opts;
  opts.Body = "{\"a\":1}";
  opts.Username = "aci.2";
  opts.Password = "s3cret pass";
  opts.Headers = {{"X-Extra", "1"}, {"User-Agent", "overridden"}, {"content-type", "text/plain"}};
  // The path is given without a leading slash; the recorded target shows that one is added.
  auto resp = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "PUT", "v1/groups/x", &opts);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->StatusCode, 200);
  EXPECT_EQ((*resp)->Status, "200 OK");
  EXPECT_EQ((*resp)->Body, "{\"ok\":true}");

  auto seen = env.svc->httpRequests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].headers;
  EXPECT_EQ(seen[0].target, "/v1/groups/x");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  // values() lists every occurrence, so a single element shows that the caller's "overridden"
  // User-Agent was replaced, not sent beside the transport's own.
  EXPECT_EQ(h.values("User-Agent"), std::vector<std::string>{talvex::web::UserAgent()});
  EXPECT_EQ(h.get("X-Signal-Agent"), "QVO");
  // The caller's lowercase content-type is dropped in favour of application/json.
  EXPECT_EQ(h.values("Content-Type"), std::vector<std::string>{"application/json"});
  // 7 is the byte length of the body {"a":1}.
  EXPECT_EQ(h.get("Content-Length"), "7");
  EXPECT_EQ(h.get("X-Extra"), "1");
  EXPECT_EQ(h.get("Authorization"),
            "Basic " + brimsel::base64Encode(brimsel::view(std::string("aci.2:s3cret pass"))));
  EXPECT_TRUE(talvex::web::UserAgent().starts_with("talvex/0.1.0 "));
  // The password never reaches the log.
  for (const auto& line : env.sink->lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(SendHTTPRequest, DefaultsAndAuthenticationOnlyWithBothParts) {
  Env env;
  auto t = env.transport();
  env.svc->handleHTTP("GET", "/", [](const HTTPRequestInfo&) { return HTTPReply{204, {}, ""}; });
  env.svc->handleHTTP("GET", "/v1/x", [](const HTTPRequestInfo&) { return HTTPReply{200, {}, ""}; });

  // An empty path is sent as "/".
  auto root = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET", "");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ((*root)->StatusCode, 204);

  HTTPRequestOptions onlyUser;
  onlyUser.Username = "someone";
  // Only a username is given, so no Authorization header is built; both parts are needed.
  auto r = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET", "v1/x", &onlyUser);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  auto seen = env.svc->httpRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[1].target, "/v1/x");
  for (const auto& s : seen) {
    EXPECT_EQ(s.headers.get("Content-Type"), "application/json");
    // Even a GET without a body carries Content-Type application/json and Content-Length 0.
    EXPECT_EQ(s.headers.get("Content-Length"), "0");
    EXPECT_FALSE(s.headers.has("Authorization"));
  }
}

TEST(SendHTTPRequest, ProxySettingsOfTheEnvironmentAreIgnored) {
  Env env;
  auto t = env.transport();
  env.svc->putFile("/direct", "ok");
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Points every usual proxy variable at a local proxy address; the requests below succeed only if
  // they connect straight to the fake service.
  for (const char* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  auto r = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET", "/direct");
  auto g = talvex::web::GetAttachment(env.ctx, *t, "/direct", 0);
  // The variables are unset before the asserts, because a failing ASSERT returns at once and would
  // leave them set for later tests.
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->Body, "ok");
  ASSERT_TRUE(g.has_value()) << g.error().message();
}

TEST(SendHTTPRequest, OverrideURLReplacesHostAndPathAndIsLoggedWithoutUserInformation) {
  Env env;
  auto t = env.transport();
  env.svc->handleHTTP("POST", "/upload/here", [](const HTTPRequestInfo& r) {
    return HTTPReply{201, {}, r.query};
  });
  HTTPRequestOptions opts;
  opts.OverrideURL = "https://" + env.svc->host() + "/upload/here?sig=abc";
  opts.Body = "bytes";
  opts.ContentType = "application/octet-stream";
  opts.ForUpload = true;
  // The host and path arguments are ignored in favour of OverrideURL; the handler echoes the
  // query, which shows that the query survives.
  auto r = talvex::web::SendHTTPRequest(env.ctx, *t, "ignored.invalid", "POST", "/ignored", &opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->StatusCode, 201);
  EXPECT_EQ((*r)->Body, "sig=abc");
  EXPECT_EQ(env.svc->httpRequests().at(0).headers.get("Content-Type"), "application/octet-stream");
  // The log holds the full override URL, query included.
  EXPECT_TRUE(env.sink->contains("url=\"https://" + env.svc->host() + "/upload/here?sig=abc\""));

  // redactURL drops only the user information; scheme, port, path and query stay.
  EXPECT_EQ(talvex::web::redactURL("https://user:pw@host.test:1/p?q=1"), "https://host.test:1/p?q=1");
  EXPECT_EQ(talvex::web::redactURL("wss://u:p@h/v1/websocket/"), "wss://h/v1/websocket/");
}

TEST(SendHTTPRequest, ErrorStatusesAreResponsesAndBadRequestsAreErrors) {
  Env env;
  auto t = env.transport();
  // The fake answers unknown paths with 404, which comes back as a response, not as an error.
  auto r = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET", "/nothing");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->StatusCode, 404);
  EXPECT_EQ((*r)->Status, "404 Not Found");
  // MakeHTTPStatusError turns a response into an error that keeps its status line and code.
  auto err = talvex::web::MakeHTTPStatusError(**r);
  EXPECT_EQ(err.message(), "404 Not Found");
  ASSERT_NE(brimsel::as<talvex::web::HTTPStatusError>(err), nullptr);
  EXPECT_EQ(brimsel::as<talvex::web::HTTPStatusError>(err)->StatusCode, 404);

  // A method with a space in it cannot form a request, so the call fails and logs "Error creating
  // request".
  auto bad = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET /x", "/");
  EXPECT_FALSE(bad.has_value());
  EXPECT_TRUE(env.sink->contains("Error creating request"));

  HTTPRequestOptions injected;
  // A CR LF in a header value is refused, so no extra header can be slipped into the request.
  injected.Headers = {{"X-Bad", "a\r\nX-Injected: 1"}};
  EXPECT_FALSE(talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET", "/", &injected).has_value());

  HTTPRequestOptions plain;
  plain.OverrideURL = "http://" + env.svc->host() + "/";
  // An http override URL is refused; only https is sent.
  EXPECT_FALSE(talvex::web::SendHTTPRequest(env.ctx, *t, "x", "GET", "/", &plain).has_value());
}

TEST(SendHTTPRequest, RequestNumbersCountEveryRequestOfTheProcess) {
  Env env;
  auto t = env.transport();
  env.svc->putFile("/a", "x");
  // The counter is global to the process, so the test works with the difference from its value
  // before, not with fixed numbers.
  const uint64_t before = talvex::web::HTTPRequestCount();
  ASSERT_TRUE(talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET", "/a").has_value());
  ASSERT_TRUE(talvex::web::GetAttachment(env.ctx, *t, "/a", 0).has_value());
  // SendHTTPRequest and GetAttachment each add one, and each logs its own number as
  // request_number.
  EXPECT_EQ(talvex::web::HTTPRequestCount(), before + 2);
  EXPECT_TRUE(env.sink->contains("request_number=" + std::to_string(before + 1)));
  EXPECT_TRUE(env.sink->contains("request_number=" + std::to_string(before + 2)));
}

TEST(SendHTTPRequest, ContextCancelsARequestInFlight) {
  Env env;
  auto t = env.transport();
  std::atomic<bool> release{false};
  env.svc->handleHTTP("GET", "/slow", [&](const HTTPRequestInfo&) {
    // The handler blocks for up to 500 × 10 ms = 5 s unless released, far longer than the 100 ms
    // deadline.
    for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    return HTTPReply{200, {}, ""};
  });
  auto [ctx, cancel] = env.ctx.withTimeout(100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = talvex::web::SendHTTPRequest(ctx, *t, env.svc->host(), "GET", "/slow");
  const auto took = std::chrono::steady_clock::now() - start;
  // Releases the handler so that the fake's thread finishes soon after the client has given up.
  release = true;
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(brimsel::is(r.error(), brimsel::ErrDeadlineExceeded)) << r.error().message();
  // Under 2 s shows that the client returns at the deadline instead of waiting for the handler.
  EXPECT_LT(took, 2s);
}

TEST(SendHTTPRequest, AnswersLongerThanTheLimitFailButAttachmentsDoNot) {
  Env env;
  Limits limits = fastLimits();
  // With a limit of 1024, a body of exactly 1024 bytes passes and one of 1025 bytes fails.
  limits.maxResponseBody = 1024;
  auto t = env.transport(limits);
  env.svc->handleHTTP("GET", "/v1/at", [](const HTTPRequestInfo&) { return HTTPReply{200, {}, std::string(1024, 'a')}; });
  env.svc->handleHTTP("GET", "/v1/over", [](const HTTPRequestInfo&) { return HTTPReply{200, {}, std::string(1025, 'a')}; });
  auto at = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET", "/v1/at");
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ((*at)->Body.size(), 1024u);
  auto over = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "GET", "/v1/over");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message().find("response body larger than 1024 bytes"), std::string::npos)
      << over.error().message();
  env.svc->putFile("/attachments/big", std::string(4096, 'b'));
  // The 4096-byte attachment exceeds the limit and still arrives, so downloads through
  // GetAttachment are not held to maxResponseBody.
  auto file = talvex::web::GetAttachment(env.ctx, *t, "/attachments/big", 0);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ((*file)->Body.size(), 4096u);
}

TEST(SendHTTPRequest, RedirectsBecomeAGetWithoutBodyOn303AndAfterAPostOn301Or302) {
  Env env;
  auto t = env.transport();
  // Registers /to and a redirect from /from/<status> for each method and each status, so every row
  // of the table finds a handler.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    env.svc->handleHTTP(method, "/to", [](const HTTPRequestInfo& r) { return HTTPReply{200, {}, r.method + " " + r.body}; });
    for (int status : {301, 302, 303, 307, 308}) {
      env.svc->handleHTTP(method, "/from/" + std::to_string(status), [status](const HTTPRequestInfo&) {
        HTTPReply reply{status, {}, ""};
        reply.headers.add("Location", "/to");
        return reply;
      });
    }
  }
  // A landed value of "GET " means the request arrived as a GET with an empty body. Rows show
  // three rules: 303 always becomes a GET; 301 and 302 become a GET only after a POST; 307 and 308
  // keep the method and body.
  struct Case {
    const char* method;
    int status;
    std::string landed;  // method and body that reached the new place
  } cases[] = {
      {"POST", 301, "GET "},         {"POST", 302, "GET "},        {"POST", 303, "GET "},
      {"PUT", 303, "GET "},          {"DELETE", 303, "GET "},      {"PUT", 301, "PUT data"},
      {"PUT", 302, "PUT data"},      {"DELETE", 302, "DELETE data"}, {"POST", 307, "POST data"},
      {"PUT", 308, "PUT data"},      {"GET", 301, "GET "},
  };
  for (const auto& c : cases) {
    HTTPRequestOptions opts;
    if (std::string_view(c.method) != "GET") opts.Body = "data";
    opts.Username = "aci.1";
    opts.Password = "pw";
    auto r = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), c.method, "/from/" + std::to_string(c.status), &opts);
    ASSERT_TRUE(r.has_value()) << c.method << " " << c.status << ": " << r.error().message();
    EXPECT_EQ((*r)->StatusCode, 200);
    EXPECT_EQ((*r)->Body, c.landed) << c.method << " " << c.status;
    // back() is the latest recorded request, the one that followed the redirect.
    const auto landed = env.svc->httpRequests().back();
    EXPECT_EQ(landed.path, "/to");
    // A request turned into a GET carries no header of the body it lost; the same origin keeps the credentials.
    if (c.landed == "GET " && std::string_view(c.method) != "GET") {
      EXPECT_FALSE(landed.headers.has("Content-Length")) << c.method << " " << c.status;
      EXPECT_FALSE(landed.headers.has("Content-Type")) << c.method << " " << c.status;
    } else if (c.landed != "GET ") {
      // 4 is the length of "data", so a kept body is sent again in full.
      EXPECT_EQ(landed.headers.get("Content-Length"), "4");
    }
    // The Location is relative, so the origin stays the same and the credentials go along.
    EXPECT_TRUE(landed.headers.has("Authorization")) << c.method << " " << c.status;
  }
}

TEST(SendHTTPRequest, RedirectsToAnotherOriginLoseTheCredentialsAndOnlyHTTPSIsFollowed) {
  Env env;
  FakeService other(env.cert);
  auto t = env.transport();
  other.handleHTTP("PUT", "/land", [](const HTTPRequestInfo& r) { return HTTPReply{200, {}, r.body}; });
  auto redirectTo = [&](const std::string& path, const std::string& location) {
    env.svc->handleHTTP("PUT", path, [location](const HTTPRequestInfo&) {
      HTTPReply reply{307, {}, ""};
      reply.headers.add("Location", location);
      return reply;
    });
  };
  // 307 keeps method and body, so the request that lands on the other origin is a PUT with "data".
  redirectTo("/away", "https://" + other.host() + "/land");
  redirectTo("/plain", "http://" + other.host() + "/land");
  redirectTo("/loop", "/loop");
  HTTPRequestOptions opts;
  opts.Body = "data";
  opts.Username = "aci.1";
  opts.Password = "s3cret";
  opts.Headers = {{"Unidentified-Access-Key", "a2V5"}, {"X-Kept", "1"}};

  auto away = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "PUT", "/away", &opts);
  ASSERT_TRUE(away.has_value()) << away.error().message();
  EXPECT_EQ((*away)->Body, "data");
  const auto landed = other.httpRequests().at(0);
  // On a change of origin, Authorization and Unidentified-Access-Key are dropped, while other
  // headers such as X-Kept stay.
  EXPECT_FALSE(landed.headers.has("Authorization"));
  EXPECT_FALSE(landed.headers.has("Unidentified-Access-Key"));
  EXPECT_EQ(landed.headers.get("X-Kept"), "1");

  auto plain = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "PUT", "/plain", &opts);
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().message().find("not an https URL"), std::string::npos) << plain.error().message();
  auto loop = talvex::web::SendHTTPRequest(env.ctx, *t, env.svc->host(), "PUT", "/loop", &opts);
  ASSERT_FALSE(loop.has_value());
  // /loop redirects to itself; the client gives up after 10 redirects.
  EXPECT_NE(loop.error().message().find("more than 10 redirects"), std::string::npos) << loop.error().message();
  // Only the https redirect reached the other service; the http one was refused before any request
  // was sent.
  EXPECT_EQ(other.httpRequests().size(), 1u);
}

TEST(GetAttachment, FetchesFromTheCDNOfItsNumberWithoutAgentHeaderOrCredentials) {
  Env env;
  FakeService cdn2(env.cert);
  auto t = env.transport(fastLimits(), [&](talvex::web::ServiceSettings& s) {
    // CDN numbers 0 and 1 map to the main fake, 2 and 3 to cdn2.
    s.cdnHosts = {env.svc->host(), env.svc->host(), cdn2.host(), cdn2.host()};
  });
  env.svc->putFile("/attachments/a1", "on cdn 0");
  cdn2.putFile("/attachments/a1", "on cdn 2");

  auto r0 = talvex::web::GetAttachment(env.ctx, *t, "/attachments/a1", 1);
  ASSERT_TRUE(r0.has_value()) << r0.error().message();
  EXPECT_EQ((*r0)->Body, "on cdn 0");
  auto r2 = talvex::web::GetAttachment(env.ctx, *t, "/attachments/a1", 2);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ((*r2)->Body, "on cdn 2");
  // 8 is the byte length of "on cdn 2".
  EXPECT_EQ((*r2)->ContentLength, 8);
  EXPECT_FALSE(env.sink->contains("Invalid CDN index"));

  // Number 5 lies outside the four hosts, so the download falls back to CDN 0 and logs "Invalid
  // CDN index" once.
  auto r5 = talvex::web::GetAttachment(env.ctx, *t, "/attachments/a1", 5);
  ASSERT_TRUE(r5.has_value());
  EXPECT_EQ((*r5)->Body, "on cdn 0");
  EXPECT_EQ(env.countLines("Invalid CDN index"), 1u);

  // The first request recorded on the main fake is an attachment download: octet-stream type and
  // the User-Agent, but no X-Signal-Agent and no credentials.
  const auto h = env.svc->httpRequests().at(0).headers;
  EXPECT_EQ(h.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(h.get("User-Agent"), talvex::web::UserAgent());
  EXPECT_FALSE(h.has("X-Signal-Agent"));
  EXPECT_FALSE(h.has("Authorization"));

  // CloseBody empties the body, and a null response is accepted.
  talvex::web::CloseBody(*r0);
  EXPECT_TRUE((*r0)->Body.empty());
  talvex::web::CloseBody(nullptr);
}

TEST(GetAttachment, AMissingFileIsTheNotFoundError) {
  Env env;
  auto t = env.transport();
  env.svc->handleHTTP("GET", "/forbidden", [](const HTTPRequestInfo&) { return HTTPReply{403, {}, ""}; });
  env.svc->handleHTTP("GET", "/busy", [](const HTTPRequestInfo&) { return HTTPReply{503, {}, ""}; });
  struct Case {
    const char* path;
    uint32_t cdn;
    bool notFound;
    int status;
  } cases[] = {
      {"/attachments/gone", 0, true, 404}, {"/attachments/gone", 3, true, 404}, {"/forbidden", 1, true, 403},
      {"/forbidden", 2, false, 403},       {"/busy", 0, false, 503},
  };
  for (const auto& c : cases) {
    auto r = talvex::web::GetAttachment(env.ctx, *t, c.path, c.cdn);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto err = talvex::web::CheckAttachmentResponse(**r, c.cdn);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(brimsel::is(err, talvex::web::ErrAttachmentNotFound), c.notFound) << c.path << " cdn " << c.cdn;
    ASSERT_NE(brimsel::as<talvex::web::HTTPStatusError>(err), nullptr);
    EXPECT_EQ(brimsel::as<talvex::web::HTTPStatusError>(err)->StatusCode, c.status);
  }
  env.svc->putFile("/attachments/here", "x");
  auto ok = talvex::web::GetAttachment(env.ctx, *t, "/attachments/here", 0);
  ASSERT_TRUE(ok.has_value());
  // A 200 answer gives no error.
  EXPECT_FALSE(talvex::web::CheckAttachmentResponse(**ok, 0));
}

// TLS: only the configured roots, only TLS 1.3, the host name checked, for HTTPS and websockets.
TEST(TLS, ServersOutsideTheRulesAreRefused) {
  // The three servers break one rule each: an unknown CA, TLS 1.2 only, and a certificate for
  // another name and address. Every one must be refused before any connection reaches the fake's
  // counter.
  Env env;
  TestCA otherCA("Other CA");
  FakeService foreign(otherCA.issueServer());
  FakeService oldTLS(env.cert, FakeServiceOptions{.tls12Only = true});
  FakeService wrongName(env.ca.issueServer({"elsewhere.test"}, {"10.1.2.3"}));
  auto t = env.transport();
  for (auto* svc : {&foreign, &oldTLS, &wrongName}) {
    svc->putFile("/f", "secret");
    auto r = talvex::web::SendHTTPRequest(env.ctx, *t, svc->host(), "GET", "/f");
    EXPECT_FALSE(r.has_value()) << svc->host();
    // This download goes to the trusted main fake, so it returns a response whatever the status
    // is.
    auto g = talvex::web::GetAttachment(env.ctx, *t, "/f", 0);  // CDN 0 is the trusted one
    EXPECT_TRUE(g.has_value());
    auto ws = talvex::web::OpenWebsocket(env.ctx, *t, "wss://" + svc->host() + "/v1/websocket/");
    EXPECT_TRUE(ws.err) << svc->host();
    EXPECT_FALSE(ws.conn);
    EXPECT_NE(ws.err.message().find("TLS"), std::string::npos) << ws.err.message();
    EXPECT_EQ(svc->acceptedConnections(), 0u);
  }
  // Nothing at all is trusted without roots.
  auto none = env.transport(fastLimits(), [](talvex::web::ServiceSettings& s) { s.tlsRoots.clear(); });
  // With an empty root list nothing is trusted, and both HTTPS and websockets fail with
  // ErrNoTrustRoots.
  auto r = talvex::web::SendHTTPRequest(env.ctx, *none, env.svc->host(), "GET", "/f");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(brimsel::is(r.error(), talvex::web::ErrNoTrustRoots));
  auto ws = talvex::web::OpenWebsocket(env.ctx, *none, "wss://" + env.svc->host() + "/");
  EXPECT_TRUE(brimsel::is(ws.err, talvex::web::ErrNoTrustRoots));
}

TEST(OpenWebsocket, UserInformationBecomesAnAuthorizationHeaderAndRefusalsKeepTheAnswer) {
  Env env;
  auto t = env.transport();
  env.svc->onUpgrade([](const HTTPRequestInfo& r) {
    if (r.path == "/refused") return HTTPReply{403, {}, "go away"};
    HTTPReply ok{101, {}, {}};
    ok.headers.add("X-Signal-Alert", "hello");
    return ok;
  });
  // The user information of the URL is percent-decoded, so "pw%3Ax" becomes "pw:x" in the Basic
  // header, and it stays out of the request target.
  auto ok = talvex::web::OpenWebsocket(env.ctx, *t, "wss://alice.1:pw%3Ax@" + env.svc->host() + "/v1/websocket/?a=1");
  ASSERT_FALSE(ok.err) << ok.err.message();
  ASSERT_TRUE(ok.conn);
  // On success the handshake response is kept, headers included.
  ASSERT_TRUE(ok.response);
  EXPECT_EQ(ok.response->StatusCode, 101);
  EXPECT_EQ(ok.response->Header.get("X-Signal-Alert"), "hello");
  auto seen = env.svc->httpRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/websocket/?a=1");
  EXPECT_EQ(seen[0].headers.get("Authorization"),
            "Basic " + brimsel::base64Encode(brimsel::view(std::string("alice.1:pw:x"))));
  EXPECT_EQ(seen[0].headers.get("User-Agent"), talvex::web::UserAgent());
  EXPECT_EQ(seen[0].headers.get("X-Signal-Agent"), "QVO");
  EXPECT_FALSE(ok.conn->close(talvex::web::kStatusNormalClosure, ""));
  // A second close reports ErrAlreadyClosed.
  EXPECT_TRUE(brimsel::is(ok.conn->close(talvex::web::kStatusNormalClosure, ""), talvex::web::ErrAlreadyClosed));

  // A refused upgrade yields an error and the full response with status line and body, and the
  // error message holds no password.
  auto refused = talvex::web::OpenWebsocket(env.ctx, *t, "wss://bob:hunter2@" + env.svc->host() + "/refused");
  ASSERT_TRUE(refused.err);
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->StatusCode, 403);
  EXPECT_EQ(refused.response->Status, "403 Forbidden");
  EXPECT_EQ(refused.response->Body, "go away");
  EXPECT_EQ(refused.err.message().find("hunter2"), std::string::npos);

  // A plain ws URL is refused.
  auto plain = talvex::web::OpenWebsocket(env.ctx, *t, "ws://" + env.svc->host() + "/");
  EXPECT_TRUE(plain.err);
}

TEST(OpenWebsocket, MessagesAboveTheLimitFailTheRead) {
  Env env;
  Limits limits = fastLimits();
  limits.maxMessageSize = 1024;
  auto t = env.transport(limits);
  auto ws = talvex::web::OpenWebsocket(env.ctx, *t, "wss://" + env.svc->host() + "/");
  ASSERT_FALSE(ws.err) << ws.err.message();
  // Waits until the fake holds the open connection, so that the two messages sent below reach this
  // socket.
  ASSERT_TRUE(env.svc->awaitOpen(1));
  ASSERT_FALSE(env.svc->sendRaw(true, std::string(1024, 'a')));
  ASSERT_FALSE(env.svc->sendRaw(true, std::string(1025, 'b')));
  std::string buf;
  auto first = ws.conn->read(env.ctx, buf);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The first message, exactly at the limit, is read whole.
  EXPECT_EQ(buf.size(), 1024u);
  auto second = ws.conn->read(env.ctx, buf);
  // The second message, one byte over the limit, fails the read.
  EXPECT_FALSE(second.has_value());
}

TEST(DecodeWSResponseBody, JudgesTheStatusAndDecodesJSON) {
  Env env;
  signalservice::WebSocketResponseMessage r;
  nlohmann::json j;
  // A null response gives no error.
  EXPECT_FALSE(talvex::web::DecodeWSResponseBody(env.ctx, &j, nullptr));

  r.set_status(200);
  r.set_body("{\"count\":3}");
  ASSERT_FALSE(talvex::web::DecodeWSResponseBody(env.ctx, &j, &r));
  EXPECT_EQ(j["count"], 3);
  struct Count {
    int count = 0;
  };
  std::map<std::string, int> m;
  // The same JSON body also decodes into a std::map.
  ASSERT_FALSE(talvex::web::DecodeWSResponseBody(env.ctx, &m, &r));
  EXPECT_EQ(m["count"], 3);

  r.set_status(204);
  r.clear_body();
  auto empty = talvex::web::DecodeWSResponseBody(env.ctx, &j, &r);
  ASSERT_TRUE(empty);
  // A 204 with an empty body still fails as JSON input when there is a target to fill.
  EXPECT_EQ(empty.message(), "unexpected end of JSON input");
  // With a null target, the empty body gives no error.
  EXPECT_FALSE(talvex::web::DecodeWSResponseBody(env.ctx, static_cast<nlohmann::json*>(nullptr), &r));

  // Statuses outside 200–299, including 0 from an unset status, fail with the status number
  // whatever the body is.
  for (uint32_t status : {409u, 0u, 199u, 300u, 500u}) {
    signalservice::WebSocketResponseMessage e;
    if (status) e.set_status(status);
    e.set_body("{\"whatever\":1}");
    e.set_message("Conflict");
    e.add_headers("authorization:Basic c2VjcmV0");
    auto err = talvex::web::DecodeWSResponseBody(env.ctx, &j, &e);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "unexpected response status " + std::to_string(status));
  }
  EXPECT_TRUE(env.sink->contains("Unexpected status code"));
  // The status failure is logged, but the authorization header of the response never is.
  EXPECT_FALSE(env.sink->contains("c2VjcmV0"));
}

}  // namespace
