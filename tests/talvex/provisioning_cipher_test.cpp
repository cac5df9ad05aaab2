// The provisioning cipher and the device-name encryption, checked against envelopes and names made
// and opened by a second implementation (independent_crypto_util) that shares no code with the
// client.
#include <gtest/gtest.h>

#include <string>

#include "independent_crypto_util.h"
#include "sardeq/privatekey.h"
#include "sardeq/publickey.h"
#include "talvex/crypto.h"
#include "talvex/provisioning_cipher.h"

namespace {

using indep::Bytes;
using indep::bytesOf;
using indep::concat;

// Copies the bytes one for one into a std::string, since the protobuf setters and getters here
// deal in strings; the range constructor keeps embedded zero bytes.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A failed Serialize records a test failure and gives empty bytes, so the caller's size and
// equality checks fail instead of the test stopping here.
Bytes serializedPublic(const sardeq::PublicKey& k) {
  auto s = k.Serialize();
  EXPECT_TRUE(s.has_value());
  return s.value_or(Bytes{});
}

// The independent code works with raw 32-byte X25519 keys, while DeserializePublicKey takes the
// 33-byte form that leads with the 0x05 type byte, so the byte is prefixed here; the result is
// checked at both layers, the outer result and the inner optional.
sardeq::PublicKey publicKeyOf(const Bytes& raw32) {
  auto k = sardeq::DeserializePublicKey(concat({Bytes{0x05}, raw32}));
  EXPECT_TRUE(k.has_value() && k->has_value());
  return std::move(**k);
}

// Unlike the public key, the private key is handed over as its raw 32 bytes with no type prefix.
sardeq::PrivateKey privateKeyOf(const Bytes& raw32) {
  auto k = sardeq::DeserializePrivateKey(raw32);
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

// Random identity keys and a profile key with fixed text fields; tests compare round trips by
// serialized bytes, so each call gives a different but self-consistent message.
signalservice::ProvisionMessage sampleMessage() {
  signalservice::ProvisionMessage m;
  m.set_aciidentitykeypublic(str(concat({Bytes{0x05}, indep::random(32)})));
  m.set_aciidentitykeyprivate(str(indep::random(32)));
  m.set_aci("0f7c3a1e-8b2d-4e6f-9a01-23456789abcd");
  m.set_number("+33612345678");
  m.set_provisioningcode("123456");
  m.set_profilekey(str(indep::random(32)));
  m.set_accountentropypool("abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01");
  return m;
}

// What the account's phone does, written apart from the client: the envelope of `plain` (already
// encoded; `raw` skips the padding so a test can give any whole-block plaintext) for the new
// device's serialized public key.
struct PhoneEnvelope {
  // Keeps the type prefix, as the envelope carries it.
  Bytes ephemeralPublic;  // 33 bytes
  Bytes body;
  // Kept so a test can re-MAC a body it altered.
  Bytes aesKey, macKey;
};

// The 0x05 byte is dropped for the raw X25519, and 64 bytes are derived from the shared secret and
// the fixed string: the first 32 are the AES key and the last 32 the MAC key. The body is 0x01, a
// 16-byte IV, the CBC ciphertext and a 32-byte HMAC over everything before it, so its size is 49
// plus the ciphertext; 16 bytes of plaintext pad to 32 and give 1 + 16 + 32 + 32 = 81.
PhoneEnvelope phoneSeal(const Bytes& newDevicePublic33, const Bytes& plain, bool raw = false) {
  auto eph = indep::x25519Generate();
  Bytes shared = indep::x25519(eph.priv, Bytes(newDevicePublic33.begin() + 1, newDevicePublic33.end()));
  Bytes keys = indep::hkdfSHA256(shared, bytesOf("TextSecure Provisioning Message"), 64);
  PhoneEnvelope e;
  e.aesKey.assign(keys.begin(), keys.begin() + 32);
  e.macKey.assign(keys.begin() + 32, keys.end());
  Bytes iv = indep::random(16);
  // With raw set, no padding is added, so the plaintext must already be a whole number of 16-byte
  // blocks.
  Bytes ct = raw ? indep::cbcEncryptRaw(e.aesKey, iv, plain) : indep::cbcEncrypt(e.aesKey, iv, plain);
  Bytes signedPart = concat({Bytes{0x01}, iv, ct});
  e.body = concat({signedPart, indep::hmacSHA256(e.macKey, signedPart)});
  e.ephemeralPublic = concat({Bytes{0x05}, eph.pub});
  return e;
}

signalservice::ProvisionEnvelope envelopeOf(const Bytes& pub, const Bytes& body) {
  signalservice::ProvisionEnvelope env;
  env.set_publickey(str(pub));
  env.set_body(str(body));
  return env;
}

// Re-MACs a body whose signed part was changed on purpose.
Bytes remac(const PhoneEnvelope& e, Bytes signedPart) {
  // The fresh HMAC lets a changed version byte or a cut ciphertext get past the MAC check, so that
  // the check after it is the one that refuses.
  return concat({signedPart, indep::hmacSHA256(e.macKey, signedPart)});
}

// Two calls to GetPublicKey must give the same 33-byte key, as envelopes sealed for the first
// answer must still open.
TEST(ProvisioningCipher, PublicKeyIsMadeOnceAndSerializesTo33Bytes) {
  talvex::ProvisioningCipher cipher;
  Bytes a = serializedPublic(cipher.GetPublicKey());
  Bytes b = serializedPublic(cipher.GetPublicKey());
  ASSERT_EQ(a.size(), 33u);
  EXPECT_EQ(a[0], 0x05);
  EXPECT_EQ(a, b);
}

TEST(ProvisioningCipher, OpensAnEnvelopeSealedByAnIndependentPhone) {
  talvex::ProvisioningCipher cipher;
  auto msg = sampleMessage();
  std::string encoded = msg.SerializeAsString();
  auto e = phoneSeal(serializedPublic(cipher.GetPublicKey()), bytesOf(encoded));
  auto got = cipher.Decrypt(envelopeOf(e.ephemeralPublic, e.body));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Comparing the reserialized message with the input covers every field, not only the one checked
  // after it.
  EXPECT_EQ(got->SerializeAsString(), encoded);
  EXPECT_EQ(got->provisioningcode(), "123456");
}

TEST(ProvisioningCipher, SmallestBodyOf81BytesOpens) {
  talvex::ProvisioningCipher cipher;
  signalservice::ProvisionMessage msg;
  msg.set_number("+3361234567890");  // 16 bytes encoded: two blocks once padded
  std::string encoded = msg.SerializeAsString();
  // Exactly 16 bytes means PKCS#7 adds a whole block: 32 bytes of ciphertext and a body of 81, the
  // shortest one Decrypt takes.
  ASSERT_EQ(encoded.size(), 16u);
  auto e = phoneSeal(serializedPublic(cipher.GetPublicKey()), bytesOf(encoded));
  ASSERT_EQ(e.body.size(), 81u);
  auto got = cipher.Decrypt(envelopeOf(e.ephemeralPublic, e.body));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->number(), "+3361234567890");
}

TEST(ProvisioningCipher, PrimarySealsAnEnvelopeThatAnIndependentDeviceOpens) {
  auto device = indep::x25519Generate();
  auto msg = sampleMessage();
  // The opposite direction: the client seals and the independent code, holding the device's
  // private key, opens.
  auto env = talvex::EncryptProvisionMessage(publicKeyOf(device.pub), msg);
  ASSERT_TRUE(env.has_value()) << env.error().message();

  Bytes pub = bytesOf(env->publickey());
  ASSERT_EQ(pub.size(), 33u);
  ASSERT_EQ(pub[0], 0x05);
  Bytes body = bytesOf(env->body());
  ASSERT_GE(body.size(), 81u);
  // 49 is the version byte, the IV and the MAC; what remains must be whole 16-byte blocks.
  ASSERT_EQ((body.size() - 49) % 16, 0u);
  EXPECT_EQ(body[0], 1);

  Bytes shared = indep::x25519(device.priv, Bytes(pub.begin() + 1, pub.end()));
  Bytes keys = indep::hkdfSHA256(shared, bytesOf("TextSecure Provisioning Message"), 64);
  Bytes aes(keys.begin(), keys.begin() + 32), macKey(keys.begin() + 32, keys.end());
  Bytes signedPart(body.begin(), body.end() - 32);
  EXPECT_EQ(indep::hmacSHA256(macKey, signedPart), Bytes(body.end() - 32, body.end()));
  Bytes plain;
  // The IV is bytes 1 to 16 and the ciphertext runs from byte 17 up to the trailing 32-byte MAC.
  ASSERT_TRUE(indep::cbcDecrypt(aes, Bytes(body.begin() + 1, body.begin() + 17),
                                Bytes(body.begin() + 17, body.end() - 32), plain));
  EXPECT_EQ(str(plain), msg.SerializeAsString());

  // Two seals of the same message differ (fresh ephemeral key and IV).
  auto again = talvex::EncryptProvisionMessage(publicKeyOf(device.pub), msg);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->publickey(), env->publickey());
  EXPECT_NE(again->body(), env->body());
}

