/*
 * Builds the bridge's directory paths from environment variables and creates the Signal directory
 * with owner-only rights. joinPath and clean normalize each path, so callers can pass pieces with
 * extra slashes or dots.
 */
#include "bridge/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace brimsel::bridge {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string clean(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Trailing slashes are dropped except for "/", and an empty result becomes ".".
  return s.empty() ? "." : s;
}
}  // namespace

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  // relative_path strips b's leading slash, so an absolute b is appended instead of replacing a.
  return clean(std::filesystem::path(a) / std::filesystem::path(b).relative_path());
}

std::string dataDir() {
  if (auto d = env("BRIMSEL_DATA"); !d.empty()) return d;
  if (auto x = env("XDG_DATA_HOME"); !x.empty()) return joinPath(x, "brimsel");
  return joinPath(joinPath(env("HOME"), ".local/share"), "brimsel");
}

bool mkdirAll0700(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::filesystem::path p(dir);
  const auto parent = p.parent_path();
  // Parents are created first by recursion; their result is ignored because the final mkdir
  // decides the outcome.
  if (!parent.empty() && parent != p) mkdirAll0700(parent.string());
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // A directory created by someone else in the meantime still counts as success.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string sgDir() {
  const std::string dir = joinPath(dataDir(), "signal");
  mkdirAll0700(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::string mediaDir() {
  if (auto m = env("BRIMSEL_MEDIA"); !m.empty()) return m;
  return joinPath(dataDir(), "media");
}

}  // namespace brimsel::bridge
