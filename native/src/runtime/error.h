// Errors inside the library. Internal code throws brimsel::native::Error; the interface layer (ffi.h)
// turns every exception into a SignalFfiError before returning to the caller.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "brimsel_native.h"

namespace brimsel::native {

class Error : public std::runtime_error {
 public:
  Error(SignalErrorCode code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
  SignalErrorCode code() const noexcept { return code_; }

 private:
  SignalErrorCode code_;
};

[[noreturn]] inline void fail(SignalErrorCode code, std::string message) { throw Error(code, std::move(message)); }

// Fails with `code` and `message` unless `cond` holds.
inline void require(bool cond, SignalErrorCode code, const char* message) {
  if (!cond) fail(code, message);
}

}  // namespace brimsel::native

// The error object handed across the interface.
struct SignalFfiError {
  uint32_t code;
  std::string message;
};

namespace brimsel::native {
// Allocates an error object; never throws (falls back to a static out-of-memory object).
SignalFfiError* make_error(uint32_t code, std::string message) noexcept;
}  // namespace brimsel::native
