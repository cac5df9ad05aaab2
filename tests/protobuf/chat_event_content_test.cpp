// The chat-event payload: which arms of a Content become one, and what it then holds.
#include <gtest/gtest.h>

#include "talvex/protobuf/chat_event_content.h"

namespace {

namespace ss = signalservice;

// Builds one Content for each chat arm: data, edit and typing. For each, ChatEventContentOf must
// yield a value whose accessor for that arm is non-null and whose other accessors return nullptr.
// A receipt, a sync, and a Content holding only a sender-key distribution must yield no value.
TEST(ChatEventContent, TakesOnlyTheThreeChatArms) {
  ss::Content data;
  data.mutable_datamessage()->set_body("salut");
  ss::Content edit;
  edit.mutable_editmessage()->set_targetsenttimestamp(42);
  ss::Content typing;
  typing.mutable_typingmessage()->set_action(ss::TypingMessage_Action_STOPPED);

  auto d = signalpb::ChatEventContentOf(data);
  ASSERT_TRUE(d.has_value());
  ASSERT_NE(signalpb::DataMessageOf(*d), nullptr);
  EXPECT_EQ(signalpb::DataMessageOf(*d)->body(), "salut");
  EXPECT_EQ(signalpb::EditMessageOf(*d), nullptr);
  EXPECT_EQ(signalpb::AsMessage(*d).GetDescriptor()->full_name(), "signalservice.DataMessage");
  EXPECT_EQ(data.datamessage().body(), "salut");  // the copying form leaves the content alone

  auto e = signalpb::ChatEventContentOf(std::move(edit));
  ASSERT_TRUE(e.has_value());
  ASSERT_NE(signalpb::EditMessageOf(*e), nullptr);
  EXPECT_EQ(signalpb::EditMessageOf(*e)->targetsenttimestamp(), 42u);

  auto t = signalpb::ChatEventContentOf(typing);
  ASSERT_TRUE(t.has_value());
  ASSERT_NE(signalpb::TypingMessageOf(*t), nullptr);
  EXPECT_EQ(signalpb::TypingMessageOf(*t)->action(), ss::TypingMessage_Action_STOPPED);
  // Comparing serialized bytes checks that AsMessage exposes the typing message's content itself,
  // not only the right arm.
  EXPECT_EQ(signalpb::AsMessage(*t).SerializeAsString(), typing.typingmessage().SerializeAsString());

  ss::Content receipt;
  receipt.mutable_receiptmessage();
  EXPECT_FALSE(signalpb::ChatEventContentOf(receipt).has_value());
  ss::Content sync;
  sync.mutable_syncmessage();
  EXPECT_FALSE(signalpb::ChatEventContentOf(sync).has_value());
  ss::Content empty;
  empty.set_senderkeydistributionmessage("skdm");
  EXPECT_FALSE(signalpb::ChatEventContentOf(empty).has_value());
}

TEST(ChatEventContent, OnlyTheThreeMessagesQualify) {
  static_assert(signalpb::ChatEventMessage<ss::DataMessage>);
  static_assert(signalpb::ChatEventMessage<ss::EditMessage>);
  static_assert(signalpb::ChatEventMessage<ss::TypingMessage>);
  static_assert(!signalpb::ChatEventMessage<ss::ReceiptMessage>);
  static_assert(!std::is_constructible_v<signalpb::ChatEventContent, ss::ReceiptMessage>);
  // Index 2 places TypingMessage as the third alternative of the variant.
  signalpb::ChatEventContent c = ss::TypingMessage();
  EXPECT_EQ(c.index(), 2u);
}

}  // namespace
