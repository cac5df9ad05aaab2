// Incoming chat messages: message ids, the conversion of data messages into rows with their
// French notices, attachments, long texts, the merge with stored rows, previews and edits.
#include "events_fixture.h"

namespace brimsel::bridge::testing {
namespace {

// ---- message ids and small rules ----

TEST(MessageIDTest, BuildsAndParsesSenderAndTime) {
  // The id is the sender UUID string and the decimal send time joined by '|'. Time 0 still gives a
  // "|0" suffix.
  const std::string id = msgID(1700000000123, kAlice);
  EXPECT_EQ(id, "0b0c8b2c-1111-4a4a-9c1c-2f0d8e110001|1700000000123");
  auto parsed = parseMsgID(id);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->sentTime, 1700000000123u);
  EXPECT_EQ(parsed->sender, kAlice);
  EXPECT_EQ(msgID(0, kAlice), kAlice.String() + "|0");
}

// Each expected error is matched as a substring. The text before the first '|' must parse as a
// UUID. The rest must be a plain unsigned decimal, with no sign, letters or second '|'. 2^64
// overflows, while 2^64-1 is accepted just below.
TEST(MessageIDTest, RefusesMalformedIds) {
  const std::string a = kAlice.String();
  const struct {
    std::string id;
    std::string error;  // a part of the error text
  } cases[] = {
      {"sans-barre", "identifiant de message invalide : sans-barre"},
      {"admin|" + a + "|12", "UUID"},
      {a + "|", "invalid syntax"},
      {a + "|-1", "invalid syntax"},
      {a + "|+1", "invalid syntax"},
      {a + "|12a", "invalid syntax"},
      {a + "|1|2", "invalid syntax"},
      {a + "|18446744073709551616", "value out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parseMsgID(c.id);
    ASSERT_FALSE(parsed) << c.id;
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
        << c.id << ": " << parsed.error().message();
  }
  auto max = parseMsgID(a + "|18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->sentTime, UINT64_MAX);
}

// Under a minute only seconds show, and under an hour minutes and seconds. Beyond that hours keep
// growing with no day unit: 86400 s gives 24h0m0s and 604800 s gives 168h0m0s.
TEST(MessageIDTest, TimerLengthsAreHoursMinutesSeconds) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "0s"},        {30, "30s"},         {59, "59s"},         {60, "1m0s"},
      {90, "1m30s"},    {300, "5m0s"},       {3600, "1h0m0s"},    {3661, "1h1m1s"},
      {86400, "24h0m0s"}, {604800, "168h0m0s"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(formatTimer(s), want) << s;
}

// Only the safety-number and decrypt-failure notices map to a system kind. The call notice and
// ordinary text both give an empty kind.
TEST(MessageIDTest, SystemKindsOfNoticeTexts) {
  EXPECT_EQ(systemKindOf(kSafetyNumberText), "safety_number_changed");
  EXPECT_EQ(systemKindOf(kDecryptFailedText), "decrypt_failed");
  EXPECT_EQ(systemKindOf(kCallText), "");
  EXPECT_EQ(systemKindOf("bonjour"), "");
}

// ---- conversion ----

TEST_F(EventsTest, ConvertsEachKindOfContent) {
  // A nullopt text means the message must produce neither a row nor a "message" event. Kind
  // defaults to "signal" and the expected attachment count to zero.
  struct Case {
    const char* name;
    std::function<void(DataMessage&)> build;
    std::optional<std::string> text;  // none: the message is dropped
    std::string kind = "signal";
    size_t attachments = 0;
  };
  // Null arguments leave the name parts or organisation unset. A null number still adds a number
  // entry, just with no value.
  auto contact = [](DataMessage& dm, const char* given, const char* family, const char* org,
                    std::vector<const char*> numbers) {
    auto* c = dm.add_contact();
    if (given) c->mutable_name()->set_givenname(given);
    if (family) c->mutable_name()->set_familyname(family);
    if (org) c->set_organization(org);
    for (const char* n : numbers) {
      auto* p = c->add_number();
      if (n) p->set_value(n);
    }
  };
  const std::vector<Case> cases = {
      {"body", [](DataMessage& dm) { dm.set_body("salut"); }, "salut"},
      {"view once beats body and files",
       [](DataMessage& dm) {
         // View-once wins over both the body and the file: the row holds only the view-once notice
         // and no attachment.
         dm.set_body("regarde");
         dm.set_isviewonce(true);
         *dm.add_attachments() = pointer("vo", "image/jpeg");
       },
       std::string(kViewOnceText)},
      {"shared contacts",
       [&](DataMessage& dm) {
         // Name parts are trimmed and joined by a space. A number with no value stays as an empty
         // entry between commas. An organisation stands in for a missing name, and a contact with
         // neither shows "Contact". Contacts are separated by a blank line.
         contact(dm, " Jeanne", "Dupont ", nullptr, {"+33611", nullptr, "+33622"});
         contact(dm, nullptr, nullptr, "ACME", {});
         contact(dm, nullptr, nullptr, nullptr, {});
       },
       "👤 Jeanne Dupont : +33611, , +33622\n\n👤 ACME\n\n👤 Contact"},
      {"poll after body",
       [](DataMessage& dm) {
         // The poll is appended after the body with a blank line, each option on its own bulleted
         // line.
         dm.set_body("voir");
         dm.mutable_pollcreate()->set_question("Pizza");
         dm.mutable_pollcreate()->add_options("oui");
         dm.mutable_pollcreate()->add_options("non");
       },
       "voir\n\n📊 Sondage : Pizza\n• oui\n• non\n(vote dans Signal)"},
      {"payment and gift badge",
       [](DataMessage& dm) {
         // With no body, the payment notice and the gift badge notice are stacked in that order
         // with a blank line.
         dm.mutable_payment();
         dm.mutable_giftbadge();
       },
       std::string(kPaymentText) + "\n\n" + std::string(kGiftBadgeText)},
      {"group call alone", [](DataMessage& dm) { dm.mutable_groupcallupdate()->set_eraid("e"); },
       std::string(kGroupCallText), "admin"},
      {"group call with body",
       [](DataMessage& dm) {
         // Next to a body the group call update adds nothing: the row is the plain body with kind
         // "signal". The call update alone gives the admin-kind call notice.
         dm.set_body("on s'appelle");
         dm.mutable_groupcallupdate();
       },
       "on s'appelle"},
      {"timer of a week",
       [](DataMessage& dm) {
         // Flag 2 with a timer becomes an admin notice with the length formatted by formatTimer:
         // 604800 s gives 168h0m0s.
         dm.set_flags(2);
         dm.set_expiretimer(604800);
       },
       "⏱ Messages éphémères : 168h0m0s", "admin"},
      {"timer of 90 s",
       [](DataMessage& dm) {
         // Adding bit 4, which the "profile key update only" case sets alone, still gives the
         // timer notice: 90 s gives 1m30s.
         dm.set_flags(2 | 4);
         dm.set_expiretimer(90);
       },
       "⏱ Messages éphémères : 1m30s", "admin"},
      {"timer off",
       [](DataMessage& dm) { dm.set_flags(2); }, std::string(kTimerOffText), "admin"},
      {"timer with body keeps the body",
       [](DataMessage& dm) {
         // A body takes precedence over the timer notice, and so does a file in the next case,
         // which leaves the text empty and keeps one attachment.
         dm.set_flags(2);
         dm.set_expiretimer(30);
         dm.set_body("texte");
       },
       "texte"},
      {"timer with a file is a file",
       [](DataMessage& dm) {
         dm.set_flags(2);
         *dm.add_attachments() = pointer("f", "image/png");
       },
       "", "signal", 1},
      {"newer protocol, nothing else",
       [](DataMessage& dm) { dm.set_requiredprotocolversion(9); }, std::string(kUnsupportedText)},
      {"newer protocol with body",
       [](DataMessage& dm) {
         // Required version 9 with nothing readable yields the unsupported notice, while a body is
         // still shown. Version 8 with nothing else is dropped like an empty message.
         dm.set_requiredprotocolversion(9);
         dm.set_body("lisible");
       },
       "lisible"},
      {"current protocol, nothing else", [](DataMessage& dm) { dm.set_requiredprotocolversion(8); },
       std::nullopt},
      {"profile key update only", [](DataMessage& dm) { dm.set_flags(4); }, std::nullopt},
      {"empty", [](DataMessage&) {}, std::nullopt},
  };
  // Each case gets its own send time, so no case merges with an earlier case's row under the same
  // id.
  uint64_t ts = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataMessage dm;
    dm.set_timestamp(++ts);
    c.build(dm);
    // Counting events before and after checks that each shown case emits exactly one "message"
    // event and each dropped case none.
    const size_t before = count("message");
    EXPECT_TRUE(data(kAlice.String(), kAlice, dm));
    auto r = row(ts, kAlice);
    if (!c.text) {
      EXPECT_FALSE(r);
      EXPECT_EQ(count("message"), before);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Text, *c.text);
    EXPECT_EQ(r->Kind, c.kind);
    EXPECT_EQ(r->Status, kIncoming);
    EXPECT_EQ(r->SenderID, kAlice.String());
    EXPECT_EQ(r->Attachments.size(), c.attachments);
    if (c.attachments == 0) {
      EXPECT_EQ(r->Media, "");
    }
    EXPECT_EQ(count("message"), before + 1);
  }
}

TEST_F(EventsTest, AttachmentsKeepTheirPointerAndGetMediaIds) {
  // The long-text pointer's body replaces "début" as the row text, and that pointer is not kept as
  // a file.
  client_->files["long"] = "le texte entier du long message";
  DataMessage dm = textMsg(5000, "début");
  auto photo = pointer("cle-a", "image/jpeg", "photo.jpg");
  photo.set_size(1234);
  photo.set_width(640);
  photo.set_height(480);
  *dm.add_attachments() = photo;
  *dm.add_attachments() = pointer("long", std::string(kLongTextType));
  // With no CDN key, the non-zero cdn id becomes the media id. These flags make the name "message
  // vocal" instead of the file name.
  auto voice = pointer("", "audio/aac", "enregistrement.m4a");
  voice.set_cdnid(987654321);
  voice.set_flags(1 | 8);
  *dm.add_attachments() = voice;
  *dm.add_attachments() = pointer("", "", "");
  auto zero = pointer("", "application/pdf", "doc.pdf");
  zero.set_cdnid(0);
  *dm.add_attachments() = zero;
  // The sticker comes last in the list but gets index 0. Its mime is replaced by image/webp and
  // its name by "autocollant".
  dm.mutable_sticker()->mutable_data()->set_contenttype("application/octet-stream");
  dm.mutable_sticker()->mutable_data()->set_filename("s.webp");
  ASSERT_TRUE(data(kAlice.String(), kAlice, dm));

  const std::string id = msgID(5000, kAlice);
  auto r = row(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "le texte entier du long message");
  // The row's Media label is the name of the first kept attachment.
  EXPECT_EQ(r->Media, "photo.jpg");
  struct Want {
    std::string media, mime, name;
    int64_t size, w, h;
  };
  const std::vector<Want> want = {
      {"sg:cle-a", "image/jpeg", "photo.jpg", 1234, 640, 480},
      {"sg:987654321", "audio/aac", "message vocal", 0, 0, 0},
      {"sg:" + id + ":3", "", "", 0, 0, 0},
      {"sg:" + id + ":4", "application/pdf", "doc.pdf", 0, 0, 0},
      {"sg:" + id + ":0", "image/webp", "autocollant", 0, 0, 0},
  };
  ASSERT_EQ(r->Attachments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Attachment& a = r->Attachments[i];
    EXPECT_EQ(a.MediaID, want[i].media);
    EXPECT_EQ(a.Mime, want[i].mime);
    EXPECT_EQ(a.Name, want[i].name);
    EXPECT_EQ(a.Size, want[i].size);
    EXPECT_EQ(a.W, want[i].w);
    EXPECT_EQ(a.H, want[i].h);
    ASSERT_TRUE(a.Key);
  }
  // The key is the whole pointer, and the host gets it in base64.
  AttachmentPointer back;
  ASSERT_TRUE(back.ParseFromString(toString(*r->Attachments[0].Key)));
  EXPECT_EQ(back.SerializeAsString(), photo.SerializeAsString());
  auto sent = items();
  ASSERT_EQ(sent.size(), 1u);
  auto decoded = base64Decode(sent[0]["attachments"][0]["key"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(toString(*decoded), photo.SerializeAsString());
  EXPECT_EQ(sent[0]["attachments"][1]["media_id"], "sg:987654321");
}

// The label falls back from the file name to the mime type, then to "pièce jointe". The text stays
// empty because textMsg leaves the body unset.
TEST_F(EventsTest, MediaLabelFallsBackToTypeThenGenericName) {
  const struct {
    AttachmentPointer p;
    const char* media;
  } cases[] = {
      {pointer("a", "image/png", "x.png"), "x.png"},
      {pointer("b", "video/mp4"), "video/mp4"},
      {pointer("c", ""), "pièce jointe"},
  };
  uint64_t ts = 10;
  for (const auto& c : cases) {
    DataMessage dm = textMsg(++ts, "");
    *dm.add_attachments() = c.p;
    ASSERT_TRUE(data(kAlice.String(), kAlice, dm));
    auto r = row(ts, kAlice);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Media, c.media);
    EXPECT_EQ(r->Text, "");
  }
}

// When the long text is the only attachment the row becomes plain text, with no attachment and an
// empty Media label.
TEST_F(EventsTest, LongTextOnlyMessageBecomesTextWithoutAttachment) {
  client_->files["long"] = "tout le texte";
  DataMessage dm = textMsg(70, "");
  *dm.add_attachments() = pointer("long", std::string(kLongTextType));
  ASSERT_TRUE(data(kAlice.String(), kAlice, dm));
  auto r = row(70, kAlice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "tout le texte");
  EXPECT_TRUE(r->Attachments.empty());
  EXPECT_EQ(r->Media, "");
}

// When the download fails, the body "début" is kept and the unreachable pointer is still not
// stored as a file. The log mentions the long text but never the message body.
TEST_F(EventsTest, LongTextThatCannotBeDownloadedKeepsTheBody) {
  DataMessage dm = textMsg(71, "début");
  *dm.add_attachments() = pointer("absent", std::string(kLongTextType));
  ASSERT_TRUE(data(kAlice.String(), kAlice, dm));
  auto r = row(71, kAlice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "début");
  EXPECT_TRUE(r->Attachments.empty());
  EXPECT_TRUE(log_->contains("texte long"));
  EXPECT_FALSE(log_->contains("début"));

  // Nothing else to show: dropped.
  DataMessage only = textMsg(72, "");
  *only.add_attachments() = pointer("absent", std::string(kLongTextType));
  ASSERT_TRUE(data(kAlice.String(), kAlice, only));
  // With no body and no usable file, the message converts to nothing and no row is stored.
  EXPECT_FALSE(row(72, kAlice));
}

TEST_F(EventsTest, MessageWithoutTimestampIsDatedNow) {
  // Advancing the clock makes "now" differ from the start time. A timestamp of 0 is replaced by
  // it, both in the row Time and in the id.
  clock_->advance(123ms);
  const int64_t t = now();
  ASSERT_TRUE(text(kAlice.String(), kAlice, 0, "sans date"));
  auto r = row(static_cast<uint64_t>(t), kAlice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Time, t);
}

// The hook is skipped for the file-only row because its text is empty, so only one call is
// counted. The hook's result goes both into the row and into the host event's link_preview.
TEST_F(EventsTest, LinkPreviewHookIsAskedOnlyForRowsWithText) {
  int calls = 0;
  o_->hooks.linkPreview = [&](const DataMessage& dm) -> std::optional<LinkPreview> {
    ++calls;
    LinkPreview p;
    p.URL = dm.preview(0).url();
    p.Title = "Titre";
    return p;
  };
  DataMessage dm = textMsg(80, "https://exemple.fr");
  dm.add_preview()->set_url("https://exemple.fr");
  ASSERT_TRUE(data(kAlice.String(), kAlice, dm));
  DataMessage file = textMsg(81, "");
  *file.add_attachments() = pointer("p", "image/png");
  file.add_preview()->set_url("https://exemple.fr");
  ASSERT_TRUE(data(kAlice.String(), kAlice, file));
  EXPECT_EQ(calls, 1);
  auto r = row(80, kAlice);
  ASSERT_TRUE(r && r->LinkPreview);
  EXPECT_EQ(r->LinkPreview->Title, "Titre");
  EXPECT_EQ(items().at(0)["link_preview"]["url"], "https://exemple.fr");
  EXPECT_FALSE(row(81, kAlice)->LinkPreview);
}

// ---- filing new rows ----

TEST_F(EventsTest, NewMessageCreatesConversationAndIsShown) {
  // Clearing first makes listDirty reflect only this message.
  clearDirty();
  ASSERT_TRUE(text(kAlice.String(), kAlice, 5000, "bonjour"));
  auto st = convOf(kAlice.String());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Group);
  // A one-to-one conversation lists just the sender. An incoming message leaves the read watermark
  // at 0.
  EXPECT_EQ(st->Members, std::vector<std::string>{kAlice.String()});
  EXPECT_EQ(st->LastActivity, 5000);
  EXPECT_EQ(st->LastText, "bonjour");
  EXPECT_EQ(st->LastTime, 5000);
  EXPECT_FALSE(st->LastFromMe);
  EXPECT_EQ(st->ReadWM, 0);
  EXPECT_TRUE(listDirty());
  // Shown even though the host never loaded the conversation.
  auto sent = items();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], msgID(5000, kAlice));
  EXPECT_EQ(sent[0]["conv"], kAlice.String());
  EXPECT_EQ(sent[0]["text"], "bonjour");
  EXPECT_EQ(sent[0]["status"], "INCOMING_COMPLETE");
  EXPECT_EQ(sent[0]["kind"], "signal");
  EXPECT_EQ(sent[0]["from_me"], false);
  // The unknown sender's name is looked up.
  EXPECT_TRUE(waitUntil([&] { return !client_->calls().contactLookups.empty(); }));
  EXPECT_EQ(client_->calls().contactLookups.front(), kAlice);
}

