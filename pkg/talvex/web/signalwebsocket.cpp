/*
 * Runs one Signal websocket. Connect starts a connect loop that dials, serves each live connection
 * with a read loop, a write loop and a pinger, tears it down and dials again with backoff.
 * Outgoing requests from SendRequest and the handler's answers from the request loop both pass
 * through the unbuffered sendChannel_ to the write loop. The write loop numbers requests and
 * records their response slots in the connection's PendingTable. The read loop matches responses
 * by id and queues incoming requests for the request loop. mu_ guards started_, ws_, currentTable_
 * and cancel_; closeLock_ guards the three channels, which shutdownChannels closes and nulls.
 */
#include "talvex/web/signalwebsocket.h"

#include <chrono>

#include "base/bytes.h"
#include "base/task.h"
#include "talvex/protobuf/enums.h"
#include "talvex/web/web.h"
#include "talvex/wspb/wspb.h"

namespace talvex::web {

using brimsel::errorf;
using brimsel::is;
using brimsel::Logger;
using brimsel::newError;
using brimsel::wrap;

namespace {

// Reads the count as nanoseconds and picks the largest unit that keeps the value at least 1,
// keeping the sign: 2500 gives "2.5µs", 1500000000 gives "1.5s".
std::string durationText(brimsel::Duration d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns == 0) return "0s";
  const double abs = static_cast<double>(ns < 0 ? -ns : ns);
  if (abs < 1e3) return fmt::format("{}ns", ns);
  if (abs < 1e6) return fmt::format("{:g}µs", static_cast<double>(ns) / 1e3);
  if (abs < 1e9) return fmt::format("{:g}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:g}s", static_cast<double>(ns) / 1e9);
}

std::string typeName(int32_t type) { return signalpb::EnumText<WebSocketMessage::Type>(type); }

// The request headers for a log line, with credentials hidden.
std::string headersForLog(const google::protobuf::RepeatedPtrField<std::string>& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (!out.empty()) out += ", ";
    // Only the name before the first colon is tested, so "authorization:Basic x" is logged as
    // "authorization:[redacted]"; a header with no colon is logged whole.
    const auto colon = h.find(':');
    if (colon != std::string::npos && isCredentialHeader(h.substr(0, colon))) {
      out += h.substr(0, colon) + ":[redacted]";
    } else {
      out += h;
    }
  }
  return out;
}

// A child of ctx that also ends when `clock` has let `d` pass. `fired` tells whether the timer
// did it.
struct ClockTimeout {
  Context ctx;
  brimsel::CancelFunc cancel;
  std::shared_ptr<brimsel::Timer> timer;
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);

  // The timer runs on the given clock, which may be virtual. It sets `fired` before cancelling, so
  // code that sees the child context done can tell the timeout from a parent cancellation.
  ClockTimeout(const Context& parent, brimsel::Clock& clock, brimsel::Duration d) {
    auto [c, cancelFn] = parent.withCancel();
    ctx = c;
    cancel = cancelFn;
    timer = clock.afterFunc(d, [f = fired, cancelFn] {
      f->store(true);
      cancelFn();
    });
  }
  // Stops the timer and cancels the child so neither outlives the scope; the callback holds its
  // own copy of the `fired` pointer, so a late run still writes to live memory.
  ~ClockTimeout() {
    timer->stop();
    cancel();
  }
};

}  // namespace

// A value outside the table gives an empty view.
std::string_view String(SignalWebsocketConnectionEvent e) {
  static const std::map<int, std::string_view> names = {
      {SignalWebsocketConnectionEventConnecting, "SignalWebsocketConnectionEventConnecting"},
      {SignalWebsocketConnectionEventConnected, "SignalWebsocketConnectionEventConnected"},
      {SignalWebsocketConnectionEventDisconnected, "SignalWebsocketConnectionEventDisconnected"},
      {SignalWebsocketConnectionEventLoggedOut, "SignalWebsocketConnectionEventLoggedOut"},
      {SignalWebsocketConnectionEventError, "SignalWebsocketConnectionEventError"},
      {SignalWebsocketConnectionEventFatalError, "SignalWebsocketConnectionEventFatalError"},
      {SignalWebsocketConnectionEventCleanShutdown, "SignalWebsocketConnectionEventCleanShutdown"},
  };
  auto it = names.find(static_cast<int>(e));
  return it == names.end() ? std::string_view() : it->second;
}

// Builds "Basic " followed by the base64 of "username:password".
std::string basicAuthValue(const std::string& username, const std::string& password) {
  return "Basic " + brimsel::base64Encode(brimsel::view(username + ":" + password));
}

// The JSON content type is always added; authorization only when both pointers are non-null. No id
// is set here.
WebSocketRequestMessage CreateWSRequest(std::string_view verb, std::string_view path,
                                        const std::optional<std::string>& body, const std::string* username,
                                        const std::string* password) {
  WebSocketRequestMessage req;
  req.set_verb(std::string(verb));
  req.set_path(std::string(path));
  if (body) req.set_body(*body);
  req.add_headers("content-type:application/json; charset=utf-8");
  if (username && password) req.add_headers("authorization:" + basicAuthValue(*username, *password));
  return req;
}

