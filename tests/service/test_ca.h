// A certificate authority made at test time, and server certificates it issues for the loopback
// services of the tests (127.0.0.1 and localhost by default).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace brimsel::fakeservice {

struct TestCertificate {
  std::string certPEM;  // the leaf certificate
  std::string keyPEM;   // its private key (PKCS#8)
  Bytes certDER;
};

class TestCA {
 public:
  // A fresh CA with an EC P-256 key, valid from an hour ago for a day.
  explicit TestCA(std::string commonName = "Brimsel Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // A server certificate for these names and addresses, signed by this CA.
  TestCertificate issueServer(std::vector<std::string> dnsNames = {"localhost"},
                              std::vector<std::string> ipAddresses = {"127.0.0.1"}) const;

  const Bytes& rootDER() const { return rootDER_; }
  const std::string& rootPEM() const { return rootPEM_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Bytes rootDER_;
  std::string rootPEM_;
};

}  // namespace brimsel::fakeservice
