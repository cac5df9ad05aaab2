// Incoming events that change what the host already shows: reactions, deletions, receipts,
// reads on other devices, contact lists, a phone-number identity resolved, notices, typing, and
// what onEvent answers when a row cannot be stored.
#include "events_fixture.h"

namespace brimsel::bridge::testing {
namespace {

using talvex::types::GroupMemberRole;

// Builds a data message that reacts with emoji to the message sent at target. The author can be
// given as text, as raw bytes, or both, and each field is set only when non-empty. The outer
// timestamp 99999 is fixed, so the reaction never lands on a real row id.
DataMessage reaction(uint64_t target, const std::string& emoji, const std::string& authorText,
                     const std::string& authorBytes = "", bool remove = false) {
  DataMessage dm;
  dm.set_timestamp(99999);
  auto* r = dm.mutable_reaction();
  r->set_emoji(emoji);
  r->set_targetsenttimestamp(target);
  if (!authorText.empty()) r->set_targetauthoraci(authorText);
  if (!authorBytes.empty()) r->set_targetauthoracibinary(authorBytes);
  if (remove) r->set_remove(true);
  return dm;
}

// Raw 16-byte form of a UUID, for the binary author fields.
std::string bytesOf(const UUID& u) { return std::string(u.bytes.begin(), u.bytes.end()); }

// ---- reactions ----

TEST_F(EventsTest, ReactionsAddReplaceAndRemoveOnePerPerson) {
  // The target row is Alice's message 100 in her direct conversation, and that conversation is
  // loaded on the host so that updates are pushed to it.
  stored(100, kAlice, kAlice.String());
  load(kAlice.String(), 0);
  const std::string conv = kAlice.String();
  // Renders each stored reaction as emoji/actor/moi, so one vector comparison checks both content
  // and order.
  auto reactions = [&] {
    std::vector<std::string> out;
    const auto stored = row(100, kAlice);
    for (const auto& r : stored->Reactions) {
      // substr(9, 4) is the second group of the canonical UUID text, enough to tell the test
      // identities apart; moi marks FromMe.
      out.push_back(r.Emoji + "/" + r.Actor.substr(9, 4) + (r.FromMe ? "/moi" : ""));
    }
    return out;
  };

  ASSERT_TRUE(data(conv, kBob, reaction(100, "👍", kAlice.String())));
  EXPECT_EQ(reactions(), (std::vector<std::string>{"👍/2222"}));
  // Here the target author comes only from the bytes field, and the reaction from the account
  // itself is flagged FromMe.
  ASSERT_TRUE(data(conv, kMe, reaction(100, "❤", "", bytesOf(kAlice))));
  EXPECT_EQ(reactions(), (std::vector<std::string>{"👍/2222", "❤/3333/moi"}));
  // A new reaction of the same person replaces the old one, at the end.
  ASSERT_TRUE(data(conv, kBob, reaction(100, "😂", kAlice.String())));
  EXPECT_EQ(reactions(), (std::vector<std::string>{"❤/3333/moi", "😂/2222"}));
  // Removing a reaction one does not have changes nothing but is still stored and shown.
  const size_t shown = count("message");
  // Carol removes a thumbs-up she never gave: the list is untouched, but one more message event
  // still reaches the host.
  ASSERT_TRUE(data(conv, kCarol, reaction(100, "👍", kAlice.String(), "", true)));
  EXPECT_EQ(reactions(), (std::vector<std::string>{"❤/3333/moi", "😂/2222"}));
  EXPECT_EQ(count("message"), shown + 1);
  ASSERT_TRUE(data(conv, kBob, reaction(100, "😂", kAlice.String(), "", true)));
  // An empty emoji removes the sender's reaction like the remove flag does, so both of the
  // remaining reactions go. Three pushes in all: Carol's no-op, Bob's removal and this one.
  ASSERT_TRUE(data(conv, kMe, reaction(100, "", kAlice.String())));
  EXPECT_TRUE(reactions().empty());
  EXPECT_EQ(count("message"), shown + 3);

  // The last pushed item is the target row itself, and once no reaction is left the reactions key
  // is omitted rather than sent empty.
  auto last = items().back();
  EXPECT_EQ(last["id"], msgID(100, kAlice));
  EXPECT_FALSE(last.contains("reactions"));
}

// Row 200 is Carol's own message, and row 201 is Alice's but stored in Carol's conversation, so
// only a correctly read author reaches it.
TEST_F(EventsTest, ReactionTargetFallsBackToTheSender) {
  stored(200, kCarol, kCarol.String());
  stored(201, kAlice, kCarol.String());
  // No author, a nil author, an unreadable author: the reacting person's own message.
  ASSERT_TRUE(data(kCarol.String(), kCarol, reaction(200, "1", "")));
  ASSERT_TRUE(data(kCarol.String(), kCarol, reaction(200, "2", UUID().String())));
  // Five bytes cannot form a UUID, so the bytes are ignored and the sender is used.
  ASSERT_TRUE(data(kCarol.String(), kCarol, reaction(200, "3", "", "court")));
  ASSERT_EQ(row(200, kCarol)->Reactions.size(), 1u);
  EXPECT_EQ(row(200, kCarol)->Reactions[0].Emoji, "3");
  // The text form wins over the bytes.
  ASSERT_TRUE(data(kCarol.String(), kCarol, reaction(201, "4", kAlice.String(), bytesOf(kBob))));
  ASSERT_EQ(row(201, kAlice)->Reactions.size(), 1u);
  // Not shown: the host has not loaded the conversation.
  EXPECT_EQ(count("message"), 0u);
}

// Lookup fails on timestamp 12345, yet the call still returns true: the event is handled by
// logging, not by retry.
TEST_F(EventsTest, ReactionToUnknownMessageIsLoggedAndDropped) {
  EXPECT_TRUE(data(kAlice.String(), kBob, reaction(12345, "👍", kAlice.String())));
  EXPECT_EQ(rows("brimsel_msg"), 0);
  EXPECT_EQ(count("message"), 0u);
  EXPECT_TRUE(log_->contains("réaction à un message inconnu"));
}

// ---- deletions ----

TEST_F(EventsTest, SenderDeletesOwnMessage) {
  // The row is given every kind of content, so the checks after deletion show exactly which fields
  // are wiped and which are kept.
  msgRow s = stored(300, kAlice, kAlice.String(), "à effacer");
  s.Attachments = {{"sg:x", toBytes("k"), "image/png", "x.png", 1, 0, 0}};
  s.Media = "x.png";
  s.Reactions = {{"👍", "", true, kMe.String()}};
  s.Readers = {kBob.String()};
  s.LinkPreview = LinkPreview{"https://exemple.fr", "Titre", "", "", "", "", std::nullopt};
  // putMsg returns an Error that is false on success.
  ASSERT_FALSE(o_->putMsg(s));
  convState st;
  st.LastText = "à effacer";
  st.LastTime = 300;
  // The conversation's preview shows the text being deleted, so the deletion must also rewrite the
  // preview.
  seed(kAlice.String(), st);
  load(kAlice.String(), 0);

  DataMessage del;
  del.set_timestamp(310);
  // Someone else cannot delete it: the id names the sender's own message.
  del.mutable_delete_()->set_targetsenttimestamp(300);
  ASSERT_TRUE(data(kAlice.String(), kBob, del));
  EXPECT_EQ(row(300, kAlice)->Text, "à effacer");
  EXPECT_EQ(count("message"), 0u);

  // Only the author's own deletion succeeds. Text becomes kDeletedText and System becomes deleted,
  // while attachments, media and reactions are cleared.
  ASSERT_TRUE(data(kAlice.String(), kAlice, del));
  auto r = row(300, kAlice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, kDeletedText);
  EXPECT_EQ(r->System, "deleted");
  EXPECT_TRUE(r->Attachments.empty());
  EXPECT_EQ(r->Media, "");
  EXPECT_TRUE(r->Reactions.empty());
  // Read receipts and the link preview survive the deletion.
  EXPECT_EQ(r->Readers, std::vector<std::string>{kBob.String()});
  ASSERT_TRUE(r->LinkPreview);
  EXPECT_EQ(convOf(kAlice.String())->LastText, kDeletedText);
  ASSERT_EQ(count("message"), 1u);
  EXPECT_EQ(items()[0]["system"], "deleted");
  // The delete message itself, at 310, is never stored as a row.
  EXPECT_FALSE(row(310, kAlice));
}

// Bob is the only administrator. Each case varies the sender, the conversation the deletion
// arrives in, and where the target row lives.
TEST_F(EventsTest, AdministratorDeletionNeedsAnAdministratorOfThatGroup) {
  Group g;
  g.GroupIdentifier = kGroup;
  g.Title = "Groupe";
  g.Members = {{kMe, GroupMemberRole::DEFAULT},
               {kAlice, GroupMemberRole::DEFAULT},
               {kBob, GroupMemberRole::ADMINISTRATOR}};
  // The fake client returns this group, so the bridge can check Bob's role in it.
  client_->groups[kGroup] = g;
  convState st;
  st.Group = true;
  st.Name = "Groupe";
  seed(kGroup, st);

  struct Case {
    const char* name;
    UUID sender;
    std::string conv;        // where the deletion comes from
    UUID author;             // author of the target row
    std::string rowConv;     // where the target row lives
    std::string authorBytes; // the deletion's author field
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"administrator, member's row", kBob, kGroup, kAlice, kGroup, bytesOf(kAlice), true},
      {"administrator, own row, no author", kBob, kGroup, kBob, kGroup, "", true},
      {"administrator, short author means the sender", kBob, kGroup, kBob, kGroup, "abc", true},
      {"plain member", kAlice, kGroup, kBob, kGroup, bytesOf(kBob), false},
      {"not a member", kCarol, kGroup, kAlice, kGroup, bytesOf(kAlice), false},
      {"row of another conversation", kBob, kGroup, kAlice, kAlice.String(), bytesOf(kAlice),
       false},
      {"not from a group", kBob, kBob.String(), kAlice, kBob.String(), bytesOf(kAlice), false},
  };
  // Each case uses its own timestamp (501, 502, ...), so the rows from earlier cases cannot be
  // hit.
  uint64_t ts = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++ts;
    stored(ts, c.author, c.rowConv, "contenu");
    DataMessage dm;
    dm.set_timestamp(ts + 1000);
    dm.mutable_admindelete()->set_targetsenttimestamp(ts);
    if (!c.authorBytes.empty()) dm.mutable_admindelete()->set_targetauthoracibinary(c.authorBytes);
    // A 44-character conversation id is the group's, so the message gets the group wrapper; a UUID
    // string has 36 characters and is sent plain.
    ASSERT_TRUE(data(c.conv, c.sender, c.conv.size() == 44 ? inGroup(dm) : dm));
    auto r = row(ts, c.author);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Text, c.deleted ? std::string(kDeletedText) : std::string("contenu"));
    // Whether accepted or refused, the admin-delete message leaves no row of its own at ts + 1000.
    EXPECT_FALSE(row(ts + 1000, c.sender));
  }
  // Refusals are logged, not failed: every case still returned true above.
  EXPECT_TRUE(log_->contains("suppression par un administrateur ignorée"));
}

