// Sealed-sender certificates and the trust roots they are validated against.
//
// The service signs a ServerCertificate with one of its trust roots, and each SenderCertificate it hands a
// device with that server certificate's key. A receiver takes the certificate out of a sealed message and
// calls Validate with the trust roots and the envelope's server timestamp: false means the message is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"
#include "sardeq/publickey.h"
#include "sardeq/uuid.h"

namespace sardeq {

class ServerCertificate : public Handle<SignalServerCertificate, signal_server_certificate_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<ServerCertificate> Clone() const;
  brimsel::Result<uint32_t> GetKeyID() const;
  // The server's key, or none when the library gives none.
  brimsel::Result<std::optional<PublicKey>> GetKey() const;
  // The signed certificate body, its signature, the whole certificate.
  brimsel::Result<brimsel::Bytes> GetCertificate() const;
  brimsel::Result<brimsel::Bytes> GetSignature() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
};

class TrustRoots;

class SenderCertificate : public Handle<SignalSenderCertificate, signal_sender_certificate_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<SenderCertificate> Clone() const;
  // The sender's ACI; a text that does not parse as a UUID gives the parse error.
  brimsel::Result<UUID> GetSenderUUID() const;
  // The phone number, or the empty text when the certificate has none.
  brimsel::Result<std::string> GetSenderE164() const;
  brimsel::Result<uint32_t> GetDeviceID() const;
  // The sender's identity key named in the certificate, or none when the library gives none.
  brimsel::Result<std::optional<PublicKey>> GetKey() const;
  // The expiry (whole milliseconds since the Unix epoch).
  brimsel::Result<std::chrono::system_clock::time_point> GetExpiration() const;
  brimsel::Result<ServerCertificate> GetServerCertificate() const;
  brimsel::Result<brimsel::Bytes> GetCertificate() const;
  brimsel::Result<brimsel::Bytes> GetSignature() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  // Whether the certificate chains to one of the trust roots and has not expired at timeMs (Unix
  // milliseconds: the envelope's server timestamp, not the clock).
  brimsel::Result<bool> Validate(TrustRoots& roots, uint64_t timeMs) const;
};

brimsel::Result<SenderCertificate> DeserializeSenderCertificate(brimsel::ByteView data);

// Public keys against which server certificates are checked, each given as the standard base64 of a
// serialized public key (44 characters for 33 bytes). They are decoded once, at the first use, under a
// run-once guard; a text that is not a public key stops the program, since the values are fixed settings.
class TrustRoots {
 public:
  explicit TrustRoots(std::vector<std::string> encoded) : encoded(std::move(encoded)) {}
  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;

  // The native keys, in the order of `encoded`, and their number; decodes them first at the first use.
  std::pair<const SignalPublicKey* const*, size_t> borrowedSlice();

  const std::vector<std::string> encoded;

 private:
  void decode();
  std::vector<PublicKey> keys;
  std::vector<const SignalPublicKey*> cKeys;
  std::once_flag once;
};

// The texts of a comma-separated setting of roots, in order; empty parts are skipped.
std::vector<std::string> TrustRootsOfSetting(std::string_view setting);

// The service's sealed-sender trust roots, in a fixed order: the build setting
// BRIMSEL_SEALED_SENDER_TRUST_ROOTS (comma-separated base64 texts).
TrustRoots& SealedSenderTrustRoots();

}  // namespace sardeq
