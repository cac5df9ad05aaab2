// The conversation list records, the 2-second list loop, and the host records of messages.
#include "orvane_fixture.h"

namespace brimsel::bridge::testing {
namespace {

// A 44-character id ending in "=", which parseConv treats as a group id (see
// ParseConvTellsGroupsFromPeople).
const std::string kGroup = std::string(43, 'G') + "=";

class ListeTest : public OrvaneTest {
 protected:
  // Builds the list record for id under o_->mu. o_->convs[id] uses operator[], so an unknown id
  // gets a default convState inserted before convOut sees it.
  Conversation out(const std::string& id) {
    std::lock_guard lock(o_->mu);
    return o_->convOut(id, o_->convs[id]);
  }
  // Replaces the whole contact entry, so a call with only a name also clears any number stored
  // before (the default is "").
  void setContact(const UUID& id, const std::string& name, const std::string& number = "") {
    std::lock_guard lock(o_->mu);
    o_->contacts[id.String()] = contact{name, number};
  }
};

// When the id equals o_->me, the record uses the fixed self text for name and member, although a
// contact with a number exists.
TEST_F(ListeTest, ConversationWithOneselfIsANoteToSelf) {
  {
    std::lock_guard lock(o_->mu);
    o_->me = kAlice;
    o_->convs[kAlice.String()] = convState{.Members = {kAlice.String()}, .LastTime = 5};
    o_->contacts[kAlice.String()] = contact{"", "+33600000001"};
  }
  const Conversation c = out(kAlice.String());
  EXPECT_EQ(c.Name, "Note à moi-même");
  EXPECT_EQ(c.Members, std::vector<std::string>{"Note à moi-même"});
  EXPECT_EQ(c.Number, "");  // never for the account itself
}

TEST_F(ListeTest, NamesAndMembersOfConversations) {
  {
    std::lock_guard lock(o_->mu);
    o_->me = kAlice;
    // The members include the account itself (Alice), yet the expected name below lists only Bob.
    o_->convs[kGroup] = convState{.Group = true, .Members = {kAlice.String(), kBob.String()}};
    // Member "x" has no contact, so no name can be found for this group.
    o_->convs["anon"] = convState{.Group = true, .Members = {"x"}};
    // A stored name on the conversation, used when the contact gives none.
    o_->convs[kBob.String()] = convState{.Name = "Nom gardé", .Members = {kBob.String()}};
  }
  // A group without title takes its members' names (not the account's).
  setContact(kAlice, "Alice");
  setContact(kBob, "Bob", "+33600000002");
  Conversation g = out(kGroup);
  EXPECT_EQ(g.Name, "Bob");
  EXPECT_EQ(g.Members, std::vector<std::string>{"Bob"});
  EXPECT_EQ(g.Number, "");
  // Nobody named: "Conversation Signal", no members.
  Conversation anon = out("anon");
  EXPECT_EQ(anon.Name, "Conversation Signal");
  EXPECT_TRUE(anon.Members.empty());
  // Members must serialise as an empty JSON array, not be left out of the output.
  EXPECT_EQ(toJson(anon).find("\"members\":[]") != std::string::npos, true);
  // A person: the contact's name, with the number.
  Conversation p = out(kBob.String());
  EXPECT_EQ(p.Name, "Bob");
  EXPECT_EQ(p.Number, "+33600000002");
  // With the contact name now empty, both Name and Members fall back to the stored "Nom gardé",
  // and the number set earlier is gone too.
  setContact(kBob, "");
  EXPECT_EQ(out(kBob.String()).Name, "Nom gardé");
  EXPECT_EQ(out(kBob.String()).Members, std::vector<std::string>{"Nom gardé"});
}

TEST_F(ListeTest, UnreadAndTime) {
  {
    std::lock_guard lock(o_->mu);
    // "a" is unread because its read watermark 10 is below the last message time 20. Its Time is
    // 50, taken from LastActivity rather than LastTime 20.
    o_->convs["a"] = convState{.LastActivity = 50, .ReadWM = 10, .LastText = "t", .LastTime = 20};
    // The watermark equals the last message time (20 and 20), so the conversation counts as read.
    o_->convs["b"] = convState{.ReadWM = 20, .LastTime = 20};
    // The last message came from the account, so it is not unread even with ReadWM 0 below
    // LastTime 90.
    o_->convs["c"] = convState{.LastFromMe = true, .LastTime = 90};
  }
  EXPECT_TRUE(out("a").Unread);
  EXPECT_EQ(out("a").Time, 50);
  EXPECT_FALSE(out("b").Unread);
  EXPECT_FALSE(out("c").Unread);
  EXPECT_EQ(out("c").Time, 90);
}

TEST_F(ListeTest, ListLoopSendsOnlyWhenDirtyAndReady) {
  {
    std::lock_guard lock(o_->mu);
    o_->convs["a"] = convState{.LastTime = 20};
    // Dirty but not ready: the loop must keep waiting.
    o_->listDirty = true;
  }
  // Not ready: nothing, however often it ticks.
  for (int i = 0; i < 3; ++i) {
    // Waits until the loop sleeps on the fake clock, so each 2-second advance wakes exactly one
    // pass.
    ASSERT_TRUE(clock_->awaitWaiters(1));
    clock_->advance(2s);
  }
  // Waiting for the loop to sleep again makes sure the last pass has finished before the count is
  // read.
  ASSERT_TRUE(clock_->awaitWaiters(1));
  EXPECT_EQ(count("conversations"), 0u);
  {
    std::lock_guard lock(o_->mu);
    o_->ready = true;
    // archiveWanted makes the same pass also send a second list for the "archive" folder.
    o_->archiveWanted = true;
  }
  clock_->advance(2s);
  ASSERT_TRUE(awaitCount("conversations", 2));
  auto lists = named("conversations");
  EXPECT_EQ(lists[0]["items"].size(), 1u);
  // The main list carries no folder key; only the archive list names its folder.
  EXPECT_FALSE(lists[0].contains("folder"));
  EXPECT_EQ(lists[1], (json{{"ev", "conversations"}, {"folder", "archive"}, {"items", json::array()}}));
  {
    std::lock_guard lock(o_->mu);
    // A pass that sends clears the dirty flag, which is what keeps the next ticks silent.
    EXPECT_FALSE(o_->listDirty);
  }
  // Clean again: the next ticks send nothing.
  ASSERT_TRUE(clock_->awaitWaiters(1));
  clock_->advance(2s);
  ASSERT_TRUE(clock_->awaitWaiters(1));
  EXPECT_EQ(count("conversations"), 2u);
}

TEST_F(ListeTest, ListCountOnlyGrowsAndPicturesFollowTheList) {
  std::mutex mu;
  std::vector<std::vector<std::string>> pictures;
  o_->hooks.listPictures = [&](std::vector<std::string> ids) {
    std::lock_guard lock(mu);
    pictures.push_back(std::move(ids));
  };
  {
    std::lock_guard lock(o_->mu);
    // Five conversations with LastTime 1 to 5, so newest first gives c5, c4, c3 and so on.
    for (int i = 1; i <= 5; ++i) o_->convs["c" + std::to_string(i)] = convState{.LastTime = i};
  }
  // The counts 80, then 2, then 3: listCount keeps the largest seen (80), but each call's own list
  // uses that call's count, as the 2 items below show.
  o_->listConversations(80, false);
  o_->listConversations(2, false);
  // The true argument sets archiveWanted, and it stays set after the call.
  o_->listConversations(3, true);
  {
    std::lock_guard lock(o_->mu);
    EXPECT_EQ(o_->listCount, 80);
    EXPECT_TRUE(o_->archiveWanted);
  }
  auto lists = named("conversations");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[1]["items"].size(), 2u);
  EXPECT_EQ(lists[1]["items"][0]["id"], "c5");
  // Polls for three hook calls, one per listConversations call, because the hook may run after the
  // calls return.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return pictures.size() == 3;
  }));
  std::lock_guard lock(mu);
  // One hook call carries exactly the ids of the 2-item list, in list order.
  EXPECT_TRUE(std::count(pictures.begin(), pictures.end(), std::vector<std::string>{"c5", "c4"}));
}

