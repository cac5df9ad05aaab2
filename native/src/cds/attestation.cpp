/*
 * Builds, parses and checks the contact-discovery attestation. issue writes the fields, signs them
 * and passes the result through deserialize. deserialize checks only the length, the format byte,
 * both keys and the order of the two times. verify then checks the measurement, the signature and
 * the time window, so a parsed attestation is not yet trusted until verify has passed.
 */
#include "cds/attestation.h"

#include <optional>
#include <string_view>

#include "crypto/hash.h"
#include "runtime/error.h"

namespace brimsel::native::cds {

namespace {

constexpr std::string_view kMeasurementContext = "brimsel contact discovery enclave v1";
constexpr std::string_view kSignatureContext = "brimsel contact discovery attestation v1";
// The first 83 bytes are signed: format, signing key, both times and handshake key. The last 64
// bytes are the signature.
constexpr size_t kSignedLength = kAttestationLength - 64;

ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Writes most significant byte first; for example, 1 becomes seven zero bytes and then 0x01.
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_u64(ByteView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

[[noreturn]] void refuse(const char* why) { fail(SignalErrorCodeInvalidAttestation, why); }

// A key that fails to parse becomes nullopt, so deserialize reports a single InvalidAttestation
// for either bad key.
std::optional<PublicKey> key_at(ByteView data, size_t at) {
  try {
    return PublicKey::deserialize(data.subspan(at, 33));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

Array<32> enclave_measurement(const PublicKey& signing_key) {
  return sha256(concat(text_bytes(kMeasurementContext), signing_key.serialize()));
}

Attestation Attestation::issue(const PrivateKey& signing_key, const PublicKey& handshake_key,
                               uint64_t not_before_ms, uint64_t not_after_ms) {
  require(not_before_ms <= not_after_ms, SignalErrorCodeInvalidArgument, "attestation ends before it begins");
  Bytes out{kAttestationFormat};
  append(out, signing_key.public_key().serialize());
  put_u64(out, not_before_ms);
  put_u64(out, not_after_ms);
  append(out, handshake_key.serialize());
  append(out, signing_key.sign(concat(text_bytes(kSignatureContext), out)));
  // Passing the issued bytes through deserialize holds them to the same layout checks as received
  // ones.
  return deserialize(out);
}

Attestation Attestation::deserialize(ByteView data) {
  if (data.size() != kAttestationLength || data[0] != kAttestationFormat)
    refuse("attestation is not a contact-discovery attestation");
  // The signing key sits at offset 1, not-before at 34, not-after at 42 and the handshake key at
  // 50.
  auto signing = key_at(data, 1);
  auto handshake = key_at(data, 50);
  if (!signing || !handshake) refuse("attestation holds an invalid key");
  const uint64_t not_before = get_u64(data.subspan(34, 8));
  const uint64_t not_after = get_u64(data.subspan(42, 8));
  if (not_before > not_after) refuse("attestation ends before it begins");
  return Attestation(Bytes(data.begin(), data.end()), *signing, *handshake, not_before, not_after);
}

void Attestation::verify(ByteView expected_measurement, uint64_t now_ms) const {
  require(expected_measurement.size() == kMeasurementLength, SignalErrorCodeInvalidArgument,
          "enclave measurement must be 32 bytes");
  // The measurement is checked first and in constant time, since the signature proves something
  // only once its key is known to be the measured enclave's.
  if (!ct_equal(enclave_measurement(signing_key_), expected_measurement))
    refuse("attestation is for another enclave measurement");
  const ByteView data(bytes_);
  if (!signing_key_.verify(concat(text_bytes(kSignatureContext), data.first(kSignedLength)),
                           data.subspan(kSignedLength)))
    refuse("attestation signature does not verify");
  // Both ends are inclusive: now_ms equal to not_after_ms is still accepted.
  if (now_ms < not_before_ms_) refuse("attestation is not valid yet");
  if (now_ms > not_after_ms_) refuse("attestation has expired");
}

}  // namespace brimsel::native::cds
