// The linked account's life cycle: start, linking by QR code, connecting with retries, the
// connection states, log-out, unlinking.
#include <atomic>
#include <condition_variable>

#include "base/defer.h"
#include "orvane_fixture.h"

namespace brimsel::bridge::testing {
namespace {

using talvex::types::NewDeviceLinkError;
using talvex::types::ProvisioningResponse;
using talvex::types::ProvisioningState;

ProvisioningResponse urlResponse(const std::string& url) {
  ProvisioningResponse r;
  r.State = ProvisioningState::LinkURLReady;
  r.ProvisioningURL = url;
  return r;
}

ProvisioningResponse dataResponse(const talvex::store::DeviceData& d) {
  ProvisioningResponse r;
  r.State = ProvisioningState::DeviceDataReady;
  r.ProvisioningData = std::make_shared<talvex::store::DeviceData>(d);
  return r;
}

ProvisioningResponse errorResponse(Error err) {
  ProvisioningResponse r;
  r.State = ProvisioningState::Error;
  r.Err = std::move(err);
  return r;
}

std::string errorText(const std::vector<json>& errors, const std::string& where) {
  for (const auto& e : errors) {
    if (e["where"] == where) return e["text"];
  }
  return "<none>";
}

// With nothing stored, start() goes straight to "unpaired" and the factory never builds a client.
TEST_F(OrvaneTest, StartWithoutStoredDeviceIsUnpaired) {
  o_->start();
  EXPECT_EQ(states(), std::vector<std::string>{"unpaired"});
  EXPECT_TRUE(factory_->clients().empty());
}

TEST_F(OrvaneTest, StartSkipsDevicesThatCannotLogIn) {
  // Stored in this order; the first has no password, so the second is connected.
  storeDevice(deviceData(kAlice, ""));
  storeDevice(deviceData(kBob));
  ASSERT_EQ(storedDevices().size(), 2u);
  // The device without a password is passed over, so the client that connects belongs to the
  // second stored device. Only its ACI reaches myACI() and the account event.
  auto c = startConnected();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Store()->ACI, kBob);
  EXPECT_EQ(o_->myACI(), kBob);
  EXPECT_EQ(states(), std::vector<std::string>{"connecting"});
  // Exactly one account event is sent, and its id is the ACI of the device that connected.
  auto account = named("account");
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0], (json{{"ev", "account"},
                              {"service", "signal"},
                              {"name", "+33612345678"},
                              {"id", kBob.String()},
                              {"email", ""}}));
}

TEST_F(OrvaneTest, PairingShowsCodeThenConnectsTheLinkedDevice) {
  // pair() runs in a background task so the test thread stays free to feed responses into the
  // linking channel and to wait on events.
  task([o = o_] { o->pair(); });
  // awaitLinking(n) waits until the factory has started its n-th linking run and returns it. Its
  // channel is the one pair() reads.
  auto link = factory_->awaitLinking(1);
  ASSERT_TRUE(link);
  // Every QR event carries the provisioning URL twice, as "code" and as "data".
  ASSERT_TRUE(link->ch->trySend(urlResponse("sgnl://linkdevice?uuid=abc")));
  ASSERT_TRUE(awaitCount("qr", 1));
  EXPECT_EQ(named("qr")[0], (json{{"ev", "qr"},
                                  {"code", "sgnl://linkdevice?uuid=abc"},
                                  {"data", "sgnl://linkdevice?uuid=abc"}}));
  EXPECT_TRUE(log_->contains("code QR prêt"));

  // The phone confirms: the client stored the device before answering.
  const auto data = deviceData(kAlice);
  storeDevice(data);
  ASSERT_TRUE(link->ch->trySend(dataResponse(data)));
  ASSERT_TRUE(awaitState("connecting"));
  auto c = factory_->lastClient();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Store()->ACI, kAlice);
  // A fresh link makes the client sync contacts on connect. It also stamps "contacts_sync" with
  // the current fake time, which the 72-hour check further down reads.
  EXPECT_EQ(c->calls().syncContactsOnConnect, true);  // just linked: ask for contacts
  EXPECT_EQ(count("paired"), 1u);
  EXPECT_TRUE(link->ctx.done());  // the linking run was ended

  std::string account;
  // The "account" key records the linked ACI. Later links compare against it to decide whether the
  // cache belongs to another account.
  EXPECT_TRUE(o_->loadKV("account", account));
  EXPECT_EQ(account, kAlice.String());
  std::string synced;
  EXPECT_TRUE(o_->loadKV("contacts_sync", synced));
  EXPECT_EQ(parseRFC3339(synced), clock_->now());

  // Wait until the client exposes its status stream before pushing into it, so the Connected event
  // is not pushed ahead of the subscriber.
  ASSERT_TRUE(waitUntil([&] { return c->statuses() != nullptr; }));
  c->push(SignalConnectionEvent::Connected);
  ASSERT_TRUE(awaitState("ready"));
  // The host sees pairing, connecting, ready, with no "unpaired" step between linking and
  // connecting.
  EXPECT_EQ(states(), (std::vector<std::string>{"pairing", "connecting", "ready"}));
  EXPECT_EQ(count("error"), 0u);
}

