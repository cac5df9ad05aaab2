// The one error model of brimsel.
//
// An Error is a cheap, immutable value: a message, the errors it wraps (its causes) and an
// optional identity, either a sentinel (a named, package-level error value such as ErrNoRows) or a
// typed payload (a protocol-library code, an HTTP status...). A default-constructed Error means
// "no error", so functions without a result return Error and callers write
//
//     if (auto err = doThing()) return wrap("failed to do thing", err);
//
// Functions with a result return Result<T> (= std::expected<T, Error>). is() and as<T>() look
// through any depth of wrapping, and through every branch of a joined error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brimsel {

// A sentinel is the identity of a well-known error. Declare one per error kind, at namespace scope:
//     inline const Sentinel ErrNoRows{"sql: no rows in result set"};
// and make errors of that kind with Error(ErrNoRows) or wrap(...) around it.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  // An error whose identity is the sentinel and whose message is the sentinel's text.
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor): sentinels read as errors
  // A plain error with a message.
  static Error make(std::string message);
  // An error with a message of its own that keeps `cause` for is()/as().
  static Error withCause(std::string message, Error cause);
  // An error with the given message and sentinel identity, wrapping `cause` (which may be none).
  static Error sentinel(const Sentinel& s, std::string message, Error cause = {});
  // An error carrying a typed payload, found again with as<T>().
  template <class T>
  static Error withPayload(std::string message, T payload, Error cause = {});
  // All the given failures as one error (none when every one is none); its message is their
  // messages, one per line.
  static Error join(std::vector<Error> errs);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text, causes included ("" for no error).
  const std::string& message() const;
  // The errors this one wraps directly.
  const std::vector<Error>& causes() const;
  const Sentinel* sentinelId() const { return rep_ ? rep_->sentinel : nullptr; }

  // The same error object (not just the same text).
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  std::shared_ptr<const Rep> rep_;

  template <class T>
  friend const T* as(const Error& err);
  friend bool is(const Error& err, const Sentinel& s);
};

template <class T>
using Result = std::expected<T, Error>;

// "prefix: cause". With a none cause, returns none.
Error wrap(std::string_view prefix, const Error& cause);
// The message formatted with fmt, keeping `cause` for is()/as(). Write the cause's text yourself,
// e.g. errorf(cause, "base de données Signal illisible : {}", cause.message()).
template <class... A>
Error errorf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::withCause(fmt::format(f, std::forward<A>(args)...), cause);
}
// A new error with a formatted message and no cause.
template <class... A>
Error newError(fmt::format_string<A...> f, A&&... args) {
  return Error::make(fmt::format(f, std::forward<A>(args)...));
}

// True when err or any error it wraps has the sentinel identity s.
bool is(const Error& err, const Sentinel& s);

// The first payload of type T found in err or the errors it wraps (depth first), or null.
template <class T>
const T* as(const Error& err) {
  if (!err.rep_) return nullptr;
  if (err.rep_->payloadType && *err.rep_->payloadType == typeid(T)) {
    return static_cast<const T*>(err.rep_->payload.get());
  }
  for (const auto& c : err.rep_->causes) {
    if (const T* p = as<T>(c)) return p;
  }
  return nullptr;
}

template <class T>
Error Error::withPayload(std::string message, T payload, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  if (cause) rep->causes.push_back(std::move(cause));
  rep->payload = std::make_shared<const T>(std::move(payload));
  rep->payloadType = &typeid(T);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

// Errors every module shares.
inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline const Sentinel ErrClosed{"channel closed"};
inline const Sentinel ErrTimeout{"timed out"};

namespace detail {
// What the TRY macros return: converts to Error and to any Result<T>.
struct Propagate {
  Error err;
  operator Error() && { return std::move(err); }  // NOLINT(google-explicit-constructor)
  template <class T>
  operator std::expected<T, Error>() && {  // NOLINT(google-explicit-constructor)
    return std::unexpected(std::move(err));
  }
};
inline Error toError(Error e) { return e; }
template <class T>
Error toError(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}
}  // namespace detail

}  // namespace brimsel

// Early returns that keep the cause. Each works in a function returning Error or any Result<T>.
//
//   auto rows = TRY(db.query(...));                 // value of a Result<T>, or return its error
//   auto key  = TRY_PREFIX("failed to load key", loadKey(...));   // same, wrapped with a prefix
//   TRY_ERR(db.exec(...));                           // an Error (or Result) with no value wanted
//   TRY_ERR_PREFIX("failed to save", db.exec(...));
#define TRY(...)                                                                  \
  ({                                                                              \
    auto brimsel_try_r_ = (__VA_ARGS__);                                          \
    if (!brimsel_try_r_.has_value())                                              \
      return ::brimsel::detail::Propagate{std::move(brimsel_try_r_).error()};     \
    std::move(brimsel_try_r_).value();                                            \
  })
#define TRY_PREFIX(prefix, ...)                                                   \
  ({                                                                              \
    auto brimsel_try_r_ = (__VA_ARGS__);                                          \
    if (!brimsel_try_r_.has_value())                                              \
      return ::brimsel::detail::Propagate{                                        \
          ::brimsel::wrap((prefix), std::move(brimsel_try_r_).error())};          \
    std::move(brimsel_try_r_).value();                                            \
  })
#define TRY_ERR(...)                                                              \
  do {                                                                            \
    if (auto brimsel_try_e_ = ::brimsel::detail::toError(__VA_ARGS__))           \
      return ::brimsel::detail::Propagate{std::move(brimsel_try_e_)};             \
  } while (0)
#define TRY_ERR_PREFIX(prefix, ...)                                               \
  do {                                                                            \
    if (auto brimsel_try_e_ = ::brimsel::detail::toError(__VA_ARGS__))           \
      return ::brimsel::detail::Propagate{::brimsel::wrap((prefix), brimsel_try_e_)}; \
  } while (0)
