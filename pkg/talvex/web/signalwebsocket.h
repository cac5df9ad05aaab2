// SignalWebsocket: one websocket to the chat service that reconnects by itself until it is
// closed, carrying framed requests both ways.
//
//   auto ws = NewSignalWebsocket(BasicAuth{user, password});   // or std::nullopt: anonymous
//   auto statuses = ws->Connect(ctx, handler);                  // keep reading statuses
//   auto resp = ws->SendRequest(ctx, "GET", "/v1/devices", nullptr, std::nullopt);
//   ...
//   ws->Close();
//
// Per socket run a connect loop and a request loop (which calls the handler of the service's
// requests, one at a time, in arrival order, never on an I/O thread); per live connection a read
// loop, a write loop and a pinger. Callers see blocking calls; they meet the loops only through
// channels.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "signalpb/WebSocketResources.pb.h"
#include "talvex/web/transport.h"
#include "talvex/web/websocket_conn.h"

namespace talvex::web {

using brimsel::ChannelPtr;
using brimsel::Context;
using brimsel::WallTime;
using signalservice::WebSocketMessage;
using signalservice::WebSocketRequestMessage;
using signalservice::WebSocketResponseMessage;

// The answer of a request handler.
struct SimpleResponse {
  int Status = 200;  // 200 or 400
  // Called after the response frame was written, with the time taken just before the write.
  std::function<void(WallTime)> WriteCallback;
};

// Handles one request pushed by the service: a response to send, none (logged), or an error
// (logged; nothing is sent, so the service sends the request again later).
using RequestHandlerFunc =
    std::function<Result<std::optional<SimpleResponse>>(const Context&, const WebSocketRequestMessage&)>;

enum SignalWebsocketConnectionEvent : int {
  SignalWebsocketConnectionEventConnecting = 0,  // never reported
  SignalWebsocketConnectionEventConnected = 1,
  SignalWebsocketConnectionEventDisconnected = 2,
  SignalWebsocketConnectionEventLoggedOut = 3,
  SignalWebsocketConnectionEventError = 4,
  SignalWebsocketConnectionEventFatalError = 5,
  SignalWebsocketConnectionEventCleanShutdown = 6,
};
// The event's name; the empty text for a number outside the table.
std::string_view String(SignalWebsocketConnectionEvent e);

struct SignalWebsocketConnectionStatus {
  SignalWebsocketConnectionEvent Event = SignalWebsocketConnectionEventConnecting;
  Error Err;
};

struct BasicAuth {
  std::string username;
  std::string password;
};

// Where the write loop delivers the answer to one request: its response, or the reason it was
// not sent. Closed without either when the connection that carried it ended.
struct ResponseItem {
  std::optional<WebSocketResponseMessage> response;
  Error refused;
};
struct ResponseSlot {
  brimsel::Channel<ResponseItem> ch{1};
  std::atomic<bool> abandoned{false};  // the sender stopped waiting
  std::string path;  // the request's, for the log; set before the request is written
};

// One item of a socket's send queue.
struct SignalWebsocketSendMessage {
  WallTime RequestTime{};                          // when queued; zero for a response
  std::shared_ptr<ResponseSlot> ResponseChannel;   // present for a request
  std::optional<SimpleResponse> ResponseMessage;   // present for a response
  std::shared_ptr<WebSocketRequestMessage> RequestMessage;  // the request, or the one answered
};

class SignalWebsocket : public std::enable_shared_from_this<SignalWebsocket> {
 public:
  ~SignalWebsocket();
  SignalWebsocket(const SignalWebsocket&) = delete;
  SignalWebsocket& operator=(const SignalWebsocket&) = delete;

  // Starts the connect loop under ctx and returns the status channel. The caller must keep
  // reading it: a status that nobody takes in time is dropped, except the final ones (logged
  // out, fatal error), which wait until taken or until the socket is closed. Called once; a
  // second call (or one after Close) returns a closed channel.
  ChannelPtr<SignalWebsocketConnectionStatus> Connect(const Context& ctx, RequestHandlerFunc handler);

  // Closes the live connection with status 1000, stops the connect loop and waits for its end
  // and for the request loop's: when it returns, no handler runs and none will be called. A
  // request taken from the service but not handled is left unanswered, so the service delivers
  // it again. The handler's context is cancelled, so the wait lasts as long as the handler takes
  // to see it. Called from the socket's own handler, it cannot wait for that handler and returns
  // once the loop is cancelled. Returns at once before Connect; a second call waits as the first.
  Error Close();

  // Sends one framed request and waits for its response, whatever its status. A request whose
  // connection ends before the answer goes out again, at most `requestRetries` more times. The
  // Context's end returns its error at once (the request is forgotten). No response and no
  // error for a DELETE of "/v1/devices/..." whose connection ended first.
  Result<std::optional<WebSocketResponseMessage>> SendRequest(
      const Context& ctx, std::string_view verb, std::string_view path,
      const std::map<std::string, std::vector<std::string>>* headers = nullptr,
      const std::optional<std::string>& body = std::nullopt);

