/*
 * Converts between byte sequences and lowercase hex text for the tests: unhex reads two digits per
 * byte in either case, and hex writes two lowercase digits per byte of any range of bytes.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brimsel::test {

inline std::vector<uint8_t> unhex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  // Odd lengths are refused before decoding, and nib throws on any character outside 0-9, a-f and
  // A-F, so bad input never yields a partial result.
  if (s.size() % 2) throw std::invalid_argument("odd hex");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
  return out;
}

template <class R>
std::string hex(const R& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace brimsel::test
