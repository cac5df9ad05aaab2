// brimsel-signal and groups, against the test network: a group that another account made with the
// account in it shows in the list with its title and members, and its messages, edits, reactions
// and changes (a new title, a new member) reach the host; an entry of the group that does not
// decrypt leaves the rest of the group readable and writable.
#include <sqlite3.h>

#include <functional>
#include <thread>

#include "signal_groups_fixture.h"

namespace brimsel::testing {
namespace {

class SignalGroupsE2E : public SignalGroupsFixture {
 protected:
  signalservice::Content groupUpdate(uint64_t ts) {
    signalservice::Content c;
    c.mutable_datamessage()->set_timestamp(ts);
    return c;
  }
  // The members the program keeps for a conversation (the list shows only the named ones).
  std::vector<std::string> storedMembers(const std::string& id) {
    sqlite3* h = nullptr;
    std::vector<std::string> out;
    const std::string db = tmp.path("data") + "/signal/signal.db";
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT data FROM brimsel_conv WHERE id = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(st, 0));
        const json j = json::parse(std::string(data, static_cast<size_t>(sqlite3_column_bytes(st, 0))), nullptr, false);
        if (j.is_object() && j.contains("members")) out = j["members"].get<std::vector<std::string>>();
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  bool awaitMembers(const std::string& id, const std::vector<UUID>& members) {
    std::vector<std::string> want;
    for (const auto& m : members) want.push_back(m.String());
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (storedMembers(id) == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "members: " << json(storedMembers(id)).dump();
    return false;
  }
};

TEST_F(SignalGroupsE2E, APeersGroupWithItsMessagesEditsReactionsAndChangesReachesTheHost) {
  PeerGroup g = ok(groups.create("Les amis", {{phone->aci(), phone->account().profileKey}}));
  const uint64_t ts = 1'765'000'000'000;
  ASSERT_FALSE(groups.send(g, testnet::textMessage("salut le groupe", ts)));

  auto listed = conversationInList(g.id, [](const json& item) { return item["name"] == "Les amis"; });
  ASSERT_TRUE(listed) << "the group is not in the list with its title";
  EXPECT_EQ((*listed)["group"], true);
  EXPECT_TRUE(awaitMembers(g.id, {alice->aci(), phone->aci()}));
  EXPECT_TRUE(messageInHistory(g.id, [](const json& m) { return m["text"] == "salut le groupe"; }));

  // An edit and a reaction of that message.
  ASSERT_FALSE(groups.send(g, testnet::editMessage(ts, "salut tout le monde", ts + 1000)));
  signalservice::Content reaction;
  reaction.mutable_datamessage()->set_timestamp(ts + 2000);
  auto* r = reaction.mutable_datamessage()->mutable_reaction();
  r->set_emoji("👍");
  r->set_targetauthoraci(alice->aci().String());
  r->set_targetsenttimestamp(ts);
  ASSERT_FALSE(groups.send(g, reaction));
  EXPECT_TRUE(messageInHistory(g.id, [](const json& m) {
    return m["text"] == "salut tout le monde" && m.contains("reactions") && !m["reactions"].empty() &&
           m["reactions"][0]["emoji"] == "👍";
  })) << "the edit and the reaction did not reach the message";

  // A new title, then a new member, each announced with the group's new revision.
  ASSERT_FALSE(groups.setTitle(g, "Les vrais amis"));
  ASSERT_FALSE(groups.send(g, groupUpdate(ts + 3000)));
  EXPECT_TRUE(conversationInList(g.id, [](const json& item) { return item["name"] == "Les vrais amis"; }))
      << "the new title did not reach the list";
  ASSERT_FALSE(groups.addMember(g, {carol->aci(), carol->profileKey()}));
  ASSERT_FALSE(groups.send(g, groupUpdate(ts + 4000)));
  EXPECT_TRUE(awaitMembers(g.id, {alice->aci(), phone->aci(), carol->aci()}));
}

// An entry in the group's state that nobody can decrypt (one the server took without a proof over
// it, or a hostile server's): its tag is right and its masked half is a valid point that opens to no
// identifier of this group, here another member's. The program leaves that entry out (and keeps a
// member whose profile key alone does not decrypt), and the group still lists with its title and the
// other members, shows a peer's message, and takes a send from the host.
TEST_F(SignalGroupsE2E, AMemberEntryThatDoesNotDecryptIsLeftOutAndTheGroupStaysUsable) {
  auto dave = ok(TestPeer::create(net));
  PeerGroup g = ok(groups.create("Les amis", {{phone->aci(), phone->account().profileKey},
                                              {carol->aci(), carol->profileKey()},
                                              {dave->aci(), dave->profileKey()}}));
  ASSERT_EQ(g.state.members_size(), 4);
  auto garble = [](std::string& c) {
    for (size_t i = c.size() - 32; i < c.size(); ++i) c[i] = static_cast<char>(c[i] ^ 0x5a);
  };
  signalgroups::Group state = g.state;
  // Carol's entry takes the masked half of the first member's.
  std::string& carol = *state.mutable_members(2)->mutable_userid();
  const std::string& first = state.members(0).userid();
  ASSERT_EQ(carol.size(), first.size());
  carol.replace(carol.size() - 32, 32, first, first.size() - 32, 32);
  garble(*state.mutable_members(3)->mutable_profilekey());  // dave's profile key
  state.set_version(state.version() + 1);
  ASSERT_TRUE(net.replaceGroupState(g.publicParams, state));
  g.state = state;

  const uint64_t ts = 1'765'000'000'000;
  ASSERT_FALSE(groups.send(g, testnet::textMessage("salut le groupe", ts)));
  auto listed = conversationInList(g.id, [](const json& item) { return item["name"] == "Les amis"; });
  ASSERT_TRUE(listed) << "the group is not in the list with its title";
  EXPECT_EQ((*listed)["group"], true);
  EXPECT_TRUE(awaitMembers(g.id, {alice->aci(), phone->aci(), dave->aci()}));
  EXPECT_TRUE(messageInHistory(g.id, [](const json& m) { return m["text"] == "salut le groupe"; }));
  EXPECT_GE(logCount("Leaving out a group entry that does not decrypt"), 1u);
  EXPECT_EQ(logCount("failed to decrypt group"), 0u);

  // The host's text reaches the members left, marked with the group.
  bridge->send(json{{"cmd", "send"}, {"conv", g.id}, {"text", "bonjour le groupe"}, {"tmp_id", "g1"}}.dump());
  auto sent = waitFor("sent", [](const json& e) { return e["tmp_id"] == "g1"; }, 60s);
  ASSERT_TRUE(sent) << "no answer to the send";
  EXPECT_EQ((*sent)["ok"], true) << sent->dump();
  for (TestPeer* member : {alice.get(), dave.get()}) {
    auto got = awaitContent(*member, [](const Received& r) { return r.content->datamessage().body() == "bonjour le groupe"; });
    ASSERT_TRUE(got) << "the text did not reach " << member->aci().String();
    const auto& context = got->content->datamessage().groupv2();
    EXPECT_EQ(context.masterkey(), std::string(g.masterKey.begin(), g.masterKey.end()));
    EXPECT_EQ(context.revision(), g.revision());
  }
}

}  // namespace
}  // namespace brimsel::testing
