// "new" and "create_group" against a fake client: what the user typed resolved to a conversation,
// the group handed to the server, and the French texts of every failure.
#include <gtest/gtest.h>

#include "bridge/commands.h"
#include "bridge/groupe_regles.h"
#include "orvane_fixture.h"

namespace brimsel::bridge::testing {
namespace {

using talvex::types::AccessControl;
using talvex::types::GroupMemberRole;
using talvex::types::ServiceID;

// Fixed UUIDs: kMe is the account of the test device, and kPniDan is used as a PNI throughout.
const UUID kMe = uuidOf("0b0c8b2c-0000-4a4a-9c1c-2f0d8e110000");
const UUID kCarol = uuidOf("0b0c8b2c-3333-4a4a-9c1c-2f0d8e110003");
const UUID kPniDan = uuidOf("0b0c8b2c-4444-4a4a-9c1c-2f0d8e110004");
const std::string kGroupID = std::string(43, 'G') + "=";

// ---- the text rules ----

TEST(NewChatRules, PhoneNumbersUsernamesAndE164) {
  struct Case {
    std::string typed;
    bool phone;
    bool username;
  };
  // Phone cases are checked after cleanNumber. Seven digits pass, six fail, 16 digits after "+"
  // fail, and a doubled "+" or letters fail. Username cases allow one optional "@", then a base, a
  // dot and digits. "al" is too short, one digit or ten digits fail, non-ASCII fails, a 32-letter
  // base passes and 33 fails.
  const Case cases[] = {
      {"+33 6 12-34-56-78", true, false},
      {"(415) 555.0100", true, false},
      {"1234567", true, false},
      {"123456", false, false},
      {"+1234567890123456", false, false},
      {"++1234567", false, false},
      {"06 12 34 ab 78", false, false},
      {"alice.42", false, true},
      {"@alice_B.123456789", false, true},
      {"@@alice.42", false, false},
      {"al.42", false, false},
      {"alice.4", false, false},
      {"alice.1234567890", false, false},
      {"alicé.42", false, false},
      {std::string(32, 'a') + ".01", false, true},
      {std::string(33, 'a') + ".01", false, false},
  };
  for (const auto& c : cases) {
    // Phone checks see the cleaned text, while username checks see the text as typed.
    EXPECT_EQ(isPhoneNumber(cleanNumber(c.typed)), c.phone) << c.typed;
    EXPECT_EQ(isUsername(c.typed), c.username) << c.typed;
  }
  // Only "+" and digits survive: spaces, tabs, parentheses, dashes and dots go.
  EXPECT_EQ(cleanNumber(" +33 (6) 12-34.56\t78 "), "+33612345678");
  // Ten digits get "+1" (North American), eleven digits just "+", text already with "+" is
  // unchanged, and nine digits just "+".
  EXPECT_EQ(e164Form("4155550100"), "+14155550100");
  EXPECT_EQ(e164Form("33612345678"), "+33612345678");
  EXPECT_EQ(e164Form("+4155550100"), "+4155550100");
  EXPECT_EQ(e164Form("612345678"), "+612345678");
}

TEST(NewChatRules, MemberListIsTrimmedDedupedAndBounded) {
  // Entries are trimmed, blanks dropped and duplicates removed after trimming, in first-seen
  // order: " a ", "b" and "c" stay, while "a" and "b " repeat.
  auto ok = membresGroupe({" a ", "", "b", "a", "\t", "b ", "c"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b", "c"}));

  // "a" and " a" are the same after trimming and "  " is blank, so only one person is left.
  auto one = membresGroupe({"a", " a", "  "});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "un groupe demande au moins deux personnes");

  std::vector<std::string> many;
  // Fifty distinct members is the largest accepted list; the 51st makes it fail.
  for (int i = 0; i < 50; ++i) many.push_back("m" + std::to_string(i));
  EXPECT_TRUE(membresGroupe(many));
  many.push_back("m50");
  auto tooMany = membresGroupe(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "un groupe compte au plus 50 personnes");
}

TEST(NewChatRules, GroupTitle) {
  struct Case {
    std::string name;
    std::vector<std::string> firsts;
    std::string want;
  };
  // A given name has its runs of white space, including tab and no-break space, collapsed to
  // single spaces. A blank name falls back to the first names joined with ", ", blank ones
  // skipped, or "" when there are none.
  const Case cases[] = {
      {"  Les   amis \t du\u00a0jeudi ", {"Zoé"}, "Les amis du jeudi"},
      {"", {"Alice", " ", "", " Bob "}, "Alice, Bob"},
      {" \n ", {}, ""},
      // 32 characters stay whole, 33 are cut to 31 and "…".
      {std::string(32, 'x'), {}, std::string(32, 'x')},
      {std::string(33, 'x'), {}, std::string(31, 'x') + "…"},
      // Counted in characters, not bytes; white space before the cut goes.
      {"éééééééééééééééééééééééééééééé  abcdef", {}, "éééééééééééééééééééééééééééééé…"},
      {"", {"Alexandre", "Bénédicte", "Christophe", "Dominique"},
       "Alexandre, Bénédicte, Christoph…"},
  };
  // The limit is 32 characters. Longer titles keep 31 and add "…", and white space before the cut
  // is dropped: 30 "é" plus a space keep only the 30 "é". In the last case, "Alexandre, " is 11,
  // "Bénédicte, " 22 and "Christoph" 31.
  for (const auto& c : cases) EXPECT_EQ(nomGroupe(c.name, c.firsts, 32), c.want) << c.name;
  // Returns the text up to the first space, or all of it when there is none.
  EXPECT_EQ(firstWord("Alice Martin"), "Alice");
  EXPECT_EQ(firstWord("Zoé"), "Zoé");
  EXPECT_EQ(firstWord(""), "");
}

// ---- a client with a directory ----

class DirectoryClient : public FakeClient {
 public:
  using FakeClient::FakeClient;

  // Contacts by E.164 number; a number not listed gives an empty optional, not an error.
  std::map<std::string, Recipient> byE164;
  // When set, this makes ContactByE164 fail after the lookup is recorded; the other Error fields
  // do the same for their calls.
  Error e164Error;
  // The discovery answer, keyed by the number as an integer without "+" (for example 14155550100).
  talvex::types::ContactDiscoveryResponse cds;
  Error cdsError;
  // An unknown username resolves to a default ServiceID{}, which the bridge reports as not found.
  std::map<std::string, ServiceID> usernames;
  Error usernameError;
  Error prepareError;
  Error createError;
  std::optional<Group> createdAnswer;  // what CreateGroup answers (the group itself when none)

  // Each call's argument is recorded, so tests can check which normalised forms reached the
  // client.
  std::vector<std::string> e164Lookups;
  std::vector<std::vector<uint64_t>> phoneLookups;
  std::vector<std::string> usernameLookups;
  std::vector<std::string> e164Updates;
  std::vector<Group> createdGroups;

  Result<std::optional<Recipient>> ContactByE164(const Context&, const std::string& e164) override {
    e164Lookups.push_back(e164);
    if (e164Error) return std::unexpected(e164Error);
    auto it = byE164.find(e164);
    if (it == byE164.end()) return std::optional<Recipient>();
    return std::optional<Recipient>(it->second);
  }
  Result<talvex::types::ContactDiscoveryResponse> LookupPhone(
      const Context&, const std::vector<uint64_t>& numbers) override {
    phoneLookups.push_back(numbers);
    if (cdsError) return std::unexpected(cdsError);
    return cds;
  }
  Result<ServiceID> ResolveUsername(const Context&, const std::string& username) override {
    usernameLookups.push_back(username);
    if (usernameError) return std::unexpected(usernameError);
    auto it = usernames.find(username);
    // Returns ServiceID{} rather than an error for a name that is not in the map.
    return it == usernames.end() ? ServiceID{} : it->second;
  }
  Result<Recipient> UpdateRecipientE164(const Context& ctx, const UUID& aci, const UUID& pni,
                                        const std::string& e164) override {
    e164Updates.push_back(e164);
    // Records the number, then keeps the base FakeClient behaviour.
    return FakeClient::UpdateRecipientE164(ctx, aci, pni, e164);
  }
  // Fills in a fixed master key and kGroupID, so every group that gets past preparation has
  // kGroupID.
  Result<talvex::types::SerializedGroupMasterKey> PrepareGroupCreation(Group& g) override {
    if (prepareError) return std::unexpected(prepareError);
    g.GroupMasterKey = std::string(43, 'K') + "=";
    g.GroupIdentifier = kGroupID;
    return g.GroupMasterKey;
  }
  Result<Group> CreateGroup(const Context&, const Group& g) override {
    // Records before failing, so a refused creation still counts as having reached the server.
    createdGroups.push_back(g);
    if (createError) return std::unexpected(createError);
    return createdAnswer ? *createdAnswer : g;
  }
};

class NewChatTest : public OrvaneTest {
 protected:
  // The device's ACI is kMe, and the client shares the fixture's fake clock.
  void SetUp() override {
    OrvaneTest::SetUp();
    auto device = std::make_shared<talvex::store::Device>();
    device->ACI = kMe;
    client_ = std::make_shared<DirectoryClient>(device, EventHandler{}, clock_);
    connect();
  }
  // Must follow every replacement of client_, since o_ holds its own pointer to the client.
  void connect() {
    std::lock_guard lock(o_->mu);
    o_->cli = client_;
    o_->me = kMe;
  }
  void disconnect() {
    std::lock_guard lock(o_->mu);
    o_->cli = nullptr;
  }
  void addContact(const UUID& aci, const std::string& name, const std::string& number = "") {
    std::lock_guard lock(o_->mu);
    // Stores the name and number; the two other contact fields stay empty.
    o_->contacts[aci.String()] = contact{name, number, "", ""};
  }
  Cmd cmd(const std::string& number, const std::string& text) {
    Cmd c;
    c.CmdName = "new";
    c.Number = number;
    c.Text = text;
    return c;
  }
  Cmd group(std::vector<std::string> members, const std::string& name = "") {
    Cmd c;
    c.CmdName = "create_group";
    c.Members = std::move(members);
    c.Name = name;
    return c;
  }
  // The one event the command wrote (there must be exactly one).
  json only() {
    auto evs = events();
    EXPECT_EQ(evs.size(), 1u);
    // Returns null JSON when there was no event, so the test goes on after the failed EXPECT.
    return evs.empty() ? json() : evs.back().ev;
  }

  std::shared_ptr<DirectoryClient> client_;
};

TEST_F(NewChatTest, OpensTheConversationOfWhatWasTyped) {
  const std::string alice = kAlice.String();
  struct Case {
    std::string label;
    Cmd c;
    std::function<void(DirectoryClient&)> setup;
    std::string wantID;
    std::string wantName;
  };
  // The text is used when the number is blank, and a non-blank number wins over the text
  // ("ignored"). The expected name is the contact's name, the E.164 form when only discovery knew
  // the account, or "Conversation Signal" for a bare PNI.
  std::vector<Case> cases = {
      {"ACI in upper case, number blank",
       cmd("  ", " 0B0C8B2C-1111-4A4A-9C1C-2F0D8E110001 "), nullptr, alice, "Alice"},
      {"PNI", cmd("", "PNI:" + kPniDan.String()), nullptr, "PNI:" + kPniDan.String(),
       "Conversation Signal"},
      {"username with @", cmd("", "@alice.42"),
       [](DirectoryClient& d) { d.usernames["alice.42"] = talvex::types::NewACIServiceID(kAlice); },
       alice, "Alice"},
      {"username without @", cmd("", "alice.42"),
       [](DirectoryClient& d) { d.usernames["alice.42"] = talvex::types::NewACIServiceID(kAlice); },
       alice, "Alice"},
      {"number of a known contact", cmd("+33 6 12-34-56-78", "ignored"),
       [](DirectoryClient& d) { d.byE164["+33612345678"].ACI = kAlice; }, alice, "Alice"},
      {"ten digits: North American number found by discovery", cmd("", "(415) 555-0100"),
       [](DirectoryClient& d) { d.cds[14155550100].ACI = kCarol; }, kCarol.String(),
       "+14155550100"},
      {"number known only by its PNI", cmd("", "+33 7 00 00 00 01"),
       [](DirectoryClient& d) { d.cds[33700000001].PNI = kPniDan; }, "PNI:" + kPniDan.String(),
       "+33700000001"},
      {"known contact without ACI goes on to discovery", cmd("+33612345678", ""),
       [](DirectoryClient& d) {
         // A contact that has only a PNI does not settle the lookup; discovery then supplies
         // Carol's ACI.
         d.byE164["+33612345678"].PNI = kPniDan;
         d.e164Error = Error();
         d.cds[33612345678].ACI = kCarol;
       },
       kCarol.String(), "+33612345678"},
      {"a failing contact lookup goes on to discovery", cmd("+33612345678", ""),
       [](DirectoryClient& d) {
         // A failing contact lookup is not fatal; discovery is tried next.
         d.e164Error = newError("db locked");
         d.cds[33612345678].ACI = kCarol;
       },
       kCarol.String(), "+33612345678"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Events, conversations and contacts are reset, and a fresh client on the same store is used,
    // so recorded calls start empty.
    clearEvents();
    {
      std::lock_guard lock(o_->mu);
      o_->convs.clear();
      o_->contacts.clear();
    }
    addContact(kAlice, "Alice");
    auto fresh = std::make_shared<DirectoryClient>(client_->Store(), EventHandler{}, clock_);
    client_ = fresh;
    connect();
    if (tc.setup) tc.setup(*client_);

    o_->newChat(tc.c);
    const json ev = only();
    ASSERT_EQ(ev["ev"], "conversation") << ev.dump();
    EXPECT_EQ(ev["open"], true);
    EXPECT_EQ(ev["item"]["id"], tc.wantID);
    EXPECT_EQ(ev["item"]["name"], tc.wantName);
    EXPECT_EQ(ev["item"]["group"], false);

    // A new person conversation has the id as its only member, and both activity and read
    // watermark set to now, so it does not show as unread.
    auto st = o_->conv(tc.wantID);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->Group);
    EXPECT_EQ(st->Members, std::vector<std::string>{tc.wantID});
    EXPECT_EQ(st->LastActivity, clock_->unixMillis());
    EXPECT_EQ(st->ReadWM, clock_->unixMillis());
    // An account known by its ACI is refreshed from Signal; a PNI is not.
    const bool aci = !tc.wantID.starts_with("PNI:");
    // contactLookups is counted by the FakeClient base.
    EXPECT_EQ(client_->calls().contactLookups.size(), aci ? 1u : 0u);
  }
}

TEST_F(NewChatTest, UsernameAndNumberLookupsSeeTheNormalisedForms) {
  client_->usernames["alice.42"] = talvex::types::NewACIServiceID(kAlice);
  // The "@" is dropped before the username lookup.
  o_->newChat(cmd("", "@alice.42"));
  EXPECT_EQ(client_->usernameLookups, std::vector<std::string>{"alice.42"});

  client_->cds[14155550100].ACI = kCarol;
  // "415.555.0100" cleans to ten digits. The contact lookup sees "+14155550100", and discovery
  // sees the integer 14155550100.
  o_->newChat(cmd("415.555.0100", ""));
  EXPECT_EQ(client_->e164Lookups, std::vector<std::string>{"+14155550100"});
  EXPECT_EQ(client_->phoneLookups, std::vector<std::vector<uint64_t>>{{14155550100}});
  // The number is recorded on the recipient and in the bridge's contacts.
  EXPECT_EQ(client_->e164Updates, std::vector<std::string>{"+14155550100"});
  std::lock_guard lock(o_->mu);
  EXPECT_EQ(o_->contacts[kCarol.String()].Number, "+14155550100");
}

TEST_F(NewChatTest, FailuresAreReportedInFrench) {
  struct Case {
    std::string label;
    Cmd c;
    std::function<void(DirectoryClient&)> setup;
    std::string want;  // the whole text, or its start when it ends with "…"
  };
  // An unknown username is quoted as typed, "@" included, and a failing lookup gives the same
  // text. A discovery entry with no ids counts as not on Signal, a discovery error is quoted after
  // a prefix, and a bad PNI text is checked only on its start.
  std::vector<Case> cases = {
      {"unknown username as typed", cmd("", "@bob.99"), nullptr,
       "nom d'utilisateur Signal introuvable : @bob.99"},
      {"username lookup fails", cmd("", "bob.99"),
       [](DirectoryClient& d) { d.usernameError = newError("grpc: unavailable"); },
       "nom d'utilisateur Signal introuvable : bob.99"},
      {"not on Signal", cmd("", "+33 7 00 00 00 02"), nullptr,
       "+33700000002 n'est pas sur Signal"},
      {"empty discovery entry", cmd("", "+33700000002"),
       [](DirectoryClient& d) { d.cds[33700000002] = {}; }, "+33700000002 n'est pas sur Signal"},
      {"discovery fails", cmd("", "+33700000002"),
       [](DirectoryClient& d) { d.cdsError = newError("cds down"); },
       "recherche du numéro chez Signal : cds down"},
      {"bad PNI", cmd("", "PNI:not-a-uuid"), nullptr, "identifiant invalide : …"},
      {"nil UUID", cmd("", "00000000-0000-0000-0000-000000000000"), nullptr,
       "identifiant invalide : 00000000-0000-0000-0000-000000000000"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    clearEvents();
    client_ = std::make_shared<DirectoryClient>(client_->Store(), EventHandler{}, clock_);
    connect();
    if (tc.setup) tc.setup(*client_);
    o_->newChat(tc.c);
    const json ev = only();
    EXPECT_EQ(ev["ev"], "error");
    EXPECT_EQ(ev["where"], "new");
    const std::string text = ev["text"];
    if (tc.want.ends_with("…")) {
      // "…" is three bytes in UTF-8, so the substr removes it; the text must go on past the
      // prefix.
      EXPECT_TRUE(text.starts_with(tc.want.substr(0, tc.want.size() - 3))) << text;
      EXPECT_GT(text.size(), tc.want.size());
    } else {
      EXPECT_EQ(text, tc.want);
    }
    // A failure never records a number on a recipient.
    EXPECT_TRUE(client_->e164Updates.empty());
  }
  std::lock_guard lock(o_->mu);
  // None of the failing cases left a conversation behind.
  EXPECT_TRUE(o_->convs.empty());
}

TEST_F(NewChatTest, AnythingElseRunsTheContactSearch) {
  addContact(kAlice, "Alice", "+33612345678");
  // Six digits are too short for a number, "Ali" matches no username form, and 44 "x" match no
  // other form, so all three become a contact search.
  for (const std::string& typed : std::vector<std::string>{"123456", "Ali", std::string(44, 'x')}) {
    SCOPED_TRACE(typed);
    clearEvents();
    o_->newChat(cmd("", typed));
    const json ev = only();
    EXPECT_EQ(ev["ev"], "search");
    EXPECT_EQ(ev["query"], typed);
    // Only "Ali" matches the contact's name, and the result carries her id.
    if (typed == "Ali") {
      ASSERT_EQ(ev["items"].size(), 1u);
      EXPECT_EQ(ev["items"][0]["id"], kAlice.String());
    }
  }
  // The search does not reach discovery or username lookup.
  EXPECT_TRUE(client_->phoneLookups.empty());
  EXPECT_TRUE(client_->usernameLookups.empty());
}

TEST_F(NewChatTest, CachedGroupOpensWithoutLookupAndComesBackOnTheList) {
  convState st;
  st.Group = true;
  st.Name = "Jeudi";
  // A hidden group with its own activity time and watermark, already cached.
  st.Hidden = true;
  st.LastActivity = 1000;
  st.ReadWM = 900;
  {
    std::lock_guard lock(o_->mu);
    o_->convs[kGroupID] = st;
  }
  std::vector<std::string> pictures;
  std::mutex picMu;
  o_->hooks.listPictures = [&](std::vector<std::string> ids) {
    std::lock_guard lock(picMu);
    pictures.insert(pictures.end(), ids.begin(), ids.end());
  };
  o_->newChat(cmd("", kGroupID));
  const json ev = only();
  EXPECT_EQ(ev["ev"], "conversation");
  EXPECT_EQ(ev["item"]["id"], kGroupID);
  EXPECT_EQ(ev["item"]["name"], "Jeudi");
  EXPECT_EQ(ev["item"]["group"], true);
  auto got = o_->conv(kGroupID);
  ASSERT_TRUE(got);
  // Opening the group unhides it but keeps its activity time and watermark, unlike a new person
  // conversation, which sets both to now.
  EXPECT_FALSE(got->Hidden);
  EXPECT_EQ(got->LastActivity, 1000);
  EXPECT_EQ(got->ReadWM, 900);
  // Groups are opened without any contact refresh.
  EXPECT_TRUE(client_->calls().contactLookups.empty());
  // The picture hook gets the group id; the test polls because the hook may run later.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(picMu);
    return pictures == std::vector<std::string>{kGroupID};
  }));
  // The state is stored, not only kept in memory.
  EXPECT_EQ(rows("brimsel_conv"), 1);
}

TEST_F(NewChatTest, BlankTargetDoesNothingAndNoClientIsAnError) {
  // A blank number and a blank text produce no event at all.
  o_->newChat(cmd(" ", "\t"));
  EXPECT_TRUE(events().empty());
  disconnect();
  o_->newChat(cmd("", kAlice.String()));
  const json ev = only();
  EXPECT_EQ(ev["ev"], "error");
  EXPECT_EQ(ev["where"], "new");
  EXPECT_EQ(ev["text"], "Signal n'est pas connecté");
}

TEST_F(NewChatTest, CommandTableRoutesBothCommands) {
  taskCommands().at("new")(*o_, cmd("", kBob.String()));
  // A single member is rejected, but the error still names "create_group", which shows the table
  // reached createGroup.
  taskCommands().at("create_group")(*o_, group({kAlice.String()}));
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].ev["ev"], "conversation");
  EXPECT_EQ(evs[1].ev["where"], "create_group");
}

