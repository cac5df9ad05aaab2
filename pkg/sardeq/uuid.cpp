/*
 * Parses, builds and prints 16-byte UUIDs. Parse picks a form by text length alone and hands the
 * 32 hex digits, with or without hyphens, to one digit-pair decoder. String writes the hyphenated
 * lower-case form back, and New fills the bytes from OpenSSL's random source before setting the
 * version and variant bits.
 */
#include "sardeq/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace sardeq {

namespace {

// The value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Callers pass exactly 36 characters with hyphens or 32 without, so every index read here is in
// range. A hyphen is required before bytes 4, 6, 8 and 10; for example "12" at the start gives
// bytes[0] = 1 << 4 | 2 = 0x12.
brimsel::Result<UUID> parseHex(std::string_view s, bool hyphens) {
  UUID u;
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[at] != '-') return std::unexpected(brimsel::Error::make("invalid UUID format"));
      ++at;
    }
    const int hi = hexValue(s[at]), lo = hexValue(s[at + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(brimsel::Error::make("invalid UUID format"));
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return u;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

brimsel::Result<UUID> UUID::Parse(std::string_view s) {
  switch (s.size()) {
    case 36:
      return parseHex(s, true);
    case 38:
      if (s.front() != '{' || s.back() != '}') return std::unexpected(brimsel::Error::make("invalid UUID format"));
      return parseHex(s.substr(1, 36), true);
    case 45:
      // The comparison ignores ASCII case, so "URN:UUID:" is accepted too. On a mismatch the nine
      // characters are quoted, with quotes and backslashes escaped.
      if (!equalFold(s.substr(0, 9), "urn:uuid:")) {
        std::string prefix;
        for (char c : s.substr(0, 9)) {
          if (c == '"' || c == '\\') prefix += '\\';
          prefix += c;
        }
        return std::unexpected(brimsel::Error::make(fmt::format("invalid urn prefix: \"{}\"", prefix)));
      }
      return parseHex(s.substr(9), true);
    case 32:
      return parseHex(s, false);
    default:
      return std::unexpected(brimsel::Error::make(fmt::format("invalid UUID length: {}", s.size())));
  }
}

brimsel::Result<UUID> UUID::FromBytes(brimsel::ByteView b) {
  if (b.size() != 16) return std::unexpected(brimsel::Error::make(fmt::format("invalid UUID (got {} bytes)", b.size())));
  UUID u;
  std::memcpy(u.bytes.data(), b.data(), 16);
  return u;
}

UUID UUID::New() {
  UUID u;
  // RAND_bytes returns 1 only on success; there is no error path, so New never returns a partly
  // random UUID.
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    std::fputs("sardeq: the secure random source failed\n", stderr);
    std::abort();
  }
  // For example 0xa7 becomes 0x47: the low nibble stays and the high one is set to 4.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  // For example 0xff becomes 0xbf: the top two bits become 10 and the other six stay.
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

// Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups. Each byte writes its high
// nibble, then its low one, so 0xab prints as "ab".
std::string UUID::String() const {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

bool UUID::IsNil() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace sardeq

// Folds the two 8-byte halves into one word. The halves are read in the machine's byte order, so
// hash values differ between machines of different byte order.
size_t std::hash<sardeq::UUID>::operator()(const sardeq::UUID& u) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  return std::hash<uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ull));
}
