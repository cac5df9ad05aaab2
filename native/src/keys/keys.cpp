/*
 * Implements the Curve25519 and ML-KEM-1024 key types: parsing with a type byte and exact length
 * checks, serialization that writes the type byte back, and signing, agreement and encapsulation.
 * An identity key pair is stored as a format byte, the 33-byte public key and the 32-byte scalar,
 * and loading rejects a pair whose halves do not match. Alternate-identity signatures cover a
 * fixed context string followed by the other key's serialized form. Kyber key pairs are stored as
 * the secret key alone and rebuilt from it.
 */
#include "keys/keys.h"

#include <cstring>

#include "crypto/curve25519.h"
#include "crypto/mlkem.h"
#include "crypto/random.h"
#include "runtime/error.h"

namespace brimsel::native {

namespace {
// Context of the alternate-identity signature, so that it can never pass for a signature over a pre-key.
constexpr char kAlternateIdentityContext[] = "brimsel alternate identity v1";

Bytes alternate_identity_message(const PublicKey& other) {
  // sizeof counts the terminating zero, so subtracting 1 keeps only the visible characters of the
  // context.
  Bytes m(kAlternateIdentityContext, kAlternateIdentityContext + sizeof kAlternateIdentityContext - 1);
  append(m, other.serialize());
  return m;
}
}  // namespace

// ---- PublicKey ----

PublicKey PublicKey::from_u(ByteView u) {
  // from_u takes the bare 32-byte u-coordinate; deserialize strips the type byte before calling
  // it.
  if (u.size() != 32) fail(SignalErrorCodeInvalidKey, "public key must be 32 bytes after its type");
  if (!x25519_u_canonical(u)) fail(SignalErrorCodeInvalidKey, "public key is not a canonical Curve25519 value");
  PublicKey k;
  std::memcpy(k.u_.data(), u.data(), 32);
  return k;
}

PublicKey PublicKey::deserialize(ByteView data) {
  // Checks run in this order: empty input, then the type byte, then the total length. So a wrong
  // type is reported as BadKeyType even when the length is also wrong.
  if (data.empty()) fail(SignalErrorCodeInvalidKey, "no public key bytes");
  if (data[0] != kCurve25519KeyType)
    fail(SignalErrorCodeBadKeyType, "unknown public key type " + std::to_string(data[0]));
  if (data.size() != 33)
    fail(SignalErrorCodeInvalidKey, "public key must be 33 bytes, got " + std::to_string(data.size()));
  return from_u(data.subspan(1));
}

Bytes PublicKey::serialize() const {
  Bytes b;
  b.reserve(33);
  b.push_back(kCurve25519KeyType);
  append(b, u_);
  return b;
}

bool PublicKey::verify(ByteView message, ByteView signature) const {
  return xeddsa_verify(u_, message, signature);
}

// ---- PrivateKey ----

PrivateKey PrivateKey::generate() {
  PrivateKey k;
  random_fill(std::span<uint8_t>(k.k_.bytes));
  // X25519 clamping: clear the low three bits of byte 0, clear the top bit of byte 31, and set the
  // bit just below it.
  k.k_.bytes[0] &= 248;
  k.k_.bytes[31] &= 127;
  k.k_.bytes[31] |= 64;
  return k;
}

PrivateKey PrivateKey::deserialize(ByteView data) {
  if (data.size() != 32)
    fail(SignalErrorCodeInvalidKey, "private key must be 32 bytes, got " + std::to_string(data.size()));
  PrivateKey k;
  std::memcpy(k.k_.data(), data.data(), 32);
  return k;
}

// Returns the bare 32-byte scalar with no type byte, which matches the 32 bytes deserialize
// expects.
SecretBytes PrivateKey::serialize() const { return SecretBytes(ByteView(k_.bytes)); }

PublicKey PrivateKey::public_key() const { return PublicKey::from_u(x25519_public(k_)); }

Array<64> PrivateKey::sign(ByteView message) const { return xeddsa_sign(k_, message); }

SecretArray<32> PrivateKey::agree(const PublicKey& their) const {
  // x25519 yields no value for a low-order peer key. Otherwise the result is copied into out, and
  // the temporary is zeroed before returning.
  auto s = x25519(k_, their.u());
  if (!s) fail(SignalErrorCodeInvalidKey, "key agreement with a low-order public key");
  SecretArray<32> out(*s);
  secure_zero(s->data(), s->size());
  return out;
}

// ---- IdentityKeyPair ----

IdentityKeyPair IdentityKeyPair::generate() {
  auto priv = PrivateKey::generate();
  auto pub = priv.public_key();
  return {std::move(pub), std::move(priv)};
}

Bytes IdentityKeyPair::serialize(const PublicKey& pub, const PrivateKey& priv) {
  Bytes b;
  // 1 format byte + 33-byte public key + 32-byte scalar = 66 bytes.
  b.reserve(66);
  b.push_back(kIdentityKeyPairFormat);
  append(b, pub.serialize());
  append(b, priv.scalar());
  return b;
}

IdentityKeyPair IdentityKeyPair::deserialize(ByteView data) {
  if (data.size() != 66 || data[0] != kIdentityKeyPairFormat)
    fail(SignalErrorCodeInvalidSerialization, "not an identity key pair record");
  // The offsets follow that layout: the public key at bytes 1 to 33 and the scalar at bytes 34 to
  // 65.
  PublicKey pub = PublicKey::deserialize(data.subspan(1, 33));
  PrivateKey priv = PrivateKey::deserialize(data.subspan(34, 32));
  // A record whose stored public key differs from the one derived from its scalar is refused.
  if (!(priv.public_key() == pub))
    fail(SignalErrorCodeInvalidSerialization, "identity key pair record whose public key is not its private key's");
  return {std::move(pub), std::move(priv)};
}

Array<64> IdentityKeyPair::sign_alternate_identity(const PublicKey& pub, const PrivateKey& priv,
                                                   const PublicKey& other) {
  // A mismatched pair is refused before anything is signed.
  if (!(priv.public_key() == pub)) fail(SignalErrorCodeInvalidKey, "public key is not the private key's");
  return priv.sign(alternate_identity_message(other));
}

bool IdentityKeyPair::verify_alternate_identity(const PublicKey& self, const PublicKey& other, ByteView signature) {
  // Rebuilds the same context-prefixed message that sign_alternate_identity signs and checks the
  // signature against self.
  return self.verify(alternate_identity_message(other), signature);
}

// ---- Kyber ----

KyberPublicKey KyberPublicKey::from_encapsulation_key(ByteView ek) {
  if (!mlkem1024::check_encapsulation_key(ek)) fail(SignalErrorCodeInvalidKey, "invalid ML-KEM-1024 public key");
  KyberPublicKey k;
  k.ek_.assign(ek.begin(), ek.end());
  return k;
}

KyberPublicKey KyberPublicKey::deserialize(ByteView data) {
  if (data.empty()) fail(SignalErrorCodeInvalidKey, "no Kyber public key bytes");
  if (data[0] != kKyberKeyType) fail(SignalErrorCodeBadKeyType, "unknown Kyber key type " + std::to_string(data[0]));
  // 1 type byte + the 1568-byte ML-KEM-1024 encapsulation key = 1569 bytes.
  if (data.size() != 1 + mlkem1024::kEncapsulationKeySize)
    fail(SignalErrorCodeInvalidKey, "Kyber public key must be 1569 bytes, got " + std::to_string(data.size()));
  return from_encapsulation_key(data.subspan(1));
}

Bytes KyberPublicKey::serialize() const {
  Bytes b;
  b.reserve(1 + ek_.size());
  b.push_back(kKyberKeyType);
  append(b, ek_);
  return b;
}

KyberPublicKey::Encapsulated KyberPublicKey::encapsulate() const {
  auto e = mlkem1024::encapsulate(ek_);
  Encapsulated out;
  // The ciphertext gets the same key-type prefix, which decapsulate checks and strips.
  out.ciphertext.reserve(1 + e.ciphertext.size());
  out.ciphertext.push_back(kKyberKeyType);
  append(out.ciphertext, e.ciphertext);
  out.shared_secret = e.shared_secret;
  return out;
}

KyberSecretKey KyberSecretKey::from_decapsulation_key(ByteView dk) {
  if (!mlkem1024::check_decapsulation_key(dk)) fail(SignalErrorCodeInvalidKey, "invalid ML-KEM-1024 secret key");
  KyberSecretKey k;
  // The decapsulation key is kept in SecretBytes.
  k.dk_ = SecretBytes(dk);
  return k;
}

KyberSecretKey KyberSecretKey::deserialize(ByteView data) {
  if (data.empty()) fail(SignalErrorCodeInvalidKey, "no Kyber secret key bytes");
  if (data[0] != kKyberKeyType) fail(SignalErrorCodeBadKeyType, "unknown Kyber key type " + std::to_string(data[0]));
  // 1 type byte + the 3168-byte ML-KEM-1024 decapsulation key = 3169 bytes.
  if (data.size() != 1 + mlkem1024::kDecapsulationKeySize)
    fail(SignalErrorCodeInvalidKey, "Kyber secret key must be 3169 bytes, got " + std::to_string(data.size()));
  return from_decapsulation_key(data.subspan(1));
}

SecretBytes KyberSecretKey::serialize() const {
  Bytes b;
  b.reserve(1 + dk_.size());
  b.push_back(kKyberKeyType);
  append(b, dk_.view());
  // The output is built in plain Bytes, then moved into SecretBytes for the caller.
  return SecretBytes(std::move(b));
}

KyberPublicKey KyberSecretKey::public_key() const {
  return KyberPublicKey::from_encapsulation_key(mlkem1024::encapsulation_key_of(dk_));
}

SecretArray<32> KyberSecretKey::decapsulate(ByteView ciphertext) const {
  // Expects 1 + 1568 bytes, the prefix that encapsulate writes. The length is checked before the
  // type byte.
  if (ciphertext.size() != 1 + mlkem1024::kCiphertextSize)
    fail(SignalErrorCodeInvalidMessage, "Kyber ciphertext must be 1569 bytes");
  if (ciphertext[0] != kKyberKeyType) fail(SignalErrorCodeBadKeyType, "unknown Kyber ciphertext type");
  return mlkem1024::decapsulate(dk_, ciphertext.subspan(1));
}

KyberKeyPair KyberKeyPair::generate() {
  auto kp = mlkem1024::generate();
  // Freshly generated halves pass the same validity checks as keys read from storage.
  auto pub = KyberPublicKey::from_encapsulation_key(kp.encapsulation_key);
  auto sec = KyberSecretKey::from_decapsulation_key(kp.decapsulation_key);
  return KyberKeyPair(std::move(pub), std::move(sec));
}

KyberKeyPair KyberKeyPair::deserialize(ByteView data) {
  auto sec = KyberSecretKey::deserialize(data);
  // The public half is derived from the secret key, so a pair's stored form is just the secret
  // key's serialization as read above.
  auto pub = sec.public_key();
  return KyberKeyPair(std::move(pub), std::move(sec));
}

}  // namespace brimsel::native
