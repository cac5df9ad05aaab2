// The host's sends, read marks, typing notices and reactions, carried out against a fake Signal
// client that records every send and answers from the test's tables.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/commands.h"
#include "bridge/events.h"
#include "orvane_fixture.h"
#include "talvex/types/errors.h"

namespace brimsel::bridge::testing {
namespace {

using signalservice::Content;
using talvex::types::GroupMessageSendResult;
using talvex::types::SendMessageResult;
using talvex::types::ServiceID;

// Tests the send, read, typing and react command handlers. Each is run through taskCommands the
// way the input loop's task runs it, against SendClient, a FakeClient that records every send with
// its context deadline and answers from per-recipient tables. EnvoiTest gives each test a device
// for kMe, connects that client into the shared o_ state under its mutex, seeds conversations and
// stores rows. Each test then checks what was sent, the events given to the host (through named,
// count and evNames), the stored rows and the conversation marks. The during hook runs inside each
// send, so a test can deliver receipts early, change a row while a send is in flight, or hold a
// send back.
const UUID kMe = uuidOf("0b0c8b2c-3333-4a4a-9c1c-2f0d8e110003");
const UUID kCarol = uuidOf("0b0c8b2c-4444-4a4a-9c1c-2f0d8e110004");
// Group conversations use this text both as the conversation key and as the target of the group
// send.
const std::string kGroup = "Z3JvdXBlLWRlLXRlc3QtZGUtdHJlbnRlLWRldXgtb2M=";

// One send the client was asked for.
struct Sent {
  std::string to;  // service id text or group id
  bool group = false;
  Content content;
  // The deadline is taken from the handler's context, so tests can check each command's time
  // budget against the steady clock.
  std::optional<Context::SteadyTime> deadline;
};

// Success sets only WasSuccessful. failed() leaves WasSuccessful at its default and fills in only
// the error.
SendMessageResult ok() {
  SendMessageResult r;
  r.WasSuccessful = true;
  return r;
}
SendMessageResult failed(Error err) {
  SendMessageResult r;
  r.FailedSendResult.Error = std::move(err);
  return r;
}
// Makes `reached` empty success entries and one failure per error, each with an empty ServiceID.
// Calling it with 0 and no failures models a group with no other members.
GroupMessageSendResult groupResult(int reached, std::vector<Error> failures) {
  GroupMessageSendResult r;
  for (int i = 0; i < reached; ++i) r.SuccessfullySentTo.push_back({});
  for (auto& e : failures) r.FailedToSendTo.push_back({ServiceID{}, std::move(e)});
  return r;
}

class SendClient : public FakeClient {
 public:
  using FakeClient::FakeClient;

  // Answers by recipient (service id text, group id); success when not listed.
  std::map<std::string, SendMessageResult> person;
  // An unexpected value models the group lookup itself failing, as opposed to member sends
  // failing.
  std::map<std::string, Result<GroupMessageSendResult>> groups;
  // Called inside every send, before it answers (no lock held).
  std::function<void(const Sent&)> during;

  // Returns a copy taken under the lock, so the test thread can inspect sends while handler
  // threads keep sending.
  std::vector<Sent> sent() {
    std::lock_guard lock(m_);
    return sent_;
  }

  SendMessageResult SendMessage(const Context& ctx, const ServiceID& to,
                                const Content& content) override {
    Sent s{to.String(), false, content, ctx.deadline()};
    // Recording comes first, so during runs before the answer is picked, and anything it does is
    // in place by the time the send returns.
    record(s);
    std::lock_guard lock(m_);
    auto it = person.find(s.to);
    return it == person.end() ? ok() : it->second;
  }
  Result<GroupMessageSendResult> SendGroupMessage(const Context& ctx, const std::string& id,
                                                  const Content& content) override {
    Sent s{id, true, content, ctx.deadline()};
    record(s);
    std::lock_guard lock(m_);
    auto it = groups.find(id);
    // A group that is not listed answers as if one member received the message.
    return it == groups.end() ? Result<GroupMessageSendResult>(groupResult(1, {})) : it->second;
  }

 private:
  // The lock is released before during runs. during may then call sent(), re-enter the handlers or
  // block for a while without deadlocking on m_.
  void record(const Sent& s) {
    {
      std::lock_guard lock(m_);
      sent_.push_back(s);
    }
    if (during) during(s);
  }
  std::mutex m_;
  std::vector<Sent> sent_;
};

class EnvoiTest : public OrvaneTest {
 protected:
  void SetUp() override {
    OrvaneTest::SetUp();
    // No account record: ReadTest shows that read receipts still go out in that case.
    useDevice({});
  }

  // A fresh client of this account's device, with that account record if any.
  void useDevice(std::optional<signalservice::AccountRecord> account) {
    talvex::store::DeviceData d;
    d.ACI = kMe;
    d.AccountRecord = std::move(account);
    // A new Device and a new SendClient each time, so a test that switches devices starts from an
    // empty send log and empty answer tables.
    device_ = std::make_shared<talvex::store::Device>(std::move(d));
    client_ = std::make_shared<SendClient>(device_, EventHandler{}, clock_);
    connect(true);
  }

