#pragma once
// The error kind that a piece of library code fails with (0 when it does not fail), for tests of the
// library's internals.

#include <functional>

#include "runtime/error.h"

namespace brimsel::test {

inline SignalErrorCode code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const brimsel::native::Error& e) {
    return e.code();
  }
  return SignalErrorCode(0);
}

}  // namespace brimsel::test
