// The attestation with which the contact-discovery enclave opens every connection, and the enclave
// measurement that names it.
//
// An enclave holds a signing key (X25519, XEdDSA signatures) and a handshake key (X25519, its Noise static
// key). Its measurement, the 32 bytes that clients keep as a setting and that name it in the service's
// addresses, commits to the signing key:
//   measurement = SHA-256("brimsel contact discovery enclave v1" || signing public key (33))
// Its attestation, sent first on every connection (integers big-endian):
//   60 signing key(33) not-before ms(8) not-after ms(8) handshake key(33) signature(64)      147 bytes
// where the signature is XEdDSA by the signing key over "brimsel contact discovery attestation v1" followed
// by every byte before it. A client accepts the attestation when the signing key hashes to the measurement
// it expects, the signature holds, and its time lies within [not-before, not-after]; it then runs the Noise
// NK handshake against the handshake key, with the whole attestation as the prologue.
#pragma once

#include <cstdint>

#include "crypto/bytes.h"
#include "keys/keys.h"

namespace brimsel::native::cds {

inline constexpr uint8_t kAttestationFormat = 0x60;
inline constexpr size_t kAttestationLength = 147;
inline constexpr size_t kMeasurementLength = 32;

Array<32> enclave_measurement(const PublicKey& signing_key);

class Attestation {
 public:
  // A signed attestation for `handshake_key`, valid from not_before_ms to not_after_ms (inclusive).
  static Attestation issue(const PrivateKey& signing_key, const PublicKey& handshake_key, uint64_t not_before_ms,
                           uint64_t not_after_ms);
  // Checks the layout only (InvalidAttestation); `verify` checks the rest.
  static Attestation deserialize(ByteView data);
  const Bytes& serialize() const { return bytes_; }

  // Fails with InvalidAttestation unless the attestation is the measured enclave's and valid at now_ms.
  void verify(ByteView expected_measurement, uint64_t now_ms) const;

  const PublicKey& signing_key() const { return signing_key_; }
  const PublicKey& handshake_key() const { return handshake_key_; }
  uint64_t not_before_ms() const { return not_before_ms_; }
  uint64_t not_after_ms() const { return not_after_ms_; }

 private:
  Attestation(Bytes bytes, PublicKey signing, PublicKey handshake, uint64_t not_before, uint64_t not_after)
      : bytes_(std::move(bytes)),
        signing_key_(signing),
        handshake_key_(handshake),
        not_before_ms_(not_before),
        not_after_ms_(not_after) {}
  Bytes bytes_;
  PublicKey signing_key_;
  PublicKey handshake_key_;
  uint64_t not_before_ms_;
  uint64_t not_after_ms_;
};

}  // namespace brimsel::native::cds