  // Replaces the client seen by handlers under o_->mu. Passing false leaves cli null, which the
  // handlers report as "not connected" or skip quietly.
  void connect(bool on) {
    std::lock_guard lock(o_->mu);
    o_->cli = on ? client_ : nullptr;
    o_->me = kMe;
  }
  // The fake clock moves only when a test advances it, so several sends made in one test share the
  // same now() unless it is moved on.
  int64_t now() { return clock_->unixMillis(); }
  void seed(const std::string& conv, convState st = {}) {
    std::lock_guard lock(o_->mu);
    o_->convs[conv] = st;
  }
  std::optional<convState> convOf(const std::string& id) { return o_->conv(id); }
  bool listDirty() {
    std::lock_guard lock(o_->mu);
    return o_->listDirty;
  }
  // The row ID is msgID(ts, sender), and the status is outgoing only when the sender is kMe.
  // putMsg must return a false value here.
  msgRow store(uint64_t ts, const UUID& sender, const std::string& conv,
               std::vector<Reaction> reactions = {}) {
    msgRow r;
    r.ID = msgID(ts, sender);
    r.Conv = conv;
    r.Text = "bonjour";
    r.FromMe = sender == kMe;
    r.Time = static_cast<int64_t>(ts);
    r.Status = r.FromMe ? std::string(kOutgoing) : std::string(kIncoming);
    r.Kind = "signal";
    r.SenderID = sender.String();
    r.Reactions = std::move(reactions);
    EXPECT_FALSE(o_->putMsg(r));
    return r;
  }
  static Cmd cmd(std::string name, std::string conv) {
    Cmd c;
    c.CmdName = std::move(name);
    c.Conv = std::move(conv);
    return c;
  }
  // Runs the command's handler the way the input loop's task does.
  void run(const Cmd& c) { taskCommands().at(c.CmdName)(*o_, c); }

  // The ev field of each event, in the order the events were emitted.
  std::vector<std::string> evNames() {
    std::vector<std::string> out;
    for (const auto& c : events()) out.push_back(c.ev["ev"]);
    return out;
  }

  std::shared_ptr<talvex::store::Device> device_;
  std::shared_ptr<SendClient> client_;
};

Reaction reaction(const std::string& emoji, const UUID& actor, bool fromMe) {
  Reaction r;
  r.Emoji = emoji;
  r.Actor = actor.String();
  r.FromMe = fromMe;
  return r;
}

// ---- send ----

TEST_F(EnvoiTest, SendStoresTheTrimmedTextAndAnswersSentBeforeMessage) {
  const std::string alice = kAlice.String();
  convState st;
  st.Hidden = true;
  st.LastActivity = 5;
  seed(alice, st);
  Cmd c = cmd("send", alice);
  // Surrounding white space, newline included, is trimmed before sending and storing.
  c.Text = "  salut \n";
  c.TmpID = "bulle-1";
  run(c);

  const int64_t ts = now();
  auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].group);
  EXPECT_EQ(sent[0].to, alice);
  const auto& dm = sent[0].content.datamessage();
  EXPECT_EQ(dm.body(), "salut");
  EXPECT_EQ(dm.timestamp(), static_cast<uint64_t>(ts));
  EXPECT_FALSE(dm.has_expiretimer());
  EXPECT_FALSE(dm.has_quote());
  EXPECT_EQ(dm.attachments_size(), 0);
  // Sends get a 180-second budget. The 170-second lower bound leaves room for slow test machines.
  ASSERT_TRUE(sent[0].deadline);
  const auto left = *sent[0].deadline - std::chrono::steady_clock::now();
  EXPECT_GT(left, std::chrono::seconds(170));
  EXPECT_LE(left, std::chrono::seconds(180));

  // "sent" is emitted before "message", so the host can match its temporary bubble before the
  // stored item arrives.
  EXPECT_EQ(evNames(), (std::vector<std::string>{"sent", "message"}));
  EXPECT_EQ(named("sent")[0],
            (json{{"ev", "sent"}, {"conv", alice}, {"tmp_id", "bulle-1"}, {"ok", true}}));
  const json item = named("message")[0]["item"];
  EXPECT_EQ(item["id"], msgID(ts, kMe));
  EXPECT_EQ(item["conv"], alice);
  EXPECT_EQ(item["text"], "salut");
  EXPECT_EQ(item["from_me"], true);
  EXPECT_EQ(item["time"], ts);
  EXPECT_EQ(item["status"], "OUTGOING_COMPLETE");
  EXPECT_EQ(item["kind"], "signal");
  EXPECT_EQ(item["tmp_id"], "bulle-1");
  // The host item leaves out sender_id for the account's own message, while the stored row still
  // keeps it.
  EXPECT_FALSE(item.contains("sender_id"));

  auto row = o_->getMsg(msgID(ts, kMe));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SenderID, kMe.String());
  EXPECT_EQ(row->TmpID, "bulle-1");
  EXPECT_EQ(row->Status, kOutgoing);
  EXPECT_TRUE(row->Attachments.empty());
  EXPECT_TRUE(row->Media.empty());

  // Sending moves LastActivity from 5 to the send time, counts the conversation as read up to it,
  // unhides the conversation, sets its preview and marks the list dirty.
  auto after = convOf(alice);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->LastActivity, ts);
  EXPECT_EQ(after->ReadWM, ts);
  EXPECT_FALSE(after->Hidden);
  EXPECT_EQ(after->LastText, "salut");
  EXPECT_TRUE(after->LastFromMe);
  EXPECT_EQ(after->LastTime, ts);
  EXPECT_TRUE(listDirty());
}