TEST_F(ListeTest, MessageRecordsNameSendersReactorsAndReaders) {
  std::vector<std::string> noted;
  // Records every id that msgOut reports through noteAuthor.
  o_->hooks.noteAuthor = [&](const std::string& id) { noted.push_back(id); };
  setContact(kBob, "Bob");
  {
    std::lock_guard lock(o_->mu);
    o_->me = kAlice;
  }
  msgRow row;
  row.ID = kBob.String() + "|5";
  row.Conv = kGroup;
  // A stale sender name that msgOut must replace with the contact's current name.
  row.Sender = "ancien nom";
  row.SenderID = kBob.String();
  row.Time = 5;
  row.Kind = "signal";
  // The first reactor id has a contact, so "x" becomes "Bob". The second id has none, so its
  // stored name "gardé" stays.
  row.Reactions = {Reaction{"👍", "x", false, kBob.String()},
                   Reaction{"❤", "gardé", false, "inconnu-aci"}};
  // Readers are ids: Bob maps to "Bob", and "someone", without a contact, maps to "inconnu". The
  // stored ReadBy "stale" is rebuilt from them.
  row.Readers = {kBob.String(), "someone"};
  row.ReadBy = {"stale"};

  Message m;
  {
    std::lock_guard lock(o_->mu);
    m = o_->msgOut(row);
  }
  EXPECT_EQ(m.Sender, "Bob");
  EXPECT_EQ(m.SenderID, kBob.String());
  EXPECT_EQ(m.Reactions[0].Sender, "Bob");
  EXPECT_EQ(m.Reactions[1].Sender, "gardé");
  EXPECT_EQ(m.ReadBy, (std::vector<std::string>{"Bob", "inconnu"}));
  // Only the sender's id is noted, once; the ids of reactors and readers are not.
  EXPECT_EQ(noted, std::vector<std::string>{kBob.String()});
  EXPECT_EQ(row.Reactions[0].Sender, "x");  // the row itself is left alone

  // No sender id outside groups, for system rows, or for the account's own rows.
  auto senderIdOf = [&](msgRow r) {
    std::lock_guard lock(o_->mu);
    return o_->msgOut(r).SenderID;
  };
  msgRow direct = row;
  direct.Conv = kBob.String();
  EXPECT_EQ(senderIdOf(direct), "");
  msgRow admin = row;
  admin.Kind = "admin";
  EXPECT_EQ(senderIdOf(admin), "");
  msgRow mine = row;
  // The sender is the account itself (o_->me), which counts as the account's own row just like
  // FromMe.
  mine.SenderID = kAlice.String();
  EXPECT_EQ(senderIdOf(mine), "");
  msgRow fromMe = row;
  fromMe.FromMe = true;
  EXPECT_EQ(senderIdOf(fromMe), "");
  msgRow noReaders = row;
  noReaders.Readers.clear();
  std::lock_guard lock(o_->mu);
  // With no Readers, ReadBy comes out empty even though the row still holds "stale".
  EXPECT_TRUE(o_->msgOut(noReaders).ReadBy.empty());
}

