/*
 * Noise-framework primitives for the NK pattern. CipherState is ChaCha20-Poly1305 with a counter
 * nonce, and SymmetricState keeps the chaining key and handshake hash. The initiator writes e and
 * es, and the responder reads that message with its static key, then writes e and ee. Both sides
 * then split the chaining key into two ciphers, with the directions swapped on the responder.
 */
#include "cds/noise.h"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "crypto/curve25519.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "runtime/error.h"

namespace brimsel::native::noise {

namespace {

// Four zero bytes followed by the counter in little-endian order; for example, n = 1 gives byte 4
// equal to 1 and all other bytes zero.
Array<12> nonce_of(uint64_t n) {
  Array<12> nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

// HKDF of the framework: HMAC-SHA256 with ck as the key, two outputs, which is RFC 5869's HKDF with ck as
// salt and no info.
std::pair<SecretArray<32>, SecretArray<32>> hkdf2(ByteView ck, ByteView ikm) {
  // The 64 output bytes become the new chaining key followed by the cipher key.
  SecretBytes out(hkdf_sha256(ikm, ck, {}, 64));
  return {SecretArray<32>(out.view().first(32)), SecretArray<32>(out.view().subspan(32))};
}

SecretArray<32> dh(ByteView private_key, ByteView public_key) {
  auto shared = x25519(private_key, public_key);
  // A small-order key gives the all-zero secret: such a peer is refused.
  if (!shared) fail(SignalErrorCodeInvalidHandshake, "handshake key of small order");
  SecretArray<32> out(*shared);
  secure_zero(shared->data(), shared->size());
  return out;
}

}  // namespace

Bytes CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  // Before any mix_key there is no key, and bytes pass through unchanged.
  if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
  // The counter's maximum value is never used as a nonce.
  require(n_ != std::numeric_limits<uint64_t>::max(), SignalErrorCodeInvalidState, "channel nonce exhausted");
  ensure_sodium();
  const Array<12> nonce = nonce_of(n_);
  Bytes out(plaintext.size() + kTagLength);
  unsigned long long len = 0;
  // During the handshake the associated data is the handshake hash; ClientState passes empty data
  // on the transport.
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, nonce.data(), key_.data());
  out.resize(len);
  ++n_;
  return out;
}

std::optional<Bytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  // A ciphertext too short to hold a tag, or an exhausted counter, gives none without any
  // decryption attempt. The counter moves only after a successful decryption.
  if (ciphertext.size() < kTagLength || n_ == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  ensure_sodium();
  const Array<12> nonce = nonce_of(n_);
  Bytes out(ciphertext.size() - kTagLength);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), nonce.data(), key_.data()) != 0)
    return std::nullopt;
  out.resize(len);
  ++n_;
  return out;
}

SymmetricState::SymmetricState() {
  // Because the name is exactly 32 bytes, it is used as h directly, and the chaining key starts
  // equal to h.
  static_assert(sizeof(kProtocolName) - 1 == 32, "the protocol name fills the hash length");
  std::memcpy(h_.data(), kProtocolName, 32);
  ck_ = SecretArray<32>(h_);
}

void SymmetricState::mix_key(ByteView ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  // Each mix_key installs a cipher under the newly derived key.
  cipher_ = CipherState(k);
}

void SymmetricState::mix_hash(ByteView data) { h_ = sha256(concat(h_, data)); }

Bytes SymmetricState::encrypt_and_hash(ByteView plaintext) {
  Bytes c = cipher_.encrypt_with_ad(h_, plaintext);
  mix_hash(c);
  return c;
}

std::optional<Bytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  auto p = cipher_.decrypt_with_ad(h_, ciphertext);
  // The ciphertext is mixed into the hash only when it decrypts, so a rejected message leaves the
  // hash as it was.
  if (p) mix_hash(ciphertext);
  return p;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  // The first cipher carries traffic from initiator to responder and the second the reverse, which
  // is why Responder::transport swaps them.
  auto [k1, k2] = hkdf2(ck_, {});
  return {CipherState(k1), CipherState(k2)};
}

namespace {

// A message "e, <dh>": a fresh ephemeral key `e`, mixed with their key, then the payload.
Bytes write_ephemeral(SymmetricState& ss, SecretArray<32>& e, ByteView their_key, ByteView payload) {
  // The ephemeral key is written into the caller's storage: the initiator keeps it in e_ to read
  // the answer, while the responder discards it.
  random_fill(e.bytes);
  const Array<32> e_pub = x25519_public(e);
  ss.mix_hash(e_pub);
  ss.mix_key(dh(e, their_key));
  return concat(e_pub, ss.encrypt_and_hash(payload));
}

// Reads such a message: their ephemeral key (into `re`), mixed with our key `own`, then the payload; none
// when it is malformed or does not decrypt.
std::optional<Bytes> read_ephemeral(SymmetricState& ss, ByteView own, Array<32>& re, ByteView message) {
  // A message must hold at least the ephemeral key and the tag of an empty payload.
  if (message.size() < 32 + kTagLength) return std::nullopt;
  // A non-canonical key is rejected before anything is mixed into the state.
  if (!x25519_u_canonical(message.first(32))) return std::nullopt;
  std::copy(message.begin(), message.begin() + 32, re.begin());
  ss.mix_hash(re);
  auto shared = x25519(own, re);
  // Here a small-order key gives none, where dh would fail with an error instead.
  if (!shared) return std::nullopt;
  ss.mix_key(*shared);
  secure_zero(shared->data(), shared->size());
  return ss.decrypt_and_hash(message.subspan(32));
}

}  // namespace

Initiator::Initiator(ByteView prologue, ByteView responder_static) {
  require(responder_static.size() == 32, SignalErrorCodeInvalidArgument, "static key must be 32 bytes");
  std::copy(responder_static.begin(), responder_static.end(), rs_.begin());
  ss_.mix_hash(prologue);
  // Mixing the prologue and then the responder's static key matches what Responder's constructor
  // mixes, so both hashes start out equal.
  ss_.mix_hash(rs_);
}

Bytes Initiator::write_message(ByteView payload) { return write_ephemeral(ss_, e_, rs_, payload); }

std::optional<Bytes> Initiator::read_message(ByteView message) {
  // The responder's ephemeral key is needed only for this one read, so it is kept locally.
  Array<32> re{};
  return read_ephemeral(ss_, e_, re, message);
}

Transport Initiator::transport() const {
  auto [first, second] = ss_.split();
  return Transport{first, second};
}

Responder::Responder(ByteView prologue, ByteView static_private) : s_(static_private) {
  require(static_private.size() == 32, SignalErrorCodeInvalidArgument, "static key must be 32 bytes");
  ss_.mix_hash(prologue);
  ss_.mix_hash(x25519_public(s_));
}

std::optional<Bytes> Responder::read_message(ByteView message) { return read_ephemeral(ss_, s_, re_, message); }

Bytes Responder::write_message(ByteView payload) {
  SecretArray<32> e;
  return write_ephemeral(ss_, e, re_, payload);
}

Transport Responder::transport() const {
  auto [first, second] = ss_.split();
  // Swapped relative to the initiator, so each side's send cipher is the other side's receive
  // cipher.
  return Transport{second, first};
}

}  // namespace brimsel::native::noise
