// UUIDs: 16 bytes in the order in which their text form writes them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace sardeq {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Parses the standard form (36 characters, hexadecimal digits in either case, hyphens after 8, 12,
  // 16 and 20 digits), the same in braces (38), behind "urn:uuid:" (45), or 32 digits without hyphens.
  // Errors: "invalid UUID length: %d", "invalid UUID format", "invalid urn prefix: %q".
  static brimsel::Result<UUID> Parse(std::string_view text);
  // Exactly 16 bytes.
  static brimsel::Result<UUID> FromBytes(brimsel::ByteView b);
  // A random (version 4) UUID.
  static UUID New();

  // The standard form, lower case.
  std::string String() const;
  bool IsNil() const;

  auto operator<=>(const UUID&) const = default;
};

inline constexpr UUID NilUUID{};

}  // namespace sardeq

template <>
struct std::hash<sardeq::UUID> {
  size_t operator()(const sardeq::UUID& u) const noexcept;
};
