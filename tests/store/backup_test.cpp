// The message-backup records of the store: the archive's schema read from bytes written by hand, the
// recipients with their links to contacts, the unregistered list and groups, chats and chat items.
#include <gtest/gtest.h>

#include <algorithm>

#include "../protobuf/wire_writer.h"
#include "base/log.h"
#include "devices.h"
#include "sardeq/zkgroup.h"
#include "signalpb/Backup.pb.h"
#include "talvex/protobuf/schemas.h"
#include "talvex/store/container.h"
#include "testutil.h"

namespace talvex::store {
namespace {

using brimsel::Bytes;
using brimsel::Context;
using testing::Exec;
using testing::Int;
using testing::must;
using testing::Rows;
using testing::TestDevice;
using testing::uuid;
using testing::kOwnACI;
using testing::kOwnPNI;
using testing::kPersonACI;
using testing::kPersonPNI;

// ---- protobuf wire format, written by hand ----

using talvex_test::FieldBytes;
using talvex_test::FieldVarint;

// Copies the identifier's raw bytes into a string, the form the archive's aci and pni fields take
// on the wire and the form the decoded message hands back for comparison.
std::string raw(const UUID& id) { return std::string(id.bytes.begin(), id.bytes.end()); }
std::string repeat(size_t n, char c) { return std::string(n, c); }

// Parses the bytes into a message of type M; a failed parse is recorded as a test failure, but the
// message is still returned so the expectations that follow still run against whatever was read.
template <class M>
M decode(const std::string& bytes) {
  M m;
  auto err = signalpb::Decode(m, bytes);
  EXPECT_FALSE(err) << err.message();
  return m;
}

// A contact record as the archive has it: the fields the store reads, then one it does not know
// (field 6, the contact's visibility) which must come back unchanged.
struct ContactFields {
  std::optional<UUID> aci, pni;
  std::optional<uint64_t> e164;
  bool blocked = false;
  int registration = 0;  // 0 none, 7 registered, 8 not registered
  std::optional<std::string> profileKey, given, family;
  bool sharing = false;
};

// The known fields are written in increasing field number and the unknown field 6 is written last,
// the order the schema test's byte-for-byte comparison relies on when the stored record is read
// back and serialized again.
std::string contactBytes(const ContactFields& c) {
  std::string out;
  if (c.aci) out += FieldBytes(1, raw(*c.aci));
  if (c.pni) out += FieldBytes(2, raw(*c.pni));
  if (c.e164) out += FieldVarint(4, *c.e164);
  if (c.blocked) out += FieldVarint(5, 1);
  // Registered is an empty submessage: its presence alone selects the registration case, so an
  // empty body still counts.
  if (c.registration == 7) out += FieldBytes(7, "");
  // Not registered carries its timestamp as field 1, which the schema test reads back as
  // 1'600'000'000'000.
  if (c.registration == 8) out += FieldBytes(8, FieldVarint(1, 1'600'000'000'000));
  if (c.profileKey) out += FieldBytes(9, *c.profileKey);
  if (c.sharing) out += FieldVarint(10, 1);
  if (c.given) out += FieldBytes(11, *c.given);
  if (c.family) out += FieldBytes(12, *c.family);
  out += FieldVarint(6, 1);  // unknown to the store
  return out;
}

// Field 1 is the recipient id, and arm is the field number that picks the destination case: the
// helpers below use 2 for a contact, 3 for a group and 5 for self.
std::string recipientBytes(uint64_t id, int arm, const std::string& body) {
  return FieldVarint(1, id) + FieldBytes(arm, body);
}

signalbackup::Recipient contact(uint64_t id, const ContactFields& c) {
  return decode<signalbackup::Recipient>(recipientBytes(id, 2, contactBytes(c)));
}
signalbackup::Recipient group(uint64_t id, const std::string& masterKey) {
  return decode<signalbackup::Recipient>(recipientBytes(id, 3, FieldBytes(1, masterKey)));
}
signalbackup::Recipient self(uint64_t id) { return decode<signalbackup::Recipient>(recipientBytes(id, 5, "")); }
signalbackup::Chat chat(uint64_t id, uint64_t recipient) {
  return decode<signalbackup::Chat>(FieldVarint(1, id) + FieldVarint(2, recipient));
}
signalbackup::ChatItem item(uint64_t chatID, uint64_t author, uint64_t sent) {
  return decode<signalbackup::ChatItem>(FieldVarint(1, chatID) + FieldVarint(2, author) + FieldVarint(3, sent));
}

// Turns milliseconds since the epoch into a time point; ms(0), the epoch itself, is what the tests
// pass for "no anchor" and for "delete everything".
std::chrono::system_clock::time_point ms(int64_t v) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(v));
}