TEST_F(ListeTest, ParseConvTellsGroupsFromPeople) {
  auto g = parseConv(kGroup);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->group);
  EXPECT_EQ(g->groupID, kGroup);
  auto p = parseConv(kBob.String());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->group);
  EXPECT_EQ(p->person.UUID, kBob);
  // A "PNI:" prefix gives a service id of PNI type for the same UUID.
  auto pni = parseConv("PNI:" + kBob.String());
  ASSERT_TRUE(pni);
  EXPECT_EQ(pni->person.Type, sardeq::ServiceIDType::PNI);
  // Text that is neither a group id nor a UUID gives no result.
  EXPECT_FALSE(parseConv("bonjour"));
}

TEST_F(ListeTest, HistoryMarksWhatTheHostLoaded) {
  {
    std::lock_guard lock(o_->mu);
    o_->convs["c"] = convState{.LastTime = 1};
    o_->convs["empty"] = convState{.LastTime = 1};
  }
  // Conversation "c" holds messages at 100, 200 and 300; "empty" has none.
  for (int t : {100, 200, 300}) {
    msgRow r;
    r.ID = "a|" + std::to_string(t);
    r.Conv = "c";
    r.Time = t;
    o_->putMsg(r);
  }
  // Returns -1 when no loaded mark exists, which keeps it apart from any real time.
  auto loaded = [&](const std::string& id) {
    std::lock_guard lock(o_->mu);
    auto it = o_->loaded.find(id);
    return it == o_->loaded.end() ? int64_t(-1) : it->second;
  };
  Cmd cmd;
  cmd.Conv = "c";
  cmd.Count = 2;
  // Count 2 returns the newest two (300 and 200), and loaded records the oldest time returned,
  // 200.
  o_->messages(cmd);
  EXPECT_EQ(loaded("c"), 200);
  cmd.Before = "a|200";
  cmd.BeforeT = 200;
  // Paging before a|200 returns the message at 100, so the mark moves back to 100.
  o_->messages(cmd);
  EXPECT_EQ(loaded("c"), 100);
  cmd.Before.clear();
  cmd.BeforeT = 0;
  // The newest page again (300, 200) would give 200, but the mark is kept at the earlier 100.
  o_->messages(cmd);
  EXPECT_EQ(loaded("c"), 100);  // only ever moves earlier
  cmd.Conv = "empty";
  o_->messages(cmd);
  // With no messages, the mark is the current clock time.
  EXPECT_EQ(loaded("empty"), clock_->unixMillis());
}

}  // namespace
}  // namespace brimsel::bridge::testing