// ---- receipts ----

TEST_F(EventsTest, ReceiptsRaiseTheStatusOfOwnMessagesOnly) {
  // Two rows share timestamp 100, one from the account and one from Bob. The receipt must change
  // only the account's own row.
  stored(100, kMe, kBob.String(), "envoyé");
  stored(100, kBob, kBob.String(), "reçu");
  load(kBob.String(), 0);
  // Sends Bob's receipt for the given timestamps, with the type field set only when given.
  auto send = [&](std::optional<int> type, std::vector<uint64_t> times) {
    talvex::events::Receipt r;
    r.Sender = kBob;
    if (type) r.Content.set_type(*type);
    for (auto t : times) r.Content.add_timestamp(t);
    return deliver(r);
  };
  auto status = [&] { return row(100, kMe)->Status; };

  // Timestamp 555 matches no row and is skipped without failing the event.
  ASSERT_TRUE(send(std::nullopt, {100, 555}));  // absent type: delivery
  EXPECT_EQ(status(), kDelivered);
  // A status change pushes the row once, and a receipt that changes nothing pushes nothing.
  EXPECT_EQ(count("message"), 1u);
  ASSERT_TRUE(send(0, {100}));  // the same again: nothing new
  EXPECT_EQ(count("message"), 1u);
  ASSERT_TRUE(send(1, {100}));
  EXPECT_EQ(status(), kRead);
  EXPECT_EQ(count("message"), 2u);
  ASSERT_TRUE(send(0, {100}));  // never back from read
  EXPECT_EQ(status(), kRead);
  EXPECT_EQ(count("message"), 2u);
  // Type 7 is neither delivery, read nor viewed, so nothing changes.
  ASSERT_TRUE(send(7, {100}));  // unknown type
  EXPECT_EQ(count("message"), 2u);
  EXPECT_EQ(row(100, kBob)->Status, kIncoming);
  // In a direct conversation the Readers list stays empty.
  EXPECT_TRUE(row(100, kMe)->Readers.empty());  // readers are for groups only

  stored(110, kMe, kBob.String(), "vu");
  // Type 2 on a row at the default status goes straight to read.
  ASSERT_TRUE(send(2, {110}));  // viewed counts as read
  EXPECT_EQ(row(110, kMe)->Status, kRead);
}

