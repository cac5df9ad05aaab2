/*
 * Implements the provisioning cipher and device-name encryption used when linking a device. For
 * provisioning, a key agreement between one side's private key and the other's public key feeds
 * HKDF-SHA256, whose 64 bytes split into an AES-256 key and an HMAC-SHA256 key. The body is laid
 * out as version byte, 16-byte IV, AES-CBC ciphertext of the PKCS#7-padded message, then a 32-byte
 * HMAC over everything before it. Device names use a synthetic IV: keys come from HMACs of an
 * ephemeral agreement secret, the IV is the first 16 bytes of the name's auth HMAC, and the name
 * is encrypted with AES-CTR.
 */
#include "talvex/provisioning_cipher.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "talvex/crypto.h"

namespace talvex {

using brimsel::errorf;
using brimsel::newError;
using brimsel::view;

namespace {

struct ProvisioningKeys {
  Bytes aes;
  Bytes mac;
};

ProvisioningKeys deriveProvisioningKeys(ByteView sharedSecret) {
  // HKDF runs with no salt and kProvisioningInfo as info. Bytes 0 to 31 become the AES key and
  // bytes 32 to 63 the MAC key, and the sealing and opening sides must use the same split.
  Bytes okm = crypto::hkdfSHA256(sharedSecret, {}, view(kProvisioningInfo), 64);
  return {Bytes(okm.begin(), okm.begin() + 32), Bytes(okm.begin() + 32, okm.end())};
}

// Go-like printing of a byte list: "[1 2 3]".
std::string byteList(ByteView b) { return fmt::format("[{}]", fmt::join(b, " ")); }

std::string printEnvelope(const signalservice::ProvisionEnvelope& e) {
  // Braces wrap the envelope's one-line text form so error messages show it as a single record.
  return fmt::format("{{{}}}", e.ShortDebugString());
}

// HMAC-SHA256(key: HMAC-SHA256(master, label), data).
Bytes deviceNameKey(ByteView master, std::string_view label, ByteView data) {
  // The label selects the key: "auth" derives the synthetic IV and "cipher" derives the AES-CTR
  // key, both from the same master secret.
  return crypto::hmacSHA256(crypto::hmacSHA256(master, view(label)), data);
}

}  // namespace

const sardeq::PublicKey& ProvisioningCipher::GetPublicKey() {
  // The key pair is made lazily, and Decrypt relies on this call to fill keyPair_ before
  // agreement. A generation failure aborts the program, since this method returns a reference and
  // has no way to report an error.
  if (!keyPair_) {
    auto pair = sardeq::GenerateIdentityKeyPair();
    if (!pair || !pair->publicKey) {
      std::fprintf(stderr, "talvex: failed to generate the provisioning key pair: %s\n",
                   pair ? "no public key" : pair.error().message().c_str());
      std::abort();
    }
    keyPair_ = std::move(*pair);
  }
  return *keyPair_->publicKey;
}

Result<signalservice::ProvisionMessage> ProvisioningCipher::Decrypt(
    const signalservice::ProvisionEnvelope& envelope) {
  // The checks run from cheapest to costliest: key parse, body presence, minimum length, version
  // and block alignment come first, and agreement and MAC come only afterwards.
  auto theirs = sardeq::DeserializePublicKey(view(envelope.publickey()));
  if (!theirs) return std::unexpected(errorf(theirs.error(), "unable to deserialize public key: {}", theirs.error().message()));
  if (!*theirs) return std::unexpected(newError("no public key: {}", printEnvelope(envelope)));
  if (!envelope.has_body()) return std::unexpected(newError("no body: {}", printEnvelope(envelope)));
  ByteView body = view(envelope.body());
  // kMinProvisioningBody is 81 bytes (1 + 16 + 32 + 32), so an 80-byte body is refused here.
  if (body.size() < kMinProvisioningBody) return std::unexpected(newError("body too short: {}", body.size()));
  if (body[0] != kProvisioningVersion) {
    return std::unexpected(newError("invalid ProvisionMessage version: {}", body[0]));
  }
  // Refuse a ciphertext that is not whole blocks before any key work.
  size_t cipherLen = body.size() - 1 - 16 - 32;
  // The ciphertext length is the body size minus version, IV and MAC. An 81-byte body gives 32
  // bytes and passes, while an 82-byte body gives 33 and is refused.
  if (cipherLen % 16 != 0) {
    return std::unexpected(
        newError("invalid ciphertext length: {} bytes is not a whole number of 16-byte blocks", cipherLen));
  }

  GetPublicKey();  // makes the key pair when Decrypt comes first
  // keyPair_ is certain to hold a pair here because GetPublicKey was just called.
  auto secret = keyPair_->privateKey.Agree(**theirs);
  if (!secret) return std::unexpected(errorf(secret.error(), "unable to agree on key: {}", secret.error().message()));
  ProvisioningKeys keys = deriveProvisioningKeys(*secret);

  // The MAC covers version, IV and ciphertext, that is, everything except the final 32 bytes. It
  // is compared in constant time before anything is decrypted.
  ByteView signedPart = body.first(body.size() - 32);
  Bytes mac = crypto::hmacSHA256(keys.mac, signedPart);
  if (!brimsel::constantTimeEqual(mac, body.last(32))) {
    return std::unexpected(newError("invalid MAC: {}", byteList(mac)));
  }

  uint8_t iv[16];
  // The IV is body bytes 1 to 16. The ciphertext between the IV and the MAC is copied and
  // decrypted in place.
  std::copy(body.begin() + 1, body.begin() + 17, iv);
  Bytes plain(body.begin() + 17, body.end() - 32);
  crypto::aes256CBCDecryptBlocks(keys.aes, iv, plain.data(), plain.size());
  // Padding is checked only after the MAC has passed, so a padding error concerns data that was
  // authenticated.
  auto unpadded = UnpadPKCS7(plain);
  if (!unpadded) return std::unexpected(errorf(unpadded.error(), "unable to unpad: {}", unpadded.error().message()));

  signalservice::ProvisionMessage msg;
  if (!msg.ParseFromArray(unpadded->data(), static_cast<int>(unpadded->size()))) {
    return std::unexpected(newError("unable to unmarshal ProvisionMessage: proto: cannot parse invalid wire-format data"));
  }
  return msg;
}

Result<signalservice::ProvisionEnvelope> EncryptProvisionMessage(const sardeq::PublicKey& theirPublicKey,
                                                                 const signalservice::ProvisionMessage& msg) {
  // Each envelope gets a fresh ephemeral pair. Its serialized public key travels in the envelope
  // so the receiver can repeat the agreement.
  auto ephemeral = TRY_PREFIX("failed to generate ephemeral key pair", sardeq::GenerateIdentityKeyPair());
  if (!ephemeral.publicKey) return std::unexpected(newError("failed to generate ephemeral key pair: no public key"));
  auto ephemeralPublic = TRY_PREFIX("failed to serialize ephemeral public key", ephemeral.publicKey->Serialize());
  auto secret = TRY_PREFIX("unable to agree on key", ephemeral.privateKey.Agree(theirPublicKey));
  ProvisioningKeys keys = deriveProvisioningKeys(secret);

  std::string encoded;
  if (!msg.SerializeToString(&encoded)) return std::unexpected(newError("unable to marshal ProvisionMessage"));
  Bytes padded = crypto::padPKCS7(view(encoded));
  Bytes iv = crypto::secureRandom(16);

  Bytes body;
  body.reserve(1 + 16 + padded.size() + 32);
  body.push_back(kProvisioningVersion);
  body.insert(body.end(), iv.begin(), iv.end());
  // The CBC routine takes a mutable 16-byte chain buffer, so it gets a copy. The IV itself was
  // already written into the body.
  uint8_t chain[16];
  std::copy(iv.begin(), iv.end(), chain);
  crypto::aes256CBCEncryptBlocks(keys.aes, chain, padded.data(), padded.size());
  body.insert(body.end(), padded.begin(), padded.end());
  // The MAC is taken over version, IV and ciphertext, the same span that Decrypt verifies.
  Bytes mac = crypto::hmacSHA256(keys.mac, body);
  body.insert(body.end(), mac.begin(), mac.end());

  signalservice::ProvisionEnvelope envelope;
  envelope.set_publickey(brimsel::toString(ephemeralPublic));
  envelope.set_body(brimsel::toString(body));
  return envelope;
}

Result<Bytes> UnpadPKCS7(ByteView data) {
  if (data.empty()) return std::unexpected(newError("data is empty"));
  // The last byte gives the pad length; for example, a tail of 03 03 03 strips three bytes. A zero
  // length or one longer than the input is refused.
  size_t pad = data.back();
  if (pad == 0 || pad > data.size()) return std::unexpected(newError("invalid padding"));
  // Every byte of the pad, not only the last, must equal the pad length.
  for (size_t i = data.size() - pad; i < data.size(); ++i) {
    if (data[i] != pad) return std::unexpected(newError("invalid padding"));
  }
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(pad));
}

