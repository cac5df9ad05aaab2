// brimsel-signal sending to groups on the test network, as the host drives it: a text (and typing)
// to a group reaches every member's devices through one multi-recipient request after the sender
// key went to the members lacking it; a member's new device is repaired in, and a removed one
// renews the sender key; "create_group" makes the group on the group server and announces it to
// its members, who can then write to it.
#include <algorithm>
#include <thread>

#include "signal_groups_fixture.h"

namespace brimsel::testing {
namespace {

using testnet::GroupMemberSpec;
using testnet::LinkedDevice;
using testnet::PlainProfile;

constexpr std::string_view kMultiRecipient = "/v1/messages/multi_recipient";

std::string str(ByteView b) { return std::string(b.begin(), b.end()); }

class SignalGroupSendE2E : public SignalGroupsFixture {
 protected:
  // "send" to a conversation, then its "sent" answer.
  json sendText(const std::string& conv, const std::string& text, const std::string& tmpID) {
    bridge->send(json{{"cmd", "send"}, {"conv", conv}, {"text", text}, {"tmp_id", tmpID}}.dump());
    auto sent = waitFor("sent", [&](const json& e) { return e["tmp_id"] == tmpID; }, kWait);
    EXPECT_TRUE(sent) << "no answer to the send of " << text;
    return sent.value_or(json::object());
  }

  // Alice's group with the account and carol, once the program lists it.
  PeerGroup aliceGroup() {
    PeerGroup g = ok(groups.create("Les amis", {{phone->aci(), phone->account().profileKey},
                                                {carol->aci(), carol->profileKey()}}));
    const uint64_t ts = 1'765'000'000'000;
    EXPECT_FALSE(groups.send(g, testnet::textMessage("salut le groupe", ts)));
    EXPECT_TRUE(messageInHistory(g.id, [](const json& m) { return m["text"] == "salut le groupe"; }))
        << "the group's first message did not reach the program";
    return g;
  }

  // Requests the service answered so far: multi-recipient sends, and one-to-one sends to an account.
  struct Seen {
    std::vector<uint32_t> multi;  // their statuses, in order
    size_t toAccount = 0;
  };
  Seen seen(const std::optional<UUID>& account = std::nullopt) {
    Seen out;
    for (const auto& r : net.requests()) {
      if (r.verb != "PUT") continue;
      if (r.path.starts_with(kMultiRecipient)) out.multi.push_back(r.status);
      if (account && r.path == "/v1/messages/" + account->String()) ++out.toAccount;
    }
    return out;
  }

