// The JSON writer of the host protocol: events and cached rows.
//
// Strings are written with "<", ">" and "&" escaped as \u003c \u003e \u0026, U+2028 and U+2029
// as \u2028 \u2029, and each byte that is not valid UTF-8 as \ufffd; byte strings are written as
// base64 text (standard alphabet, padded); numbers in plain decimal.
//
// Records get a writeJson(JsonWriter&, const T&) overload next to their type; JVal then holds any
// such value already encoded, so an event's fields are a plain map:
//
//     emit("messages", {{"conv", id}, {"items", rows}, {"older", true}, {"more", false}});
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"

namespace brimsel::bridge {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void string(std::string_view s);
  void number(int64_t v);
  void unsignedNumber(uint64_t v);
  void boolean(bool v) { sep(); out_ += v ? "true" : "false"; }
  void null() { sep(); out_ += "null"; }
  void bytes(ByteView b);
  // An already encoded JSON value.
  void raw(std::string_view json) { sep(); out_ += json; }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next member of the current object.
  void key(std::string_view k);

  // key + value in one call.
  template <class T>
  void field(std::string_view k, const T& v);
  // The same, left out when the value (a text or a list) is empty.
  template <class T>
  void fieldIfAny(std::string_view k, const T& v) {
    if (!v.empty()) field(k, v);
  }

 private:
  void sep();
  std::string& out_;
  // One entry per open object or array: true until its first element is written.
  std::vector<bool> first_;
  bool afterKey_ = false;
};

// Appends s as a JSON string (quotes included) with the escapes above.
void appendJsonString(std::string& out, std::string_view s);

inline void writeJson(JsonWriter& w, std::string_view s) { w.string(s); }
inline void writeJson(JsonWriter& w, const std::string& s) { w.string(s); }
inline void writeJson(JsonWriter& w, const char* s) { w.string(s); }
inline void writeJson(JsonWriter& w, bool b) { w.boolean(b); }
inline void writeJson(JsonWriter& w, std::nullptr_t) { w.null(); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void writeJson(JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.number(static_cast<int64_t>(v));
  } else {
    w.unsignedNumber(static_cast<uint64_t>(v));
  }
}
inline void writeJson(JsonWriter& w, const Bytes& b) { w.bytes(b); }

template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& e : v) writeJson(w, e);
  w.endArray();
}
template <class T>
void writeJson(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    writeJson(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void JsonWriter::field(std::string_view k, const T& v) {
  key(k);
  writeJson(*this, v);
}

template <class T>
concept JsonWritable = requires(JsonWriter& w, const T& v) { writeJson(w, v); };

// One JSON value, already encoded.
class JVal {
 public:
  JVal() : json_("null") {}
  JVal(const char* s) { enc(std::string_view(s)); }          // NOLINT: values read as JSON
  JVal(std::string_view s) { enc(s); }                       // NOLINT
  JVal(const std::string& s) { enc(std::string_view(s)); }   // NOLINT
  JVal(bool b) : json_(b ? "true" : "false") {}              // NOLINT
  JVal(std::nullptr_t) : json_("null") {}                    // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  JVal(T v) {  // NOLINT
    enc(v);
  }
  template <class T>
    requires(!std::is_arithmetic_v<T> && !std::is_pointer_v<T> && !std::is_array_v<T> &&
             !std::is_convertible_v<const T&, std::string_view> && JsonWritable<T>)
  JVal(const T& v) {  // NOLINT
    enc(v);
  }

  // A value from JSON text made elsewhere (not checked).
  static JVal raw(std::string json) {
    JVal v;
    v.json_ = std::move(json);
    return v;
  }
  const std::string& json() const { return json_; }

 private:
  template <class T>
  void enc(const T& v) {
    JsonWriter w(json_);
    writeJson(w, v);
  }
  std::string json_;
};

// Exactly a JVal (no conversions: other types have writers of their own).
template <class T>
  requires std::same_as<T, JVal>
void writeJson(JsonWriter& w, const T& v) {
  w.raw(v.json());
}

// An object built as a map: its keys are written in ascending byte order.
using Fields = std::map<std::string, JVal>;
void writeJson(JsonWriter& w, const Fields& f);

// The JSON text of one value.
template <class T>
std::string toJson(const T& v) {
  std::string out;
  JsonWriter w(out);
  writeJson(w, v);
  return out;
}

}  // namespace brimsel::bridge
