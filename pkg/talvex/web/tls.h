// The TLS configuration that every service connection uses: only the configured roots, TLS 1.3
// or later, the host name (or IP address) of the peer checked against its certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/bytes.h"
#include "base/error.h"

namespace talvex::web {

using brimsel::Bytes;
using brimsel::Error;
using brimsel::Result;

// Every certificate of a PEM text, as DER. A block that does not parse is an error.
Result<std::vector<Bytes>> parsePEMCertificates(std::string_view pem);
// The PEM text of DER certificates.
std::string certificatesToPEM(const std::vector<Bytes>& der);

class TLSConfig {
 public:
  // Fails when a root does not parse as a DER X.509 certificate. An empty list is accepted: every
  // connection then fails with ErrNoTrustRoots.
  static Result<std::shared_ptr<const TLSConfig>> create(const std::vector<Bytes>& derRoots);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  bool hasRoots() const { return !pem_.empty(); }
  // The roots in PEM form (what libcurl loads from memory).
  const std::string& rootsPEM() const { return pem_; }

  // Client settings on a context: TLS 1.3 minimum, peer verification, our roots only.
  Error configureContext(SSL_CTX* ctx) const;
  // Per connection: SNI (for names, not addresses) and the name or address the peer's
  // certificate must carry.
  Error configureConnection(SSL* ssl, const std::string& host) const;

 private:
  TLSConfig() = default;
  X509_STORE* store_ = nullptr;
  std::string pem_;
};

// The OpenSSL error queue as text (and cleared).
std::string opensslErrors();

}  // namespace talvex::web
