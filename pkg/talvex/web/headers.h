// HTTP header lists: names compared without regard to letter case, values in arrival order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex::web {

class HTTPHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of the name by this one.
  void set(std::string name, std::string value) {
    del(name);
    add(std::move(name), std::move(value));
  }
  void del(std::string_view name);
  // The first value of the name, if any.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  // "name: value" lines joined by ", " (for log lines), with every value of a credential header
  // (Authorization, Cookie...) replaced by "[redacted]".
  std::string toLogText() const;

 private:
  std::vector<Entry> entries_;
};

bool equalFold(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);
// True for the headers whose values are credentials and never reach a log line.
bool isCredentialHeader(std::string_view name);

}  // namespace talvex::web
