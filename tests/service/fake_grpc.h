// The fake service's gRPC endpoint on 127.0.0.1 (HTTP/2 over TLS 1.3 with a certificate of the
// test CA), served by the gRPC library itself: an independent peer for the client's own gRPC
// framing. It answers the anonymous username lookup.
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
  explicit FakeGRPCService(const TestCertificate& cert);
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

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimsel::fakeservice
