// Small symmetric primitives of the client's own formats (linking, device names, attachments),
// over OpenSSL. Keys of the wrong length are a programming error in the callers; the functions
// that can meet outside data return errors instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace talvex::crypto {

using brimsel::ByteView;
using brimsel::Bytes;

// The 32-byte HMAC-SHA256 of data under key.
Bytes hmacSHA256(ByteView key, ByteView data);
// HMAC-SHA256 fed in pieces.
class HmacSHA256 {
 public:
  explicit HmacSHA256(ByteView key);
  ~HmacSHA256();
  HmacSHA256(const HmacSHA256&) = delete;
  HmacSHA256& operator=(const HmacSHA256&) = delete;
  void update(ByteView data);
  Bytes final();

 private:
  void* ctx_;  // EVP_MAC_CTX*
};
// SHA-256 of data.
Bytes sha256(ByteView data);
// HKDF-SHA256 (RFC 5869) of the input keying material into `length` bytes.
Bytes hkdfSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length);
// AES-256 in counter mode (the whole 16-byte counter block counts, big-endian) applied to src and
// written to dst, which may be src itself. key is 32 bytes, counter 16 bytes.
void aes256CTR(ByteView key, ByteView counter, uint8_t* dst, ByteView src);
// AES-256-CBC without padding of whole 16-byte blocks, in place. key 32 bytes, iv 16 bytes. The
// chain value after the last block is left in iv when one is given, so a long input can go
// through in several calls.
void aes256CBCEncryptBlocks(ByteView key, uint8_t* iv, uint8_t* data, size_t length);
void aes256CBCDecryptBlocks(ByteView key, uint8_t* iv, uint8_t* data, size_t length);
// AES-256-GCM without associated data of the service's encrypted values: a 12-byte nonce, the
// ciphertext, a 16-byte tag. An input of 28 bytes or less, or one whose tag does not verify, is an
// error. key is 32 bytes.
brimsel::Result<Bytes> aes256GCMOpen(ByteView key, ByteView sealed);
// n bytes from the operating system's secure random source; its failure ends the program.
Bytes secureRandom(size_t n);
// data followed by PKCS#7 padding to a whole number of 16-byte blocks (1 to 16 bytes added).
Bytes padPKCS7(ByteView data);

}  // namespace talvex::crypto
