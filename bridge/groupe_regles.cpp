#include "bridge/groupe_regles.h"

#include <unicode/uchar.h>

#include <set>

#include "base/utf8.h"
#include "bridge/text.h"
#include "talvex/types/ids.h"

namespace brimsel::bridge {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpaceRune(char32_t r) {
  return r != utf8::kReplacement && u_isUWhiteSpace(static_cast<UChar32>(r));
}

// Splits s at runs of white space; the bytes of each piece are kept as they are.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = utf8::decode(s, i, r);
    if (isSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string cleanNumber(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '-':
      case '(':
      case ')':
      case '.':
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isPhoneNumber(std::string_view cleaned) {
  if (!cleaned.empty() && cleaned.front() == '+') cleaned.remove_prefix(1);
  if (cleaned.size() < 7 || cleaned.size() > 15) return false;
  for (const char c : cleaned) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool isUsername(std::string_view s) {
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view name = s.substr(0, dot);
  const std::string_view disc = s.substr(dot + 1);
  if (name.size() < 3 || name.size() > 32 || disc.size() < 2 || disc.size() > 9) return false;
  for (const char c : name) {
    const bool ok = isDigit(c) || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  for (const char c : disc) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool looksLikeServiceID(std::string_view s) {
  return s.starts_with("PNI:") || talvex::types::UUID::Parse(s).has_value();
}

std::string e164Form(std::string_view cleaned) {
  std::string n(cleaned);
  if (!n.starts_with('+')) {
    if (n.size() == 10) n.insert(0, "1");
    n.insert(0, "+");
  }
  return n;
}

Result<std::vector<std::string>> membresGroupe(const std::vector<std::string>& members) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : members) {
    const std::string_view t = trimSpace(m);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  if (out.size() < 2) return std::unexpected(newError("un groupe demande au moins deux personnes"));
  if (out.size() > kMaxGroupMembers) {
    return std::unexpected(newError("un groupe compte au plus {} personnes", kMaxGroupMembers));
  }
  return out;
}

std::string nomGroupe(std::string_view name, const std::vector<std::string>& firstNames,
                      size_t max) {
  std::string title;
  for (const auto piece : fields(name)) {
    if (!title.empty()) title += ' ';
    title += piece;
  }
  if (title.empty()) {
    for (const auto& f : firstNames) {
      const std::string_view t = trimSpace(f);
      if (t.empty()) continue;
      if (!title.empty()) title += ", ";
      title += t;
    }
  }
  // Byte offset of each character, to cut without re-encoding.
  size_t chars = 0;
  size_t cut = 0;  // end of the first max-1 characters
  for (size_t i = 0; i < title.size();) {
    char32_t r;
    i += utf8::decode(title, i, r);
    ++chars;
    if (max > 0 && chars == max - 1) cut = i;
  }
  if (chars <= max) return title;
  // The title never starts with white space, so trimming both ends trims the end.
  std::string out(trimSpace(std::string_view(title).substr(0, cut)));
  out += "\u2026";
  return out;
}

std::string firstWord(std::string_view name) {
  return std::string(trimSpace(name.substr(0, name.find(' '))));
}

}  // namespace brimsel::bridge