TEST_F(EnvoiTest, SendWithoutTemporaryIdMakesOneFromTheTime) {
  seed(kAlice.String());
  Cmd c = cmd("send", kAlice.String());
  c.Text = "salut";
  run(c);
  // With no TmpID, the handler makes one as "tmp_" followed by the send time in milliseconds, for
  // example tmp_1000 at time 1000.
  const std::string tmp = "tmp_" + std::to_string(now());
  ASSERT_EQ(count("sent"), 1u);
  EXPECT_EQ(named("sent")[0]["tmp_id"], tmp);
  EXPECT_EQ(named("message")[0]["item"]["tmp_id"], tmp);
  EXPECT_EQ(o_->getMsg(msgID(now(), kMe))->TmpID, tmp);
}

TEST_F(EnvoiTest, TwoSendsInOneMillisecondKeepTwoRowsInTheirOwnConversations) {
  seed(kAlice.String());
  seed(kBob.String());
  Cmd first = cmd("send", kAlice.String());
  first.Text = "un";
  Cmd second = cmd("send", kBob.String());
  second.Text = "deux";
  run(first);
  // The clock has not moved, so the second send takes the next millisecond, t1 + 1. Both msgID
  // values are then distinct and neither row overwrites the other.
  run(second);  // the clock has not moved

  auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 2u);
  const uint64_t t1 = sent[0].content.datamessage().timestamp();
  const uint64_t t2 = sent[1].content.datamessage().timestamp();
  EXPECT_EQ(t1, static_cast<uint64_t>(now()));
  EXPECT_EQ(t2, t1 + 1);
  auto one = o_->getMsg(msgID(t1, kMe));
  auto two = o_->getMsg(msgID(t2, kMe));
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(one->Conv, kAlice.String());
  EXPECT_EQ(one->Text, "un");
  EXPECT_EQ(two->Conv, kBob.String());
  EXPECT_EQ(two->Text, "deux");
}

// The receipts arrive through during, after the send is recorded but before the handler stores the
// row. onEvent holds them in earlyReceipts, and storing the row applies them.
TEST_F(EnvoiTest, ReceiptsThatOvertakeTheSendLandOnItsRow) {
  // The person's devices answer before the send returns, so before the row is stored.
  struct Case {
    std::string conv;
    std::vector<std::pair<UUID, int>> receipts;  // reader, receipt type (0 delivery, 1 read)
    std::string status;
    std::vector<std::string> readers;
  };
  // Status only moves forward from delivered to read. In a group, every reader is listed on the
  // row in arrival order.
  const std::vector<Case> cases = {
      {kAlice.String(), {{kAlice, 0}}, "OUTGOING_DELIVERED", {}},
      {kAlice.String(), {{kAlice, 0}, {kAlice, 1}}, "OUTGOING_READ", {}},
      {kAlice.String(), {{kAlice, 1}, {kAlice, 0}}, "OUTGOING_READ", {}},  // never back from read
      {kGroup, {{kAlice, 1}, {kBob, 1}}, "OUTGOING_READ", {kAlice.String(), kBob.String()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " in " + c.conv);
    clearEvents();
    seed(c.conv);
    client_->during = [&](const Sent& s) {
      for (const auto& [reader, type] : c.receipts) {
        talvex::events::Receipt r;
        r.Sender = reader;
        r.Content.set_type(static_cast<signalservice::ReceiptMessage::Type>(type));
        r.Content.add_timestamp(s.content.datamessage().timestamp());
        EXPECT_TRUE(o_->onEvent(r));  // acknowledged: kept, not refused
      }
    };
    Cmd cmdSend = cmd("send", c.conv);
    cmdSend.Text = "vite";
    run(cmdSend);
    client_->during = nullptr;
    const uint64_t ts = client_->sent().back().content.datamessage().timestamp();
    auto row = o_->getMsg(msgID(ts, kMe));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, c.status);
    EXPECT_EQ(row->Readers, c.readers);
    ASSERT_EQ(count("message"), 1u);
    EXPECT_EQ(named("message")[0]["item"]["status"], c.status);
  }
  // Nothing is held back once applied.
  std::lock_guard lock(o_->receiptMu);
  // Once applied, held receipts are dropped from earlyReceipts.
  EXPECT_TRUE(o_->earlyReceipts.empty());
}

// The receipt for 123 is held. Six minutes later, handling the receipt for 124 drops the older
// entry, so only the newer one, keyed by msgID(124, kMe), remains.
TEST_F(EnvoiTest, ReceiptsForRowsNeverStoredAreForgottenAfterAWhile) {
  talvex::events::Receipt r;
  r.Sender = kAlice;
  r.Content.set_type(signalservice::ReceiptMessage::DELIVERY);
  r.Content.add_timestamp(123);
  ASSERT_TRUE(o_->onEvent(r));
  clock_->advance(std::chrono::minutes(6));
  r.Content.set_timestamp(0, 124);
  ASSERT_TRUE(o_->onEvent(r));
  std::lock_guard lock(o_->receiptMu);
  EXPECT_EQ(o_->earlyReceipts.size(), 1u);
  EXPECT_TRUE(o_->earlyReceipts.contains(msgID(124, kMe)));
}

