// The attachment blob format shared with every Signal client: IV, AES-256-CBC ciphertext of the
// size-padded plaintext with PKCS#7 padding, and an HMAC-SHA256 over both, all under a 64-byte
// key (AES key, then MAC key). The blob's SHA-256 is the pointer's digest. Blobs are opened in
// memory or in place inside a file, streaming.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace talvex {

using brimsel::ByteView;
using brimsel::Bytes;
using brimsel::Error;
using brimsel::Result;

inline const brimsel::Sentinel ErrInvalidMACForAttachment{"invalid MAC for attachment"};
inline const brimsel::Sentinel ErrInvalidDigestForAttachment{"invalid digest for attachment"};
// The cause of the in-memory path's padding errors.
inline const brimsel::Sentinel ErrInvalidPKCS7Padding{"pkcs7: invalid padding"};

inline constexpr size_t kAttachmentKeySize = 64;
inline constexpr size_t kAttachmentIVSize = 16;
inline constexpr size_t kAttachmentMACSize = 32;

// The size an n-byte plaintext is extended to with zero bytes before encryption:
// max(541, floor(1.05^ceil(ln n / ln 1.05))), in double precision.
uint64_t PaddedAttachmentSize(uint64_t n);

// A new 64-byte attachment key from the secure random source.
Bytes NewAttachmentKey();

// The blob of plaintext under the 64-byte key: IV, ciphertext, MAC.
Result<Bytes> macAndAESEncrypt(ByteView key, ByteView plaintext);
// IV and ciphertext of plaintext (PKCS#7-padded) under a 32-byte AES key and a fresh IV.
Bytes aesEncrypt(ByteView aesKey, ByteView plaintext);
// data followed by its HMAC-SHA256 under macKey.
Bytes appendMAC(ByteView macKey, ByteView data);

// The plaintext of a blob with the PKCS#7 padding removed (the size padding stays).
Result<Bytes> macAndAESDecrypt(ByteView blob, ByteView key);
// The PKCS#7-unpadded plaintext of IV and ciphertext under a 32-byte AES key.
Result<Bytes> aesDecrypt(ByteView aesKey, ByteView ivAndCiphertext);
// Whether mac is the HMAC-SHA256 of data under macKey (constant-time comparison).
bool verifyMAC(ByteView macKey, ByteView data, ByteView mac);

// The plaintext of exactly `size` bytes of a blob, after checking its digest (or, when
// digestIsPlaintextHash, the SHA-256 of the plaintext) and its MAC.
Result<Bytes> decryptAttachment(ByteView blob, ByteView key, ByteView digest, bool digestIsPlaintextHash,
                                uint64_t size);

// The same in place: the first blobLength bytes of the open file fd (positioned at its start)
// hold the blob; on success the file holds only the `size` bytes of plaintext and is positioned
// at its start. After a failure of the decryption itself the file is partly decrypted and must be
// discarded; the digest, MAC and length checks fail before anything is written.
Error decryptAttachmentFile(int fd, uint64_t blobLength, ByteView key, ByteView digest, bool digestIsPlaintextHash,
                            uint64_t size);
// Decrypts IV and ciphertext (length bytes from the current position) in place so that the
// plaintext starts at offset 0; returns the plaintext's length without its PKCS#7 padding.
Result<uint64_t> aesDecryptFile(ByteView aesKey, int fd, uint64_t length);

}  // namespace talvex