TEST_F(OrvaneTest, PairingWhileConnectedStopsTheClientWithoutUnpaired) {
  storeDevice(deviceData(kAlice));
  auto c = startConnected();
  ASSERT_TRUE(c);
  // Startup events are cleared, so the state list below holds only what pair() produced.
  clearEvents();
  task([o = o_] { o->pair(); });
  ASSERT_TRUE(factory_->awaitLinking(1));
  ASSERT_TRUE(awaitState("pairing"));
  // The running client is stopped once and dropped before linking. The only state emitted is
  // "pairing".
  EXPECT_EQ(c->calls().stops, 1);
  EXPECT_EQ(o_->client(), nullptr);
  EXPECT_EQ(states(), std::vector<std::string>{"pairing"});
}

TEST_F(OrvaneTest, UnscannedCodeGivesUpAfterTwentyTurnsOf45Seconds) {
  // With autoURL set, the fake factory answers each run by itself, appending the run number. So
  // the 20th code ends in "n=20".
  factory_->autoURL = "sgnl://linkdevice?n=";
  task([o = o_] { o->pair(); });
  // Each turn: a QR code appears, two sleepers are parked on the fake clock, then 45s pass. That
  // ends the code's lifetime and starts the next linking run.
  for (size_t turn = 1; turn <= 20; ++turn) {
    ASSERT_TRUE(awaitCount("qr", turn)) << turn;
    // The list loop sleeps too: wait for it and the turn's timer.
    ASSERT_TRUE(clock_->awaitWaiters(2)) << turn;
    EXPECT_EQ(count("error"), 0u);
    // After the 20th turn, pair() gives up instead of starting a 21st run. This is why linkings()
    // is exactly 20.
    clock_->advance(45s);
  }
  ASSERT_TRUE(awaitState("unpaired"));
  auto codes = events();
  std::vector<WallTime> at;
  // Collects the fake-clock time of every QR event. The 19 gaps between the 20 codes must each be
  // exactly 45s.
  for (const auto& c : codes) {
    if (c.ev["ev"] == "qr") at.push_back(c.at);
  }
  ASSERT_EQ(at.size(), 20u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 45s) << i;
  EXPECT_EQ(named("qr")[19]["code"], "sgnl://linkdevice?n=20");
  EXPECT_EQ(factory_->linkings(), 20u);
  auto errors = named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["where"], "pair");
  EXPECT_EQ(errors[0]["text"], "le code QR n'a pas été scanné à temps : recommence la liaison");
  EXPECT_EQ(states().back(), "unpaired");
  // Every run's context was ended.
  for (size_t i = 0; i < 20; ++i) EXPECT_TRUE(factory_->linking(i)->ctx.done()) << i;
}

// Each refusal maps to a French message. Link errors are recognised by HTTP status even when
// wrapped. Deadline errors get their own text, other errors are prefixed, and a null Error stands
// for a confirmation without an identity.
TEST_F(OrvaneTest, RefusedLinksAreExplainedInFrench) {
  struct Case {
    Error err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {NewDeviceLinkError(403, "Forbidden"),
       "code QR invalide ou déjà utilisé : recommence la liaison"},
      {NewDeviceLinkError(409, "Conflict"),
       "Signal refuse la liaison : un autre appareil du compte demande une fonction que Brimsel "
       "n'a pas encore ; réessaie plus tard"},
      {NewDeviceLinkError(411, "Length Required"),
       "le compte Signal a déjà le maximum d'appareils liés : retires-en un dans l'application, "
       "puis réessaie"},
      {NewDeviceLinkError(429, "Too Many Requests"),
       "Signal limite les liaisons : attends quelques minutes, puis réessaie"},
      {NewDeviceLinkError(500, "Internal Server Error"), "Signal a refusé la liaison (HTTP 500)"},
      {wrap("failed to link", NewDeviceLinkError(403, "Forbidden")),
       "code QR invalide ou déjà utilisé : recommence la liaison"},
      {wrap("failed to read", Error(ErrDeadlineExceeded)), "Signal ne répond pas (délai dépassé)"},
      {newError("websocket closed"), "liaison Signal : websocket closed"},
      {Error(), "liaison Signal : le téléphone n'a pas envoyé l'identité du compte"},
  };
  // The factory keeps every run across cases, so run counts them and awaitLinking(++run) picks
  // this case's run.
  size_t run = 0;
  for (const auto& c : cases) {
    clearEvents();
    task([o = o_] { o->pair(); });
    auto link = factory_->awaitLinking(++run);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->ch->trySend(urlResponse("sgnl://x")));
    ASSERT_TRUE(awaitCount("qr", 1));
    // A refusal after the code, or (no error) a confirmation without the account's identity.
    ASSERT_TRUE(link->ch->trySend(c.err ? errorResponse(c.err) : dataResponse({})));
    // Every case ends in "unpaired" with no client built, whatever the refusal.
    ASSERT_TRUE(awaitState("unpaired")) << c.text;
    EXPECT_EQ(errorText(named("error"), "pair"), c.text);
    EXPECT_EQ(states(), (std::vector<std::string>{"pairing", "unpaired"}));
    EXPECT_TRUE(factory_->clients().empty());
  }
}

