/*
 * Tests ServiceSettings and the TLS helpers. It covers the default host and trust values,
 * overrides read through a lookup function that stands in for the process environment, and the
 * refusal of unusable values with an error that names the variable. It also checks how CDN numbers
 * map to hosts and that certificates convert between PEM and DER. FakeEnv feeds fromLookup from an
 * in-memory map, and TempDir supplies real files for the variable that takes a path to root
 * certificates.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "talvex/web/settings.h"
#include "talvex/web/tls.h"
#include "talvex/web/transport.h"
#include "test_ca.h"

namespace {

using talvex::web::ServiceSettings;

// Stands in for the environment lookup. A name missing from the map gives nullopt, and a present
// name gives its value, even an empty one, so the "empty counts as unset" rule is tested inside
// fromLookup itself.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::string> operator()(const char* name) const {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// Creates a fresh directory on construction and removes it, with everything in it, on destruction,
// so each test's PEM files go away with the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/brimsel-web-XXXXXX";
    // mkdtemp rewrites the XXXXXX suffix of tmpl in place, which is why tmpl is a writable array
    // and not a pointer to a literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Returns the full path of the written file, ready to be used as the value of a variable that
  // takes a path.
  std::string write(const std::string& name, const std::string& content) const {
    auto p = path / name;
    std::ofstream(p) << content;
    return p.string();
  }
};

TEST(ServiceSettings, DefaultsNameTheServiceAndCarryNoTLSRootYet) {
  ServiceSettings s;
  EXPECT_EQ(s.chatHost, "chat.signal.org");
  EXPECT_EQ(s.storageHost, "storage.signal.org");
  // With no overrides, CDN 0 and CDN 1 share one host, while CDN 2 and CDN 3 differ.
  EXPECT_EQ(s.cdnHosts[0], s.cdnHosts[1]);
  EXPECT_NE(s.cdnHosts[2], s.cdnHosts[3]);
  EXPECT_TRUE(s.tlsRoots.empty());
  EXPECT_TRUE(s.sealedSenderTrustRoots.empty());
  EXPECT_TRUE(s.serverPublicParams.empty());

  // Without roots every connection fails with a clear error; nothing falls back to the system's.
  auto t = talvex::web::Transport::create(s);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE((*t)->tls().hasRoots());
}

TEST(ServiceSettings, EnvironmentOverridesHostsAndTrustMaterial) {
  brimsel::fakeservice::TestCA ca;
  TempDir dir;
  // The file holds two certificates, the CA root followed by a server certificate it issued. That
  // gives two DER entries, and the first must equal the root.
  const std::string roots = dir.write("roots.pem", ca.rootPEM() + ca.issueServer().certPEM);
  // A 33-byte key and 673-byte params are accepted here, while the next test refuses 32 and 672
  // bytes.
  const brimsel::Bytes key(33, 5);
  const brimsel::Bytes params(673, 7);
  // No CDN1 variable is set, so CDN 1 takes the CDN 0 override, as the expectations show. The
  // sealed-sender roots are a comma-separated list of base64 keys.
  FakeEnv env{{
      {"BRIMSEL_SIGNAL_CHAT_HOST", "127.0.0.1:4443"},
      {"BRIMSEL_SIGNAL_STORAGE_HOST", "localhost:4444"},
      {"BRIMSEL_SIGNAL_CDN0_HOST", "cdn0.test"},
      {"BRIMSEL_SIGNAL_CDN2_HOST", "cdn2.test:8443"},
      {"BRIMSEL_SIGNAL_CDN3_HOST", "[::1]:9443"},
      {"BRIMSEL_SIGNAL_GRPC_HOST", "grpc.test"},
      {"BRIMSEL_SIGNAL_CDSI_HOST", "cdsi.test"},
      {"BRIMSEL_SIGNAL_TLS_ROOTS", roots},
      {"BRIMSEL_SIGNAL_SEALED_SENDER_ROOTS", brimsel::base64Encode(key) + "," + brimsel::base64Encode(key)},
      {"BRIMSEL_SIGNAL_SERVER_PUBLIC_PARAMS", brimsel::base64Encode(params)},
      {"BRIMSEL_SIGNAL_CDSI_MEASUREMENT", std::string(62, 'a') + "0F"},
  }};
  auto s = ServiceSettings::fromLookup(env);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->chatHost, "127.0.0.1:4443");
  EXPECT_EQ(s->storageHost, "localhost:4444");
  EXPECT_EQ(s->cdnHosts[0], "cdn0.test");
  EXPECT_EQ(s->cdnHosts[1], "cdn0.test");
  EXPECT_EQ(s->cdnHosts[2], "cdn2.test:8443");
  EXPECT_EQ(s->cdnHosts[3], "[::1]:9443");
  EXPECT_EQ(s->grpcHost, "grpc.test");
  EXPECT_EQ(s->cdsiHost, "cdsi.test");
  ASSERT_EQ(s->tlsRoots.size(), 2u);
  EXPECT_EQ(s->tlsRoots[0], ca.rootDER());
  EXPECT_EQ(s->sealedSenderTrustRoots, (std::vector<brimsel::Bytes>{key, key}));
  EXPECT_EQ(s->serverPublicParams, params);
  // The 62 'a' digits give 31 bytes of 0xaa and "0F" gives 0x0f, 32 bytes in all, so upper-case
  // hex is accepted too.
  brimsel::Bytes measurement(31, 0xaa);
  measurement.push_back(0x0f);
  EXPECT_EQ(s->cdsiMeasurement, measurement);

  // An empty variable counts as unset.
  auto d = ServiceSettings::fromLookup(FakeEnv{{{"BRIMSEL_SIGNAL_CHAT_HOST", ""}}});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->chatHost, "chat.signal.org");
}

TEST(ServiceSettings, UnusableValuesAreErrorsNamingTheVariable) {
  TempDir dir;
  // This file has PEM markers but a body that is no certificate, while the next one has no PEM
  // block at all. Both are refused.
  const std::string garbage = dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string empty = dir.write("empty.pem", "no certificate here\n");
  struct Case {
    std::string var, value;
  } cases[] = {
      {"BRIMSEL_SIGNAL_CHAT_HOST", "https://chat.example"},
      {"BRIMSEL_SIGNAL_CHAT_HOST", "user:pw@chat.example"},
      {"BRIMSEL_SIGNAL_CHAT_HOST", "chat.example/path"},
      {"BRIMSEL_SIGNAL_STORAGE_HOST", "host:0"},
      {"BRIMSEL_SIGNAL_CDN2_HOST", "host:99999"},
      {"BRIMSEL_SIGNAL_GRPC_HOST", "host:"},
      {"BRIMSEL_SIGNAL_TLS_ROOTS", dir.path.string() + "/missing.pem"},
      {"BRIMSEL_SIGNAL_TLS_ROOTS", garbage},
      {"BRIMSEL_SIGNAL_TLS_ROOTS", empty},
      {"BRIMSEL_SIGNAL_SEALED_SENDER_ROOTS", "not base64!"},
      {"BRIMSEL_SIGNAL_SEALED_SENDER_ROOTS", brimsel::base64Encode(brimsel::Bytes(32, 1))},
      {"BRIMSEL_SIGNAL_SERVER_PUBLIC_PARAMS", brimsel::base64Encode(brimsel::Bytes(672, 1))},
      {"BRIMSEL_SIGNAL_CDSI_MEASUREMENT", std::string(62, 'a')},
      {"BRIMSEL_SIGNAL_CDSI_MEASUREMENT", std::string(63, 'a') + "g"},
  };
  // Each case sets exactly one variable. The cases cover a scheme, user info, a path, port 0, a
  // port above 65535, an empty port, a missing file, 62 hex digits (31 bytes) and a non-hex digit.
  for (const auto& c : cases) {
    auto s = ServiceSettings::fromLookup(FakeEnv{{{c.var, c.value}}});
    ASSERT_FALSE(s.has_value()) << c.var << "=" << c.value;
    EXPECT_NE(s.error().message().find(c.var), std::string::npos) << s.error().message();
  }
}

TEST(ServiceSettings, CDNNumbersOutsideTheTableUseCDNZero) {
  ServiceSettings s;
  s.cdnHosts = {"a", "a", "b", "c"};
  bool valid = false;
  // In-range numbers index cdnHosts directly and set valid to true.
  EXPECT_EQ(s.cdnHost(2, &valid), "b");
  EXPECT_TRUE(valid);
  EXPECT_EQ(s.cdnHost(3, &valid), "c");
  // Number 4 is past the four-entry table, so the result falls back to cdnHosts[0] with valid
  // false. The same happens for the largest uint32 below.
  EXPECT_EQ(s.cdnHost(4, &valid), "a");
  EXPECT_FALSE(valid);
  EXPECT_EQ(s.cdnHost(0xFFFFFFFFu, &valid), "a");
  EXPECT_FALSE(valid);
}

TEST(TLSConfig, ARootThatDoesNotParseIsRefused) {
  // TLSConfig::create refuses a root that doesn't parse as a certificate, and Transport::create
  // fails the same way when such a root comes through the settings.
  auto bad = talvex::web::TLSConfig::create({brimsel::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}});
  EXPECT_FALSE(bad.has_value());
  auto t = talvex::web::Transport::create([] {
    ServiceSettings s;
    s.tlsRoots = {brimsel::Bytes(10, 0)};
    return s;
  }());
  EXPECT_FALSE(t.has_value());
}

TEST(TLSConfig, PEMRoundTrip) {
  brimsel::fakeservice::TestCA ca;
  // Parsing the PEM gives one DER certificate equal to the CA's, and encoding it again reproduces
  // the original PEM text exactly.
  auto der = talvex::web::parsePEMCertificates(ca.rootPEM());
  ASSERT_TRUE(der.has_value());
  ASSERT_EQ(der->size(), 1u);
  EXPECT_EQ((*der)[0], ca.rootDER());
  EXPECT_EQ(talvex::web::certificatesToPEM(*der), ca.rootPEM());
}

}  // namespace