// Each test gets a fresh device for its own account, with the logger writing into a memory sink at
// Debug level so that tests can search the lines it logged.
class BackupTest : public ::testing::Test {
 protected:
  BackupStore& backup() { return *me.dev->BackupStore; }
  // Collects the sent time of each item in the order the store returned them, so a test can check
  // paging order with one comparison.
  std::vector<uint64_t> itemTimes(const brimsel::Result<std::vector<signalbackup::ChatItem>>& items) {
    std::vector<uint64_t> out;
    for (const auto& i : must(brimsel::Result<std::vector<signalbackup::ChatItem>>(items))) out.push_back(i.datesent());
    return out;
  }

  TestDevice me{kOwnACI, kOwnPNI};
  std::shared_ptr<brimsel::MemoryLogSink> sink = std::make_shared<brimsel::MemoryLogSink>();
  Context ctx = Context::background().withLogger(brimsel::Logger(sink, brimsel::LogLevel::Debug));
};

TEST_F(BackupTest, TheSchemaReadsTheArchiveFieldNumbersAndKeepsUnknownFields) {
  const std::string key = repeat(32, 'k');
  const std::string bytes = recipientBytes(
      9, 2,
      contactBytes({.aci = kPersonACI, .pni = kPersonPNI, .e164 = 33612345678, .blocked = true, .registration = 8,
                    .profileKey = key, .given = "Zoé", .family = "Zed", .sharing = true}));
  auto rec = decode<signalbackup::Recipient>(bytes);
  EXPECT_EQ(rec.id(), 9u);
  ASSERT_EQ(rec.destination_case(), signalbackup::Recipient::kContact);
  const auto& c = rec.contact();
  EXPECT_EQ(c.aci(), raw(kPersonACI));
  EXPECT_EQ(c.pni(), raw(kPersonPNI));
  EXPECT_EQ(c.e164(), 33612345678u);
  EXPECT_TRUE(c.blocked());
  ASSERT_EQ(c.registration_case(), signalbackup::Contact::kNotRegistered);
  EXPECT_EQ(c.notregistered().unregisteredtimestamp(), 1'600'000'000'000u);
  EXPECT_EQ(c.profilekey(), key);
  EXPECT_TRUE(c.profilesharing());
  EXPECT_EQ(c.profilegivenname(), "Zoé");
  EXPECT_EQ(c.profilefamilyname(), "Zed");

  EXPECT_EQ(group(4, key).group().masterkey(), key);
  EXPECT_EQ(self(5).destination_case(), signalbackup::Recipient::kSelf);
  auto ch = chat(3, 9);
  EXPECT_EQ(ch.id(), 3u);
  EXPECT_EQ(ch.recipientid(), 9u);
  auto it = item(3, 9, 1000);
  EXPECT_EQ(it.chatid(), 3u);
  EXPECT_EQ(it.authorid(), 9u);
  EXPECT_EQ(it.datesent(), 1000u);

  // Stored and read back, the record is the archive's bytes, the unknown field included.
  must(backup().AddBackupRecipient(ctx, rec));
  // The round trip through the store gives back exactly the archive's bytes, so an unknown field
  // survives being stored and read again.
  EXPECT_EQ(must(backup().GetBackupRecipient(ctx, 9))->SerializeAsString(), bytes);
  // The whole record is kept as a blob in the data column, which the query shows as x followed by
  // its hex.
  EXPECT_EQ(Rows(me.db(), "SELECT data FROM talvex_backup_recipient"),
            std::vector<std::string>{"x" + brimsel::hexEncode(brimsel::view(bytes))});
  // An id with no stored record gives an empty optional rather than an error.
  EXPECT_FALSE(must(backup().GetBackupRecipient(ctx, 10)).has_value());
}

