// UTF-8 helpers. Bytes that are not valid UTF-8 are always read as U+FFFD, one per bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimsel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the rune at s[pos]: sets r and returns the number of bytes it takes (1 for a bad byte,
// then r is U+FFFD). pos must be < s.size(). Overlong forms, surrogates and values above U+10FFFF
// are bad bytes.
size_t decode(std::string_view s, size_t pos, char32_t& r);

// Appends the UTF-8 form of r (a surrogate or a value above U+10FFFF is written as U+FFFD).
void append(std::string& out, char32_t r);

// True when s is entirely valid UTF-8.
bool valid(std::string_view s);

// s with each bad byte replaced by U+FFFD.
std::string sanitize(std::string_view s);

// s in double quotes with special characters escaped, as Go's %q prints a text: \" \\ \a \b \f \n
// \r \t \v, other non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, and each bad byte as \xNN.
std::string quote(std::string_view s);

// s with the ASCII letters A to Z in lower case, every other byte unchanged (header names, hosts,
// JSON keys matched without regard to case).
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace brimsel::utf8
