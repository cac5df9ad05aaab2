// The client's events before incoming messages are turned into cached rows: a log-out still ends
// the connection; every other event is acknowledged as it is.
#include "base/task.h"
#include "bridge/orvane.h"

namespace brimsel::bridge {

bool Orvane::onEvent(const SignalEvent& ev) {
  if (std::holds_alternative<talvex::events::LoggedOut>(ev)) {
    auto self = shared_from_this();
    spawn("déliaison", [self] { self->loggedOut(); }, log());
  }
  return true;
}

}  // namespace brimsel::bridge
