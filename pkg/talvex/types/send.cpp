/*
 * Picks one error to stand for a group send's failures, preferring any failure other than an
 * unregistered recipient.
 */
#include "talvex/types/send.h"

#include "talvex/types/errors.h"

namespace talvex::types {

brimsel::Error GroupMessageSendResult::FailureError() const {
  if (FailedToSendTo.empty()) return {};
  for (const auto& f : FailedToSendTo) {
    if (!brimsel::is(f.Error, ErrUserUnregistered)) return f.Error;
  }
  return FailedToSendTo.back().Error;
}

}  // namespace talvex::types
