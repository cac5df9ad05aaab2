/*
 * Serialises values into JSON text appended to a caller's string. appendJsonString scans bytes
 * against a 256-entry table built at compile time from special(), copies runs of ordinary bytes in
 * one append, and escapes only the bytes the table flags. JsonWriter keeps one flag per open
 * object or array in first_, plus a flag that key() sets; every value and container opener calls
 * sep() first, and sep() writes the comma between siblings but none right after a key. Fields maps
 * are written as objects whose values are already-encoded JSON text.
 */
#include "bridge/json.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace brimsel::bridge {

namespace {
// Bytes that leave the fast path: controls, quote, backslash, the HTML characters, non-ASCII.
constexpr bool special(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// Filled at compile time, so the scanning loop does one array lookup per byte instead of
// evaluating every condition of special().
struct SpecialTable {
  bool t[256];
  constexpr SpecialTable() : t() {
    for (int i = 0; i < 256; ++i) t[i] = special(static_cast<unsigned char>(i));
  }
};
constexpr SpecialTable kSpecial;

const char kHex[] = "0123456789abcdef";
}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  // Reserves for the common case of no escapes: the text plus its two quotes.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // start marks the first byte not yet copied. The plain bytes from start to i are appended in one
  // piece, either when an escape interrupts them or at the end.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial.t[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t r;
      // A valid multi-byte sequence is skipped whole and copied later as it stands; n is its
      // length in bytes.
      const size_t n = utf8::decode(s, i, r);
      // Since c is at least 0x80, a valid sequence here is at least two bytes long, so a length of
      // 1 can only mean an invalid byte.
      if (n == 1) {  // a bad byte
        out.append(s.data() + start, i - start);
        out += "\\ufffd";
        ++i;
        start = i;
        continue;
      }
      // These two code points are allowed raw in JSON strings but end lines in JavaScript source,
      // so they are written as escapes.
      if (r == 0x2028 || r == 0x2029) {
        out.append(s.data() + start, i - start);
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
        start = i;
        continue;
      }
      i += n;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        break;
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void JsonWriter::sep() {
  // A value right after a key is joined by the colon that key() wrote, so no comma is written and
  // the flag is used up.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // With no open container there is nothing to separate.
  if (!first_.empty()) {
    // The first element of a container only clears its flag; every later element is preceded by a
    // comma.
    if (first_.back()) {
      first_.back() = false;
    } else {
      out_.push_back(',');
    }
  }
}

void JsonWriter::string(std::string_view s) {
  sep();
  appendJsonString(out_, s);
}

void JsonWriter::number(int64_t v) {
  sep();
  out_ += fmt::format_int(v).str();
}

void JsonWriter::unsignedNumber(uint64_t v) {
  sep();
  out_ += fmt::format_int(v).str();
}

void JsonWriter::bytes(ByteView b) {
  sep();
  out_.push_back('"');
  out_ += base64Encode(b);  // the base64 alphabet needs no escaping
  out_.push_back('"');
}

void JsonWriter::beginObject() {
  sep();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonWriter::endObject() {
  // Closers do not call sep(), because no comma belongs before a closing bracket. Each end must
  // pair with an earlier begin; popping first_ restores the parent container's state.
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::beginArray() {
  sep();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::key(std::string_view k) {
  sep();
  appendJsonString(out_, k);
  out_.push_back(':');
  // Set after the colon so that the next value's sep() writes no comma.
  afterKey_ = true;
}

void writeJson(JsonWriter& w, const Fields& f) {
  w.beginObject();
  // std::map iterates in ascending key order, so the same fields always give the same text.
  for (const auto& [k, v] : f) {
    w.key(k);
    // Values are inserted as already-encoded text, without being encoded again.
    w.raw(v.json());
  }
  w.endObject();
}

}  // namespace brimsel::bridge
