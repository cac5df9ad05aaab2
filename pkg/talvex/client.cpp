// The client's life cycle: its connections, the status merger, the event-buffer janitor and the
// start-up work once both sockets are connected.
#include "talvex/client.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "talvex/web/transport.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::CancelFunc;
using brimsel::Channel;
using brimsel::makeChannel;
using web::SignalWebsocketConnectionEvent;
using web::SignalWebsocketConnectionStatus;

// Maps each connection event to its fixed name; the switch has no default, so a value outside the
// enumeration falls through to the empty text at the end.
std::string_view String(SignalConnectionEvent e) {
  switch (e) {
    case SignalConnectionEvent::None: return "SignalConnectionEventNone";
    case SignalConnectionEvent::Connected: return "SignalConnectionEventConnected";
    case SignalConnectionEvent::Disconnected: return "SignalConnectionEventDisconnected";
    case SignalConnectionEvent::LoggedOut: return "SignalConnectionEventLoggedOut";
    case SignalConnectionEvent::Error: return "SignalConnectionEventError";
    case SignalConnectionEvent::FatalError: return "SignalConnectionEventFatalError";
    case SignalConnectionEvent::CleanShutdown: return "SignalConnectionCleanShutdown";
  }
  return "";
}

namespace {

// What the status merger waits for, from the forwarders of the two sockets' status channels.
struct SocketStatus {
  // True when the status came from the authenticated socket's forwarder; only the close of that
  // socket's channel ends the merger.
  bool authed = false;
  bool closed = false;  // the socket's status channel closed
  SignalWebsocketConnectionStatus status;
};

// What the janitor waits for.
struct JanitorMsg {
  // True for the merger's request to restart the janitor's count of writes; writeTime is then left
  // default and ignored.
  bool reset = false;
  WallTime writeTime{};
};

// Set in the context of the pre-key check loop.
const brimsel::ContextKey<bool> contextKeyKeyCheckLoop{"key check loop"};

}  // namespace

// One run of the receive loops.
struct Client::Run {
  Context loopCtx;
  CancelFunc cancel;
  // The stream handed back by StartReceiveLoops; only the status merger sends on it, and the
  // merger closes it when it exits.
  ChannelPtr<SignalConnectionStatus> statuses;
  // Both forwarders send into this queue of 128; a forwarder blocks while it is full, until the
  // merger reads or the loop context ends.
  ChannelPtr<SocketStatus> merged = makeChannel<SocketStatus>(128);
  // Two slots: writePending and resetPending let at most one write message and one reset message
  // wait at a time, so both fit together.
  ChannelPtr<JanitorMsg> janitor = makeChannel<JanitorMsg>(2);
  // At most one write time and one reset wait for the janitor; more are dropped.
  std::atomic<bool> writePending{false};
  std::atomic<bool> resetPending{false};
  // Closed (cancelled) when both sockets are connected for the first time.
  Context firstConnection;
  // Called by the merger at the first merged Connected of this run; onConnected waits for it.
  CancelFunc fireFirstConnection;
};

ClientPtr NewClient(store::DevicePtr device, EventHandlerFunc handler, brimsel::Logger log,
                    std::shared_ptr<web::Transport> transport) {
  auto client = std::make_shared<Client>(std::move(device), std::move(handler), std::move(log), std::move(transport));
  // The store's identity-change callback holds only a weak pointer, so it does not keep the client
  // alive; once the client is gone, the change is dropped.
  std::weak_ptr<Client> weak = client;
  if (client->Store) {
    client->Store->SetIdentityChangeCallback([weak](const ServiceID& id) {
      if (auto c = weak.lock()) (void)c->handleEvent(events::IdentityChange{id});
    });
  }
  return client;
}

Client::Client(store::DevicePtr device, EventHandlerFunc handler, brimsel::Logger log,
               std::shared_ptr<web::Transport> transport)
    : Store(std::move(device)), Log(std::move(log)), EventHandler(std::move(handler)), transport_(std::move(transport)) {}

