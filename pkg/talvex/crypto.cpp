/*
 * Implements the primitives declared in crypto.h on OpenSSL's EVP, HMAC, SHA and RAND interfaces.
 * A wrong key, counter or block length and any OpenSSL set-up or update failure call fatal, which
 * prints to stderr and aborts. Only aes256GCMOpen returns errors, for short or unauthentic input.
 * The CTR and CBC functions share runCipher, which disables padding and feeds data in chunks. The
 * CBC wrappers carry the chain value across calls through iv. Empty inputs are given a one-byte
 * dummy pointer, because some OpenSSL calls reject a null pointer even for zero length.
 */
#include "talvex/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/kdf.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace talvex::crypto {

namespace {

// Used for failures that can only come from callers' mistakes or a broken library, never from
// outside data.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "talvex: fatal cryptographic failure: %s\n", what);
  std::abort();
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Runs an unpadded cipher over length bytes, src to dst, without returning any IV state. Callers
// keep chain values themselves.
void runCipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key, const uint8_t* iv, uint8_t* dst,
               const uint8_t* src, size_t length) {
  if (key.size() != 32) fatal("AES-256 key is not 32 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    fatal("cipher set-up");
  }
  size_t done = 0;
  while (done < length) {
    // EVP_CipherUpdate takes an int length, so input is fed in pieces of at most 2^30 bytes. 2^30
    // is a multiple of 16, so each CBC piece stays whole blocks.
    int chunk = static_cast<int>(std::min<size_t>(length - done, 1 << 30));
    int outl = 0;
    // With padding off and whole blocks (or a stream mode), each update must emit exactly its
    // input length. Any other count aborts.
    if (EVP_CipherUpdate(ctx.get(), dst + done, &outl, src + done, chunk) != 1 || outl != chunk) {
      fatal("cipher update");
    }
    done += static_cast<size_t>(chunk);
  }
}

}  // namespace

Bytes hmacSHA256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  // The key length is passed as int, as the one-shot HMAC call requires.
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len) ||
      len != 32) {
    fatal("HMAC-SHA256");
  }
  return out;
}

HmacSHA256::HmacSHA256(ByteView key) {
  // The context keeps its own reference to the fetched algorithm, so the EVP_MAC can be freed
  // right away.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  // The array is not const because OSSL_PARAM_construct_utf8_string takes a non-const char
  // pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  static const uint8_t kEmpty = 0;
  if (!ctx || EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) fatal("HMAC set-up");
  ctx_ = ctx;
}

HmacSHA256::~HmacSHA256() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

void HmacSHA256::update(ByteView data) {
  // An empty piece is skipped rather than passed to OpenSSL.
  if (!data.empty() && EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), data.data(), data.size()) != 1) {
    fatal("HMAC update");
  }
}

Bytes HmacSHA256::final() {
  Bytes out(32);
  size_t len = 0;
  // Finishes the MAC over all pieces given to update. Exactly 32 bytes must come out.
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out.data(), &len, out.size()) != 1 || len != 32) {
    fatal("HMAC final");
  }
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(32);
  static const uint8_t kEmpty = 0;
  SHA256(data.empty() ? &kEmpty : data.data(), data.size(), out.data());
  return out;
}

// Derives length bytes. Lengths are passed to OpenSSL as int, and the derived output must be
// exactly length bytes or the program aborts.
Bytes hkdfSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  // An empty salt means a salt of 32 zero bytes (RFC 5869), which is also what OpenSSL uses when
  // none is set.
  Bytes zeroSalt(32, 0);
  ByteView s = salt.empty() ? ByteView(zeroSalt) : salt;
  Bytes out(length);
  size_t outLen = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), s.data(), static_cast<int>(s.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &outLen) != 1 || outLen != length) {
    fatal("HKDF-SHA256");
  }
  return out;
}

// Layout is nonce at bytes 0–11, ciphertext, then the 16-byte tag in the last 16 bytes. For
// example, 30 sealed bytes give n = 2 bytes of plaintext from bytes 12–13.
brimsel::Result<Bytes> aes256GCMOpen(ByteView key, ByteView sealed) {
  constexpr size_t kNonce = 12, kTag = 16;
  if (key.size() != 32) fatal("AES-256-GCM key is not 32 bytes");
  // Exactly 28 bytes, which would be an empty plaintext, is also refused.
  if (sealed.size() <= kNonce + kTag) {
    return std::unexpected(brimsel::newError("ciphertext too short ({} bytes)", sealed.size()));
  }
  const size_t n = sealed.size() - kNonce - kTag;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(n);
  int len = 0, fin = 0;
  // The first 12 bytes go in as the IV, matching GCM's default IV length, so no length control is
  // set. The tag must be set before the final step checks it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonce, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                          const_cast<uint8_t*>(sealed.data() + kNonce + n)) != 1) {
    fatal("AES-256-GCM set-up");
  }
  // GCM writes all plaintext during the update step. The final step only checks the tag, and a
  // mismatch is returned as an error rather than aborting.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    return std::unexpected(brimsel::newError("cipher: message authentication failed"));
  }
  return out;
}

void aes256CTR(ByteView key, ByteView counter, uint8_t* dst, ByteView src) {
  // The counter length is checked even when src is empty.
  if (counter.size() != 16) fatal("counter block is not 16 bytes");
  if (src.empty()) return;
  runCipher(EVP_aes_256_ctr(), true, key, counter.data(), dst, src.data(), src.size());
}

// After encryption, iv holds the last ciphertext block. For 48 bytes, that is bytes 32–47 of the
// output, ready to chain the next call.
void aes256CBCEncryptBlocks(ByteView key, uint8_t* iv, uint8_t* data, size_t length) {
  if (length % 16 != 0) fatal("CBC input is not whole blocks");
  if (length == 0) return;
  runCipher(EVP_aes_256_cbc(), true, key, iv, data, data, length);
  std::memcpy(iv, data + length - 16, 16);
}

void aes256CBCDecryptBlocks(ByteView key, uint8_t* iv, uint8_t* data, size_t length) {
  if (length % 16 != 0) fatal("CBC input is not whole blocks");
  if (length == 0) return;
  uint8_t next[16];
  // The last ciphertext block is saved before in-place decryption overwrites it, since it becomes
  // the next chain value.
  std::memcpy(next, data + length - 16, 16);
  runCipher(EVP_aes_256_cbc(), false, key, iv, data, data, length);
  std::memcpy(iv, next, 16);
}

Bytes secureRandom(size_t n) {
  Bytes out(n);
  // n = 0 returns an empty buffer without touching the random source. n is passed to OpenSSL as
  // int.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fatal("secure random source");
  return out;
}

Bytes padPKCS7(ByteView data) {
  // Always adds at least one byte. 20 bytes get 12 bytes of 0x0c; 32 bytes get a full block of
  // sixteen 0x10.
  size_t pad = 16 - data.size() % 16;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), pad, static_cast<uint8_t>(pad));
  return out;
}

}  // namespace talvex::crypto