// The row belongs to the group conversation, so each read receipt appends the sender's UUID to
// Readers.
TEST_F(EventsTest, GroupReadReceiptsListReadersInArrivalOrder) {
  stored(200, kMe, kGroup, "à tous");
  load(kGroup, 0);
  auto send = [&](const UUID& from, int type) {
    talvex::events::Receipt r;
    r.Sender = from;
    r.Content.set_type(type);
    r.Content.add_timestamp(200);
    return deliver(r);
  };
  // A delivery receipt in a group adds no reader.
  ASSERT_TRUE(send(kAlice, 0));
  EXPECT_TRUE(row(200, kMe)->Readers.empty());
  ASSERT_TRUE(send(kBob, 1));
  ASSERT_TRUE(send(kAlice, 1));
  EXPECT_EQ(row(200, kMe)->Readers,
            (std::vector<std::string>{kBob.String(), kAlice.String()}));
  EXPECT_EQ(count("message"), 3u);
  // A duplicate reader and the nil UUID add nothing, and are not pushed again.
  ASSERT_TRUE(send(kBob, 1));  // already listed
  ASSERT_TRUE(send(UUID(), 1));  // nobody
  EXPECT_EQ(count("message"), 3u);
  // Viewed, type 2, adds Carol as the third reader.
  ASSERT_TRUE(send(kCarol, 2));
  EXPECT_EQ(row(200, kMe)->Readers.size(), 3u);
  EXPECT_EQ(count("message"), 4u);
  EXPECT_EQ(items().back()["read_by"].size(), 3u);
  EXPECT_EQ(items().back()["status"], "OUTGOING_READ");
}

