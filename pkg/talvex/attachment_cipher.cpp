/*
 * Encrypts and decrypts attachments, in memory or in place on an open file descriptor. A key
 * splits into its first 32 bytes for AES-256-CBC and the rest for HMAC-SHA256. The sealed form is
 * a random IV, then the PKCS7-padded ciphertext, then an HMAC over both. Decryption checks the
 * digest (of the blob, or of the plaintext once it is cut to `size`), then the MAC, and decrypts
 * only after both pass. The file path reads and rewrites the descriptor in several passes and
 * seeks back to the start between them, because hashToEnd and aesDecryptFile start from the
 * current position.
 */
#include "talvex/attachment_cipher.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "talvex/crypto.h"

namespace talvex {

using brimsel::errorf;
using brimsel::newError;

namespace {

// Read unit for the file path; a multiple of 16, so each chunk holds whole AES blocks.
constexpr size_t kFileChunk = 4096;

Error errnoError(int e) { return Error::make(std::strerror(e)); }

// pread() until n bytes or the end of the file; the count read, or the error.
Result<size_t> preadFull(int fd, uint8_t* buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    // The offset grows with `done`, so no seek is needed and the file position is left unchanged.
    ssize_t r = ::pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError(errno));
    }
    // End of file ends the loop early; callers compare the returned count with what they asked
    // for.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// Writes all n bytes at `offset`, retrying short writes and EINTR; returns the empty error on
// success.
Error pwriteFull(int fd, const uint8_t* buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, buf + done, n - done, offset + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

Error seekStart(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return errnoError(errno);
  return {};
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of the file from its current position to its end.
Result<Bytes> hashToEnd(int fd) {
  // The unique_ptr frees the context on every return path.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(newError("sha256 set-up failed"));
  uint8_t buf[kFileChunk * 4];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError(errno));
    }
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(r));
  }
  // SHA-256 always yields 32 bytes, so `len` is not checked.
  Bytes out(32);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

// The length is checked first, so a digest of the wrong size fails before the constant-time
// compare.
bool digestMatches(ByteView computed, ByteView digest) {
  return digest.size() == computed.size() && brimsel::constantTimeEqual(computed, digest);
}

}  // namespace

// Rounds up to the next whole power of 1.05, with a floor of 541. For n=1000: ln 1000 / ln 1.05 ≈
// 141.6, which rounds up to 142; 1.05^142 ≈ 1020.7, floored to 1020. n=0 and n=1 both give 541.
uint64_t PaddedAttachmentSize(uint64_t n) {
  double exponent = std::ceil(std::log(static_cast<double>(n)) / std::log(1.05));
  double padded = std::floor(std::pow(1.05, exponent));
  return padded < 541.0 ? 541 : static_cast<uint64_t>(padded);
}

Bytes NewAttachmentKey() { return crypto::secureRandom(kAttachmentKeySize); }

// Returns the IV followed by the ciphertext; the padded copy is encrypted in place.
Bytes aesEncrypt(ByteView aesKey, ByteView plaintext) {
  Bytes iv = crypto::secureRandom(kAttachmentIVSize);
  Bytes out = iv;
  Bytes padded = crypto::padPKCS7(plaintext);
  crypto::aes256CBCEncryptBlocks(aesKey, iv.data(), padded.data(), padded.size());
  out.insert(out.end(), padded.begin(), padded.end());
  return out;
}