// The seeded LastActivity of 9000 is later than the synced own message at 7000. The message still
// unhides the conversation and raises ReadWM to its time, but activity is not moved back.
TEST_F(EventsTest, HiddenConversationComesBackAndOwnMessageMarksRead) {
  convState st;
  st.Members = {kBob.String()};
  st.Hidden = true;
  st.LastActivity = 9000;
  seed(kBob.String(), st);
  ASSERT_TRUE(text(kBob.String(), kMe, 7000, "message synchronisé"));
  auto after = convOf(kBob.String());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Hidden);
  EXPECT_EQ(after->LastActivity, 9000);  // never lowered
  EXPECT_EQ(after->ReadWM, 7000);
  EXPECT_TRUE(after->LastFromMe);
  auto r = row(7000, kMe);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->FromMe);
  EXPECT_EQ(r->Status, kOutgoing);
}

TEST_F(EventsTest, AMessageDatedInTheFutureCountsAsReceivedForOrderAndPreview) {
  const std::string alice = kAlice.String();
  const int64_t received = now();
  // One year ahead in milliseconds, far beyond kSenderClockAllowance.
  const auto future = static_cast<uint64_t>(received + 365LL * 24 * 3600 * 1000);
  ASSERT_TRUE(text(alice, kAlice, future, "du futur"));
  auto st = convOf(alice);
  ASSERT_TRUE(st);
  // Past the allowance, ordering and the preview time use the local receive time instead of the
  // sender's.
  EXPECT_EQ(st->LastActivity, received);
  EXPECT_EQ(st->LastTime, received);
  EXPECT_EQ(st->LastText, "du futur");
  // The id and the stored row keep the sender's time.
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0]["id"], msgID(future, kAlice));
  ASSERT_TRUE(row(future, kAlice));
  EXPECT_EQ(row(future, kAlice)->Time, static_cast<int64_t>(future));

  // A later message still moves the conversation and its preview.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(text(alice, kAlice, static_cast<uint64_t>(now()), "plus tard"));
  st = convOf(alice);
  EXPECT_EQ(st->LastText, "plus tard");
  EXPECT_EQ(st->LastActivity, now());
  EXPECT_EQ(st->LastTime, now());

  // Ahead by less than the allowance: the sender's time counts.
  const auto soon = static_cast<uint64_t>(now() + kSenderClockAllowance.count() / 2);
  ASSERT_TRUE(text(alice, kAlice, soon, "un peu en avance"));
  st = convOf(alice);
  EXPECT_EQ(st->LastText, "un peu en avance");
  EXPECT_EQ(st->LastTime, static_cast<int64_t>(soon));
  EXPECT_EQ(st->LastActivity, static_cast<int64_t>(soon));
}