// ---- reads on other devices ----

TEST_F(EventsTest, ReadsOnOtherDevicesRaiseBothWatermarks) {
  // Each conversation holds one unread incoming row whose timestamp the self-read events will
  // name.
  stored(500, kAlice, kAlice.String());
  stored(600, kBob, kBob.String());
  convState st;
  // The watermarks start apart: the read mark is below 500 and the receipt mark is above it.
  st.ReadWM = 100;
  st.ReceiptWM = 550;
  seed(kAlice.String(), st);
  seed(kBob.String(), convState{});
  clearDirty();

  talvex::events::ReadSelf ev;
  // Adds one read entry, setting the sender as text, as bytes, both or neither.
  auto add = [&](const std::string& text, const std::string& bytes, uint64_t ts) {
    auto& e = ev.Messages.emplace_back();
    if (!text.empty()) e.set_senderaci(text);
    if (!bytes.empty()) e.set_senderacibinary(bytes);
    e.set_timestamp(ts);
  };
  add(kAlice.String(), "", 500);
  add("", bytesOf(kBob), 600);
  // An unparsable sender, an empty sender and an unknown message are each skipped, and the rest of
  // the batch still applies.
  add("pas-un-uuid", "", 600);
  add("", "", 600);
  add(kCarol.String(), "", 700);  // unknown message
  ASSERT_TRUE(deliver(ev));
  auto a = convOf(kAlice.String());
  // Both watermarks rise to the message time but never fall: Alice's receipt mark stays at 550
  // because 500 is lower.
  EXPECT_EQ(a->ReadWM, 500);
  EXPECT_EQ(a->ReceiptWM, 550);
  auto b = convOf(kBob.String());
  EXPECT_EQ(b->ReadWM, 600);
  EXPECT_EQ(b->ReceiptWM, 600);
  // Raising a watermark marks the conversation list dirty for the host.
  EXPECT_TRUE(listDirty());

  // Already read: nothing changes.
  clearDirty();
  talvex::events::ReadSelf again;
  auto& e = again.Messages.emplace_back();
  e.set_senderaci(kBob.String());
  e.set_timestamp(600);
  ASSERT_TRUE(deliver(again));
  // Reading at or below the current marks leaves the list clean.
  EXPECT_FALSE(listDirty());
}

// ---- contact lists ----

