// Shared pieces of the JSON readers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace brimsel::bridge {

// JSON text as the reader takes it: each byte that is not valid UTF-8 becomes U+FFFD, and each
// \u escape of a lone surrogate half becomes \ufffd, as JSON readers commonly do. Returns `in`
// itself when nothing needed fixing, else a view of `scratch`.
std::string_view normalizeJsonText(std::string_view in, std::string& scratch);

// What makes `in` something other than one JSON text although the parser would take it: a NUL byte
// (the parser stops there, so `{"a":1}\0junk` would read as the object) or a leading byte-order mark
// (which the parser skips). Empty when there is neither.
std::string jsonTextFault(std::string_view in);

// A readable message for a failure of the JSON parser (what() of its exception).
std::string jsonErrorText(std::string_view what, std::string_view input);

// "json: cannot unmarshal <kind> into <type>".
Error typeError(const nlohmann::json& v, std::string_view type);
Error typeError(std::string_view kind, std::string_view type);

}  // namespace brimsel::bridge
