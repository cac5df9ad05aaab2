// Identifiers the store reads and writes: UUIDs and service identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace talvex::store {

// A 16-byte UUID. Its text form is the 36-character lower-case form with hyphens.
struct UUID {
  std::array<uint8_t, 16> bytes{};

  bool IsNil() const;
  std::string String() const;
  auto operator<=>(const UUID&) const = default;

  // Parses the 36-character form with hyphens (either letter case).
  static brimsel::Result<UUID> Parse(std::string_view text);
  // The first 16 bytes of b (zero-filled when shorter).
  static UUID FromBytes(brimsel::ByteView b);
};

// The identifier of a Signal account: an ACI (the account identity) or a PNI (the phone-number
// identity). The empty identifier is an ACI with the nil UUID.
struct ServiceID {
  enum Kind : uint8_t { ACI = 0, PNI = 1 };
  Kind kind = ACI;
  UUID uuid;

  // The bare UUID for an ACI, "PNI:" and the UUID for a PNI.
  std::string String() const;
  bool IsEmpty() const { return uuid.IsNil(); }
  auto operator<=>(const ServiceID&) const = default;
};

inline ServiceID NewACIServiceID(const UUID& u) { return {ServiceID::ACI, u}; }
inline ServiceID NewPNIServiceID(const UUID& u) { return {ServiceID::PNI, u}; }

}  // namespace talvex::store