Result<Bytes> EncryptDeviceName(std::string_view name, const sardeq::PublicKey& identityKey) {
  auto ephemeral = TRY_PREFIX("failed to generate ephemeral private key", sardeq::GeneratePrivateKey());
  auto ephemeralPublic = TRY_PREFIX("failed to generate ephemeral public key", ephemeral.GetPublicKey());
  if (!ephemeralPublic) return std::unexpected(newError("failed to generate ephemeral public key: no key"));
  auto serialized = TRY_PREFIX("failed to serialize ephemeral public key", ephemeralPublic->Serialize());
  auto master = TRY_PREFIX("failed to agree on master secret", ephemeral.Agree(identityKey));

  ByteView plain = view(name);
  // The synthetic IV is the first 16 bytes of the auth HMAC of the plaintext name.
  // DecryptDeviceName recomputes it as the integrity check.
  Bytes syntheticIV = deviceNameKey(master, "auth", plain);
  syntheticIV.resize(16);
  // The cipher key depends on the synthetic IV, so each distinct name gets its own key, and CTR
  // mode then starts from an all-zero counter.
  Bytes cipherKey = deviceNameKey(master, "cipher", syntheticIV);
  Bytes ciphertext(plain.size());
  static const uint8_t kZeroCounter[16] = {};
  crypto::aes256CTR(cipherKey, kZeroCounter, ciphertext.data(), plain);

  signalservice::DeviceName msg;
  msg.set_ephemeralpublic(brimsel::toString(serialized));
  msg.set_syntheticiv(brimsel::toString(syntheticIV));
  msg.set_ciphertext(brimsel::toString(ciphertext));
  std::string out;
  if (!msg.SerializeToString(&out)) {
    return std::unexpected(newError("failed to marshal encrypted device name protobuf: serialization failed"));
  }
  return brimsel::toBytes(out);
}

