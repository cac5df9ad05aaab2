// ServiceID: the identifier of a Signal account, an ACI (account identity) or a PNI (phone-number
// identity), and every text, binary and log form of it.
//
//   text     ACI: the UUID alone, "0b0c8b2c-...-9c1c2f0d8e11" (36 characters, lower case);
//            PNI: "PNI:" and the UUID (40 characters). Also its database and JSON form.
//   binary   ACI: the 16 UUID bytes; PNI: the kind byte 1 and the UUID (17 bytes).
//   fixed    always 17 bytes, kind byte then UUID: the form in which the library takes it.
//   log      the fields "type" ("ACI"/"PNI") and "uuid".
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/log.h"
#include "sardeq/fixedarray.h"
#include "sardeq/uuid.h"

namespace sardeq {

class Address;

enum class ServiceIDType : uint8_t {
  ACI = 0,
  PNI = 1,
};

// "ACI", "PNI"; another value reads "ServiceIDType(%d)".
std::string String(ServiceIDType t);

struct ServiceID {
  ServiceIDType Type = ServiceIDType::ACI;
  sardeq::UUID UUID;

  // The text form.
  std::string String() const;
  // The text form as bytes; never fails.
  brimsel::Bytes MarshalText() const;
  // Sets the value from its text form (ServiceIDFromString); on failure the value becomes empty.
  brimsel::Error UnmarshalText(brimsel::ByteView text);
  // The database value: the text form.
  std::string Value() const { return String(); }

  brimsel::Bytes Bytes() const;
  fixedArray17 FixedBytes() const;

  // True when the UUID is all zero, whatever the kind.
  bool IsEmpty() const { return UUID.IsNil(); }
  // (ACI UUID, PNI UUID): the other one is the nil UUID.
  std::pair<sardeq::UUID, sardeq::UUID> ToACIAndPNI() const;

  // A protocol address named by String() for that device (the library keeps the low 32 bits). An empty
  // ServiceID gives the error "cannot create address from empty ServiceID".
  brimsel::Result<sardeq::Address> Address(uint64_t deviceID) const;

  // Writes the log form (fields "type" and "uuid") into a log entry.
  void MarshalLog(brimsel::LogEntry& entry) const;
  // Names the type, the kind and the UUID, for debugging.
  std::string DebugString() const;

  auto operator<=>(const ServiceID&) const = default;
};

ServiceID NewACIServiceID(const UUID& uuid);
ServiceID NewPNIServiceID(const UUID& uuid);

inline constexpr ServiceID EmptyServiceID{};

// Parses the text form: at least 36 characters ("invalid UUID string: %s" otherwise); a "PNI:" prefix in
// any letter case gives a PNI of the UUID after it, anything else must be a UUID and gives an ACI. The
// UUID parser's own error is returned unchanged. Every failure gives the empty ServiceID with the error.
brimsel::Result<ServiceID> ServiceIDFromString(std::string_view text);
// Parses the binary form: 16 bytes give an ACI; 17 bytes give the kind of the first byte (which must be
// ACI or PNI: "invalid ServiceID kind: %d") and the UUID; another length fails with
// "invalid ServiceID byte length: %d (expected 16 or 17)".
brimsel::Result<ServiceID> ServiceIDFromBytes(brimsel::ByteView b);

}  // namespace sardeq

template <>
struct std::hash<sardeq::ServiceID> {
  size_t operator()(const sardeq::ServiceID& s) const noexcept {
    return std::hash<sardeq::UUID>()(s.UUID) ^ (static_cast<size_t>(s.Type) * 0x9e3779b97f4a7c15ull);
  }
};
