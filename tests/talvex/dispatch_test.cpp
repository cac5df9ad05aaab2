// Decryption by envelope type and destination, sealed-sender refusals, and the dispatch rules that
// depend on the sender (blocked, own devices, the primary device).
#include "client_fixture.h"

namespace clienttest {
namespace {

using talvex::events::ChatEvent;
using talvex::events::PrimaryDeviceSeen;
using talvex::events::Receipt;

// Fixture that builds the client in SetUp and calls decryptEnvelope directly, so each case sees
// the DecryptionResult fields without going through the receive loop or the event recorder.
class DecryptTest : public ClientTest {
 protected:
  void SetUp() override { makeClient(); }
  // Parses the envelope's source and destination only when their string fields are non-empty;
  // otherwise they stay default-constructed. This way a cleared field reaches decryptEnvelope as
  // an empty ID instead of failing here.
  talvex::DecryptionResult decrypt(const Envelope& e) {
    ServiceID source, destination;
    if (!e.sourceserviceid().empty()) source = must(sardeq::ServiceIDFromString(e.sourceserviceid()));
    if (!e.destinationserviceid().empty()) destination = must(sardeq::ServiceIDFromString(e.destinationserviceid()));
    return client->decryptEnvelope(ctx, e, source, destination);
  }
};

// Each block builds one kind of undecryptable envelope and checks the error text, whether a retry
// is worthwhile, and what the result still carries.
TEST_F(DecryptTest, EnvelopesThatCannotBeDecryptedSayWhy) {
  Envelope noDestination = fromAlice(textContent("x", 1));
  // With no destination the envelope is refused before any store is chosen, so no sender address
  // is filled in either.
  noDestination.clear_destinationserviceid();
  auto r = decrypt(noDestination);
  EXPECT_EQ(r.Err.message(), "envelope missing destination service ID");
  EXPECT_EQ(r.SenderAddress, nullptr);

  Envelope noSource = fromAlice(textContent("x", 2));
  // The type is forced to DOUBLE_RATCHET so the missing source is hit when the sender's address is
  // built. The error only has to start with the prefix: rfind(prefix, 0) == 0 is a starts-with
  // test. It is not retriable, because redelivery cannot supply the source.
  noSource.set_type(Envelope::DOUBLE_RATCHET);
  noSource.clear_sourceserviceid();
  r = decrypt(noSource);
  EXPECT_EQ(r.Err.message().rfind("failed to wrap address: ", 0), 0u) << r.Err.message();
  EXPECT_FALSE(r.Retriable);
  EXPECT_EQ(r.SenderAddress, nullptr);

  Envelope other = fromAlice(textContent("x", 3));
  // Two distinct messages: a non-zero type the client has no case for names its number (7), while
  // 0 gets the generic wording.
  other.set_type(7);
  EXPECT_EQ(decrypt(other).Err.message(), "unrecognized envelope type 7");
  other.set_type(0);
  EXPECT_EQ(decrypt(other).Err.message(), "unknown envelope type");

  // Addressed to another account's ACI: no stores, retriable.
  ASSERT_FALSE(decrypt(fromAlice(textContent("first", 4))).Err);
  bobAnswersAlice();
  Envelope elsewhere = fromAlice(textContent("x", 4));
  // Guards the setup. The destination check below must be reached on the double-ratchet path, not
  // on a pre-key message.
  ASSERT_EQ(elsewhere.type(), Envelope::DOUBLE_RATCHET);
  // Points the envelope at alice's ACI, an account this client keeps no stores for. The error
  // names that ID, the result is retriable, and the ciphertext type is still recorded (2 for this
  // double-ratchet envelope).
  elsewhere.set_destinationserviceid(kAliceACI.String());
  r = decrypt(elsewhere);
  EXPECT_EQ(r.Err.message(), "failed to decrypt ciphertext envelope: no session store for destination service ID " +
                                 kAliceACI.String());
  EXPECT_TRUE(r.Retriable);
  EXPECT_EQ(r.CiphertextType, 2);

  // A PREKEY_MESSAGE whose bytes are not a pre-key message: still retriable, recorded as type 3,
  // the raw bytes kept verbatim in Ciphertext. There is no CiphertextHash, because the hash is
  // only set after a successful decryption.
  const std::string content = "not a pre-key message";
  r = decrypt(envelope(Envelope::PREKEY_MESSAGE, brimsel::toBytes(content), 5));
  EXPECT_TRUE(r.Retriable);
  EXPECT_EQ(r.CiphertextType, 3);
  EXPECT_EQ(r.Ciphertext, brimsel::toBytes(content));
  EXPECT_FALSE(r.CiphertextHash.has_value());
}

// Alice opens a session with bob's phone-number identity from its pre-key bundle, and bob must
// decrypt with the PNI stores chosen by the envelope's destination.
TEST_F(DecryptTest, MessageToThePhoneNumberIdentityUsesItsStores) {
  sardeq::PreKeyBundle bundle = bob.publish(bob.pni(), true);
  must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bob.address(bob.pni()), alice.aciAddress(),
                                   *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
  auto m = must(sardeq::Encrypt(alice.ctx, pad(textContent("au numéro", 9)), bob.address(bob.pni()), alice.aciAddress(),
                                *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
  Envelope e = envelope(Envelope::PREKEY_MESSAGE, must(m.Serialize()), 9);
  // The destination is what selects the PNI session and identity stores; left as bob's ACI, the
  // pre-key message would be looked up in the wrong stores.
  e.set_destinationserviceid(bob.pni().String());
  auto r = decrypt(e);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Content->datamessage().body(), "au numéro");
  // A successful decryption yields a hash, which keys the buffered plaintext used by the second
  // decrypt below.
  EXPECT_TRUE(r.CiphertextHash.has_value());
  // Decrypted once: the same delivery again comes from the buffer.
  auto again = decrypt(e);
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.CiphertextHash, r.CiphertextHash);
  // Exactly one such log line: the first decrypt really decrypted, and only the repeat was served
  // from the buffer.
  EXPECT_EQ(countLines("Returning previously decrypted plaintext"), 1u);
}

TEST_F(DecryptTest, SealedSenderToThePhoneNumberOrFromThisVeryDeviceIsRefused) {
  // Fixed timestamp so the certificates below can expire a fixed span after it.
  const uint64_t ts = 1'700'000'400'000;
  Envelope toPNI = sealedFromAlice(textContent("x", ts), ts);
  // Sealed sender is accepted only for the ACI destination; aimed at the PNI it is refused with
  // both an error and a log line.
  toPNI.set_destinationserviceid(bob.pni().String());
  auto r = decrypt(toPNI);
  EXPECT_EQ(r.Err.message(),
            "failed to decrypt unidentified sender envelope: received unidentified sender envelope for non-ACI destination");
  EXPECT_EQ(countLines("Received UNIDENTIFIED_SENDER envelope for non-ACI destination"), 1u);

  // A certificate naming this device: refused; another device of the account passes.
  auto sealedAs = [&](uint32_t device) {
    auto issued = sealedCA.issue({kBobACI.String(), "", device, must(alice.dev->ACIIdentityKeyPair->GetPublicKey()->Serialize()),
                                  ts + 86'400'000});
    auto cert = must(sardeq::DeserializeSenderCertificate(*issued));
    (void)encryptFromAlice(Content());
    auto inner = must(sardeq::Encrypt(alice.ctx, pad(textContent("moi", ts)), bob.aciAddress(), alice.aciAddress(),
                                      *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
    return sealed(inner, cert, ts);
  };
  // kBobDevice is this client's own device, so the sender check treats the envelope as sent by
  // itself.
  r = decrypt(sealedAs(kBobDevice));
  EXPECT_EQ(r.Err.message(), "failed to decrypt unidentified sender envelope: received unidentified sender envelope from self");
  // Device 1 of the own account passes the check: the sender is known.
  r = decrypt(sealedAs(1));
  ASSERT_NE(r.SenderAddress, nullptr);
  EXPECT_EQ(must(r.SenderAddress->DeviceID()), 1u);
}

// Without a server time the certificate is checked at the current time, never at time 0.
TEST_F(DecryptTest, CertificateOfAnEnvelopeWithoutServerTimeIsCheckedNow) {
  // Wall-clock milliseconds; the expiries below are set relative to this.
  const uint64_t now = static_cast<uint64_t>(brimsel::systemClock().unixMillis());
  (void)encryptFromAlice(Content());
  auto seal = [&](uint64_t expiry) {
    auto inner = must(sardeq::Encrypt(alice.ctx, pad(textContent("x", now)), bob.aciAddress(), alice.aciAddress(),
                                      *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
    Envelope e = sealed(inner, aliceCertificate(expiry), now);
    // Clearing the server timestamp leaves no envelope time to check against. At time 0 both
    // certificates would be valid, since any positive expiry is later; so the refusal of the one
    // expired 60,000 ms ago proves the current time is used.
    e.clear_servertimestamp();
    return e;
  };
  auto expired = decrypt(seal(now - 60'000));
  EXPECT_EQ(expired.Err.message(), "failed to decrypt unidentified sender envelope: sender certificate is not valid");
  // One hour (3,600,000 ms) ahead of now, this certificate must pass the same check.
  auto valid = decrypt(seal(now + 3'600'000));
  EXPECT_FALSE(valid.Err) << valid.Err.message();
}

TEST_F(DecryptTest, SealedPlaintextContentCarriesARetryRequestUnbuffered) {
  const uint64_t ts = 1'700'000'500'000;
  // Builds a retry request for a failed sender-key message with original timestamp ts, then
  // carries it as plaintext content inside an unencrypted ciphertext message, so the sealed layer
  // holds no double-ratchet payload.
  auto failed = must(sardeq::DecryptionErrorMessageForOriginalMessage(Bytes{1, 2, 3}, sardeq::CiphertextMessageType::SenderKey,
                                                                      ts, 1));
  auto plaintext = must(sardeq::PlaintextContentFromDecryptionErrorMessage(failed));
  auto inner = must(sardeq::NewCiphertextMessage(plaintext));
  (void)encryptFromAlice(Content());  // alice knows bob's identity
  // Every byte of the group ID is set to 3 so it can be recognised when it comes back in the
  // result.
  sardeq::GroupIdentifier gid{};
  gid.fill(3);
  // The certificate expires one second after ts, so it is valid at the envelope's time.
  auto r = decrypt(sealed(inner, aliceCertificate(ts + 1000), ts, sardeq::UnidentifiedSenderMessageContentHint::Implicit, gid));
  ASSERT_FALSE(r.Err) << r.Err.message();
  // The result is marked Unencrypted with ciphertext type 8. There is no CiphertextHash, so
  // nothing is buffered, matching "unbuffered" in the test name. The group ID and content hint
  // come from the sealed envelope.
  EXPECT_TRUE(r.Unencrypted);
  EXPECT_EQ(r.CiphertextType, 8);
  EXPECT_EQ(r.GroupID, gid);
  EXPECT_EQ(r.ContentHint, sardeq::UnidentifiedSenderMessageContentHint::Implicit);
  EXPECT_FALSE(r.CiphertextHash.has_value());
  ASSERT_TRUE(r.Content.has_value());
  // The content's decryption error message must round-trip to the original message's timestamp.
  auto decoded = must(sardeq::DeserializeDecryptionErrorMessage(brimsel::view(r.Content->decryptionerrormessage())));
  EXPECT_EQ(must(decoded.GetTimestamp()), ts);
}

TEST_F(ClientTest, BlockedSendersTypingInGroupsOnlyAndNothingElse) {
  makeClient();
  // Only alice is blocked; every other sender passes the hook.
  client->Hooks.IsBlocked = [](const Context&, const UUID& aci) -> brimsel::Result<bool> { return aci == kAliceACI; };
  start();
  Content direct = textContent("bloqué", 6001);
  // A direct text, an ungrouped typing notice and a call offer from a blocked sender are all
  // acknowledged with 200, yet none produces an event. Only one drop line of this wording is
  // logged for the three.
  EXPECT_EQ(push(fromAlice(direct)).status(), 200u);
  Content typing;
  typing.mutable_typingmessage()->set_action(signalservice::TypingMessage::STARTED);
  EXPECT_EQ(push(fromAlice(typing)).status(), 200u);
  Content call;
  call.mutable_callmessage()->mutable_offer()->set_id(1);
  EXPECT_EQ(push(fromAlice(call)).status(), 200u);
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(countLines("Dropping direct message from blocked user"), 1u);
  // The same typing notice with a 32-byte group ID is let through: blocking spares typing in
  // groups, which yields exactly one chat event.
  typing.mutable_typingmessage()->set_groupid(std::string(32, '\x09'));
  EXPECT_EQ(push(fromAlice(typing)).status(), 200u);
  EXPECT_EQ(rec.all<ChatEvent>().size(), 1u);
}

TEST_F(ClientTest, OwnDevicesReceiptsAndThePrimaryDeviceSeenAgain) {
  // Every socket upgrade answers with the idle-primary-device alert header, so the authenticated
  // socket starts out believing the primary device is idle.
  svc.onUpgrade([](const brimsel::fakeservice::HTTPRequestInfo&) {
    brimsel::fakeservice::HTTPReply r{101, {}, {}};
    r.headers.add("X-Signal-Alert", "idle-primary-device");
    return r;
  });
  start();
  ASSERT_NE(client->AuthedWS(), nullptr);
  EXPECT_TRUE(client->AuthedWS()->PrimaryDeviceIdle());
  Content delivery;
  delivery.mutable_receiptmessage()->set_type(signalservice::ReceiptMessage::DELIVERY);
  delivery.mutable_receiptmessage()->add_timestamp(1);
  // A delivery receipt from the primary device; the event count below shows it produces no receipt
  // event of its own.
  EXPECT_EQ(push(fromPrimary(delivery)).status(), 200u);
  Content read = delivery;
  read.mutable_receiptmessage()->set_type(signalservice::ReceiptMessage::READ);
  // A read receipt from the same device, which does produce a Receipt event.
  EXPECT_EQ(push(fromPrimary(read)).status(), 200u);
  auto events = rec.events();
  // Two events: one PrimaryDeviceSeen for the first content from the primary, and the read
  // receipt. The delivery receipt added nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PrimaryDeviceSeen>(events[0]));  // once, before the first content's own event
  EXPECT_EQ(std::get<Receipt>(events[1]).Content.type(), signalservice::ReceiptMessage::READ);
  // Hearing from the primary device clears the idle flag set at connection time.
  EXPECT_FALSE(client->AuthedWS()->PrimaryDeviceIdle());
}

TEST_F(ClientTest, FailedSenderKeyDistributionKeepsThePlaintextForTheNextDelivery) {
  start();
  Content carrier;
  // The distribution field holds bytes that cannot be parsed as a sender key distribution message.
  carrier.set_senderkeydistributionmessage("not a distribution message");
  Envelope e = fromAlice(carrier);
  pushUnanswered(e);
  EXPECT_EQ(countLines("DeserializeSenderKeyDistributionMessage error"), 1u);
  // The parse failure is logged, and the buffered row still holds the decrypted plaintext, so a
  // redelivery can skip decryption.
  auto row = buffered(e);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->Plaintext.has_value());
}

}  // namespace
}  // namespace clienttest

namespace clienttest {
namespace {

// The process dies while the handler holds a decrypted message: nothing was acknowledged, the
// plaintext is in the database, and the next run handles the redelivery once, without decrypting.
TEST_F(ClientTest, DyingBetweenDecryptionAndAcknowledgementLosesNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The first client's handler blocks on the condition variable until released, keeping the
  // decrypted message in flight while the service loses the connection.
  rec.answer([&](const SignalEvent&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return false;  // too late: its connection is gone
  });
  start();
  Envelope e = fromAlice(textContent("survivant", 7001));
  // Pushed asynchronously so the test thread can go on while the handler blocks; the reply is
  // never awaited.
  auto unanswered = must(svc.pushAsync("PUT", "/api/v1/message", e.SerializeAsString()));
  // A ChatEvent means decryption finished and the handler is now holding the message.
  ASSERT_TRUE(rec.await<talvex::events::ChatEvent>(1));
  svc.dropConnections();  // the service never hears an answer

  // The next run: the device loaded again from the database, a client of its own.
  auto device = must(bob.container->DeviceByACI(ctx, kBobACI));
  Recorder next;
  auto second = talvex::NewClient(device, std::ref(next), log, transport());
  // Locals are destroyed in reverse order, so stopSecond is destroyed before `next` and the loops
  // stop before their recorder goes away, even when an ASSERT returns early.
  struct StopAtEnd {  // before `next` goes, whatever way the test ends
    talvex::ClientPtr c;
    ~StopAtEnd() { (void)c->StopReceiveLoops(); }
  } stopSecond{second};
  auto secondStatuses = must(second->StartReceiveLoops(ctx));
  // Waits, up to 20 s per status, until the second client reports Connected; a timed-out wait
  // fails the test.
  for (;;) {
    auto s = secondStatuses->receiveFor(ctx, 20s);
    ASSERT_TRUE(s.has_value());
    if (s->Event == SignalConnectionEvent::Connected) break;
  }
  ASSERT_TRUE(svc.awaitOpen(2));
  // Both clients are connected again; the redelivery goes to the new run's authenticated socket.
  for (int i = 0; i < 2000 && svc.openConnections() != 4; ++i) std::this_thread::sleep_for(5ms);
  {
    // Releasing under the mutex keeps the flag change and the wait predicate consistent;
    // notify_all then wakes the blocked handler.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  (void)client->StopReceiveLoops();
  client.reset();
  // After the first client is gone, waits until only two connections remain, so the redelivery can
  // only reach the second client.
  for (int i = 0; i < 2000 && svc.openConnections() != 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(push(e).status(), 200u);
  auto chats = next.all<talvex::events::ChatEvent>();
  // The second run handles the redelivery once. It takes the plaintext from the buffer, shown by
  // the single log line, and then clears the buffered plaintext.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(signalpb::DataMessageOf(chats[0].Event)->body(), "survivant");
  EXPECT_EQ(countLines("Returning previously decrypted plaintext"), 1u);
  EXPECT_FALSE(buffered(e)->Plaintext.has_value());
}

TEST_F(ClientTest, RetryRequestTasksAreBounded) {
  makeClient();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  // Each retry task counts itself and then blocks, so tasks stay running and the cap can be
  // observed.
  client->Hooks.SendRetryRequest = [&](const Context&, const talvex::DecryptionResult&, uint64_t) -> Error {
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return {};
  };
  start();
  // Three more undecryptable envelopes than the cap allows running at once.
  const size_t n = talvex::Client::kMaxRetryTasks + 3;
  for (size_t i = 0; i < n; ++i) {
    // Garbage double-ratchet ciphertexts with distinct timestamps (8000 + i), so each is a
    // separate failed decryption.
    Envelope e = envelope(Envelope::DOUBLE_RATCHET, brimsel::toBytes("garbage " + std::to_string(i)), 8000 + i);
    EXPECT_EQ(push(e).status(), 200u);
  }
  // Polls up to 4000 × 1 ms for the cap to fill.
  for (int i = 0; i < 4000 && started.load() < static_cast<int>(talvex::Client::kMaxRetryTasks); ++i)
    std::this_thread::sleep_for(1ms);
  // Exactly kMaxRetryTasks started and three were dropped with a log line. Every envelope still
  // produced a DecryptionError event, so the cap limits retry requests only.
  EXPECT_EQ(started.load(), static_cast<int>(talvex::Client::kMaxRetryTasks));
  EXPECT_EQ(countLines("Too many retry tasks running, dropping this one"), 3u);
  EXPECT_EQ(rec.all<talvex::events::DecryptionError>().size(), n);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // After release, every task must finish and the running count must drop back to zero.
  for (int i = 0; i < 4000 && client->runningRetryTasks() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client->runningRetryTasks(), 0u);
}

}  // namespace
}  // namespace clienttest

namespace clienttest {
namespace {

// Sync messages go to their part only from the own account; a message to the phone-number identity
// marks its sender as needing a PNI signature; a PNI signature goes to its part.
TEST_F(ClientTest, SyncMessagesPNIMessagesAndSignaturesReachTheirParts) {
  makeClient();
  std::atomic<int> syncs{0}, signatures{0};
  std::vector<UUID> marked;
  std::mutex mu;
  // Counts sync messages reaching the hook; returning true reports them handled.
  client->Hooks.HandleSyncMessage = [&](const Context&, const signalservice::SyncMessage&, const Envelope&) {
    ++syncs;
    return true;
  };
  // The signature hook fails on purpose. The checks below expect the failure to be logged and the
  // message content still delivered.
  client->Hooks.HandlePNISignatureMessage = [&](const Context&, const signalservice::PniSignatureMessage&,
                                               const ServiceID& sender) -> Error {
    ++signatures;
    EXPECT_EQ(sender, alice.aci());
    return brimsel::newError("signature is invalid");  // logged, the content is still handled
  };
  // Checks the update callback: it sets NeedsPNISignature and makes Whitelisted false on a fresh
  // record, reports a change, and reports none when applied again.
  client->Hooks.LoadAndUpdateRecipient = [&](const Context&, const UUID& aci, const UUID& pni,
                                             const std::function<bool(talvex::types::Recipient&)>& update) -> Error {
    talvex::types::Recipient r;
    r.ACI = aci;
    EXPECT_TRUE(pni.IsNil());
    EXPECT_TRUE(update(r));
    EXPECT_TRUE(r.NeedsPNISignature);
    EXPECT_EQ(r.Whitelisted, std::optional<bool>(false));  // a pending message request
    EXPECT_FALSE(update(r));  // already set: no change
    std::lock_guard lock(mu);
    marked.push_back(aci);
    return {};
  };
  start();

  // A sync message from someone else is ignored (and acknowledged).
  Content sync;
  // A sync message sent by alice, not by bob's own account, is acknowledged but never reaches the
  // hook.
  sync.mutable_syncmessage()->mutable_fetchlatest()->set_type(2);
  EXPECT_EQ(push(fromAlice(sync)).status(), 200u);
  EXPECT_EQ(syncs.load(), 0);

  // A message to bob's PNI, carrying a PNI signature.
  sardeq::PreKeyBundle bundle = bob.publish(bob.pni(), true, 5, 13, 9);
  must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bob.address(bob.pni()), alice.aciAddress(),
                                   *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
  Content c = textContent("au numéro", 9100);
  // A 16-byte PNI and a signature the hook rejects, carried beside the text.
  c.mutable_pnisignaturemessage()->set_pni(std::string(16, '\x01'));
  c.mutable_pnisignaturemessage()->set_signature("sig");
  auto m = must(sardeq::Encrypt(alice.ctx, pad(c), bob.address(bob.pni()), alice.aciAddress(),
                                *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
  Envelope e = envelope(Envelope::PREKEY_MESSAGE, must(m.Serialize()), 9100);
  e.set_destinationserviceid(bob.pni().String());
  EXPECT_EQ(push(e).status(), 200u);
  // The signature hook ran once, its error produced the mapping-failure log line, and the
  // recipient update marked only alice.
  EXPECT_EQ(signatures.load(), 1);
  EXPECT_EQ(countLines("Failed to verify ACI-PNI mapping"), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(marked, std::vector<UUID>{kAliceACI});
  }
  auto chats = rec.all<talvex::events::ChatEvent>();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Info.ChatID, kAliceACI.String());  // the chat is the sender's, whatever the destination
}

// A message to the phone-number identity makes a stranger a pending message request (not
// accepted) and owes them the PNI signature; a contact the user accepted stays accepted; one who
// was refused stays refused. Through the device's own recipient store.
TEST_F(ClientTest, AMessageToThePhoneNumberLeavesAStrangerNotAccepted) {
  // One row per starting state of alice's record: the whitelist value before and after the
  // message, and how many not-whitelisted log lines the message adds.
  struct Case {
    const char* name;
    std::optional<bool> before;  // none: alice has no record yet (the first case)
    std::optional<bool> after;
    size_t notWhitelistedLines;  // "Marking recipient as not whitelisted" logged by this message
  };
  const Case cases[] = {
      {"unknown sender", std::nullopt, false, 1},
      {"accepted contact", true, true, 0},
      {"pending request", false, false, 0},
  };
  start();
  uint32_t ids = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds alice's record with the starting whitelist value and clears NeedsPNISignature, so the
    // check below shows the message sets it again.
    if (c.before) {
      must(bob.dev->RecipientStore->LoadAndUpdateRecipient(
          ctx, kAliceACI, UUID{}, [&](talvex::types::Recipient& r) -> brimsel::Result<bool> {
            r.Whitelisted = c.before;
            r.NeedsPNISignature = false;
            return true;
          }));
    }
    // A fresh session with bob's phone-number identity for each message.
    const uint32_t id = ++ids;
    // IDs start at 21 and grow per case, so each bundle and session uses new key IDs, and each
    // message a new timestamp (9200 + id).
    sardeq::PreKeyBundle bundle = bob.publish(bob.pni(), true, id, id + 100, id + 200);
    must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bob.address(bob.pni()), alice.aciAddress(),
                                     *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
    const uint64_t ts = 9200 + id;
    auto m = must(sardeq::Encrypt(alice.ctx, pad(textContent("au numéro", ts)), bob.address(bob.pni()),
                                  alice.aciAddress(), *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
    Envelope e = envelope(Envelope::PREKEY_MESSAGE, must(m.Serialize()), ts);
    e.set_destinationserviceid(bob.pni().String());
    // The log count is taken before the push so only this message's lines are compared.
    const size_t marked = countLines("Marking recipient as not whitelisted");
    EXPECT_EQ(push(e).status(), 200u);
    // Called with a null update to read the stored record back.
    auto r = must(bob.dev->RecipientStore->LoadAndUpdateRecipient(ctx, kAliceACI, UUID{}, nullptr));
    EXPECT_EQ(r.Whitelisted, c.after);
    // NeedsPNISignature ends up set in every case, including the ones seeded with false.
    EXPECT_TRUE(r.NeedsPNISignature);
    EXPECT_EQ(countLines("Marking recipient as not whitelisted") - marked, c.notWhitelistedLines);
  }
  // Every case still delivers its text: one chat event per case.
  EXPECT_EQ(rec.all<talvex::events::ChatEvent>().size(), std::size(cases));
}

TEST_F(ClientTest, SyncMessageFromAnOwnDeviceIsHandledByTheClientWithoutHook) {
  start();  // no hook: the client's own sync handling
  Content sync;
  sync.mutable_syncmessage()->mutable_fetchlatest()->set_type(2);
  Envelope e = fromPrimary(sync);
  EXPECT_EQ(push(e).status(), 200u);
  // Own-account sync handled by the client itself: the buffered plaintext is cleared once handled.
  EXPECT_FALSE(buffered(e)->Plaintext.has_value());
}

}  // namespace
}  // namespace clienttest

namespace clienttest {
namespace {

// A sender whose name cannot be read as a service identifier fails at every delivery: its buffered
// envelope is kept twice and acknowledged the third time, with the sender's name in the warning.
TEST_F(ClientTest, EnvelopeFromAnUnreadableSenderIsAcknowledgedAtTheThirdDelivery) {
  makeClient();
  const Envelope e = envelope(Envelope::DOUBLE_RATCHET, Bytes{1, 2, 3}, 9301);
  // Seeds the event buffer under a fixed hash with padded plaintext, as if decryption had already
  // stored it.
  talvex::store::CiphertextHash hash{};
  hash.fill(0x5a);
  must(bob.dev->EventBuffer->PutBufferedEvent(ctx, hash, pad(textContent("illisible", 9301)), e.servertimestamp()));
  // Calls handleDecryptedResult directly with a sender address whose name is not a service ID
  // (device 3) and the seeded hash, so every call fails at the sender-name step.
  auto deliver = [&] {
    auto result = std::make_shared<talvex::DecryptionResult>();
    result->SenderAddress = std::make_shared<sardeq::Address>(must(sardeq::newAddress("not-a-service-id", 3)));
    result->CiphertextHash = hash;
    result->Content = textContent("illisible", 9301);
    return client->handleDecryptedResult(ctx, e, result, bob.aci());
  };
  // The first two failures keep the plaintext and count FailedDeliveries up as 1, then 2.
  for (uint32_t n = 1; n <= 2; ++n) {
    Error err = deliver();
    EXPECT_EQ(err.message().rfind("failed to get sender name as service ID: ", 0), 0u) << err.message();
    auto row = must(bob.dev->EventBuffer->GetBufferedEvent(ctx, hash));
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->Plaintext.has_value());
    EXPECT_EQ(row->FailedDeliveries, n);
  }
  // The third delivery returns no error and clears the plaintext: the envelope is given up and
  // acknowledged.
  EXPECT_FALSE(deliver());
  auto row = must(bob.dev->EventBuffer->GetBufferedEvent(ctx, hash));
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->Plaintext.has_value());
  ASSERT_EQ(countLines("Acknowledging envelope that failed at every delivery"), 1u);
  // The warning must name the unreadable sender and must not contain the message body.
  for (const auto& line : sink->lines()) {
    if (line.find("Acknowledging envelope that failed at every delivery") == std::string::npos) continue;
    EXPECT_NE(line.find("not-a-service-id"), std::string::npos) << line;
    EXPECT_NE(line.find("9306"), std::string::npos) << line;
    EXPECT_EQ(line.find("illisible"), std::string::npos) << line;
  }
  // None of the three deliveries reached the recorder.
  EXPECT_TRUE(rec.events().empty());
}

}  // namespace
}  // namespace clienttest
