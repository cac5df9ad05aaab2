// Reading JSON bodies into records (stored rows, key-value entries).
//
// The rules are those of the command decoder: keys match field keys without regard to letter
// case, unknown keys are ignored, null leaves a field untouched, and a value of the wrong JSON
// type fails the whole record.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"

namespace brimsel::bridge {

using njson = nlohmann::json;

// Parses text as one JSON value; never throws.
Result<njson> parseJson(std::string_view text);

Error readValue(const njson& v, std::string& out);
Error readValue(const njson& v, int64_t& out);
Error readValue(const njson& v, uint32_t& out);
Error readValue(const njson& v, bool& out);
// base64 text (standard alphabet, padded).
Error readValue(const njson& v, Bytes& out);
Error readValue(const njson& v, std::vector<std::string>& out);

struct FieldReader {
  std::string_view key;
  std::function<Error(const njson&)> read;
};
// Reads an object member by member through the matching readers.
Error readObject(const njson& v, std::string_view type, std::initializer_list<FieldReader> fields);

// Arrays of records and optional records, for types that have readValue.
template <class T>
Error readValue(const njson& v, std::vector<T>& out)
  requires(!std::is_same_v<T, std::string>)
{
  if (!v.is_array()) return newError("json: cannot unmarshal {} into an array", v.type_name());
  std::vector<T> res;
  res.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (!e.is_null()) TRY_ERR(readValue(e, item));
    res.push_back(std::move(item));
  }
  out = std::move(res);
  return {};
}
template <class T>
Error readValue(const njson& v, std::optional<T>& out) {
  T item = out ? std::move(*out) : T{};
  TRY_ERR(readValue(v, item));
  out = std::move(item);
  return {};
}

// A reader for a field of a type that has readValue.
template <class T>
FieldReader field(std::string_view key, T& dst) {
  return {key, [&dst](const njson& v) { return readValue(v, dst); }};
}

// Decodes JSON text into a value with readValue; false when it does not decode.
template <class T>
bool decodeJson(std::string_view text, T& out) {
  auto j = parseJson(text);
  if (!j) return false;
  if (j->is_null()) return true;
  return !readValue(*j, out);
}

}  // namespace brimsel::bridge
