// Envelopes pushed by the service reach the event handler once decrypted, and are acknowledged only
// once handled.
#include "client_fixture.h"

namespace clienttest {
namespace {

using talvex::events::Call;
using talvex::events::ChatEvent;
using talvex::events::DecryptionError;
using talvex::events::QueueEmpty;
using talvex::events::Receipt;

TEST_F(ClientTest, PreKeyMessageThenFollowingMessagesReachTheHandlerInOrderAndAreAcknowledged) {
  start();
  Envelope first = fromAlice(textContent("bonjour", 1001));
  // No session exists yet from bob's side, so alice's first message to him has to be a pre-key
  // message.
  ASSERT_EQ(first.type(), Envelope::PREKEY_MESSAGE);
  EXPECT_EQ(push(first).status(), 200u);

  // The comment holds because the next assertion comes only after bobAnswersAlice: with no reply
  // from bob, alice keeps sending pre-key messages.
  Envelope second = fromAlice(textContent("encore", 1002));  // still a pre-key message: bob never answered
  EXPECT_EQ(push(second).status(), 200u);
  bobAnswersAlice();
  Envelope third = fromAlice(textContent("et toi ?", 1003));
  ASSERT_EQ(third.type(), Envelope::DOUBLE_RATCHET);
  EXPECT_EQ(push(third).status(), 200u);

  // Events must arrive in push order, because the loop below pairs each event with its body by
  // index.
  auto chats = rec.all<ChatEvent>();
  ASSERT_EQ(chats.size(), 3u);
  const char* bodies[] = {"bonjour", "encore", "et toi ?"};
  for (size_t i = 0; i < 3; ++i) {
    const auto* dm = signalpb::DataMessageOf(chats[i].Event);
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->body(), bodies[i]);
    EXPECT_EQ(chats[i].Info.Sender, kAliceACI);
    EXPECT_EQ(chats[i].Info.ChatID, kAliceACI.String());
    // The expected server timestamp is each message's client timestamp plus 5: 1006, 1007 and 1008
    // for the three pushes.
    EXPECT_EQ(chats[i].Info.ServerTimestamp, 1001 + i + 5);
    // The last digit of the expected GUID follows the push order: (1 + i) % 10 gives 1, 2 and 3,
    // and the modulo keeps it to one digit.
    EXPECT_EQ(chats[i].Info.ServerGUID, "c0ffee00-0000-4000-8000-00000000000" + std::to_string((1 + i) % 10));
  }
  // Handled: the plaintext is gone from the buffer, only the hash stays.
  for (const auto* e : {&first, &second, &third}) {
    // The buffered row outlives handling, so a replay can still be recognised after the plaintext
    // is cleared.
    auto row = buffered(*e);
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->Plaintext.has_value());
  }
  // A delivery receipt goes back to alice for each message.
  {
    // sent is read under sentMu, the mutex the fixture pairs with it, so the outgoing receipts are
    // read under the same lock the fixture holds on that vector.
    std::lock_guard lock(sentMu);
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sent[i].first, talvex::types::NewACIServiceID(kAliceACI));
      EXPECT_EQ(sent[i].second.receiptmessage().type(), signalservice::ReceiptMessage::DELIVERY);
      // Receipts go out in handling order, each carrying only its own message's client timestamp:
      // 1001, 1002, 1003.
      EXPECT_EQ(sent[i].second.receiptmessage().timestamp(0), 1001u + i);
    }
  }
  // Secrets and texts never reach the log.
  for (const auto& line : sink->lines()) {
    // Both message bodies are checked against every captured log line, with the offending line
    // printed on failure.
    EXPECT_EQ(line.find("bonjour"), std::string::npos) << line;
    EXPECT_EQ(line.find("et toi"), std::string::npos) << line;
  }
}

