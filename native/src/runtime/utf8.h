#pragma once

#include <string_view>

namespace brimsel::native {
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept;
}  // namespace brimsel::native