TEST_F(EventsTest, ContactListUpdatesNamesAndAvatars) {
  // Captures every avatar saved, as key and image text, in place of writing files.
  std::vector<std::pair<std::string, std::string>> avatars;
  o_->hooks.saveAvatarPath = [&](const std::string& key, const Bytes& img) -> Result<std::string> {
    avatars.emplace_back(key, toString(img));
    return "/tmp/" + key;
  };
  // Bob's profile name and phone number come from the client's stored recipient, not from the
  // contact list.
  Recipient bobStored;
  bobStored.ACI = kBob;
  bobStored.Profile.Name = "Bob Profil";
  bobStored.E164 = "+33600000002";
  client_->stored[kBob] = bobStored;

  talvex::events::ContactList list;
  Recipient alice;
  alice.ACI = kAlice;
  alice.ContactName = "Alice Carnet";
  alice.ContactAvatar.Image = toBytes("png-alice");
  alice.ContactAvatar.Hash = "h1";
  Recipient bob;
  bob.ACI = kBob;
  bob.ContactName = "";
  bob.ContactAvatar.Image = toBytes("png-bob");
  // An entry with no ACI is skipped entirely: no load, no contact, no avatar.
  Recipient nobody;
  nobody.ContactName = "Personne";
  list.Contacts = {alice, bob, nobody};
  ASSERT_TRUE(deliver(list));

  // One recipient load per contact with an ACI, here Alice and Bob.
  EXPECT_EQ(client_->recipientLoads.load(), 2);
  {
    std::lock_guard lock(o_->mu);
    EXPECT_EQ(o_->contacts[kAlice.String()].Name, "Alice Carnet");
    EXPECT_EQ(o_->contacts[kAlice.String()].AvatarHash, "h1");
    // Bob's empty contact name falls back to the stored profile name.
    EXPECT_EQ(o_->contacts[kBob.String()].Name, "Bob Profil");
    EXPECT_EQ(o_->contacts[kBob.String()].Number, "+33600000002");
    EXPECT_EQ(o_->contacts.count(UUID().String()), 0u);
  }
  // Avatars are saved under contact: plus the ACI, in list order.
  EXPECT_EQ(avatars, (std::vector<std::pair<std::string, std::string>>{
                         {"contact:" + kAlice.String(), "png-alice"},
                         {"contact:" + kBob.String(), "png-bob"}}));
  EXPECT_TRUE(listDirty());
  EXPECT_TRUE(log_->contains("contacts reçus"));

  // From the client's own database: taken as they are.
  talvex::events::ContactList fromDB;
  // Lists that come from the client's database are taken as given, so the load count stays at 2.
  fromDB.IsFromDB = true;
  fromDB.Contacts = {alice};
  ASSERT_TRUE(deliver(fromDB));
  EXPECT_EQ(client_->recipientLoads.load(), 2);
}

// ---- a phone-number identity resolved ----

TEST_F(EventsTest, ResolvedPhoneNumberIdentityMovesTheConversation) {
  // The conversation first known by Carol's phone-number identity is keyed PNI: plus the UUID.
  const std::string pniKey = "PNI:" + kCarol.String();
  const UUID carolACI = kAlice;  // the account behind the phone number
  convState old;
  old.Members = {pniKey};
  old.LastActivity = 900;
  old.ReadWM = 800;
  old.LastText = "plus récent";
  old.LastTime = 900;
  seed(pniKey, old);
  convState cur;
  cur.Members = {carolACI.String()};
  cur.Name = "garde";
  cur.LastActivity = 500;
  cur.ReadWM = 500;
  cur.LastText = "ancien";
  cur.LastTime = 500;
  cur.LastFromMe = true;
  seed(carolACI.String(), cur);
  // The old conversation is also saved to the database, so the test can check below that the row
  // for its key is deleted.
  o_->saveConv(pniKey, old);
  msgRow m;
  // A message stored under the PNI conversation, which must follow the merge.
  m.ID = "admin|" + msgID(850, kCarol);
  m.Conv = pniKey;
  m.Time = 850;
  m.Text = "x";
  ASSERT_FALSE(o_->putMsg(m));

  // Reports that Carol's phone number belongs to the account carolACI, which already has its own
  // conversation.
  talvex::events::ACIFound ev;
  ev.PNI = talvex::types::NewPNIServiceID(kCarol);
  ev.ACI = talvex::types::NewACIServiceID(carolACI);
  ASSERT_TRUE(deliver(ev));

  // After the merge the PNI key is gone and the ACI conversation holds the result.
  EXPECT_FALSE(convOf(pniKey));
  auto st = convOf(carolACI.String());
  ASSERT_TRUE(st);
  // The newer last message wins (900 over 500), LastFromMe follows it, and the activity and read
  // marks take the higher values.
  EXPECT_EQ(st->LastText, "plus récent");
  EXPECT_EQ(st->LastTime, 900);
  EXPECT_FALSE(st->LastFromMe);
  EXPECT_EQ(st->LastActivity, 900);
  EXPECT_EQ(st->ReadWM, 800);
  // The ACI conversation keeps its own name and members.
  EXPECT_EQ(st->Name, "garde");
  EXPECT_EQ(st->Members, std::vector<std::string>{carolACI.String()});
  EXPECT_EQ(o_->getMsg(m.ID)->Conv, carolACI.String());
  // Counts the rows still stored under the PNI key, directly in the database.
  int64_t stale = -1;
  (void)o_->db->queryRow(Context(), "SELECT count(*) FROM brimsel_conv WHERE id=$1",
                         [&](const sql::Row& r) {
                           stale = r.int64(0);
                           return Error();
                         },
                         pniKey);
  EXPECT_EQ(stale, 0);
  EXPECT_TRUE(log_->contains("fil renommé (ACI trouvé)"));

  // Without an account-identity conversation the old one moves whole; unknown: nothing.
  convState lone;
  lone.Members = {"PNI:" + kBob.String()};
  lone.LastText = "seul";
  lone.LastTime = 10;
  seed("PNI:" + kBob.String(), lone);
  talvex::events::ACIFound second;
  second.PNI = talvex::types::NewPNIServiceID(kBob);
  second.ACI = talvex::types::NewACIServiceID(kCarol);
  ASSERT_TRUE(deliver(second));
  auto moved = convOf(kCarol.String());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->LastText, "seul");
  EXPECT_EQ(moved->Members, std::vector<std::string>{kCarol.String()});
  // A second delivery finds no PNI conversation and changes nothing.
  ASSERT_TRUE(deliver(second));
  EXPECT_EQ(convOf(kCarol.String())->LastText, "seul");
}

