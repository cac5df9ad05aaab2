/*
 * Converts a UUID between its 16 raw bytes and the 36-character hyphenated text form, and renders
 * a service identifier as that text, prefixed with "PNI:" for the phone-number kind.
 */
#include "talvex/store/ids.h"

#include <algorithm>

namespace talvex::store {

bool UUID::IsNil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string UUID::String() const {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // The hyphens come before bytes 4, 6, 8 and 10, so the output groups 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0xf];
  }
  return s;
}

brimsel::Result<UUID> UUID::Parse(std::string_view text) {
  auto bad = [&] { return std::unexpected(brimsel::newError("invalid UUID string: {}", text)); };
  if (text.size() != 36) return bad();
  UUID u;
  size_t j = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 36;) {
    // Text positions 8, 13, 18 and 23 must hold hyphens. Every other pair of characters is one
    // byte, so the 32 hex digits fill all 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      ++i;
      continue;
    }
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    u.bytes[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

UUID UUID::FromBytes(brimsel::ByteView b) {
  UUID u;
  std::copy_n(b.begin(), std::min<size_t>(16, b.size()), u.bytes.begin());
  return u;
}

std::string ServiceID::String() const {
  return kind == PNI ? "PNI:" + uuid.String() : uuid.String();
}

}  // namespace talvex::store
