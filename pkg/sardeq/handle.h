// The one ownership model of the binding: every object of the library is held by a wrapper that owns
// exactly one native pointer. Wrappers are move-only (the deleted copy is the "no copy" marker) and are
// passed by reference.
//
//   owning      created by a constructor, a deserializing function, Clone, adoption or an operation;
//               destruction or Destroy() releases the object, exactly once.
//   not owning  after Destroy(), CancelFinalizer() or a move; releases nothing.
//
// CancelFinalizer() gives the object to the library (a load callback hands a record over this way); the
// wrapper still names the pointer, so the caller can write it into the library's result slot.
#pragma once

#include <utility>

#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/error.h"

namespace sardeq {

namespace detail {
struct Native;
}

template <class T, SignalFfiError* (*DestroyFn)(T*)>
class Handle {
 public:
  using NativeType = T;

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), owned_(std::exchange(o.owned_, false)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      release();
      ptr_ = std::exchange(o.ptr_, nullptr);
      owned_ = std::exchange(o.owned_, false);
    }
    return *this;
  }
  ~Handle() { release(); }

  // Stops owning the object, then asks the library to release it; the library's error, if any.
  brimsel::Error Destroy() {
    T* p = ptr_;
    const bool owned = std::exchange(owned_, false);
    ptr_ = nullptr;
    if (!owned || p == nullptr) return {};
    return wrapError(DestroyFn(p));
  }
  // Stops owning the object without releasing it: from now on the library owns it.
  void CancelFinalizer() { owned_ = false; }
  // Whether this wrapper still owns its object.
  bool Owns() const { return owned_ && ptr_ != nullptr; }

 // Adopts a pointer that the library handed over (null gives a wrapper owning nothing).
  explicit Handle(T* adopted) : ptr_(adopted), owned_(adopted != nullptr) {}

 protected:
  Handle() = default;
  T* ptr() const { return ptr_; }

 private:
  friend struct detail::Native;
  void release() noexcept {
    if (owned_ && ptr_ != nullptr) signal_error_free(DestroyFn(ptr_));
    owned_ = false;
    ptr_ = nullptr;
  }
  T* ptr_ = nullptr;
  bool owned_ = false;
};

namespace detail {
// The native pointer of a wrapper, for the binding's own calls; no pointer leaves the binding.
struct Native {
  template <class H>
  static auto get(const H& h) {
    return h.ptr();
  }
  // The pointer, with ownership given up (the library now owns it).
  template <class H>
  static auto handOver(H& h) {
    h.CancelFinalizer();
    return h.ptr();
  }
};
}  // namespace detail

}  // namespace sardeq