Bytes appendMAC(ByteView macKey, ByteView data) {
  Bytes out(data.begin(), data.end());
  Bytes mac = crypto::hmacSHA256(macKey, data);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

Result<Bytes> macAndAESEncrypt(ByteView key, ByteView plaintext) {
  if (key.size() != kAttachmentKeySize) return std::unexpected(newError("invalid key length ({} bytes)", key.size()));
  // The HMAC is taken over the IV and ciphertext (encrypt-then-MAC), with the key's bytes after
  // the first 32.
  return appendMAC(key.subspan(32), aesEncrypt(key.first(32), plaintext));
}

bool verifyMAC(ByteView macKey, ByteView data, ByteView mac) {
  Bytes computed = crypto::hmacSHA256(macKey, data);
  return mac.size() == computed.size() && brimsel::constantTimeEqual(computed, mac);
}

// The first 16 bytes are the IV. The whole input must be a multiple of 16, which the IV already
// is.
Result<Bytes> aesDecrypt(ByteView aesKey, ByteView ivAndCiphertext) {
  if (ivAndCiphertext.size() < kAttachmentIVSize) {
    return std::unexpected(newError("ciphertext too short to contain IV ({} bytes)", ivAndCiphertext.size()));
  }
  if (size_t extra = ivAndCiphertext.size() % 16; extra != 0) {
    return std::unexpected(newError("ciphertext not multiple of AES blocksize ({} extra bytes)", extra));
  }
  uint8_t iv[16];
  std::memcpy(iv, ivAndCiphertext.data(), 16);
  Bytes data(ivAndCiphertext.begin() + 16, ivAndCiphertext.end());
  crypto::aes256CBCDecryptBlocks(aesKey, iv, data.data(), data.size());
  // Exactly 16 bytes of input leave no ciphertext, and so no padding byte to read.
  if (data.empty()) return std::unexpected(newError("pkcs7: empty data"));
  size_t pad = data.back();
  if (pad == 0 || pad > data.size()) {
    return std::unexpected(errorf(Error(ErrInvalidPKCS7Padding), "{}: length {}", ErrInvalidPKCS7Padding.text, pad));
  }
  // With a last byte of 3, the last three bytes must all be 3, and then they are cut off.
  for (size_t i = data.size() - pad; i < data.size(); ++i) {
    if (data[i] != pad) {
      return std::unexpected(errorf(Error(ErrInvalidPKCS7Padding), "{}: got byte {} (expected only {})",
                                    ErrInvalidPKCS7Padding.text, data[i], pad));
    }
  }
  data.resize(data.size() - pad);
  return data;
}

Result<Bytes> macAndAESDecrypt(ByteView blob, ByteView key) {
  if (key.size() != kAttachmentKeySize) return std::unexpected(newError("invalid key length ({} bytes)", key.size()));
  if (blob.size() < kAttachmentMACSize) {
    return std::unexpected(newError("ciphertext too short to contain MAC ({} bytes)", blob.size()));
  }
  // The MAC is the last kAttachmentMACSize bytes; it covers everything before it.
  ByteView body = blob.first(blob.size() - kAttachmentMACSize);
  // The MAC is checked before any decryption, so altered data never reaches the padding check.
  if (!verifyMAC(key.subspan(32), body, blob.last(kAttachmentMACSize))) {
    return std::unexpected(Error(ErrInvalidMACForAttachment));
  }
  return aesDecrypt(key.first(32), body);
}

Result<Bytes> decryptAttachment(ByteView blob, ByteView key, ByteView digest, bool digestIsPlaintextHash,
                                uint64_t size) {
  // When the digest is the ciphertext's hash, it is checked over the whole blob, MAC included,
  // before anything else runs.
  if (!digestIsPlaintextHash && !digestMatches(crypto::sha256(blob), digest)) {
    return std::unexpected(Error(ErrInvalidDigestForAttachment));
  }
  Bytes plain = TRY(macAndAESDecrypt(blob, key));
  if (plain.size() < size) {
    return std::unexpected(newError("decrypted attachment length {} < expected {}", plain.size(), size));
  }
  // Plaintext beyond `size` is dropped; a shorter plaintext has already failed.
  plain.resize(size);
  if (digestIsPlaintextHash && !digestMatches(crypto::sha256(plain), digest)) {
    return std::unexpected(errorf(Error(ErrInvalidDigestForAttachment), "{} (plaintext hash)",
                                  ErrInvalidDigestForAttachment.text));
  }
  return plain;
}

// Reads the IV at the current position and the ciphertext after it, and writes plaintext from
// offset 0. Writing stays 16 or more bytes behind reading, so no unread ciphertext is overwritten.
// Returns the plaintext length once the padding is removed.
Result<uint64_t> aesDecryptFile(ByteView aesKey, int fd, uint64_t length) {
  if (uint64_t extra = length % 16; extra != 0) {
    return std::unexpected(newError("ciphertext not multiple of AES blocksize ({} extra bytes)", extra));
  }
  if (length < kAttachmentIVSize) {
    return std::unexpected(newError("ciphertext too short to contain IV ({} bytes)", length));
  }
  uint8_t iv[16];
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) {
    auto err = errnoError(errno);
    return std::unexpected(errorf(err, "failed to read IV from attachment file: {}", err.message()));
  }
  auto got = preadFull(fd, iv, 16, at);
  if (!got) return std::unexpected(errorf(got.error(), "failed to read IV from attachment file: {}", got.error().message()));
  if (*got < 16) return std::unexpected(newError("unexpected IV length read from attachment file: {}", *got));

  uint64_t remaining = length - 16;
  off_t readAt = at + 16, writeAt = 0;
  uint8_t buf[kFileChunk];
  uint8_t last = 0;
  while (remaining > 0) {
    // `length` is a multiple of 16, so each chunk, the last one included, is whole blocks.
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kFileChunk));
    auto n = preadFull(fd, buf, want, readAt);
    if (!n) return std::unexpected(errorf(n.error(), "failed to read from attachment file: {}", n.error().message()));
    if (*n < want) {
      return std::unexpected(newError("failed to read from attachment file: unexpected end of file"));
    }
    // `iv` is kept across chunks and passed in again for each one.
    crypto::aes256CBCDecryptBlocks(aesKey, iv, buf, want);
    if (auto err = pwriteFull(fd, buf, want, writeAt)) {
      return std::unexpected(errorf(err, "failed to write decrypted data to attachment file: {}", err.message()));
    }
    // Only the final plaintext byte, the PKCS7 pad value, is kept for the length.
    last = buf[want - 1];
    readAt += static_cast<off_t>(want);
    writeAt += static_cast<off_t>(want);
    remaining -= want;
  }
  if (last > 16) return std::unexpected(newError("pad value ({}) larger than AES blocksize ({})", last, 16));
  // For example, length 4112 with a last byte of 5 gives 4112 - 16 - 5 = 4091.
  return length - 16 - last;
}