// The second delivery can only succeed from the buffered plaintext, because the first decryption
// already advanced the session.
TEST_F(ClientTest, RefusedEventKeepsThePlaintextAndTheRedeliveryIsHandledWithoutDecryptingAgain) {
  start();
  // A handler answer of false refuses every event, so the first delivery is recorded but not
  // acknowledged.
  rec.answer([](const SignalEvent&) { return false; });
  Envelope e = fromAlice(textContent("important", 2001));
  // pushUnanswered expects the push to get no answer, as the client leaves a refused envelope
  // unacknowledged.
  pushUnanswered(e);
  auto row = buffered(e);
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->Plaintext.has_value());
  // Waits for exactly one occurrence of the warning rather than checking at once, since it may be
  // logged after the push returns.
  EXPECT_TRUE(awaitLines("Not clearing buffered event plaintext due to handler failure", 1));

  // The session moved on: decrypting the same ciphertext again would fail, so a handled
  // redelivery proves the buffered plaintext was used.
  rec.answer(nullptr);
  EXPECT_EQ(push(e).status(), 200u);
  EXPECT_EQ(countLines("Returning previously decrypted plaintext"), 1u);
  auto chats = rec.all<ChatEvent>();
  // Two events: the refused first delivery and the accepted redelivery, both carrying the same
  // body.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(signalpb::DataMessageOf(chats[1].Event)->body(), "important");
  // After a successful handling the plaintext is cleared, as in the first test.
  EXPECT_FALSE(buffered(e)->Plaintext.has_value());

  // A replay after handling is acknowledged without an event.
  EXPECT_EQ(push(e).status(), 200u);
  // Still two events: the replay is matched to the handled row and produces no third event.
  EXPECT_EQ(rec.all<ChatEvent>().size(), 2u);
  EXPECT_EQ(countLines("Ignoring already processed event"), 1u);
}

TEST_F(ClientTest, SealedSenderMessageIsOpenedWithAValidCertificate) {
  start();
  // A realistic millisecond timestamp, so the fixture's certificate, valid past this time, is
  // accepted.
  const uint64_t ts = 1'700'000'100'000;
  EXPECT_EQ(push(sealedFromAlice(textContent("scellé", ts), ts)).status(), 200u);
  auto chats = rec.all<ChatEvent>();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Info.Sender, kAliceACI);
  EXPECT_EQ(signalpb::DataMessageOf(chats[0].Event)->body(), "scellé");
  // The phone number of the certificate never reaches the log.
  for (const auto& line : sink->lines()) EXPECT_EQ(line.find("+33612345678"), std::string::npos) << line;
}

