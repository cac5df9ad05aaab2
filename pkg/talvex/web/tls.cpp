/*
 * Builds the TLS trust settings for service connections. DER roots are parsed into an OpenSSL
 * certificate store and also kept as PEM text; the store is then attached to each client context,
 * while host or address checks are set on each connection. parsePEMCertificates and
 * certificatesToPEM convert between the two encodings, and opensslErrors turns OpenSSL's
 * per-thread error queue into message text. create must succeed before configureContext or
 * configureConnection is used, because both rely on the store and PEM text it fills.
 */
#include "talvex/web/tls.h"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "talvex/web/settings.h"

namespace talvex::web {

using brimsel::newError;

// Drains the whole queue so no stale entry leaks into a later message. Each entry is cut to 255
// characters and entries are joined by "; ". An empty queue gives a fixed text rather than an
// empty string.
std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

namespace {
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Accepts a blob only when it is exactly one certificate: d2i_X509 advances p past what it read,
// so any trailing byte leaves p short of the end and fails. The queue is cleared so this failure
// does not surface in a later opensslErrors call.
Result<X509Ptr> parseDER(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x || p != der.data() + der.size()) {
    ERR_clear_error();
    return std::unexpected(newError("root certificate does not parse ({} bytes)", der.size()));
  }
  return x;
}

// True for a literal IPv4 or IPv6 address; the 16-byte buffer holds the larger IPv6 form.
bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}
}  // namespace

Result<std::vector<Bytes>> parsePEMCertificates(std::string_view pem) {
  std::vector<Bytes> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(newError("out of memory"));
  for (;;) {
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) {
      const unsigned long e = ERR_peek_last_error();
      // Running out of input shows up as a PEM "no start line" error. That, or no error at all,
      // ends the loop normally, so an empty text yields an empty list; any other failure names the
      // one-based certificate number.
      const bool atEnd = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (atEnd || e == 0) break;
      return std::unexpected(newError("certificate {} does not parse", out.size() + 1));
    }
    unsigned char* der = nullptr;
    const int n = i2d_X509(x.get(), &der);
    if (n <= 0) return std::unexpected(newError("certificate {} does not encode", out.size() + 1));
    out.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  return out;
}

std::string certificatesToPEM(const std::vector<Bytes>& der) {
  std::string out;
  for (const auto& d : der) {
    auto x = parseDER(d);
    if (!x) continue;
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x->get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    out.append(data, static_cast<size_t>(n));
  }
  return out;
}

Result<std::shared_ptr<const TLSConfig>> TLSConfig::create(const std::vector<Bytes>& derRoots) {
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->store_ = X509_STORE_new();
  if (!cfg->store_) return std::unexpected(newError("out of memory"));
  for (size_t i = 0; i < derRoots.size(); ++i) {
    auto x = parseDER(derRoots[i]);
    if (!x) return std::unexpected(newError("TLS root {}: {}", i + 1, x.error().message()));
    if (X509_STORE_add_cert(cfg->store_, x->get()) != 1) {
      // A duplicate root is harmless; anything else is not.
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return std::unexpected(newError("TLS root {} cannot be added", i + 1));
      }
    }
  }
  cfg->pem_ = certificatesToPEM(derRoots);
  return std::shared_ptr<const TLSConfig>(std::move(cfg));
}

TLSConfig::~TLSConfig() {
  if (store_) X509_STORE_free(store_);
}

Error TLSConfig::configureContext(SSL_CTX* ctx) const {
  if (!hasRoots()) return Error(ErrNoTrustRoots);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return newError("cannot require TLS 1.3: {}", opensslErrors());
  }
  // Our roots, and nothing else: the store replaces whatever the context had.
  X509_STORE_up_ref(store_);
  // The context takes over one reference, hence the up-ref above, so the context and this config
  // can each release the shared store.
  SSL_CTX_set_cert_store(ctx, store_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Error TLSConfig::configureConnection(SSL* ssl, const std::string& host) const {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Partial wildcards such as "w*.example.com" are refused, while a whole leftmost "*" label still
  // matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address gets no SNI, which carries names only; it is checked against the certificate's IP
  // entries instead.
  if (isIPAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return newError("cannot check address {}: {}", host, opensslErrors());
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return newError("cannot set server name {}: {}", host, opensslErrors());
    }
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) {
      return newError("cannot check host {}: {}", host, opensslErrors());
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace talvex::web
