#pragma once

#include "crypto/bytes.h"

namespace brimsel::native {

// Fills `out` from the operating system's secure source (through OpenSSL's private generator); a failure
// is an Error with RandomnessFailure, never weak bytes.
void random_fill(std::span<uint8_t> out);
Bytes random_bytes(size_t n);

// Makes sure libsodium is initialised (idempotent, thread-safe).
void ensure_sodium();

}  // namespace brimsel::native