// Copies the run under connMu_ and cancels it outside the lock; it neither closes the connections
// nor waits for the tasks, as StopReceiveLoops does.
Client::~Client() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(connMu_);
    run = run_;
  }
  if (run) run->cancel();
}

// An injected transport wins; otherwise the default transport is resolved on each call, and its
// error is passed on.
Result<std::shared_ptr<web::Transport>> Client::transport() const {
  if (transport_) return transport_;
  return web::DefaultTransport();
}

brimsel::Clock& Client::clock() const {
  // The clock comes from the transport's limits when the transport resolves to a non-null pointer;
  // if resolving fails, the system clock is used.
  if (auto t = transport(); t && *t) return *(*t)->limits().clock;
  return brimsel::systemClock();
}

std::shared_ptr<web::SignalWebsocket> Client::AuthedWS() const {
  std::lock_guard lock(connMu_);
  return authedWS_;
}
std::shared_ptr<web::SignalWebsocket> Client::UnauthedWS() const {
  std::lock_guard lock(connMu_);
  return unauthedWS_;
}
std::shared_ptr<web::GRPCClient> Client::GRPC() const {
  std::lock_guard lock(connMu_);
  return grpc_;
}

SignalConnectionStatus Client::lastConnectionStatus() const {
  std::lock_guard lock(statusMu_);
  return lastConnectionStatus_;
}

bool Client::handleEvent(const SignalEvent& evt) {
  if (!EventHandler) return false;
  return EventHandler(evt);
}

// exchange(true) answers the old flag, so a second write while one waits is dropped; if the
// channel is full anyway, the flag is cleared again so a later write can try. The janitor clears
// the flag when it takes the message.
bool Client::writeCallback(WallTime t) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(connMu_);
    run = run_;
  }
  if (!run || run->writePending.exchange(true)) return false;
  if (!run->janitor->trySend(JanitorMsg{false, t})) {
    run->writePending = false;
    return false;
  }
  return true;
}