TEST_F(EnvoiTest, BlankTextDoesNothing) {
  seed(kAlice.String());
  // Text that is empty after trimming is dropped before any check: nothing is sent, no event is
  // emitted and no row is stored.
  for (std::string text : {"", "   ", "\t\n"}) {
    Cmd c = cmd("send", kAlice.String());
    c.Text = text;
    run(c);
  }
  EXPECT_TRUE(client_->sent().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rows("brimsel_msg"), 0);
}

TEST_F(EnvoiTest, SendFailuresReportAnErrorThenSentNotOk) {
  const std::string alice = kAlice.String();
  struct Case {
    std::string name;
    std::string conv;
    bool seeded = true;
    bool connected = true;
    std::optional<SendMessageResult> answer;
    std::string text;  // exact, or the start when prefix is set
    bool prefix = false;
    bool sends = true;
  };
  // In order: the client's own error text behind the "Signal : " prefix, a failure with no cause,
  // the unregistered error and the deadline error found through wrapping, then three refusals made
  // before any send.
  const std::vector<Case> cases = {
      {"refused", alice, true, true, failed(newError("HTTP 500")), "Signal : HTTP 500"},
      {"no cause", alice, true, true, failed({}), "Signal : échec de l'envoi"},
      {"unregistered", alice, true, true,
       failed(wrap("send to 0b0c8b2c", Error(talvex::types::ErrUserUnregistered))),
       "cette personne n'est plus inscrite à Signal"},
      {"deadline", alice, true, true, failed(wrap("websocket", Error(ErrDeadlineExceeded))),
       "Signal ne répond pas (délai dépassé)"},
      {"not connected", alice, true, false, std::nullopt, "Signal n'est pas connecté", false,
       false},
      {"unknown conversation", "0b0c8b2c-9999-4a4a-9c1c-2f0d8e110009", false, true, std::nullopt,
       "conversation inconnue : 0b0c8b2c-9999-4a4a-9c1c-2f0d8e110009", false, false},
      {"invalid conversation id", "pas-un-fil", true, true, std::nullopt,
       "Signal : fil invalide : ", true, false},
  };
  // Each case starts from no conversations, its own connection state and only its own answer.
  // Every failure gives "error" then "sent" with ok false, and no row.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearEvents();
    const size_t before = client_->sent().size();
    {
      std::lock_guard lock(o_->mu);
      o_->convs.clear();
    }
    if (tc.seeded) seed(tc.conv);
    connect(tc.connected);
    client_->person.clear();
    if (tc.answer) client_->person[tc.conv] = *tc.answer;
    Cmd c = cmd("send", tc.conv);
    c.Text = "salut";
    c.TmpID = "bulle";
    run(c);

    EXPECT_EQ(client_->sent().size() - before, tc.sends ? 1u : 0u);
    ASSERT_EQ(evNames(), (std::vector<std::string>{"error", "sent"}));
    const json err = named("error")[0];
    EXPECT_EQ(err["where"], "send");
    if (tc.prefix) {
      EXPECT_TRUE(err["text"].get<std::string>().starts_with(tc.text)) << err["text"];
    } else {
      EXPECT_EQ(err["text"], tc.text);
    }
    EXPECT_EQ(named("sent")[0],
              (json{{"ev", "sent"}, {"conv", tc.conv}, {"tmp_id", "bulle"}, {"ok", false}}));
    EXPECT_EQ(rows("brimsel_msg"), 0);
  }
  EXPECT_TRUE(log_->contains("envoi"));
}

// A group send counts as done when at least one member got the message, or when there was no
// member to send to. Only when nobody was reached and at least one send failed is it an error.
// That error shows the first failure, unless every failure is the unregistered one.
TEST_F(EnvoiTest, GroupSendsCountAsDoneWhenSomeoneGotThem) {
  struct Case {
    std::string name;
    Result<GroupMessageSendResult> answer;
    std::string error;  // empty: the send succeeds
  };
  const Error unregistered = Error(talvex::types::ErrUserUnregistered);
  const std::vector<Case> cases = {
      {"everyone", groupResult(3, {}), ""},
      {"one of three failed", groupResult(2, {newError("HTTP 409")}), ""},
      {"nobody", groupResult(0, {newError("HTTP 500"), newError("HTTP 502")}),
       "Signal : aucun membre du groupe n'a reçu le message : HTTP 500"},
      {"nobody, all unregistered", groupResult(0, {unregistered, unregistered}),
       "cette personne n'est plus inscrite à Signal"},
      {"nobody, no cause", groupResult(0, {Error()}),
       "Signal : aucun membre du groupe n'a reçu le message : échec de l'envoi"},
      {"group not loaded", std::unexpected(newError("group not found")),
       "Signal : group not found"},
      {"empty group", groupResult(0, {}), ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearEvents();
    seed(kGroup, convState{.Group = true, .Name = "Les amis"});
    client_->groups[kGroup] = tc.answer;
    // Moving the clock 10 ms per case gives each case its own timestamp and msgID, so getMsg only
    // sees the row from that case.
    clock_->advance(std::chrono::milliseconds(10));
    Cmd c = cmd("send", kGroup);
    c.Text = "à tous";
    c.TmpID = "g" + std::to_string(++n);
    run(c);

    auto sent = client_->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back().group);
    EXPECT_EQ(sent.back().to, kGroup);
    EXPECT_EQ(sent.back().content.datamessage().body(), "à tous");
    const auto last = named("sent").at(0);
    EXPECT_EQ(last["ok"], tc.error.empty());
    EXPECT_EQ(last["tmp_id"], c.TmpID);
    if (tc.error.empty()) {
      EXPECT_EQ(evNames(), (std::vector<std::string>{"sent", "message"}));
      EXPECT_TRUE(o_->getMsg(msgID(now(), kMe)));
    } else {
      EXPECT_EQ(evNames(), (std::vector<std::string>{"error", "sent"}));
      EXPECT_EQ(named("error")[0]["text"], tc.error);
      EXPECT_FALSE(o_->getMsg(msgID(now(), kMe)));
    }
  }
  // The partial case, with 2 reached and 1 failed, is logged with both counts.
  EXPECT_TRUE(log_->contains("envoi au groupe incomplet"));
  EXPECT_TRUE(log_->contains("échecs=1"));
  EXPECT_TRUE(log_->contains("reçus=2"));
}

