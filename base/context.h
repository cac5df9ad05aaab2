// Context: the one cancellable context of brimsel.
//
// A Context is immutable, shared and cheap to copy. It carries:
//   - cancellation: a tree of cancel scopes; cancelling a scope cancels every scope below it;
//   - an optional deadline (a scope that cancels itself with ErrDeadlineExceeded when it passes);
//   - the logger (the process default when none was set);
//   - typed values (the open database transaction, lock markers...), found up the chain.
// withoutCancel() keeps the values but is never cancelled (for cache writes that must finish).
//
// Every blocking wait takes a Context and returns when it ends, with err() as its error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace brimsel {

// A key for a context value of type T. Declare keys at namespace scope; keys compare by address.
template <class T>
struct ContextKey {
  const char* name;
};

namespace ctxdetail {
struct CancelState;
struct Node;
}  // namespace ctxdetail

using CancelFunc = std::function<void()>;

// Unregisters an onDone callback when destroyed (or when reset() is called).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();
  void reset();

 private:
  friend class Context;
  std::weak_ptr<ctxdetail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The background context: never cancelled, no values, the process logger.
  Context();
  static Context background() { return Context(); }

  // A child that is cancelled when the returned function is called or when this one ends.
  std::pair<Context, CancelFunc> withCancel() const;
  // A child that also ends with ErrDeadlineExceeded at the deadline (real, monotonic time).
  std::pair<Context, CancelFunc> withDeadline(SteadyTime deadline) const;
  std::pair<Context, CancelFunc> withTimeout(std::chrono::nanoseconds timeout) const;
  // The same values, never cancelled and without deadline.
  Context withoutCancel() const;

  template <class T>
  Context with(const ContextKey<T>& key, T value) const {
    return withRaw(&key, std::make_shared<const T>(std::move(value)));
  }
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(valueRaw(&key));
  }

  Context withLogger(Logger logger) const;
  // The logger carried by this context, or the process default.
  Logger logger() const;

  // True once cancelled or past the deadline.
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, none before.
  Error err() const;
  std::optional<SteadyTime> deadline() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has). Never
  // called for a context that cannot end. fn must not block.
  [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;

  // Blocks until the context ends; returns its error.
  Error wait() const;
  // Blocks until the context ends or the timeout passes; returns the context's error, or none
  // when the time ran out first.
  Error waitFor(std::chrono::nanoseconds timeout) const;

 private:
  explicit Context(std::shared_ptr<const ctxdetail::Node> node) : node_(std::move(node)) {}
  Context withRaw(const void* key, std::shared_ptr<const void> value) const;
  const void* valueRaw(const void* key) const;
  std::shared_ptr<ctxdetail::CancelState> cancelState() const;
  std::pair<Context, CancelFunc> childScope(std::optional<SteadyTime> deadline) const;

  std::shared_ptr<const ctxdetail::Node> node_;
};

}  // namespace brimsel
