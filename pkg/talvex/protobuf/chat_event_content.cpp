/*
 * Converts a service Content into a ChatEventContent and exposes the held alternative as a generic
 * protobuf Message. ChatEventContentOf reads the Content's oneof case and builds the matching
 * alternative. It copies from a const Content and moves out of an rvalue one; any other case gives
 * nullopt. AsMessage lets callers encode or print whichever alternative was chosen without
 * switching on it.
 */
#include "talvex/protobuf/chat_event_content.h"

#include <utility>

namespace signalpb {

// The lambda returns a reference to the alternative stored inside content. It is valid only while
// content exists and keeps that alternative.
const google::protobuf::Message& AsMessage(const ChatEventContent& content) {
  return std::visit([](const auto& m) -> const google::protobuf::Message& { return m; }, content);
}

// Each arm copies its submessage, so content is left unchanged.
std::optional<ChatEventContent> ChatEventContentOf(const signalservice::Content& content) {
  switch (content.content_case()) {
    case signalservice::Content::kDataMessage:
      return ChatEventContent(std::in_place_type<signalservice::DataMessage>, content.datamessage());
    case signalservice::Content::kEditMessage:
      return ChatEventContent(std::in_place_type<signalservice::EditMessage>, content.editmessage());
    case signalservice::Content::kTypingMessage:
      return ChatEventContent(std::in_place_type<signalservice::TypingMessage>, content.typingmessage());
    default:
      return std::nullopt;
  }
}

// Each arm moves its submessage out. The oneof case in content stays set, but its message is left
// moved-from.
std::optional<ChatEventContent> ChatEventContentOf(signalservice::Content&& content) {
  switch (content.content_case()) {
    case signalservice::Content::kDataMessage:
      return ChatEventContent(std::in_place_type<signalservice::DataMessage>,
                              std::move(*content.mutable_datamessage()));
    case signalservice::Content::kEditMessage:
      return ChatEventContent(std::in_place_type<signalservice::EditMessage>,
                              std::move(*content.mutable_editmessage()));
    case signalservice::Content::kTypingMessage:
      return ChatEventContent(std::in_place_type<signalservice::TypingMessage>,
                              std::move(*content.mutable_typingmessage()));
    default:
      return std::nullopt;
  }
}

}  // namespace signalpb