TEST_F(OrvaneTest, LinkingThatNeverGivesACodeFails) {
  // The channel closes without any response, then a run answers with an error at once.
  task([o = o_] { o->pair(); });
  auto link = factory_->awaitLinking(1);
  ASSERT_TRUE(link);
  // Closing the channel before any URL makes pair() report that no code was given, and log it.
  link->ch->close();
  ASSERT_TRUE(awaitState("unpaired"));
  EXPECT_EQ(errorText(named("error"), "pair"),
            "liaison Signal : le serveur de Signal n'a pas donné de code");
  EXPECT_TRUE(log_->contains("liaison : code QR"));

  clearEvents();
  task([o = o_] { o->pair(); });
  link = factory_->awaitLinking(2);
  ASSERT_TRUE(link);
  // An error as the first response fails the run before any QR event is sent.
  ASSERT_TRUE(link->ch->trySend(errorResponse(NewDeviceLinkError(429, "slow down"))));
  ASSERT_TRUE(awaitState("unpaired"));
  EXPECT_EQ(errorText(named("error"), "pair"),
            "Signal limite les liaisons : attends quelques minutes, puis réessaie");
  EXPECT_EQ(count("qr"), 0u);
}

// A second pair() ends the first run's context without reporting an error. Each call emits its own
// "pairing" state.
TEST_F(OrvaneTest, ANewPairCancelsTheRunningOneSilently) {
  task([o = o_] { o->pair(); });
  auto first = factory_->awaitLinking(1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->ch->trySend(urlResponse("sgnl://first")));
  ASSERT_TRUE(awaitCount("qr", 1));

  task([o = o_] { o->pair(); });
  auto second = factory_->awaitLinking(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(waitUntil([&] { return first->ctx.done(); }));
  ASSERT_TRUE(second->ch->trySend(urlResponse("sgnl://second")));
  ASSERT_TRUE(awaitCount("qr", 2));
  EXPECT_EQ(named("qr")[1]["code"], "sgnl://second");
  EXPECT_EQ(count("error"), 0u);
  EXPECT_EQ(states(), (std::vector<std::string>{"pairing", "pairing"}));
  // The newer run still owns the cancel function: unpair ends it.
  o_->unpair();
  EXPECT_TRUE(waitUntil([&] { return second->ctx.done(); }));
  EXPECT_EQ(count("error"), 0u);
}

// The stored "account" is the former account and the new link is a different ACI. Messages,
// conversations, contacts, the in-memory maps and the other device must all go.
TEST_F(OrvaneTest, LinkingAnotherAccountEmptiesTheCacheAndOtherDevices) {
  // The cache and the device of a former account.
  storeDevice(deviceData(kBob));
  o_->saveKV("account", kBob.String());
  execSql("INSERT INTO brimsel_msg (id, conv, time, data) VALUES ('m1', 'c', 1, '{}')");
  convState st;
  st.Name = "ancien";
  st.LastTime = 5;
  // The conversation is placed both in the in-memory map and in the table, so the purge must clear
  // both.
  o_->convs["c"] = st;
  o_->saveConv("c", st);
  o_->contacts["x"] = contact{"Xavier"};
  o_->saveContact("x", contact{"Xavier"});

  task([o = o_] { o->pair(); });
  auto link = factory_->awaitLinking(1);
  ASSERT_TRUE(link->ch->trySend(urlResponse("sgnl://x")));
  ASSERT_TRUE(awaitCount("qr", 1));
  const auto data = deviceData(kAlice);
  // The device is stored before the confirmation, as the client does. Pairing looks it up by the
  // confirmed ACI.
  storeDevice(data);
  ASSERT_TRUE(link->ch->trySend(dataResponse(data)));
  // Waiting for "paired" is enough: the purge and the new "account" value are in place by then.
  ASSERT_TRUE(awaitCount("paired", 1));

  EXPECT_EQ(rows("brimsel_msg"), 0);
  EXPECT_EQ(rows("brimsel_conv"), 0);
  EXPECT_EQ(rows("brimsel_contact"), 0);
  EXPECT_EQ(storedDevices(), std::vector<std::string>{kAlice.String()});
  std::string account;
  EXPECT_TRUE(o_->loadKV("account", account));
  EXPECT_EQ(account, kAlice.String());
  // convs and contacts are read under mu. The guard is held to the end of the test.
  std::lock_guard lock(o_->mu);
  EXPECT_TRUE(o_->convs.empty());
  EXPECT_TRUE(o_->contacts.empty());
}

// The stored "account" equals the newly linked ACI, so the conversation row survives the link.
TEST_F(OrvaneTest, LinkingTheSameAccountAgainKeepsTheCache) {
  o_->saveKV("account", kAlice.String());
  convState st;
  st.LastTime = 5;
  o_->convs["c"] = st;
  o_->saveConv("c", st);
  task([o = o_] { o->pair(); });
  auto link = factory_->awaitLinking(1);
  ASSERT_TRUE(link->ch->trySend(urlResponse("sgnl://x")));
  ASSERT_TRUE(awaitCount("qr", 1));
  const auto data = deviceData(kAlice);
  storeDevice(data);
  ASSERT_TRUE(link->ch->trySend(dataResponse(data)));
  ASSERT_TRUE(awaitCount("paired", 1));
  EXPECT_EQ(rows("brimsel_conv"), 1);
}

TEST_F(OrvaneTest, LinkedDeviceMissingFromTheStoreFails) {
  task([o = o_] { o->pair(); });
  auto link = factory_->awaitLinking(1);
  ASSERT_TRUE(link->ch->trySend(urlResponse("sgnl://x")));
  ASSERT_TRUE(awaitCount("qr", 1));
  // The confirmation names an ACI absent from the device store. Pairing fails and never emits
  // "paired".
  ASSERT_TRUE(link->ch->trySend(dataResponse(deviceData(kAlice))));  // never stored
  ASSERT_TRUE(awaitState("unpaired"));
  EXPECT_EQ(errorText(named("error"), "pair"), "liaison : appareil introuvable dans la base");
  EXPECT_EQ(count("paired"), 0u);
}

TEST_F(OrvaneTest, FailedStartsAreRetriedAfterGrowingWaitsCappedAt150s) {
  storeDevice(deviceData(kAlice));
  // Every client the factory builds fails its first nine start() calls, so the tenth attempt
  // succeeds.
  factory_->configure = [](FakeClient& c) { c.failStarts = 9; };
  task([o = o_] { o->start(); });
  ASSERT_TRUE(waitUntil([&] { return factory_->lastClient() != nullptr; }));
  auto c = factory_->lastClient();
  // The delay after each failure doubles from 2s and is capped at 150s: 2, 4, …, 128, then 150 for
  // the eighth and ninth waits.
  const std::vector<int> waits = {2, 4, 8, 16, 32, 64, 128, 150, 150};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(waitUntil([&] { return c->calls().starts.size() == i + 1; })) << i;
    ASSERT_TRUE(clock_->awaitWaiters(2)) << i;  // the list loop and the retry
    // Advancing one second short of the delay must not trigger a retry. The last second then
    // releases it, which pins each delay exactly.
    clock_->advance(std::chrono::seconds(waits[i]) - 1s);
    EXPECT_EQ(c->calls().starts.size(), i + 1) << "retried too early after attempt " << i;
    clock_->advance(1s);
  }
  ASSERT_TRUE(waitUntil([&] { return c->calls().starts.size() == 10; }));
  const auto starts = c->calls().starts;
  for (size_t i = 0; i < waits.size(); ++i) {
    // The start timestamps come from the fake clock, so each gap equals the delay with no slack.
    EXPECT_EQ(starts[i + 1] - starts[i], std::chrono::seconds(waits[i])) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return c->statuses() != nullptr; }));
  auto st = states();
  EXPECT_EQ(st.front(), "connecting");
  // Each of the nine failures is reported to the host as "reconnecting".
  EXPECT_EQ(std::count(st.begin(), st.end(), "reconnecting"), 9);
  EXPECT_TRUE(log_->contains("essai=8"));
  // The retry delays themselves, further out.
  EXPECT_EQ(retryDelay(0), 2s);
  EXPECT_EQ(retryDelay(6), 128s);
  EXPECT_EQ(retryDelay(7), 150s);
  // retryDelay(n) doubles from 2s: n=6 gives 128s, and n=7 would give 256s but is capped at 150s.
  // A huge attempt count still yields 150s.
  EXPECT_EQ(retryDelay(1000), 150s);
}