  // The group message with that text as a member's device decrypts it: sealed, from the program's
  // device, with the group's id and context. The sender-key distribution that came before it, if
  // any, is counted in `keys`.
  void expectGroupText(TestPeer& member, const PeerGroup& g, const std::string& text, size_t* keys = nullptr) {
    std::vector<Received> before;
    auto got = awaitContent(
        member, [&](const Received& r) { return r.content->datamessage().body() == text; }, kWait, &before);
    ASSERT_TRUE(got) << text << " did not reach " << member.aci().String() << "." << member.device().deviceId;
    EXPECT_TRUE(got->sealed);
    EXPECT_EQ(got->sender, phone->aci());
    EXPECT_EQ(got->senderDevice, linked().deviceId);
    ASSERT_TRUE(got->groupId) << "not a sender-key message";
    EXPECT_EQ(str(*got->groupId), str(ok(base64Decode(g.id))));
    const auto& context = got->content->datamessage().groupv2();
    EXPECT_EQ(context.masterkey(), str(g.masterKey));
    EXPECT_EQ(context.revision(), g.revision());
    if (keys) {
      *keys = static_cast<size_t>(std::count_if(before.begin(), before.end(), [](const Received& r) {
        return r.content && r.content->has_senderkeydistributionmessage();
      }));
    }
  }
};

TEST_F(SignalGroupSendE2E, ATextToTheGroupReachesEveryMemberInOneMultiRecipientSendAfterTheSenderKey) {
  PeerGroup g = aliceGroup();
  ASSERT_FALSE(HasFailure());

  json sent = sendText(g.id, "bonjour le groupe", "g1");
  EXPECT_EQ(sent, (json{{"ev", "sent"}, {"conv", g.id}, {"ok", true}, {"tmp_id", "g1"}}));
  size_t aliceKeys = 0, carolKeys = 0;
  expectGroupText(*alice, g, "bonjour le groupe", &aliceKeys);
  expectGroupText(*carol, g, "bonjour le groupe", &carolKeys);
  EXPECT_EQ(aliceKeys, 1u) << "alice did not get the sender key before the message";
  EXPECT_EQ(carolKeys, 1u) << "carol did not get the sender key before the message";
  // One multi-recipient request; the sender key went to each member one to one, before it (each
  // member read it first).
  const Seen aliceFirst = seen(alice->aci()), carolFirst = seen(carol->aci());
  EXPECT_EQ(aliceFirst.multi, std::vector<uint32_t>{200});
  // The phone gets the transcript of the group message.
  auto copy = awaitContent(phone->device(), [](const Received& r) {
    return r.content->syncmessage().sent().message().body() == "bonjour le groupe";
  });
  ASSERT_TRUE(copy) << "no transcript for the phone";
  EXPECT_EQ(copy->content->syncmessage().sent().message().groupv2().masterkey(), str(g.masterKey));

  // The second send reuses the key: one more multi-recipient request and nothing one to one.
  sent = sendText(g.id, "encore", "g2");
  EXPECT_EQ(sent["ok"], true);
  expectGroupText(*alice, g, "encore", &aliceKeys);
  expectGroupText(*carol, g, "encore", &carolKeys);
  EXPECT_EQ(aliceKeys, 0u);
  EXPECT_EQ(carolKeys, 0u);
  const Seen aliceSecond = seen(alice->aci());
  EXPECT_EQ(aliceSecond.multi, (std::vector<uint32_t>{200, 200}));
  EXPECT_EQ(aliceSecond.toAccount, aliceFirst.toAccount);
  EXPECT_EQ(seen(carol->aci()).toAccount, carolFirst.toAccount);

  // Typing in the group goes the same way, as an online message, and only that way.
  net.setReadInProcess(alice->device(), true);
  bridge->send(json{{"cmd", "typing"}, {"conv", g.id}, {"on", true}}.dump());
  auto typing = awaitContent(*alice, [](const Received& r) { return r.content->has_typingmessage(); });
  ASSERT_TRUE(typing) << "alice did not see the account typing";
  EXPECT_EQ(typing->content->typingmessage().action(), signalservice::TypingMessage::STARTED);
  EXPECT_EQ(typing->content->typingmessage().groupid(), str(ok(base64Decode(g.id))));
  EXPECT_TRUE(typing->groupId) << "not a sender-key message";
  // The service notes a request once it has answered it, which may be after alice read what it
  // queued: wait for the note, then count.
  auto online = [&] {
    const auto requests = net.requests();
    return std::count_if(requests.begin(), requests.end(), [](const testnet::SeenRequest& r) {
      return r.path.starts_with(kMultiRecipient) && r.path.find("online=true") != std::string::npos;
    });
  };
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (online() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(online(), 1);
  EXPECT_EQ(seen(alice->aci()).toAccount, aliceFirst.toAccount);
}

TEST_F(SignalGroupSendE2E, AMembersNewDeviceIsRepairedInAndARemovedOneRenewsTheSenderKey) {
  PeerGroup g = aliceGroup();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(sendText(g.id, "avant", "s1")["ok"], true);
  expectGroupText(*alice, g, "avant");
  expectGroupText(*carol, g, "avant");

  // Carol links a device the program knows nothing of: the service answers 409 for her, the
  // program fetches the new device's keys, hands it the sender key and sends again.
  LinkedDevice second = ok(carol->linkDevice({}));
  auto carolSecond = ok(TestPeer::openLinked(net, second));
  ASSERT_EQ(sendText(g.id, "après", "s2")["ok"], true);
  size_t newKeys = 0;
  expectGroupText(*carolSecond, g, "après", &newKeys);
  EXPECT_EQ(newKeys, 1u) << "the new device did not get the sender key before the message";
  expectGroupText(*carol, g, "après");
  // Alice's devices did not change: she is not sent the key again.
  size_t aliceKeys = 0;
  expectGroupText(*alice, g, "après", &aliceKeys);
  EXPECT_EQ(aliceKeys, 0u);
  EXPECT_EQ(seen().multi, (std::vector<uint32_t>{200, 409, 200}));
  const auto requests = net.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const testnet::SeenRequest& r) {
    return r.verb == "GET" && r.path.starts_with("/v2/keys/" + carol->aci().String() + "/" +
                                                 std::to_string(second.deviceId));
  })) << "the new device's keys were not fetched";

  // Carol drops that device again: 409 for the extra device, and a new sender key that every
  // member is given before the message.
  ASSERT_FALSE(net.removeDevice(second.ref()));
  ASSERT_EQ(sendText(g.id, "sans lui", "s3")["ok"], true);
  size_t carolKeys = 0;
  expectGroupText(*carol, g, "sans lui", &carolKeys);
  expectGroupText(*alice, g, "sans lui", &aliceKeys);
  EXPECT_EQ(carolKeys, 1u);
  EXPECT_EQ(aliceKeys, 1u);
  EXPECT_EQ(seen().multi, (std::vector<uint32_t>{200, 409, 200, 409, 200}));
}

