// The bridge object and the life cycle of the linked account: choosing a stored device at start,
// linking a new one by QR code, connecting with retries, turning connection statuses into host
// states, the service's log-out, disconnecting, unlinking and stopping.
#include "bridge/orvane.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/defer.h"
#include "base/task.h"
#include "bridge/emit.h"
#include "talvex/store/container.h"

namespace brimsel::bridge {

using namespace std::chrono_literals;
using talvex::events::SignalConnectionEvent;
using talvex::types::ProvisioningState;

namespace {

// Every host state change goes out as a "state" message carrying one field, such as {"state":
// "ready"}.
void emitState(std::string_view state) { emit("state", {{"state", state}}); }

// Host-facing failure texts for the cases where the service or the store gives no error of its
// own.
const char* const kNoCode = "le serveur de Signal n'a pas donné de code";
const char* const kNoIdentity = "le téléphone n'a pas envoyé l'identité du compte";
const char* const kQrTimeout = "le code QR n'a pas été scanné à temps : recommence la liaison";
const char* const kDeviceMissing = "appareil introuvable dans la base";
const char* const kLoggedOut = "Signal a délié Brimsel : refais la liaison avec le code QR";

// A linking shows at most 20 QR codes and waits up to 45 s for each, so it gives up after about 20
// × 45 s = 900 s, or 15 minutes.
constexpr int kPairTurns = 20;
constexpr Duration kPairTurnWait = 45s;
// A plain reconnect asks for a contact sync only when the recorded one is more than 72 hours old.
constexpr auto kContactsSyncAge = 72h;

// The factory's logger is set once per process, by whichever bridge is built first.
std::once_flag gLoggerOnce;

}  // namespace

// ---- the events of a client ----

bool EventGate::enter() {
  // Under mu_, a closed gate refuses the event; otherwise the event is counted as inside, so
  // close() waits for it.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void EventGate::leave() {
  {
    std::lock_guard lock(mu_);
    --inside_;
  }
  // The notification comes after the lock is released, so the woken close() can take mu_ at once.
  cv_.notify_all();
}

void EventGate::close(const Logger& log) {
  std::unique_lock lock(mu_);
  // closed_ is set before the wait, so no event can enter while close() waits for the count to
  // reach zero. Called from inside a handler, it would wait on its own count forever.
  closed_ = true;
  if (inside_ > 0) log.debug().kv("en_cours", inside_).msg("attente des événements du client arrêté");
  cv_.wait(lock, [&] { return inside_ == 0; });
}

// ---- construction ----

std::shared_ptr<Orvane> newOrvane(const Context& ctx, OrvaneDeps deps) {
  auto o = std::make_shared<Orvane>();
  o->ctx = ctx;
  o->factory = deps.factory ? std::move(deps.factory) : defaultClientFactory();
  // The system clock is not owned, so it is wrapped with a deleter that does nothing.
  o->clock = deps.clock ? std::move(deps.clock)
                        : std::shared_ptr<Clock>(&systemClock(), [](Clock*) {});
  o->listCount = 50;
  std::call_once(gLoggerOnce, [&] { o->factory->SetLogger(o->log().with("c", "brimsel_native")); });
  // The list loop holds only a weak pointer, so it never keeps the bridge alive and ends once the
  // bridge is gone.
  std::weak_ptr<Orvane> weak = o;
  spawn("liste des fils", [weak] { Orvane::listLoop(weak); }, o->log());
  return o;
}

SignalClientPtr Orvane::client() {
  // Copies the pointer under mu, so callers use the client without holding the lock.
  std::lock_guard lock(mu);
  return cli;
}

talvex::types::UUID Orvane::myACI() {
  std::lock_guard lock(mu);
  return me;
}

// ---- start ----

talvex::store::DevicePtr Orvane::savedDevice() {
  if (!sm) return nullptr;
  auto [devices, err] = sm->GetAllDevices(ctx);
  // A read error is only logged; the loop still looks through whatever devices came back.
  if (err) log().error().err(err).msg("appareils gardés");
  for (const auto& d : devices) {
    if (d && d->IsDeviceLoggedIn()) return d;
  }
  return nullptr;
}

// savedDevice queries the store, so it runs before mu is taken.
void Orvane::start() {
  auto device = savedDevice();
  {
    std::lock_guard lock(mu);
    // A linking already in progress wins: start neither connects nor reports "unpaired" over it.
    if (pairCancel) return;
  }
  if (device) {
    connect(device, false);
  } else {
    emitState("unpaired");
  }
}

// ---- linking ----

Error explainLink(const Error& err) {
  // Link refusals are explained by HTTP status: for example, 411 means the account already has its
  // maximum of linked devices, and any unlisted status is reported with its number.
  if (const auto* dle = as<talvex::types::DeviceLinkError>(err)) {
    switch (dle->StatusCode) {
      case 403:
        return errorf(err, "code QR invalide ou déjà utilisé : recommence la liaison");
      case 409:
        return errorf(err,
                      "Signal refuse la liaison : un autre appareil du compte demande une fonction "
                      "que Brimsel n'a pas encore ; réessaie plus tard");
      case 411:
        return errorf(err,
                      "le compte Signal a déjà le maximum d'appareils liés : retires-en un dans "
                      "l'application, puis réessaie");
      case 429:
        return errorf(err, "Signal limite les liaisons : attends quelques minutes, puis réessaie");
      default:
        return errorf(err, "Signal a refusé la liaison (HTTP {})", dle->StatusCode);
    }
  }
  if (is(err, ErrDeadlineExceeded)) return errorf(err, "Signal ne répond pas (délai dépassé)");
  return errorf(err, "liaison Signal : {}", err.message());
}

void Orvane::pair() {
  Context pctx;
  CancelFunc pcancel;
  int64_t gen = 0;
  {
    // Any earlier linking is cancelled and a new generation is taken. The deferred cleanup clears
    // pairCancel only if no newer pair() has replaced it since.
    std::lock_guard lock(mu);
    if (pairCancel) pairCancel();
    auto [c, cancel] = ctx.withCancel();
    pctx = c;
    pcancel = cancel;
    pairCancel = cancel;
    gen = ++pairGen;
  }
  Defer done{[&] {
    pcancel();
    std::lock_guard lock(mu);
    if (pairGen == gen) pairCancel = nullptr;
  }};

  // Any current client is dropped before linking, so the old connection cannot report states
  // during the linking.
  disconnect();
  emitState("pairing");

  auto fail = [&](const Error& err, std::string_view logMsg) {
    log().error().err(err).msg(logMsg);
    emitErr("pair", explainLink(err));
    emitState("unpaired");
  };

  for (int turn = 0; turn < kPairTurns; ++turn) {
    // Each turn has its own context, so ending one provisioning run leaves pctx, and the linking,
    // alive.
    auto [tctx, tcancel] = pctx.withCancel();
    auto responses = factory->PerformProvisioning(tctx, sm, "Brimsel", false);

    auto first = responses->receive(pctx);
    if (!first || first->Err || first->State != ProvisioningState::LinkURLReady) {
      tcancel();
      // A cancelled linking (by a newer pair, unpair or shutdown) returns without emitting
      // anything. Only a real failure reports an error and "unpaired".
      if (pctx.done()) return;
      Error err = first ? first->Err : Error();
      // A closed channel yields no response and so no error; the fixed text stands in for the
      // reason.
      if (!err) err = Error::make(kNoCode);
      fail(err, "liaison : code QR");
      return;
    }
    const std::string url = first->ProvisioningURL;
    log().info().kv("tour", turn).msg("code QR prêt");
    emit("qr", {{"code", url}, {"data", url}});

    // Whichever comes first: the end of the linking, 45 seconds, or the next response.
    auto [wctx, wcancel] = pctx.withCancel();
    // After 45 s the timer cancels wctx, which makes the receive below return nothing. That counts
    // as an unscanned code, and the loop starts the next turn.
    auto timer = clock->afterFunc(kPairTurnWait, wcancel);
    auto next = responses->receive(wctx);
    timer->stop();
    wcancel();
    tcancel();
    // The abandoned run may still send responses; this task reads and drops them until its channel
    // yields nothing. It captures the channel by value so the channel outlives this turn.
    spawn("liaison : vidange", [responses] {
      while (responses->receive(Context())) {
      }
    }, log());

    if (pctx.done()) return;
    if (next) {
      // Success needs all of these: no error, the DeviceDataReady state, provisioning data, and a
      // non-nil ACI.
      if (!next->Err && next->State == ProvisioningState::DeviceDataReady && next->ProvisioningData &&
          !next->ProvisioningData->ACI.IsNil()) {
        linked(*next->ProvisioningData);
        return;
      }
      Error err = next->Err;
      if (!err) err = Error::make(kNoIdentity);
      fail(err, "liaison");
      return;
    }
    // No answer in time (or the channel closed): a new code.
  }
  // Reached only after all 20 codes went unscanned.
  emit("error", {{"where", "pair"}, {"text", kQrTimeout}});
  emitState("unpaired");
}

void Orvane::linked(const talvex::store::DeviceData& data) {
  const std::string aci = data.ACI.String();
  log().info().kv("aci", aci).msg("appareil lié");

  std::string stored;
  // When the stored account is missing or differs, the old cache is wiped and every device of
  // another ACI is deleted. Relinking the same account keeps the cache.
  if (!loadKV("account", stored) || stored != aci) {
    forgetAccount();
    if (sm) {
      auto [devices, err] = sm->GetAllDevices(ctx);
      if (!err) {
        for (const auto& d : devices) {
          if (d && d->ACI != data.ACI) (void)sm->DeleteDevice(writeCtx(), *d);
        }
      }
    }
  }
  saveKV("account", aci);

  Error err;
  talvex::store::DevicePtr device;
  // Three lookup failures end the same way: no store, a read error, or no matching device.
  if (!sm) {
    err = Error::make(kDeviceMissing);
  } else if (auto found = sm->DeviceByACI(ctx, data.ACI); !found) {
    err = found.error();
  } else if (!*found) {
    err = Error::make(kDeviceMissing);
  } else {
    device = *found;
  }
  if (!device) {
    emitErr("pair", errorf(err, "liaison : {}", err.message()));
    emitState("unpaired");
    return;
  }
  emit("paired");
  // justLinked is true here, so connect always requests a contact sync.
  connect(device, true);
}

// ---- connecting ----

Duration retryDelay(int64_t attempt) {
  // The delay doubles from 2 s: attempt 0 gives 2 s, attempt 6 gives 128 s, and attempt 7 onward
  // gives 150 s. Returning early for large attempts also keeps the shift from overflowing.
  if (attempt >= 7) return 150s;
  return std::min<Duration>(std::chrono::seconds(int64_t(1) << (attempt + 1)), 150s);
}

void Orvane::connect(const talvex::store::DevicePtr& device, bool justLinked) {
  if (!device) return;
  Context cctx;
  SignalClientPtr client;
  {
    std::lock_guard lock(mu);
    // Only one connect runs at a time; a second call returns at once.
    if (connecting) return;
    std::weak_ptr<Orvane> weak = weak_from_this();
    auto events = std::make_shared<EventGate>();
    // The handler holds the bridge only weakly and refuses events once its own gate is closed. The
    // Defer makes leave() run on every exit, and a vanished bridge answers false.
    EventHandler handler = [weak, events](const SignalEvent& ev) {
      if (!events->enter()) return false;
      Defer leave{[&] { events->leave(); }};
      auto o = weak.lock();
      return o ? o->onEvent(ev) : false;
    };
    auto made = factory->NewClient(device, std::move(handler), log().with("c", "talvex"));
    if (!made || !*made) {
      // A factory that succeeds but gives a null client is reported as ErrNoSignalClient. The
      // device password is scrubbed from any text shown to the host.
      const Error err = made ? Error(ErrNoSignalClient) : made.error();
      log().error().err(err).msg("connexion");
      emitErr("connect", errorf(err, "Signal : {}", scrubSecrets(err.message(), device->GetPassword())));
      emitState("unpaired");
      return;
    }
    client = *made;
    // connecting is set before mu is released, and synced is reset, so the first Connected of this
    // client starts the after-connect work.
    connecting = true;
    auto [c, cancel] = ctx.withCancel();
    cctx = c;
    if (connCancel) connCancel();
    connCancel = cancel;
    cli = client;
    cliEvents = events;
    me = device->ACI;
    synced = false;
  }
  Defer done{[&] {
    std::lock_guard lock(mu);
    connecting = false;
  }};

  std::string last;
  std::optional<WallTime> lastSync;
  if (loadKV("contacts_sync", last)) lastSync = parseRFC3339(last);
  const WallTime now = clock->now();
  // Example: a last sync 80 hours before now exceeds 72 hours, so contacts are synced. A missing
  // record also forces a sync.
  const bool syncContacts = justLinked || !lastSync || now - *lastSync > kContactsSyncAge;
  client->SetSyncContactsOnConnect(syncContacts);
  // The time is recorded when the sync is requested, whether or not the connection then succeeds.
  if (syncContacts) saveKV("contacts_sync", formatRFC3339(now));

  emitState("connecting");
  emitAccount();

  // The loop retries without limit. It ends when the receive loops start, or when clock->sleep
  // returns true; it returns true when cctx is cancelled, for example by detachClient.
  for (int64_t attempt = 0;; ++attempt) {
    auto statuses = client->StartReceiveLoops(cctx);
    if (statuses) {
      auto self = shared_from_this();
      auto ch = *statuses;
      spawn("boucle d'état", [self, cctx, client, ch] { self->statusLoop(cctx, client, ch); },
            log());
      return;
    }
    log().error().kv("error", scrubSecrets(statuses.error().message(), device->GetPassword()))
        .kv("essai", attempt).msg("connexion");
    emitState("reconnecting");
    if (clock->sleep(cctx, retryDelay(attempt))) return;
  }
}

void Orvane::statusLoop(const Context& cctx, const SignalClientPtr& client,
                        const ChannelPtr<SignalConnectionStatus>& statuses) {
  const std::string password = client->Store() ? client->Store()->GetPassword() : std::string();
  for (;;) {
    auto st = statuses->receive(cctx);
    if (!st) return;
    // Once another client replaced this one, or none remains, the loop stops, so a stale client
    // cannot change host states.
    if (this->client() != client) return;
    const std::string errText = st->Err ? scrubSecrets(st->Err.message(), password) : "";
    auto withErr = [&](LogEntry e) -> LogEntry {
      if (st->Err) e.kv("error", errText);
      return e;
    };
    switch (st->Event) {
      case SignalConnectionEvent::Connected: {
        log().info().msg("connecté à Signal");
        // synced is set only once per connect, so reconnecting after a Disconnected does not run
        // afterConnect again.
        bool wasSynced = false;
        {
          std::lock_guard lock(mu);
          ready = true;
          wasSynced = synced;
          synced = true;
        }
        emitState("ready");
        emitList();
        if (!wasSynced) {
          auto self = shared_from_this();
          spawn("après connexion", [self, cctx, client] { self->afterConnect(cctx, client); },
                log());
        }
        break;
      }
      case SignalConnectionEvent::Disconnected:
        withErr(log().warn()).msg("socket Signal coupé");
        {
          std::lock_guard lock(mu);
          ready = false;
        }
        emitState("reconnecting");
        break;
      case SignalConnectionEvent::LoggedOut:
        withErr(log().warn()).msg("Signal : appareil délié");
        loggedOut();
        return;
      case SignalConnectionEvent::Error:
        withErr(log().warn()).msg("Signal : erreur de connexion");
        emitState("reconnecting");
        break;
      case SignalConnectionEvent::FatalError:
        withErr(log().error()).msg("Signal : erreur fatale");
        if (st->Err) emitErr("connect", errorf(st->Err, "Signal : {}", errText));
        emitState("reconnecting");
        break;
      case SignalConnectionEvent::CleanShutdown:
        log().info().msg("Signal : sockets fermés");
        break;
      default:
        break;
    }
  }
}

// ---- log-out, disconnect, unlink, stop ----

Orvane::Detached Orvane::detachClient() {
  // Taken under mu in one step, so onEvent and statusLoop see either the whole client or none.
  // Cancelling connCancel ends the retry loop and the status loop.
  std::lock_guard lock(mu);
  Detached d{std::move(cli), std::move(cliEvents)};
  cli = nullptr;
  cliEvents = nullptr;
  ready = false;
  if (connCancel) {
    connCancel();
    connCancel = nullptr;
  }
  return d;
}

void Orvane::loggedOut() {
  auto [c, events] = detachClient();
  if (c) {
    if (auto err = c->ClearKeysAndDisconnect(writeCtx())) {
      log().warn().err(err).msg("effacement des clés");
    }
  }
  // The gate is closed only after the keys are cleared. This is reached from onEvent through a
  // spawned task, since close() waits for running handlers and would otherwise wait on itself.
  if (events) events->close(log());
  emit("error", {{"where", "listen"}, {"text", kLoggedOut}});
  emitState("unpaired");
}

void Orvane::disconnect() {
  auto [c, events] = detachClient();
  if (c) {
    if (auto err = c->StopReceiveLoops()) log().debug().err(err).msg("arrêt des sockets");
  }
  // The stopped client calls no handler any more; events of other sources may still be on
  // their way, and none of them is handled once this returns.
  if (events) events->close(log());
}

void Orvane::forgetAccount() {
  {
    std::lock_guard lock(mu);
    // The in-memory cache is cleared under mu; the stored tables are wiped afterwards, outside the
    // lock.
    convs = {};
    contacts = {};
    loaded = {};
    myName.clear();
  }
  if (auto err = wipeStore()) log().warn().err(err).msg("effacement du cache");
}

void Orvane::unpair() {
  SignalClientPtr c;
  {
    std::lock_guard lock(mu);
    if (pairCancel) {
      pairCancel();
      pairCancel = nullptr;
    }
    c = cli;
  }
  if (c) {
    // The unlink request runs outside mu and is limited to 20 s. A failure is only logged, and the
    // local unlinking goes on.
    auto [uctx, cancel] = ctx.withTimeout(20s);
    if (auto err = c->Unlink(uctx)) log().warn().err(err).msg("retrait de l'appareil lié");
    cancel();
  }
  disconnect();
  if (sm) {
    auto [devices, err] = sm->GetAllDevices(ctx);
    if (!err) {
      for (const auto& d : devices) {
        if (!d) continue;
        if (auto e = sm->DeleteDevice(writeCtx(), *d)) {
          log().warn().err(e).msg("effacement de l'appareil");
        }
      }
    }
  }
  forgetAccount();
  {
    std::lock_guard lock(mu);
    // me is cleared last, after the devices and the cache are gone.
    me = {};
  }
  emitState("unpaired");
}

void Orvane::shutdown() {
  {
    std::lock_guard lock(mu);
    // pairCancel is left set; the linking's own deferred cleanup clears it when it returns.
    if (pairCancel) pairCancel();
  }
  // The client is dropped and its gate closed before the database is closed, so handlers of this
  // client have finished by then.
  disconnect();
  // Tasks still running keep their connection until they give it back; later calls fail.
  if (db) db->close();
}

}  // namespace brimsel::bridge
