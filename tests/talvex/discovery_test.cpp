// Phone numbers and usernames to accounts, against the test network: contact discovery through the
// attested enclave channel on its own websocket, and the anonymous username lookup over gRPC.
#include <thread>

#include "brimsel_native_server/account.h"
#include "sardeq/error.h"
#include "talvex/contact_discovery.h"
#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using brimsel::testnet::DiscoveryBehaviour;
using talvex::ContactDiscoveryRateLimitError;

// The hash the service keeps for a username.
Bytes usernameHash(const std::string& username) {
  // On failure this records a non-fatal test failure and returns empty bytes, so the test goes on
  // and the later hash comparison also fails.
  auto h = brimsel::native::server::username_hash(username);
  if (!h) {
    ADD_FAILURE() << h.error().message;
    return {};
  }
  return *h;
}

// Drops the leading '+' and parses the digits: "+33612345678" gives 33612345678.
uint64_t numberOf(const std::string& e164) { return std::stoull(e164.substr(1)); }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Every log line is kept, down to the trace level: no secret may show in any of them.
class Discovery : public TestNetDevice {
 protected:
  // Trace level keeps every line the lookup logs, so the secret checks below see them all.
  Discovery() : TestNetDevice(brimsel::LogLevel::Trace) {}

  // The linked device's client, connected, with the network's settings changed by `edit`.
  void start(const std::function<void(talvex::web::ServiceSettings&)>& edit = nullptr) {
    // Only the client from run's pair is kept; `edit` changes the network's settings before the
    // client connects.
    client = run(rec, nullptr, edit).first;
  }

  // Counts fetches of directory credentials, to show that later lookups reuse them.
  size_t directoryAuthRequests() const {
    size_t n = 0;
    for (const auto& r : net.requests()) n += r.path == "/v2/directory/auth" ? 1 : 0;
    return n;
  }

