// What the bridge refreshes after connecting: account, own profile, contacts, groups and their
// schedule.
#include "orvane_fixture.h"

namespace brimsel::bridge::testing {
namespace {

using talvex::types::GroupMember;

// Two distinct group identifiers, each 43 letters and a trailing '='.
const std::string kGroupA = std::string(43, 'A') + "=";
const std::string kGroupB = std::string(43, 'B') + "=";
const UUID kCarol = uuidOf("0b0c8b2c-3333-4a4a-9c1c-2f0d8e110003");

// Empty arguments leave the field empty, which the tests use to choose which name sources exist.
Recipient person(const UUID& aci, std::string contactName = "", std::string profileName = "",
                 std::string e164 = "") {
  Recipient r;
  r.ACI = aci;
  r.ContactName = std::move(contactName);
  r.Profile.Name = std::move(profileName);
  r.E164 = std::move(e164);
  return r;
}

Group group(const std::string& id, const std::string& title, std::vector<UUID> members,
            uint32_t revision = 1) {
  Group g;
  g.GroupIdentifier = id;
  g.Title = title;
  g.Revision = revision;
  // Each UUID becomes one member, in the given order.
  for (const auto& m : members) g.Members.push_back(GroupMember{m});
  return g;
}

class RefreshTest : public OrvaneTest {
 protected:
  void knowGroup(const std::string& id) {
    // Writes straight into the client store's group table for Alice, which is how a group becomes
    // known without a read; the id is spliced into the SQL text, so only plain identifiers belong
    // here.
    execSql("INSERT INTO talvex_groups (account_id, group_identifier, master_key) VALUES ('" +
            kAlice.String() + "', '" + id + "', 'key')");
  }
  std::vector<std::string> reads(const std::shared_ptr<FakeClient>& c) {
    // The ids the fake client was asked to read, in call order, so repeats show up.
    return c->calls().groupReads;
  }
  // Connects Alice's device and reports the connection up.
  std::shared_ptr<FakeClient> connectReady(bool masterKey,
                                           const std::vector<std::string>& groups = {}) {
    auto d = deviceData(kAlice);
    // A 32-byte master key is what enables the storage sync; without it storageSyncs stays 0.
    if (masterKey) d.MasterKey = Bytes(32, 7);
    storeDevice(d);
    for (const auto& g : groups) knowGroup(g);
    auto c = startConnected();
    if (!c) return c;
    // Pushing Connected is what moves the bridge to "ready" and starts the refresh.
    c->push(SignalConnectionEvent::Connected);
    EXPECT_TRUE(awaitState("ready"));
    return c;
  }
  // Waits until the schedule sleeps again (beside the list loop).
  void awaitSchedule() { ASSERT_TRUE(clock_->awaitWaiters(2)); }
};

TEST_F(RefreshTest, AfterConnectRefreshesAccountContactsAndGroupsOnSchedule) {
  // configure sets what each fake client answers: contacts by ACI, the full contact list and the
  // groups.
  factory_->configure = [](FakeClient& c) {
    c.contactsByACI[kAlice] = person(kAlice, "", "Alice Profil", "+33600000001");
    c.allContacts = {person(kBob, "Bob Carnet", "Bob Profil", "+33600000002"),
                     person(UUID{}, "Personne")};
    c.groups[kGroupA] = group(kGroupA, "Famille", {kAlice, kBob}, 3);
    c.groups[kGroupB] = group(kGroupB, "Club", {kAlice, kCarol}, 1);
    c.contactsByACI[kCarol] = person(kCarol, "", "Carol");
  };
  auto c = connectReady(true, {kGroupA});
  ASSERT_TRUE(c);
  // Only group A is known when the first sync runs, so exactly one group is read.
  ASSERT_TRUE(waitUntil([&] { return reads(c).size() == 1; }));
  awaitSchedule();  // the first sync is over
  EXPECT_EQ(reads(c), std::vector<std::string>{kGroupA});
  EXPECT_EQ(c->calls().storageSyncs, 1);

  // The account's own profile gives its name.
  ASSERT_TRUE(waitUntil([&] {
    auto acc = named("account");
    return !acc.empty() && acc.back()["name"] == "Alice Profil";
  }));
  {
    std::lock_guard lock(o_->mu);
    EXPECT_EQ(o_->myName, "Alice Profil");
    EXPECT_EQ(o_->contacts[kBob.String()].Name, "Bob Carnet");
    EXPECT_EQ(o_->contacts[kBob.String()].Number, "+33600000002");
    // The contact with the empty UUID never reached the cache.
    EXPECT_EQ(o_->contacts.count(UUID{}.String()), 0u);
    const convState& a = o_->convs[kGroupA];
    EXPECT_TRUE(a.Group);
    EXPECT_EQ(a.Name, "Famille");
    EXPECT_EQ(a.Revision, 3u);
    EXPECT_EQ(a.Members, (std::vector<std::string>{kAlice.String(), kBob.String()}));
    EXPECT_FALSE(a.ReadOnly);
    // Found for the first time: read up to now.
    EXPECT_EQ(a.LastActivity, clock_->unixMillis());
    EXPECT_EQ(a.ReadWM, clock_->unixMillis());
  }
  // Only group A has a conversation row so far; group B is not yet known.
  EXPECT_EQ(rows("brimsel_conv"), 1);
  EXPECT_TRUE(log_->contains("groupes synchronisés"));

  // A group learnt meanwhile is read after 20 s; the known one is skipped.
  knowGroup(kGroupB);
  // 19 s is short of the 20 s wait, so no second read; one more second crosses it and only the
  // newly known group B is read.
  clock_->advance(19s);
  EXPECT_EQ(reads(c).size(), 1u);
  clock_->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return reads(c).size() == 2; }));
  EXPECT_EQ(reads(c)[1], kGroupB);
  // Carol has no name yet: her profile is fetched.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(o_->mu);
    return o_->contacts[kCarol.String()].Name == "Carol";
  }));

  // At 60 s and 180 s nothing is new.
  awaitSchedule();
  // After the 20 s step come waits of 60 s and then 180 s; with no new group known, neither reads
  // anything.
  clock_->advance(60s);
  awaitSchedule();
  clock_->advance(180s);
  awaitSchedule();
  EXPECT_EQ(reads(c).size(), 2u);

  // Then every 6 hours, every group.
  clock_->advance(6h);
  // The 6 h step rereads both known groups, taking the reads from 2 to 4, then from 4 to 6.
  ASSERT_TRUE(waitUntil([&] { return reads(c).size() == 4; }));
  awaitSchedule();
  clock_->advance(6h);
  ASSERT_TRUE(waitUntil([&] { return reads(c).size() == 6; }));

  // Dropping the client ends the schedule.
  awaitSchedule();
  o_->disconnect();
  // After disconnect only the list loop still waits on the clock, so the two 6 h steps below wake
  // no schedule and trigger no read.
  ASSERT_TRUE(waitUntil([&] { return clock_->waiters() == 1; }));
  clock_->advance(6h);
  clock_->advance(6h);
  EXPECT_EQ(reads(c).size(), 6u);
}

