/*
 * Implements the indep primitives directly on OpenSSL EVP interfaces: a one-shot SHA-256 digest,
 * HMAC and HKDF through fetched MAC and KDF objects configured by parameter arrays, AES-256 CBC
 * and CTR through the shared cipherRun helper, and X25519 key generation and agreement from raw
 * key bytes. Each call creates and frees its own OpenSSL objects, so no state is shared between
 * calls. Every failed OpenSSL step becomes a std::runtime_error through check, except a failed
 * final step of cbcDecrypt, which is reported as a false return.
 */
#include "independent_crypto_util.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace indep {

namespace {
// Turns an OpenSSL status into an exception labelled with the step that failed, so each caller
// checks a step in one line.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// enc picks the direction and pad turns PKCS#7 padding on or off; when ok is given, a failing
// final step is reported through it instead of thrown.
Bytes cipherRun(const EVP_CIPHER* c, bool enc, bool pad, const Bytes& key, const Bytes& iv, const Bytes& in,
                bool* ok = nullptr) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  check(EVP_CipherInit_ex2(ctx, c, key.data(), iv.data(), enc ? 1 : 0, nullptr) == 1, "cipher init");
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // The buffer has 32 bytes of slack because padded encryption can add up to a whole block; for
  // example, a 30-byte plaintext becomes 32 bytes of ciphertext in a 62-byte buffer.
  Bytes out(in.size() + 32);
  int l1 = 0, l2 = 0;
  check(EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), static_cast<int>(in.size())) == 1, "cipher update");
  // The final status is kept and the context freed before acting on it, so the context is freed on
  // this path whether or not the final step succeeds.
  int fin = EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
  EVP_CIPHER_CTX_free(ctx);
  if (ok) *ok = fin == 1;
  else check(fin == 1, "cipher final");
  // After a failed final step, only the bytes written by the update step are kept.
  out.resize(static_cast<size_t>(l1 + (fin == 1 ? l2 : 0)));
  return out;
}
}  // namespace

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes random(size_t n) {
  Bytes out(n);
  check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "random");
  return out;
}

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  // len is not read; the output is always 32 bytes, the SHA-256 size.
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1, "digest");
  return out;
}

Bytes hmacSHA256(const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array because OSSL_PARAM_construct_utf8_string takes a char pointer; the length 0
  // makes the size come from the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  static const uint8_t zero = 0;
  // An empty vector may have a null data pointer, so an empty key passes a pointer to a static
  // byte with length 0.
  check(EVP_MAC_init(ctx, key.empty() ? &zero : key.data(), key.size(), params) == 1, "mac init");
  check(EVP_MAC_update(ctx, data.data(), data.size()) == 1, "mac update");
  Bytes out(32);
  size_t len = 0;
  // Fails unless exactly 32 bytes were produced.
  check(EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == 32, "mac final");
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

Bytes hkdfSHA256(const Bytes& ikm, const Bytes& info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  // No salt parameter is set, so HKDF runs in OpenSSL's default extract-then-expand mode without a
  // salt.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_END};
  Bytes out(length);
  // length bytes are derived in one call; lengths HKDF-SHA256 cannot produce make the derive step
  // fail and throw "hkdf".
  check(EVP_KDF_derive(ctx, out.data(), length, params) == 1, "hkdf");
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

Bytes cbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  return cipherRun(EVP_aes_256_cbc(), true, true, key, iv, plain);
}

bool cbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher, Bytes& plain) {
  bool ok = false;
  plain = cipherRun(EVP_aes_256_cbc(), false, true, key, iv, cipher, &ok);
  return ok;
}

// Without padding, a plaintext that is not a whole number of 16-byte blocks makes the final step
// fail, which throws "cipher final".
Bytes cbcEncryptRaw(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  return cipherRun(EVP_aes_256_cbc(), true, false, key, iv, plain);
}

// The counter block serves as the IV; because CTR only XORs a keystream, this same call also
// decrypts.
Bytes ctr(const Bytes& key, const Bytes& counter, const Bytes& data) {
  return cipherRun(EVP_aes_256_ctr(), true, false, key, counter, data);
}

X25519Pair x25519Generate() {
  X25519Pair p;
  // The private key is 32 fresh random bytes, and the public key is derived from them by OpenSSL.
  p.priv = random(32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, p.priv.data(), 32);
  check(k != nullptr, "x25519 key");
  p.pub.resize(32);
  size_t len = 32;
  check(EVP_PKEY_get_raw_public_key(k, p.pub.data(), &len) == 1, "x25519 public");
  EVP_PKEY_free(k);
  return p;
}

Bytes x25519(const Bytes& priv, const Bytes& peerPub) {
  // The sizes are passed as given, so keys of the wrong length make key creation return null, and
  // the check that follows throws.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size());
  check(k && peer, "x25519 keys");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  check(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1, "x25519 init");
  Bytes out(32);
  size_t len = 32;
  check(EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32, "x25519 derive");
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(k);
  return out;
}

}  // namespace indep