TEST_F(NewChatTest, ProfileRefreshFailureIsIgnored) {
  // Makes the profile refresh fail; the conversation still opens.
  client_->contactError = newError("profile fetch failed");
  o_->newChat(cmd(kBob.String(), ""));
  const json ev = only();
  EXPECT_EQ(ev["ev"], "conversation");
  EXPECT_EQ(ev["item"]["id"], kBob.String());
}

// ---- create_group ----

TEST_F(NewChatTest, CreatesTheGroupWithMembersAndPendingMembers) {
  addContact(kAlice, "Alice Martin");
  // This number is known only by its PNI, so it must become a pending member.
  client_->cds[33700000001].PNI = kPniDan;
  // Putting the group in the fake lets the bridge read it back after creation; its Title and
  // Revision 1 end up in the stored state.
  client_->groups[kGroupID] = Group{};
  client_->groups[kGroupID].Title = "Alice";
  client_->groups[kGroupID].Members = {{.ACI = kMe}, {.ACI = kAlice}};
  client_->groups[kGroupID].Revision = 1;
  std::vector<std::string> pictures;
  std::mutex picMu;
  o_->hooks.listPictures = [&](std::vector<std::string> ids) {
    std::lock_guard lock(picMu);
    pictures.insert(pictures.end(), ids.begin(), ids.end());
  };

  // The third entry repeats Alice after trimming, so the group has Alice and one pending PNI.
  o_->createGroup(group({kAlice.String(), " +33 7 00 00 00 01", kAlice.String() + " "}));

  ASSERT_EQ(client_->createdGroups.size(), 1u);
  const Group& g = client_->createdGroups[0];
  // The title uses the first word of "Alice Martin"; the PNI member adds no name.
  EXPECT_EQ(g.Title, "Alice");
  ASSERT_EQ(g.Members.size(), 2u);
  // The creator comes first as administrator; the others join with the default role.
  EXPECT_EQ(g.Members[0].ACI, kMe);
  EXPECT_EQ(g.Members[0].Role, GroupMemberRole::ADMINISTRATOR);
  EXPECT_EQ(g.Members[1].ACI, kAlice);
  EXPECT_EQ(g.Members[1].Role, GroupMemberRole::DEFAULT);
  ASSERT_EQ(g.PendingMembers.size(), 1u);
  EXPECT_EQ(g.PendingMembers[0].ServiceID, talvex::types::NewPNIServiceID(kPniDan));
  EXPECT_EQ(g.PendingMembers[0].Role, GroupMemberRole::DEFAULT);
  // The pending member is invited by the account at the clock's current time.
  EXPECT_EQ(g.PendingMembers[0].AddedByUserID, kMe);
  EXPECT_EQ(g.PendingMembers[0].Timestamp, static_cast<uint64_t>(clock_->unixMillis()));
  // Members may add members, joining by invite link is impossible, and only administrators change
  // attributes.
  EXPECT_EQ(g.AccessControl.Members, AccessControl::MEMBER);
  EXPECT_EQ(g.AccessControl.AddFromInviteLink, AccessControl::UNSATISFIABLE);
  EXPECT_EQ(g.AccessControl.Attributes, AccessControl::ADMINISTRATOR);
  // This id comes from PrepareGroupCreation in the fake.
  EXPECT_EQ(g.GroupIdentifier, kGroupID);

  const json ev = only();
  ASSERT_EQ(ev["ev"], "conversation") << ev.dump();
  EXPECT_EQ(ev["open"], true);
  EXPECT_EQ(ev["item"]["id"], kGroupID);
  EXPECT_EQ(ev["item"]["group"], true);
  EXPECT_EQ(ev["item"]["name"], "Alice");
  auto st = o_->conv(kGroupID);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Group);
  EXPECT_EQ(st->Revision, 1u);
  // The stored members come from the group as read back.
  EXPECT_EQ(st->Members, (std::vector<std::string>{kMe.String(), kAlice.String()}));
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(picMu);
    return pictures == std::vector<std::string>{kGroupID};
  }));
}

