#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/bytes.h"
#include "fake_grpc.h"
#include "fixture.h"
#include "talvex/web/grpc.h"

namespace {

using namespace webtest;
using brimsel::fakeservice::FakeGRPCService;
namespace account = org::signal::chat::account;

// The Env base is built before this member, so cert already holds the server certificate when the
// gRPC fake is constructed with it.
struct GRPCEnv : Env {
  FakeGRPCService grpc{cert};
  std::shared_ptr<Transport> grpcTransport() {
    // Only grpcHost is redirected; every other host still names the plain fake service of Env.
    return transport(fastLimits(), [&](ServiceSettings& s) { s.grpcHost = grpc.host(); });
  }
};

// Copies the hash into the protobuf string field byte for byte, so the fake records exactly these
// bytes as usernameHash.
account::LookupUsernameHashRequest lookup(const brimsel::Bytes& hash) {
  account::LookupUsernameHashRequest req;
  req.set_username_hash(std::string(hash.begin(), hash.end()));
  return req;
}

TEST(GRPC, UsernameLookupAnswersBothArms) {
  GRPCEnv env;
  // Only known is registered with the fake; the lookup of unknown must come back as a not-found
  // answer, not as an error.
  const brimsel::Bytes known(32, 0xAB), unknown(32, 0x01), uuid(16, 0x42);
  env.grpc.setAccount(known, 1, uuid);
  auto client = talvex::web::NewGRPCClient(env.grpcTransport(), "aci.3", "pw");
  ASSERT_TRUE(client.has_value()) << client.error().message();

  auto found = (*client)->AccountsAnonymous->LookupUsernameHash(env.ctx, lookup(known));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_service_identifier());
  EXPECT_EQ(found->service_identifier().identity_type(), org::signal::chat::common::IDENTITY_TYPE_ACI);
  EXPECT_EQ(found->service_identifier().uuid(), std::string(16, '\x42'));

  auto missing = (*client)->AccountsAnonymous->LookupUsernameHash(env.ctx, lookup(unknown));
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_TRUE(missing->has_not_found());
  EXPECT_FALSE(missing->has_service_identifier());

  // The anonymous channel presents no credentials, but the user agent.
  auto calls = env.grpc.calls();
  // One recorded call per lookup, in the order they were made, so calls[0] is the lookup of known.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].usernameHash, known);
  EXPECT_EQ(calls[0].metadata.count("authorization"), 0u);
  auto ua = calls[0].metadata.find("user-agent");
  ASSERT_NE(ua, calls[0].metadata.end());
  // starts_with rather than equality, so the channel may add text after the transport's agent
  // string.
  EXPECT_TRUE(ua->second.starts_with(talvex::web::UserAgent())) << ua->second;
  EXPECT_FALSE((*client)->Close());
}

TEST(GRPC, TheAuthenticatedChannelPresentsTheCredentialsOnEveryCall) {
  GRPCEnv env;
  // The password holds a colon; the expected header shows that user and password are joined with
  // one colon and encoded without any escaping.
  auto client = talvex::web::NewGRPCClient(env.grpcTransport(), "aci.3", "pw:x");
  ASSERT_TRUE(client.has_value());
  std::string req;
  ASSERT_TRUE(lookup(brimsel::Bytes(32, 9)).SerializeToString(&req));
  for (int i = 0; i < 2; ++i) {
    // The authenticated channel is called directly with the serialized request and the method name
    // of the anonymous lookup, so both calls go out over AuthConn.
    auto r = (*client)->AuthConn->UnaryCall(env.ctx, talvex::web::AccountsAnonymousClient::kLookupUsernameHashMethod, req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  auto calls = env.grpc.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    auto range = c.metadata.equal_range("authorization");
    // Exactly one authorization value on each call, so the credentials are neither left out nor
    // repeated.
    ASSERT_EQ(std::distance(range.first, range.second), 1);
    EXPECT_EQ(range.first->second, "Basic " + brimsel::base64Encode(brimsel::view(std::string("aci.3:pw:x"))));
  }
  talvex::web::GRPCAuthHeader h{"Basic x"};
  EXPECT_TRUE(h.RequireTransportSecurity());
  EXPECT_EQ(h.GetRequestMetadata(env.ctx, {}).at("authorization"), "Basic x");
}

TEST(GRPC, ServiceStatusesAndClosedChannelsAreErrors) {
  GRPCEnv env;
  auto client = talvex::web::NewGRPCClient(env.grpcTransport(), "u", "p");
  ASSERT_TRUE(client.has_value());
  // Code 5 is NotFound in gRPC; the percent sign in the message checks that the text comes back
  // unchanged.
  env.grpc.failWith(5, "no such thing: 100%");
  auto r = (*client)->AccountsAnonymous->LookupUsernameHash(env.ctx, lookup(brimsel::Bytes(32, 1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(talvex::web::StatusOf(r.error()).Code, talvex::web::GRPCNotFound);
  EXPECT_EQ(talvex::web::StatusOf(r.error()).Message, "no such thing: 100%");
  EXPECT_EQ(r.error().message(), "rpc error: code = NotFound desc = no such thing: 100%");

  EXPECT_FALSE((*client)->Close());
  // After Close, calls on the anonymous channel fail with Canceled rather than trying the network
  // again.
  auto after = (*client)->AccountsAnonymous->LookupUsernameHash(env.ctx, lookup(brimsel::Bytes(32, 1)));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(talvex::web::StatusOf(after.error()).Code, talvex::web::GRPCCanceled);
  // Closing again fails on both channels: one error holding both.
  auto again = (*client)->Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.causes().size(), 2u);
  // Closing a null client yields no error.
  EXPECT_FALSE(talvex::web::Close(std::shared_ptr<talvex::web::GRPCClient>()));
}

TEST(GRPC, TLSRulesHoldForTheGRPCEndpoint) {
  Env env;
  TestCA other("Other CA");
  FakeGRPCService foreign(other.issueServer());
  // The same service behind TLS 1.3 and behind TLS 1.2: only the version differs.
  FakeGRPCService tls13(env.cert, TLS1_3_VERSION);
  FakeGRPCService tls12(env.cert, TLS1_2_VERSION);
  // Builds a new transport and client for each host, so every endpoint gets its own TLS handshake.
  auto call = [&](const std::string& host) {
    auto t = env.transport(fastLimits(), [&](ServiceSettings& s) { s.grpcHost = host; });
    auto client = talvex::web::NewGRPCClient(t, "u", "p");
    EXPECT_TRUE(client.has_value());
    return (*client)->AccountsAnonymous->LookupUsernameHash(env.ctx, lookup(brimsel::Bytes(32, 1)));
  };
  auto accepted = call(tls13.host());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_TRUE(accepted->has_not_found());
  EXPECT_EQ(tls13.calls().size(), 1u);
  // A server signed by a CA outside the roots and a server limited to TLS 1.2 both end as
  // Unavailable, and neither fake records a call.
  for (const std::string& host : {foreign.host(), tls12.host()}) {
    auto r = call(host);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(talvex::web::StatusOf(r.error()).Code, talvex::web::GRPCUnavailable) << r.error().message();
  }
  EXPECT_TRUE(foreign.calls().empty());
  EXPECT_TRUE(tls12.calls().empty());
}

}  // namespace