TEST_F(BackupTest, AContactUpdatesTheStoredContact) {
  const std::string key = repeat(32, 'k');
  must(backup().AddBackupRecipient(
      ctx, contact(7, {.aci = kPersonACI, .pni = kPersonPNI, .e164 = 33612345678, .blocked = true, .registration = 7,
                       .profileKey = key, .given = " Zoé", .family = "Zed ", .sharing = true})));
  auto r = must(me.dev->sqlStore->LoadRecipientByACI(ctx, kPersonACI)).value();
  EXPECT_EQ(r.PNI, kPersonPNI);
  // The number is stored as text with a plus sign: 33612345678 becomes "+33612345678".
  EXPECT_EQ(r.E164, "+33612345678");
  EXPECT_EQ(r.Profile.Key, Bytes(key.begin(), key.end()));
  // The given name " Zoé" and the family name "Zed " are trimmed and joined with one space, giving
  // "Zoé Zed".
  EXPECT_EQ(r.Profile.Name, "Zoé Zed");
  EXPECT_EQ(r.Whitelisted, std::optional<bool>(true));
  EXPECT_TRUE(r.Blocked);
  EXPECT_TRUE(must(me.dev->RecipientStore->IsBlocked(ctx, kPersonACI)));
  // A contact row keeps both identifiers as text, and its master key column stays NULL.
  EXPECT_EQ(Rows(me.db(), "SELECT recipient_id, aci_uuid, pni_uuid, group_master_key FROM talvex_backup_recipient"),
            std::vector<std::string>{"7|" + kPersonACI.String() + "|" + kPersonPNI.String() + "|NULL"});
}

TEST_F(BackupTest, ProfileNamesJoinGivenAndFamilyNames) {
  struct Case {
    std::optional<std::string> given, family;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Ana", std::nullopt, "Ana"},
      {std::nullopt, "Bell", "Bell"},  // no leading space
      {"Ana", "Bell", "Ana Bell"},
      {"  Ana ", "", "Ana"},
      {std::nullopt, std::nullopt, "kept"},  // neither present: the stored name stays
  };
  // Each case needs its own recipient id, because adding the same id twice fails.
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The contact row is rebuilt with the name 'kept' before each case, so the last case can show
    // that a record with neither name leaves the stored name alone.
    Exec(me.db(), "DELETE FROM talvex_recipients");
    Exec(me.db(), fmt::format("INSERT INTO talvex_recipients (account_id, aci_uuid, profile_name) VALUES ('{}', '{}', 'kept')",
                              kOwnACI.String(), kPersonACI.String()));
    must(backup().AddBackupRecipient(ctx, contact(id++, {.aci = kPersonACI, .given = c.given, .family = c.family})));
    EXPECT_EQ(must(me.dev->sqlStore->LoadRecipientByACI(ctx, kPersonACI))->Profile.Name, c.want);
  }
}