// Each case must still be acknowledged, with no event: the sender cannot be identified, so there
// is no one to ask for the message again.
TEST_F(ClientTest, SealedSenderWithAnInvalidCertificateIsRefused) {
  start();
  const uint64_t ts = 1'700'000'200'000;
  // A freshly generated authority, so a certificate it signs is not trusted by the client.
  auto otherCA = brimsel::native::server::CertificateAuthority::generate();
  struct Case {
    const char* name;
    std::function<Envelope()> make;
  } cases[] = {
      {"expired at the server time", [&] { return sealedFromAlice(textContent("x", ts), ts, ts - 1); }},
      {"signed by another trust root",
       [&] {
         (void)encryptFromAlice(Content());
         // Encrypts the inner message directly with alice's session and identity stores, so that
         // it can be wrapped below in a certificate of the test's choosing.
         auto inner = must(sardeq::Encrypt(alice.ctx, pad(textContent("y", ts)), bob.aciAddress(), alice.aciAddress(),
                                           *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
         // The certificate stays valid for a day after ts (86,400,000 ms) and differs only in its
         // signer, so only the trust root makes it invalid.
         return sealed(inner, aliceCertificate(ts + 86'400'000, &otherCA), ts);
       }},
  };
  // The log counts are cumulative over the cases, so n is the number of cases run so far: 1 after
  // the first case, 2 after the second.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push(c.make()).status(), 200u);  // nothing to ask again: the sender is unknown
    EXPECT_EQ(countLines("sender certificate is not valid"), ++n);
    EXPECT_EQ(countLines("No sender address received"), n);
  }
  // Neither case produced any event.
  EXPECT_TRUE(rec.events().empty());
}

TEST_F(ClientTest, SenderKeyMessageAfterADistributionMessageReachesTheGroupChat) {
  const std::string groupID = std::string(43, 'G') + "=";
  // The client is built without starting it, so the StoreMasterKey hook is in place before any
  // envelope can arrive.
  makeClient();
  std::vector<std::string> storedKeys;
  // The hook records each key it receives and returns groupID, which must then appear as the
  // event's ChatID.
  client->Hooks.StoreMasterKey = [&](const Context&, const std::string& key) -> brimsel::Result<std::string> {
    storedKeys.push_back(key);
    return groupID;
  };
  start();
  // The distribution over the one-to-one session.
  const UUID distribution = uuid("d1570000-0000-4000-8000-000000000001");
  auto skdm = must(sardeq::NewSenderKeyDistributionMessage(alice.ctx, alice.aciAddress(), distribution,
                                                           *alice.dev->SenderKeyStore));
  Content carrier;
  carrier.set_senderkeydistributionmessage(brimsel::toString(must(skdm.Serialize())));
  // The distribution message alone yields no event and is not logged as unrecognised content.
  EXPECT_EQ(push(fromAlice(carrier)).status(), 200u);
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(countLines("Unrecognized message content type"), 0u);

  // The group message, sealed.
  const uint64_t ts = 1'700'000'300'000;
  Content c = textContent("à tous", ts);
  auto* g = c.mutable_datamessage()->mutable_groupv2();
  g->set_masterkey(std::string(32, '\x07'));
  g->set_revision(4);
  // Encrypts with the sender key that the distribution above gave bob, so bob can decrypt without
  // a one-to-one session.
  auto inner = must(sardeq::GroupEncrypt(alice.ctx, pad(c), alice.aciAddress(), distribution, *alice.dev->SenderKeyStore));
  sardeq::GroupIdentifier gid{};
  // The sealed envelope's group identifier is all 0x42, yet ChatID is checked against the hook's
  // return, not against these bytes.
  gid.fill(0x42);
  EXPECT_EQ(push(sealed(inner, aliceCertificate(ts + 86'400'000), ts,
                        sardeq::UnidentifiedSenderMessageContentHint::Resendable, gid))
                .status(),
            200u);
  auto chats = rec.all<ChatEvent>();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Info.ChatID, groupID);
  EXPECT_EQ(chats[0].Info.GroupRevision, 4u);
  EXPECT_EQ(signalpb::DataMessageOf(chats[0].Event)->body(), "à tous");
  // Exactly one call to the hook, with the base64 of the 32 bytes of 7.
  EXPECT_EQ(storedKeys, std::vector<std::string>{brimsel::base64Encode(Bytes(32, 7))});
}

TEST_F(ClientTest, GroupMessageWhoseMasterKeyCannotBeStoredIsKeptForLater) {
  makeClient();
  client->Hooks.StoreMasterKey = [](const Context&, const std::string&) -> brimsel::Result<std::string> {
    // Every attempt to store the master key fails, so the message cannot be attributed to a group
    // chat.
    return std::unexpected(brimsel::newError("disk full"));
  };
  start();
  Content c = textContent("groupe", 3001);
  c.mutable_datamessage()->mutable_groupv2()->set_masterkey(std::string(32, '\x01'));
  Envelope e = fromAlice(c);
  pushUnanswered(e);
  EXPECT_TRUE(rec.events().empty());
  EXPECT_TRUE(buffered(e)->Plaintext.has_value());
  // A master key of the wrong length is dropped and acknowledged.
  Content bad = textContent("groupe", 3002);
  // 31 bytes instead of 32: unlike the storage failure, this envelope is answered 200 and dropped,
  // with no event.
  bad.mutable_datamessage()->mutable_groupv2()->set_masterkey(std::string(31, '\x01'));
  EXPECT_EQ(push(fromAlice(bad)).status(), 200u);
  EXPECT_TRUE(rec.events().empty());
}

