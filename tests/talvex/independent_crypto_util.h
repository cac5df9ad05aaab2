// A second implementation of the primitives behind the service's fixed formats, written with plain
// OpenSSL calls (EVP_KDF, EVP_MAC, EVP ciphers with their own padding, EVP X25519) and sharing no
// code with the client, so that the tests compare the client's bytes with bytes made apart.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace indep {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s);
Bytes concat(std::initializer_list<Bytes> parts);

Bytes random(size_t n);
Bytes sha256(const Bytes& data);
Bytes hmacSHA256(const Bytes& key, const Bytes& data);
Bytes hkdfSHA256(const Bytes& ikm, const Bytes& info, size_t length);  // no salt
// AES-256-CBC with OpenSSL's own PKCS#7 padding; decryption returns false on bad padding.
Bytes cbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain);
bool cbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher, Bytes& plain);
// AES-256-CBC of whole blocks, no padding.
Bytes cbcEncryptRaw(const Bytes& key, const Bytes& iv, const Bytes& plain);
// AES-256-CTR from the counter block.
Bytes ctr(const Bytes& key, const Bytes& counter, const Bytes& data);

// X25519 key pair: 32 private bytes and 32 public bytes.
struct X25519Pair {
  Bytes priv;
  Bytes pub;
};
X25519Pair x25519Generate();
Bytes x25519(const Bytes& priv, const Bytes& peerPub);

}  // namespace indep