TEST_F(RefreshTest, WithoutMasterKeyThereIsNoStorageSync) {
  // No master key is stored for this device.
  factory_->configure = [](FakeClient& c) { c.allContacts = {person(kBob, "Bob")}; };
  auto c = connectReady(false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(o_->mu);
    return o_->contacts.count(kBob.String()) == 1;
  }));
  // The contact refresh ran, yet storageSyncs stays 0.
  EXPECT_EQ(c->calls().storageSyncs, 0);
}

TEST_F(RefreshTest, ReplacingTheClientStopsTheEarlyGroupSyncs) {
  factory_->configure = [](FakeClient& c) { c.groups[kGroupA] = group(kGroupA, "A", {kAlice}); };
  auto c = connectReady(false, {kGroupA});
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitUntil([&] { return reads(c).size() == 1; }));
  knowGroup(kGroupB);
  awaitSchedule();
  // A newer client takes over during the 20-second wait.
  o_->disconnect();
  // This start makes the second client; the first one's pending schedule must see it is no longer
  // current.
  task([o = o_] { o->start(); });
  ASSERT_TRUE(waitUntil([&] { return factory_->clients().size() == 2; }));
  // Both the 20 s and the 60 s steps pass, yet group B is never read through the first client.
  clock_->advance(20s);
  clock_->advance(60s);
  EXPECT_EQ(reads(c).size(), 1u);
}

