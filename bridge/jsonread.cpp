/*
 * Parses JSON text into an nlohmann value without letting exceptions escape, then converts parsed
 * values into typed destinations. parseJson first rejects texts that hold a NUL byte or a leading
 * byte-order mark. It then normalises invalid UTF-8 and lone surrogate escapes, and turns parser
 * exceptions into errors. Each readValue overload checks the JSON type and the numeric range and
 * reports a mismatch through typeError. readObject hands each member of an object to the
 * FieldReader whose key matches, and stops at the first field that fails.
 */
#include "bridge/jsonread.h"

#include <limits>

#include "base/utf8.h"
#include "bridge/jsonutil.h"
#include "bridge/text.h"

namespace brimsel::bridge {

Result<njson> parseJson(std::string_view text) {
  if (std::string fault = jsonTextFault(text); !fault.empty()) return std::unexpected(Error::make(fault));
  std::string fixed;
  // fixed must outlive in, because in may be a view of it; both stay alive until parsing ends.
  const std::string_view in = normalizeJsonText(text, fixed);
  try {
    return njson::parse(in.begin(), in.end());
  } catch (const njson::exception& e) {
    return std::unexpected(Error::make(jsonErrorText(e.what(), in)));
  }
}

Error readValue(const njson& v, std::string& out) {
  if (!v.is_string()) return typeError(v, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Error readValue(const njson& v, int64_t& out) {
  // The parser may store non-negative integers as unsigned, and those take the second branch. For
  // example 5 stored unsigned is accepted, while 2^63 is above the int64 maximum and fails.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return typeError(v, "int64");
}

Error readValue(const njson& v, uint32_t& out) {
  // A signed integer is accepted only when it is non-negative, so -1 fails. 4294967296 passes this
  // test but is above the uint32 range and fails.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    const auto u = v.get<uint64_t>();
    if (u <= std::numeric_limits<uint32_t>::max()) {
      out = static_cast<uint32_t>(u);
      return {};
    }
  }
  return typeError(v, "uint32");
}

Error readValue(const njson& v, bool& out) {
  if (!v.is_boolean()) return typeError(v, "bool");
  out = v.get<bool>();
  return {};
}

Error readValue(const njson& v, Bytes& out) {
  if (!v.is_string()) return typeError(v, "[]byte");
  auto b = base64Decode(v.get_ref<const std::string&>());
  if (!b) return b.error();
  out = std::move(*b);
  return {};
}

Error readValue(const njson& v, std::vector<std::string>& out) {
  if (!v.is_array()) return typeError(v, "[]string");
  std::vector<std::string> res;
  res.reserve(v.size());
  for (const auto& e : v) {
    // Null elements become empty strings instead of errors, so the list keeps its length.
    if (e.is_null()) {
      res.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeError(e, "string");
    res.push_back(e.get_ref<const std::string&>());
  }
  out = std::move(res);
  return {};
}

Error readObject(const njson& v, std::string_view type, std::initializer_list<FieldReader> fields) {
  if (!v.is_object()) return typeError(v, type);
  for (const auto& [k, val] : v.items()) {
    const FieldReader* match = nullptr;
    for (const auto& f : fields) {
      // An exact key match is preferred, and the case-folded match is tried only when none is
      // exact. So two fields whose keys differ only in letter case each keep their own key.
      if (f.key == k) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (foldEqual(f.key, k)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys and null values leave the destination as it was.
    if (!match || val.is_null()) continue;
    if (auto err = match->read(val)) {
      // The error keeps err as its cause and names the record type and the field key, e.g. "row
      // field time: json: cannot unmarshal string into int64" for type "row".
      return errorf(err, "{} field {}: {}", type, match->key, err.message());
    }
  }
  return {};
}

}  // namespace brimsel::bridge
