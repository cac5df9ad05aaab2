/*
 * Converts byte strings to and from hex and base64 text, and compares byte strings without an
 * early exit on the first differing byte. Encoders always succeed and size their output up front;
 * decoders return a Result that carries an error naming the offending length or offset. The base64
 * encoder and decoder share the alphabet and padding choice from the Base64 enum through two local
 * helpers, so the same enum value used on both sides round-trips.
 */
#include "base/bytes.h"

namespace brimsel {

std::string hexEncode(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each byte takes two characters, so an odd length can never decode.
  if (s.size() % 2) return std::unexpected(newError("invalid hex: odd length {}", s.size()));
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(s[2 * i]);
    const int lo = nibble(s[2 * i + 1]);
    // The offset is of the first character of the bad pair, e.g. "0g" reports 0 although 'g' is at
    // 1.
    if (hi < 0 || lo < 0) return std::unexpected(newError("invalid hex byte at offset {}", 2 * i));
    // For "0a", hi is 0 and lo is 10, giving byte 0x0a.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {
const char* alphabetOf(Base64 a) {
  return (a == Base64::Url || a == Base64::UrlRaw)
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
// Std and Url end with '=' padding; StdRaw and UrlRaw omit it.
bool padded(Base64 a) { return a == Base64::Std || a == Base64::Url; }
}  // namespace

std::string base64Encode(ByteView b, Base64 alphabet) {
  const char* abc = alphabetOf(alphabet);
  std::string out;
  // Each started group of three bytes becomes four characters, e.g. 4 bytes reserve 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out.push_back(abc[v >> 18]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
    out.push_back(abc[v & 63]);
  }
  // One or two bytes left over are encoded from a zero-filled 24-bit group. For "hi" (0x68 0x69),
  // v is 0x686900, giving indices 26, 6 and 36, so "aGk" plus one '=' when padded.
  const size_t rest = b.size() - i;
  if (rest) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out.push_back(abc[v >> 18]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) out.push_back(abc[(v >> 6) & 63]);
    if (padded(alphabet)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view in, Base64 alphabet) {
  // Line breaks are ignored, as in MIME text.
  std::string stripped;
  std::string_view s = in;
  // The copy is made only when a line break is present; otherwise s views the input directly.
  if (in.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : in) {
      if (c != '\r' && c != '\n') stripped.push_back(c);
    }
    s = stripped;
  }
  // Every character outside the chosen alphabet maps to -1 and is rejected below.
  int8_t rev[256];
  std::fill(std::begin(rev), std::end(rev), int8_t(-1));
  const char* abc = alphabetOf(alphabet);
  for (int i = 0; i < 64; ++i) rev[static_cast<uint8_t>(abc[i])] = static_cast<int8_t>(i);

  size_t len = s.size();
  if (padded(alphabet)) {
    // Padded input must be whole groups of four; at most two trailing '=' are then dropped from
    // the length.
    if (len % 4) return std::unexpected(newError("illegal base64 data at input byte {}", len));
    size_t pad = 0;
    while (pad < 2 && len > 0 && s[len - 1] == '=') --len, ++pad;
  } else if (len % 4 == 1) {
    return std::unexpected(newError("illegal base64 data at input byte {}", len));
  }
  Bytes out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits; a byte is emitted whenever 8 are buffered. Bits above the buffered
  // ones are ignored because only the low byte of acc >> bits is kept, so "aGk" yields two bytes
  // and drops 2 leftover bits.
  for (size_t i = 0; i < len; ++i) {
    const int8_t v = rev[static_cast<uint8_t>(s[i])];
    if (v < 0) return std::unexpected(newError("illegal base64 data at input byte {}", i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (padded(alphabet) && len % 4 == 1) {
    return std::unexpected(newError("illegal base64 data at input byte {}", len));
  }
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  // Only the contents are compared without an early exit; differing lengths return at once.
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  // Differences are ORed over every position, so the loop runs the full length whatever the
  // contents.
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace brimsel
