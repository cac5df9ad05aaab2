// AES-256 in CBC (PKCS#7 padding), CTR and GCM modes (OpenSSL).
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace brimsel::native {

// key 32 bytes, iv 16 bytes; the plaintext is padded with PKCS#7.
Bytes aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// None when the ciphertext is not a whole number of blocks or its padding is wrong.
std::optional<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// key 32 bytes; iv is the 16-byte initial counter block (big-endian counter over the whole block).
// Encryption and decryption are the same operation.
Bytes aes256_ctr(ByteView key, ByteView iv, ByteView data);

// key 32 bytes, nonce 12 bytes; the result is the ciphertext followed by the 16-byte tag.
Bytes aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// None when the tag does not verify (or the input is shorter than a tag).
std::optional<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag);

}  // namespace brimsel::native
