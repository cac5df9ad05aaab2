// A fake Signal chat service on 127.0.0.1 for the tests: TLS 1.3 (or, on request, TLS 1.2 only)
// with a certificate of a test CA, plain HTTPS endpoints, CDN files, and websockets that speak
// the request framing both ways.
//
//   TestCA ca;
//   FakeService svc(ca.issueServer());          // listening on 127.0.0.1, port chosen by the system
//   svc.handleWS("GET", "/v1/ping", [](auto& req) { return WSReply{200, "OK", {}, "{}"}; });
//   svc.putFile("/attachments/abc", "bytes");
//   ... connect a client to svc.host() trusting ca.rootDER() ...
//   auto answer = svc.push("PUT", "/api/v1/message", body);   // a request to the client
//
// Handlers of framed requests run on threads of their own, so one may block without stalling
// the connection; HTTP handlers and upgrade checks run on the service's I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "signalpb/WebSocketResources.pb.h"
#include "talvex/web/headers.h"
#include "test_ca.h"

namespace brimsel::fakeservice {

using talvex::web::HTTPHeaders;

struct HTTPRequestInfo {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  HTTPHeaders headers;
  std::string body;
  bool upgrade = false;  // a websocket upgrade request
};

struct HTTPReply {
  int status = 200;
  HTTPHeaders headers;
  std::string body;
  // Announce the whole body but send only this many bytes of it, then end the connection (a
  // download cut short).
  std::optional<size_t> cutAfter;
};

// The answer to a framed request of the client.
struct WSReply {
  uint32_t status = 200;
  std::string message = "OK";
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool noAnswer = false;  // answer nothing: the client keeps waiting
};

struct FakeServiceOptions {
  bool tls12Only = false;  // offer TLS 1.2 and nothing newer
  // Pushes, raw messages and frames go to the newest open connection whose upgrade carried an
  // Authorization header (the authenticated socket of a client that also keeps an anonymous one).
  bool pushToAuthenticated = false;
  // Small, fixed receive buffers on the service's connections: a client write larger than what
  // the kernel then holds cannot finish while the service does not read (setReading(false)).
  bool smallReceiveBuffer = false;
};

using WSRequest = signalservice::WebSocketRequestMessage;
using WSResponse = signalservice::WebSocketResponseMessage;

// One websocket connection: a number unique within the service, and the tag its upgrade decision
// gave it (a stateful service names there who the connection is authenticated as).
struct WSConnection {
  uint64_t id = 0;
  std::string tag;
};

// An upgrade decision that also tags the connection it accepts.
struct UpgradeDecision {
  HTTPReply reply{101, {}, {}};
  std::string tag;
};

// What becomes of a request pushed to a connection: its answer, or none when the connection
// ended before it came.
using PushAnswer = std::function<void(std::optional<WSResponse>)>;

class FakeService {
 public:
  explicit FakeService(const TestCertificate& cert, FakeServiceOptions opts = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const;
  // "127.0.0.1:<port>"
  std::string host() const;
  // Closes the listener and every connection; called by the destructor.
  void stop();

  // HTTP requests by method and exact path (without the query).
  void handleHTTP(std::string method, std::string path, std::function<HTTPReply(const HTTPRequestInfo&)> handler);
  // HTTP requests by method and path prefix, for paths that no exact handler takes (the longest
  // matching prefix wins).
  void handleHTTPPrefix(std::string method, std::string prefix,
                        std::function<HTTPReply(const HTTPRequestInfo&)> handler);
  // A file served to GET at this path (CDN downloads); a GET of an unknown path is a 404.
  void putFile(std::string path, std::string content);

  // Decides on each websocket upgrade: a reply of status 101 accepts (its headers are added to
  // the upgrade answer), any other status refuses with that answer. Default: accept.
  void onUpgrade(std::function<HTTPReply(const HTTPRequestInfo&)> decide);
  // The same, tagging each accepted connection; replaces onUpgrade's decision.
  void onUpgradeTagged(std::function<UpgradeDecision(const HTTPRequestInfo&)> decide);
  // Framed requests of the client by verb and path (query included). Unknown ones get 404.
  void handleWS(std::string verb, std::string path, std::function<WSReply(const WSRequest&)> handler);
  // Framed requests that no handleWS handler takes go to the router, with the connection they
  // came on; a router that answers none (or no router) gives 404.
  void routeWS(std::function<std::optional<WSReply>(const WSRequest&, const WSConnection&)> router);
  // Told of every websocket connection once accepted (open true) and once ended (open false), on
  // the connection's I/O thread: it must not block.
  void onConnection(std::function<void(const WSConnection&, bool open)> observer);

  // Websocket connections accepted so far, and open now.
  size_t acceptedConnections() const;
  size_t openConnections() const;
  // Waits (real time) until at least n connections have been accepted / are open.
  bool awaitAccepted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool awaitOpen(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Sends a request to the client on the newest open connection; the channel receives its answer.
  Result<ChannelPtr<WSResponse>> pushAsync(const std::string& verb, const std::string& path,
                                           std::optional<std::string> body = std::nullopt,
                                           std::vector<std::string> headers = {});
  // The same, waiting for the answer (ErrTimeout after the limit).
  Result<WSResponse> push(const std::string& verb, const std::string& path,
                          std::optional<std::string> body = std::nullopt,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Sends a request to the client on one connection; onAnswer runs on the connection's I/O
  // thread with the answer, or with none when the connection ends first (or is not open).
  void pushTo(uint64_t connection, const std::string& verb, const std::string& path,
              std::optional<std::string> body, std::vector<std::string> headers, PushAnswer onAnswer);
  // Ends one connection abruptly / with a close frame; an unknown number does nothing.
  void dropConnection(uint64_t connection);
  void closeConnection(uint64_t connection, int code, std::string reason);
  // The open connections with their tags.
  std::vector<WSConnection> connections() const;

  // Sends one raw websocket message on the newest open connection.
  Error sendRaw(bool binary, std::string data);
  // Raw websocket messages, without the request framing (a service with a protocol of its own):
  // once set, every message a client sends goes to `handler` (on the connection's I/O thread: it
  // must not block) instead of the framed handlers; sendRawTo answers on one connection.
  void onRawMessage(std::function<void(const WSConnection&, bool binary, std::string data)> handler);
  void sendRawTo(uint64_t connection, bool binary, std::string data);
  // Sends a whole framed message on the newest open connection.
  Error sendFrame(const signalservice::WebSocketMessage& msg);

  // Ends every websocket connection abruptly (no close frame).
  void dropConnections();
  // Closes every websocket connection with a close frame.
  void closeConnections(int code, std::string reason);
  // While on, every websocket connection is dropped right after its upgrade was accepted.
  void setDropOnAccept(bool on);
  // Stops (false) or resumes (true) reading the websocket connections, from their next message
  // on (a read already waiting goes on): a connection accepted while reading is stopped reads
  // nothing, so its pings go unanswered and its requests wait.
  void setReading(bool on);

  // Bytes that arrived on the newest websocket connection and that the service has not read yet
  // (the kernel's receive queue): shows that a client's write is under way while reading is stopped.
  size_t unreadBytes() const;

  // Everything received so far.
  std::vector<HTTPRequestInfo> httpRequests() const;
  std::vector<WSRequest> wsRequests() const;
  // Close frames received from clients (their codes).
  std::vector<int> closeCodesReceived() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brimsel::fakeservice
