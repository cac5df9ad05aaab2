/*
 * Converts service identifiers between text and the 17-byte fixed form. parse_uuid and uuid_text
 * handle the hyphenated 36-character UUID, and parse_service_id and service_id_text add or strip
 * the kind byte, with a "PNI:" prefix standing for kind 1.
 */
#include "sealed/service_id.h"

#include <cctype>

namespace brimsel::native {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Array<16>> parse_uuid(std::string_view text) {
  // Hyphens must sit at offsets 8, 13, 18 and 23; the other 32 characters are read as 16 digit
  // pairs, high digit first.
  if (text.size() != 36) return std::nullopt;
  Array<16> out{};
  size_t j = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "3f" gives 3 << 4 | 15 = 63.
    out[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string uuid_text(const Array<16>& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, the same positions parse_uuid requires.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[uuid[i] >> 4]);
    s.push_back(kDigits[uuid[i] & 15]);
  }
  return s;
}

std::optional<ServiceIdBytes> parse_service_id(std::string_view text) {
  uint8_t kind = 0;
  // Only a 40-character text is checked for the prefix; any other length is parsed as a bare UUID
  // of kind 0, which then fails unless it is 36 long.
  if (text.size() == 40) {
    std::string prefix(text.substr(0, 4));
    for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (prefix != "PNI:") return std::nullopt;
    kind = 1;
    text.remove_prefix(4);
  }
  auto uuid = parse_uuid(text);
  if (!uuid) return std::nullopt;
  ServiceIdBytes out{};
  out[0] = kind;
  std::copy(uuid->begin(), uuid->end(), out.begin() + 1);
  return out;
}

std::string service_id_text(const ServiceIdBytes& id) {
  Array<16> uuid{};
  std::copy(id.begin() + 1, id.end(), uuid.begin());
  // Any kind other than 1 is printed with no prefix.
  return (id[0] == 1 ? "PNI:" : "") + uuid_text(uuid);
}

}  // namespace brimsel::native