TEST_F(NewChatTest, GroupTitleFromNameOrFirstNames) {
  addContact(kAlice, "Alexandre Dupont");
  addContact(kBob, "Bénédicte");
  // Carol's blank name is left out of the generated title.
  addContact(kCarol, " ");
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"  Les   amis  ", "Les amis"},
      {"", "Alexandre, Bénédicte"},
      {std::string(40, 'n'), std::string(31, 'n') + "…"},
  };
  // A 40-character name is cut to 31 plus "…" at the 32-character limit.
  for (const auto& tc : cases) {
    client_->createdGroups.clear();
    o_->createGroup(group({kAlice.String(), kBob.String(), kCarol.String()}, tc.name));
    ASSERT_EQ(client_->createdGroups.size(), 1u);
    EXPECT_EQ(client_->createdGroups[0].Title, tc.want);
  }
}

TEST_F(NewChatTest, GroupThatCannotBeReadBackKeepsTheCreatedTitle) {
  Group answer;
  answer.GroupIdentifier = kGroupID;
  answer.Title = "Titre du serveur";
  // The group as the server answers it; its title, not "Nom", is the one shown.
  client_->createdAnswer = answer;
  // No group in the fake: reading it back fails.
  o_->createGroup(group({kAlice.String(), kBob.String()}, "Nom"));
  const json ev = only();
  ASSERT_EQ(ev["ev"], "conversation") << ev.dump();
  EXPECT_EQ(ev["item"]["name"], "Titre du serveur");
  auto st = o_->conv(kGroupID);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Group);
  // Even without a read-back, the group is stored with activity set to now.
  EXPECT_EQ(st->LastActivity, clock_->unixMillis());
  // Exactly one read-back was tried, for the new group.
  EXPECT_EQ(client_->calls().groupReads, std::vector<std::string>{kGroupID});
}

