// Channel<T>: a closable queue between tasks, buffered (capacity > 0) or not (capacity 0: a
// send returns once a receiver has taken the value).
//
// Every blocking call takes a Context and returns its error when it ends first. After close(),
// sends fail with ErrClosed and receives drain what is buffered, then fail with ErrClosed.
// Where a loop waits on several sources, give it one channel of tagged messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace brimsel {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Error send(const Context& ctx, T value) { return sendUntil(ctx, std::nullopt, std::move(value)); }
  // As send, but gives up with ErrTimeout after `limit`.
  Error sendFor(const Context& ctx, std::chrono::nanoseconds limit, T value) {
    return sendUntil(ctx, std::chrono::steady_clock::now() + limit, std::move(value));
  }
  // Sends without waiting: false when the channel is full (or has no waiting receiver when
  // unbuffered) or closed.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? items_.size() >= capacity_ : waitingReceivers_ <= items_.size()) return false;
    items_.push_back({std::move(value), nextSeq_++});
    cv_.notify_all();
    return true;
  }

  Result<T> receive(const Context& ctx) { return receiveUntil(ctx, std::nullopt); }
  // As receive, but gives up with ErrTimeout after `limit`.
  Result<T> receiveFor(const Context& ctx, std::chrono::nanoseconds limit) {
    return receiveUntil(ctx, std::chrono::steady_clock::now() + limit);
  }
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  struct Item {
    T value;
    uint64_t seq;
  };

  T popLocked() {
    Item it = std::move(items_.front());
    items_.pop_front();
    taken_ = it.seq + 1;
    cv_.notify_all();
    return std::move(it.value);
  }

  Error sendUntil(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> until,
                  T value) {
    auto reg = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto wait = [&](auto pred) -> bool {
      if (until) return cv_.wait_until(lock, *until, pred);
      cv_.wait(lock, pred);
      return true;
    };
    if (capacity_ > 0) {
      if (!wait([&] { return closed_ || ctx.done() || items_.size() < capacity_; })) {
        return Error(ErrTimeout);
      }
      if (closed_) return Error(ErrClosed);
      if (ctx.done()) return ctx.err();
      items_.push_back({std::move(value), nextSeq_++});
      cv_.notify_all();
      return {};
    }
    // Unbuffered: hand the value over, then wait until a receiver took it.
    if (closed_) return Error(ErrClosed);
    if (ctx.done()) return ctx.err();
    const uint64_t seq = nextSeq_++;
    items_.push_back({std::move(value), seq});
    cv_.notify_all();
    const bool inTime = wait([&] { return taken_ > seq || closed_ || ctx.done(); });
    if (taken_ > seq) return {};
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == seq) {
        items_.erase(it);
        break;
      }
    }
    cv_.notify_all();
    if (!inTime) return Error(ErrTimeout);
    if (closed_) return Error(ErrClosed);
    return ctx.err();
  }

  Result<T> receiveUntil(const Context& ctx,
                         std::optional<std::chrono::steady_clock::time_point> until) {
    auto reg = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    auto pred = [&] { return !items_.empty() || closed_ || ctx.done(); };
    bool inTime = true;
    if (until) {
      inTime = cv_.wait_until(lock, *until, pred);
    } else {
      cv_.wait(lock, pred);
    }
    --waitingReceivers_;
    if (!items_.empty()) return popLocked();
    if (closed_) return std::unexpected(Error(ErrClosed));
    if (ctx.done()) return std::unexpected(ctx.err());
    if (!inTime) return std::unexpected(Error(ErrTimeout));
    return std::unexpected(Error(ErrTimeout));
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  uint64_t nextSeq_ = 0;
  uint64_t taken_ = 0;
  size_t waitingReceivers_ = 0;
  bool closed_ = false;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> makeChannel(size_t capacity = 0) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace brimsel