TEST_F(OrvaneTest, RetryEndsWhenTheConnectionIsDropped) {
  storeDevice(deviceData(kAlice));
  // A hundred failures keep the client from ever starting during this test, so only the retry loop
  // runs.
  factory_->configure = [](FakeClient& c) { c.failStarts = 100; };
  task([o = o_] { o->start(); });
  ASSERT_TRUE(waitUntil([&] {
    auto c = factory_->lastClient();
    return c && !c->calls().starts.empty();
  }));
  ASSERT_TRUE(clock_->awaitWaiters(2));
  o_->disconnect();
  // The retry's sleep ends with the connection's context: only the list loop still waits.
  ASSERT_TRUE(waitUntil([&] { return clock_->waiters() == 1; }));
  // Ten minutes outruns any delay. No second start shows that the retry loop ended instead of just
  // sleeping longer.
  clock_->advance(10min);
  EXPECT_EQ(factory_->lastClient()->calls().starts.size(), 1u);
  // The connecting flag is cleared once the abandoned retry loop returns.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(o_->mu);
    return !o_->connecting;
  }));
}

TEST_F(OrvaneTest, ConnectionStatusesBecomeHostStates) {
  auto device = deviceData(kAlice, "hunter2-password");
  storeDevice(device);
  auto c = startConnected();
  ASSERT_TRUE(c);
  clearEvents();

  c->push(SignalConnectionEvent::Connected);
  ASSERT_TRUE(awaitState("ready"));
  // Reaching "ready" also sends the conversation list once.
  ASSERT_TRUE(awaitCount("conversations", 1));  // the list is sent on "ready"
  {
    std::lock_guard lock(o_->mu);
    EXPECT_TRUE(o_->ready);
  }
  // Disconnected maps to "reconnecting" and clears the ready flag.
  c->push(SignalConnectionEvent::Disconnected, newError("read: EOF"));
  ASSERT_TRUE(awaitState("reconnecting", 1));
  {
    std::lock_guard lock(o_->mu);
    EXPECT_FALSE(o_->ready);
  }
  c->push(SignalConnectionEvent::Connected);
  ASSERT_TRUE(awaitState("ready", 2));
  // An Error status also maps to "reconnecting", but unlike Disconnected it leaves the ready flag
  // as it was.
  c->push(SignalConnectionEvent::Error, newError("ping timeout"));
  ASSERT_TRUE(awaitState("reconnecting", 2));
  {
    std::lock_guard lock(o_->mu);
    EXPECT_TRUE(o_->ready);  // left as it was
  }
  c->push(SignalConnectionEvent::None);
  c->push(SignalConnectionEvent::CleanShutdown);
  // None, CleanShutdown and an out-of-range value such as 42 add no state. This is why the state
  // list below has five entries.
  c->push(static_cast<SignalConnectionEvent>(42));
  // A fatal error is reported, without the credentials the transport may have put in it.
  c->push(SignalConnectionEvent::FatalError,
          Error::make("dial wss://" + kAlice.String() +
                      ".2:hunter2-password@chat.signal.org/v1/websocket/: 403 (password "
                      "hunter2-password)"));
  // The fatal error is the third "reconnecting". Its text is reported under "connect" after
  // scrubbing: the user part before "@" leaves the URL, and the device password becomes "***".
  ASSERT_TRUE(awaitState("reconnecting", 3));
  const auto text = errorText(named("error"), "connect");
  EXPECT_EQ(text,
            "Signal : dial wss://chat.signal.org/v1/websocket/: 403 (password ***)");
  EXPECT_EQ(states(), (std::vector<std::string>{"ready", "reconnecting", "ready", "reconnecting",
                                                "reconnecting"}));
  EXPECT_TRUE(log_->contains("Signal : sockets fermés"));
  // Every log line is checked, so the password may not leak through any logging path either.
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.find("hunter2-password"), std::string::npos) << line;
  }
  // The after-connect work ran for the first "ready" only.
  ASSERT_TRUE(waitUntil([&] { return c->calls().contactLookups.size() >= 1; }));
  EXPECT_EQ(c->calls().contactLookups.size(), 1u);
}

