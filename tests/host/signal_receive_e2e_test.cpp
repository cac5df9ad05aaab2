// brimsel-signal receiving from people on the test network, as the host sees it: a person's
// message, its edit, a reaction, typing, its deletion and the receipts of the account's own
// message; and in a group: a member's message, typing and deletion, and who read the account's
// message.
#include <functional>
#include <map>
#include <thread>

#include "signal_fixture.h"
#include "test_peer.h"
#include "test_peer_groups.h"

namespace brimsel::testing {
namespace {

using testnet::DeviceRef;
using testnet::PeerGroup;
using testnet::PeerGroups;
using testnet::Received;
using testnet::TestPeer;
using testnet::UUID;

// The host's text of a deleted message.
constexpr const char* kDeleted = "🚫 Message supprimé";

class SignalReceiveE2E : public SignalE2E {
 protected:
  std::unique_ptr<TestPeer> bob = ok(TestPeer::create(net));
  std::unique_ptr<TestPeer> alice = ok(TestPeer::create(net));

  void ready() {
    start();
    pair();
    const uint32_t device = net.devices(phone->aci()).at(1);
    ASSERT_TRUE(net.awaitConnected(DeviceRef{phone->aci(), device}));
  }

  // The item of the next "message" event that satisfies pred.
  std::optional<json> awaitMessage(const std::function<bool(const json&)>& pred) {
    auto e = waitFor("message", [&](const json& ev) { return pred(ev["item"]); });
    if (!e) return std::nullopt;
    return (*e)["item"];
  }
  // The host opens the chat: from then on, changes to its messages come as "message" events.
  void open(const std::string& conv) { ASSERT_TRUE(askHistory(conv, 50, kWait)); }
  std::optional<bool> awaitTyping(const std::string& conv) {
    auto e = waitFor("typing", [&](const json& ev) { return ev["conv"] == conv; });
    if (!e) return std::nullopt;
    return (*e)["on"].get<bool>();
  }

  // The host's "send", then the copy the peer received (its timestamp is the message's time).
  uint64_t hostSends(const std::string& conv, const std::string& text, TestPeer& to) {
    bridge->send(json{{"cmd", "send"}, {"conv", conv}, {"text", text}, {"tmp_id", "t-" + text}}.dump());
    auto sent = bridge->waitEvent("sent", 60s);
    EXPECT_TRUE(sent && (*sent)["ok"] == true) << (sent ? sent->dump() : "no answer");
    auto got = awaitText(to, text);
    EXPECT_TRUE(got) << text << " did not reach the peer";
    return got ? got->content->datamessage().timestamp() : 0;
  }

