/*
 * Makes certificates in memory with OpenSSL: a self-signed EC P-256 CA, and server certificates
 * signed by it. Every certificate gets a serial from one process-wide counter and is valid from an
 * hour before its creation until a day after. The CA's key and certificate live in Impl and are
 * freed with it, while their DER and PEM forms are kept from construction on. issueServer makes a
 * fresh key for each call, adds the server extensions and subject alternative names, signs with
 * the CA key, and returns the certificate as PEM and DER along with the key as PEM.
 */
#include "test_ca.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace brimsel::fakeservice {

namespace {
// A failure here is a broken test environment: say so and stop.
void check(bool ok, const char* what) {
  // Aborting makes a broken OpenSSL setup stop the test run at once instead of failing later in a
  // TLS handshake.
  if (!ok) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
  }
}

// The PEM text sits in the memory BIO's own buffer, so it is copied into the string before the BIO
// is freed.
std::string toPEM(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string keyToPEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase, the key is written unencrypted so servers can load it
  // directly.
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// With a null output pointer, i2d_X509 allocates the buffer itself; the bytes are copied out and
// the buffer is released with OPENSSL_free.
Bytes toDER(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  check(n > 0, "i2d_X509");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Extensions are parsed from OpenSSL config strings. The context names the issuer and subject so
// that "hash" and "keyid:always" can be computed from their keys.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The counter is atomic and shared by every CA in the process, so certificates made by parallel
// tests get different serials; the first one is 1001.
long nextSerial() {
  static std::atomic<long> serial{1000};
  return ++serial;
}

X509* newCert(const std::string& cn, EVP_PKEY* key) {
  X509* x = X509_new();
  check(x != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which is needed to carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), nextSerial());
  // Starting an hour back keeps the certificate valid despite small clock differences between test
  // processes.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  return x;
}
}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Self-signed: the issuer is the subject and the signature uses the CA's own key. The subject key
// identifier lets issued certificates carry a matching authority key identifier.
TestCA::TestCA(std::string commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  check(impl_->key != nullptr, "key");
  X509* x = newCert(commonName, impl_->key);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  addExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
  addExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(x, x, NID_subject_key_identifier, "hash");
  check(X509_sign(x, impl_->key, EVP_sha256()) > 0, "sign CA");
  impl_->cert = x;
  rootDER_ = toDER(x);
  rootPEM_ = toPEM(x);
}

TestCA::~TestCA() = default;

TestCertificate TestCA::issueServer(std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  // With no DNS names the CN is "test server"; otherwise it is the first name.
  X509* x = newCert(dnsNames.empty() ? std::string("test server") : dnsNames.front(), key);
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  addExt(x, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(x, impl_->cert, NID_key_usage, "critical,digitalSignature");
  addExt(x, impl_->cert, NID_ext_key_usage, "serverAuth");
  // keyid:always needs the subject key identifier that the CA constructor added.
  addExt(x, impl_->cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) addExt(x, impl_->cert, NID_subject_alt_name, san);
  check(X509_sign(x, impl_->key, EVP_sha256()) > 0, "sign server");
  TestCertificate out;
  out.certPEM = toPEM(x);
  out.keyPEM = keyToPEM(key);
  out.certDER = toDER(x);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace brimsel::fakeservice