// explainSend gives an empty error for an empty one and looks through every layer of wrapping.
// Known causes get a fixed text, and anything else becomes "Signal : " followed by the error's
// message.
TEST_F(EnvoiTest, ExplainSendLooksThroughWrappedErrors) {
  EXPECT_FALSE(explainSend({}));
  const Error deep = wrap("a", wrap("b", Error(talvex::types::ErrUserUnregistered)));
  EXPECT_EQ(explainSend(deep).message(), "cette personne n'est plus inscrite à Signal");
  EXPECT_TRUE(is(explainSend(deep), talvex::types::ErrUserUnregistered));
  // The first row wins when both causes are present.
  const Error both =
      Error::join({Error(ErrDeadlineExceeded), Error(talvex::types::ErrUserUnregistered)});
  EXPECT_EQ(explainSend(both).message(), "cette personne n'est plus inscrite à Signal");
  EXPECT_EQ(explainSend(wrap("x", Error(ErrDeadlineExceeded))).message(),
            "Signal ne répond pas (délai dépassé)");
  EXPECT_EQ(explainSend(Error(ErrCanceled)).message(), "Signal : context canceled");
}

// A file send goes through hooks.uploadMedia. The returned pointer becomes the single attachment,
// with no body when the text is empty. The row records the attachment's MediaID and the MIME type,
// and the conversation preview is a photo label.
TEST_F(EnvoiTest, SendWithAFileUsesTheUploadAndLabelsTheRow) {
  seed(kAlice.String());
  o_->hooks.uploadMedia = [](const Context&, const SignalClientPtr&, const std::string& path,
                             const std::string& mime) -> Result<UploadedMedia> {
    if (path == "/tmp/manque.png") return std::unexpected(newError("fichier introuvable"));
    UploadedMedia m;
    m.pointer.set_cdnkey("cle-cdn");
    m.pointer.set_contenttype(mime);
    m.record.MediaID = "local:abc";
    m.record.Mime = mime;
    return m;
  };
  Cmd c = cmd("send_media", kAlice.String());
  c.TmpID = "f1";
  o_->sendCommon("", "/tmp/photo.png", "image/png", c);
  auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].content.datamessage().has_body());
  ASSERT_EQ(sent[0].content.datamessage().attachments_size(), 1);
  EXPECT_EQ(sent[0].content.datamessage().attachments(0).cdnkey(), "cle-cdn");
  auto row = o_->getMsg(msgID(now(), kMe));
  ASSERT_TRUE(row);
  ASSERT_EQ(row->Attachments.size(), 1u);
  EXPECT_EQ(row->Attachments[0].MediaID, "local:abc");
  EXPECT_EQ(row->Media, "image/png");
  EXPECT_EQ(convOf(kAlice.String())->LastText, "📷 Photo");

  clearEvents();
  // Advancing the clock gives the second send a different timestamp from the first row.
  clock_->advance(std::chrono::milliseconds(5));
  c.TmpID = "f2";
  o_->sendCommon("légende", "/tmp/manque.png", "image/png", c);
  EXPECT_EQ(client_->sent().size(), 1u);
  // A failed upload stops the handler before any send, so the client still has only one send
  // recorded.
  EXPECT_EQ(evNames(), (std::vector<std::string>{"error", "sent"}));
  EXPECT_EQ(named("error")[0]["text"], "envoi du fichier : fichier introuvable");
}

// ---- read ----

class ReadTest : public EnvoiTest {
 protected:
  // A conversation with rows from Alice and Bob after its receipt watermark, and rows that get
  // no receipt: before the watermark, the account's own, a system row.
  int64_t fill(const std::string& conv) {
    // With base = now() - 10000, the rows after the watermark are base+100 and base+400 from Alice
    // and base+200 from Bob. The rows at base-1, base+300 (the account's own) and base+500 (admin)
    // get no receipt.
    const int64_t base = now() - 10'000;
    convState st;
    st.ReceiptWM = base;
    st.LastTime = base + 900;
    st.ReadWM = base - 5000;
    seed(conv, st);
    store(base - 1, kAlice, conv);  // already receipted
    store(base + 100, kAlice, conv);
    store(base + 200, kBob, conv);
    store(base + 300, kMe, conv);  // mine
    store(base + 400, kAlice, conv);
    msgRow admin;
    admin.ID = "admin|" + msgID(base + 500, kBob);
    admin.Conv = conv;
    admin.Time = base + 500;
    admin.Kind = "admin";
    admin.Status = std::string(kIncoming);
    admin.Text = "🔐 Le numéro de sécurité de cette personne a changé";
    EXPECT_FALSE(o_->putMsg(admin));
    return base;
  }
};