TEST_F(EventsTest, GroupMessageRefreshesAnUnknownOrOutdatedGroup) {
  Group g;
  g.GroupIdentifier = kGroup;
  g.Title = "Les amis";
  g.Revision = 6;
  g.Members = {{kMe}, {kAlice}};
  client_->groups[kGroup] = g;
  // Counts the client's group reads of kGroup.
  auto reads = [&] {
    const auto r = client_->calls().groupReads;
    return std::count(r.begin(), r.end(), kGroup);
  };

  // Unknown group: created as a group and read from the client.
  ASSERT_TRUE(data(kGroup, kAlice, inGroup(textMsg(100, "salut"), 5)));
  ASSERT_TRUE(waitUntil([&] {
    auto st = convOf(kGroup);
    return st && st->Name == "Les amis";
  }));
  EXPECT_TRUE(convOf(kGroup)->Group);
  EXPECT_EQ(row(100, kAlice)->Conv, kGroup);

  // Known, named and up to date: no read; a newer revision or a missing name: one read each.
  const std::string other = "b3RoZXItZ3JvdXAtaWQtb2YtdGhpcnR5LXR3by1ieXQ=";
  client_->groups[other] = g;
  convState named;
  named.Group = true;
  named.Name = "Nommé";
  named.Revision = 5;
  seed(other, named);
  auto readsOf = [&](const std::string& id) {
    const auto r = client_->calls().groupReads;
    return std::count(r.begin(), r.end(), id);
  };
  // Stored revision 5 with a name: message revisions 5 and 4 trigger no read, and 6 triggers
  // exactly one, which raises the stored revision to 6.
  ASSERT_TRUE(data(other, kAlice, inGroup(textMsg(101, "encore"), 5)));
  ASSERT_TRUE(data(other, kAlice, inGroup(textMsg(102, "encore"), 4)));
  ASSERT_TRUE(data(other, kAlice, inGroup(textMsg(103, "plus récent"), 6)));
  EXPECT_TRUE(waitUntil([&] { return convOf(other)->Revision == 6; }));
  EXPECT_EQ(readsOf(other), 1);

  const std::string third = "dGhpcmQtZ3JvdXAtaWQtb2YtdGhpcnR5LXR3by1ieXQ=";
  client_->groups[third] = g;
  convState unnamed;
  unnamed.Group = true;
  unnamed.Revision = 9;
  seed(third, unnamed);
  // A missing name forces a read even when the message revision 1 is below the stored 9.
  ASSERT_TRUE(data(third, kAlice, inGroup(textMsg(104, "sans nom"), 1)));
  EXPECT_TRUE(waitUntil([&] { return convOf(third)->Name == "Les amis"; }));
  EXPECT_GE(reads(), 1);
}

