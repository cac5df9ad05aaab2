#pragma once
// A second implementation, for the tests only, of what the account part builds on: SHA-256, HMAC, HKDF
// (RFC 5869), X25519 and ChaCha20-Poly1305, each a direct OpenSSL call written apart from the library, and
// on top of them the responder and initiator of the Noise NK handshake written from the Noise framework
// document. The library's outputs are checked against these.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace brimsel::test::peer {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256");
  return out;
}

inline Bytes hmac(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
    throw std::runtime_error("hmac");
  return out;
}

// RFC 5869 written out: extract with the salt (zeros when empty), expand block by block.
inline Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t length) {
  const Bytes prk = hmac(salt.empty() ? Bytes(32, 0) : salt, ikm);
  Bytes out, t;
  for (uint8_t i = 1; out.size() < length; ++i) {
    t = hmac(prk, cat({t, info, Bytes{i}}));
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

inline Bytes x25519_public(const Bytes& k) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size());
  Bytes out(32);
  size_t len = 32;
  const bool ok = key && EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1;
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("x25519 public");
  return out;
}

inline Bytes x25519(const Bytes& k, const Bytes& u) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size());
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  Bytes out(32);
  size_t len = 32;
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  if (!ok) throw std::runtime_error("x25519");
  return out;
}

inline Bytes random(size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("random");
  return out;
}

// ChaCha20-Poly1305 (RFC 8439) with the Noise nonce: 4 zero bytes, then the counter little-endian.
inline Bytes noise_nonce(uint64_t n) {
  Bytes nonce(12, 0);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

inline Bytes aead_seal(const Bytes& key, uint64_t n, const Bytes& ad, const Bytes& pt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const Bytes nonce = noise_nonce(n);
  Bytes out(pt.size() + 16);
  int len = 0, fin = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(c, out.data(), &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) throw std::runtime_error("aead seal");
  return out;
}

inline std::optional<Bytes> aead_open(const Bytes& key, uint64_t n, const Bytes& ad, const Bytes& ct) {
  if (ct.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const Bytes nonce = noise_nonce(n);
  Bytes tag(ct.end() - 16, ct.end());
  Bytes out(ct.size() - 16);
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(c, out.data(), &len, ct.data(), static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

// Noise_NK_25519_ChaChaPoly_SHA256, one party, written from the framework document.
class NoiseNK {
 public:
  // Initiator: rs is the responder's static public key. Responder: s is its static private key.
  static NoiseNK initiator(const Bytes& prologue, const Bytes& rs) { return NoiseNK(true, prologue, {}, rs); }
  static NoiseNK responder(const Bytes& prologue, const Bytes& s) {
    return NoiseNK(false, prologue, s, x25519_public(s));
  }

  // -> e, es (initiator) or <- e, ee (responder), with an empty payload. `e` is the ephemeral private key.
  Bytes write(const Bytes& e) {
    e_ = e;
    const Bytes epub = x25519_public(e);
    mix_hash(epub);
    mix_key(x25519(e, initiator_ ? rs_ : re_));
    return cat({epub, encrypt_and_hash({})});
  }
  // The other party's message; false when it does not decrypt to an empty payload.
  bool read(const Bytes& m) {
    if (m.size() != 48) return false;
    re_.assign(m.begin(), m.begin() + 32);
    mix_hash(re_);
    mix_key(x25519(initiator_ ? e_ : s_, re_));
    auto p = aead_open(k_, n_++, h_, Bytes(m.begin() + 32, m.end()));
    if (!p || !p->empty()) return false;
    mix_hash(Bytes(m.begin() + 32, m.end()));
    return true;
  }
  // The transport keys (send, receive) of this party.
  std::pair<Bytes, Bytes> split() const {
    const Bytes temp = hmac(ck_, {});
    const Bytes k1 = hmac(temp, {1});
    const Bytes k2 = hmac(temp, cat({k1, Bytes{2}}));
    return initiator_ ? std::pair{k1, k2} : std::pair{k2, k1};
  }

 private:
  NoiseNK(bool initiator, const Bytes& prologue, Bytes s, Bytes rs) : initiator_(initiator), s_(std::move(s)), rs_(rs) {
    h_ = str("Noise_NK_25519_ChaChaPoly_SHA256");
    ck_ = h_;
    mix_hash(prologue);
    mix_hash(rs);  // the pre-message: the responder's static key
  }
  void mix_hash(const Bytes& d) { h_ = sha256(cat({h_, d})); }
  void mix_key(const Bytes& ikm) {
    const Bytes temp = hmac(ck_, ikm);
    ck_ = hmac(temp, {1});
    k_ = hmac(temp, cat({ck_, Bytes{2}}));
    n_ = 0;
  }
  Bytes encrypt_and_hash(const Bytes& pt) {
    Bytes c = aead_seal(k_, n_++, h_, pt);
    mix_hash(c);
    return c;
  }

  bool initiator_;
  Bytes s_, rs_, e_, re_, h_, ck_, k_;
  uint64_t n_ = 0;
};

}  // namespace brimsel::test::peer
