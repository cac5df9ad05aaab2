/*
 * Implements Context as an immutable chain of nodes, each adding a value, a logger or a cancel
 * scope and pointing to its parent. Cancellation lives in shared CancelState objects: a child
 * scope registers a callback on its parent's scope, so cancelling the parent cancels the child,
 * and one background thread cancels scopes whose deadline has passed. onDone callbacks are kept by
 * id and handed back as DoneRegistration objects that unregister on destruction. Lookups walk the
 * chain from the newest node up, and blocking waits are built on onDone.
 */
#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace brimsel {
namespace ctxdetail {

// Shared by every Context in one cancel scope and by the registrations and timer entries that
// refer to it.
struct CancelState {
  std::mutex mu;
  std::condition_variable ranCv;
  Error err;
  // Ids start at 1 because 0 marks an empty DoneRegistration.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by cancel() right now, so that unregistering it waits for its end.
  uint64_t running = 0;
  std::thread::id runningThread;
  std::optional<Context::SteadyTime> deadline;
  // Our registration in the parent scope, dropped when we end first.
  DoneRegistration parentReg;

  bool done() {
    std::lock_guard lock(mu);
    return static_cast<bool>(err);
  }

  void cancel(const Error& why) {
    std::unique_lock lock(mu);
    // Only the first cancel sets the error and runs the callbacks; later calls return at once.
    if (err) return;
    err = why;
    // Callbacks run one at a time without the lock, so they may take other locks or register on
    // this scope, which then runs them at once since err is already set.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      running = it->first;
      runningThread = std::this_thread::get_id();
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      ranCv.notify_all();
    }
    // Dropping the registration in the parent scope after unlocking avoids holding this scope's
    // mutex while taking the parent's.
    DoneRegistration reg = std::move(parentReg);
    lock.unlock();
    reg.reset();
  }

  void unregister(uint64_t id) {
    std::unique_lock lock(mu);
    // A callback still stored is simply removed; otherwise it has run or is running.
    if (callbacks.erase(id)) return;
    // A callback that drops its own registration would otherwise wait for itself forever.
    if (runningThread == std::this_thread::get_id()) return;
    // Waits until cancel() has finished this callback, so after reset() the callback's captures
    // are no longer in use.
    ranCv.wait(lock, [&] { return running != id; });
  }
};

struct Node {
  // The parent is kept alive so values and loggers higher up stay reachable.
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancel scope (null: never cancelled)
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool hasLogger = false;
  Logger logger;
};

namespace {
// One thread fires every deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Started lazily with the first deadline added.
    static auto* t = new DeadlineTimer();  // never destroyed: scopes may outlive static destruction
    return *t;
  }

  void add(Context::SteadyTime when, std::weak_ptr<CancelState> st) {
    std::lock_guard lock(mu_);
    // Holds weak pointers, so a scope whose contexts are all gone is skipped instead of kept alive
    // until its deadline.
    queue_.emplace(when, std::move(st));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // The earliest entry is not due yet; the wait ends at its deadline or sooner when add()
      // notifies, then the queue is checked again.
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto st = first->second.lock();
      queue_.erase(first);
      if (st) {
        // cancel() runs callbacks, so the timer lock is released to let them add deadlines.
        lock.unlock();
        st->cancel(Error(ErrDeadlineExceeded));
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<CancelState>> queue_;
  bool started_ = false;
};
}  // namespace
}  // namespace ctxdetail

using ctxdetail::CancelState;
using ctxdetail::Node;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    // Drops any registration this object already holds before taking over the other one.
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { reset(); }