// Only 200 and 400 are framed: any other status is logged and sent as 400 with message "Unknown",
// so a 404 goes out as 400. No body or headers are set.
WebSocketMessage CreateWSResponse(const Context& ctx, uint64_t requestID, int status) {
  if (status != 200 && status != 400) {
    ctx.logger().error().kv("status", status).msg("Error creating response. Non 200/400 not supported yet.");
    status = 400;
  }
  WebSocketMessage msg;
  msg.set_type(WebSocketMessage::RESPONSE);
  auto* resp = msg.mutable_response();
  resp->set_id(requestID);
  resp->set_status(static_cast<uint32_t>(status));
  resp->set_message(status == 200 ? "OK" : "Unknown");
  return msg;
}

// The pending requests of one connection, by id.
struct SignalWebsocket::PendingTable {
  std::mutex mu;
  // Keyed by the id the write loop gave the request. The write loop puts, the read loop takes,
  // SendRequest forgets an abandoned slot, and tearDown closes all.
  std::map<uint64_t, std::shared_ptr<ResponseSlot>> slots;

  void put(uint64_t id, std::shared_ptr<ResponseSlot> slot) {
    std::lock_guard lock(mu);
    // Ids come from a per-connection counter starting at 1, so within one table an id is not
    // reused.
    slots[id] = std::move(slot);
  }
  std::shared_ptr<ResponseSlot> take(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = slots.find(id);
    if (it == slots.end()) return nullptr;
    auto slot = std::move(it->second);
    slots.erase(it);
    return slot;
  }
  void forget(const std::shared_ptr<ResponseSlot>& slot) {
    std::lock_guard lock(mu);
    // Searched by slot rather than id, because the sender never learns the id the write loop
    // assigned.
    std::erase_if(slots, [&](const auto& e) { return e.second == slot; });
  }
  // Empties the table and closes every queue it held: their senders retry.
  void closeAll() {
    // Swapped out under the lock and closed outside it; a take racing with this finds nothing and
    // the response is dropped as unknown.
    std::map<uint64_t, std::shared_ptr<ResponseSlot>> old;
    {
      std::lock_guard lock(mu);
      old.swap(slots);
    }
    for (auto& [id, slot] : old) slot->ch.close();
  }
};

// Both channels have capacity 0, so a send waits until a receiver takes the item. closeEvt_ and
// loopEnded_ are contexts used as one-shot events: calling their cancel function marks them done
// for every waiter.
std::shared_ptr<SignalWebsocket> NewSignalWebsocket(std::optional<BasicAuth> creds, std::shared_ptr<Transport> transport) {
  std::shared_ptr<SignalWebsocket> ws(new SignalWebsocket());
  ws->transport_ = std::move(transport);
  if (!ws->transport_) ws->transportErr_ = newError("no transport");
  ws->basicAuth_ = std::move(creds);
  ws->sendChannel_ = brimsel::makeChannel<SignalWebsocketSendMessage>(0);
  ws->statusChannel_ = brimsel::makeChannel<SignalWebsocketConnectionStatus>(0);
  auto [evt, fire] = Context::background().withCancel();
  ws->closeEvt_ = evt;
  ws->fireCloseEvt_ = fire;
  auto [ended, fireEnded] = Context::background().withCancel();
  ws->loopEnded_ = ended;
  ws->fireLoopEnded_ = fireEnded;
  return ws;
}

// A failed default transport leaves its error in transportErr_, which the connect loop reports as
// a final FatalError.
std::shared_ptr<SignalWebsocket> NewSignalWebsocket(std::optional<BasicAuth> creds) {
  auto t = DefaultTransport();
  auto ws = NewSignalWebsocket(std::move(creds), t ? *t : nullptr);
  if (!t) ws->transportErr_ = t.error();
  return ws;
}

// Fires both events so that nothing still waiting on them is left blocked.
SignalWebsocket::~SignalWebsocket() {
  if (fireCloseEvt_) fireCloseEvt_();
  if (fireLoopEnded_) fireLoopEnded_();
}

// Works once: a second call, or any call after Close, gets an already-closed status channel. Only
// the second-call case is logged. The returned channel is shared with reportStatus, and non-final
// statuses nobody reads are dropped after statusOfferTimeout.
ChannelPtr<SignalWebsocketConnectionStatus> SignalWebsocket::Connect(const Context& ctx, RequestHandlerFunc handler) {
  std::unique_lock lock(mu_);
  if (started_ || closeCalled_.load()) {
    lock.unlock();
    if (started_) ctx.logger().error().msg("Already connected");
    auto closed = brimsel::makeChannel<SignalWebsocketConnectionStatus>(0);
    closed->close();
    return closed;
  }
  started_ = true;
  auto [loopCtx, cancel] = ctx.withCancel();
  cancel_ = cancel;
  // The incoming queue is buffered (256 by default) so the read loop can keep reading while the
  // handler is busy.
  auto incoming = brimsel::makeChannel<std::shared_ptr<WebSocketRequestMessage>>(transport_ ? transport_->limits().incomingQueue : 256);
  auto status = statusChannel_;
  lock.unlock();
  {
    // Set under closeLock_ because shutdownChannels closes and resets it under the same lock.
    std::unique_lock wl(closeLock_);
    incomingChannel_ = incoming;
  }
  auto self = shared_from_this();
  // The task holds a shared pointer to the socket, so the socket lives as long as its loop.
  brimsel::spawn("signal_websocket_connect_loop", [self, loopCtx, handler = std::move(handler), incoming]() mutable {
    self->connectLoop(loopCtx, std::move(handler), incoming);
  }, loopCtx.logger());
  return status;
}