// Receipts go to each author directly, never to the group, and hold that author's timestamps in
// ascending order. Both marks move to now(), and the host gets no event.
TEST_F(ReadTest, ReadSendsOneReceiptPerAuthorAndMovesTheMarks) {
  const int64_t base = fill(kGroup);
  run(cmd("read", kGroup));

  auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 2u);
  std::map<std::string, std::vector<uint64_t>> got;
  for (const auto& s : sent) {
    EXPECT_FALSE(s.group);
    ASSERT_TRUE(s.content.has_receiptmessage());
    EXPECT_EQ(s.content.receiptmessage().type(), signalservice::ReceiptMessage::READ);
    const auto& ts = s.content.receiptmessage().timestamp();
    got[s.to] = std::vector<uint64_t>(ts.begin(), ts.end());
    ASSERT_TRUE(s.deadline);
    EXPECT_LE(*s.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(15));
  }
  const auto u = [](int64_t t) { return static_cast<uint64_t>(t); };
  EXPECT_EQ(got[kAlice.String()], (std::vector<uint64_t>{u(base + 100), u(base + 400)}));
  EXPECT_EQ(got[kBob.String()], (std::vector<uint64_t>{u(base + 200)}));

  auto st = convOf(kGroup);
  EXPECT_EQ(st->ReadWM, now());
  EXPECT_EQ(st->ReceiptWM, now());
  EXPECT_TRUE(listDirty());
  EXPECT_TRUE(events().empty());

  // Nothing new since: no receipt the second time.
  clock_->advance(std::chrono::seconds(1));
  run(cmd("read", kGroup));
  EXPECT_EQ(client_->sent().size(), 2u);
  EXPECT_EQ(convOf(kGroup)->ReceiptWM, now());
}

// Of 620 rows, only the newest 500 get receipts: 620 - 500 = 120 rows are skipped, so receipts
// start at base+120 and end at base+619.
TEST_F(ReadTest, TheFirstReadOfALongConversationReceiptsTheNewest500OldestFirst) {
  const int64_t base = now() - 100'000;
  convState st;
  st.ReceiptWM = 0;
  seed(kAlice.String(), st);
  for (int64_t i = 0; i < 620; ++i) store(static_cast<uint64_t>(base + i), kAlice, kAlice.String());
  run(cmd("read", kAlice.String()));

  auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& ts = sent[0].content.receiptmessage().timestamp();
  ASSERT_EQ(ts.size(), 500);
  EXPECT_EQ(ts[0], static_cast<uint64_t>(base + 120));
  EXPECT_EQ(ts[499], static_cast<uint64_t>(base + 619));
  EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
}

// When the account record turns read receipts off, only the marks move.
TEST_F(ReadTest, ReadWithReceiptsOffOnlyMovesTheMarks) {
  signalservice::AccountRecord account;
  account.set_readreceipts(false);
  useDevice(account);
  fill(kAlice.String());
  run(cmd("read", kAlice.String()));
  EXPECT_TRUE(client_->sent().empty());
  EXPECT_EQ(convOf(kAlice.String())->ReadWM, now());
  EXPECT_TRUE(listDirty());

  // With receipts on in the record, they go out.
  account.set_readreceipts(true);
  useDevice(account);
  const int64_t base = fill(kBob.String());
  run(cmd("read", kBob.String()));
  EXPECT_EQ(client_->sent().size(), 2u);
  (void)base;
}

// Without a client, ReceiptWM stays at base. The rows after it are therefore still owed receipts,
// and they are sent once the client is back.
TEST_F(ReadTest, ReadWithoutClientMovesOnlyTheReadMark) {
  const int64_t base = fill(kAlice.String());
  connect(false);
  run(cmd("read", kAlice.String()));
  EXPECT_TRUE(client_->sent().empty());
  auto st = convOf(kAlice.String());
  EXPECT_EQ(st->ReadWM, now());
  EXPECT_EQ(st->ReceiptWM, base);
  EXPECT_TRUE(listDirty());

  // Once connected, the receipts not sent then still go out.
  connect(true);
  run(cmd("read", kAlice.String()));
  EXPECT_EQ(client_->sent().size(), 2u);
}

TEST_F(ReadTest, ReadOfAnUnknownConversationDoesNothing) {
  run(cmd("read", kAlice.String()));
  EXPECT_FALSE(convOf(kAlice.String()));
  EXPECT_FALSE(listDirty());
  EXPECT_TRUE(client_->sent().empty());
  EXPECT_TRUE(events().empty());
}

// Alice's failed receipt does not stop Bob's, and ReceiptWM still moves, so the failed one is not
// retried.
TEST_F(ReadTest, AFailedReceiptIsOnlyLogged) {
  fill(kGroup);
  client_->person[kAlice.String()] = failed(newError("HTTP 500"));
  run(cmd("read", kGroup));
  EXPECT_EQ(client_->sent().size(), 2u);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(log_->contains("accusé de lecture"));
  EXPECT_TRUE(log_->contains(kAlice.String()));
  EXPECT_EQ(convOf(kGroup)->ReceiptWM, now());
}