TEST(ProvisioningCipher, RefusesDamagedEnvelopes) {
  talvex::ProvisioningCipher cipher;
  Bytes own = serializedPublic(cipher.GetPublicKey());
  auto e = phoneSeal(own, bytesOf(sampleMessage().SerializeAsString()));
  Bytes signedPart(e.body.begin(), e.body.end() - 32);

  struct Case {
    const char* name;
    signalservice::ProvisionEnvelope env;
    std::string wantPrefix;
  };
  // Rewrites the version byte and re-MACs, so only the version check can refuse the envelope.
  auto withVersion = [&](uint8_t v) {
    Bytes s = signedPart;
    s[0] = v;
    return envelopeOf(e.ephemeralPublic, remac(e, s));
  };
  signalservice::ProvisionEnvelope noBody;
  noBody.set_publickey(str(e.ephemeralPublic));
  Bytes badMac = e.body;
  // Flips a bit of the last MAC byte without re-MACing.
  badMac.back() ^= 0x01;
  Bytes badIv = e.body;
  // Byte 5 lies inside the IV (bytes 1 to 16), and byte 40 below lies inside the ciphertext, which
  // starts at 17; neither body is re-MACed, so both fail on the MAC.
  badIv[5] ^= 0x80;
  Bytes badCipher = e.body;
  badCipher[40] ^= 0x01;
  // A ciphertext of 33 bytes with a correct MAC: refused although the MAC holds.
  Bytes partial = concat({Bytes(signedPart.begin(), signedPart.begin() + 17 + 32), Bytes{0x00}});
  // One byte under the 81-byte minimum.
  Bytes shortBody(e.body.begin(), e.body.begin() + 80);
  Bytes badKey = e.ephemeralPublic;
  // 0x07 in place of the 0x05 type byte.
  badKey[0] = 0x07;

  std::vector<Case> cases = {
      {"version 0", withVersion(0), "invalid ProvisionMessage version: 0"},
      {"version 2", withVersion(2), "invalid ProvisionMessage version: 2"},
      {"80 bytes", envelopeOf(e.ephemeralPublic, shortBody), "body too short: 80"},
      {"no body", noBody, "no body: "},
      {"MAC altered", envelopeOf(e.ephemeralPublic, badMac), "invalid MAC: ["},
      {"IV altered", envelopeOf(e.ephemeralPublic, badIv), "invalid MAC: ["},
      {"ciphertext altered", envelopeOf(e.ephemeralPublic, badCipher), "invalid MAC: ["},
      {"partial block", envelopeOf(e.ephemeralPublic, remac(e, partial)),
       "invalid ciphertext length: 33 bytes is not a whole number of 16-byte blocks"},
      {"unknown key type", envelopeOf(badKey, e.body), "unable to deserialize public key: "},
  };
  for (const auto& c : cases) {
    auto got = cipher.Decrypt(c.env);
    ASSERT_FALSE(got.has_value()) << c.name;
    // rfind at position 0 tests for a prefix; some messages carry data after it, such as the MAC
    // bytes.
    EXPECT_EQ(got.error().message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << got.error().message();
  }
  // The intact envelope still opens: nothing above spent the cipher.
  EXPECT_TRUE(cipher.Decrypt(envelopeOf(e.ephemeralPublic, e.body)).has_value());
}

TEST(ProvisioningCipher, MacErrorShowsTheComputedMacAsByteValues) {
  talvex::ProvisioningCipher cipher;
  auto e = phoneSeal(serializedPublic(cipher.GetPublicKey()), bytesOf(sampleMessage().SerializeAsString()));
  Bytes bad = e.body;
  // Taken before the flip; only the tag changed, so the MAC the cipher computes over the signed
  // part equals this original tag.
  Bytes realMac(bad.end() - 32, bad.end());
  bad.back() ^= 0xff;
  auto got = cipher.Decrypt(envelopeOf(e.ephemeralPublic, bad));
  ASSERT_FALSE(got.has_value());
  std::string want = "invalid MAC: [";
  // Each uint8_t goes through to_string as an integer, so the expected text is decimal byte values
  // separated by single spaces.
  for (size_t i = 0; i < realMac.size(); ++i) want += (i ? " " : "") + std::to_string(realMac[i]);
  EXPECT_EQ(got.error().message(), want + "]");
}

TEST(ProvisioningCipher, BadPaddingOrContentUnderAValidMacIsRefused) {
  talvex::ProvisioningCipher cipher;
  Bytes own = serializedPublic(cipher.GetPublicKey());
  // Sealed raw with no padding added, the last byte 0 is read as a pad length of zero, which is
  // refused.
  Bytes zeroEnd(32, 0x41);
  zeroEnd.back() = 0;
  auto e = phoneSeal(own, zeroEnd, /*raw=*/true);
  auto got = cipher.Decrypt(envelopeOf(e.ephemeralPublic, e.body));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unable to unpad: invalid padding");

  // Normal padding lets these 20 bytes pass unpadding, so the refusal comes from the protobuf
  // parse.
  auto junk = phoneSeal(own, Bytes(20, 0xff));  // not a protobuf message
  got = cipher.Decrypt(envelopeOf(junk.ephemeralPublic, junk.body));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("unable to unmarshal ProvisionMessage: ", 0), 0u) << got.error().message();
}