// ---- notices ----

TEST_F(EventsTest, NoticesBecomeSystemRows) {
  // A decryption failure becomes an admin row keyed admin| plus the message id for its timestamp
  // and sender, filed under the sender's conversation.
  talvex::events::DecryptionError de;
  de.Sender = kAlice;
  de.Err = newError("invalid message");
  de.Timestamp = 700;
  ASSERT_TRUE(deliver(de));
  // The system row has no sender id, is incoming, and also creates the conversation.
  auto r = row("admin|" + msgID(700, kAlice));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Conv, kAlice.String());
  EXPECT_EQ(r->Text, kDecryptFailedText);
  EXPECT_EQ(r->System, "decrypt_failed");
  EXPECT_EQ(r->Kind, "admin");
  EXPECT_EQ(r->Status, kIncoming);
  EXPECT_FALSE(r->FromMe);
  EXPECT_EQ(r->SenderID, "");
  EXPECT_TRUE(log_->contains("message indéchiffrable"));
  EXPECT_TRUE(convOf(kAlice.String()));

  // An identity change has no timestamp of its own, so its row uses the current clock time;
  // advancing 5ms keeps it apart from the earlier rows.
  clock_->advance(5ms);
  talvex::events::IdentityChange ic;
  ic.ServiceID = talvex::types::NewPNIServiceID(kCarol);
  ASSERT_TRUE(deliver(ic));
  // A PNI service id gives the PNI: conversation key.
  r = row("admin|" + msgID(static_cast<uint64_t>(now()), kCarol));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Conv, "PNI:" + kCarol.String());
  EXPECT_EQ(r->System, "safety_number_changed");
  EXPECT_EQ(r->Text, kSafetyNumberText);

  // A call is filed under its ChatID, here the group, and only a ringing call leaves a row.
  talvex::events::Call call;
  call.Info.ChatID = kGroup;
  call.Info.Sender = kBob;
  call.Timestamp = 800;
  call.IsRinging = false;
  ASSERT_TRUE(deliver(call));
  EXPECT_FALSE(row("admin|" + msgID(800, kBob)));
  call.IsRinging = true;
  ASSERT_TRUE(deliver(call));
  r = row("admin|" + msgID(800, kBob));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Conv, kGroup);
  EXPECT_EQ(r->Text, kCallText);
  EXPECT_EQ(r->System, "");

  // New system rows are always shown.
  const auto sent = items();
  // The decryption notice, the identity notice and the call row are each pushed, and an empty
  // sender id is left out of the item.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["kind"], "admin");
  EXPECT_EQ(sent[0]["system"], "decrypt_failed");
  EXPECT_FALSE(sent[0].contains("sender_id"));
}

// Neither the account's own identity change nor an empty service id stores or shows anything.
TEST_F(EventsTest, OwnSafetyNumberChangeGivesNoNotice) {
  talvex::events::IdentityChange ic;
  ic.ServiceID = talvex::types::NewACIServiceID(kMe);
  ASSERT_TRUE(deliver(ic));
  talvex::events::IdentityChange empty;
  ASSERT_TRUE(deliver(empty));
  EXPECT_EQ(rows("brimsel_msg"), 0);
  EXPECT_EQ(count("message"), 0u);
}

// ---- dispatch ----

TEST_F(EventsTest, OtherEventsAreAcknowledged) {
  // Each of these events is acknowledged with no row stored; only the empty queue is logged.
  EXPECT_TRUE(deliver(talvex::events::QueueEmpty{}));
  EXPECT_TRUE(log_->contains("file d'attente de Signal vidée"));
  EXPECT_TRUE(deliver(talvex::events::PrimaryDeviceSeen{}));
  EXPECT_TRUE(deliver(talvex::events::DeleteForMe{}));
  EXPECT_TRUE(deliver(talvex::events::MessageRequestResponse{}));
  EXPECT_TRUE(deliver(talvex::events::ViewOnceOpen{}));
  // A chat event without a conversation is ignored.
  EXPECT_TRUE(text("", kAlice, 10, "perdu"));
  EXPECT_EQ(rows("brimsel_msg"), 0);
  EXPECT_TRUE(events().empty());
}