// A LoggedOut status clears the client's keys once, drops the client and goes to "unpaired". The
// cached conversation and the "account" key stay.
TEST_F(OrvaneTest, ServiceLogOutClearsKeysAndKeepsTheCache) {
  storeDevice(deviceData(kAlice));
  o_->saveKV("account", kAlice.String());
  convState st;
  st.LastTime = 5;
  o_->saveConv("c", st);
  auto c = startConnected();
  ASSERT_TRUE(c);
  c->push(SignalConnectionEvent::Connected);
  ASSERT_TRUE(awaitState("ready"));
  c->push(SignalConnectionEvent::LoggedOut, newError("403"));
  ASSERT_TRUE(awaitState("unpaired"));
  EXPECT_EQ(errorText(named("error"), "listen"),
            "Signal a délié Brimsel : refais la liaison avec le code QR");
  EXPECT_EQ(c->calls().clears, 1);
  EXPECT_EQ(o_->client(), nullptr);
  EXPECT_EQ(rows("brimsel_conv"), 1);
  std::string account;
  EXPECT_TRUE(o_->loadKV("account", account));
}

TEST_F(OrvaneTest, LogOutEventFromTheClientEndsTheConnection) {
  storeDevice(deviceData(kAlice));
  auto c = startConnected();
  ASSERT_TRUE(c);
  // The handler accepts the LoggedOut event (returns true), with the same outcome as the status
  // path.
  EXPECT_TRUE(c->handler()(talvex::events::LoggedOut{newError("gone")}));
  ASSERT_TRUE(awaitState("unpaired"));
  EXPECT_EQ(c->calls().clears, 1);
  EXPECT_EQ(errorText(named("error"), "listen"),
            "Signal a délié Brimsel : refais la liaison avec le code QR");
}