Result<ChannelPtr<SignalConnectionStatus>> Client::StartReceiveLoops(const Context& parent) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "start receive loops"));
  if (!Store) return std::unexpected(brimsel::newError("client has no device"));
  // A running client is refused before anything is made, so the connections of the running
  // loops are neither replaced nor leaked.
  {
    std::lock_guard lock(connMu_);
    if (unauthedWS_) return std::unexpected(brimsel::newError("unauthed websocket already connected"));
    if (authedWS_) return std::unexpected(brimsel::newError("authed websocket already connected"));
  }
  auto transportR = transport();
  if (!transportR) return std::unexpected(transportR.error());
  auto t = *transportR;
  const auto [user, password] = Store->BasicAuthCreds();

  auto grpc = web::NewGRPCClient(t, user, password);
  {
    std::lock_guard lock(connMu_);
    // grpc_ is replaced even on failure (with null), and the failure is returned before any socket
    // is made or any run is recorded.
    grpc_ = grpc ? *grpc : nullptr;
  }
  if (!grpc) return std::unexpected(grpc.error());

  auto run = std::make_shared<Run>();
  std::tie(run->loopCtx, run->cancel) = ctx.withCancel();
  // Derived from the background and not from the loop context, so only fireFirstConnection cancels
  // it; onConnected watches the loop context on its own.
  std::tie(run->firstConnection, run->fireFirstConnection) = Context::background().withCancel();

  // The anonymous socket first, then the authenticated one that carries the pushed envelopes.
  auto unauthed = web::NewSignalWebsocket(std::nullopt, t);
  const Context unauthedCtx = run->loopCtx.withLogger(run->loopCtx.logger().with("websocket_type", "unauthed"));
  // No request handler: only the authenticated socket passes pushed requests on.
  auto unauthedStatuses = unauthed->Connect(unauthedCtx, nullptr);
  ctx.logger().info().msg("Unauthed websocket connecting");

  auto authed = web::NewSignalWebsocket(web::BasicAuth{user, password}, t);
  const Context authedCtx = run->loopCtx.withLogger(
      run->loopCtx.logger().with("websocket_type", "authed").with("username", user));
  // The socket's handler holds a weak pointer so the connection does not keep the client alive;
  // after the client is gone, each request gets an error.
  std::weak_ptr<Client> weak = weak_from_this();
  auto authedStatuses = authed->Connect(
      authedCtx, [weak](const Context& c, const web::WebSocketRequestMessage& req)
                     -> Result<std::optional<web::SimpleResponse>> {
        auto self = weak.lock();
        if (!self) return std::unexpected(brimsel::newError("client is gone"));
        return self->incomingRequestHandler(c, req);
      });
  ctx.logger().info().msg("Authed websocket connecting");

  run->statuses = makeChannel<SignalConnectionStatus>(128);
  {
    std::lock_guard lock(connMu_);
    unauthedWS_ = unauthed;
    authedWS_ = authed;
    run_ = run;
    // everStarted_ is never cleared; it tells the stop whether there are task groups to wait on.
    everStarted_ = true;
  }
  {
    // Each run reports its first Connected again, so a restarted client is seen as ready.
    std::lock_guard lock(statusMu_);
    // The merger drops a merged status equal to this one, so a Connected left from the last run
    // would otherwise hide the new run's.
    lastConnectionStatus_ = {};
  }

  auto self = shared_from_this();
  // Forwarders: one queue of tagged statuses for the merger.
  auto forward = [run](ChannelPtr<SignalWebsocketConnectionStatus> from, bool authed) {
    for (;;) {
      auto s = from->receive(run->loopCtx);
      if (!s) {
        if (brimsel::is(s.error(), brimsel::ErrClosed)) (void)run->merged->send(run->loopCtx, SocketStatus{authed, true, {}});
        return;
      }
      if (run->merged->send(run->loopCtx, SocketStatus{authed, false, *s})) return;
    }
  };
  const brimsel::Logger log = ctx.logger();
  // All five tasks share the run and join loopWg_, which the stop waits on after cancelling the
  // run.
  loopWg_.spawn("unauthed status forwarder", [forward, unauthedStatuses] { forward(unauthedStatuses, false); }, log);
  loopWg_.spawn("authed status forwarder", [forward, authedStatuses] { forward(authedStatuses, true); }, log);
  loopWg_.spawn("event buffer janitor", [self, run] { self->janitor(run); }, log);
  loopWg_.spawn("status merger", [self, run] { self->statusMerger(run); }, log);
  loopWg_.spawn("on-connected task", [self, run] { self->onConnected(run); }, log);
  return run->statuses;
}

// The socket's last event is recorded first. Trace from both Connecting: authed Connected gives
// none (the other is still Connecting); unauthed Connected then gives Connected; unauthed
// Disconnected next gives Disconnected with its error. Events from Disconnected to FatalError are
// cast by number, so this relies on the two enumerations agreeing over that range.
std::optional<SignalConnectionStatus> mergeStatus(StatusMergeState& state, bool authed,
                                                  const SignalWebsocketConnectionStatus& s) {
  (authed ? state.authed : state.unauthed) = s.Event;
  if (state.authed == web::SignalWebsocketConnectionEventConnected &&
      state.unauthed == web::SignalWebsocketConnectionEventConnected) {
    return SignalConnectionStatus{SignalConnectionEvent::Connected, {}};
  }
  if (s.Event >= web::SignalWebsocketConnectionEventDisconnected &&
      s.Event <= web::SignalWebsocketConnectionEventFatalError) {
    return SignalConnectionStatus{static_cast<SignalConnectionEvent>(s.Event), s.Err};
  }
  if (s.Event == web::SignalWebsocketConnectionEventCleanShutdown) {
    return SignalConnectionStatus{SignalConnectionEvent::CleanShutdown, {}};
  }
  return std::nullopt;
}

