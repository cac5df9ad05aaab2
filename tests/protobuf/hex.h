// Hex fixtures for wire tests.
#pragma once

#include <string>
#include <string_view>

namespace talvex_test {

// Bytes from hex digits; spaces between digits are ignored ("0a 03 47 45 54").
std::string FromHex(std::string_view hex);
// Lower-case hex digits, a space between bytes.
std::string ToHex(std::string_view bytes);

}  // namespace talvex_test