// unpair() unlinks and stops the client once each, then deletes the stored devices. It empties the
// message and key-value tables, resets myACI, and emits only "unpaired".
TEST_F(OrvaneTest, UnpairUnlinksDeletesDevicesAndEmptiesTheCache) {
  storeDevice(deviceData(kAlice));
  o_->saveKV("account", kAlice.String());
  execSql("INSERT INTO brimsel_msg (id, conv, time, data) VALUES ('m1', 'c', 1, '{}')");
  auto c = startConnected();
  ASSERT_TRUE(c);
  clearEvents();
  o_->unpair();
  EXPECT_EQ(c->calls().unlinks, 1);
  EXPECT_EQ(c->calls().stops, 1);
  EXPECT_TRUE(storedDevices().empty());
  EXPECT_EQ(rows("brimsel_msg"), 0);
  EXPECT_EQ(rows("brimsel_kv"), 0);
  EXPECT_TRUE(o_->myACI().IsNil());
  EXPECT_EQ(states(), std::vector<std::string>{"unpaired"});
}

TEST_F(OrvaneTest, UnpairWithoutClientStillForgetsEverything) {
  storeDevice(deviceData(kAlice, ""));  // cannot log in: never connected
  o_->contacts["x"] = contact{"Xavier"};
  o_->saveContact("x", contact{"Xavier"});
  // No client exists, so nothing is unlinked or stopped, yet devices, contacts and the in-memory
  // map are still emptied.
  o_->unpair();
  EXPECT_TRUE(storedDevices().empty());
  EXPECT_EQ(rows("brimsel_contact"), 0);
  EXPECT_EQ(states(), std::vector<std::string>{"unpaired"});
  std::lock_guard lock(o_->mu);
  EXPECT_TRUE(o_->contacts.empty());
}

TEST_F(OrvaneTest, AFailedUnlinkDoesNotStopUnpairing) {
  storeDevice(deviceData(kAlice));
  // The unlink request fails. unpair() logs it and carries on deleting devices and going to
  // "unpaired".
  factory_->configure = [](FakeClient& c) { c.unlinkError = newError("HTTP 500"); };
  auto c = startConnected();
  ASSERT_TRUE(c);
  o_->unpair();
  EXPECT_TRUE(log_->contains("retrait de l'appareil lié"));
  EXPECT_TRUE(storedDevices().empty());
  EXPECT_EQ(states().back(), "unpaired");
}

TEST_F(OrvaneTest, StartDoesNotConnectWhileLinking) {
  storeDevice(deviceData(kAlice));
  task([o = o_] { o->pair(); });
  ASSERT_TRUE(factory_->awaitLinking(1));
  // start() is called while a linking run is active, and must build no client.
  o_->start();
  EXPECT_TRUE(factory_->clients().empty());
}

TEST_F(OrvaneTest, ContactsAreAskedForAgainOnlyAfter72Hours) {
  storeDevice(deviceData(kAlice));
  // A stamp 71h old is under the 72h threshold, so the client is not asked to sync contacts.
  o_->saveKV("contacts_sync", formatRFC3339(clock_->now() - 71h));
  auto c = startConnected();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->calls().syncContactsOnConnect, false);
  o_->disconnect();

  // A stamp 73h old is past the threshold. The second connection must ask for contacts and then
  // rewrite the stamp to now.
  o_->saveKV("contacts_sync", formatRFC3339(clock_->now() - 73h));
  task([o = o_] { o->start(); });
  ASSERT_TRUE(waitUntil([&] { return factory_->clients().size() == 2; }));
  auto c2 = factory_->lastClient();
  // syncContactsOnConnect stays empty until the client is told, so has_value() shows that the
  // decision was made.
  ASSERT_TRUE(waitUntil([&] { return c2->calls().syncContactsOnConnect.has_value(); }));
  EXPECT_EQ(c2->calls().syncContactsOnConnect, true);
  // Stored once the client was told.
  EXPECT_TRUE(waitUntil([&] {
    std::string stamp;
    return o_->loadKV("contacts_sync", stamp) && parseRFC3339(stamp) == clock_->now();
  }));
}

TEST_F(OrvaneTest, NoClientInThisBuildIsReported) {
  storeDevice(deviceData(kAlice));
  // The factory returns ErrNoSignalClient for every client it would build. start() reports it
  // under "connect", ends in "unpaired", and leaves connecting false.
  factory_->newClientError = Error(ErrNoSignalClient);
  o_->start();
  EXPECT_EQ(states(), std::vector<std::string>{"unpaired"});
  EXPECT_EQ(errorText(named("error"), "connect"), "Signal : no Signal client in this build");
  std::lock_guard lock(o_->mu);
  EXPECT_FALSE(o_->connecting);
}