// Closing wakes blocked receivers; resetting makes later readers under closeLock_ see null and
// stop, e.g. pushOutgoing answers "connection is not open".
void SignalWebsocket::shutdownChannels() {
  std::unique_lock wl(closeLock_);
  if (incomingChannel_) incomingChannel_->close();
  if (statusChannel_) statusChannel_->close();
  if (sendChannel_) sendChannel_->close();
  incomingChannel_.reset();
  statusChannel_.reset();
  sendChannel_.reset();
}

namespace {
// The socket whose request handler runs on this thread, if any.
thread_local const SignalWebsocket* tlsHandling = nullptr;
}  // namespace

// Sets closeCalled_ first, so Connect refuses afterwards and a read loop ending from now on also
// cancels the whole loop instead of letting it redial.
Error SignalWebsocket::Close() {
  closeCalled_.store(true);
  std::shared_ptr<WebsocketConn> conn;
  brimsel::CancelFunc cancel;
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
    conn = std::move(ws_);
    ws_.reset();
    // Kept for the loop's own cleanup, which cancels the loop again whatever comes first.
    cancel = cancel_;
  }
  // With no loop to fire them, the events and channel shutdown happen here, in the same order as
  // the loop's cleanup.
  if (!started) {
    // Never connected: there is no loop to wait for.
    fireCloseEvt_();
    shutdownChannels();
    fireLoopEnded_();
    return {};
  }
  Error err;
  if (conn) {
    // ErrAlreadyClosed counts as success; any other close error is what Close returns.
    err = conn->close(kStatusNormalClosure, "");
    if (is(err, ErrAlreadyClosed)) err = {};
  }
  // Cancelling the loop context ends the connect loop's sleeps and dials, so it reaches its
  // cleanup and fires loopEnded_.
  if (cancel) cancel();
  // From the socket's own handler the request loop cannot be waited for: it is this call's
  // caller. It ends as soon as the handler returns, since its context is cancelled.
  if (tlsHandling != this) (void)loopEnded_.wait();
  return err;
}

// A final status waits until it is taken or the loop context ends; any other waits at most
// statusOfferTimeout (5 s by default) and is then dropped, logged only on timeout. After
// shutdownChannels the channel is null and nothing is sent.
void SignalWebsocket::reportStatus(const Context& loopCtx, SignalWebsocketConnectionStatus status, bool final) {
  ChannelPtr<SignalWebsocketConnectionStatus> ch;
  {
    std::shared_lock rl(closeLock_);
    ch = statusChannel_;
  }
  if (!ch) return;
  auto log = loopCtx.logger();
  const brimsel::Duration limit = transport_ ? transport_->limits().statusOfferTimeout : Limits{}.statusOfferTimeout;
  Error err = final ? ch->send(loopCtx, status) : ch->sendFor(loopCtx, limit, status);
  if (err && !loopCtx.done() && is(err, brimsel::ErrTimeout)) {
    log.error().kv("event", String(status.Event)).msg("Status channel didn't accept status");
  }
}

// Only the current connection's table is searched; a slot recorded by an earlier connection is
// left to that table.
void SignalWebsocket::forget(const std::shared_ptr<ResponseSlot>& slot) {
  std::shared_ptr<PendingTable> table;
  {
    std::lock_guard lock(mu_);
    table = currentTable_;
  }
  if (table) table->forget(slot);
}

// The shared lock is held while the send blocks, so shutdownChannels must wait for it. Firing
// closeEvt_ cancels the send through the registration below, which is why Close and the loop's
// cleanup fire it before shutting the channels.
Error SignalWebsocket::pushOutgoing(const Context& ctx, SignalWebsocketSendMessage item) {
  if (auto err = ctx.err()) return err;
  std::shared_lock rl(closeLock_);
  auto ch = sendChannel_;
  if (!ch) return newError("connection is not open");
  auto [c, cancel] = ctx.withCancel();
  Error err;
  {
    // The registration lasts only for this send, so the cancel hook is not kept past it.
    auto reg = closeEvt_.onDone(cancel);
    err = ch->send(c, std::move(item));
  }
  cancel();
  if (!err) return {};
  // The error is chosen in order: socket closing, caller's context, channel closed, then the raw
  // send error.
  if (closeEvt_.done()) return newError("connection closed before send could be queued");
  if (ctx.done()) return ctx.err();
  if (is(err, brimsel::ErrClosed)) return newError("connection is not open");
  return err;
}