TEST_F(BackupTest, AddingARecipientTwiceFailsAndChangesNothing) {
  must(backup().AddBackupRecipient(ctx, contact(7, {.aci = kPersonACI, .e164 = 331})));
  // The second record differs in both its number and its registration, so the checks below can
  // show that none of its contact changes were kept.
  auto err = backup().AddBackupRecipient(ctx, contact(7, {.aci = kPersonACI, .e164 = 332, .registration = 8}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to add backup recipient 7: ")) << err.message();
  // The second record's contact changes went with it.
  EXPECT_EQ(must(me.dev->sqlStore->LoadRecipientByACI(ctx, kPersonACI))->E164, "+331");
  // Had the second record been applied, registration 8 would have marked the contact unregistered.
  EXPECT_FALSE(me.dev->RecipientStore->IsUnregistered(ctx, NewACIServiceID(kPersonACI)));
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_backup_recipient"), 1);
}

TEST_F(BackupTest, RegistrationMarksFollowTheArchive) {
  const ServiceID them = NewACIServiceID(kPersonACI);
  must(backup().AddBackupRecipient(ctx, contact(7, {.aci = kPersonACI, .registration = 8})));
  EXPECT_TRUE(me.dev->RecipientStore->IsUnregistered(ctx, them));
  // The backup is cleared first because adding recipient 7 again would fail as a duplicate.
  must(backup().ClearBackup(ctx));
  must(backup().AddBackupRecipient(ctx, contact(7, {.aci = kPersonACI, .registration = 7})));
  EXPECT_FALSE(me.dev->RecipientStore->IsUnregistered(ctx, them));

  // No registration state also removes the mark.
  me.dev->RecipientStore->MarkUnregistered(ctx, them, true);
  must(backup().AddBackupRecipient(ctx, contact(8, {.aci = kPersonACI})));
  EXPECT_FALSE(me.dev->RecipientStore->IsUnregistered(ctx, them));
}

TEST_F(BackupTest, IdentifiersOfTheWrongLengthAreNotLinked) {
  const size_t contactsBefore = static_cast<size_t>(Int(me.db(), "SELECT count(*) FROM talvex_recipients"));
  // Neither a 15-byte ACI nor a 17-byte PNI is an identifier; a registered contact without any is only
  // logged, and the contacts are not touched.
  signalbackup::Recipient rec = contact(7, {.e164 = 33612345678, .registration = 7});
  // Lengths of 15 and 17 bytes, one short of and one past the 16 bytes of a UUID.
  rec.mutable_contact()->set_aci(repeat(15, 'a'));
  rec.mutable_contact()->set_pni(repeat(17, 'p'));
  must(backup().AddBackupRecipient(ctx, rec));
  // The warning names the recipient, never its phone number.
  const auto lines = sink->lines();
  const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Both ACI and PNI are invalid for registered contact recipient") != std::string::npos;
  });
  ASSERT_NE(warning, lines.end());
  EXPECT_NE(warning->find("recipient_id=7"), std::string::npos) << *warning;
  EXPECT_EQ(warning->find("33612345678"), std::string::npos) << *warning;
  // The backup row is still written, with both identifier columns NULL.
  EXPECT_EQ(Rows(me.db(), "SELECT recipient_id, aci_uuid, pni_uuid FROM talvex_backup_recipient"),
            std::vector<std::string>{"7|NULL|NULL"});
  EXPECT_EQ(static_cast<size_t>(Int(me.db(), "SELECT count(*) FROM talvex_recipients")), contactsBefore);

  // A PNI alone links the PNI.
  must(backup().AddBackupRecipient(ctx, contact(8, {.pni = kPersonPNI, .e164 = 332})));
  EXPECT_EQ(must(me.dev->sqlStore->LoadRecipientByPNI(ctx, kPersonPNI))->E164, "+332");
}