// The logged-out event moves the bridge to the unpaired state, clears the client's data once and
// drops the client.
TEST_F(EventsTest, LogOutFromTheServiceUnlinks) {
  talvex::events::LoggedOut lo;
  lo.Error = newError("HTTP 403");
  EXPECT_TRUE(deliver(lo));
  // The state change is awaited, not read at once.
  EXPECT_TRUE(awaitState("unpaired"));
  EXPECT_TRUE(log_->contains("Signal : déconnecté"));
  EXPECT_EQ(client_->calls().clears, 1);
  EXPECT_FALSE(o_->client());
}

// ---- rows that cannot be stored ----

TEST_F(EventsTest, RowThatCannotBeStoredIsNotAcknowledged) {
  // The target row is stored before the triggers, so it exists but cannot be changed.
  stored(100, kAlice, kAlice.String(), "cible");
  // Every insert and update into the message table now aborts.
  execSql(
      "CREATE TRIGGER plein BEFORE INSERT ON brimsel_msg BEGIN SELECT RAISE(ABORT, 'disque "
      "plein'); END");
  execSql(
      "CREATE TRIGGER plein2 BEFORE UPDATE ON brimsel_msg BEGIN SELECT RAISE(ABORT, 'disque "
      "plein'); END");
  // Each event whose row cannot be written returns false, so it is not acknowledged and can be
  // delivered again.
  EXPECT_FALSE(text(kAlice.String(), kAlice, 200, "nouveau"));
  EXPECT_FALSE(data(kAlice.String(), kBob, reaction(100, "👍", kAlice.String())));
  talvex::events::DecryptionError de;
  de.Sender = kAlice;
  de.Timestamp = 300;
  EXPECT_FALSE(deliver(de));
  // Deliberately ignored events are still acknowledged.
  EXPECT_TRUE(data(kAlice.String(), kBob, reaction(555, "👍", kAlice.String())));
  // An empty text stores nothing, so no write fails and it is acknowledged.
  EXPECT_TRUE(text(kAlice.String(), kAlice, 201, ""));
  EXPECT_FALSE(row(200, kAlice));
  EXPECT_TRUE(row(100, kAlice)->Reactions.empty());
  // The text that was not stored is not logged either.
  EXPECT_FALSE(log_->contains("nouveau"));

  // Delivered again once the database works: stored and acknowledged.
  execSql("DROP TRIGGER plein");
  execSql("DROP TRIGGER plein2");
  // The same timestamps succeed once the triggers are gone, and each change is stored exactly
  // once.
  EXPECT_TRUE(text(kAlice.String(), kAlice, 200, "nouveau"));
  EXPECT_EQ(row(200, kAlice)->Text, "nouveau");
  EXPECT_TRUE(data(kAlice.String(), kBob, reaction(100, "👍", kAlice.String())));
  EXPECT_EQ(row(100, kAlice)->Reactions.size(), 1u);

  // A table that cannot be read: nothing is written over what it may hold.
  execSql("ALTER TABLE brimsel_msg RENAME TO brimsel_msg_ailleurs");
  // With the table renamed, both the text and the receipt fail, because the existing row cannot be
  // read.
  EXPECT_FALSE(text(kAlice.String(), kAlice, 200, "écrasé"));
  talvex::events::Receipt rc;
  rc.Sender = kAlice;
  rc.Content.add_timestamp(100);
  // The receipt carries no type, which counts as delivery.
  EXPECT_FALSE(deliver(rc));
}

// ---- typing ----

class RacyClock : public Clock {
 public:
  // Wraps the virtual clock, passing time and sleep straight through.
  explicit RacyClock(std::shared_ptr<VirtualClock> v) : v_(std::move(v)) {}
  WallTime now() override { return v_->now(); }
  Error sleep(const Context& ctx, Duration d) override { return v_->sleep(ctx, d); }
  // Timers whose stop always comes too late: the callback runs anyway.
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    // The inner virtual-clock timer still fires on schedule, because stopping only asks Late,
    // which never stops it.
    struct Late : Timer {
      std::shared_ptr<Timer> inner;
      bool stop() override { return false; }
    };
    auto t = std::make_shared<Late>();
    t->inner = v_->afterFunc(d, std::move(fn));
    std::lock_guard lock(mu_);
    made_.push_back(t);  // kept alive, as a timer whose callback already started would be
    return t;
  }

 private:
  // Shared with the fixture's clock, so advancing clock_ drives these timers.
  std::shared_ptr<VirtualClock> v_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Timer>> made_;
};