  // Whether the service reported, at the last successful dial, that the account's primary
  // device is idle; ClearPrimaryDeviceIdle changes it from true to false and says whether it did.
  bool PrimaryDeviceIdle() const { return primaryDeviceIdle_.load(); }
  bool ClearPrimaryDeviceIdle() {
    bool expected = true;
    return primaryDeviceIdle_.compare_exchange_strong(expected, false);
  }

  // Internal, public for the framing helpers and the tests.
  Error pushOutgoing(const Context& ctx, SignalWebsocketSendMessage item);

  struct Private;

 private:
  friend std::shared_ptr<SignalWebsocket> NewSignalWebsocket(std::optional<BasicAuth>, std::shared_ptr<Transport>);
  friend std::shared_ptr<SignalWebsocket> NewSignalWebsocket(std::optional<BasicAuth>);
  SignalWebsocket() = default;

  struct PendingTable;
  struct LiveConnection;

  void connectLoop(Context loopCtx, RequestHandlerFunc handler, ChannelPtr<std::shared_ptr<WebSocketRequestMessage>> incoming);
  // The parts of the connect loop: judging a failed dial (false: the loop ends), serving a
  // connection (its loops started) and tearing it down.
  bool reportDialFailure(const Context& loopCtx, const OpenResult& dial, brimsel::Duration backoff);
  std::shared_ptr<LiveConnection> serve(const Context& loopCtx, const brimsel::Logger& log,
                                        std::shared_ptr<WebsocketConn> conn,
                                        const ChannelPtr<std::shared_ptr<WebSocketRequestMessage>>& incoming);
  void tearDown(LiveConnection& live, const brimsel::Logger& log);
  void requestLoop(Context loopCtx, RequestHandlerFunc handler, ChannelPtr<std::shared_ptr<WebSocketRequestMessage>> incoming);
  Error readLoop(const Context& connCtx, WebsocketConn& conn,
                 const ChannelPtr<std::shared_ptr<WebSocketRequestMessage>>& incoming, PendingTable& table);
  Error writeLoop(const Context& connCtx, WebsocketConn& conn, PendingTable& table);
  // Offers a status; false when the loop context ended first.
  void reportStatus(const Context& loopCtx, SignalWebsocketConnectionStatus status, bool final);
  void forget(const std::shared_ptr<ResponseSlot>& slot);
  void shutdownChannels();

  std::shared_ptr<Transport> transport_;
  Error transportErr_;
  std::optional<BasicAuth> basicAuth_;

  mutable std::mutex mu_;  // guards the fields below it that are not atomic
  std::shared_ptr<WebsocketConn> ws_;
  brimsel::CancelFunc cancel_;
  std::shared_ptr<PendingTable> currentTable_;
  bool started_ = false;

  std::shared_mutex closeLock_;  // guards the three channels against being closed mid-send
  ChannelPtr<SignalWebsocketSendMessage> sendChannel_;
  ChannelPtr<SignalWebsocketConnectionStatus> statusChannel_;
  ChannelPtr<std::shared_ptr<WebSocketRequestMessage>> incomingChannel_;

  Context closeEvt_;                // ends when the connect loop begins its final cleanup
  brimsel::CancelFunc fireCloseEvt_;
  Context loopEnded_;               // ends when that cleanup is done (the queues are closed)
  brimsel::CancelFunc fireLoopEnded_;
  std::atomic<bool> closeCalled_{false};
  std::atomic<bool> primaryDeviceIdle_{false};
};

// A socket with the given credentials (none: the anonymous socket) on a transport.
std::shared_ptr<SignalWebsocket> NewSignalWebsocket(std::optional<BasicAuth> creds, std::shared_ptr<Transport> transport);
// The same on the default transport (when that cannot be made, every dial fails with its error).
std::shared_ptr<SignalWebsocket> NewSignalWebsocket(std::optional<BasicAuth> creds);

// The same operations on a socket that may be absent: SendRequest fails with "websocket is nil",
// Close returns no error.
Result<std::optional<WebSocketResponseMessage>> SendRequest(
    const std::shared_ptr<SignalWebsocket>& ws, const Context& ctx, std::string_view verb, std::string_view path,
    const std::map<std::string, std::vector<std::string>>* headers = nullptr,
    const std::optional<std::string>& body = std::nullopt);
Error Close(const std::shared_ptr<SignalWebsocket>& ws);

// A request with the headers "content-type:application/json; charset=utf-8" and, when both are
// given, "authorization:Basic ..." of the user name and password. No id.
WebSocketRequestMessage CreateWSRequest(std::string_view verb, std::string_view path,
                                        const std::optional<std::string>& body,
                                        const std::string* username = nullptr, const std::string* password = nullptr);

// The answer to a request of the service: 200 "OK" or 400 "Unknown". Any other status is logged
// as an error and answered 400.
WebSocketMessage CreateWSResponse(const Context& ctx, uint64_t requestID, int status);

// "Basic " and the base64 of "user:password".
std::string basicAuthValue(const std::string& username, const std::string& password);

namespace detail {
// The keep-alive of one connection: every interval, ping and wait up to the timeout; after
// `maxFailures` failed pings in a row, closeForTimeout() and end. Ends when ctx ends.
void runPinger(const Context& ctx, const Limits& limits, const std::function<Error(const Context&)>& ping,
               const std::function<Error()>& closeForTimeout);
}  // namespace detail

}  // namespace talvex::web
