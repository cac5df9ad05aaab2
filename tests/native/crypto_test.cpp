// The primitives against published known answers and against a second implementation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>

#include "crypto/aes.h"
#include "crypto/curve25519.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "hex.h"
#include "runtime/error.h"

using namespace brimsel::native;
using brimsel::test::hex;
using brimsel::test::unhex;

namespace {
// Copies the characters as bytes, with no terminating zero.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(Hashes, MatchPublishedValues) {
  EXPECT_EQ(hex(sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha512(text("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
            "23643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex(sha3_256(text("abc"))), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  // Empty input with 32 bytes of output.
  EXPECT_EQ(hex(shake128({}, 32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  // HMAC-SHA256, RFC 4231 test case 2.
  EXPECT_EQ(hex(hmac_sha256(text("Jefe"), text("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hashes, XofStreamIsThePrefixOfOneLongOutput) {
  const Bytes in = text("stream");
  const Bytes whole = shake128(in, 5000);
  Xof x(Xof::Kind::Shake128, in, 7);  // tiny first block: forces several extensions
  Bytes got(5000);
  size_t at = 0;
  // The steps add up to 1 + 2 + 3 + 100 + 168 + 1000 + 3726 = 5000. Since 168 bytes is SHAKE128's
  // rate, the reads cross block boundaries at varied offsets.
  for (size_t step : {1, 2, 3, 100, 168, 1000, 3726}) {
    x.read(got.data() + at, step);
    at += step;
  }
  ASSERT_EQ(at, got.size());
  // Reads in chunks must give exactly the bytes of one 5000-byte output.
  EXPECT_EQ(got, whole);
}

TEST(Hkdf, Rfc5869Vectors) {
  // Test case 1.
  EXPECT_EQ(hex(hkdf_sha256(Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info.
  EXPECT_EQ(hex(hkdf_sha256(Bytes(22, 0x0b), {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An empty input key is allowed by the RFC: PRK = HMAC(salt, "").
  const Bytes salt = text("salt");
  // With an empty input key, the extract step is HMAC keyed by the salt over no data.
  const auto prk = hmac_sha256(salt, {});
  Bytes t1_in = text("info");
  t1_in.push_back(1);
  // A 32-byte output is one expand block, T(1) = HMAC(PRK, info ‖ 0x01).
  EXPECT_EQ(hex(hkdf_sha256({}, salt, text("info"), 32)), hex(hmac_sha256(prk, t1_in)));
  // HKDF allows at most 255 hash lengths, 255 × 32 = 8160 bytes, so 8161 must throw.
  EXPECT_THROW(hkdf_sha256(text("k"), {}, {}, 255 * 32 + 1), Error);
}

TEST(Aes, Sp80038aAndGcmVectors) {
  const Bytes key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes p1 = unhex("6bc1bee22e409f96e93d7e117393172a");
  const Bytes cbc = aes256_cbc_encrypt(key, unhex("000102030405060708090a0b0c0d0e0f"), p1);
  ASSERT_EQ(cbc.size(), 32u);  // one block of data and one of PKCS#7 padding
  // Only the first block is compared with the published vector, because the second block is the
  // padding.
  EXPECT_EQ(hex(Bytes(cbc.begin(), cbc.begin() + 16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  EXPECT_EQ(hex(aes256_ctr(key, unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), p1)), "601ec313775789a5b7a7f504bbf3d228");

  const Bytes zero32(32, 0), zero12(12, 0);
  // With no plaintext the output is just the 16-byte tag.
  EXPECT_EQ(hex(aes256_gcm_encrypt(zero32, zero12, {}, {})), "530f8afbc74536b9a963b4f1c4cb738b");
  // 16 bytes of ciphertext followed by the 16-byte tag.
  EXPECT_EQ(hex(aes256_gcm_encrypt(zero32, zero12, {}, Bytes(16, 0))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Aes, DecryptionRefusesTamperingAndBadPadding) {
  const Bytes key = random_bytes(32), iv = random_bytes(16), nonce = random_bytes(12);
  for (size_t len : {0, 1, 15, 16, 17, 100}) {
    const Bytes pt = random_bytes(len);
    const Bytes ct = aes256_cbc_encrypt(key, iv, pt);
    // PKCS#7 always adds 1 to 16 bytes: 0 → 16, 15 → 16, 16 → 32, 17 → 32, 100 → 112.
    EXPECT_EQ(ct.size(), (len / 16 + 1) * 16);
    EXPECT_EQ(aes256_cbc_decrypt(key, iv, ct), pt);
    // CTR with the same key and counter block undoes itself.
    EXPECT_EQ(aes256_ctr(key, iv, aes256_ctr(key, iv, pt)), pt);
    const Bytes g = aes256_gcm_encrypt(key, nonce, text("aad"), pt);
    EXPECT_EQ(aes256_gcm_decrypt(key, nonce, text("aad"), g), pt);
    // The associated data differs only in the case of one letter.
    EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, text("aaD"), g));
    // A one-bit change anywhere in the ciphertext or tag must be refused.
    for (size_t i = 0; i < g.size(); ++i) {
      Bytes bad = g;
      bad[i] ^= 0x01;
      EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, text("aad"), bad)) << "byte " << i;
    }
  }
  // 15 bytes is not a whole block, and an empty input has no padding block to strip.
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, Bytes(15, 0)));
  EXPECT_FALSE(aes256_cbc_decrypt(key, iv, {}));
  // Shorter than the 16-byte tag, so there is nothing to authenticate.
  EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, {}, Bytes(15, 0)));
  // 15 bytes end in one padding byte 0x01; flipping the IV's last bit makes it 0x00: bad padding.
  const Bytes one_block = aes256_cbc_encrypt(key, iv, Bytes(15, 7));
  Bytes bad_iv = iv;
  bad_iv[15] ^= 0x01;
  EXPECT_FALSE(aes256_cbc_decrypt(key, bad_iv, one_block));
  bad_iv[15] ^= 0x03;  // now 0x02: claims two bytes of padding, but the byte before is 7
  EXPECT_FALSE(aes256_cbc_decrypt(key, bad_iv, one_block));
  // A 16-byte key is refused because the functions are AES-256 only; GCM is refused a 16-byte
  // nonce here as well.
  EXPECT_THROW(aes256_cbc_encrypt(Bytes(16, 0), iv, {}), Error);
  EXPECT_THROW(aes256_gcm_encrypt(key, Bytes(16, 0), {}, {}), Error);
}

TEST(X25519, Rfc7748Vectors) {
  EXPECT_EQ(hex(*x25519(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                        unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  const Bytes a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Both orders must reach the same shared secret.
  EXPECT_EQ(hex(*x25519(a, x25519_public(b))), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(*x25519(b, x25519_public(a))), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

namespace {
// X25519 through OpenSSL's EVP interface, as an independent second implementation.
Bytes openssl_x25519(const Bytes& k, const Bytes& u) {
  // Any failed step leaves ok false; the free functions accept the nulls that failed creations
  // leave.
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size());
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  Bytes out(32);
  size_t len = out.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  // A failure returns an empty vector, which can never equal a 32-byte result.
  if (!ok) return {};
  return out;
}
Bytes openssl_x25519_public(const Bytes& k) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size());
  Bytes out(32);
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(priv, out.data(), &len);
  EVP_PKEY_free(priv);
  return out;
}
}  // namespace

TEST(X25519, AgreesWithOpenSsl) {
  for (int i = 0; i < 64; ++i) {
    const Bytes a = random_bytes(32), b = random_bytes(32);  // unclamped on purpose: both clamp
    const auto pa = x25519_public(a), pb = x25519_public(b);
    EXPECT_EQ(Bytes(pa.begin(), pa.end()), openssl_x25519_public(a));
    const auto s1 = x25519(a, pb);
    ASSERT_TRUE(s1);
    // Compares a·(b·G) from the library with b·(a·G) from OpenSSL, so both implementations and
    // both key orders are crossed.
    EXPECT_EQ(Bytes(s1->begin(), s1->end()), openssl_x25519(b, Bytes(pa.begin(), pa.end())));
  }
}

TEST(X25519, LowOrderPointsGiveNoSecret) {
  const Bytes k = random_bytes(32);
  EXPECT_FALSE(x25519(k, Bytes(32, 0)));
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(x25519(k, one));
}

TEST(X25519, CanonicalRange) {
  // The bytes are little-endian: 0xed is the lowest byte and 0x7f the highest, giving 2^255 − 19.
  Bytes p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // p itself
  EXPECT_FALSE(x25519_u_canonical(p));
  p[0] = 0xec;  // p - 1
  EXPECT_TRUE(x25519_u_canonical(p));
  Bytes high(32, 0);
  // Only the top bit is set, so the value is at least 2^255 and outside the field.
  high[31] = 0x80;
  EXPECT_FALSE(x25519_u_canonical(high));
  // Zero is the smallest value below p, so the range starts there.
  EXPECT_TRUE(x25519_u_canonical(Bytes(32, 0)));
}

TEST(XEdDsa, SignsAndVerifies) {
  for (int i = 0; i < 16; ++i) {
    const Bytes k = random_bytes(32);
    const auto u = x25519_public(k);
    // Message lengths run 0, 7, 14 and so on up to 105 bytes.
    const Bytes msg = random_bytes(static_cast<size_t>(i) * 7);
    const auto sig = xeddsa_sign(k, msg);
    EXPECT_TRUE(xeddsa_verify(u, msg, sig));
    // The top three bits of the last byte must be clear.
    EXPECT_EQ(sig[63] & 0xe0, 0);  // s < 2^253
  }
}

TEST(XEdDsa, SameRandomnessSameSignatureAndFreshRandomnessDiffers) {
  const Bytes k = random_bytes(32), msg = text("m"), z = random_bytes(64);
  // Given the same 64 random bytes z, signing is deterministic; without z each call draws fresh
  // randomness.
  EXPECT_EQ(xeddsa_sign(k, msg, z), xeddsa_sign(k, msg, z));
  EXPECT_NE(xeddsa_sign(k, msg), xeddsa_sign(k, msg));
}

TEST(XEdDsa, RefusesAnyChangedByte) {
  const Bytes k = random_bytes(32);
  const auto u = x25519_public(k);
  const Bytes msg = text("a message to sign");
  const auto sig = xeddsa_sign(k, msg);
  for (size_t i = 0; i < sig.size(); ++i)
    for (uint8_t bit : {0x01, 0x80}) {
      auto bad = sig;
      bad[i] ^= bit;
      EXPECT_FALSE(xeddsa_verify(u, msg, bad)) << "signature byte " << i;
    }
  for (size_t i = 0; i < msg.size(); ++i) {
    Bytes bad = msg;
    bad[i] ^= 0x01;
    EXPECT_FALSE(xeddsa_verify(u, bad, sig)) << "message byte " << i;
  }
  for (size_t i = 0; i < u.size(); ++i) {
    auto bad = u;
    bad[i] ^= 0x01;
    EXPECT_FALSE(xeddsa_verify(bad, msg, sig)) << "key byte " << i;
  }
  // A signature one byte short, then a message one byte short.
  EXPECT_FALSE(xeddsa_verify(u, msg, ByteView(sig).first(63)));
  EXPECT_FALSE(xeddsa_verify(u, Bytes(msg.begin(), msg.end() - 1), sig));
}

TEST(XEdDsa, RefusesTheScalarPlusTheGroupOrder) {
  // q = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const Bytes q = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const Bytes k = random_bytes(32);
  const auto u = x25519_public(k);
  const Bytes msg = text("m");
  int tried = 0;
  // Each try signs afresh; s + q is only tested when it is below 2^253, because a larger value
  // would fail the length check instead.
  for (; tried < 64; ++tried) {
    const auto sig = xeddsa_sign(k, msg);
    ASSERT_TRUE(xeddsa_verify(u, msg, sig));
    // s + q, with a carry, written out by hand; only sums below 2^253 pass the length check.
    auto big = sig;
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      // Little-endian byte addition; the carry out of each byte goes into the next.
      const unsigned sum = big[32 + i] + q[i] + carry;
      big[32 + i] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
    if (carry != 0 || (big[63] & 0xe0) != 0) continue;
    // s + q is the same scalar modulo q, so verification must require s < q, not just a matching
    // point.
    EXPECT_FALSE(xeddsa_verify(u, msg, big));
    break;
  }
  // At least one try must have reached the check above.
  EXPECT_LT(tried, 64);
}

TEST(XEdDsa, EdwardsKeyIsTheBirationalImageOfTheMontgomeryKey) {
  // libsodium converts Edwards to Montgomery; our conversion goes the other way.
  ensure_sodium();
  for (int i = 0; i < 32; ++i) {
    const auto u = x25519_public(random_bytes(32));
    // Maps the Montgomery u to an Edwards point encoding whose sign bit is clear.
    const auto a = xeddsa_edwards_public(u);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[31] & 0x80, 0);
    uint8_t back[32];
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(back, a->data()), 0);
    // libsodium maps the Edwards key back to u; equality shows the two conversions are inverses.
    EXPECT_EQ(hex(ByteView(back, 32)), hex(u));
  }
}

TEST(XEdDsa, RefusesKeysOutsideTheField) {
  const Bytes k = random_bytes(32);
  const auto sig = xeddsa_sign(k, text("m"));
  auto u = x25519_public(k);
  u[31] |= 0x80;  // same low 255 bits, but u >= p
  EXPECT_FALSE(xeddsa_verify(u, text("m"), sig));
  EXPECT_FALSE(xeddsa_verify(Bytes(32, 0), text("m"), sig));
}