TEST_F(BackupTest, GroupMasterKeys) {
  // 31 bytes: stored as text on the backup row, not in the group store.
  const std::string shortKey = repeat(31, 'g');
  must(backup().AddBackupRecipient(ctx, group(1, shortKey)));
  EXPECT_EQ(Rows(me.db(), "SELECT recipient_id, aci_uuid, group_master_key FROM talvex_backup_recipient"),
            std::vector<std::string>{"1|NULL|" + brimsel::base64Encode(brimsel::view(shortKey))});
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_groups"), 0);

  // 32 bytes: the group store learns the key under the group's identifier as the protocol library
  // derives it, and the group's chat is found by that identifier.
  const std::string key = repeat(31, 'g') + "h";
  const std::string keyText = brimsel::base64Encode(brimsel::view(key));
  must(backup().AddBackupRecipient(ctx, group(2, key)));
  // The protocol library takes the key as a fixed-size array, so the 32 bytes are copied into one
  // before the identifier is derived.
  sardeq::GroupMasterKey masterKey{};
  std::copy(key.begin(), key.end(), masterKey.begin());
  const sardeq::GroupIdentifier id = must(sardeq::GroupIdentifierOf(masterKey));
  const std::string groupID = sardeq::String(&id);
  ASSERT_EQ(groupID.size(), 44u);
  EXPECT_EQ(Rows(me.db(), "SELECT group_identifier, master_key FROM talvex_groups"),
            std::vector<std::string>{groupID + "|" + keyText});
  // The group store gives back the base64 text of the key when looked up by the derived
  // identifier.
  EXPECT_EQ(must(me.dev->GroupStore->MasterKeyFromGroupIdentifier(ctx, groupID)), keyText);
  // Chat 20 belongs to recipient 2, the group, which is how a lookup by group identifier reaches
  // this chat.
  must(backup().AddBackupChat(ctx, chat(20, 2)));
  auto found = must(backup().GetBackupChatByGroupID(ctx, groupID));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Chat.id(), 20u);
  EXPECT_FALSE(must(backup().GetBackupChatByGroupID(ctx, "unknown")).has_value());

  // An identifier that cannot be derived: the key is only kept on the backup row.
  me.dev->sqlStore->groupIdentifierOf = [](brimsel::ByteView) -> brimsel::Result<std::string> {
    return std::unexpected(brimsel::Error::make("no identifier"));
  };
  must(backup().AddBackupRecipient(ctx, group(3, repeat(32, 'z'))));
  // The group count stays at 1, while all three group rows (recipients 1, 2 and 3) still carry
  // their keys.
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_groups"), 1);
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_backup_recipient WHERE group_master_key IS NOT NULL"), 3);
}

TEST_F(BackupTest, ChatsByTheirPeople) {
  must(backup().AddBackupRecipient(ctx, self(1)));
  must(backup().AddBackupRecipient(ctx, contact(2, {.aci = kPersonACI})));
  must(backup().AddBackupRecipient(ctx, contact(3, {.pni = kPersonPNI})));
  must(backup().AddBackupChat(ctx, chat(10, 1)));
  must(backup().AddBackupChat(ctx, chat(11, 2)));
  must(backup().AddBackupChat(ctx, chat(12, 3)));

  struct Case {
    ServiceID id;
    std::optional<uint64_t> chat;
  };
  // The kind of service id has to match the identifier that was stored: our own ACI maps to the
  // self recipient and chat 10, while the person's PNI given as an ACI, or their ACI given as a
  // PNI, finds nothing.
  for (const Case& c : std::vector<Case>{{NewACIServiceID(kOwnACI), 10},
                                         {NewACIServiceID(kPersonACI), 11},
                                         {NewPNIServiceID(kPersonPNI), 12},
                                         {NewACIServiceID(kPersonPNI), std::nullopt},
                                         {NewPNIServiceID(kPersonACI), std::nullopt}}) {
    SCOPED_TRACE(c.id.String());
    auto found = must(backup().GetBackupChatByUserID(ctx, c.id));
    ASSERT_EQ(found.has_value(), c.chat.has_value());
    if (found) {
      EXPECT_EQ(found->Chat.id(), *c.chat);
    }
  }

  // The totals stay at zero here because no items were added and the counts were never
  // recalculated.
  auto all = must(backup().GetBackupChats(ctx));
  std::vector<uint64_t> ids;
  for (const auto& c : all) {
    ids.push_back(c.Chat.id());
    EXPECT_EQ(c.TotalMessages, 0);
    EXPECT_EQ(c.LatestMessageID, 0u);
  }
  // Sorted first, since the test does not rely on the order GetBackupChats returns.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 11, 12}));

  // The same chat twice, and a chat whose recipient is not stored, are refused.
  auto err = backup().AddBackupChat(ctx, chat(10, 2));
  EXPECT_TRUE(err.message().starts_with("failed to add backup chat 10: ")) << err.message();
  err = backup().AddBackupChat(ctx, chat(13, 99));
  EXPECT_TRUE(err.message().starts_with("failed to add backup chat 13: ")) << err.message();
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_backup_chat"), 3);
}