// Header names are lowercased and each value becomes its own header: {"X-Foo": ["a", "b"]} gives
// "x-foo:a" and "x-foo:b". A JSON content type is added only when there is a body and the caller
// gave none.
Result<std::optional<WebSocketResponseMessage>> SignalWebsocket::SendRequest(
    const Context& ctx, std::string_view verb, std::string_view path,
    const std::map<std::string, std::vector<std::string>>* headers, const std::optional<std::string>& body) {
  WebSocketRequestMessage req;
  req.set_verb(std::string(verb));
  req.set_path(std::string(path));
  if (body) req.set_body(*body);
  bool hasContentType = false;
  if (headers) {
    for (const auto& [name, values] : *headers) {
      if (equalFold(name, "content-type")) hasContentType = true;
      const std::string lower = toLower(name);
      for (const auto& v : values) req.add_headers(lower + ":" + v);
    }
  }
  if (!hasContentType && body) req.add_headers("content-type:application/json");
  if (basicAuth_) req.add_headers("authorization:" + basicAuthValue(basicAuth_->username, basicAuth_->password));

  const Limits& limits = transport_ ? transport_->limits() : Limits{};
  auto log = ctx.logger();
  Error lastRefusal;
  // With requestRetries = 3, k runs 0 to 3, so a request is sent at most four times. Each try gets
  // a fresh slot and time, so a refusal for age does not carry over.
  for (int k = 0;; ++k) {
    auto slot = std::make_shared<ResponseSlot>();
    SignalWebsocketSendMessage item;
    item.RequestTime = limits.clock->now();
    item.ResponseChannel = slot;
    item.RequestMessage = std::make_shared<WebSocketRequestMessage>(req);
    if (auto err = pushOutgoing(ctx, std::move(item))) return std::unexpected(err);

    // The slot receives at most one item before closing: a response, a refusal, or closure alone
    // when the connection's table is emptied at teardown.
    auto got = slot->ch.receive(ctx);
    if (got) {
      if (got->response) return std::move(got->response);
      lastRefusal = got->refused;  // not sent: goes out again with a fresh time
    } else if (!is(got.error(), brimsel::ErrClosed)) {
      // The caller gave up: forget the request.
      slot->abandoned.store(true);
      forget(slot);
      return std::unexpected(ctx.err() ? ctx.err() : got.error());
    } else {
      lastRefusal = {};
      // Closed without a response: the connection that carried the request ended first.
      if (verb == "DELETE" && path.starts_with("/v1/devices/")) return std::optional<WebSocketResponseMessage>();
    }
    // The give-up error prefers the caller's context error, then the last refusal, then a plain
    // message.
    if (k >= limits.requestRetries) {
      if (auto err = ctx.err()) {
        return std::unexpected(errorf(err, "retried {} times, giving up: {}", limits.requestRetries, err.message()));
      }
      if (lastRefusal) {
        return std::unexpected(errorf(lastRefusal, "retried {} times, giving up: {}", limits.requestRetries,
                                      lastRefusal.message()));
      }
      return std::unexpected(newError("retried {} times, giving up", limits.requestRetries));
    }
    log.warn().kv("retry_count", k).msg("Received nil response, retrying recursively");
  }
}

// A null socket is an error rather than a crash.
Result<std::optional<WebSocketResponseMessage>> SendRequest(const std::shared_ptr<SignalWebsocket>& ws,
                                                            const Context& ctx, std::string_view verb,
                                                            std::string_view path,
                                                            const std::map<std::string, std::vector<std::string>>* headers,
                                                            const std::optional<std::string>& body) {
  if (!ws) return std::unexpected(newError("websocket is nil"));
  return ws->SendRequest(ctx, verb, path, headers, body);
}

// A null socket closes as success.
Error Close(const std::shared_ptr<SignalWebsocket>& ws) {
  if (!ws) return {};
  return ws->Close();
}

namespace detail {
// Sleeps pingInterval on the limits' clock, then pings with a pingTimeout bound. A non-empty
// result from the sleep ends the pinger. Only consecutive failures count: with the defaults, the
// fifth failed ping in a row, each at least 30 s apart, calls closeForTimeout and stops.
void runPinger(const Context& ctx, const Limits& limits, const std::function<Error(const Context&)>& ping,
               const std::function<Error()>& closeForTimeout) {
  auto log = ctx.logger();
  int failures = 0;
  for (;;) {
    if (limits.clock->sleep(ctx, limits.pingInterval)) return;
    Error err;
    {
      ClockTimeout timeout(ctx, *limits.clock, limits.pingTimeout);
      err = ping(timeout.ctx);
      // Only when the pinger's own timer cancelled the ping is the error marked as a missing
      // answer; a parent cancellation keeps the plain error.
      if (err && timeout.fired->load()) {
        err = errorf(err, "ping: no answer within {}", durationText(limits.pingTimeout));
      }
    }
    // A ping that failed because the connection is ending is neither counted nor logged.
    if (ctx.done()) return;
    if (err) {
      log.error().err(err).msg("Failed to send ping");
      if (++failures >= limits.maxPingFailures) {
        log.warn().msg("Ping timeout count exceeded, closing websocket");
        if (auto cerr = closeForTimeout(); cerr && !is(cerr, ErrAlreadyClosed)) {
          log.error().err(cerr).msg("Error closing websocket after ping timeout");
        }
        return;
      }
    } else if (failures > 0) {
      log.debug().msg("Recovered from ping error");
      failures = 0;
    } else {
      log.trace().msg("Sent keepalive");
    }
  }
}
}  // namespace detail