// ---- typing ----

TEST_F(EnvoiTest, TypingSendsStartedAndStopped) {
  seed(kAlice.String());
  seed(kGroup, convState{.Group = true});
  struct Case {
    std::string conv;
    bool on;
    bool group;
  };
  for (const Case& tc : {Case{kAlice.String(), true, false}, Case{kAlice.String(), false, false},
                         Case{kGroup, true, true}}) {
    Cmd c = cmd("typing", tc.conv);
    c.On = tc.on;
    run(c);
    auto s = client_->sent().back();
    EXPECT_EQ(s.to, tc.conv);
    EXPECT_EQ(s.group, tc.group);
    ASSERT_TRUE(s.content.has_typingmessage());
    EXPECT_EQ(s.content.typingmessage().action(), tc.on ? signalservice::TypingMessage::STARTED
                                                        : signalservice::TypingMessage::STOPPED);
    EXPECT_EQ(s.content.typingmessage().timestamp(), static_cast<uint64_t>(now()));
    ASSERT_TRUE(s.deadline);
    EXPECT_LE(*s.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(15));
  }
  EXPECT_EQ(client_->sent().size(), 3u);

  // Unknown conversation, then no client: nothing sent.
  run(cmd("typing", kBob.String()));
  connect(false);
  run(cmd("typing", kAlice.String()));
  EXPECT_EQ(client_->sent().size(), 3u);

  // A failure is not the host's business.
  connect(true);
  client_->person[kAlice.String()] = failed(newError("HTTP 500"));
  run(cmd("typing", kAlice.String()));
  EXPECT_EQ(client_->sent().size(), 4u);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(log_->contains("saisie"));
}

// ---- reactions ----

class ReactTest : public EnvoiTest {
 protected:
  // Conv defaults to empty, since RefusedReactions shows the lookup starts from the message ID.
  Cmd react(const std::string& id, const std::string& emoji, const std::string& conv = "") {
    Cmd c = cmd("react", conv);
    c.ID = id;
    c.Emoji = emoji;
    return c;
  }
  std::vector<Reaction> reactionsOf(const std::string& id) { return o_->getMsg(id)->Reactions; }
};

// The new reaction is added after the existing ones, with the emoji trimmed. The target author is
// sent as the 16 raw bytes of the UUID, not as text. remove is set to false explicitly, and the
// deadline budget is 60 seconds.
TEST_F(ReactTest, AddingAReactionShowsItAndSendsIt) {
  const msgRow row = store(1000, kAlice, kGroup, {reaction("😂", kBob, false)});
  run(react(row.ID, " 👍 ", kGroup));

  auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].group);
  EXPECT_EQ(sent[0].to, kGroup);
  const auto& dm = sent[0].content.datamessage();
  EXPECT_EQ(dm.timestamp(), static_cast<uint64_t>(now()));
  EXPECT_EQ(dm.requiredprotocolversion(), 4u);
  EXPECT_FALSE(dm.has_body());
  const auto& r = dm.reaction();
  EXPECT_EQ(r.emoji(), "👍");
  EXPECT_TRUE(r.has_remove());
  EXPECT_FALSE(r.remove());
  EXPECT_EQ(r.targetauthoracibinary(), std::string(kAlice.bytes.begin(), kAlice.bytes.end()));
  EXPECT_FALSE(r.has_targetauthoraci());
  EXPECT_EQ(r.targetsenttimestamp(), 1000u);
  ASSERT_TRUE(sent[0].deadline);
  const auto left = *sent[0].deadline - std::chrono::steady_clock::now();
  EXPECT_GT(left, std::chrono::seconds(50));
  EXPECT_LE(left, std::chrono::seconds(60));

  auto list = reactionsOf(row.ID);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Emoji, "😂");
  EXPECT_EQ(list[1].Emoji, "👍");
  EXPECT_TRUE(list[1].FromMe);
  EXPECT_EQ(list[1].Actor, kMe.String());
  EXPECT_EQ(list[1].Sender, "");
  ASSERT_EQ(count("message"), 1u);
  const json shown = named("message")[0]["item"]["reactions"];
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["emoji"], "👍");
  EXPECT_EQ(count("error"), 0u);
}

// Replacing drops every own reaction, whether marked FromMe or carrying kMe as Actor, then adds
// the new one at the end. An empty emoji sends a removal naming the emoji being removed.
TEST_F(ReactTest, ReplacingAndRemovingTheOwnReaction) {
  // An own reaction synced from the phone may carry from_me false but the account as actor.
  const msgRow row =
      store(2000, kBob, kBob.String(),
            {reaction("❤", kMe, true), reaction("😮", kAlice, false), reaction("❤", kMe, false)});
  run(react(row.ID, "👍"));
  auto list = reactionsOf(row.ID);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Emoji, "😮");
  EXPECT_EQ(list[1].Emoji, "👍");

  run(react(row.ID, ""));
  auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].to, kBob.String());
  EXPECT_EQ(sent[1].content.datamessage().reaction().emoji(), "👍");
  EXPECT_TRUE(sent[1].content.datamessage().reaction().remove());
  list = reactionsOf(row.ID);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Emoji, "😮");
  EXPECT_EQ(count("message"), 2u);
}