// Chat 10 gets 20 items sent at t*1000 ms for t = 1..20, authored by self (1) when t is odd and by
// the contact (2) when it is even; chat 11, also the contact's, gets one item sent at 5500 ms.
class BackupItemsTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    must(backup().AddBackupRecipient(ctx, self(1)));
    must(backup().AddBackupRecipient(ctx, contact(2, {.aci = kPersonACI})));
    must(backup().AddBackupChat(ctx, chat(10, 2)));
    must(backup().AddBackupChat(ctx, chat(11, 2)));
    for (uint64_t t = 1; t <= 20; ++t) must(backup().AddBackupChatItem(ctx, item(10, t % 2 ? 1 : 2, t * 1000)));
    must(backup().AddBackupChatItem(ctx, item(11, 2, 5500)));
  }
};

// Both directions return items newest first and never include the anchor itself. Backward with
// anchor 10'000 and limit 3 gives 9, 8 and 7 seconds. Forward with anchor 5'000 and limit 3 gives
// 20, 19 and 18, the newest after the anchor rather than 6, 7 and 8.
TEST_F(BackupItemsTest, ItemsArePagedNewestFirst) {
  struct Case {
    const char* name;
    int64_t anchor;  // ms; 0 = none
    bool forward;
    int limit;
    std::vector<uint64_t> want;  // seconds
  };
  const std::vector<Case> cases = {
      {"no anchor: the newest", 0, false, 10, {20, 19, 18, 17, 16, 15, 14, 13, 12, 11}},
      {"no anchor, forward: the same", 0, true, 3, {20, 19, 18}},
      {"before the anchor", 10'000, false, 3, {9, 8, 7}},
      {"before the anchor, fewer than asked", 3'000, false, 10, {2, 1}},
      {"forward: the newest after the anchor", 5'000, true, 3, {20, 19, 18}},
      {"forward, all after the anchor", 17'000, true, 10, {20, 19, 18}},
      {"the anchor itself is left out", 20'000, true, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = itemTimes(backup().GetBackupChatItems(ctx, 10, c.anchor ? ms(c.anchor) : ms(0), c.forward, c.limit));
    std::vector<uint64_t> want;
    // The cases list seconds, while the items store milliseconds.
    for (uint64_t s : c.want) want.push_back(s * 1000);
    EXPECT_EQ(items, want);
  }
  EXPECT_EQ(itemTimes(backup().GetBackupChatItems(ctx, 11, ms(0), false, 10)), std::vector<uint64_t>{5500});
  // Chat 12 does not exist, which gives an empty list rather than an error.
  EXPECT_EQ(itemTimes(backup().GetBackupChatItems(ctx, 12, ms(0), false, 10)), std::vector<uint64_t>{});
}

TEST_F(BackupItemsTest, ARepeatedItemIsStoredOnceAndUnknownPeopleAreRefused) {
  // This item repeats the one already added for t = 1 (same chat, author 1 and time 1000); it is
  // accepted without error and the count stays at 20.
  must(backup().AddBackupChatItem(ctx, item(10, 1, 1000)));
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_backup_message WHERE chat_id = 10"), 20);
  // The item is refused because author 99 is not a stored recipient; the error names the item by
  // its sent time, 1234.
  auto err = backup().AddBackupChatItem(ctx, item(10, 99, 1234));
  EXPECT_TRUE(err.message().starts_with("failed to add backup chat item 1234: ")) << err.message();
  err = backup().AddBackupChatItem(ctx, item(99, 1, 1235));
  EXPECT_TRUE(err.message().starts_with("failed to add backup chat item 1235: ")) << err.message();
}

TEST_F(BackupItemsTest, CountsDeletionsAndClearing) {
  // The counts are only filled in when recalculated, so this call has to come before they are
  // read.
  must(backup().RecalculateChatCounts(ctx));
  // Looks the chat up through GetBackupChats; if no chat has that id, it records a failure and
  // returns an empty chat.
  auto byID = [&](uint64_t id) {
    for (auto& c : must(backup().GetBackupChats(ctx)))
      if (c.Chat.id() == id) return c;
    ADD_FAILURE() << "no chat " << id;
    return BackupChat{};
  };
  EXPECT_EQ(byID(10).TotalMessages, 20);
  EXPECT_EQ(byID(10).LatestMessageID, 20'000u);
  EXPECT_EQ(byID(11).TotalMessages, 1);

  // Items sent at or after the point go.
  must(backup().DeleteBackupChatItems(ctx, 10, ms(15'000)));
  must(backup().RecalculateChatCounts(ctx));
  EXPECT_EQ(byID(10).TotalMessages, 14);
  EXPECT_EQ(byID(10).LatestMessageID, 14'000u);
  // Chats 10 and 11 both belong to recipient 2, so the lookup by the person's ACI still resolves
  // to that recipient.
  EXPECT_EQ(must(backup().GetBackupChatByUserID(ctx, NewACIServiceID(kPersonACI)))->Chat.recipientid(), 2u);

  // The zero time deletes every item of the chat; a chat without items counts none.
  must(backup().DeleteBackupChatItems(ctx, 10, ms(0)));
  must(backup().RecalculateChatCounts(ctx));
  EXPECT_EQ(byID(10).TotalMessages, 0);
  EXPECT_EQ(byID(10).LatestMessageID, 0u);
  // With no items, the latest id is stored as NULL and is read back as 0.
  EXPECT_EQ(Rows(me.db(), "SELECT latest_message_id, total_message_count FROM talvex_backup_chat WHERE chat_id = 10"),
            std::vector<std::string>{"NULL|0"});

  // Deleting a chat takes its items with it.
  must(backup().DeleteBackupChat(ctx, 11));
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_backup_message"), 0);
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_backup_chat"), 1);
}

TEST_F(BackupItemsTest, ClearingOneAccountLeavesAnother) {
  // A second account in the same database, with backup rows of its own.
  const UUID otherACI = uuid("99999999-9999-4999-8999-999999999999");
  // The second account copies this device's data under a new ACI, with no PNI and no PNI identity
  // key pair, and is stored in the same database.
  DeviceData other = *me.dev;
  other.ACI = otherACI;
  other.PNI = UUID{};
  other.PNIIdentityKeyPair = nullptr;
  must(me.container->PutDevice(ctx, other));
  auto second = must(me.container->DeviceByACI(ctx, otherACI));
  // It reuses recipient id 1 and chat id 10 without conflict, because those ids belong to each
  // account separately.
  must(second->BackupStore->AddBackupRecipient(ctx, self(1)));
  must(second->BackupStore->AddBackupChat(ctx, chat(10, 1)));
  must(second->BackupStore->AddBackupChatItem(ctx, item(10, 1, 1000)));

  must(backup().ClearBackup(ctx));
  for (std::string_view table : {"talvex_backup_message", "talvex_backup_chat", "talvex_backup_recipient"}) {
    SCOPED_TRACE(table);
    // After this account is cleared, each backup table holds rows only for the other account.
    EXPECT_EQ(Rows(me.db(), fmt::format("SELECT DISTINCT account_id FROM {}", table)),
              std::vector<std::string>{otherACI.String()});
  }
  EXPECT_EQ(must(second->BackupStore->GetBackupChats(ctx)).size(), 1u);
  EXPECT_TRUE(must(backup().GetBackupChats(ctx)).empty());
}

}  // namespace
}  // namespace talvex::store