// Returns no error on a normal-closure read, and otherwise ends with the first read, protocol or
// queue error. Requests go to the request loop's queue; responses go to the slot recorded under
// their id.
Error SignalWebsocket::readLoop(const Context& connCtx, WebsocketConn& conn,
                                const ChannelPtr<std::shared_ptr<WebSocketRequestMessage>>& incoming,
                                PendingTable& table) {
  auto log = connCtx.logger().with("loop", "signal_websocket_read_loop");
  for (;;) {
    if (auto err = connCtx.err()) return err;
    WebSocketMessage msg;
    if (auto err = wspb::Read(connCtx, conn, msg)) {
      if (CloseStatus(err) == kStatusNormalClosure) {
        log.info().msg("readLoop received StatusNormalClosure");
        return {};
      }
      return wrap("error reading message", err);
    }
    if (!msg.has_type()) return newError("received message with no type");
    switch (msg.type()) {
      case WebSocketMessage::REQUEST: {
        if (!msg.has_request()) return newError("received request message with no request");
        auto req = std::make_shared<WebSocketRequestMessage>(std::move(*msg.mutable_request()));
        log.trace()
            .kv("request_id", req->id())
            .kv("request_verb", req->verb())
            .kv("request_path", req->path())
            .msg("Received WS request");
        // Blocks while the queue is full; if the connection ended meanwhile, its own context error
        // is returned instead of the queue's.
        if (auto err = incoming->send(connCtx, std::move(req))) {
          if (auto cerr = connCtx.err()) return cerr;
          return wrap("incoming request queue", err);
        }
        break;
      }
      case WebSocketMessage::RESPONSE: {
        if (!msg.has_response()) return newError("received response message with no response");
        const auto& resp = msg.response();
        if (!resp.has_id()) return newError("received response message with no id");
        auto slot = table.take(resp.id());
        // Unknown ids include responses to requests that were forgotten or whose table was already
        // emptied: they are logged and skipped.
        if (!slot) {
          log.warn().kv("response_id", resp.id()).msg("Received response with unknown id");
          break;
        }
        // Never the body: answers such as the directory and storage credentials carry passwords.
        log.debug()
            .kv("response_id", resp.id())
            .kv("request_path", slot->path)
            .kv("response_status", resp.status())
            .kv("response_message", resp.message())
            .kv("response_headers", headersForLog(resp.headers()))
            .kv("response_body_length", resp.body().size())
            .msg("Received WS response");
        // trySend does not wait; closing right after lets the receiver in SendRequest see the item
        // and then the end.
        slot->ch.trySend(ResponseItem{std::move(*msg.mutable_response()), {}});
        slot->ch.close();
        break;
      }
      // Both cases end the connection; they differ only in the message.
      case WebSocketMessage::UNKNOWN:
        return newError("received message with unknown type: {}", typeName(msg.type()));
      default:
        return newError("received message with actually unknown type: {}", typeName(msg.type()));
    }
  }
}

// The only place request ids are assigned. counter is per connection and starts at 1. An id is
// consumed before the skip and refusal checks, so after a skipped item with id 2, the next request
// goes out as 3.
Error SignalWebsocket::writeLoop(const Context& connCtx, WebsocketConn& conn, PendingTable& table) {
  auto log = connCtx.logger().with("loop", "signal_websocket_write_loop");
  ChannelPtr<SignalWebsocketSendMessage> sendCh;
  {
    std::shared_lock rl(closeLock_);
    sendCh = sendChannel_;
  }
  if (!sendCh) return newError("send channel closed");
  const Limits& limits = transport_->limits();
  uint64_t counter = 1;
  for (;;) {
    auto next = sendCh->receive(connCtx);
    if (!next) {
      // Cancellation is a clean end, not an error; any other context error is returned.
      if (auto err = connCtx.err()) return is(err, brimsel::ErrCanceled) ? Error() : err;
      return newError("send channel closed");
    }
    SignalWebsocketSendMessage& item = *next;
    // An item needs a request plus either a response slot (an outgoing request) or a response
    // message (an answer to an incoming request); anything else ends the connection.
    if (!item.RequestMessage || (!item.ResponseChannel && !item.ResponseMessage)) {
      return newError("invalid request: {{RequestTime:{} ResponseChannel:{} ResponseMessage:{} RequestMessage:{}}}",
                      item.RequestTime.time_since_epoch().count(), item.ResponseChannel ? "set" : "<nil>",
                      item.ResponseMessage ? "set" : "<nil>", item.RequestMessage ? "set" : "<nil>");
    }
    const uint64_t id = counter++;
    if (item.ResponseChannel) {
      auto& req = *item.RequestMessage;
      if (item.ResponseChannel->abandoned.load()) continue;  // its sender stopped waiting
      req.set_id(id);
      brimsel::Duration age{0};
      // A zero RequestTime gives age 0, so such a request is never refused. A request timed at t
      // and taken at t+70 s has age 70 s > 60 s, is refused, and SendRequest retries with a fresh
      // time.
      if (item.RequestTime != WallTime{}) age = limits.clock->now() - item.RequestTime;
      if (age > limits.requestMaxAge) {
        // Refused alone: the sender may send it again with a fresh time.
        auto err = newError("request too old ({}), not sending", durationText(age));
        log.warn()
            .kv("request_id", id)
            .kv("request_verb", req.verb())
            .kv("request_path", req.path())
            .kv("elapsed", durationText(age))
            .msg("Refusing WS request");
        item.ResponseChannel->ch.trySend(ResponseItem{std::nullopt, err});
        item.ResponseChannel->ch.close();
        continue;
      }
      // The path is kept on the slot so the read loop can log it beside the response.
      item.ResponseChannel->path = req.path();
      // Recorded before the write, so a response arriving immediately finds its slot.
      table.put(id, item.ResponseChannel);
      // Requests older than requestWarnAge (10 s by default) are logged as warnings, younger ones
      // at debug.
      log.entry(age > limits.requestWarnAge ? brimsel::LogLevel::Warn : brimsel::LogLevel::Debug)
          .kv("request_id", id)
          .kv("request_verb", req.verb())
          .kv("request_path", req.path())
          .kv("elapsed", durationText(age))
          .msg("Sending WS request");
      WebSocketMessage frame;
      frame.set_type(WebSocketMessage::REQUEST);
      *frame.mutable_request() = req;
      if (auto err = wspb::Write(connCtx, conn, frame)) return wrap("error writing request message", err);
    } else {
      const auto& resp = *item.ResponseMessage;
      const uint64_t reqID = item.RequestMessage->id();
      // Only the status of the handler's answer goes into the frame.
      WebSocketMessage frame = CreateWSResponse(connCtx, reqID, resp.Status);
      log.debug().kv("request_id", reqID).kv("response_status", frame.response().status()).msg("Sending WS response");
      // The callback receives the time taken just before the write began.
      const WallTime before = limits.clock->now();
      if (auto err = wspb::Write(connCtx, conn, frame)) return wrap("error writing response message", err);
      if (resp.WriteCallback) {
        // A throwing callback is logged; the write loop goes on.
        try {
          resp.WriteCallback(before);
        } catch (...) {
          log.error().kv("request_id", reqID).msg("Write callback failed");
        }
      }
    }
  }
}