TEST(UnpadPKCS7, Cases) {
  struct Case {
    Bytes in;
    bool ok;
    size_t outLen;
    std::string err;
  };
  // The last 20 bytes hold 20, leaving 12; accepted although a pad longer than one 16-byte block
  // is not standard PKCS#7.
  Bytes twenty(32, 0x41);
  std::fill(twenty.end() - 20, twenty.end(), 20);
  // A pad length of 17 in 16 bytes is longer than the data.
  Bytes seventeen(16, 17);
  Bytes zero(16, 1);
  zero.back() = 0;
  Bytes mixed(16, 4);
  // One byte of the four-byte pad says 3, so the pad is not uniform.
  mixed[13] = 3;
  std::vector<Case> cases = {
      {Bytes(32, 32), true, 0, ""},
      {Bytes{0x61, 0x01}, true, 1, ""},
      {twenty, true, 12, ""},  // no upper bound of 16
      {{}, false, 0, "data is empty"},
      {zero, false, 0, "invalid padding"},
      {seventeen, false, 0, "invalid padding"},
      {mixed, false, 0, "invalid padding"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = talvex::UnpadPKCS7(cases[i].in);
    ASSERT_EQ(got.has_value(), cases[i].ok) << i;
    if (cases[i].ok) {
      EXPECT_EQ(got->size(), cases[i].outLen) << i;
      // The result must be the leading bytes of the input, not only of the right length.
      EXPECT_TRUE(std::equal(got->begin(), got->end(), cases[i].in.begin())) << i;
    } else {
      EXPECT_EQ(got.error().message(), cases[i].err) << i;
    }
  }
}

// Opens an encoded DeviceName apart from the client: the protobuf fields read by hand, X25519
// with the identity private key, the two HMAC derivations and AES-256-CTR from a zero counter.
struct OpenedName {
  // ivMatches says whether the synthetic IV equals the first 16 bytes of the auth HMAC over the
  // opened plaintext.
  Bytes ephemeralPublic, syntheticIv, ciphertext, plain;
  bool ivMatches = false;
};

// The three fields must come in tag order 0x0a, 0x12, 0x1a, each with a one-byte length. The
// cipher key is HMAC(HMAC(master, "cipher"), syntheticIv) and the check value HMAC(HMAC(master,
// "auth"), plain), both from the X25519 master secret.
OpenedName openDeviceNameApart(const Bytes& encoded, const Bytes& identityPriv) {
  OpenedName o;
  size_t i = 0;
  auto field = [&](uint8_t tag) {
    EXPECT_LT(i + 1, encoded.size() + 1);
    EXPECT_EQ(encoded[i], tag);
    size_t len = encoded[i + 1];  // every field here is shorter than 128 bytes
    Bytes v(encoded.begin() + i + 2, encoded.begin() + i + 2 + len);
    i += 2 + len;
    return v;
  };
  o.ephemeralPublic = field(0x0a);
  o.syntheticIv = field(0x12);
  o.ciphertext = field(0x1a);
  // Nothing may follow the third field.
  EXPECT_EQ(i, encoded.size());
  Bytes master = indep::x25519(identityPriv, Bytes(o.ephemeralPublic.begin() + 1, o.ephemeralPublic.end()));
  Bytes cipherKey = indep::hmacSHA256(indep::hmacSHA256(master, bytesOf("cipher")), o.syntheticIv);
  // CTR is a stream mode, so the ciphertext has the same length as the name, and an empty name
  // gives an empty ciphertext.
  o.plain = indep::ctr(cipherKey, Bytes(16, 0), o.ciphertext);
  Bytes auth = indep::hmacSHA256(indep::hmacSHA256(master, bytesOf("auth")), o.plain);
  o.ivMatches = Bytes(auth.begin(), auth.begin() + 16) == o.syntheticIv;
  return o;
}

TEST(DeviceName, EncryptedNameOpensWithAnIndependentImplementation) {
  auto identity = indep::x25519Generate();
  // The empty name checks that a zero-length ciphertext still seals and opens.
  for (std::string name : {"Brimsel", "Téléphone de Zoé — 🙂", ""}) {
    auto enc = talvex::EncryptDeviceName(name, publicKeyOf(identity.pub));
    ASSERT_TRUE(enc.has_value()) << enc.error().message();
    auto o = openDeviceNameApart(*enc, identity.priv);
    ASSERT_EQ(o.ephemeralPublic.size(), 33u);
    EXPECT_EQ(o.ephemeralPublic[0], 0x05);
    EXPECT_EQ(o.syntheticIv.size(), 16u);
    EXPECT_EQ(o.ciphertext.size(), name.size());
    EXPECT_EQ(str(o.plain), name);
    EXPECT_TRUE(o.ivMatches) << name;

    auto back = talvex::DecryptDeviceName(*enc, privateKeyOf(identity.priv));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, name);
  }
}