// Reads the merged queue until the loop context ends or the authenticated socket's channel closes,
// logs each socket event, and passes on merged statuses that differ from the last one sent.
void Client::statusMerger(std::shared_ptr<Run> run) {
  const Context& ctx = run->loopCtx;
  const brimsel::Logger log = ctx.logger();
  StatusMergeState state;
  bool firstDone = false;
  for (;;) {
    auto msg = run->merged->receive(ctx);
    if (!msg) {
      log.info().msg("Context done, exiting websocket status loop");
      break;
    }
    if (msg->closed) {
      // Only the end of the authenticated socket ends the merger, and with it the run.
      if (msg->authed) break;
      continue;  // the anonymous socket ended alone: keep its last event
    }
    const auto& s = msg->status;
    const char* const who = msg->authed ? "Authed" : "Unauthed";
    switch (s.Event) {
      case web::SignalWebsocketConnectionEventConnected:
        log.info().msg(fmt::format("{} websocket connected", who));
        break;
      case web::SignalWebsocketConnectionEventDisconnected:
        log.error().err(s.Err).msg(fmt::format("{} websocket disconnected", who));
        break;
      case web::SignalWebsocketConnectionEventLoggedOut:
        log.error().err(s.Err).msg(msg->authed ? "Authed websocket logged out"
                                               : "Unauthed websocket logged out ** THIS SHOULD BE IMPOSSIBLE **");
        break;
      case web::SignalWebsocketConnectionEventError:
        log.error().err(s.Err).msg(fmt::format("{} websocket error", who));
        break;
      case web::SignalWebsocketConnectionEventFatalError:
        log.error().err(s.Err).msg(fmt::format("{} websocket fatal error", who));
        break;
      case web::SignalWebsocketConnectionEventCleanShutdown:
        log.info().msg(fmt::format("{} websocket clean shutdown", who));
        break;
      default:
        break;
    }
    // Any authenticated-socket event other than Connected asks the janitor to restart its write
    // count, with the same one-pending guard as writeCallback.
    if (msg->authed && s.Event != web::SignalWebsocketConnectionEventConnected) {
      if (!run->resetPending.exchange(true) && !run->janitor->trySend(JanitorMsg{true, {}})) run->resetPending = false;
    }

    const std::optional<SignalConnectionStatus> out = mergeStatus(state, msg->authed, s);
    // The first merged Connected of the run wakes onConnected once, before the duplicate check
    // below.
    if (out && out->Event == SignalConnectionEvent::Connected && !firstDone) {
      firstDone = true;
      run->fireFirstConnection();
    }
    if (!out) continue;
    {
      std::lock_guard lock(statusMu_);
      // A repeat of the last sent event is dropped even when its error differs: two Error statuses
      // in a row yield one.
      if (out->Event == lastConnectionStatus_.Event) continue;
    }
    log.info().kv("status_to_send", String(out->Event)).msg("Sending connection status");
    // A failed send (the loop context ended) stops the merger; the last status is recorded only
    // after a send succeeded.
    if (run->statuses->send(ctx, *out)) break;
    std::lock_guard lock(statusMu_);
    lastConnectionStatus_ = *out;
  }
  // Cancelling the run ends the forwarders, janitor and onConnected; closing statuses lets the
  // caller's receive see the end.
  run->cancel();
  run->statuses->close();
}

// Counts acknowledged writes. After at least four, and more than 60 seconds since the last
// cleanup, it deletes buffered events older than that previous cleanup, so those written since it
// survive one more round. From 0s, writes at 10, 20, 30 and 40s bring n to 4; a write at 70s
// deletes what predates 0s and moves lastCleanup to 70s. Only a reset message sets n back to 0.
void Client::janitor(std::shared_ptr<Run> run) {
  const Context& ctx = run->loopCtx;
  WallTime lastCleanup = clock().now();
  int n = 0;
  for (;;) {
    auto msg = run->janitor->receive(ctx);
    if (!msg) return;
    if (msg->reset) {
      // Clearing the flag on receipt lets the merger queue the next reset while this one is
      // handled.
      run->resetPending = false;
      n = 0;
      continue;
    }
    run->writePending = false;
    const WallTime t = msg->writeTime;
    if (n >= 4 && t - lastCleanup > std::chrono::seconds(60)) {
      // A failed delete is only logged; lastCleanup still moves on, so the next attempt waits
      // another 60 seconds.
      if (auto err = Store->EventBuffer->DeleteBufferedEventsOlderThan(ctx, lastCleanup)) {
        ctx.logger().error().err(err).msg("Failed to delete old buffered event hashes");
      }
      lastCleanup = t;
    } else {
      ++n;
    }
  }
}