// Runs the handler one request at a time. tlsHandling marks this thread so that a Close called
// from inside the handler does not wait on this very loop. Handler errors and empty answers are
// only logged, and no response is sent for them.
void SignalWebsocket::requestLoop(Context loopCtx, RequestHandlerFunc handler,
                                  ChannelPtr<std::shared_ptr<WebSocketRequestMessage>> incoming) {
  auto log = loopCtx.logger();
  for (;;) {
    auto next = incoming->receive(loopCtx);
    if (!next) {
      if (loopCtx.done()) {
        log.info().msg("ctx done, stopping request loop");
      } else {
        log.info().msg("incomingRequestChan closed, stopping request loop");
      }
      return;
    }
    const auto& req = *next;
    if (!req) {
      log.error().msg("Received nil request");
      continue;
    }
    if (!handler) {
      log.error().kv("request_id", req->id()).msg("Received request but no handler");
      continue;
    }
    // A request still queued when the socket stops is left unanswered (the service delivers it
    // again); the queue gives what it holds before it reports the cancellation.
    if (loopCtx.done()) {
      log.info().msg("ctx done, stopping request loop");
      return;
    }
    // Starts as an empty answer, which a throwing handler replaces with an error.
    Result<std::optional<SimpleResponse>> answer = std::optional<SimpleResponse>();
    tlsHandling = this;
    try {
      answer = handler(loopCtx, *req);
    } catch (const std::exception& e) {
      answer = std::unexpected(newError("request handler failed: {}", e.what()));
    } catch (...) {
      answer = std::unexpected(newError("request handler failed"));
    }
    tlsHandling = nullptr;
    if (!answer) {
      log.error().err(answer.error()).kv("request_id", req->id()).msg("Error handling request");
      continue;
    }
    if (!*answer) {
      log.warn().kv("request_id", req->id()).msg("Request handler didn't return a response nor an error");
      continue;
    }
    SignalWebsocketSendMessage item;
    // With no ResponseChannel, the write loop takes its response branch for this item.
    item.ResponseMessage = std::move(**answer);
    item.RequestMessage = req;
    // Waits until a write loop takes the item, or until the loop context or closeEvt_ ends the
    // send.
    if (auto err = pushOutgoing(loopCtx, std::move(item))) {
      log.error().err(err).kv("request_id", req->id()).msg("Error queuing response message");
    }
  }
}

// One live connection: its context, the cause of its end, its pending requests and its three
// tasks (read loop, write loop, pinger).
struct SignalWebsocket::LiveConnection {
  std::shared_ptr<WebsocketConn> conn;
  std::shared_ptr<PendingTable> table = std::make_shared<PendingTable>();
  Context ctx;
  brimsel::CancelFunc cancel;
  std::mutex mu;
  bool causeSet = false;
  // causeSet is kept apart from cause because an empty Error can itself be the first cause.
  Error cause;  // none, or a cancellation: a clean end
  brimsel::TaskGroup tasks;

  // Keeps the first cause given: the reason reported for the connection's end.
  void noteCause(Error err) {
    // Only the first cause is kept. The pinger notes its own cause before closing, so the read
    // loop's later error does not replace it.
    std::lock_guard lock(mu);
    if (causeSet) return;
    causeSet = true;
    cause = std::move(err);
  }
  // Ends the connection with this cause (unless one came first).
  void end(Error err) {
    // The cause is stored before cancelling, so awaitEnd, woken by the cancellation, reads it.
    noteCause(std::move(err));
    cancel();
  }
  // Waits for the end of the connection and gives its cause.
  Error awaitEnd() {
    (void)ctx.wait();
    // Read under the lock because the tasks write it concurrently.
    std::lock_guard lock(mu);
    return cause;
  }
};

namespace {
// The alerts of an upgrade answer: logged; whether one says that the primary device is idle.
bool noteAlerts(const Logger& log, const std::optional<UpgradeResponse>& response) {
  // No header, or no upgrade answer at all, gives false and logs nothing.
  const auto alerts = response ? response->Header.values("X-Signal-Alert") : std::vector<std::string>{};
  if (alerts.empty()) return false;
  bool idle = false;
  std::string joined;
  for (const auto& a : alerts) {
    if (!joined.empty()) joined += ", ";
    joined += a;
    size_t pos = 0;
    // A header value may hold several comma-separated alerts. Each part is trimmed and compared,
    // so " idle-primary-device ,x" sets idle. The loop ends when pos passes the end, after the
    // last part.
    while (pos <= a.size()) {
      size_t comma = a.find(',', pos);
      if (comma == std::string::npos) comma = a.size();
      std::string part = a.substr(pos, comma - pos);
      const auto b = part.find_first_not_of(" \t\r\n");
      const auto e = part.find_last_not_of(" \t\r\n");
      part = b == std::string::npos ? std::string() : part.substr(b, e - b + 1);
      if (part == "idle-primary-device") idle = true;
      pos = comma + 1;
    }
  }
  log.warn().kv("alerts", joined).msg("Signal server sent alerts when opening websocket");
  return idle;
}
}  // namespace

