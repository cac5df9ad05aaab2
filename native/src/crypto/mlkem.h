// ML-KEM-1024 (FIPS 203), written from the standard; SHA-3 and SHAKE come from OpenSSL.
#pragma once

#include "crypto/bytes.h"

namespace brimsel::native::mlkem1024 {

inline constexpr size_t kK = 4;
inline constexpr size_t kEncapsulationKeySize = 384 * kK + 32;  // 1568
inline constexpr size_t kDecapsulationKeySize = 768 * kK + 96;  // 3168
inline constexpr size_t kCiphertextSize = 32 * (11 * kK + 5);   // 1568
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

struct KeyPair {
  Bytes encapsulation_key;          // ek, 1568 bytes
  SecretBytes decapsulation_key;    // dk, 3168 bytes
};

struct Encapsulation {
  Bytes ciphertext;                 // 1568 bytes
  SecretArray<32> shared_secret;
};

// ML-KEM.KeyGen with fresh randomness, and the deterministic ML-KEM.KeyGen_internal(d, z).
KeyPair generate();
KeyPair generate_internal(ByteView d, ByteView z);

// ML-KEM.Encaps (fresh m) and ML-KEM.Encaps_internal(ek, m). Both run the encapsulation-key check first
// and fail with InvalidKey when it does not pass.
Encapsulation encapsulate(ByteView ek);
Encapsulation encapsulate_internal(ByteView ek, ByteView m);

// ML-KEM.Decaps with the decapsulation-key and ciphertext checks (InvalidKey / InvalidMessage on failure).
// A well-formed but wrong ciphertext gives the implicit-rejection secret, as the standard says.
SecretArray<32> decapsulate(ByteView dk, ByteView ciphertext);

// The input checks of the standard: length and modulus check of ek; length, hash check (and modulus
// check of both embedded keys) of dk.
bool check_encapsulation_key(ByteView ek);
bool check_decapsulation_key(ByteView dk);

// The encapsulation key embedded in a (checked) decapsulation key.
Bytes encapsulation_key_of(ByteView dk);

}  // namespace brimsel::native::mlkem1024