  // Polls the discovery server's record of close codes up to 10000 times at 2ms, about 20 s.
  bool awaitCloseCode(int code) {
    for (int i = 0; i < 10000; ++i) {
      for (int c : net.discovery().closeCodesReceived()) {
        if (c == code) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

TEST_F(Discovery, PhoneNumbersOfAccountsResolveToTheirACIAndPNIAndUnknownNumbersToNothing) {
  start();
  const uint64_t unknown = 33699999999;
  auto result = ok(client->LookupPhone(ctx, {numberOf(alice->e164()), unknown}));
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result.at(numberOf(alice->e164())).ACI, alice->aci());
  EXPECT_EQ(result.at(numberOf(alice->e164())).PNI, alice->pni());
  // A number no account holds still gets an entry in the result, with nil ACI and PNI.
  EXPECT_TRUE(result.at(unknown).ACI.IsNil());
  EXPECT_TRUE(result.at(unknown).PNI.IsNil());

  // The enclave saw the numbers in the caller's order; its token was acknowledged and kept; the
  // socket was closed with 3000.
  EXPECT_EQ(net.discoveryLookups(), (std::vector<std::vector<uint64_t>>{{numberOf(alice->e164()), unknown}}));
  EXPECT_EQ(net.discoveryTokenAcks(), 1u);
  EXPECT_EQ(client->ContactDiscoveryToken().size(), 32u);
  EXPECT_TRUE(awaitCloseCode(3000));

  // A second lookup reuses the directory credentials.
  auto again = ok(client->LookupPhone(ctx, {numberOf(bob->e164())}));
  EXPECT_EQ(again.at(numberOf(bob->e164())).ACI, bob->aci());
  // Credentials were fetched once over two lookups, yet two connections were accepted: each lookup
  // opens its own socket.
  EXPECT_EQ(directoryAuthRequests(), 1u);
  EXPECT_EQ(net.discovery().acceptedConnections(), 2u);

  // The lookup's log lines name neither the password nor the numbers.
  size_t lines = 0;
  for (const auto& line : sink->lines()) {
    if (!contains(line, "websocket_type=contact")) continue;
    ++lines;
    EXPECT_FALSE(contains(line, std::to_string(unknown))) << line;
    EXPECT_FALSE(contains(line, client->cdAuth->Password)) << line;
  }
  // At least five matching lines, so the checks above are not passed on an empty log.
  EXPECT_GE(lines, 5u);
}

// An empty number list returns at once, before fetching credentials or opening a socket.
TEST_F(Discovery, NoNumbersGiveNoResultWithoutAnyConnection) {
  start();
  auto result = ok(client->LookupPhone(ctx, {}));
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(net.discovery().acceptedConnections(), 0u);
  EXPECT_EQ(directoryAuthRequests(), 0u);
}

TEST_F(Discovery, AnswersAreReadAsTheEnclaveSendsThem) {
  start();
  // Each entry is 40 bytes: the number as 8 bytes big-endian, then 16 PNI bytes, then 16 ACI
  // bytes.
  auto entry = [](uint64_t number, uint8_t pni, uint8_t aci) {
    Bytes b;
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(number >> shift));
    b.insert(b.end(), 16, pni);
    b.insert(b.end(), 16, aci);
    return b;
  };
  // An entry with number 0 is skipped; a later entry for a number replaces an earlier one; an
  // answer without a token first needs no acknowledgement.
  Bytes triples = entry(0, 1, 1);
  for (const auto& e : {entry(5, 2, 3), entry(5, 4, 5), entry(6, 0, 7)}) triples.insert(triples.end(), e.begin(), e.end());
  net.setDiscovery(DiscoveryBehaviour{.triples = triples, .noToken = true});
  auto result = ok(client->LookupPhone(ctx, {5, 6}));
  ASSERT_EQ(result.size(), 2u);
  // Number 5 comes twice; the later entry (PNI 4, ACI 5) wins.
  EXPECT_EQ(result.at(5).PNI.bytes[0], 4);
  EXPECT_EQ(result.at(5).ACI.bytes[0], 5);
  // A PNI of sixteen zero bytes reads back as nil, while the ACI is still filled.
  EXPECT_TRUE(result.at(6).PNI.IsNil());
  EXPECT_EQ(result.at(6).ACI.bytes[15], 7);
  EXPECT_EQ(net.discoveryTokenAcks(), 0u);
  EXPECT_TRUE(client->ContactDiscoveryToken().empty());

  // 81 bytes of entries.
  Bytes bad = entry(5, 1, 1);
  bad.insert(bad.end(), 41, 9);
  net.setDiscovery(DiscoveryBehaviour{.triples = bad});
  auto refused = client->LookupPhone(ctx, {5});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(contains(refused.error().message(),
                       "failed to handle contact discovery message: invalid response size 81 (not divisible by 40)"))
      << refused.error().message();
}

TEST_F(Discovery, AnEnclaveThatCannotProveItselfIsRefused) {
  // Attestation windows are in unix milliseconds; 3'600'000 is one hour, so "expired" ended an
  // hour ago and "not yet valid" starts in an hour.
  const uint64_t now = static_cast<uint64_t>(brimsel::systemClock().unixMillis());
  struct Case {
    std::string name;
    DiscoveryBehaviour behaviour;
    bool otherMeasurement = false;
    std::string want;
  } cases[] = {
      {"other measurement", {}, true, "attestation is for another enclave measurement"},
      {"expired", {.attestationWindow = std::make_pair(now - 7'200'000, now - 3'600'000)}, false,
       "attestation has expired"},
      {"not yet valid", {.attestationWindow = std::make_pair(now + 3'600'000, now + 7'200'000)}, false,
       "attestation is not valid yet"},
      {"text", {.attestationAsText = true}, false, "expected binary message, got MessageText"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stops the previous client and starts a new one, so its settings edit takes effect.
    if (client) (void)client->StopReceiveLoops();
    start([&](talvex::web::ServiceSettings& s) {
      // Flipping one bit of the configured measurement makes it differ from the enclave's.
      if (c.otherMeasurement) s.cdsiMeasurement[0] ^= 1;
    });
    net.setDiscovery(c.behaviour);
    auto r = client->LookupPhone(ctx, {numberOf(alice->e164())});
    ASSERT_FALSE(r.has_value());
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("failed to handshake with contact discovery server: ")) << msg;
    EXPECT_TRUE(contains(msg, c.want)) << msg;
    // Only attestation failures carry the CDS2 client-state prefix and the InvalidAttestation
    // code; a text frame fails on its message type instead.
    if (c.want.starts_with("attestation")) {
      EXPECT_TRUE(contains(msg, "failed to initialize CDS2 client state: ")) << msg;
      EXPECT_TRUE(sardeq::Is(r.error(), sardeq::ErrorCode::InvalidAttestation));
    }
    // In every case the enclave received no numbers.
    EXPECT_TRUE(net.discoveryLookups().empty());
  }
}

TEST_F(Discovery, RateLimitRefusalCarriesTheWait) {
  start();
  // Close code 4008 with a JSON retry_after gives the typed rate-limit error.
  net.setDiscovery(DiscoveryBehaviour{.refuseCode = 4008, .refuseReason = R"({"retry_after":90})"});
  auto r = client->LookupPhone(ctx, {numberOf(alice->e164())});
  ASSERT_FALSE(r.has_value());
  const auto* rl = brimsel::as<ContactDiscoveryRateLimitError>(r.error());
  ASSERT_NE(rl, nullptr) << r.error().message();
  EXPECT_EQ(rl->RetryAfter, std::chrono::seconds(90));
  EXPECT_EQ(r.error().message(), "contact discovery rate limited for 1m30s");

  // The same close without a readable wait is an ordinary failure.
  net.setDiscovery(DiscoveryBehaviour{.refuseCode = 4008, .refuseReason = "slow down"});
  auto plain = client->LookupPhone(ctx, {numberOf(alice->e164())});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(brimsel::as<ContactDiscoveryRateLimitError>(plain.error()), nullptr);
  // Without a readable wait the close surfaces where it happened, while the attestation message
  // was being read.
  EXPECT_TRUE(contains(plain.error().message(), "failed to read attestation message")) << plain.error().message();
}

TEST_F(Discovery, MissingCredentialsOrMeasurementEndTheLookupBeforeAnyConnection) {
  start();
  // Only the next credentials request fails with 500, and the lookup stops before connecting.
  net.failNext("GET", "/v2/directory/auth", 500);
  auto r = client->LookupPhone(ctx, {numberOf(alice->e164())});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to fetch contact discovery auth: failed to decode response: unexpected response status 500");
  EXPECT_EQ(net.discovery().acceptedConnections(), 0u);

  (void)client->StopReceiveLoops();
  // An empty measurement is refused before any connection is made.
  start([](talvex::web::ServiceSettings& s) { s.cdsiMeasurement.clear(); });
  auto none = client->LookupPhone(ctx, {numberOf(alice->e164())});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no contact discovery enclave measurement configured");
}

TEST(ContactDiscoveryWire, NumbersAreEightBytesBigEndianInTheCallersOrder) {
  org::signal::cdsi::ClientRequest req;
  // The request holds the numbers as one length-delimited field of 8 big-endian bytes each, in the
  // order given.
  req.set_new_e164s(brimsel::toString(talvex::encodeE164s({33612345678ULL})));
  // 33612345678 = 0x00000007D373B14E
  EXPECT_EQ(brimsel::hexEncode(brimsel::view(req.SerializeAsString())), "1a0800000007d373b14e");
  EXPECT_EQ(brimsel::hexEncode(talvex::encodeE164s({1, 0x0102030405060708ULL})),
            "00000000000000010102030405060708");
  org::signal::cdsi::ClientRequest ack;
  ack.set_token_ack(true);
  EXPECT_EQ(brimsel::hexEncode(brimsel::view(ack.SerializeAsString())), "3801");
}

TEST(ContactDiscoveryWire, RetryAfterIsReadFromTheCloseReason) {
  // Wraps a CloseError payload in an error, then wraps that again below, so the cases show
  // rateLimitRetryAfter finds the close beneath added context.
  auto closeErr = [](int code, std::string reason) {
    return Error::withPayload("websocket closed", talvex::web::CloseError{code, std::move(reason)});
  };
  struct Case {
    int code;
    std::string reason;
    std::optional<int64_t> want;
  } cases[] = {
      {4008, R"({"retry_after":90})", 90},
      {4008, R"({"retry_after":90.9})", 90},
      {4008, R"({"retry_after":"90"})", std::nullopt},
      {4008, R"({"other":1})", std::nullopt},
      {4008, "90", std::nullopt},
      {1000, R"({"retry_after":90})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = talvex::rateLimitRetryAfter(brimsel::wrap("failed", closeErr(c.code, c.reason)));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.reason;
    if (got) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
  // Larger units print their lower units even when zero (3600 gives "1h0m0s"), and zero prints
  // "0s".
  EXPECT_EQ(talvex::formatRetryAfter(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(talvex::formatRetryAfter(std::chrono::seconds(3600)), "1h0m0s");
  EXPECT_EQ(talvex::formatRetryAfter(std::chrono::seconds(0)), "0s");
  EXPECT_EQ(talvex::formatRetryAfter(std::chrono::seconds(45)), "45s");
}

// ---- usernames ----

TEST_F(Discovery, UsernamesResolveAnonymouslyByTheirHash) {
  start();
  must(net.setUsername(alice->aci(), "alice.42"));
  // A leading '@' and capital letters both lead to the same hash, so all three names resolve to
  // alice.
  for (const std::string name : {"alice.42", "@alice.42", "Alice.42"}) {
    auto id = ok(client->ResolveUsername(ctx, name));
    EXPECT_EQ(id, talvex::types::NewACIServiceID(alice->aci())) << name;
  }
  auto calls = net.grpc().calls();
  ASSERT_EQ(calls.size(), 3u);
  const Bytes expected = usernameHash("alice.42");
  for (const auto& c : calls) {
    EXPECT_EQ(c.usernameHash, expected);
    EXPECT_EQ(c.metadata.count("authorization"), 0u);  // the anonymous channel
  }

  // Nobody holds it: the empty ServiceID, no error.
  auto nobody = ok(client->ResolveUsername(ctx, "nobody.99"));
  // An unheld username is an empty ServiceID, not an error.
  EXPECT_TRUE(nobody.IsEmpty());

  // Two at signs: one is dropped, the other makes the text no username.
  auto twice = client->ResolveUsername(ctx, "@@alice.42");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(sardeq::Is(twice.error(), sardeq::ErrorCode::InvalidUsername));
  for (const std::string bad : {"al", "alice", "alice.0", "ali ce.42", ""}) {
    auto r = client->ResolveUsername(ctx, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(sardeq::Is(r.error(), sardeq::ErrorCode::InvalidUsername)) << bad << ": " << r.error().message();
  }
  // Four calls: the three above plus "nobody.99"; the refused names never reached the service.
  EXPECT_EQ(net.grpc().calls().size(), 4u);  // refused names never leave the client
}

TEST_F(Discovery, UsernameAnswersOfOtherShapes) {
  start();
  const Bytes pniHash = usernameHash("pni_holder.77");
  // An answer of type 2 holding the PNI's bytes resolves to a PNI ServiceID.
  net.grpc().setAccount(pniHash, 2, Bytes(alice->pni().bytes.begin(), alice->pni().bytes.end()));
  auto pni = ok(client->ResolveUsername(ctx, "pni_holder.77"));
  EXPECT_EQ(pni, talvex::types::NewPNIServiceID(alice->pni()));
  EXPECT_TRUE(pni.String().starts_with("PNI:"));

  const Bytes shortHash = usernameHash("short.12");
  // A 15-byte identifier, or an unknown type 7, each resolves to the empty ServiceID, not an
  // error.
  net.grpc().setAccount(shortHash, 1, Bytes(15, 1));
  EXPECT_TRUE(ok(client->ResolveUsername(ctx, "short.12")).IsEmpty());
  const Bytes oddHash = usernameHash("odd_type.12");
  net.grpc().setAccount(oddHash, 7, Bytes(16, 1));
  EXPECT_TRUE(ok(client->ResolveUsername(ctx, "odd_type.12")).IsEmpty());

  // The gRPC status code 14 is kept in the error and read back by StatusOf.
  net.grpc().failWith(14, "down for maintenance");
  auto down = client->ResolveUsername(ctx, "alice.42");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(talvex::web::StatusOf(down.error()).Code, 14);
}

}  // namespace
}  // namespace clienttest