// One content of each kind, and what the handler gets.
TEST_F(ClientTest, ReceiptsTypingEditsAndCallsBecomeTheirEvents) {
  start();
  struct Case {
    const char* name;
    Content content;
    std::function<void(const SignalEvent&)> check;  // null: no event
  };
  std::vector<Case> cases;
  {
    Content c;
    c.mutable_receiptmessage()->set_type(signalservice::ReceiptMessage::READ);
    c.mutable_receiptmessage()->add_timestamp(77);
    // A read receipt becomes a Receipt event carrying alice as sender and the receipt content as
    // sent.
    cases.push_back({"read receipt", c, [](const SignalEvent& e) {
                       auto& r = std::get<Receipt>(e);
                       EXPECT_EQ(r.Sender, kAliceACI);
                       EXPECT_EQ(r.Content.type(), signalservice::ReceiptMessage::READ);
                       EXPECT_EQ(r.Content.timestamp(0), 77u);
                     }});
  }
  {
    Content c;
    c.mutable_typingmessage()->set_action(signalservice::TypingMessage::STARTED);
    c.mutable_typingmessage()->set_timestamp(5);
    cases.push_back({"typing", c, [](const SignalEvent& e) {
                       auto& t = std::get<ChatEvent>(e);
                       // A one-to-one typing message is filed under the sender's ACI string.
                       EXPECT_EQ(t.Info.ChatID, kAliceACI.String());
                       ASSERT_NE(signalpb::TypingMessageOf(t.Event), nullptr);
                     }});
  }
  {
    Content c;
    c.mutable_typingmessage()->set_action(signalservice::TypingMessage::STOPPED);
    // With a 32-byte group ID, the typing event's ChatID is that ID in base64, and its revision is
    // 0.
    c.mutable_typingmessage()->set_groupid(std::string(32, '\x05'));
    cases.push_back({"typing in a group", c, [](const SignalEvent& e) {
                       auto& t = std::get<ChatEvent>(e);
                       EXPECT_EQ(t.Info.ChatID, brimsel::base64Encode(Bytes(32, 5)));
                       EXPECT_EQ(t.Info.GroupRevision, 0u);
                     }});
  }
  {
    Content c;
    // The edit targets the message sent at 1001; its own data message is stamped 1009.
    c.mutable_editmessage()->set_targetsenttimestamp(1001);
    c.mutable_editmessage()->mutable_datamessage()->set_body("corrigé");
    c.mutable_editmessage()->mutable_datamessage()->set_timestamp(1009);
    cases.push_back({"edit", c, [](const SignalEvent& e) {
                       auto& t = std::get<ChatEvent>(e);
                       const auto* edit = signalpb::EditMessageOf(t.Event);
                       ASSERT_NE(edit, nullptr);
                       EXPECT_EQ(edit->targetsenttimestamp(), 1001u);
                       // An empty server GUID is expected for this envelope's event.
                       EXPECT_EQ(t.Info.ServerGUID, "");
                     }});
  }
  {
    Content c;
    c.mutable_callmessage()->mutable_offer()->set_id(9);
    cases.push_back({"call offer", c, [](const SignalEvent& e) {
                       auto& call = std::get<Call>(e);
                       // An offer makes the call ring.
                       EXPECT_TRUE(call.IsRinging);
                       EXPECT_EQ(call.Info.ChatID, kAliceACI.String());
                     }});
  }
  {
    Content c;
    c.mutable_callmessage()->mutable_hangup()->set_id(9);
    // A hangup with only an id still yields a Call event, but not a ringing one.
    cases.push_back({"hangup without type", c, [](const SignalEvent& e) { EXPECT_FALSE(std::get<Call>(e).IsRinging); }});
  }
  {
    Content c;
    // A hangup of type HANGUP_ACCEPTED yields no event at all.
    c.mutable_callmessage()->mutable_hangup()->set_type(signalservice::CallMessage::Hangup::HANGUP_ACCEPTED);
    cases.push_back({"accepted hangup", c, nullptr});
  }
  {
    Content c;
    c.mutable_nullmessage()->set_padding("xx");
    // A null message yields no event.
    cases.push_back({"null message", c, nullptr});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events accumulate over the cases, so each case compares against the count taken before its
    // own push.
    const size_t before = rec.size();
    Envelope e = fromAlice(c.content);
    EXPECT_EQ(push(e).status(), 200u);
    auto events = rec.events();
    if (!c.check) {
      EXPECT_EQ(events.size(), before);
      continue;
    }
    // Exactly one new event, and the check is applied to the newest one.
    ASSERT_EQ(events.size(), before + 1);
    c.check(events.back());
  }
}