// Adds helpers that send typing messages and read back the typing events pushed to the host.
class TypingTest : public EventsTest {
 protected:
  // Sends a typing message from sender into conv; the action is set only when given, and the
  // call's acknowledgement is returned.
  bool typing(const std::string& conv, const UUID& sender, std::optional<int> action) {
    signalservice::TypingMessage t;
    t.set_timestamp(1);
    if (action) t.set_action(*action);
    return chat(conv, sender, t);
  }
  // "typing" events as (seconds since start, on).
  std::vector<std::pair<int64_t, bool>> typingEvents(WallTime start) {
    std::vector<std::pair<int64_t, bool>> out;
    for (const auto& c : events()) {
      // Only typing events are read, and each must belong to Alice's conversation.
      if (c.ev["ev"] != "typing") continue;
      EXPECT_EQ(c.ev["conv"], kAlice.String());
      out.emplace_back(
          std::chrono::duration_cast<std::chrono::seconds>(c.at - start).count(),
          c.ev["on"].get<bool>());
    }
    return out;
  }
  using Seq = std::vector<std::pair<int64_t, bool>>;
};

TEST_F(TypingTest, NoticeIsRenewedAndStopsFifteenSecondsAfterTheLast) {
  const WallTime start = clock_->now();
  const std::string conv = kAlice.String();
  ASSERT_TRUE(typing(conv, kAlice, std::nullopt));  // absent action: started
  clock_->advance(10s);
  ASSERT_TRUE(typing(conv, kAlice, 0));
  clock_->advance(14s);
  // At 24 seconds, 14 after the renewal, the notice is still on.
  EXPECT_EQ(typingEvents(start), (Seq{{0, true}, {10, true}}));
  clock_->advance(1s);
  // The stop comes 15 seconds after the last message: 10 + 15 = 25.
  EXPECT_EQ(typingEvents(start), (Seq{{0, true}, {10, true}, {25, false}}));
  clock_->advance(60s);
  EXPECT_EQ(typingEvents(start).size(), 3u);
  // After the stop the per-conversation typing entry is removed.
  std::lock_guard lock(o_->mu);
  EXPECT_TRUE(o_->typing.empty());
}

TEST_F(TypingTest, StopIsPassedOnAndAMessageEndsTheNotice) {
  const WallTime start = clock_->now();
  const std::string conv = kAlice.String();
  // Stopped without a running notice: still passed on.
  ASSERT_TRUE(typing(conv, kAlice, 1));
  // The account's own typing on another device is not shown.
  ASSERT_TRUE(typing(conv, kMe, 0));
  ASSERT_TRUE(typing(conv, kAlice, 0));
  clock_->advance(3s);
  // A text from the typing sender ends the notice at once, at 3 seconds, without waiting for the
  // timer.
  ASSERT_TRUE(text(conv, kAlice, 1, "tapé"));
  clock_->advance(30s);
  ASSERT_TRUE(typing(conv, kAlice, 0));
  clock_->advance(2s);
  // The explicit stop at 35 also ends the timer, so no second off event appears 15 seconds after
  // 33.
  ASSERT_TRUE(typing(conv, kAlice, 1));
  clock_->advance(30s);
  EXPECT_EQ(typingEvents(start),
            (Seq{{0, false}, {0, true}, {3, false}, {33, true}, {35, false}}));
}

TEST_F(TypingTest, AnOlderTimerNeverRemovesANewerOne) {
  // The bridge's clock is swapped, so the timer stop in the bridge now never prevents the first
  // callback from running.
  o_->clock = std::make_shared<RacyClock>(clock_);
  const WallTime start = clock_->now();
  const std::string conv = kAlice.String();
  ASSERT_TRUE(typing(conv, kAlice, 0));
  clock_->advance(10s);
  ASSERT_TRUE(typing(conv, kAlice, 0));
  // The first timer fires at 15 s although it was replaced: the notice goes on.
  clock_->advance(5s);
  // The first timer has fired at 15 but finds a newer entry, so it neither sends off nor removes
  // it.
  EXPECT_EQ(typingEvents(start), (Seq{{0, true}, {10, true}}));
  {
    std::lock_guard lock(o_->mu);
    EXPECT_EQ(o_->typing.count(conv), 1u);
  }
  clock_->advance(10s);
  // Only the second timer, 15 seconds after 10, ends the notice.
  EXPECT_EQ(typingEvents(start), (Seq{{0, true}, {10, true}, {25, false}}));
}

}  // namespace
}  // namespace brimsel::bridge::testing