TEST_F(NewChatTest, GroupFailuresCreateNothing) {
  std::vector<std::string> many;
  // Fifty-one distinct numbers, +33600000000 to +33600000050, one more than the limit.
  for (int i = 0; i < 51; ++i) many.push_back(fmt::format("+336000000{:02d}", i));
  struct Case {
    std::string label;
    std::vector<std::string> members;
    std::function<void(DirectoryClient&)> setup;
    std::string want;
    bool reachedServer;
  };
  // Bad member lists fail before preparation: groups, usernames and bad PNIs are not valid
  // members. A preparation error stops before the server; a refusal or a failed update to the
  // members fails after CreateGroup was recorded.
  std::vector<Case> cases = {
      {"one distinct member", {kAlice.String(), " " + kAlice.String()}, nullptr,
       "un groupe demande au moins deux personnes", false},
      {"51 members", many, nullptr, "un groupe compte au plus 50 personnes", false},
      {"a group as member", {kAlice.String(), kGroupID}, nullptr,
       "un groupe ne peut pas être membre d'un groupe", false},
      {"a username as member", {kAlice.String(), "@bob.42"}, nullptr,
       "identifiant Signal invalide : @bob.42", false},
      {"a bad PNI", {kAlice.String(), "PNI:nope"}, nullptr,
       "identifiant Signal invalide : PNI:nope", false},
      {"a number not on Signal", {kAlice.String(), "+33700000002"}, nullptr,
       "+33700000002 n'est pas sur Signal", false},
      {"preparation fails", {kAlice.String(), kBob.String()},
       [](DirectoryClient& d) { d.prepareError = newError("no randomness"); },
       "nouveau groupe : no randomness", false},
      {"the server refuses", {kAlice.String(), kBob.String()},
       [](DirectoryClient& d) { d.createError = newError("403 Forbidden"); },
       "nouveau groupe : 403 Forbidden", true},
      {"telling the members fails", {kAlice.String(), kBob.String()},
       [](DirectoryClient& d) {
         d.createError = newError("failed to send group update: untrusted identity");
       },
       "nouveau groupe : failed to send group update: untrusted identity", true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    clearEvents();
    client_ = std::make_shared<DirectoryClient>(client_->Store(), EventHandler{}, clock_);
    connect();
    if (tc.setup) tc.setup(*client_);
    o_->createGroup(group(tc.members));
    const json ev = only();
    EXPECT_EQ(ev["ev"], "error");
    EXPECT_EQ(ev["where"], "create_group");
    EXPECT_EQ(ev["text"], tc.want);
    // Counts whether CreateGroup was reached before the failure.
    EXPECT_EQ(client_->createdGroups.size(), tc.reachedServer ? 1u : 0u);
    // No failure leads to a read-back of the group.
    EXPECT_TRUE(client_->calls().groupReads.empty());
  }
  std::lock_guard lock(o_->mu);
  // No failing case stored a conversation.
  EXPECT_TRUE(o_->convs.empty());
}

TEST_F(NewChatTest, CreateGroupWithoutClient) {
  disconnect();
  // Without a client the command fails before looking at its members.
  o_->createGroup(group({kAlice.String(), kBob.String()}));
  const json ev = only();
  EXPECT_EQ(ev["where"], "create_group");
  EXPECT_EQ(ev["text"], "Signal n'est pas connecté");
}

}  // namespace
}  // namespace brimsel::bridge::testing