TEST_F(ClientTest, ServerDeliveryReceiptIsAReceiptOfOneTimestamp) {
  start();
  Envelope e;
  // A server delivery receipt carries no content, only its envelope fields, so no decryption takes
  // place.
  e.set_type(Envelope::SERVER_DELIVERY_RECEIPT);
  e.set_sourceserviceid(kAliceACI.String());
  // The client timestamp becomes the receipt's one and only timestamp.
  e.set_clienttimestamp(4242);
  EXPECT_EQ(push(e).status(), 200u);
  auto receipts = rec.all<Receipt>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].Sender, kAliceACI);
  EXPECT_EQ(receipts[0].Content.type(), signalservice::ReceiptMessage::DELIVERY);
  ASSERT_EQ(receipts[0].Content.timestamp_size(), 1);
  EXPECT_EQ(receipts[0].Content.timestamp(0), 4242u);

  // Refused by the handler: not acknowledged. From a PNI: acknowledged, no event.
  rec.answer([](const SignalEvent&) { return false; });
  // The refused receipt is still recorded as an event, but the envelope is left unanswered.
  pushUnanswered(e);
  // The same envelope from alice's PNI is acknowledged without any event: the total stays 2, the
  // first receipt plus the refused one.
  e.set_sourceserviceid("PNI:" + kAlicePNI.String());
  EXPECT_EQ(push(e).status(), 200u);
  EXPECT_EQ(rec.all<Receipt>().size(), 2u);
}

TEST_F(ClientTest, QueueEmptyIsDeliveredAndAnsweredWhateverTheHandlerSays) {
  start();
  // The handler refuses everything, yet the queue-empty request must still be answered 200.
  rec.answer([](const SignalEvent&) { return false; });
  // The request is sent straight to the websocket with no body, waiting at most 20 s for the
  // answer.
  auto r = svc.push("PUT", "/api/v1/queue/empty", std::nullopt, 20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 200u);
  EXPECT_EQ(rec.all<QueueEmpty>().size(), 1u);
  // Unknown requests are answered 200 too.
  auto unknown = svc.push("GET", "/api/v1/message", std::nullopt, 20s);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status(), 200u);
  EXPECT_EQ(countLines("Unknown websocket request message"), 1u);
}

TEST_F(ClientTest, UndecryptableMessageFromAKnownSenderIsReportedAndAcknowledged) {
  makeClient();
  std::vector<uint64_t> retries;
  std::mutex mu;
  // retries is shared with the hook under mu, because the test polls it below until the hook has
  // run.
  client->Hooks.SendRetryRequest = [&](const Context&, const talvex::DecryptionResult& r, uint64_t ts) -> Error {
    std::lock_guard lock(mu);
    EXPECT_TRUE(r.Retriable);
    EXPECT_EQ(r.CiphertextType, 3);
    retries.push_back(ts);
    return {};
  };
  start();
  Envelope e = fromAlice(textContent("x", 5001));
  std::string broken = e.content();
  // Flipping bits in the middle byte makes decryption fail; for 100 bytes of content that is byte
  // 50, XORed with 0x55.
  broken[broken.size() / 2] ^= 0x55;
  e.set_content(broken);
  EXPECT_EQ(push(e).status(), 200u);
  auto errs = rec.all<DecryptionError>();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Sender, kAliceACI);
  EXPECT_EQ(errs[0].Timestamp, 5001u);
  // The known sender is logged, and only then is the retry request expected.
  ASSERT_TRUE(awaitLines("Decryption error with known sender", 1));
  // Polls up to 2000 × 5 ms = 10 s for the hook to run.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (!retries.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  // One retry request, carrying the original client timestamp 5001.
  EXPECT_EQ(retries, std::vector<uint64_t>{5001});
}

