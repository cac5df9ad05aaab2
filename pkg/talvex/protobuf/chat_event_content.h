// The payload of a chat event: a data message, an edit or a typing notice, and nothing else.
#pragma once

#include <optional>
#include <type_traits>
#include <variant>

#include "signalpb/SignalService.pb.h"

namespace signalpb {

// A tagged choice of the three messages a chat event can carry; the receiver tells them
// apart by alternative (std::get_if, std::visit, or the accessors below). Each
// alternative owns its message.
using ChatEventContent =
    std::variant<signalservice::DataMessage, signalservice::EditMessage, signalservice::TypingMessage>;

template <class T>
concept ChatEventMessage = std::is_same_v<T, signalservice::DataMessage> ||
                           std::is_same_v<T, signalservice::EditMessage> ||
                           std::is_same_v<T, signalservice::TypingMessage>;

// The held message, for what every message offers (encoding, text rendering, descriptor).
const google::protobuf::Message& AsMessage(const ChatEventContent& content);

// The held message of one kind, or null when the content holds another kind.
inline const signalservice::DataMessage* DataMessageOf(const ChatEventContent& c) {
  return std::get_if<signalservice::DataMessage>(&c);
}
inline const signalservice::EditMessage* EditMessageOf(const ChatEventContent& c) {
  return std::get_if<signalservice::EditMessage>(&c);
}
inline const signalservice::TypingMessage* TypingMessageOf(const ChatEventContent& c) {
  return std::get_if<signalservice::TypingMessage>(&c);
}

// The chat-event payload that a Content carries in its oneof (dataMessage, editMessage or
// typingMessage); nothing for any other arm or none. The rvalue form moves the message out.
std::optional<ChatEventContent> ChatEventContentOf(const signalservice::Content& content);
std::optional<ChatEventContent> ChatEventContentOf(signalservice::Content&& content);

}  // namespace signalpb