TEST_F(EventsTest, DuplicateDeliveryStoresAgainButShowsOnce) {
  ASSERT_TRUE(text(kAlice.String(), kAlice, 200, "une fois"));
  // Same id and the same content: the row is written again but no second event is emitted.
  ASSERT_TRUE(text(kAlice.String(), kAlice, 200, "une fois"));
  EXPECT_EQ(count("message"), 1u);
  // Changed content under the same id emits a new event and overwrites the row, so the table still
  // holds a single row.
  ASSERT_TRUE(text(kAlice.String(), kAlice, 200, "changé"));
  EXPECT_EQ(count("message"), 2u);
  EXPECT_EQ(row(200, kAlice)->Text, "changé");
  EXPECT_EQ(rows("brimsel_msg"), 1);
}

TEST_F(EventsTest, ARowThatCannotBeStoredReachesNothingTheHostSees) {
  convState st;
  st.LastText = "avant";
  st.LastTime = 100;
  st.LastActivity = 100;
  seed(kAlice.String(), st);
  clearDirty();
  // The trigger makes every insert into the message table abort, so storing the row fails.
  ASSERT_TRUE(o_->db->exec(o_->writeCtx(),
                           "CREATE TRIGGER refuser BEFORE INSERT ON brimsel_msg "
                           "BEGIN SELECT RAISE(ABORT, 'disque plein'); END"));
  EXPECT_FALSE(text(kAlice.String(), kAlice, 5000, "perdu"));  // not acknowledged: sent again later
  EXPECT_EQ(count("message"), 0u);
  // The failed store leaves the list flag, the preview and the activity time untouched, and emits
  // no event.
  EXPECT_FALSE(listDirty());
  auto after = convOf(kAlice.String());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->LastText, "avant");
  EXPECT_EQ(after->LastTime, 100);
  EXPECT_EQ(after->LastActivity, 100);

  // Delivered again once the store works: shown once.
  ASSERT_TRUE(o_->db->exec(o_->writeCtx(), "DROP TRIGGER refuser"));
  // Redelivery after the trigger is dropped is acknowledged and applies everything once.
  EXPECT_TRUE(text(kAlice.String(), kAlice, 5000, "perdu"));
  EXPECT_EQ(count("message"), 1u);
  EXPECT_EQ(convOf(kAlice.String())->LastText, "perdu");
  EXPECT_EQ(convOf(kAlice.String())->LastActivity, 5000);
}

