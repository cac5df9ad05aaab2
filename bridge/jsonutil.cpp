#include "bridge/jsonutil.h"

#include "base/utf8.h"
#include "bridge/text.h"

namespace brimsel::bridge {

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "\uXXXX" at s[i] (s[i] is the backslash), or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = hexVal(s[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Replaces lone surrogate escapes inside strings; false when there were none.
bool fixSurrogates(std::string_view s, std::string& out) {
  bool changed = false;
  bool inString = false;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Outside strings only an opening quote matters, so escape-like text outside string literals
    // is never touched.
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int v = escapeAt(s, i);
    if (v < 0) {
      // Skips the escaped character, so an escaped quote does not end the string.
      ++i;  // a two-character escape (or a malformed one the parser will report)
      continue;
    }
    // A high half followed at once by a low-half escape is a valid pair. Adding 11 makes the
    // loop's ++i land just past both escapes, which are 12 characters in all.
    if (v >= 0xD800 && v <= 0xDBFF) {
      const int lo = escapeAt(s, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (v < 0xDC00 || v > 0xDFFF) {
      // Not a surrogate: skips the rest of this six-character escape.
      i += 5;
      continue;
    }
    // A lone half.
    if (!changed) out.clear();
    changed = true;
    // Copies everything since the last replacement, then skips the six characters of the lone
    // escape. out is cleared only at the first change, so a reused buffer starts empty.
    out.append(s.data() + copied, i - copied);
    out += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (changed) out.append(s.data() + copied, s.size() - copied);
  return changed;
}
}  // namespace

std::string_view normalizeJsonText(std::string_view in, std::string& scratch) {
  std::string_view s = in;
  std::string sanitized;
  // Invalid bytes are replaced first, so the surrogate scan runs on valid UTF-8.
  if (!utf8::valid(s)) {
    sanitized = utf8::sanitize(s);
    s = sanitized;
  }
  if (s.find("\\u") != std::string_view::npos) {
    std::string fixed;
    if (fixSurrogates(s, fixed)) {
      scratch = std::move(fixed);
      return scratch;
    }
  }
  // Reached when nothing needed a surrogate fix. Sanitised text is kept in scratch; otherwise the
  // original view is returned without a copy.
  if (!sanitized.empty()) {
    scratch = std::move(sanitized);
    return scratch;
  }
  return in;
}

std::string jsonTextFault(std::string_view in) {
  // The byte-order mark is reported as an invalid character, because the parser would otherwise
  // skip it.
  if (in.starts_with("\xEF\xBB\xBF")) return "invalid character 'ï' looking for beginning of value";
  if (const size_t nul = in.find('\0'); nul != std::string_view::npos) {
    return "invalid character '\\x00' at offset " + std::to_string(nul);
  }
  return {};
}

std::string jsonErrorText(std::string_view what, std::string_view input) {
  // Empty or whitespace-only input gets one fixed message, whatever the parser said.
  if (trimSpace(input).empty()) return "unexpected end of JSON input";
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  std::string_view w = what;
  if (!w.empty() && w.front() == '[') {
    if (const size_t close = w.find("] "); close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

Error typeError(std::string_view kind, std::string_view type) {
  return newError("json: cannot unmarshal {} into {}", kind, type);
}

Error typeError(const nlohmann::json& v, std::string_view type) {
  std::string_view kind = v.type_name();
  // Integer and floating-point values are both reported as "number".
  if (v.is_number()) kind = "number";
  return typeError(kind, type);
}

}  // namespace brimsel::bridge