// Returns false only when logged out (403, or 401 while credentials are set): a final status is
// sent and the loop stops. 5xx and 429 report Disconnected, and other non-101 statuses Error.
// Without an HTTP answer, Disconnected is reported while backoff is below backoffMax: with the
// defaults, the dials reported at 10, 15 … 55 s say Disconnected, and from 60 s on they say Error.
bool SignalWebsocket::reportDialFailure(const Context& loopCtx, const OpenResult& dial, brimsel::Duration backoff) {
  const Limits& limits = transport_->limits();
  if (dial.response && dial.response->StatusCode != 101) {
    const int code = dial.response->StatusCode;
    Error httpErr = MakeHTTPStatusError(code, dial.response->Status);
    if (code >= 500 || code == 429) {
      reportStatus(loopCtx, {SignalWebsocketConnectionEventDisconnected, wrap("error opening websocket", httpErr)}, false);
    } else if (code == 403 || (code == 401 && basicAuth_)) {
      reportStatus(loopCtx,
                   {SignalWebsocketConnectionEventLoggedOut,
                    errorf(httpErr, "{} opening websocket, we are logged out", httpErr.message())},
                   true);
      return false;
    } else {
      reportStatus(loopCtx, {SignalWebsocketConnectionEventError, wrap("unexpected status opening websocket", httpErr)},
                   false);
    }
    return true;
  }
  if (backoff < limits.backoffMax) {
    reportStatus(loopCtx,
                 {SignalWebsocketConnectionEventDisconnected, wrap("transient error opening websocket", dial.err)},
                 false);
  } else {
    reportStatus(loopCtx, {SignalWebsocketConnectionEventError, wrap("continuing error opening websocket", dial.err)},
                 false);
  }
  return true;
}

// Publishes the connection and its table under mu_ so Close and forget reach them, reports
// Connected, then starts the three tasks. Each task ends the connection through live->end, and the
// first one to finish sets the cause.
std::shared_ptr<SignalWebsocket::LiveConnection> SignalWebsocket::serve(
    const Context& loopCtx, const Logger& log, std::shared_ptr<WebsocketConn> conn,
    const ChannelPtr<std::shared_ptr<WebSocketRequestMessage>>& incoming) {
  const Limits& limits = transport_->limits();
  auto live = std::make_shared<LiveConnection>();
  live->conn = std::move(conn);
  std::tie(live->ctx, live->cancel) = loopCtx.withCancel();
  std::function<void()> cancelLoop;
  {
    std::lock_guard lock(mu_);
    ws_ = live->conn;
    currentTable_ = live->table;
    cancelLoop = cancel_;
  }
  reportStatus(loopCtx, {SignalWebsocketConnectionEventConnected, {}}, false);

  auto self = shared_from_this();
  live->tasks.spawn("signal_websocket_read_loop", [self, live, incoming, cancelLoop, log] {
    Error err = wrap("error in readLoop", self->readLoop(live->ctx, *live->conn, incoming, *live->table));
    // After Close, the loop itself is cancelled too, so the connect loop stops instead of dialing
    // again.
    if (self->closeCalled_.load() && cancelLoop) cancelLoop();
    live->end(err);
    log.info().msg("readLoop exited");
  }, log);
  live->tasks.spawn("signal_websocket_write_loop", [self, live, log] {
    Error err = wrap("error in writeLoop", self->writeLoop(live->ctx, *live->conn, *live->table));
    live->end(err);
    log.info().msg("writeLoop exited");
  }, log);
  // The pinger's close ends the connection itself: the read loop may be unable to see it (it
  // may wait on a full request queue rather than read).
  live->tasks.spawn("signal_websocket_pinger", [live, &limits, log] {
    detail::runPinger(live->ctx.withLogger(log), limits, [live](const Context& c) { return live->conn->ping(c); },
                      [live, &limits] {
                        // Noted before closing, so the reported cause is the ping timeout, not the
                        // read error the closure may cause.
                        live->noteCause(newError("ping timeout: no answer to {} pings in a row", limits.maxPingFailures));
                        Error err = live->conn->close(kStatusNormalClosure, "Ping timeout");
                        live->cancel();
                        return err;
                      });
  }, log);
  log.debug().msg("Finished preparing connection, waiting for loop context to finish");
  return live;
}

// Closes with GoingAway, ignoring the result, cancels the connection, then waits for all three
// tasks.
void SignalWebsocket::tearDown(LiveConnection& live, const Logger& log) {
  (void)live.conn->close(kStatusGoingAway, "Going away");
  live.cancel();
  live.tasks.wait();
  // Only now, with the write loop gone, are the waiting senders released into their retries:
  // none of them can hand its retry to the dying connection.
  live.table->closeAll();
  log.debug().msg("Finished websocket cleanup");
}

