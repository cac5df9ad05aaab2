/*
 * Converts between bytes and the hex text of wire fixtures. FromHex skips spaces anywhere, pairs
 * digits of either case into bytes, and throws invalid_argument on a non-hex character or a lone
 * final digit. ToHex writes each byte as two lower-case digits, with one space between bytes.
 */
#include "hex.h"

#include <stdexcept>

namespace talvex_test {

std::string FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit in fixture");
  };
  std::string out;
  // -1 means no digit is waiting; for "4a", 4 waits and then 4*16+10 = 74 is pushed.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int d = digit(c);
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<char>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in fixture");
  return out;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace talvex_test