// Decrypts the whole blob in place and leaves the file holding exactly `size` plaintext bytes,
// with its position at the start. The first hash reads from the current position, so callers start
// at offset 0.
Error decryptAttachmentFile(int fd, uint64_t blobLength, ByteView key, ByteView digest, bool digestIsPlaintextHash,
                            uint64_t size) {
  if (key.size() != kAttachmentKeySize) return newError("invalid key length ({} bytes)", key.size());
  if (blobLength < kAttachmentMACSize) {
    return newError("ciphertext too short to contain MAC ({} bytes)", blobLength);
  }
  if (!digestIsPlaintextHash) {
    auto h = hashToEnd(fd);
    if (!h) return errorf(h.error(), "failed to hash attachment file: {}", h.error().message());
    if (!digestMatches(*h, digest)) return ErrInvalidDigestForAttachment;
    // Seeking back matters only for aesDecryptFile, which takes its IV position from the current
    // offset; the MAC pass uses explicit offsets.
    if (auto err = seekStart(fd)) return errorf(err, "failed to seek attachment file after hashing: {}", err.message());
  }

  uint64_t bodyLength = blobLength - kAttachmentMACSize;
  uint8_t mac[kAttachmentMACSize];
  // The MAC sits at the file's end, just after the IV and ciphertext.
  auto got = preadFull(fd, mac, sizeof mac, static_cast<off_t>(bodyLength));
  if (!got) return errorf(got.error(), "failed to read MAC from attachment file: {}", got.error().message());
  if (*got < sizeof mac) return newError("unexpected MAC length read from attachment file: {}", *got);

  {
    // HMAC over the IV and ciphertext, read by offset in 16 KiB chunks.
    crypto::HmacSHA256 h(key.subspan(32));
    uint8_t buf[kFileChunk * 4];
    uint64_t left = bodyLength;
    off_t at = 0;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
      auto n = preadFull(fd, buf, want, at);
      if (!n) return errorf(n.error(), "failed to hash attachment file for MAC verification: {}", n.error().message());
      if (*n < want) return newError("failed to hash attachment file for MAC verification: unexpected EOF");
      h.update(ByteView(buf, want));
      left -= want;
      at += static_cast<off_t>(want);
    }
    if (!brimsel::constantTimeEqual(h.final(), ByteView(mac, 32))) return ErrInvalidMACForAttachment;
  }
  if (auto err = seekStart(fd)) return errorf(err, "failed to seek attachment file after verifying mac: {}", err.message());

  // Decryption starts only after the MAC passes, and it overwrites the file from offset 0.
  uint64_t plainLength = TRY(aesDecryptFile(key.first(32), fd, bodyLength));
  if (plainLength < size) return newError("decrypted attachment length {} < expected {}", plainLength, size);
  if (auto err = seekStart(fd)) return errorf(err, "failed to seek attachment file after decrypting: {}", err.message());
  // The file still holds leftover ciphertext and the MAC after the plaintext; truncating to `size`
  // removes them along with the padding.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    auto err = errnoError(errno);
    return errorf(err, "failed to truncate attachment file to expected size: {}", err.message());
  }
  if (digestIsPlaintextHash) {
    auto h = hashToEnd(fd);
    if (!h) return errorf(h.error(), "failed to hash decrypted attachment file: {}", h.error().message());
    if (!digestMatches(*h, digest)) {
      return errorf(Error(ErrInvalidDigestForAttachment), "{} (plaintext hash)", ErrInvalidDigestForAttachment.text);
    }
    // Leaves the position at the start for the caller after the plaintext hash.
    if (auto err = seekStart(fd)) {
      return errorf(err, "failed to seek attachment file after hashing plaintext: {}", err.message());
    }
  }
  return {};
}

}  // namespace talvex