// Each case stores an own sent row first, then the same message arrives again under the same id.
// The check shows which stored fields survive, and shown tells whether the merge counts as a
// visible change.
TEST_F(EventsTest, MergeKeepsWhatTheStoredRowKnowsBetter) {
  struct Case {
    const char* name;
    std::function<void(msgRow&)> stored;   // changes to the stored row
    std::function<void(DataMessage&)> msg;  // the copy arriving again
    std::function<void(const msgRow&)> check;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"temporary id",
       [](msgRow& r) { r.TmpID = "tmp-1"; }, [](DataMessage&) {},
       [](const msgRow& r) { EXPECT_EQ(r.TmpID, "tmp-1"); }, false},
      {"read status",
       [](msgRow& r) { r.Status = kRead; }, [](DataMessage&) {},
       [](const msgRow& r) { EXPECT_EQ(r.Status, kRead); }, false},
      {"delivered status",
       [](msgRow& r) { r.Status = kDelivered; }, [](DataMessage&) {},
       [](const msgRow& r) { EXPECT_EQ(r.Status, kDelivered); }, false},
      {"reactions and readers",
       [](msgRow& r) {
         r.Reactions = {{"👍", "", false, kAlice.String()}};
         r.Readers = {kAlice.String()};
       },
       [](DataMessage&) {},
       [](const msgRow& r) {
         ASSERT_EQ(r.Reactions.size(), 1u);
         EXPECT_EQ(r.Reactions[0].Emoji, "👍");
         EXPECT_EQ(r.Readers, std::vector<std::string>{kAlice.String()});
       },
       false},
      {"local file, same count",
       [](msgRow& r) {
         r.Attachments = {{"local:abc", toBytes("k"), "image/png", "moi.png", 3, 0, 0}};
         r.Media = "moi.png";
       },
       [](DataMessage& dm) { *dm.add_attachments() = pointer("cdn", "image/png", "x.png"); },
       [](const msgRow& r) {
         ASSERT_EQ(r.Attachments.size(), 1u);
         EXPECT_EQ(r.Attachments[0].MediaID, "local:abc");
         EXPECT_EQ(r.Media, "moi.png");
       },
       false},
      {"local file, other count",
       [](msgRow& r) {
         r.Attachments = {{"local:abc", toBytes("k"), "image/png", "moi.png", 3, 0, 0}};
         r.Media = "moi.png";
       },
       [](DataMessage& dm) {
         *dm.add_attachments() = pointer("cdn1", "image/png", "x.png");
         *dm.add_attachments() = pointer("cdn2", "image/png", "y.png");
       },
       [](const msgRow& r) {
         ASSERT_EQ(r.Attachments.size(), 2u);
         EXPECT_EQ(r.Attachments[0].MediaID, "sg:cdn1");
         EXPECT_EQ(r.Media, "x.png");
       },
       true},
      {"received file, same count",
       [](msgRow& r) {
         r.Attachments = {{"sg:ancien", toBytes("k"), "image/png", "a.png", 3, 0, 0}};
       },
       [](DataMessage& dm) { *dm.add_attachments() = pointer("nouveau", "image/png", "b.png"); },
       [](const msgRow& r) {
         ASSERT_EQ(r.Attachments.size(), 1u);
         EXPECT_EQ(r.Attachments[0].MediaID, "sg:nouveau");
       },
       false},
      {"new text",
       [](msgRow& r) { r.Status = kRead; },
       [](DataMessage& dm) { dm.set_body("corrigé"); },
       [](const msgRow& r) {
         EXPECT_EQ(r.Text, "corrigé");
         EXPECT_EQ(r.Status, kRead);
       },
       true},
  };
  uint64_t ts = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++ts;
    // kMe as the sender makes the stored row FromMe with the outgoing status.
    msgRow s = stored(ts, kMe, kBob.String(), "envoyé");
    c.stored(s);
    // The row is written again because stored() already saved it before the case's changes.
    ASSERT_FALSE(o_->putMsg(s));
    DataMessage dm = textMsg(ts, "envoyé");
    c.msg(dm);
    const size_t before = count("message");
    ASSERT_TRUE(data(kBob.String(), kMe, dm));
    auto r = row(ts, kMe);
    ASSERT_TRUE(r);
    c.check(*r);
    // Local attachments survive when the count matches, but a different count replaces them and
    // shows the row. Received sg: ids are replaced silently. A new text replaces the old one but
    // keeps the read status.
    EXPECT_EQ(count("message"), before + (c.shown ? 1 : 0));
  }
}