// A text message of bob's, as the client delivers it.
talvex::events::ChatEvent bobSays(const std::string& body) {
  talvex::events::ChatEvent ev;
  ev.Info.Sender = kBob;
  ev.Info.ChatID = kBob.String();
  signalservice::DataMessage dm;
  dm.set_timestamp(7000);
  dm.set_body(body);
  ev.Event = dm;
  return ev;
}

// Once unpairing has returned, an event that a dropped client still delivers (a late identity
// notice, a contact list, a message) is refused and writes nothing into the emptied cache.
TEST_F(OrvaneTest, EventsOfADroppedClientAreRefused) {
  // A contact record for the contact-list case. If accepted, it would land in the contacts table.
  talvex::types::Recipient bob;
  bob.ACI = kBob;
  bob.ContactName = "Bob";
  const struct {
    const char* name;
    SignalEvent ev;
  } cases[] = {
      {"a message", bobSays("encore là ?")},
      {"an identity change", talvex::events::IdentityChange{talvex::types::NewACIServiceID(kBob)}},
      {"a contact list", talvex::events::ContactList{{bob}, true}},
  };
  storeDevice(deviceData(kAlice));
  o_->saveKV("account", kAlice.String());
  auto c = startConnected();
  ASSERT_TRUE(c);
  // The handler is copied before unpair(), so it can still be invoked after the client it belongs
  // to is dropped.
  const EventHandler handler = c->handler();
  o_->unpair();
  clearEvents();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A refused event makes the handler return false, and nothing reaches the tables, the host
    // events or the maps.
    EXPECT_FALSE(handler(tc.ev));
    EXPECT_EQ(rows("brimsel_msg"), 0);
    EXPECT_EQ(rows("brimsel_contact"), 0);
    EXPECT_EQ(rows("brimsel_conv"), 0);
  }
  EXPECT_TRUE(events().empty());
  std::lock_guard lock(o_->mu);
  EXPECT_TRUE(o_->convs.empty());
  EXPECT_TRUE(o_->contacts.empty());
}

// An event being handled when unpairing begins is waited for: it ends before the cache is
// emptied, so that what it stored goes with the rest.
TEST_F(OrvaneTest, UnpairingWaitsForTheEventBeingHandled) {
  storeDevice(deviceData(kAlice));
  o_->saveKV("account", kAlice.String());
  auto c = startConnected();
  ASSERT_TRUE(c);
  // A gate that parks the message handler inside the link-preview hook: inside tells the test that
  // the handler entered, and release lets it continue.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    void letGo() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  // The link preview is asked for before the message is stored.
  o_->hooks.linkPreview = [hold](const signalservice::DataMessage&) -> std::optional<LinkPreview> {
    // The hook blocks here, with the handler's work unfinished, until letGo() sets release.
    std::unique_lock lock(hold->mu);
    hold->inside = true;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->release; });
    return std::nullopt;
  };
  // Releasing on every exit, including a failed ASSERT, keeps the parked handler task from
  // blocking the fixture's teardown.
  Defer finally{[hold] { hold->letGo(); }};
  auto handled = std::make_shared<std::atomic<bool>>(false);
  auto unpaired = std::make_shared<std::atomic<bool>>(false);
  task([handler = c->handler(), handled] {
    (void)handler(bobSays("dernier message"));
    *handled = true;
  });
  {
    // Waits at most 5s for the handler to reach the hook, so unpairing starts while the event is
    // mid-handling.
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, 5s, [&] { return hold->inside; }));
  }
  // unpair() runs in its own task because it is expected to block until the parked event finishes.
  task([o = o_, unpaired] {
    o->unpair();
    *unpaired = true;
  });
  EXPECT_TRUE(waitUntil([&] { return log_->contains("attente des événements du client arrêté"); }))
      << "unpairing did not wait for the event";
  // While the handler is held, unpair() must not have returned.
  EXPECT_FALSE(unpaired->load()) << "unpairing ended while the event was being handled";
  hold->letGo();
  ASSERT_TRUE(waitUntil([&] { return handled->load() && unpaired->load(); }));
  // The message the handler stored after release is gone: the purge ran after the event ended.
  EXPECT_EQ(rows("brimsel_msg"), 0);
  EXPECT_EQ(rows("brimsel_conv"), 0);
  std::lock_guard lock(o_->mu);
  EXPECT_TRUE(o_->convs.empty());
}

