// The fake service's gRPC endpoint on 127.0.0.1 (HTTP/2 over TLS with a certificate of the test
// CA), served by the gRPC library itself: an independent peer for the client's own gRPC framing.
// It answers the anonymous username lookup. With a TLS version given, the gRPC server speaks plain
// HTTP/2 behind a relay of ours that offers only that version of TLS (and "h2"): the same service
// with nothing but the TLS version changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "test_ca.h"

namespace brimsel::fakeservice {

class FakeGRPCService {
 public:
  // tlsVersion: 0 for the gRPC library's own TLS, or TLS1_2_VERSION / TLS1_3_VERSION (OpenSSL's).
  explicit FakeGRPCService(const TestCertificate& cert, int tlsVersion = 0);
  ~FakeGRPCService();
  FakeGRPCService(const FakeGRPCService&) = delete;
  FakeGRPCService& operator=(const FakeGRPCService&) = delete;

  uint16_t port() const;
  std::string host() const;  // "127.0.0.1:<port>"

  // The account that holds a username hash: its identity type (1 ACI, 2 PNI) and UUID. Other
  // hashes are answered with not_found.
  void setAccount(Bytes usernameHash, int identityType, Bytes uuid);
  // Every later call fails with this gRPC status code and message (0 clears it).
  void failWith(int code, std::string message);

  struct Call {
    std::string method;
    std::multimap<std::string, std::string> metadata;
    Bytes usernameHash;
  };
  std::vector<Call> calls() const;

  struct Impl;
  class Relay;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Relay> relay_;
};

}  // namespace brimsel::fakeservice
