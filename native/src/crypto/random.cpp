/*
 * Thin wrappers over OpenSSL and libsodium: wiping memory, constant-time equality, filling buffers
 * from OpenSSL's private generator, and a one-time libsodium start-up that is shared across
 * threads.
 */
#include "crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <climits>
#include <mutex>

#include "runtime/error.h"

namespace brimsel::native {

void secure_zero(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool ct_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_priv_bytes takes an int length, so large buffers are filled in pieces of at most
    // INT_MAX bytes. On failure the whole buffer is wiped, including the part already filled,
    // before raising.
    const size_t chunk = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_priv_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      secure_zero(out.data(), out.size());
      fail(SignalErrorCodeRandomnessFailure, "secure random source failed");
    }
    done += chunk;
  }
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

void ensure_sodium() {
  static std::once_flag once;
  static bool ok = false;
  // call_once runs sodium_init only on the first call. Later calls reuse the stored result and
  // fail again each time if it failed.
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) fail(SignalErrorCodeInternalError, "libsodium failed to initialise");
}

}  // namespace brimsel::native