Result<std::string> DecryptDeviceName(ByteView encoded, const sardeq::PrivateKey& identityKey) {
  signalservice::DeviceName msg;
  if (!msg.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()))) {
    return std::unexpected(newError("failed to unmarshal device name: invalid protobuf"));
  }
  // The IV length is enforced before any key work, because both the cipher key and the final
  // comparison use exactly 16 bytes.
  if (msg.syntheticiv().size() != 16) {
    return std::unexpected(newError("invalid device name synthetic IV length: {}", msg.syntheticiv().size()));
  }
  auto ephemeral = TRY_PREFIX("failed to deserialize ephemeral public key",
                              sardeq::DeserializePublicKey(view(msg.ephemeralpublic())));
  if (!ephemeral) return std::unexpected(newError("failed to deserialize ephemeral public key: no key"));
  auto master = TRY_PREFIX("failed to agree on master secret", identityKey.Agree(*ephemeral));

  ByteView syntheticIV = view(msg.syntheticiv());
  Bytes cipherKey = deviceNameKey(master, "cipher", syntheticIV);
  ByteView ciphertext = view(msg.ciphertext());
  Bytes plain(ciphertext.size());
  static const uint8_t kZeroCounter[16] = {};
  crypto::aes256CTR(cipherKey, kZeroCounter, plain.data(), ciphertext);

  // The auth HMAC of the recovered name is recomputed, and its first 16 bytes must equal the
  // stored synthetic IV. A wrong key or altered ciphertext fails here.
  Bytes expected = deviceNameKey(master, "auth", plain);
  if (!brimsel::constantTimeEqual(ByteView(expected).first(16), syntheticIV)) {
    return std::unexpected(newError("device name does not match its synthetic IV"));
  }
  return brimsel::toString(plain);
}

}  // namespace talvex