// An envelope whose handling fails the same way at every delivery is kept (no answer) at its first
// two deliveries and acknowledged at the third, with a warning that names its sender and times but
// not its content; its plaintext goes. The count of failed deliveries is in the database: the third
// delivery reaches a client started afresh, as after a restart of the program.
TEST_F(ClientTest, EnvelopeThatFailsAtEveryDeliveryIsAcknowledgedAtTheThird) {
  // Each case logs this warning once, at the third delivery only.
  const char* kGiveUp = "Acknowledging envelope that failed at every delivery";
  const UUID distribution = uuid("d1570000-0000-4000-8000-0000000000b1");
  struct Case {
    std::string name;
    Content content;
    // The line is counted before and after, so each of the three deliveries must add exactly one.
    std::string failure;                             // a line each delivery logs once
    std::function<bool(const SignalEvent&)> answer;  // the event handler's answers
    std::string refusal;                             // a write the database refuses
    // Set only for the group case: it makes restart install a StoreMasterKey hook that always
    // fails.
    bool masterKeyFails = false;
  };
  std::vector<Case> cases;
  // Refused three times: the message reached the handler at every delivery.
  cases.push_back({"the handler refuses the message", textContent("refusé", 9101), "Received envelope",
                   [](const SignalEvent& e) { return !std::holds_alternative<ChatEvent>(e); }});
  {
    Content c = textContent("avec clé de profil", 9102);
    // The trigger in this case aborts inserts with a non-null profile_key, so storing this 32-byte
    // key fails.
    c.mutable_datamessage()->set_profilekey(std::string(32, 'p'));
    cases.push_back({"the profile key cannot be stored", c, "StoreProfileKey error", nullptr,
                     "CREATE TRIGGER refuse BEFORE INSERT ON talvex_recipients WHEN NEW.profile_key IS NOT NULL "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"});
  }
  {
    Content c = textContent("au groupe", 9103);
    c.mutable_datamessage()->mutable_groupv2()->set_masterkey(std::string(32, '\x01'));
    // No SQL refusal here; the failing hook installed by restart refuses the master key instead.
    cases.push_back({"the group master key cannot be stored", c, "StoreMasterKey error", nullptr, "", true});
  }
  {
    Content c;
    // Bytes that do not decode as a distribution message.
    c.set_senderkeydistributionmessage("not a distribution message");
    cases.push_back({"the sender-key distribution cannot be decoded", c,
                     "DeserializeSenderKeyDistributionMessage error"});
  }
  {
    // A valid distribution, made to fail by the trigger that aborts every insert into
    // talvex_sender_keys.
    auto skdm = must(sardeq::NewSenderKeyDistributionMessage(alice.ctx, alice.aciAddress(), distribution,
                                                             *alice.dev->SenderKeyStore));
    Content c;
    c.set_senderkeydistributionmessage(brimsel::toString(must(skdm.Serialize())));
    cases.push_back({"the sender-key distribution cannot be processed", c, "ProcessSenderKeyDistributionMessage error",
                     nullptr,
                     "CREATE TRIGGER refuse BEFORE INSERT ON talvex_sender_keys "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"});
  }

  // Keeps every store that restart opens alive for the rest of the test, since bob.dev is taken
  // from the latest one.
  std::vector<std::shared_ptr<talvex::store::Container>> reopened;
  // A client of the device as the database holds it, loaded through a store opened afresh.
  auto restart = [&](const Case& c) {
    // Stops the previous client's loops before it is replaced, so only one client receives
    // deliveries.
    if (client) (void)client->StopReceiveLoops();
    reopened.push_back(talvex::store::NewStore(bob.db(), brimsel::Logger()));
    must(reopened.back()->Upgrade(ctx));
    // bob's device is reloaded from the database, so any state carried across restarts, such as
    // the failed-delivery count, must come from storage.
    bob.dev = must(reopened.back()->DeviceByACI(ctx, kBobACI));
    makeClient();
    // The hook is set between makeClient and start, before any delivery can reach it.
    if (c.masterKeyFails) {
      client->Hooks.StoreMasterKey = [](const Context&, const std::string&) -> brimsel::Result<std::string> {
        return std::unexpected(brimsel::newError("disk full"));
      };
    }
    start();
    // Waits up to 2000 × 5 ms = 10 s for the service to report two open connections, so pushes
    // find the new client.
    for (int i = 0; i < 2000 && svc.openConnections() != 2; ++i) std::this_thread::sleep_for(5ms);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger is installed before restart, so every write the case targets fails from the
    // first delivery on.
    if (!c.refusal.empty()) talvex::store::testing::Exec(bob.db(), c.refusal);
    rec.answer(c.answer);
    restart(c);
    // Log lines and events accumulate over the cases, so each case measures from these baselines.
    const size_t failures = countLines(c.failure);
    const size_t warnings = countLines(kGiveUp);
    const size_t chatsBefore = rec.all<ChatEvent>().size();
    Envelope e = fromAlice(c.content);

    pushUnanswered(e);
    pushUnanswered(e);
    auto row = buffered(e);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->Plaintext.has_value());
    // Two failed deliveries counted, with the plaintext still buffered and no warning yet.
    EXPECT_EQ(row->FailedDeliveries, 2u);
    EXPECT_EQ(countLines(kGiveUp), warnings);

    // The third delivery reaches a client started afresh from the database.
    restart(c);
    EXPECT_EQ(push(e).status(), 200u);
    EXPECT_EQ(countLines(c.failure), failures + 3);
    if (c.answer) {
      // Only the refusing-handler case has an answer function, and in it each of the three
      // deliveries reached the handler as a chat event.
      EXPECT_EQ(rec.all<ChatEvent>().size(), chatsBefore + 3);
    }
    ASSERT_EQ(countLines(kGiveUp), warnings + 1);
    // Keeps the last matching line, which is the warning of this case.
    std::string line;
    for (const auto& l : sink->lines()) {
      if (l.find(kGiveUp) != std::string::npos) line = l;
    }
    {
      EXPECT_NE(line.find(kAliceACI.String()), std::string::npos) << line;
      // The warning names the envelope's server and client timestamps as decimal numbers.
      EXPECT_NE(line.find(std::to_string(e.servertimestamp())), std::string::npos) << line;
      EXPECT_NE(line.find(std::to_string(e.clienttimestamp())), std::string::npos) << line;
    }
    row = buffered(e);
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->Plaintext.has_value());
    // The third failure is counted too, and the plaintext is cleared when the envelope is given
    // up.
    EXPECT_EQ(row->FailedDeliveries, 3u);

    // A later delivery is one already processed: answered, and nothing handled.
    const size_t events = rec.size();
    EXPECT_EQ(push(e).status(), 200u);
    EXPECT_EQ(rec.size(), events);
    // The handled row goes with the buffer's cleanup.
    must(bob.dev->EventBuffer->DeleteBufferedEventsOlderThan(ctx, std::chrono::system_clock::now() + 1h));
    EXPECT_FALSE(buffered(e).has_value());

    // Dropping the trigger lets the next case, and the setup writes of restart, succeed.
    if (!c.refusal.empty()) talvex::store::testing::Exec(bob.db(), "DROP TRIGGER refuse;");
    rec.answer(nullptr);
  }

  // Envelopes that are handled are not affected: one handled at its first delivery, one refused twice
  // and handled at its third.
  restart(Case{});
  // The envelopes below are checked from this baseline of chat events.
  const size_t before = rec.all<ChatEvent>().size();
  Envelope handled = fromAlice(textContent("reçu", 9201));
  EXPECT_EQ(push(handled).status(), 200u);
  // Handled at the first delivery: no failure is counted and the plaintext is gone.
  EXPECT_EQ(buffered(handled)->FailedDeliveries, 0u);
  EXPECT_FALSE(buffered(handled)->Plaintext.has_value());
  // Refuses chat events only, so the next two deliveries fail.
  rec.answer([](const SignalEvent& e) { return !std::holds_alternative<ChatEvent>(e); });
  Envelope late = fromAlice(textContent("enfin", 9202));
  pushUnanswered(late);
  pushUnanswered(late);
  rec.answer(nullptr);
  const size_t warnings = countLines(kGiveUp);
  EXPECT_EQ(push(late).status(), 200u);
  // Handled at the third delivery, so no give-up warning is logged even after two failures.
  EXPECT_EQ(countLines(kGiveUp), warnings);
  auto chats = rec.all<ChatEvent>();
  ASSERT_EQ(chats.size(), before + 4);  // "enfin" three times: refused, refused, handled
  // The first new chat event is "reçu", and the last is the accepted "enfin".
  EXPECT_EQ(signalpb::DataMessageOf(chats[before].Event)->body(), "reçu");
  EXPECT_EQ(signalpb::DataMessageOf(chats.back().Event)->body(), "enfin");
  EXPECT_FALSE(buffered(late)->Plaintext.has_value());

  // Never the content in the log.
  for (const auto& line : sink->lines()) {
    // No body from any case may appear in any captured log line.
    for (const char* text : {"refusé", "avec clé de profil", "au groupe", "reçu", "enfin"}) {
      EXPECT_EQ(line.find(text), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace clienttest
