// The client's connections and merged statuses, its start-up work, its stop, and the small services
// of the package (padding, identifiers, expiring credentials, the buffer janitor).
#include <atomic>

#include "client_fixture.h"
#include "talvex/identifiers.h"

namespace clienttest {
namespace {

using talvex::events::IdentityChange;

// Both sockets must be up before Connected is reported, and a drop reports Disconnected and then
// Connected again. The hooks count the start-up work to show that it ran only for the first
// connection.
TEST_F(ClientTest, BothSocketsUpGiveOneConnectedAndADropGivesDisconnectedThenConnected) {
  makeClient();
  std::atomic<int> capabilities{0}, keyLoops{0}, contactSyncs{0}, masterKeyRequests{0};
  client->Hooks.RegisterCapabilities = [&](const Context&) -> Error {
    ++capabilities;
    // A failing capability registration only leads to the log line checked below; the connection
    // is still reported.
    return brimsel::newError("refused");  // logged, the rest goes on
  };
  client->Hooks.KeyCheckLoop = [&](const Context&) { ++keyLoops; };
  client->Hooks.SendContactSyncRequest = [&](const Context&) -> Error {
    ++contactSyncs;
    return {};
  };
  client->Hooks.SendStorageMasterKeyRequest = [&](const Context&) -> Error {
    ++masterKeyRequests;
    return {};
  };
  // Turns on the contact sync hook, so contactSyncs can reach 1.
  client->SyncContactsOnConnect = true;
  start();
  // Two opened connections: the authenticated socket and the anonymous one.
  ASSERT_TRUE(svc.awaitOpen(2));
  ASSERT_TRUE(awaitLines("Both websockets connected", 1));
  ASSERT_TRUE(awaitLines("Failed to register capabilities", 1));
  EXPECT_TRUE(awaitLines("Sending connection status", 1));

  svc.dropConnections();
  expectStatus(SignalConnectionEvent::Disconnected);
  expectStatus(SignalConnectionEvent::Connected);
  // The start-up work ran once, on the first connection only.
  for (int i = 0; i < 1000 && (keyLoops == 0 || masterKeyRequests == 0); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(capabilities.load(), 1);
  EXPECT_EQ(keyLoops.load(), 1);
  EXPECT_EQ(contactSyncs.load(), 1);
  EXPECT_EQ(masterKeyRequests.load(), 1);
  EXPECT_EQ(countLines("Both websockets connected"), 1u);

  // Stopping closes the status channel; a restart reports Connected again. (The two sockets may
  // have seen the drop apart, so more statuses of the reconnection can still be in the channel.)
  (void)client->StopReceiveLoops();
  // Drains statuses that are still queued until a receive fails, trying up to 100 times, so the
  // failure seen is the closed channel itself.
  std::optional<brimsel::Error> closed;
  for (int i = 0; i < 100 && !closed; ++i) {
    auto s = statuses->receiveFor(ctx, 20s);
    if (!s) closed = s.error();
  }
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(brimsel::is(*closed, brimsel::ErrClosed)) << closed->message();
  EXPECT_EQ(client->AuthedWS(), nullptr);
  EXPECT_EQ(client->GRPC(), nullptr);
  client->Hooks = {};  // they count into this test's locals
  statuses = must(client->StartReceiveLoops(ctx));
  expectStatus(SignalConnectionEvent::Connected);
}

// A second start fails with a message, the gRPC connection is not replaced, and a pushed envelope
// is still answered with 200, which shows that the first loops are still serving.
TEST_F(ClientTest, StartingTwiceIsRefusedAndLeavesTheRunningLoopsAlone) {
  start();
  auto grpc = client->GRPC();
  auto again = client->StartReceiveLoops(ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "unauthed websocket already connected");
  EXPECT_EQ(client->GRPC(), grpc);
  Envelope e;
  e.set_type(Envelope::SERVER_DELIVERY_RECEIPT);
  e.set_sourceserviceid(kAliceACI.String());
  EXPECT_EQ(push(e).status(), 200u);
}

TEST_F(ClientTest, LogOutRefusalGivesLoggedOutAndClosesTheChannel) {
  // Refuses with 403 only the upgrades that carry an Authorization header and accepts the others
  // with 101, so only the authenticated socket is rejected.
  svc.onUpgrade([](const brimsel::fakeservice::HTTPRequestInfo& req) {
    if (req.headers.has("Authorization")) return brimsel::fakeservice::HTTPReply{403, {}, "forbidden"};
    return brimsel::fakeservice::HTTPReply{101, {}, {}};
  });
  makeClient();
  statuses = must(client->StartReceiveLoops(ctx));
  // A rejected authenticated socket gives a single LoggedOut status, whose error mentions the
  // log-out, and then the channel closes.
  auto s = nextStatus();
  EXPECT_EQ(s.Event, SignalConnectionEvent::LoggedOut);
  EXPECT_NE(s.Err.message().find("logged out"), std::string::npos) << s.Err.message();
  auto closed = statuses->receiveFor(ctx, 20s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(brimsel::is(closed.error(), brimsel::ErrClosed));
  // The bridge then clears the keys: the password is gone from the stored device.
  Error cleared = client->ClearKeysAndDisconnect(ctx);
  // Checks that the returned error mentions no failure, whether or not it is empty.
  EXPECT_EQ(cleared.message().find("failed"), std::string::npos) << cleared.message();
  auto stored = must(bob.container->DeviceByACI(ctx, kBobACI));
  EXPECT_EQ(stored->GetPassword(), "");
  EXPECT_EQ(client->AuthedWS(), nullptr);
}

// With nothing started, stopping returns false, and destroying the client afterwards completes
// within the test.
TEST_F(ClientTest, StopWithoutStartIsFine) {
  makeClient();
  EXPECT_FALSE(client->StopReceiveLoops());
  client.reset();
}

TEST_F(ClientTest, IdentityChangeReachesTheHandler) {
  makeClient();
  // Alice's identity is first seen, then replaced by another key.
  auto first = must(sardeq::GenerateIdentityKeyPair());
  auto second = must(sardeq::GenerateIdentityKeyPair());
  // SaveIdentityKey returns false for the first key seen for an address and true when a different
  // key replaces it; only the replacement produces the single IdentityChange.
  EXPECT_FALSE(must(bob.dev->IdentityKeyStore->SaveIdentityKey(ctx, alice.aci(), must(first.GetIdentityKey()))));
  EXPECT_TRUE(must(bob.dev->IdentityKeyStore->SaveIdentityKey(ctx, alice.aci(), must(second.GetIdentityKey()))));
  ASSERT_TRUE(rec.awaitSize(1));
  auto changes = rec.all<IdentityChange>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].ServiceID, alice.aci());
}

// A status arriving from one socket while the other's last event is `other`.
TEST(StatusMerger, MergesTheTwoSocketsAsTheTableSays) {
  using talvex::web::SignalWebsocketConnectionEvent;
  // s is the event arriving from one socket, other is the last event of the other socket, and out
  // is the merged event or kNothing. The values are raw event numbers, cast below.
  constexpr int kNothing = -1;
  struct Case {
    int s;
    int other;
    int out;
  } cases[] = {
      {0, 1, kNothing}, {0, 2, kNothing}, {9, 1, kNothing},  // none or an unknown value: nothing
      {1, 1, 1},        {1, 0, kNothing}, {1, 4, kNothing},  // connected only when both are
      {2, 1, 2},        {2, 0, 2},        {3, 1, 3},        {4, 2, 4}, {5, 1, 5},
      {6, 1, 6},        {6, 0, 6},
  };
  // Each case runs from both sides: the state of the other socket is stored in the field opposite
  // to the one the event comes from.
  for (bool fromAuthed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "authed " << fromAuthed << " s " << c.s << " other " << c.other);
      talvex::StatusMergeState state;
      (fromAuthed ? state.unauthed : state.authed) = static_cast<SignalWebsocketConnectionEvent>(c.other);
      const Error cause = brimsel::newError("cause");
      // The same cause is passed each time, so same() below can check whether the merged status
      // carries it.
      auto out = talvex::mergeStatus(state, fromAuthed, {static_cast<SignalWebsocketConnectionEvent>(c.s), cause});
      if (c.out == kNothing) {
        EXPECT_FALSE(out.has_value());
        continue;
      }
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(static_cast<int>(out->Event), c.out);
      // Drops, log-outs and errors carry the socket's error; Connected and CleanShutdown none.
      EXPECT_EQ(out->Err.same(cause), c.out >= 2 && c.out <= 5);
    }
  }
  // The authenticated socket first, then the anonymous one: Connected only with the second.
  talvex::StatusMergeState state;
  // A fresh state has seen nothing from the anonymous socket, so the first Connected produces no
  // status.
  EXPECT_FALSE(talvex::mergeStatus(state, true, {talvex::web::SignalWebsocketConnectionEventConnected, {}}));
  EXPECT_EQ(talvex::mergeStatus(state, false, {talvex::web::SignalWebsocketConnectionEventConnected, {}})->Event,
            SignalConnectionEvent::Connected);
}

