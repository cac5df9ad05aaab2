/*
 * Implements the hash, MAC and HKDF functions on top of OpenSSL's EVP digest, MAC and KDF
 * interfaces. One-shot digests share a helper that owns a temporary context. Sha2, Xof and
 * HmacSha256 each hold an opaque context pointer that is freed in their destructor. Xof produces a
 * growing stream of output by finalizing copies of its absorbed state at longer and longer
 * lengths, then reading from the buffered result. Every OpenSSL failure throws an internal error
 * through fail.
 */
#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

#include "runtime/error.h"

namespace brimsel::native {

namespace {

[[noreturn]] void openssl_failed(const char* what) {
  fail(SignalErrorCodeInternalError, std::string("crypto failure: ") + what);
}

// Frees its digest context on every exit, including when openssl_failed throws.
struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  MdCtx() {
    if (p == nullptr) throw std::bad_alloc();
  }
  ~MdCtx() { EVP_MD_CTX_free(p); }
};

// A nonzero xof_len squeezes exactly that many bytes from an XOF, while zero selects a fixed-size
// digest. The shake wrappers return early on zero, so they never reach the fixed-size branch.
Bytes digest(const EVP_MD* md, ByteView data, size_t xof_len = 0) {
  MdCtx ctx;
  if (EVP_DigestInit_ex(ctx.p, md, nullptr) != 1) openssl_failed("digest init");
  if (!data.empty() && EVP_DigestUpdate(ctx.p, data.data(), data.size()) != 1) openssl_failed("digest update");
  Bytes out;
  if (xof_len != 0) {
    out.resize(xof_len);
    if (EVP_DigestFinalXOF(ctx.p, out.data(), out.size()) != 1) openssl_failed("xof final");
  } else {
    // The buffer is sized from the digest, then trimmed to the length final reports.
    out.resize(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.p, out.data(), &len) != 1) openssl_failed("digest final");
    out.resize(len);
  }
  return out;
}

// Takes a fixed-size digest out of its buffer and wipes the buffer: digests seed keys, nonces and secret
// scalars, and must not stay behind in freed memory.
template <size_t N>
Array<N> to_array(Bytes&& b) {
  // Copies exactly N bytes, so N must not exceed the digest size. Each caller pairs 32 with a
  // 256-bit digest and 64 with a 512-bit digest.
  Array<N> a{};
  std::memcpy(a.data(), b.data(), N);
  secure_zero(b.data(), b.size());
  return a;
}

}  // namespace

Array<32> sha256(ByteView data) { return to_array<32>(digest(EVP_sha256(), data)); }
Array<64> sha512(ByteView data) { return to_array<64>(digest(EVP_sha512(), data)); }
Array<32> sha3_256(ByteView data) { return to_array<32>(digest(EVP_sha3_256(), data)); }
Array<64> sha3_512(ByteView data) { return to_array<64>(digest(EVP_sha3_512(), data)); }
Bytes shake128(ByteView data, size_t out_len) {
  // Returns early on zero, since passing 0 to digest would select a fixed-size finalization that
  // SHAKE does not do.
  if (out_len == 0) return {};
  return digest(EVP_shake128(), data, out_len);
}
Bytes shake256(ByteView data, size_t out_len) {
  if (out_len == 0) return {};
  return digest(EVP_shake256(), data, out_len);
}

Sha2::Sha2(Kind kind) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  // A throwing constructor runs no destructor, so the context is freed here before the throw.
  if (EVP_DigestInit_ex(c, kind == Kind::Sha256 ? EVP_sha256() : EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    openssl_failed("digest init");
  }
}
Sha2::~Sha2() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
Sha2& Sha2::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    openssl_failed("digest update");
  return *this;
}
Bytes Sha2::finish() {
  // Sized for the largest digest, then trimmed to 32 or 64 bytes.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) openssl_failed("digest final");
  out.resize(len);
  return out;
}

Xof::Xof(Kind kind, ByteView input, size_t first_block) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestInit_ex(c, kind == Kind::Shake128 ? EVP_shake128() : EVP_shake256(), nullptr) != 1 ||
      (!input.empty() && EVP_DigestUpdate(c, input.data(), input.size()) != 1)) {
    EVP_MD_CTX_free(c);
    openssl_failed("xof init");
  }
  // The first output is produced at construction. Zero becomes 1 so that buf_ is never empty.
  extend(first_block == 0 ? 1 : first_block);
}