TEST_F(RefreshTest, FailedOwnProfileStillReportsTheAccount) {
  // Every contact lookup fails, Alice's own included.
  factory_->configure = [](FakeClient& c) { c.contactError = newError("profile fetch failed"); };
  auto c = connectReady(false);
  ASSERT_TRUE(c);
  // Waits for a second account event; the last one carries the device's number from deviceData as
  // the name.
  ASSERT_TRUE(waitUntil([&] { return count("account") >= 2; }));
  EXPECT_EQ(named("account").back()["name"], "+33612345678");
  // The failed lookup of the account's own profile is logged.
  EXPECT_TRUE(log_->contains("mon profil"));
}

TEST_F(RefreshTest, OwnNameFallsBackToTheNumbers) {
  // No profile name: the record's number, then the device's number.
  factory_->configure = [](FakeClient& c) {
    // The contact name is set but not used for the own name; with an empty profile name the
    // record's E164 comes before the device's number.
    c.contactsByACI[kAlice] = person(kAlice, "Ignored Contact Name", "", "+33699999999");
  };
  auto c = connectReady(false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitUntil([&] {
    auto acc = named("account");
    return !acc.empty() && acc.back()["name"] == "+33699999999";
  }));
}

TEST_F(RefreshTest, ContactUpdatesNeverEraseWithEmptyValues) {
  const std::string key = kBob.String();
  // Copies the cached entry under o_->mu; operator[] creates an empty one if none exists.
  auto cached = [&] {
    std::lock_guard lock(o_->mu);
    return o_->contacts[key];
  };
  Recipient r = person(kBob, "Bob", "", "+331");
  r.Profile.AvatarPath = "profiles/abc";
  r.ContactAvatar.Hash = "h1";
  // Name from the contact name, avatar path from the profile, hash from the contact avatar; one
  // contact row is written.
  o_->updateContact(r);
  EXPECT_EQ(cached().Name, "Bob");
  EXPECT_EQ(cached().Avatar, "profiles/abc");
  EXPECT_EQ(cached().AvatarHash, "h1");
  EXPECT_EQ(rows("brimsel_contact"), 1);

  // A nickname of spaces gives an empty name: nothing further is tried, nothing changes.
  Recipient spaces = person(kBob, "Robert");
  // Trims to empty, and an empty nickname still wins over "Robert".
  spaces.Nickname = "   ";
  o_->updateContact(spaces);
  EXPECT_EQ(cached().Name, "Bob");

  // Empty values leave what is cached.
  o_->updateContact(person(kBob));
  EXPECT_EQ(cached().Number, "+331");
  EXPECT_EQ(cached().Avatar, "profiles/abc");

  // The nickname wins, trimmed; "clear" removes the avatar path.
  Recipient nick = person(kBob, "Robert", "Bobby P");
  nick.Nickname = "  Bobinou ";
  // "clear" empties the cached avatar path instead of storing the word.
  nick.Profile.AvatarPath = "clear";
  o_->updateContact(nick);
  EXPECT_EQ(cached().Name, "Bobinou");
  EXPECT_EQ(cached().Avatar, "");
  // The hash survives because this record carries none.
  EXPECT_EQ(cached().AvatarHash, "h1");

  std::lock_guard lock(o_->mu);
  // At least one of the updates above set listDirty.
  EXPECT_TRUE(o_->listDirty);
}

