// Attachment bodies from the CDN (IV, ciphertext, MAC) with the digest and size of their pointer,
// decrypted in memory and from a file. A wrong MAC or digest stops everything before decryption,
// so the first byte can ask for a right MAC and a right digest, computed here over the fuzzed
// bytes, to reach the decryption, the padding and the size checks behind them.
//
// Input: flags (bit 0: right MAC, bit 1: right digest, bit 2: digest over the plaintext, bit 3:
// through a file), four bytes of expected size (little-endian), then the body.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "talvex/attachment_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brimsel::Bytes key(talvex::kAttachmentKeySize);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const uint64_t expected = uint64_t(data[1]) | uint64_t(data[2]) << 8 | uint64_t(data[3]) << 16 |
                            uint64_t(data[4]) << 24;
  brimsel::Bytes blob(data + 5, data + size);
  if (flags & 1) {
    unsigned char mac[32];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), key.data() + 32, 32, blob.data(), blob.size(), mac, &macLen);
    blob.insert(blob.end(), mac, mac + macLen);
  }
  brimsel::Bytes digest(32, 0);
  if (flags & 2) SHA256(blob.data(), blob.size(), digest.data());
  const bool plaintextHash = (flags & 4) != 0;
  if (flags & 8) {
    FILE* f = tmpfile();
    if (!f) return 0;
    if (!blob.empty()) fwrite(blob.data(), 1, blob.size(), f);
    fflush(f);
    lseek(fileno(f), 0, SEEK_SET);
    (void)talvex::decryptAttachmentFile(fileno(f), blob.size(), key, digest, plaintextHash, expected);
    fclose(f);
  } else {
    (void)talvex::decryptAttachment(blob, key, digest, plaintextHash, expected);
  }
  return 0;
}
