// The attachment blob format, checked against blobs made and opened by a second implementation
// (independent_crypto_util) that shares no code with the client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "independent_crypto_util.h"
#include "talvex/attachment_cipher.h"

namespace {

using indep::Bytes;
using indep::concat;

// Splits the 64-byte attachment key the way the second implementation uses it: the first 32 bytes
// key AES-256 and the last 32 key HMAC-SHA256. Each Key draws new random bytes, so every test
// works under its own key.
struct Key {
  Bytes all = indep::random(64);
  Bytes aes() const { return Bytes(all.begin(), all.begin() + 32); }
  Bytes mac() const { return Bytes(all.begin() + 32, all.end()); }
};

// A blob made apart: IV, AES-256-CBC with OpenSSL's padding, HMAC. `rawPlain` is encrypted without
// padding (whole blocks), to build bodies with bad padding under a valid MAC.
Bytes blobApart(const Key& k, const Bytes& plain, bool raw = false) {
  // A new random 16-byte IV for every blob. It is the front of the MAC'd body, so the MAC also
  // protects it.
  Bytes iv = indep::random(16);
  Bytes ct = raw ? indep::cbcEncryptRaw(k.aes(), iv, plain) : indep::cbcEncrypt(k.aes(), iv, plain);
  Bytes body = concat({iv, ct});
  // The HMAC covers the body (IV and ciphertext) and is appended last, so a blob is 16 +
  // ciphertext + 32 bytes long.
  return concat({body, indep::hmacSHA256(k.mac(), body)});
}

// A blob whose body (IV and ciphertext) is given as is, with a valid MAC.
Bytes macOnly(const Key& k, const Bytes& body) { return concat({body, indep::hmacSHA256(k.mac(), body)}); }

// Sizes from 0 to 541 all pad to 541, and larger ones grow by a small margin (542 → 568, 1000 →
// 1020, 10000 → 10110). The sweep checks, in steps of 997 up to 200000, that padding never yields
// less than the input.
TEST(AttachmentPadding, SizesPadAsTheServiceExpects) {
  struct Case {
    uint64_t n, padded;
  } cases[] = {{0, 541}, {1, 541}, {541, 541}, {542, 568}, {1000, 1020}, {10000, 10110}};
  for (auto c : cases) EXPECT_EQ(talvex::PaddedAttachmentSize(c.n), c.padded) << c.n;
  for (uint64_t n = 0; n < 200000; n += 997) EXPECT_GE(talvex::PaddedAttachmentSize(n), n) << n;
}

TEST(AttachmentCipher, BlobOpensWithAnIndependentImplementation) {
  Key k;
  // The lengths straddle block edges: with PKCS#7 padding, 15 bytes fill one block and 16 bytes
  // need a second, so 1 to 16 padding bytes are always added.
  for (size_t len : {size_t{0}, size_t{15}, size_t{16}, size_t{541}, size_t{5000}}) {
    Bytes plain = indep::random(len);
    auto blob = talvex::macAndAESEncrypt(k.all, plain);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    // IV (16) + whole blocks including padding ((len/16+1)*16) + MAC (32). For example, len 15
    // gives 16+16+32 = 64 and len 16 gives 16+32+32 = 80, so the bytes are encrypted as given,
    // with no attachment-size padding.
    ASSERT_EQ(blob->size(), 16 + (len / 16 + 1) * 16 + 32) << len;
    Bytes body(blob->begin(), blob->end() - 32);
    EXPECT_EQ(indep::hmacSHA256(k.mac(), body), Bytes(blob->end() - 32, blob->end())) << len;
    Bytes out;
    // The second implementation takes the IV as the first 16 body bytes and the ciphertext as the
    // rest, and it must unpad to exactly the original plaintext.
    ASSERT_TRUE(indep::cbcDecrypt(k.aes(), Bytes(body.begin(), body.begin() + 16), Bytes(body.begin() + 16, body.end()), out));
    EXPECT_EQ(out, plain) << len;
  }
  // 541 zero bytes give 541/16 = 33 full blocks plus one padding block = 544 ciphertext bytes, so
  // 16 + 544 + 32 = 592.
  EXPECT_EQ(talvex::macAndAESEncrypt(k.all, Bytes(541, 0))->size(), 592u);
  auto a = talvex::macAndAESEncrypt(k.all, Bytes(100, 7)), b = talvex::macAndAESEncrypt(k.all, Bytes(100, 7));
  EXPECT_NE(*a, *b);  // fresh IV each time
  EXPECT_EQ(talvex::NewAttachmentKey().size(), 64u);
}

TEST(AttachmentCipher, DecryptsABlobMadeApart) {
  Key k;
  Bytes plain = indep::random(1020);
  Bytes blob = blobApart(k, plain);
  Bytes digest = indep::sha256(blob);

  // The digest is over the whole blob (plaintextHash false). Size 1000 is below the 1020 plaintext
  // bytes, so the result is cut to the first 1000 and the tail is dropped as padding.
  auto got = talvex::decryptAttachment(blob, k.all, digest, false, 1000);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, Bytes(plain.begin(), plain.begin() + 1000));