TEST_F(SignalGroupSendE2E, CreateGroupMakesTheGroupOnTheServerAndItsMembersGetItAndWriteToIt) {
  // Bob and carol wrote to the account (their profile keys are known); dave never did. Each
  // full member, the account too, has a profile the credentials are issued for.
  ASSERT_FALSE(phone->publishProfile(PlainProfile{"Zoé", "", "", "", {}}));
  auto bob = ok(TestPeer::create(net));
  auto dave = ok(TestPeer::create(net));
  for (TestPeer* p : {bob.get(), carol.get()}) {
    ASSERT_FALSE(net.publishProfile(p->aci(), p->profileKey(), PlainProfile{"Personne", "", "", "", {}}));
    const std::string text = "coucou de " + p->aci().String();
    ASSERT_EQ(ok(p->send(phone->aci(), testnet::textMessage(text, 1'765'000'000'000))).status, 200u);
    ASSERT_TRUE(waitFor("message", [&](const json& e) { return e["item"]["text"] == text; }))
        << "the program did not show " << text;
  }

  bridge->send(json{{"cmd", "create_group"},
                    {"name", "Les nouveaux"},
                    {"members", {bob->aci().String(), carol->aci().String(), dave->aci().String()}}}
                   .dump());
  auto opened = waitFor("conversation", [](const json& e) { return e["item"]["name"] == "Les nouveaux"; }, kWait);
  ASSERT_TRUE(opened) << "the new group was not opened";
  const std::string id = (*opened)["item"]["id"];
  EXPECT_EQ((*opened)["item"]["group"], true);
  EXPECT_TRUE(conversationInList(id, [](const json& item) { return item["name"] == "Les nouveaux"; }));

  // Bob gets the announcement and reads the group from the server with its master key.
  auto announced = awaitContent(*bob, [](const Received& r) { return r.content->datamessage().has_groupv2(); });
  ASSERT_TRUE(announced) << "bob got no announcement";
  EXPECT_EQ(announced->sender, phone->aci());
  const auto& context = announced->content->datamessage().groupv2();
  ASSERT_EQ(context.masterkey().size(), 32u);
  EXPECT_EQ(context.revision(), 0u);
  sardeq::GroupMasterKey key{};
  std::copy(context.masterkey().begin(), context.masterkey().end(), key.begin());
  PeerGroups bobGroups(net, *bob);
  PeerGroup g = ok(bobGroups.open(key));
  EXPECT_EQ(g.id, id);
  EXPECT_EQ(ok(bobGroups.title(g)), "Les nouveaux");
  // The account administers it; bob and carol are full members, dave (no profile key) is invited.
  EXPECT_EQ(g.members, (std::vector<UUID>{phone->aci(), bob->aci(), carol->aci()}));
  ASSERT_GE(g.state.members_size(), 1);
  EXPECT_EQ(g.state.members(0).role(), signalgroups::Member::ADMINISTRATOR);
  ASSERT_EQ(g.state.memberspendingprofilekey_size(), 1);
  sardeq::UUIDCiphertext invited{};
  const std::string& invitedId = g.state.memberspendingprofilekey(0).member().userid();
  ASSERT_EQ(invitedId.size(), invited.size());
  std::copy(invitedId.begin(), invitedId.end(), invited.begin());
  EXPECT_EQ(ok(sardeq::DecryptServiceID(g.params, invited)).UUID, dave->aci());
  // Carol and dave got the announcement too.
  for (TestPeer* p : {carol.get(), dave.get()}) {
    auto got = awaitContent(*p, [](const Received& r) { return r.content->datamessage().has_groupv2(); });
    ASSERT_TRUE(got) << p->aci().String() << " got no announcement";
    EXPECT_EQ(got->content->datamessage().groupv2().masterkey(), context.masterkey());
  }

  // Bob writes to the group: the host sees it in the group.
  ASSERT_FALSE(bobGroups.send(g, testnet::textMessage("merci pour le groupe", 1'765'000'001'000)));
  auto shown = messageInHistory(id, [](const json& m) { return m["text"] == "merci pour le groupe"; });
  ASSERT_TRUE(shown) << "bob's message did not reach the group";
  EXPECT_EQ((*shown)["from_me"], false);

  // And the host answers in the new group: one multi-recipient send to its full members.
  const size_t multiBefore = seen().multi.size();
  ASSERT_EQ(sendText(id, "bienvenue", "c1")["ok"], true);
  expectGroupText(*bob, g, "bienvenue");
  expectGroupText(*carol, g, "bienvenue");
  EXPECT_EQ(seen().multi.size(), multiBefore + 1);
}

}  // namespace
}  // namespace brimsel::testing