Xof::~Xof() {
  // The buffered output may seed keys or secret values, so it is wiped before release.
  secure_zero(buf_.data(), buf_.size());
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Xof::extend(size_t at_least) {
  // Grows to at least double the current size. For example, with 840 bytes buffered, reading 100
  // at position 800 calls extend(900), which produces 1680 bytes and keeps re-finalizations rare.
  size_t len = std::max(at_least, buf_.size() * 2);
  MdCtx copy;
  // Finalizing consumes a context, so a copy is finalized and ctx_ stays absorbed for the next
  // extension.
  if (EVP_MD_CTX_copy_ex(copy.p, static_cast<EVP_MD_CTX*>(ctx_)) != 1) openssl_failed("xof copy");
  Bytes out(len);
  if (EVP_DigestFinalXOF(copy.p, out.data(), out.size()) != 1) openssl_failed("xof final");
  // A longer XOF output begins with the shorter one, so bytes before pos_ are unchanged and
  // reading continues at pos_.
  secure_zero(buf_.data(), buf_.size());
  buf_ = std::move(out);
}

void Xof::read(uint8_t* out, size_t n) {
  if (pos_ + n > buf_.size()) extend(pos_ + n);
  std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
}

namespace {
// The HMAC implementation, fetched once for the process (a fetch per call costs more than a short MAC).
EVP_MAC* hmac_algorithm() {
  // A function-local static is initialized once, even across threads. A failed fetch stores null,
  // so every later call fails as well.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) openssl_failed("hmac fetch");
  return mac;
}

// Starts a MAC with `key`; the digest is set only on a new context (a context keeps it).
void hmac_init(EVP_MAC_CTX* ctx, ByteView key, bool set_digest) {
  // The parameter constructor takes a non-const char pointer, hence a local array rather than a
  // literal.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  // Stands in for the data pointer of an empty key.
  static const uint8_t empty = 0;
  if (EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), set_digest ? params : nullptr) != 1)
    openssl_failed("hmac init");
}
}  // namespace

HmacSha256::HmacSha256(ByteView key) : ctx_(EVP_MAC_CTX_new(hmac_algorithm())) {
  if (ctx_ == nullptr) openssl_failed("hmac context");
  // Frees the context if init throws, because the destructor will not run for a half-built object.
  try {
    hmac_init(static_cast<EVP_MAC_CTX*>(ctx_), key, true);
  } catch (...) {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
    throw;
  }
}
HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }
HmacSha256& HmacSha256::reset(ByteView key) {
  // Reuses the context and its digest, changing only the key.
  hmac_init(static_cast<EVP_MAC_CTX*>(ctx_), key, false);
  return *this;
}
HmacSha256& HmacSha256::update(ByteView data) {
  if (!data.empty() && EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), data.data(), data.size()) != 1)
    openssl_failed("hmac update");
  return *this;
}
Array<32> HmacSha256::finish() {
  Array<32> out{};
  size_t len = 0;
  // Any length other than 32 is treated as a failure.
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out.data(), &len, out.size()) != 1 || len != 32)
    openssl_failed("hmac final");
  return out;
}

Array<32> hmac_sha256(ByteView key, ByteView data) { return HmacSha256(key).update(data).finish(); }

Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  // Returns early on zero without fetching anything.
  if (length == 0) return {};
  // RFC 5869 caps output at 255 blocks of SHA-256 output, which is 8160 bytes.
  if (length > 255 * 32) fail(SignalErrorCodeInvalidArgument, "HKDF output too long");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) openssl_failed("hkdf fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so the fetched handle can be released
  // right away.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) openssl_failed("hkdf context");

  static uint8_t zero = 0;
  char digest_name[] = "SHA256";
  // OpenSSL refuses an empty key; RFC 5869 allows it. Extract by hand in that case.
  Array<32> prk_store{};
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  // Used only in the empty-ikm branch. Otherwise the parameters leave HKDF in its default
  // extract-then-expand mode.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  if (ikm.empty()) {
    Array<32> zero_salt{};
    // Manual extract: PRK = HMAC(salt, empty input), with 32 zero bytes as the salt when none is
    // given. Only the expand step is then left to OpenSSL.
    prk_store = hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, ByteView());
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk_store.data(), prk_store.size());
  } else {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
    if (!salt.empty())
      params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                      salt.size());
  }
  // An empty info still needs a valid pointer, so it points at a static byte with length zero.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  info.empty() ? &zero : const_cast<uint8_t*>(info.data()),
                                                  info.size());
  params[n++] = OSSL_PARAM_construct_end();
  Bytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // The context is freed and the manual PRK wiped before ok is checked, because openssl_failed
  // throws and would skip both.
  EVP_KDF_CTX_free(ctx);
  secure_zero(prk_store.data(), prk_store.size());
  if (ok != 1) openssl_failed("hkdf derive");
  return out;
}

}  // namespace brimsel::native