// Does the start-up work once per run, after both sockets are first connected; each step's failure
// is only logged or ignored.
void Client::onConnected(std::shared_ptr<Run> run) {
  const Context& ctx = run->loopCtx;
  // Ends with the first connection (its scope cancelled) or with the loop context.
  auto wake = makeChannel<bool>(2);
  // Both callbacks write into a two-slot channel so neither blocks; true means the first
  // connection, false the end of the loop context.
  auto r1 = run->firstConnection.onDone([wake] { wake->trySend(true); });
  auto r2 = ctx.onDone([wake] { wake->trySend(false); });
  auto first = wake->receive(Context::background());
  // If the loop context is done as well, the work is skipped even when the first connection came.
  if (!first || !*first || ctx.done()) return;
  const brimsel::Logger log = ctx.logger();
  log.info().msg("Both websockets connected");
  if (Hooks.RegisterCapabilities) {
    if (auto err = Hooks.RegisterCapabilities(ctx)) {
      log.error().err(err).msg("Failed to register capabilities");
    } else {
      log.debug().msg("Successfully registered capabilities");
    }
  }
  if (Hooks.KeyCheckLoop) {
    auto loop = Hooks.KeyCheckLoop;
    // The mark lets ClearKeysAndDisconnect, when called from this loop, skip waiting for
    // keyLoopWg_.
    const Context loopCtx = ctx.with(contextKeyKeyCheckLoop, true);
    // The loop runs in keyLoopWg_, apart from loopWg_ and tasksWg_, so a stop can choose not to
    // wait for it.
    keyLoopWg_.spawn("key check loop", [loop, loopCtx] { loop(loopCtx); }, log);
  }
  // A hook replaces the client's own request; the result of either is discarded.
  if (SyncContactsOnConnect) {
    (void)(Hooks.SendContactSyncRequest ? Hooks.SendContactSyncRequest(ctx) : SendContactSyncRequest(ctx));
  }
  // The master key is asked for only when the device holds none.
  if (!Store->GetMasterKey()) {
    (void)(Hooks.SendStorageMasterKeyRequest ? Hooks.SendStorageMasterKeyRequest(ctx) : SendStorageMasterKeyRequest(ctx));
  }
}

Error Client::StopReceiveLoops() { return stopReceiveLoops(true); }

// Takes the connections and run under connMu_, then closes them outside the lock. For a client
// that was ever started, it cancels the run and waits for the loops, the extra tasks and, unless
// waitKeyLoop is false, the pre-key check loop. Clearing the fields last lets StartReceiveLoops
// run again; the three close errors are joined.
Error Client::stopReceiveLoops(bool waitKeyLoop) {
  std::shared_ptr<web::SignalWebsocket> authed, unauthed;
  std::shared_ptr<web::GRPCClient> grpc;
  std::shared_ptr<Run> run;
  bool started;
  {
    std::lock_guard lock(connMu_);
    authed = authedWS_;
    unauthed = unauthedWS_;
    grpc = grpc_;
    run = run_;
    started = everStarted_;
  }
  const Error authedErr = web::Close(authed);
  const Error unauthedErr = web::Close(unauthed);
  const Error grpcErr = web::Close(grpc);
  if (started) {
    if (run) run->cancel();
    loopWg_.wait();
    // The run's other tasks end on its cancellation too; none may outlive the stop.
    const size_t tasks = tasksWg_.running() + (waitKeyLoop ? keyLoopWg_.running() : 0);
    if (tasks > 0) Log.debug().kv("tasks", tasks).msg("Waiting for the tasks of the receive loops");
    tasksWg_.wait();
    if (waitKeyLoop) keyLoopWg_.wait();
  }
  {
    std::lock_guard lock(connMu_);
    authedWS_.reset();
    unauthedWS_.reset();
    grpc_.reset();
    run_.reset();
  }
  return Error::join({authedErr, unauthedErr, grpcErr});
}