void DoneRegistration::reset() {
  // When the scope is already gone there is nothing left to unregister.
  if (auto st = state_.lock(); st && id_) st->unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() : node_(std::make_shared<const Node>()) {}

std::shared_ptr<CancelState> Context::cancelState() const { return node_->cancel; }

std::pair<Context, CancelFunc> Context::childScope(std::optional<SteadyTime> deadline) const {
  auto parentState = node_->cancel;
  auto st = std::make_shared<CancelState>();
  if (parentState) {
    std::lock_guard lock(parentState->mu);
    // The child keeps the earlier of the two deadlines: with a parent due at 5 s and a request for
    // 10 s, the child's deadline is 5 s.
    if (parentState->deadline && (!deadline || *parentState->deadline < *deadline)) {
      deadline = parentState->deadline;
    }
  }
  st->deadline = deadline;

  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancel = st;
  Context child(std::move(node));

  if (parentState) {
    std::weak_ptr<CancelState> weak = st;
    std::weak_ptr<CancelState> weakParent = parentState;
    // The parent's callback holds only weak pointers, so it does not keep the child scope alive.
    auto reg = Context(node_).onDone([weak, weakParent] {
      auto s = weak.lock();
      auto p = weakParent.lock();
      if (!s || !p) return;
      Error why;
      {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      s->cancel(why);
    });
    std::lock_guard lock(st->mu);
    // When the parent had already ended, onDone ran the callback at once and cancelled st, and the
    // empty registration is not kept.
    if (!st->err) st->parentReg = std::move(reg);
  }
  if (deadline) {
    // A deadline already passed cancels the scope here instead of going through the timer thread.
    if (std::chrono::steady_clock::now() >= *deadline) {
      st->cancel(Error(ErrDeadlineExceeded));
    } else {
      ctxdetail::DeadlineTimer::instance().add(*deadline, st);
    }
  }
  std::weak_ptr<CancelState> weak = st;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(Error(ErrCanceled));
  };
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::withCancel() const { return childScope(std::nullopt); }

std::pair<Context, CancelFunc> Context::withDeadline(SteadyTime deadline) const {
  return childScope(deadline);
}

std::pair<Context, CancelFunc> Context::withTimeout(std::chrono::nanoseconds timeout) const {
  return childScope(std::chrono::steady_clock::now() + timeout);
}

Context Context::withoutCancel() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  // A null scope makes done() false, err() none and onDone() never call its function.
  node->cancel = nullptr;
  return Context(std::move(node));
}

Context Context::withRaw(const void* key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancel = node_->cancel;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

const void* Context::valueRaw(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // The nearest node with the key wins, so a later with() shadows an earlier one.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::withLogger(Logger logger) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancel = node_->cancel;
  node->hasLogger = true;
  node->logger = std::move(logger);
  return Context(std::move(node));
}

Logger Context::logger() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->hasLogger) return n->logger;
  }
  return Logger::processDefault();
}

bool Context::done() const { return node_->cancel && node_->cancel->done(); }

Error Context::err() const {
  if (!node_->cancel) return {};
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<Context::SteadyTime> Context::deadline() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
  DoneRegistration reg;
  auto st = node_->cancel;
  // A context that cannot end gets an empty registration and fn is dropped.
  if (!st) return reg;
  {
    std::lock_guard lock(st->mu);
    if (!st->err) {
      reg.id_ = st->nextId++;
      reg.state_ = st;
      st->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // The scope has already ended, so fn runs now on this thread, after the lock is released.
  fn();
  return reg;
}

namespace {
// Blocks until ctx ends or, with a limit, until the limit passes; true when ctx ended.
bool blockUntilDone(const Context& ctx, std::optional<std::chrono::nanoseconds> limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // fired is guarded by the local mutex, as the callback may run on the thread that cancels.
  auto reg = ctx.onDone([&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (limit) {
    cv.wait_for(lock, *limit, [&] { return fired; });
  } else {
    cv.wait(lock, [&] { return fired; });
  }
  return fired;
}
}  // namespace

Error Context::wait() const {
  blockUntilDone(*this, std::nullopt);
  return err();
}

Error Context::waitFor(std::chrono::nanoseconds timeout) const {
  // A limit that passes before the context ends gives no error.
  return blockUntilDone(*this, timeout) ? err() : Error();
}

}  // namespace brimsel