// ---- preview line ----

TEST_F(EventsTest, PreviewLabelsFilesAndIgnoresOlderRows) {
  // Labels follow the mime family: image, video and audio each get their own, and anything else,
  // including an empty mime, gets the generic one.
  const struct {
    const char* mime;
    const char* label;
  } cases[] = {
      {"image/png", "📷 Photo"},
      {"video/mp4", "🎬 Vidéo"},
      {"audio/aac", "🎤 Message vocal"},
      {"application/pdf", "📎 Pièce jointe"},
      {"", "📎 Pièce jointe"},
  };
  // Rising send times make each message the newest, so each sets the preview.
  uint64_t ts = 1000;
  for (const auto& c : cases) {
    DataMessage dm = textMsg(++ts, "");
    *dm.add_attachments() = pointer("f", c.mime);
    ASSERT_TRUE(data(kAlice.String(), kAlice, dm));
    EXPECT_EQ(convOf(kAlice.String())->LastText, c.label) << c.mime;
  }
  // An older message is stored but leaves the preview alone.
  ASSERT_TRUE(text(kAlice.String(), kAlice, 10, "vieux"));
  auto st = convOf(kAlice.String());
  EXPECT_EQ(st->LastText, "📎 Pièce jointe");
  EXPECT_EQ(st->LastTime, static_cast<int64_t>(ts));
  EXPECT_TRUE(row(10, kAlice));
}

