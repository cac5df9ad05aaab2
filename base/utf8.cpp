/*
 * Decodes and encodes UTF-8 by hand and builds three text operations on decode. valid checks every
 * position, sanitize re-encodes each decoded rune so a bad byte becomes U+FFFD, and quote escapes
 * the text using ICU's general category to pick the runes printed as they are. A bad byte always
 * advances the scan by exactly one, so decoding resumes at the very next byte.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

namespace brimsel::utf8 {

// The lead byte selects the number of continuation bytes, the payload bits it keeps and the
// smallest value its form may hold. For example, C3 A9 gives need 1 and cp 0x03, then
// (0x03<<6)|0x29 = 0xE9, returned with length 2.
size_t decode(std::string_view s, size_t pos, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  r = kReplacement;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms such as E0 80 80, which decodes to 0, below the minimum 0x800. It
  // also rejects values past U+10FFFF that an F4 lead can reach, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  r = cp;
  return need + 1;
}

// For r = 0xE9, the two-byte branch writes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = decode(s, i, r);
    // A real U+FFFD in the text takes three bytes, and an ASCII byte also returns 1. So only a
    // one-byte result with a non-ASCII lead marks a bad byte.
    if (r == kReplacement && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  // Valid input is copied unchanged. Otherwise each bad byte grows from one byte to the three
  // bytes of U+FFFD.
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = decode(s, i, r);
    append(out, r);
    i += n;
  }
  return out;
}

namespace {
// Go's notion of a printable rune: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool printable(char32_t r) {
  if (r == ' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = decode(s, i, r);
    // A genuine U+FFFD in the input decodes with length 3 and is printed as is. Only a bad byte is
    // shown as its raw value, for example \xff.
    if (n == 1 && r == kReplacement) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += n;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      append(out, r);
    } else if (r < ' ' || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace brimsel::utf8
