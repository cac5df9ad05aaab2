#include "bridge/signal_api.h"

namespace brimsel::bridge {

signalservice::Content TypingMessage(bool typing, uint64_t timestampMs) {
  signalservice::Content c;
  auto* t = c.mutable_typingmessage();
  t->set_timestamp(timestampMs);
  t->set_action(typing ? signalservice::TypingMessage::STARTED
                       : signalservice::TypingMessage::STOPPED);
  return c;
}

}  // namespace brimsel::bridge