// ---- edits ----

TEST_F(EventsTest, EditReplacesTextAndFilesOfTheStoredMessage) {
  msgRow s = stored(400, kAlice, kAlice.String(), "avant");
  s.Attachments = {{"sg:garde", toBytes("k"), "image/png", "g.png", 1, 0, 0}};
  s.Media = "g.png";
  s.Reactions = {{"👍", "", true, kMe.String()}};
  ASSERT_FALSE(o_->putMsg(s));
  // Seeds a default state so the conversation exists before the edits arrive.
  seed(kAlice.String());

  // The edit targets msgID(target, sender), so only the original sender's own message can match.
  auto edit = [&](DataMessage dm, uint64_t target, const UUID& sender) {
    signalservice::EditMessage e;
    e.set_targetsenttimestamp(target);
    *e.mutable_datamessage() = std::move(dm);
    return chat(kAlice.String(), sender, e);
  };

  // Not loaded by the host: stored, not shown.
  ASSERT_TRUE(edit(textMsg(410, "après"), 400, kAlice));
  auto r = row(400, kAlice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "après");
  EXPECT_EQ(r->Time, 400);
  ASSERT_EQ(r->Attachments.size(), 1u);
  EXPECT_EQ(r->Attachments[0].MediaID, "sg:garde");
  EXPECT_EQ(r->Reactions.size(), 1u);
  EXPECT_FALSE(row(410, kAlice));
  EXPECT_EQ(count("message"), 0u);
  EXPECT_EQ(convOf(kAlice.String())->LastText, "après");

  // Loaded: shown; new files replace the old ones.
  load(kAlice.String(), 0);
  DataMessage withFile = textMsg(420, "avec image");
  *withFile.add_attachments() = pointer("neuve", "image/jpeg", "n.jpg");
  ASSERT_TRUE(edit(withFile, 400, kAlice));
  r = row(400, kAlice);
  ASSERT_EQ(r->Attachments.size(), 1u);
  EXPECT_EQ(r->Attachments[0].MediaID, "sg:neuve");
  EXPECT_EQ(r->Media, "n.jpg");
  ASSERT_EQ(count("message"), 1u);
  EXPECT_EQ(items()[0]["text"], "avec image");

  // An edit of an unknown message, or of someone else's, is dropped.
  ASSERT_TRUE(edit(textMsg(430, "rien"), 999, kAlice));
  ASSERT_TRUE(edit(textMsg(431, "pirate"), 400, kBob));
  EXPECT_EQ(row(400, kAlice)->Text, "avec image");
  EXPECT_EQ(rows("brimsel_msg"), 1);
  EXPECT_EQ(count("message"), 1u);

  // An edit that converts to nothing changes nothing.
  signalservice::EditMessage empty;
  empty.set_targetsenttimestamp(400);
  ASSERT_TRUE(chat(kAlice.String(), kAlice, empty));
  EXPECT_EQ(row(400, kAlice)->Text, "avec image");
}

}  // namespace
}  // namespace brimsel::bridge::testing
