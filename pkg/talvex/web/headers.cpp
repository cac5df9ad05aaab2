/*
 * Case-insensitive header lists: equalFold lowers ASCII letters only. HTTPHeaders keeps its
 * entries in a vector scanned front to back, so get returns the earliest match and values keeps
 * arrival order.
 */
#include "talvex/web/headers.h"

#include <algorithm>

namespace talvex::web {

namespace {
// Bytes other than A-Z, UTF-8 ones included, compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Matched case-insensitively, so "Cookie" and "COOKIE" both count. toLogText uses it to redact
// values.
bool isCredentialHeader(std::string_view name) {
  for (std::string_view n : {"authorization", "proxy-authorization", "cookie", "set-cookie",
                             "unidentified-access-key", "group-send-token"}) {
    if (equalFold(name, n)) return true;
  }
  return false;
}

// Removes every entry of the name, not just the first.
void HTTPHeaders::del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalFold(e.first, name); });
}

std::optional<std::string> HTTPHeaders::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (equalFold(e.first, name)) return e.second;
  }
  return std::nullopt;
}

std::vector<std::string> HTTPHeaders::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (equalFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

std::string HTTPHeaders::toLogText() const {
  std::string out;
  for (const auto& [k, v] : entries_) {
    if (!out.empty()) out += ", ";
    out += k;
    out += ": ";
    out += isCredentialHeader(k) ? std::string("[redacted]") : v;
  }
  return out;
}

}  // namespace talvex::web
