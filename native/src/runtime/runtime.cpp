// Error objects, buffers, lists, texts and the version marker.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "brimsel_native.h"
#include "runtime/error.h"
#include "runtime/ffi.h"
#include "runtime/utf8.h"

namespace brimsel::native {

namespace {
// Handed out when not even an error object can be allocated; never freed.
SignalFfiError g_out_of_memory{SignalErrorCodeOutOfMemory, ""};
}  // namespace

// If even this allocation fails, the shared static object is returned instead, with an empty
// message. signal_error_free recognises that object and skips it.
SignalFfiError* make_error(uint32_t code, std::string message) noexcept {
  try {
    return new SignalFfiError{code, std::move(message)};
  } catch (...) {
    return &g_out_of_memory;
  }
}

namespace ffi {

SignalOwnedBuffer owned(std::span<const uint8_t> bytes) {
  // Empty input gets no allocation, so a {NULL, 0} buffer is what callers and signal_free_buffer
  // see for it.
  if (bytes.empty()) return {nullptr, 0};
  auto* p = static_cast<unsigned char*>(std::malloc(bytes.size()));
  // A failed malloc becomes bad_alloc, which ffi::run reports as OutOfMemory.
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

const char* owned_text(std::string_view text) {
  // One byte more is allocated for the terminator, so an empty text still allocates one byte
  // holding "\0".
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// Packs every item into one byte buffer plus a separate lengths array. For example, items {1,2},
// {} and {3} give bytes 1 2 3 and lengths {2,0,1}. If every item is empty, the bytes are {NULL, 0}
// but the lengths are still allocated.
SignalBytestringArray owned_list(const std::vector<std::vector<uint8_t>>& items) {
  size_t total = 0;
  for (const auto& it : items) total += it.size();
  std::vector<uint8_t> all;
  all.reserve(total);
  for (const auto& it : items) all.insert(all.end(), it.begin(), it.end());

  SignalBytestringArray out{};
  if (!items.empty()) {
    auto* lengths = static_cast<uint64_t*>(std::malloc(items.size() * sizeof(uint64_t)));
    if (lengths == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < items.size(); ++i) lengths[i] = items[i].size();
    out.lengths = {lengths, items.size()};
  }
  try {
    out.bytes = owned(all);
  } catch (...) {
    // Frees the lengths before rethrowing so nothing leaks. It is null when there were no items.
    std::free(out.lengths.base);
    throw;
  }
  return out;
}

std::string text(const char* s, const char* what) {
  if (s == nullptr) fail(SignalErrorCodeNullParameter, std::string("null text: ") + what);
  // Copies up to the first zero byte.
  std::string t(s);
  if (!valid_utf8(t)) fail(SignalErrorCodeInvalidUtf8String, std::string("not valid UTF-8: ") + what);
  return t;
}

}  // namespace ffi
}  // namespace brimsel::native

using namespace brimsel::native;

extern "C" {

// A null error reports type 0.
uint32_t signal_error_get_type(const SignalFfiError* err) { return err == nullptr ? 0 : err->code; }

SignalFfiError* signal_error_get_message(const char** out, const SignalFfiError* err) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    if (err == nullptr) fail(SignalErrorCodeNullParameter, "null error");
    o = ffi::owned_text(err->message);
  });
}

void signal_error_free(SignalFfiError* err) {
  if (err == nullptr || err == &g_out_of_memory) return;
  delete err;
}

// Buffers may hold secrets (private keys, shared secrets): wipe them before giving the memory back.
void signal_free_buffer(const unsigned char* buf, size_t len) {
  if (buf == nullptr) return;
  auto* p = const_cast<unsigned char*>(buf);
  // Wipes exactly len bytes, so the caller must pass back the length it received.
  sodium_memzero(p, len);
  std::free(p);
}

void signal_free_string(const char* text) {
  if (text == nullptr) return;
  auto* p = const_cast<char*>(text);
  // Wipes the text up to its terminator before freeing it.
  sodium_memzero(p, std::strlen(p));
  std::free(p);
}

void signal_free_bytestring_array(SignalBytestringArray array) {
  signal_free_buffer(array.bytes.base, array.bytes.length);
  // The lengths hold no secret and are freed without wiping.
  std::free(array.lengths.base);
}

void signal_interface_version_0_106_1(void) {}

const char* signal_interface_version(void) { return SIGNAL_INTERFACE_VERSION; }

// Built directly, not through ffi::run; a null message becomes an empty one.
SignalFfiError* signal_testing_error(uint32_t code, const char* message) {
  return make_error(code, message == nullptr ? std::string() : std::string(message));
}

SignalFfiError* signal_testing_bytestring_array(SignalBytestringArray* out, SignalBorrowedSliceOfBuffers items) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // A null list is accepted only with length zero. Each item then goes through ffi::span, which
    // rejects a null base with a non-zero length.
    if (items.length != 0 && items.base == nullptr) fail(SignalErrorCodeNullParameter, "null list");
    std::vector<std::vector<uint8_t>> v;
    v.reserve(items.length);
    for (size_t i = 0; i < items.length; ++i) {
      auto s = ffi::span(items.base[i]);
      v.emplace_back(s.begin(), s.end());
    }
    o = ffi::owned_list(v);
  });
}

}  // extern "C"