  static signalservice::Content reaction(const std::string& emoji, const UUID& author, uint64_t target,
                                         uint64_t ts) {
    signalservice::Content c;
    c.mutable_datamessage()->set_timestamp(ts);
    auto* r = c.mutable_datamessage()->mutable_reaction();
    r->set_emoji(emoji);
    r->set_targetauthoraci(author.String());
    r->set_targetsenttimestamp(target);
    return c;
  }
  static signalservice::Content deletion(uint64_t target, uint64_t ts) {
    signalservice::Content c;
    c.mutable_datamessage()->set_timestamp(ts);
    c.mutable_datamessage()->mutable_delete_()->set_targetsenttimestamp(target);
    return c;
  }
};

TEST_F(SignalReceiveE2E, APersonsMessageEditReactionTypingDeletionAndReceiptsReachTheHost) {
  ready();
  const std::string conv = bob->aci().String();

  const uint64_t first = nextTime();
  ASSERT_TRUE(bob->send(phone->aci(), testnet::textMessage("bonjour", first)));
  auto msg = awaitMessage([&](const json& m) { return m["conv"] == conv && m["text"] == "bonjour"; });
  ASSERT_TRUE(msg) << "the message did not reach the host";
  EXPECT_EQ((*msg)["from_me"], false);
  const std::string id = (*msg)["id"];
  open(conv);

  // Typing, online only, starts and stops.
  ASSERT_TRUE(bob->send(phone->aci(),
                        testnet::typingMessage(signalservice::TypingMessage::STARTED, nextTime()),
                        {.online = true}));
  EXPECT_EQ(awaitTyping(conv), std::optional(true));
  ASSERT_TRUE(bob->send(phone->aci(),
                        testnet::typingMessage(signalservice::TypingMessage::STOPPED, nextTime()),
                        {.online = true}));
  EXPECT_EQ(awaitTyping(conv), std::optional(false));

  // The edit changes the same message; the reaction lands on it.
  ASSERT_TRUE(bob->send(phone->aci(), testnet::editMessage(first, "bonjour à toi", nextTime())));
  EXPECT_TRUE(awaitMessage([&](const json& m) { return m["id"] == id && m["text"] == "bonjour à toi"; }))
      << "the edit did not reach the message";
  ASSERT_TRUE(bob->send(phone->aci(), reaction("❤️", bob->aci(), first, nextTime())));
  EXPECT_TRUE(awaitMessage([&](const json& m) {
    return m["id"] == id && m.contains("reactions") && m["reactions"].size() == 1 &&
           m["reactions"][0]["emoji"] == "❤️";
  })) << "the reaction did not reach the message";

  // Deleted by its writer: the same message, marked deleted.
  ASSERT_TRUE(bob->send(phone->aci(), deletion(first, nextTime())));
  auto deleted = awaitMessage([&](const json& m) { return m["id"] == id && m.value("system", "") == "deleted"; });
  ASSERT_TRUE(deleted) << "the deletion did not reach the message";
  EXPECT_EQ((*deleted)["text"], kDeleted);

  // The account's answer is delivered, then read.
  const uint64_t answer = hostSends(conv, "salut bob", *bob);
  ASSERT_NE(answer, 0u);
  ASSERT_TRUE(bob->send(phone->aci(), testnet::receiptMessage(signalservice::ReceiptMessage::DELIVERY, {answer})));
  EXPECT_TRUE(awaitMessage([&](const json& m) {
    return m["text"] == "salut bob" && m["status"] == "OUTGOING_DELIVERED";
  })) << "the delivery receipt did not reach the message";
  ASSERT_TRUE(bob->send(phone->aci(), testnet::receiptMessage(signalservice::ReceiptMessage::READ, {answer})));
  EXPECT_TRUE(awaitMessage([&](const json& m) { return m["text"] == "salut bob" && m["status"] == "OUTGOING_READ"; }))
      << "the read receipt did not reach the message";

  // What the history keeps is what the events said.
  std::map<std::string, json> byText;
  for (const auto& m : history(conv)) byText[m["text"]] = m;
  ASSERT_TRUE(byText.contains(kDeleted));
  EXPECT_EQ(byText[kDeleted]["id"], id);
  ASSERT_TRUE(byText.contains("salut bob"));
  EXPECT_EQ(byText["salut bob"]["status"], "OUTGOING_READ");
}

TEST_F(SignalReceiveE2E, AMembersGroupMessageTypingAndDeletionAndWhoReadTheAccountsMessageReachTheHost) {
  ready();
  PeerGroups groups(net, *alice);
  PeerGroup g = ok(groups.create("Les voisins", {{phone->aci(), phone->account().profileKey},
                                                 {bob->aci(), bob->profileKey()}}));

  const uint64_t first = nextTime();
  ASSERT_FALSE(groups.send(g, testnet::textMessage("réunion ce soir", first)));
  auto msg = awaitMessage([&](const json& m) { return m["conv"] == g.id && m["text"] == "réunion ce soir"; });
  ASSERT_TRUE(msg) << "the group message did not reach the host";
  EXPECT_EQ((*msg)["from_me"], false);
  EXPECT_EQ((*msg)["sender_id"], alice->aci().String());
  const std::string id = (*msg)["id"];
  open(g.id);

  // Typing in the group: the notice names the group's identifier.
  auto typing = testnet::typingMessage(signalservice::TypingMessage::STARTED, nextTime());
  const auto raw = ok(base64Decode(g.id));
  typing.mutable_typingmessage()->set_groupid(std::string(raw.begin(), raw.end()));
  ASSERT_TRUE(alice->send(phone->aci(), typing, {.online = true}));
  EXPECT_EQ(awaitTyping(g.id), std::optional(true));

  // Deleted by its writer.
  ASSERT_FALSE(groups.send(g, deletion(first, nextTime())));
  EXPECT_TRUE(awaitMessage([&](const json& m) { return m["id"] == id && m.value("system", "") == "deleted"; }))
      << "the deletion did not reach the group message";

  // The account writes to the group; bob reads it.
  const uint64_t answer = hostSends(g.id, "j'y serai", *bob);
  ASSERT_NE(answer, 0u);
  ASSERT_TRUE(bob->send(phone->aci(), testnet::receiptMessage(signalservice::ReceiptMessage::READ, {answer})));
  auto read = awaitMessage([&](const json& m) { return m["text"] == "j'y serai" && m["status"] == "OUTGOING_READ"; });
  ASSERT_TRUE(read) << "the read receipt did not reach the group message";
  EXPECT_EQ((*read)["conv"], g.id);
  // One reader (bob has no profile name here, so he shows as the unknown one).
  ASSERT_TRUE(read->contains("read_by"));
  EXPECT_EQ((*read)["read_by"].size(), 1u);
}

}  // namespace
}  // namespace brimsel::testing
