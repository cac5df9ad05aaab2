/*
 * Trims Unicode white space and compares strings under case folding by walking UTF-8 runes,
 * forward with utf8::decode and backward with decodeLast, letting ICU decide which runes are
 * spaces and how they fold.
 */
#include "bridge/text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace brimsel::bridge {

namespace {
bool isSpace(char32_t r) { return r != utf8::kReplacement && u_isUWhiteSpace(static_cast<UChar32>(r)); }

// The rune that ends at s[end-1], and its length (1 with U+FFFD for a bad byte).
size_t decodeLast(std::string_view s, size_t end, char32_t& r) {
  // A rune takes at most 4 bytes: try the longest start that decodes to exactly `end`.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    // Going back, the first byte that is not a continuation byte is the only candidate start: for
    // "é" (C3 A9) len 1 skips A9 and len 2 decodes 2 bytes, but in "a" A9 the 'a' decodes to 1,
    // not 2, so A9 is reported bad.
    const size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte cannot start a rune
    char32_t got;
    if (utf8::decode(s, start, got) == len) {
      r = got;
      return len;
    }
    break;
  }
  r = utf8::kReplacement;
  return 1;
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto b = static_cast<unsigned char>(s[start]);
    if (b < 0x80) {
      if (b == ' ' || (b >= '\t' && b <= '\r')) {
        ++start;
        continue;
      }
      break;
    }
    char32_t r;
    const size_t n = utf8::decode(s, start, r);
    // A one-byte result for a byte of 0x80 or more is a bad byte, which stops the trim like any
    // rune that is not a space.
    if (n == 1 || !isSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (b == ' ' || (b >= '\t' && b <= '\r')) {
        --end;
        continue;
      }
      break;
    }
    char32_t r;
    const size_t n = decodeLast(s, end, r);
    if (r == utf8::kReplacement || !isSpace(r)) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool foldEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    const size_t na = utf8::decode(a, i, ra);
    const size_t nb = utf8::decode(b, j, rb);
    // A genuine U+FFFD takes three bytes, so only a lone undecodable byte counts as bad, and it
    // matches only the very same byte on the other side.
    const bool badA = na == 1 && ra == utf8::kReplacement && static_cast<unsigned char>(a[i]) >= 0x80;
    const bool badB = nb == 1 && rb == utf8::kReplacement && static_cast<unsigned char>(b[j]) >= 0x80;
    if (badA || badB) {
      if (!(badA && badB && a[i] == b[j])) return false;
    } else if (ra != rb && u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
                               u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    // The indexes advance separately because runes that fold alike can differ in length: "K" is
    // one byte, the Kelvin sign three.
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace brimsel::bridge