// When the emoji is unchanged, or blank with no own reaction to remove, nothing is sent and only
// the message event is emitted again.
TEST_F(ReactTest, TheSameEmojiOnlyShowsTheMessageAgain) {
  const msgRow mine = store(3000, kAlice, kAlice.String(), {reaction("👍", kMe, true)});
  const msgRow bare = store(3001, kAlice, kAlice.String());
  run(react(mine.ID, "👍"));
  run(react(bare.ID, "  "));
  EXPECT_TRUE(client_->sent().empty());
  ASSERT_EQ(count("message"), 2u);
  EXPECT_EQ(named("message")[0]["item"]["id"], mine.ID);
  EXPECT_EQ(named("message")[1]["item"]["id"], bare.ID);
  EXPECT_EQ(count("error"), 0u);
}

// The own reaction is removed and shown at once (first message, with no reactions). After the
// failed send, only the own reaction is put back, after Bob's reaction that arrived in the
// meantime (second message, with two reactions). Then comes the error, naming the conversation and
// message.
TEST_F(ReactTest, AFailedSendPutsTheOldReactionBack) {
  const msgRow row = store(4000, kAlice, kAlice.String(), {reaction("❤", kMe, true)});
  client_->person[kAlice.String()] = failed(newError("HTTP 500"));
  // Bob's reaction arrives while ours is on its way: the roll-back keeps it.
  client_->during = [&](const Sent&) {
    auto r = o_->getMsg(row.ID);
    r->Reactions.push_back(reaction("🎉", kBob, false));
    EXPECT_FALSE(o_->putMsg(*r));
  };
  run(react(row.ID, "", kAlice.String()));

  auto list = reactionsOf(row.ID);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Emoji, "🎉");
  EXPECT_EQ(list[1].Emoji, "❤");
  EXPECT_TRUE(list[1].FromMe);

  EXPECT_EQ(evNames(), (std::vector<std::string>{"message", "message", "error"}));
  EXPECT_FALSE(named("message")[0]["item"].contains("reactions"));
  EXPECT_EQ(named("message")[1]["item"]["reactions"].size(), 2u);
  EXPECT_EQ(named("error")[0], (json{{"ev", "error"},
                                     {"where", "react"},
                                     {"text", "Signal : HTTP 500"},
                                     {"conv", kAlice.String()},
                                     {"id", row.ID}}));
  EXPECT_TRUE(log_->contains("réaction"));
}

// Each refusal gives only an error event carrying the command's conv and id, even when conv is
// empty. The admin row cannot be reacted to, and the row keeps no reaction.
TEST_F(ReactTest, RefusedReactionsNameTheConversationAndMessage) {
  const msgRow row = store(5000, kAlice, kAlice.String());
  msgRow admin;
  admin.ID = "admin|" + msgID(5001, kAlice);
  admin.Conv = kAlice.String();
  admin.Time = 5001;
  admin.Kind = "admin";
  admin.Status = std::string(kIncoming);
  admin.Text = "🔐 Le numéro de sécurité de cette personne a changé";
  ASSERT_FALSE(o_->putMsg(admin));

  struct Case {
    std::string name;
    Cmd cmd;
    bool connected;
    std::string text;
  };
  const std::string missing = msgID(9999, kAlice);
  const std::vector<Case> cases = {
      {"not connected", react(row.ID, "👍", kAlice.String()), false, "Signal n'est pas connecté"},
      {"unknown message", react(missing, "👍", kAlice.String()), true,
       "message inconnu : " + missing},
      {"other conversation", react(row.ID, "👍", kBob.String()), true,
       "le message n'est pas dans cette conversation"},
      {"system row", react(admin.ID, "👍"), true, "on ne peut pas réagir à ce message"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearEvents();
    connect(tc.connected);
    run(tc.cmd);
    ASSERT_EQ(evNames(), (std::vector<std::string>{"error"}));
    EXPECT_EQ(named("error")[0], (json{{"ev", "error"},
                                       {"where", "react"},
                                       {"text", tc.text},
                                       {"conv", tc.cmd.Conv},
                                       {"id", tc.cmd.ID}}));
  }
  EXPECT_TRUE(client_->sent().empty());
  EXPECT_TRUE(reactionsOf(row.ID).empty());
}

// The first reaction is held inside its send. The second must wait for it rather than read the row
// in between. Once released, the second replaces the first, leaving only ❤.
TEST_F(ReactTest, OverlappingReactionsToOneMessageRunInTurn) {
  const msgRow row = store(6000, kAlice, kAlice.String());
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  client_->during = [&](const Sent& s) {
    if (s.content.datamessage().reaction().emoji() != "👍") return;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  task([&] { run(react(row.ID, "👍")); });
  ASSERT_TRUE(waitUntil([&] { return client_->sent().size() == 1; }));
  task([&] { run(react(row.ID, "❤")); });
  // The second waits for the first: it has not changed the row.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client_->sent().size(), 1u);
  EXPECT_EQ(reactionsOf(row.ID).at(0).Emoji, "👍");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitUntil([&] { return client_->sent().size() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return count("message") == 2; }));
  auto list = reactionsOf(row.ID);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Emoji, "❤");
}

}  // namespace
}  // namespace brimsel::bridge::testing