Error Client::ClearKeysAndDisconnect(const Context& ctx) {
  // Keys and password are cleared before the stop, and the stop is made even when clearing fails;
  // all three errors are joined.
  const Error keysErr = Store->ClearDeviceKeys(ctx);
  const Error saveErr = Store->ClearPassword(ctx);
  // From the pre-key check loop, that loop is the caller: it ends once this returns.
  const bool* fromKeyLoop = ctx.value(contextKeyKeyCheckLoop);
  // Waiting for keyLoopWg_ from inside the key check loop would wait on its own task and never
  // return.
  const Error stopErr = stopReceiveLoops(!(fromKeyLoop && *fromKeyLoop));
  return Error::join({keysErr, saveErr, stopErr});
}

// An existing key gets its content replaced and keeps its ring slot. Until the ring is full, keys
// are appended; after that next_ names the oldest, which is evicted and overwritten. With capacity
// 3: A, B and C fill it; D evicts A at slot 0 and next_ becomes 1; E evicts B.
void SendCache::Put(const sendCacheKey& key, const signalservice::Content& content) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = content;
    return;
  }
  if (ring_.size() < capacity_) {
    ring_.push_back(key);
  } else {
    entries_.erase(ring_[next_]);
    ring_[next_] = key;
    next_ = (next_ + 1) % capacity_;
  }
  entries_.emplace(key, content);
}

std::optional<signalservice::Content> SendCache::Get(const sendCacheKey& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Counts the map, which holds one entry per ring slot in use.
size_t SendCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Expiry is strictly after 23 hours: created at 0 and checked at exactly 23 hours is still valid.
// A default (zero) CreatedAt counts as never created.
bool basicExpiringCredentials::Expired(const basicExpiringCredentials* creds, WallTime now) {
  if (creds == nullptr || creds->CreatedAt == WallTime{}) return true;
  return now - creds->CreatedAt > std::chrono::hours(23);
}

Result<basicExpiringCredentials> Client::getCredentialsWithCache(const Context& ctx,
                                                                 std::optional<basicExpiringCredentials>& slot,
                                                                 std::mutex& mu, std::string_view path) {
  // The lock stays held during the server fetch, so concurrent callers on the same slot wait and
  // then reuse the fresh credentials. A failed fetch leaves the old slot as it was.
  std::lock_guard lock(mu);
  if (basicExpiringCredentials::Expired(slot ? &*slot : nullptr, clock().now())) {
    auto fresh = getCredentialsFromServer(ctx, path);
    if (!fresh) return std::unexpected(fresh.error());
    slot = std::move(*fresh);
  }
  return *slot;
}

Result<basicExpiringCredentials> Client::getCredentialsFromServer(const Context& ctx, std::string_view path) {
  auto resp = web::SendRequest(AuthedWS(), ctx, "GET", path);
  if (!resp) return std::unexpected(resp.error());
  basicExpiringCredentials creds;
  // CreatedAt is the local time the answer arrived, not a time sent by the service.
  creds.CreatedAt = clock().now();
  nlohmann::json body;
  Error err = web::DecodeWSResponseBody(ctx, &body, *resp);
  if (!err && *resp) {
    try {
      // A missing field leaves its text empty; a field of the wrong type throws in the json
      // library, and that becomes the decode error.
      if (body.contains("username")) creds.Username = body.at("username").get<std::string>();
      if (body.contains("password")) creds.Password = body.at("password").get<std::string>();
    } catch (const std::exception& e) {
      err = brimsel::newError("{}", e.what());
    }
  }
  if (err) return std::unexpected(brimsel::wrap("failed to decode response", err));
  return creds;
}

}  // namespace talvex