// Starts the request loop once for every connection. It then dials, serves and tears down in turn
// until it is cancelled, logged out, fails too often or has no transport. Every exit goes through
// cleanup.
void SignalWebsocket::connectLoop(Context loopCtx, RequestHandlerFunc handler,
                                  ChannelPtr<std::shared_ptr<WebSocketRequestMessage>> incoming) {
  auto log = loopCtx.logger().with("loop", "signal_websocket_connect_loop");
  brimsel::TaskGroup loops;
  auto self = shared_from_this();
  // The request loop holds the only copy of the handler: once it has ended, nothing of the
  // handler is left to run.
  loops.spawn("signal_websocket_request_loop", [self, loopCtx, handler = std::move(handler), incoming]() mutable {
    self->requestLoop(loopCtx, std::move(handler), incoming);
  }, log);

  // The end is announced only once the request loop is over, so that no handler runs after
  // Close has returned. The cancellation reaches the handler through its context.
  auto cleanup = [&] {
    // closeEvt_ fires first to cancel sends blocked in pushOutgoing, which hold closeLock_; only
    // then can shutdownChannels take that lock. loopEnded_ fires last, releasing Close.
    fireCloseEvt_();
    {
      std::lock_guard lock(mu_);
      if (cancel_) cancel_();
    }
    shutdownChannels();
    loops.wait();
    fireLoopEnded_();
  };
  // A socket built without a transport reports its construction error as a final FatalError and
  // stops.
  if (!transport_) {
    reportStatus(loopCtx, {SignalWebsocketConnectionEventFatalError, transportErr_}, true);
    cleanup();
    return;
  }

  const Limits& limits = transport_->limits();
  brimsel::Clock& clock = *limits.clock;
  const std::string url = "wss://" + transport_->settings().chatHost + "/v1/websocket/";
  HTTPHeaders dialHeaders;
  if (basicAuth_) dialHeaders.set("Authorization", basicAuthValue(basicAuth_->username, basicAuth_->password));

  // Decides the wait before the next dial: none at first, growing backoff after a failed dial, and
  // reconnectWait after a connection ended.
  enum class Previous { None, DialFailed, ConnectionEnded };
  Previous previous = Previous::None;
  brimsel::Duration backoff = limits.backoffStart;
  brimsel::Duration lastConnection{0};
  int errorCount = 0;

  for (;;) {
    if (previous == Previous::DialFailed) {
      // The backoff grows by backoffStep after each failed dial, 10, 15 … with the defaults, and
      // each sleep is capped at backoffMax (60 s).
      if (backoff > limits.backoffMax) backoff = limits.backoffMax;
      log.warn().kv("backoff", durationText(backoff)).msg("Failed to connect, waiting to retry...");
      (void)clock.sleep(loopCtx, backoff);
      backoff += limits.backoffStep;
    } else if (previous == Previous::ConnectionEnded) {
      // With credentials, or after a connection shorter than longConnection, the loop waits
      // reconnectWait. An unauthenticated connection that lasted at least 60 s redials at once.
      // Either way the dial backoff starts over.
      if (basicAuth_ || lastConnection < limits.longConnection) (void)clock.sleep(loopCtx, limits.reconnectWait);
      backoff = limits.backoffStart;
    }
    // Checked after the sleep, which returns early when the loop is cancelled.
    if (loopCtx.done()) {
      log.info().msg("ctx done, stopping connection loop");
      break;
    }

    // Dial.
    OpenResult dial = OpenWebsocket(loopCtx, *transport_, url, dialHeaders);
    if (dial.err) {
      // A dial that failed because the loop was cancelled is not reported.
      if (loopCtx.done()) {
        log.info().msg("ctx done, stopping connection loop");
        break;
      }
      previous = Previous::DialFailed;
      if (!reportDialFailure(loopCtx, dial, backoff)) break;
      continue;
    }
    // Set on every successful dial; an answer without alerts clears it.
    primaryDeviceIdle_.store(noteAlerts(log, dial.response));

    // Serve until the read loop, the write loop or the pinger ends the connection.
    const WallTime connectedAt = clock.now();
    auto live = serve(loopCtx, log, std::move(dial.conn), incoming);
    const Error cause = live->awaitEnd();
    log.debug().kv("ctx_cause_err", cause).msg("Read or write loop exited");
    lastConnection = clock.now() - connectedAt;
    // A clean end or a cancellation reports CleanShutdown and leaves errorCount alone. An error
    // end counts up, but restarts at 1 after a connection longer than longConnection.
    if (!cause || is(cause, brimsel::ErrCanceled)) {
      reportStatus(loopCtx, {SignalWebsocketConnectionEventCleanShutdown, {}}, false);
    } else {
      reportStatus(loopCtx, {SignalWebsocketConnectionEventDisconnected, cause}, false);
      errorCount = lastConnection > limits.longConnection ? 1 : errorCount + 1;
    }

    // Tear down.
    tearDown(*live, log);
    previous = Previous::ConnectionEnded;
    // With the default 500, the 501st failed connection in a row, none lasting over 60 s, gives
    // the final FatalError.
    if (errorCount > limits.maxConnectionErrors) {
      log.error().kv("error_count", errorCount).msg("Too many errors, stopping connection loop");
      reportStatus(loopCtx,
                   {SignalWebsocketConnectionEventFatalError, newError("too many websocket errors ({})", errorCount)},
                   true);
      break;
    }
  }

  cleanup();
}

}  // namespace talvex::web