  Bytes first1000(plain.begin(), plain.begin() + 1000);
  // With plaintextHash true, the digest expected is the SHA-256 of the trimmed plaintext, not of
  // the blob.
  got = talvex::decryptAttachment(blob, k.all, indep::sha256(first1000), true, 1000);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, first1000);

  // A size of 0 yields an empty plaintext even though the blob holds 1020 bytes.
  got = talvex::decryptAttachment(blob, k.all, digest, false, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(AttachmentCipher, InMemoryRefusals) {
  Key k;
  Bytes plain = indep::random(100);
  Bytes blob = blobApart(k, plain);
  Bytes digest = indep::sha256(blob);
  Bytes badMac = blob;
  // Byte 20 lies in the ciphertext, just past the 16-byte IV. Its case passes the altered blob's
  // own digest so that the MAC check is the one that refuses.
  badMac[20] ^= 1;
  // Padding bodies, each encrypted raw so that they pass the MAC and fail only when unpadded:
  // padZero ends in a 0 pad byte, padMixed claims 4 bytes but byte 29 (within the last four,
  // 28..31) is 9, and padLong claims 33 bytes of 32.
  Bytes padZero(32, 0x41);
  padZero.back() = 0;
  Bytes padMixed(32, 4);
  padMixed[29] = 9;
  Bytes padLong(32, 33);

  struct Case {
    const char* name;
    Bytes blob, key, digest;
    bool plaintextHash;
    uint64_t size;
    std::string want;
    const brimsel::Sentinel* sentinel;
  };
  auto withDigest = [](const Bytes& b) { return indep::sha256(b); };
  // An 8-byte body makes a 40-byte blob, long enough for the MAC but not for a 16-byte IV.
  Bytes bodyTooShort = macOnly(k, indep::random(8));
  // 16 IV bytes plus 20 leaves one block and 4 extra bytes.
  Bytes notBlocks = macOnly(k, indep::random(16 + 20));
  // A body of only an IV has no ciphertext block, so unpadding sees empty data.
  Bytes ivOnly = macOnly(k, indep::random(16));
  Bytes bz = blobApart(k, padZero, true), bm = blobApart(k, padMixed, true), bl = blobApart(k, padLong, true);
  // Apart from the digest cases, each case passes the SHA-256 of its own blob so the digest check
  // passes and the named check fires. The padding cases ask for size 0 so that the length check
  // cannot be what fails.
  std::vector<Case> cases = {
      {"wrong digest", blob, k.all, indep::sha256(plain), false, 100, "invalid digest for attachment",
       &talvex::ErrInvalidDigestForAttachment},
      {"31-byte digest", blob, k.all, Bytes(digest.begin(), digest.begin() + 31), false, 100,
       "invalid digest for attachment", &talvex::ErrInvalidDigestForAttachment},
      {"63-byte key", blob, Bytes(k.all.begin(), k.all.begin() + 63), digest, false, 100,
       "invalid key length (63 bytes)", nullptr},
      {"MAC altered", badMac, k.all, withDigest(badMac), false, 100, "invalid MAC for attachment",
       &talvex::ErrInvalidMACForAttachment},
      {"shorter than MAC", Bytes(20, 1), k.all, withDigest(Bytes(20, 1)), false, 0,
       "ciphertext too short to contain MAC (20 bytes)", nullptr},
      {"no room for IV", bodyTooShort, k.all, withDigest(bodyTooShort), false, 0,
       "ciphertext too short to contain IV (8 bytes)", nullptr},
      {"partial block", notBlocks, k.all, withDigest(notBlocks), false, 0,
       "ciphertext not multiple of AES blocksize (4 extra bytes)", nullptr},
      {"IV only", ivOnly, k.all, withDigest(ivOnly), false, 0, "pkcs7: empty data", nullptr},
      {"pad 0", bz, k.all, withDigest(bz), false, 0, "pkcs7: invalid padding: length 0",
       &talvex::ErrInvalidPKCS7Padding},
      {"pad longer than data", bl, k.all, withDigest(bl), false, 0, "pkcs7: invalid padding: length 33",
       &talvex::ErrInvalidPKCS7Padding},
      {"pad bytes differ", bm, k.all, withDigest(bm), false, 0, "pkcs7: invalid padding: got byte 9 (expected only 4)",
       &talvex::ErrInvalidPKCS7Padding},
      {"size beyond plaintext", blob, k.all, digest, false, 200, "decrypted attachment length 100 < expected 200",
       nullptr},
      {"plaintext hash differs", blob, k.all, digest, true, 100, "invalid digest for attachment (plaintext hash)",
       &talvex::ErrInvalidDigestForAttachment},
  };
  // Each refusal must carry the exact message and, where a sentinel is given, also match it
  // through brimsel::is.
  for (const auto& c : cases) {
    auto got = talvex::decryptAttachment(c.blob, c.key, c.digest, c.plaintextHash, c.size);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(brimsel::is(got.error(), *c.sentinel)) << c.name;
    }
  }
}

