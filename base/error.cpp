/*
 * Builds and inspects Error values: each constructor fills a shared, immutable Rep with a message,
 * optional sentinel address and causes. Identity is matched by sentinel address, searched depth
 * first through causes, so wrapped and joined errors still report their sentinels. wrap and join
 * compose messages from their inputs, and both return none when given only none.
 */
#include "base/error.h"

namespace brimsel {

namespace {
// message() and causes() return references, so the none error needs lasting empty objects to refer
// to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error::Error(const Sentinel& s) {
  auto rep = std::make_shared<Rep>();
  rep->message = s.text;
  // The identity is the sentinel's address, not its text, so two sentinels with the same text stay
  // distinct.
  rep->sentinel = &s;
  rep_ = std::move(rep);
}

Error Error::make(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::withCause(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  if (cause) rep->causes.push_back(std::move(cause));
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::sentinel(const Sentinel& s, std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->sentinel = &s;
  if (cause) rep->causes.push_back(std::move(cause));
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // None in, none out; a single remaining error is returned unchanged, keeping its identity and
  // message.
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  auto rep = std::make_shared<Rep>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) rep->message += '\n';
    rep->message += kept[i].message();
  }
  rep->causes = std::move(kept);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

const std::vector<Error>& Error::causes() const { return rep_ ? rep_->causes : kNoCauses; }

Error wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return {};
  std::string msg;
  // The 2 covers the ": " separator.
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  return Error::withCause(std::move(msg), cause);
}

bool is(const Error& err, const Sentinel& s) {
  if (!err.rep_) return false;
  // Compared by address, then each cause in order, depth first.
  if (err.rep_->sentinel == &s) return true;
  for (const auto& c : err.rep_->causes) {
    if (is(c, s)) return true;
  }
  return false;
}

}  // namespace brimsel
