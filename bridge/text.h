// Small text helpers of the bridge.
#pragma once

#include <string>
#include <string_view>

namespace brimsel::bridge {

// s without the Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// True when a and b are equal under Unicode simple case folding, rune by rune ("Cmd", "CMD" and
// "cmd" name the same key; so do "K" and the Kelvin sign). Bad bytes only match themselves.
bool foldEqual(std::string_view a, std::string_view b);

}  // namespace brimsel::bridge