// The file is unlinked just after creation, so it lives only through fd_ and disappears when
// TearDown closes it.
class AttachmentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp rewrites the XXXXXX in place, so the template must be a writable array.
    char path[] = "/tmp/attachment_cipher_testXXXXXX";
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    ::unlink(path);
  }
  void TearDown() override { ::close(fd_); }

  void write(const Bytes& b) {
    // Truncating first keeps a shorter blob from leaving the tail of an earlier one behind. pwrite
    // leaves the offset alone, so the lseek sets it to 0 explicitly before each call.
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::pwrite(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }
  Bytes contents() {
    // Seeking to the end gives the length but moves the offset, so the tests check position()
    // before calling contents().
    off_t end = ::lseek(fd_, 0, SEEK_END);
    Bytes out(static_cast<size_t>(end));
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), end);
    return out;
  }
  off_t position() { return ::lseek(fd_, 0, SEEK_CUR); }

  int fd_ = -1;
};

// 70000 bytes need many chunks. After decryption in place, the file holds exactly the first 69000
// plaintext bytes and its offset is back at 0, under either kind of digest.
TEST_F(AttachmentFile, DecryptsInPlaceAcrossManyChunks) {
  Key k;
  Bytes plain = indep::random(70000);
  Bytes blob = blobApart(k, plain);
  for (bool plaintextHash : {false, true}) {
    write(blob);
    Bytes digest = plaintextHash ? indep::sha256(Bytes(plain.begin(), plain.begin() + 69000)) : indep::sha256(blob);
    auto err = talvex::decryptAttachmentFile(fd_, blob.size(), k.all, digest, plaintextHash, 69000);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(position(), 0);
    EXPECT_EQ(contents(), Bytes(plain.begin(), plain.begin() + 69000));
  }
}

// These refusals come before any decryption, so the file must stay byte for byte as written. The
// final size case fails only after decrypting, so only its message is checked.
TEST_F(AttachmentFile, RefusalsBeforeDecryptionLeaveTheFileUntouched) {
  Key k;
  Bytes plain = indep::random(3000);
  Bytes blob = blobApart(k, plain);
  Bytes digest = indep::sha256(blob);
  Bytes badMac = blob;
  // Byte 100 lies in the ciphertext, under the MAC.
  badMac[100] ^= 1;
  struct Case {
    const char* name;
    Bytes blob, key, digest;
    uint64_t size;
    std::string want;
  } cases[] = {
      {"wrong digest", blob, k.all, indep::sha256(plain), 3000, "invalid digest for attachment"},
      {"31-byte digest", blob, k.all, Bytes(digest.begin(), digest.begin() + 31), 3000, "invalid digest for attachment"},
      {"MAC altered", badMac, k.all, indep::sha256(badMac), 3000, "invalid MAC for attachment"},
      {"63-byte key", blob, Bytes(k.all.begin(), k.all.begin() + 63), digest, 3000, "invalid key length (63 bytes)"},
      {"shorter than MAC", Bytes(20, 3), k.all, indep::sha256(Bytes(20, 3)), 0,
       "ciphertext too short to contain MAC (20 bytes)"},
  };
  for (const auto& c : cases) {
    write(c.blob);
    auto err = talvex::decryptAttachmentFile(fd_, c.blob.size(), c.key, c.digest, false, c.size);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(contents(), c.blob) << c.name;
  }
  write(blob);
  auto err = talvex::decryptAttachmentFile(fd_, blob.size(), k.all, digest, false, 4000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "decrypted attachment length 3000 < expected 4000");
}

// 16 IV bytes + 32 MAC bytes = 48. With no ciphertext block this succeeds, and the file ends up
// empty.
TEST_F(AttachmentFile, BlobOfOnlyIVAndMacDecryptsToNothing) {
  Key k;
  Bytes blob = macOnly(k, indep::random(16));
  ASSERT_EQ(blob.size(), 48u);
  write(blob);
  auto err = talvex::decryptAttachmentFile(fd_, blob.size(), k.all, indep::sha256(blob), false, 0);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(contents().empty());

  write(Bytes(16, 0));
  // Given only an IV's worth of bytes, aesDecryptFile reports a plaintext length of 0 rather than
  // an error.
  auto len = talvex::aesDecryptFile(k.aes(), fd_, 16);
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(*len, 0u);
}

TEST_F(AttachmentFile, PadValueAboveBlockSizeAndPartialBlocksFail) {
  Key k;
  // 32 bytes of value 17, encrypted raw: the pad value exceeds the 16-byte block, and the file
  // path reports this in its own wording, unlike the in-memory pkcs7 messages.
  Bytes padLong(32, 17);
  Bytes blob = blobApart(k, padLong, true);
  write(blob);
  auto err = talvex::decryptAttachmentFile(fd_, blob.size(), k.all, indep::sha256(blob), false, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "pad value (17) larger than AES blocksize (16)");

  // 40 bytes are two blocks plus 8 extra bytes.
  write(Bytes(40, 0));
  auto len = talvex::aesDecryptFile(k.aes(), fd_, 40);
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().message(), "ciphertext not multiple of AES blocksize (8 extra bytes)");
}

}  // namespace