TEST(ConnectionEvent, Names) {
  using talvex::String;
  EXPECT_EQ(String(SignalConnectionEvent::None), "SignalConnectionEventNone");
  EXPECT_EQ(String(SignalConnectionEvent::Connected), "SignalConnectionEventConnected");
  EXPECT_EQ(String(SignalConnectionEvent::FatalError), "SignalConnectionEventFatalError");
  EXPECT_EQ(String(SignalConnectionEvent::CleanShutdown), "SignalConnectionCleanShutdown");
  // A value outside the named events converts to an empty string.
  EXPECT_EQ(String(static_cast<SignalConnectionEvent>(7)), "");
}

// Only the last 0x80 is removed, together with the zero bytes after it, as the {'a', 0x80, 'b',
// 0x80} case shows. Input that is empty, all zeros, or whose last non-zero byte is not 0x80 is an
// error.
TEST(StripPadding, Cases) {
  struct Case {
    Bytes in;
    std::optional<Bytes> out;
    std::string err;
  } cases[] = {
      {{'a', 'b', 'c', 0x80}, Bytes{'a', 'b', 'c'}, ""},
      {{'a', 'b', 'c', 0x80, 0, 0}, Bytes{'a', 'b', 'c'}, ""},
      {{0x80}, Bytes{}, ""},
      {{'a', 0x80, 'b', 0x80}, Bytes{'a', 0x80, 'b'}, ""},
      {{}, std::nullopt, "invalid ISO7816 padding (length 0)"},
      {{0, 0, 0}, std::nullopt, "invalid ISO7816 padding (length 3)"},
      {{'a', 'b', 'c', 0x01}, std::nullopt, "invalid ISO7816 padding"},
  };
  for (const auto& c : cases) {
    auto r = talvex::stripPadding(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(Bytes(r->begin(), r->end()), *c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Identifiers, StringOrBinary) {
  const std::string u = "a11ce000-0000-4000-8000-000000000001";
  // A leading byte of 1 followed by the 16 UUID bytes gives 17 bytes, which are parsed as a PNI.
  Bytes pniBytes{1};
  for (auto b : kAliceACI.bytes) pniBytes.push_back(b);
  EXPECT_EQ(*talvex::ParseStringOrBinaryServiceID("PNI:" + u, std::nullopt), talvex::types::NewPNIServiceID(kAliceACI));
  EXPECT_EQ(*talvex::ParseStringOrBinaryServiceID("pni:" + u, std::nullopt), talvex::types::NewPNIServiceID(kAliceACI));
  // With empty text the binary form is parsed, and it gives the same PNI as the textual "PNI:" and
  // "pni:" forms.
  EXPECT_EQ(*talvex::ParseStringOrBinaryServiceID("", pniBytes), talvex::types::NewPNIServiceID(kAliceACI));
  auto short15 = talvex::ParseStringOrBinaryServiceID("", Bytes(15, 1));
  ASSERT_FALSE(short15.has_value());
  EXPECT_EQ(short15.error().message(), "invalid ServiceID byte length: 15 (expected 16 or 17)");
  auto none = talvex::ParseStringOrBinaryServiceID("", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(brimsel::is(none.error(), talvex::ErrBothInputsEmpty));
  // The text wins, also when it is malformed.
  EXPECT_FALSE(talvex::ParseStringOrBinaryServiceID("nope", Bytes(16, 1)).has_value());

  // An empty byte vector and no bytes at all give different errors: a length error of 0 versus
  // both inputs empty.
  auto empty = talvex::ParseStringOrBinaryUUID("", Bytes{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid UUID length 0 (expected 16)");
  auto absent = talvex::ParseStringOrBinaryUUID("", std::nullopt);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "both input variables are empty");
  EXPECT_EQ(*talvex::ParseStringOrBinaryUUID("", Bytes(kAliceACI.bytes.begin(), kAliceACI.bytes.end())), kAliceACI);
  // The text form also accepts a UUID in braces.
  EXPECT_EQ(*talvex::ParseStringOrBinaryUUID("{" + u + "}", std::nullopt), kAliceACI);
}

// With a capacity of 3, four inserts drop key 1. Re-putting key 3 replaces its value without an
// eviction, and the next new key 5 evicts key 2. A key that differs only by groupID does not
// match.
TEST(SendCache, KeepsTheNewestEntriesUpToItsCapacity) {
  talvex::SendCache cache(3);
  auto key = [](uint64_t ts) { return talvex::sendCacheKey{talvex::types::NewACIServiceID(kAliceACI), "", ts}; };
  for (uint64_t ts = 1; ts <= 4; ++ts) cache.Put(key(ts), textContent("m" + std::to_string(ts), ts));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Get(key(1)).has_value());  // the oldest went
  EXPECT_EQ(cache.Get(key(4))->datamessage().body(), "m4");
  cache.Put(key(3), textContent("again", 3));  // replaced in place
  cache.Put(key(5), textContent("m5", 5));
  EXPECT_FALSE(cache.Get(key(2)).has_value());
  EXPECT_EQ(cache.Get(key(3))->datamessage().body(), "again");
  talvex::sendCacheKey group = key(4);
  group.groupID = "g";
  EXPECT_FALSE(cache.Get(group).has_value());
  // Outside this test, the cache holds up to 2048 entries.
  EXPECT_EQ(talvex::SendCache::kSendCacheSize, 2048u);
}

// Credentials count as expired when the pointer is null or they are default-built. Issued ones are
// still valid at exactly 23 hours and expire one second later.
TEST(ExpiringCredentials, ExpiredAfter23Hours) {
  const brimsel::WallTime t0 = brimsel::WallTime(std::chrono::seconds(1'700'000'000));
  EXPECT_TRUE(talvex::basicExpiringCredentials::Expired(nullptr, t0));
  talvex::basicExpiringCredentials zero;
  EXPECT_TRUE(talvex::basicExpiringCredentials::Expired(&zero, t0));
  talvex::basicExpiringCredentials c{"u", "p", t0};
  EXPECT_FALSE(talvex::basicExpiringCredentials::Expired(&c, t0 + 22h));
  EXPECT_FALSE(talvex::basicExpiringCredentials::Expired(&c, t0 + 23h));
  EXPECT_TRUE(talvex::basicExpiringCredentials::Expired(&c, t0 + 23h + 1s));
}

// The clock of these tests is virtual: only the sockets' first connection happens in real time.
class VirtualClockTest : public ClientTest {
 protected:
  brimsel::VirtualClock vclock;
  void startVirtual() {
    auto limits = clientLimits();
    limits.clock = &vclock;
    // The virtual clock drives the client's timing, and pings are set to an hour apart.
    limits.pingInterval = 1h;
    makeClient(transport(limits));
    start();
  }
};

TEST_F(VirtualClockTest, CredentialsAreFetchedOnceAndAgainAfter23Hours) {
  std::atomic<int> requests{0};
  svc.handleWS("GET", "/v1/storage/auth", [&](const brimsel::fakeservice::WSRequest&) {
    const int n = ++requests;
    // Each reply numbers its username, so the test can tell a cached answer (u1) from a new fetch
    // (u2). The extra field "x" must not stop decoding.
    return brimsel::fakeservice::WSReply{200, "OK", {}, R"({"username":"u)" + std::to_string(n) + R"(","password":"p","x":1})"};
  });
  svc.handleWS("GET", "/v2/directory/auth", [&](const brimsel::fakeservice::WSRequest&) {
    return brimsel::fakeservice::WSReply{401, "Unauthorized", {}, "{}"};
  });
  startVirtual();
  // Reads through the storage credentials cache and its lock, fetching from the path only when the
  // cached entry is expired or absent.
  auto get = [&] { return client->getCredentialsWithCache(ctx, client->storageAuth, client->storageAuthLock, "/v1/storage/auth"); };
  EXPECT_EQ(must(get()).Username, "u1");
  vclock.advance(22h);
  EXPECT_EQ(must(get()).Username, "u1");
  EXPECT_EQ(requests.load(), 1);
  vclock.advance(1h + 1s);
  EXPECT_EQ(must(get()).Username, "u2");
  EXPECT_EQ(requests.load(), 2);

  // A 401 from the directory path becomes a decode error, and nothing is cached.
  auto refused = client->getCredentialsWithCache(ctx, client->cdAuth, client->cdAuthLock, "/v2/directory/auth");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "failed to decode response: unexpected response status 401");
  EXPECT_FALSE(client->cdAuth.has_value());
}

// Only entries whose plaintext was cleared are removed, and only after four acknowledgements and a
// minute since the janitor started; an entry still waiting to be handled stays.
TEST_F(VirtualClockTest, JanitorDeletesHandledEntriesOnlyAfterFourAcknowledgementsAndAMinute) {
  startVirtual();
  const auto t0 = vclock.now();
  // A handled entry inserted before the janitor started, and one still waiting to be handled.
  talvex::store::CiphertextHash handled{}, pending{};
  handled.fill(1);
  pending.fill(2);
  must(bob.dev->EventBuffer->PutBufferedEvent(ctx, handled, Bytes{1}, 1));
  must(bob.dev->EventBuffer->ClearBufferedEventPlaintext(ctx, handled));
  must(bob.dev->EventBuffer->PutBufferedEvent(ctx, pending, Bytes{2}, 1));
  // Inserted in real time: move the rows' insertion time before the janitor's start.
  talvex::store::testing::Exec(bob.db(), "UPDATE talvex_event_buffer SET insert_timestamp = 1000");
  auto offer = [&](brimsel::WallTime t) {
    // writeCallback can return false, so each acknowledgement is offered again every millisecond,
    // for up to about 4 seconds, until it is taken.
    for (int i = 0; i < 4000 && !client->writeCallback(t); ++i) std::this_thread::sleep_for(1ms);
  };
  auto present = [&](const talvex::store::CiphertextHash& h) { return must(bob.dev->EventBuffer->GetBufferedEvent(ctx, h)).has_value(); };
  for (int i = 0; i < 4; ++i) offer(t0 + 61s);
  offer(t0 + 10s);  // the fifth, but within the first minute: nothing
  offer(t0 + 62s);  // the sixth, after more than a minute: the cleanup
  // The deletion happens in the background, so this polls for up to about 4 seconds.
  for (int i = 0; i < 4000 && present(handled); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(present(handled));
  EXPECT_TRUE(present(pending));
}

// A plaintext that decrypts but whose padding or content does not decode will never be read: it is
// cleared at once, the envelope is answered (and again at a redelivery, as one already processed), and
// the janitor removes its row like that of any handled envelope.
TEST_F(VirtualClockTest, APlaintextThatDoesNotDecodeIsClearedAndItsRowRemovedByTheJanitor) {
  struct Case {
    const char* name;
    Bytes plaintext;
  };
  // Both plaintexts decrypt, but the first has no valid ISO7816 marker, and the second has a valid
  // marker around bytes that do not decode as content.
  const Case cases[] = {
      {"bad padding", Bytes{'a', 'b', 'c', 0x01}},
      {"content that does not decode", Bytes{0xff, 0xff, 0xff, 0x80, 0x00, 0x00}},
  };
  {
    auto limits = clientLimits();
    limits.clock = &vclock;
    limits.pingInterval = 1h;
    makeClient(transport(limits));
    // The retry request hook returns success, so the decryption error path does not depend on the
    // service.
    client->Hooks.SendRetryRequest = [](const Context&, const talvex::DecryptionResult&, uint64_t) -> Error { return {}; };
    start();
  }
  const auto t0 = vclock.now();
  (void)encryptFromAlice(Content());  // alice's session with bob
  std::vector<Envelope> envelopes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = must(sardeq::Encrypt(alice.ctx, c.plaintext, bob.aciAddress(), alice.aciAddress(),
                                  *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
    // A message sent before the session is confirmed is a PreKey message, so the envelope type
    // follows the message type.
    const int type = must(m.MessageType()) == sardeq::CiphertextMessageType::PreKey ? Envelope::PREKEY_MESSAGE
                                                                                      : Envelope::DOUBLE_RATCHET;
    Envelope e = envelope(type, must(m.Serialize()), nextTs++);
    // Each first delivery must add exactly one DecryptionError event.
    const size_t errors = rec.all<talvex::events::DecryptionError>().size();
    EXPECT_EQ(push(e).status(), 200u);
    EXPECT_EQ(rec.all<talvex::events::DecryptionError>().size(), errors + 1);
    auto row = buffered(e);
    ASSERT_TRUE(row.has_value());
    // The row stays in the buffer but without a plaintext, so the janitor can treat it like a
    // handled envelope.
    EXPECT_FALSE(row->Plaintext.has_value());
    const size_t events = rec.size();
    // The redelivery is answered with 200 and adds no events, just as for an envelope already
    // processed.
    EXPECT_EQ(push(e).status(), 200u);
    EXPECT_EQ(rec.size(), events);
    envelopes.push_back(e);
  }
  // One log line per case.
  EXPECT_EQ(countLines("Cleared buffered event plaintext that does not decode"), 2u);

  // Inserted in real time: move the rows' insertion time before the janitor's start.
  talvex::store::testing::Exec(bob.db(), "UPDATE talvex_event_buffer SET insert_timestamp = 1000");
  auto offer = [&](brimsel::WallTime t) {
    for (int i = 0; i < 4000 && !client->writeCallback(t); ++i) std::this_thread::sleep_for(1ms);
  };
  auto anyLeft = [&] {
    return std::any_of(envelopes.begin(), envelopes.end(), [&](const Envelope& e) { return buffered(e).has_value(); });
  };
  // Four acknowledgements past the first minute, then one more at 62 seconds, which starts the
  // cleanup of both rows.
  for (int i = 0; i < 4; ++i) offer(t0 + 61s);
  offer(t0 + 62s);
  // The rows are removed in the background, so this polls for up to about 4 seconds before the
  // final check.
  for (int i = 0; i < 4000 && anyLeft(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(anyLeft());
}

}  // namespace
}  // namespace clienttest
