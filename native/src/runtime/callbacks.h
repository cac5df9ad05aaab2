// Calling a member of a callback table that the caller gave (store tables, the logger).
#pragma once

#include <string>

#include "runtime/error.h"

namespace brimsel::native {

// Calls `fn(args...)`; a missing member is NullParameter, a non-zero result is CallbackError (100). The
// caller of the operation keeps the callback's own error and reports it in place of ours.
template <class Fn, class... Args>
void call_back(const char* name, Fn* fn, Args&&... args) {
  if (fn == nullptr) fail(SignalErrorCodeNullParameter, std::string("callback table without ") + name);
  const int rc = fn(std::forward<Args>(args)...);
  if (rc != 0) fail(SignalErrorCodeCallbackError, std::string("callback failed: ") + name);
}

}  // namespace brimsel::native
