// Byte strings and their text forms (hex, base64 with the standard and URL alphabets).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimsel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(ByteView b) { return std::string(b.begin(), b.end()); }

std::string hexEncode(ByteView b);
Result<Bytes> hexDecode(std::string_view s);

enum class Base64 { Std, StdRaw, Url, UrlRaw };  // Raw: without '=' padding
std::string base64Encode(ByteView b, Base64 alphabet = Base64::Std);
// Only the alphabet's characters (line breaks are skipped); padded forms need exact padding.
Result<Bytes> base64Decode(std::string_view s, Base64 alphabet = Base64::Std);

// Constant-time comparison of two byte strings of the same length.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace brimsel