// The refreshes of a client read with the lock released and keep what they read under it: by
// then the client may have been dropped, and what it read is not kept.
TEST_F(OrvaneTest, WhatADroppedClientReadIsNotKept) {
  // Only an identifier for the fake client's group map. Its content does not matter here.
  const std::string groupID = "Z3JvdXBlLWRlLXRlc3QtZGUtdHJlbnRlLWRldXgtb2M=";
  storeDevice(deviceData(kAlice));
  o_->saveKV("account", kAlice.String());
  auto c = startConnected();
  ASSERT_TRUE(c);
  talvex::types::Recipient bob;
  bob.ACI = kBob;
  bob.ContactName = "Bob";
  talvex::types::Recipient me;
  me.ACI = kAlice;
  me.Profile.Name = "Alice";
  {
    // The fake client's maps are filled under the client's own mutex, which the refresh calls also
    // take when reading.
    std::lock_guard lock(c->mutex());
    talvex::types::Group g;
    g.GroupIdentifier = groupID;
    g.Title = "Groupe";
    g.Revision = 1;
    g.Members.push_back(talvex::types::GroupMember{kAlice});
    c->groups[groupID] = g;
    c->contactsByACI[kAlice] = me;
    c->allContacts = {bob};
  }
  // A pointer to the client is kept past unpair(). The refreshes below act on a client that is no
  // longer current.
  const SignalClientPtr dropped = c;
  o_->unpair();
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"a group", [&] { EXPECT_FALSE(o_->refreshGroup(o_->ctx, dropped, groupID, 0)); }},
      {"the account's own profile", [&] { o_->refreshMe(o_->ctx, dropped); }},
      {"the known contacts", [&] { o_->refreshKnownContacts(o_->ctx, dropped); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.run();
    EXPECT_EQ(rows("brimsel_conv"), 0);
    EXPECT_EQ(rows("brimsel_contact"), 0);
  }
  std::lock_guard lock(o_->mu);
  EXPECT_TRUE(o_->convs.empty());
  EXPECT_TRUE(o_->contacts.empty());
  // refreshMe read the account's profile name, but as the client was dropped, myName stays empty.
  EXPECT_TRUE(o_->myName.empty());
}

// scrubSecrets removes the user information (everything up to "@") from URL authorities of any
// scheme. An optional second argument names a secret replaced by "***" at each occurrence.
TEST(ScrubSecrets, TakesOutUserInformationAndTheSecret) {
  EXPECT_EQ(scrubSecrets("dial wss://u.1:pw@host:443/x?y failed"), "dial wss://host:443/x?y failed");
  // An "@" after the host, in the path, is left alone.
  EXPECT_EQ(scrubSecrets("GET https://host/a@b"), "GET https://host/a@b");
  // Each URL in a string is scrubbed on its own, including one without a path.
  EXPECT_EQ(scrubSecrets("a https://x@y/ and http://p:q@r"), "a https://y/ and http://r");
  EXPECT_EQ(scrubSecrets("token=abc abc", "abc"), "token=*** ***");
  EXPECT_EQ(scrubSecrets("plain text"), "plain text");
}

TEST(RFC3339, RoundTripsAndReadsOffsets) {
  const WallTime t = WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::microseconds(120);
  // 120 microseconds prints as ".00012": trailing zeros are trimmed. A whole second prints no
  // fraction at all.
  EXPECT_EQ(formatRFC3339(t), "2023-11-14T22:13:20.00012Z");
  EXPECT_EQ(parseRFC3339(formatRFC3339(t)), t);
  EXPECT_EQ(formatRFC3339(WallTime(std::chrono::seconds(1'700'000'000))), "2023-11-14T22:13:20Z");
  // 23:13:20 at +01:00 is 22:13:20Z, the same instant as the value formatted above.
  EXPECT_EQ(parseRFC3339("2023-11-14T23:13:20+01:00"), WallTime(std::chrono::seconds(1'700'000'000)));
  // 22:13:20 at -00:30 is 22:43:20 UTC, which is 1800 seconds after 1'700'000'000, plus the half
  // second.
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20.5-00:30"),
            WallTime(std::chrono::seconds(1'700'001'800)) + std::chrono::milliseconds(500));
  // Dates a 64-bit nanosecond count cannot hold (with room to subtract from today) read as unknown.
  EXPECT_FALSE(parseRFC3339("0001-01-01T00:00:00Z"));
  EXPECT_FALSE(parseRFC3339("9999-12-31T23:59:59Z"));
  // A date well inside the representable range still parses exactly.
  EXPECT_EQ(parseRFC3339("2000-01-01T00:00:00Z"), WallTime(std::chrono::seconds(946'684'800)));
  // A space instead of "T", free text, and trailing characters after the zone are all rejected.
  EXPECT_FALSE(parseRFC3339("2023-11-14 22:13:20"));
  EXPECT_FALSE(parseRFC3339("yesterday"));
  EXPECT_FALSE(parseRFC3339("2023-11-14T22:13:20Zjunk"));
}

}  // namespace
}  // namespace brimsel::bridge::testing
