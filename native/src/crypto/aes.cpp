/*
 * Wraps OpenSSL's EVP cipher calls for AES-256 in CBC, CTR and GCM modes. Each function first
 * checks the key length, the IV or nonce length and the input length. It then builds a fresh
 * CipherCtx for that one call, runs init, update and final, and trims its oversized output buffer
 * to the bytes actually written. OpenSSL setup failures throw an internal error through fail. A
 * bad padding or tag on decryption instead returns none, after the partial plaintext is wiped.
 */
#include "crypto/aes.h"

#include <openssl/evp.h>

#include <climits>

#include "runtime/error.h"

namespace brimsel::native {

namespace {

// Owns one cipher context for a single call and frees it on every exit, including when fail throws
// partway through.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (p == nullptr) throw std::bad_alloc();
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

[[noreturn]] void openssl_failed(const char* what) {
  fail(SignalErrorCodeInternalError, std::string("crypto failure: ") + what);
}

// CBC and CTR pass 16 for iv_len, GCM passes 12.
void check_sizes(ByteView key, ByteView iv, size_t iv_len) {
  if (key.size() != 32) fail(SignalErrorCodeInvalidArgument, "AES-256 key must be 32 bytes");
  if (iv.size() != iv_len) fail(SignalErrorCodeInvalidArgument, "wrong AES IV or nonce length");
}

// OpenSSL takes lengths as int. Keeping inputs 64 below INT_MAX lets the int casts and len + fin
// (up to one extra block) stay in range.
void check_len(size_t n) {
  if (n > static_cast<size_t>(INT_MAX) - 64) fail(SignalErrorCodeInvalidArgument, "input too long");
}

// An empty span's data() may be null, so update calls of length zero get the address of a static
// byte instead.
const uint8_t* ptr(ByteView v) {
  static const uint8_t empty = 0;
  return v.empty() ? &empty : v.data();
}

}  // namespace

Bytes aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  check_sizes(key, iv, 16);
  check_len(plaintext.size());
  CipherCtx c;
  if (EVP_EncryptInit_ex(c.p, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) openssl_failed("cbc init");
  // PKCS#7 always adds 1 to 16 bytes, so a 32-byte plaintext becomes 48 bytes of ciphertext.
  Bytes out(plaintext.size() + 16);
  int len = 0, fin = 0;
  if (EVP_EncryptUpdate(c.p, out.data(), &len, ptr(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, out.data() + len, &fin) != 1)
    openssl_failed("cbc encrypt");
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

std::optional<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  check_sizes(key, iv, 16);
  check_len(ciphertext.size());
  // Valid CBC ciphertext is one or more whole blocks, since padding always adds a block's worth at
  // most. Any other length is rejected before OpenSSL is touched.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  CipherCtx c;
  if (EVP_DecryptInit_ex(c.p, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) openssl_failed("cbc init");
  Bytes out(ciphertext.size() + 16);
  int len = 0, fin = 0;
  if (EVP_DecryptUpdate(c.p, out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
    openssl_failed("cbc decrypt");
  // Final checks and strips the padding. On failure, the blocks already decrypted into out are
  // wiped before returning none.
  if (EVP_DecryptFinal_ex(c.p, out.data() + len, &fin) != 1) {
    secure_zero(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

Bytes aes256_ctr(ByteView key, ByteView iv, ByteView data) {
  check_sizes(key, iv, 16);
  check_len(data.size());
  CipherCtx c;
  if (EVP_EncryptInit_ex(c.p, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1) openssl_failed("ctr init");
  // CTR output is as long as its input and final adds nothing, so the extra 16 bytes are only
  // slack that resize trims away.
  Bytes out(data.size() + 16);
  int len = 0, fin = 0;
  if (EVP_EncryptUpdate(c.p, out.data(), &len, ptr(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, out.data() + len, &fin) != 1)
    openssl_failed("ctr");
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

Bytes aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  check_sizes(key, nonce, 12);
  check_len(plaintext.size());
  check_len(aad.size());
  CipherCtx c;
  // The cipher is chosen without a key first, so the nonce length can be set to 12 before the key
  // and nonce are supplied.
  if (EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce.data()) != 1)
    openssl_failed("gcm init");
  int len = 0;
  // AAD goes in with a null output buffer and is skipped when empty.
  if (!aad.empty() && EVP_EncryptUpdate(c.p, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    openssl_failed("gcm aad");
  // Holds the ciphertext, which is as long as the plaintext, followed by the tag.
  Bytes out(plaintext.size() + 16);
  int fin = 0;
  len = 0;
  if (EVP_EncryptUpdate(c.p, out.data(), &len, ptr(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, out.data() + len, &fin) != 1)
    openssl_failed("gcm encrypt");
  const size_t ct_len = static_cast<size_t>(len + fin);
  // The tag can only be read after final, and is written directly behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, 16, out.data() + ct_len) != 1) openssl_failed("gcm tag");
  out.resize(ct_len + 16);
  return out;
}

std::optional<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView input) {
  check_sizes(key, nonce, 12);
  check_len(input.size());
  check_len(aad.size());
  if (input.size() < 16) return std::nullopt;
  const size_t ct_len = input.size() - 16;
  CipherCtx c;
  if (EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce.data()) != 1)
    openssl_failed("gcm init");
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(c.p, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    openssl_failed("gcm aad");
  Bytes out(ct_len + 16);
  len = 0;
  // Only the bytes before the trailing tag are decrypted. For example, a 21-byte input yields 5
  // plaintext bytes and a 16-byte tag.
  if (EVP_DecryptUpdate(c.p, out.data(), &len, ptr(input), static_cast<int>(ct_len)) != 1)
    openssl_failed("gcm decrypt");
  Array<16> tag{};
  std::copy(input.end() - 16, input.end(), tag.begin());
  // The expected tag must be set before final, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) openssl_failed("gcm tag");
  int fin = 0;
  // A tag mismatch wipes the unauthenticated plaintext already written before returning none.
  if (EVP_DecryptFinal_ex(c.p, out.data() + len, &fin) != 1) {
    secure_zero(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace brimsel::native
