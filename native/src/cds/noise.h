// The Noise protocol framework's NK handshake, Noise_NK_25519_ChaChaPoly_SHA256, as the framework
// document describes it (HandshakeState, SymmetricState, CipherState), for both roles:
//
//   <- s              the responder's static key is known beforehand (from the enclave's attestation)
//   ...
//   -> e, es          initiator: its ephemeral key, then the payload encrypted under DH(e, rs)
//   <- e, ee          responder: its ephemeral key, then the payload encrypted under DH(e, re) too
//
// Split() then gives one key per direction; transport messages are ChaCha20-Poly1305 (IETF) with the
// framework's nonce (32 zero bits, then the 64-bit counter little-endian) and no associated data. Unlike
// the framework's own framing, transport messages are not limited to 65535 bytes: each travels as one
// message of the carrier (a binary websocket message).
#pragma once

#include <memory>
#include <optional>

#include "crypto/bytes.h"

namespace brimsel::native::noise {

inline constexpr char kProtocolName[] = "Noise_NK_25519_ChaChaPoly_SHA256";
inline constexpr size_t kTagLength = 16;
inline constexpr size_t kKeyLength = 32;

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(ByteView key) : key_(key), has_key_(true) {}
  bool has_key() const { return has_key_; }
  // Without a key both return the input unchanged, as the framework says.
  Bytes encrypt_with_ad(ByteView ad, ByteView plaintext);
  std::optional<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

 private:
  SecretArray<32> key_;
  bool has_key_ = false;
  uint64_t n_ = 0;
};

class SymmetricState {
 public:
  SymmetricState();
  void mix_key(ByteView ikm);
  void mix_hash(ByteView data);
  Bytes encrypt_and_hash(ByteView plaintext);
  std::optional<Bytes> decrypt_and_hash(ByteView ciphertext);
  // (first, second): the initiator sends with the first, the responder with the second.
  std::pair<CipherState, CipherState> split() const;

 private:
  SecretArray<32> ck_;
  Array<32> h_{};
  CipherState cipher_;
};

// The two keys of an established channel.
struct Transport {
  CipherState send;
  CipherState receive;
};

class Initiator {
 public:
  // rs: the responder's 32-byte static X25519 key.
  Initiator(ByteView prologue, ByteView responder_static);
  // The first handshake message (32-byte ephemeral key, then the encrypted payload).
  Bytes write_message(ByteView payload);
  // The responder's answer; none when it does not decrypt. On success `transport()` is ready.
  std::optional<Bytes> read_message(ByteView message);
  Transport transport() const;

 private:
  SymmetricState ss_;
  Array<32> rs_{};
  SecretArray<32> e_;
};

class Responder {
 public:
  // s: the responder's 32-byte static X25519 private key.
  Responder(ByteView prologue, ByteView static_private);
  // The initiator's first message; none when it is malformed or does not decrypt.
  std::optional<Bytes> read_message(ByteView message);
  Bytes write_message(ByteView payload);
  Transport transport() const;

 private:
  SymmetricState ss_;
  SecretArray<32> s_;
  Array<32> re_{};
};

}  // namespace brimsel::native::noise