// Fresh ephemeral keys change the master secret, and with it the IV and ciphertext, even for the
// same name.
TEST(DeviceName, SameNameTwiceGivesDifferentFields) {
  auto identity = indep::x25519Generate();
  auto a = talvex::EncryptDeviceName("Brimsel", publicKeyOf(identity.pub));
  auto b = talvex::EncryptDeviceName("Brimsel", publicKeyOf(identity.pub));
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto oa = openDeviceNameApart(*a, identity.priv), ob = openDeviceNameApart(*b, identity.priv);
  EXPECT_NE(oa.ephemeralPublic, ob.ephemeralPublic);
  EXPECT_NE(oa.syntheticIv, ob.syntheticIv);
  EXPECT_NE(oa.ciphertext, ob.ciphertext);
}

TEST(DeviceName, DecryptsANameSealedApartAndRefusesATamperedOne) {
  auto identity = indep::x25519Generate();
  auto eph = indep::x25519Generate();
  Bytes name = bytesOf("Pixel de Léa");
  // The independent code takes identity.pub raw here; only the 33-byte ephemeralPublic field gets
  // the 0x05 prefix.
  Bytes master = indep::x25519(eph.priv, identity.pub);
  Bytes auth = indep::hmacSHA256(indep::hmacSHA256(master, bytesOf("auth")), name);
  Bytes iv(auth.begin(), auth.begin() + 16);
  Bytes ct = indep::ctr(indep::hmacSHA256(indep::hmacSHA256(master, bytesOf("cipher")), iv), Bytes(16, 0), name);
  signalservice::DeviceName msg;
  msg.set_ephemeralpublic(str(concat({Bytes{0x05}, eph.pub})));
  msg.set_syntheticiv(str(iv));
  msg.set_ciphertext(str(ct));
  auto got = talvex::DecryptDeviceName(bytesOf(msg.SerializeAsString()), privateKeyOf(identity.priv));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "Pixel de Léa");

  // Flipping a ciphertext bit changes the decrypted name, so the recomputed auth HMAC no longer
  // gives the stored synthetic IV.
  ct[0] ^= 1;
  msg.set_ciphertext(str(ct));
  got = talvex::DecryptDeviceName(bytesOf(msg.SerializeAsString()), privateKeyOf(identity.priv));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "device name does not match its synthetic IV");
}

// The primitives themselves against RFC 5869 (HKDF-SHA256 test cases 1 and 3).
TEST(Crypto, HkdfMatchesRfc5869) {
  auto hex = [](std::string_view h) { return *brimsel::hexDecode(h); };
  Bytes okm1 = talvex::crypto::hkdfSHA256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                          hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(brimsel::hexEncode(okm1),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The second and third arguments are empty here; 42 output bytes span two HMAC blocks.
  Bytes okm3 = talvex::crypto::hkdfSHA256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42);
  EXPECT_EQ(brimsel::hexEncode(okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