TEST_F(RefreshTest, DisplayNameOrder) {
  Recipient r;
  // The order is nickname, contact name, profile name, then E164, each trimmed; a nickname that
  // trims to nothing gives "" without falling back (last check).
  EXPECT_EQ(contactNameOf(r), "");
  r.E164 = "+33 6";
  EXPECT_EQ(contactNameOf(r), "+33 6");
  r.Profile.Name = " Profil ";
  EXPECT_EQ(contactNameOf(r), "Profil");
  r.ContactName = "Carnet";
  EXPECT_EQ(contactNameOf(r), "Carnet");
  r.Nickname = "Surnom";
  EXPECT_EQ(contactNameOf(r), "Surnom");
  r.Nickname = "\t ";
  EXPECT_EQ(contactNameOf(r), "");
}

TEST_F(RefreshTest, GroupsLeftOrTerminatedAreReadOnly) {
  storeDevice(deviceData(kAlice));
  auto c = startConnected();
  ASSERT_TRUE(c);
  std::vector<std::string> removed;
  o_->hooks.removeAvatar = [&](const std::string& key) { removed.push_back(key); };
  {
    std::lock_guard lock(c->mutex());
    // Alice is not a member of group A, so the account has left it.
    c->groups[kGroupA] = group(kGroupA, "Partis", {kBob}, 5);  // the account left
    c->groups[kGroupB] = group(kGroupB, "Fini", {kAlice, kBob}, 2);
    c->groups[kGroupB].Terminated = true;
    c->groups[kGroupB].AvatarPath = "groups/avatar1";
  }
  // refreshGroup is true when the client has the group and false for an id it does not know.
  EXPECT_TRUE(o_->refreshGroup(o_->ctx, c, kGroupA, 0));
  EXPECT_TRUE(o_->refreshGroup(o_->ctx, c, kGroupB, 0));
  EXPECT_FALSE(o_->refreshGroup(o_->ctx, c, "unknown", 0));
  {
    std::lock_guard lock(o_->mu);
    EXPECT_TRUE(o_->convs[kGroupA].ReadOnly);
    EXPECT_TRUE(o_->convs[kGroupB].ReadOnly);
    EXPECT_EQ(o_->convs[kGroupB].Avatar, "groups/avatar1");
    // A cached state keeps its higher revision and its times.
    o_->convs[kGroupA].Revision = 9;
    o_->convs[kGroupA].LastActivity = 1;
  }
  // Group B's avatar change removed the old one under the key "fil:" plus its id; group A has no
  // avatar, so no removal.
  EXPECT_EQ(removed, std::vector<std::string>{"fil:" + kGroupB});
  // Refreshing again keeps the cached revision 9 over the client's 5, and the cached LastActivity.
  EXPECT_TRUE(o_->refreshGroup(o_->ctx, c, kGroupA, 0));
  std::lock_guard lock(o_->mu);
  EXPECT_EQ(o_->convs[kGroupA].Revision, 9u);
  EXPECT_EQ(o_->convs[kGroupA].LastActivity, 1);
  EXPECT_EQ(removed.size(), 1u);  // the avatar did not change
}

TEST_F(RefreshTest, UnknownNamesAreFetchedOneByOne) {
  storeDevice(deviceData(kAlice));
  auto c = startConnected();
  ASSERT_TRUE(c);
  {
    std::lock_guard lock(c->mutex());
    c->contactsByACI[kCarol] = person(kCarol, "", "Carol");
  }
  {
    std::lock_guard lock(o_->mu);
    o_->contacts[kBob.String()].Name = "Bob";
  }
  // Names are looked up one call per id, in list order.
  o_->fetchUnknownNames({kBob.String(), "not-a-uuid", kCarol.String(), kAlice.String()});
  // Bob has a name and the text that is not a UUID is skipped; Alice's lookup finds nothing.
  EXPECT_EQ(c->calls().contactLookups, (std::vector<UUID>{kCarol, kAlice}));
  std::lock_guard lock(o_->mu);
  // The fetched profile name is cached for Carol.
  EXPECT_EQ(o_->contacts[kCarol.String()].Name, "Carol");
}

}  // namespace
}  // namespace brimsel::bridge::testing
