#include "bridge/formats.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace brimsel::bridge {

std::string scrubSecrets(std::string_view text, std::string_view secret) {
  std::string out;
  out.reserve(text.size());
  // "scheme://user:password@host" loses "user:password@".
  size_t i = 0;
  while (i < text.size()) {
    const size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, sep + 3 - i));
    size_t j = sep + 3;
    size_t end = j;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           text[end] != ' ' && text[end] != '"' && text[end] != '\'' && text[end] != '\n' &&
           text[end] != '\t') {
      ++end;
    }
    const std::string_view authority = text.substr(j, end - j);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) j += at + 1;
    i = j;
  }
  if (!secret.empty()) {
    for (size_t p = out.find(secret); p != std::string::npos; p = out.find(secret, p + 3)) {
      out.replace(p, secret.size(), "***");
    }
  }
  return out;
}

std::string formatRFC3339(WallTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  out += "Z";
  return out;
}

namespace {
constexpr int64_t kRFC3339MaxSeconds = 4'000'000'000;
}  // namespace

std::optional<WallTime> parseRFC3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[pos + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto year = digits(0, 4), mon = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       min = digits(14, 2), sec = digits(17, 2);
  if (!year || !mon || !day || !hour || !min || !sec || s.size() < 20 || s[4] != '-' ||
      s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) {
    return std::nullopt;
  }
  size_t p = 19;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++n;
      }
      ++p;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    auto oh = digits(p + 1, 2), om = digits(p + 4, 2);
    if (!oh || !om || p + 3 >= s.size() || s[p + 3] != ':') return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // A wall time counts nanoseconds in 64 bits: keep to dates whose differences with today still
  // fit (about 1843 to 2096); anything else (the zero time "0001-01-01T00:00:00Z", say) reads as
  // unknown rather than as an overflowed value.
  if (secs < -kRFC3339MaxSeconds || secs > kRFC3339MaxSeconds) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

}  // namespace brimsel::bridge
