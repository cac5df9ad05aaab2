// The one pattern every exported function follows:
//
//   extern "C" SignalFfiError* signal_thing_op(Out* out, const SignalThing* thing, SignalBorrowedBuffer in) {
//     return ffi::run([&] {
//       auto& slot = ffi::slot(out);              // checks and clears the result slot
//       const auto& t = ffi::get(thing);          // checks the handle
//       slot = ffi::owned(t.value.op(ffi::span(in)));
//     });
//   }
//
// ffi::run catches everything, so no exception crosses the interface; results are written only once
// the operation has succeeded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimsel_native.h"
#include "runtime/error.h"

namespace brimsel::native::ffi {

template <class F>
SignalFfiError* run(F&& body) noexcept {
  try {
    body();
    return nullptr;
  } catch (const Error& e) {
    return make_error(e.code(), e.what());
  } catch (const std::bad_alloc&) {
    return make_error(SignalErrorCodeOutOfMemory, "out of memory");
  } catch (const std::exception& e) {
    return make_error(SignalErrorCodeInternalError, std::string("internal error: ") + e.what());
  } catch (...) {
    return make_error(SignalErrorCodeInternalError, "internal error");
  }
}

// Checks a result slot, clears it, and returns it.
template <class T>
T& slot(T* out) {
  if (out == nullptr) fail(SignalErrorCodeNullParameter, "null result slot");
  if constexpr (std::is_pointer_v<T>) {
    *out = nullptr;
  } else {
    *out = T{};
  }
  return *out;
}

inline std::span<const uint8_t> span(SignalBorrowedBuffer b) {
  if (b.length == 0) return {};
  if (b.base == nullptr) fail(SignalErrorCodeNullParameter, "null buffer with a non-zero length");
  return {reinterpret_cast<const uint8_t*>(b.base), b.length};
}

// Copies bytes into a buffer the caller releases with signal_free_buffer. Empty bytes give {NULL, 0}.
SignalOwnedBuffer owned(std::span<const uint8_t> bytes);
// Copies a text into a zero-terminated text the caller releases with signal_free_string.
const char* owned_text(std::string_view text);
// Builds a byte-string list (signal_free_bytestring_array).
SignalBytestringArray owned_list(const std::vector<std::vector<uint8_t>>& items);

// A zero-terminated text given by the caller, which must be valid UTF-8.
std::string text(const char* s, const char* what);

// Handles. Every opaque type of the interface is a `Handle<Value, Tag>`: the value plus a tag that catches
// a pointer of the wrong kind (or one already destroyed) before it is used.
template <class V, uint32_t Tag>
struct Handle {
  static constexpr uint32_t kTag = Tag;
  uint32_t tag = Tag;
  V value;

  explicit Handle(V v) : value(std::move(v)) {}
  ~Handle() { tag = 0; }
};

template <class H>
const H& get(const H* h) {
  if (h == nullptr) fail(SignalErrorCodeNullParameter, "null object");
  if (h->tag != H::kTag) fail(SignalErrorCodeInvalidHandle, "object of the wrong kind or already destroyed");
  return *h;
}

template <class H>
H& get_mut(H* h) {
  return const_cast<H&>(get(static_cast<const H*>(h)));
}

template <class H, class V>
H* make(V&& v) {
  return new H(std::forward<V>(v));
}

template <class H>
void destroy(H* h) {
  if (h == nullptr) return;
  get(static_cast<const H*>(h));
  delete h;
}

}  // namespace brimsel::native::ffi

// The common family of a handle type, for a handle `H` whose value type has
//   `std::vector<uint8_t> serialize() const` and `static V deserialize(std::span<const uint8_t>)`.
#define BRIMSEL_FFI_DESTROY(prefix, H)                                                \
  extern "C" SignalFfiError* signal_##prefix##_destroy(H* p) {                        \
    return ::brimsel::native::ffi::run([&] { ::brimsel::native::ffi::destroy(p); }); \
  }

#define BRIMSEL_FFI_CLONE(prefix, H)                                                      \
  extern "C" SignalFfiError* signal_##prefix##_clone(H** out, const H* p) {               \
    return ::brimsel::native::ffi::run([&] {                                              \
      auto& o = ::brimsel::native::ffi::slot(out);                                        \
      o = ::brimsel::native::ffi::make<H>(::brimsel::native::ffi::get(p).value);          \
    });                                                                                   \
  }

#define BRIMSEL_FFI_SERIALIZE(prefix, H)                                                           \
  extern "C" SignalFfiError* signal_##prefix##_serialize(SignalOwnedBuffer* out, const H* p) {      \
    return ::brimsel::native::ffi::run([&] {                                                       \
      auto& o = ::brimsel::native::ffi::slot(out);                                                 \
      o = ::brimsel::native::ffi::owned(::brimsel::native::ffi::get(p).value.serialize());         \
    });                                                                                            \
  }

// The same for values that hold secrets: the serialized bytes left behind in this library are wiped.
#define BRIMSEL_FFI_SERIALIZE_SECRET(prefix, H)                                                    \
  extern "C" SignalFfiError* signal_##prefix##_serialize(SignalOwnedBuffer* out, const H* p) {      \
    return ::brimsel::native::ffi::run([&] {                                                       \
      auto& o = ::brimsel::native::ffi::slot(out);                                                 \
      auto bytes = ::brimsel::native::ffi::get(p).value.serialize();                               \
      try {                                                                                        \
        o = ::brimsel::native::ffi::owned(bytes);                                                  \
      } catch (...) {                                                                              \
        ::brimsel::native::secure_zero(bytes.data(), bytes.size());                                \
        throw;                                                                                     \
      }                                                                                            \
      ::brimsel::native::secure_zero(bytes.data(), bytes.size());                                  \
    });                                                                                            \
  }

#define BRIMSEL_FFI_DESERIALIZE(prefix, H)                                                           \
  extern "C" SignalFfiError* signal_##prefix##_deserialize(H** out, SignalBorrowedBuffer data) {    \
    return ::brimsel::native::ffi::run([&] {                                                         \
      auto& o = ::brimsel::native::ffi::slot(out);                                                   \
      auto v = decltype(H::value)::deserialize(::brimsel::native::ffi::span(data));                  \
      o = ::brimsel::native::ffi::make<H>(std::move(v));                                             \
    });                                                                                              \
  }

#define BRIMSEL_FFI_FAMILY(prefix, H) \
  BRIMSEL_FFI_DESTROY(prefix, H)      \
  BRIMSEL_FFI_CLONE(prefix, H)        \
  BRIMSEL_FFI_SERIALIZE(prefix, H)    \
  BRIMSEL_FFI_DESERIALIZE(prefix, H)

#define BRIMSEL_FFI_SECRET_FAMILY(prefix, H) \
  BRIMSEL_FFI_DESTROY(prefix, H)             \
  BRIMSEL_FFI_CLONE(prefix, H)               \
  BRIMSEL_FFI_SERIALIZE_SECRET(prefix, H)    \
  BRIMSEL_FFI_DESERIALIZE(prefix, H)
