// Sync messages from the account's primary device (Bob's phone, a test peer) to our linked device on
// the test network, and PNI signature messages checked against the stored identity keys.
#include "sardeq/accountkeys.h"
#include "sardeq/identitykey.h"
#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using signalservice::SyncMessage;
using talvex::events::ACIFound;
using talvex::events::ChatEvent;
using talvex::events::MessageRequestResponse;
using talvex::events::ReadSelf;
using MRR = SyncMessage::MessageRequestResponse;

// Wraps a sync message in a Content envelope so the test peers can send it like any other payload.
// The protobuf assignment copies msg, so later edits to msg do not change the returned value.
signalservice::Content syncContent(const SyncMessage& msg) {
  signalservice::Content c;
  *c.mutable_syncmessage() = msg;
  return c;
}

// The public half of a key pair as an identity key.
sardeq::IdentityKey identity(const sardeq::IdentityKeyPair& pair) {
  // Serializes the public key and parses it back into the IdentityKey type that the identity store
  // and the alternate-identity signing call take.
  return ok(sardeq::DeserializeIdentityKey(ok(pair.publicKey->Serialize())));
}

// Returns the raw 16 UUID bytes as a string, the form the protobuf binary service-ID fields take.
// One PNI case appends a byte to this to get 17.
std::string uuidBytes(const UUID& u) { return std::string(u.bytes.begin(), u.bytes.end()); }

// In this fixture, bob is the account's primary device and linked is the device under test. Each
// test starts the client with the recorder rec, then waits on the test network before checking
// events, acknowledgements and stored records.
class SyncIncoming : public TestNetDevice {
 protected:
  // Millisecond timestamp counter. fromPhone increments it before each send, so every sent message
  // gets a distinct, rising timestamp that tests can match against event timestamps.
  uint64_t ts = 1'710'000'000'000;

  // Sends from the phone (device 1 of Bob's account) to our linked device.
  uint64_t fromPhone(const SyncMessage& msg) {
    // The message is addressed to bob's own ACI and uses the pre-incremented timestamp. For
    // example, the first call starting from 1'710'000'000'000 sends and returns 1'710'000'000'001.
    auto out = ok(bob->send(bob->aci(), syncContent(msg), {.timestamp = ++ts}));
    // A non-200 status is reported with the response body but does not stop the test, so the
    // caller still gets a timestamp.
    EXPECT_EQ(out.status, 200u) << out.body;
    return ts;
  }
  talvex::types::Recipient recipient(const UUID& aci) {
    // Reads back the stored record for an ACI, passing a nil PNI and no update callback. Tests use
    // it to check fields like Blocked, E164 and PNI.
    return ok(device()->RecipientStore->LoadAndUpdateRecipient(ctx, aci, UUID{}, nullptr));
  }
  bool logged(std::string_view needle) const { return countLines(needle) > 0; }
};

TEST_F(SyncIncoming, TranscriptsFromThePhoneArriveAsTheAccountsOwnMessages) {
  run(rec);
  ASSERT_TRUE(net.awaitConnected(linked.ref()));

  // To a person: the chat is the destination, the author the account itself.
  SyncMessage toAlice;
  auto* sent = toAlice.mutable_sent();
  sent->set_destinationserviceidbinary(uuidBytes(alice->aci()));
  sent->set_destinatione164(alice->e164());
  // Both the transcript and message timestamps are set to ts + 1, which is the value fromPhone
  // assigns on the next send.
  sent->set_timestamp(ts + 1);
  sent->mutable_message()->set_body("envoyé du téléphone");
  sent->mutable_message()->set_timestamp(ts + 1);
  fromPhone(toAlice);

  // To a group, without destination: the chat is the group.
  SyncMessage toGroup;
  toGroup.mutable_sent()->mutable_message()->set_body("au groupe");
  // Sets a 32-byte master key and revision 4. The resulting chat is expected to carry the
  // fixture's groupID, and the revision is checked as GroupRevision.
  toGroup.mutable_sent()->mutable_message()->mutable_groupv2()->set_masterkey(std::string(32, '\x33'));
  toGroup.mutable_sent()->mutable_message()->mutable_groupv2()->set_revision(4);
  fromPhone(toGroup);

  // Neither destination nor group: dropped, but handled.
  SyncMessage nowhere;
  nowhere.mutable_sent()->mutable_message()->set_body("nulle part");
  fromPhone(nowhere);

  // Three messages were sent, so waiting for the queue to drain covers the dropped one too, even
  // though only two produce chat events.
  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));
  auto chats = rec.all<ChatEvent>();
  ASSERT_EQ(chats.size(), 2u);
  // The transcript's sender is the account itself, not the destination, and its ServerGUID stays
  // empty.
  EXPECT_EQ(chats[0].Info.Sender, bob->aci());
  EXPECT_EQ(chats[0].Info.ChatID, alice->aci().String());
  EXPECT_TRUE(chats[0].Info.ServerGUID.empty());
  ASSERT_NE(signalpb::DataMessageOf(chats[0].Event), nullptr);
  EXPECT_EQ(signalpb::DataMessageOf(chats[0].Event)->body(), "envoyé du téléphone");
  EXPECT_EQ(chats[1].Info.Sender, bob->aci());
  EXPECT_EQ(chats[1].Info.ChatID, groupID);
  EXPECT_EQ(chats[1].Info.GroupRevision, 4u);
  // The third message produced no event, only this log line, yet it is still acknowledged, which
  // makes the count 3.
  EXPECT_TRUE(logged("sync message sent destination is nil"));
  EXPECT_EQ(net.acknowledged(linked.ref()), 3u);
  // The destination's phone number is recorded.
  EXPECT_EQ(recipient(alice->aci()).E164, alice->e164());
}

TEST_F(SyncIncoming, ReadListArrivesAsReadSelfAndIgnoredKindsAreAcknowledgedWithoutEvent) {
  run(rec);
  ASSERT_TRUE(net.awaitConnected(linked.ref()));
  SyncMessage read;
  auto* r = read.add_read();
  r->set_senderaci(alice->aci().String());
  // This is the timestamp of the message being marked read. It must come through unchanged,
  // separate from the sync message's own timestamp.
  r->set_timestamp(1'700'000'000'123);
  const uint64_t sentAt = fromPhone(read);

  // Four sync kinds (viewed, configuration, blocked, contacts request), each expected to be
  // acknowledged without producing an event.
  SyncMessage ignored[4];
  ignored[0].add_viewed()->set_timestamp(1);
  ignored[1].mutable_configuration()->set_readreceipts(true);
  ignored[2].mutable_blocked()->add_numbers("+33600000000");
  ignored[3].mutable_request()->set_type(SyncMessage::Request::CONTACTS);
  for (const auto& m : ignored) fromPhone(m);

  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));
  auto reads = rec.all<ReadSelf>();
  ASSERT_EQ(reads.size(), 1u);
  // ReadSelf carries the envelope timestamp returned by fromPhone, not the read entry's own
  // timestamp.
  EXPECT_EQ(reads[0].Timestamp, sentAt);
  ASSERT_EQ(reads[0].Messages.size(), 1u);
  EXPECT_EQ(reads[0].Messages[0].senderaci(), alice->aci().String());
  EXPECT_EQ(reads[0].Messages[0].timestamp(), 1'700'000'000'123u);
  size_t others = 0;
  // QueueEmpty events are not counted. The single remaining event must be the ReadSelf, so an
  // event from any ignored kind would push others above 1.
  for (const auto& e : rec.events()) others += std::holds_alternative<talvex::events::QueueEmpty>(e) ? 0 : 1;
  EXPECT_EQ(others, 1u);
  // One read message plus four ignored ones gives five acknowledgements.
  EXPECT_EQ(net.acknowledged(linked.ref()), 5u);
}

TEST_F(SyncIncoming, RefusedReadSelfLeavesTheSyncMessageQueued) {
  // The recorder answers false for ReadSelf events only, so delivering the read list counts as a
  // handler failure.
  rec.answer([](const SignalEvent& e) { return !std::holds_alternative<ReadSelf>(e); });
  run(rec);
  SyncMessage read;
  read.add_read()->set_senderaci(alice->aci().String());
  fromPhone(read);
  ASSERT_TRUE(rec.await<ReadSelf>(1));
  // Polls up to 4000 times at 2 ms intervals (about 8 s) for the log line saying the plaintext was
  // kept. The loop stops as soon as the line appears.
  for (int i = 0; i < 4000 && !logged("Not clearing buffered event plaintext due to handler failure"); ++i)
    std::this_thread::sleep_for(2ms);
  // After the refusal, the message stays in the linked device's queue and nothing is acknowledged.
  EXPECT_EQ(net.queue(linked.ref()).size(), 1u);
  EXPECT_EQ(net.acknowledged(linked.ref()), 0u);
}

TEST_F(SyncIncoming, KeysStoreTheDerivedMasterKeyOnTheDeviceWithoutLoggingSecrets) {
  std::atomic<int> storageSyncs{0};
  // The hook counts storage-sync requests instead of performing them.
  run(rec, [&](talvex::Client& c) { c.Hooks.QueueStorageSync = [&](const Context&) { ++storageSyncs; }; });
  ASSERT_TRUE(net.awaitConnected(linked.ref()));
  // The assertion pins the pool at 64 characters before it is used for derivation.
  const std::string pool = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqr";
  ASSERT_EQ(pool.size(), 64u);
  // The expected master key is derived locally from the same pool, independently of the client.
  auto expected = ok(sardeq::AccountEntropyPool(pool).DeriveSVRKey());
  SyncMessage keys;
  keys.mutable_keys()->set_accountentropypool(pool);
  keys.mutable_keys()->set_mediarootbackupkey(std::string(32, '\x05'));
  fromPhone(keys);
  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));

  auto stored = device();
  ASSERT_TRUE(stored->GetMasterKey().has_value());
  EXPECT_EQ(*stored->GetMasterKey(), Bytes(expected.begin(), expected.end()));
  // One keys message leads to exactly one storage sync.
  EXPECT_EQ(storageSyncs.load(), 1);
  EXPECT_TRUE(logged("Received master key"));

  // A second pool that derives another key: the stored key stays; an empty pool still saves and
  // queues a storage sync.
  SyncMessage other;
  // A pool of 64 'z' characters derives a different key. The client logs the mismatch and keeps
  // the first key.
  other.mutable_keys()->set_accountentropypool(std::string(64, 'z'));
  fromPhone(other);
  SyncMessage none;
  // mutable_keys() creates an empty Keys submessage, so this is a keys sync that carries no pool.
  none.mutable_keys();
  fromPhone(none);
  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));
  EXPECT_EQ(*device()->GetMasterKey(), Bytes(expected.begin(), expected.end()));
  EXPECT_TRUE(logged("Derived master key doesn't match one in sync message"));
  EXPECT_TRUE(logged("No account entropy pool in sync message"));
  // The mismatched and empty keys messages also queue a storage sync each, raising the count from
  // 1 to 3.
  EXPECT_EQ(storageSyncs.load(), 3);

  // The derived key is also searched for in hex and base64 form, since either encoding could
  // appear in a log line.
  const std::string hex = brimsel::hexEncode(brimsel::ByteView(expected.data(), expected.size()));
  const std::string b64 = brimsel::base64Encode(brimsel::ByteView(expected.data(), expected.size()));
  // Every captured log line is checked against both pools and both encodings of the key.
  for (const auto& line : sink->lines()) {
    EXPECT_EQ(line.find(pool), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(64, 'z')), std::string::npos) << line;
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
    EXPECT_EQ(line.find(b64), std::string::npos) << line;
  }
}

TEST_F(SyncIncoming, MessageRequestAnswersStoreTheBlockedState) {
  run(rec);
  ASSERT_TRUE(net.awaitConnected(linked.ref()));
  // Sends one message-request answer and waits for the queue to drain before returning, so each
  // check below sees that answer applied. A nil thread or an empty group id leaves the field
  // unset.
  auto answer = [&](MRR::Type type, const UUID& thread, std::string groupId = {}) {
    SyncMessage m;
    m.mutable_messagerequestresponse()->set_type(type);
    if (!thread.IsNil()) m.mutable_messagerequestresponse()->set_threadacibinary(uuidBytes(thread));
    if (!groupId.empty()) m.mutable_messagerequestresponse()->set_groupid(groupId);
    const uint64_t at = fromPhone(m);
    EXPECT_TRUE(net.awaitDrained(linked.ref(), 20s));
    return at;
  };
  // Blocking a contact never seen before creates its record, blocked.
  const uint64_t blockedAt = answer(MRR::BLOCK, alice->aci());
  EXPECT_TRUE(recipient(alice->aci()).Blocked);
  // The blocked state is checked both on the record and through the store's IsBlocked query.
  EXPECT_TRUE(ok(device()->RecipientStore->IsBlocked(ctx, alice->aci())));
  // DELETE changes nothing.
  answer(MRR::DELETE, alice->aci());
  EXPECT_TRUE(recipient(alice->aci()).Blocked);
  // ACCEPT unblocks and whitelists.
  answer(MRR::ACCEPT, alice->aci());
  auto accepted = recipient(alice->aci());
  EXPECT_FALSE(accepted.Blocked);
  EXPECT_EQ(accepted.Whitelisted, std::optional<bool>(true));
  EXPECT_FALSE(accepted.NeedsPNISignature);
  // A group answer: a 32-byte identifier is passed on, a 31-byte one is not.
  answer(MRR::ACCEPT, UUID{}, std::string(32, '\x07'));
  answer(MRR::BLOCK, UUID{}, std::string(31, '\x07'));

  auto events = rec.all<MessageRequestResponse>();
  // Five answers give five events in sending order, including the DELETE that changed nothing
  // stored.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].Timestamp, blockedAt);
  EXPECT_EQ(events[0].ThreadACI, alice->aci());
  EXPECT_EQ(events[0].Type, MRR::BLOCK);
  EXPECT_FALSE(events[0].GroupID.has_value());
  EXPECT_EQ(events[1].Type, MRR::DELETE);
  EXPECT_TRUE(events[3].ThreadACI.IsNil());
  ASSERT_TRUE(events[3].GroupID.has_value());
  // The first byte is 0x07, showing the identifier bytes came through unchanged.
  EXPECT_EQ((*events[3].GroupID)[0], 7);
  EXPECT_FALSE(events[4].GroupID.has_value());
  EXPECT_EQ(net.acknowledged(linked.ref()), 5u);
}

TEST_F(SyncIncoming, SyncMessageFromAnotherAccountIsDroppedAndAcknowledged) {
  run(rec);
  ASSERT_TRUE(net.awaitConnected(linked.ref()));
  SyncMessage forged;
  forged.add_read()->set_senderaci(alice->aci().String());
  forged.mutable_messagerequestresponse()->set_type(MRR::BLOCK);
  forged.mutable_messagerequestresponse()->set_threadacibinary(uuidBytes(alice->aci()));
  // alice sends the sync content to bob's account. It holds a read entry and a block answer, so
  // accepting it would show up as a ReadSelf event, a MessageRequestResponse event or a blocked
  // record.
  auto out = ok(alice->send(bob->aci(), syncContent(forged)));
  EXPECT_EQ(out.status, 200u) << out.body;
  ASSERT_TRUE(net.awaitDrained(linked.ref(), 20s));
  // Only QueueEmpty events may appear.
  for (const auto& e : rec.events()) EXPECT_TRUE(std::holds_alternative<talvex::events::QueueEmpty>(e));
  EXPECT_EQ(net.acknowledged(linked.ref()), 1u);
  EXPECT_FALSE(recipient(alice->aci()).Blocked);
}

// PNI signatures, against identity keys stored for a made-up contact.
class PNISignature : public TestNetDevice {
 protected:
  // A fixed, made-up ACI and PNI that differ only in their last digit.
  const UUID aci = uuid("c0c00000-0000-4000-8000-000000000001");
  const UUID pni = uuid("c0c00000-0000-4000-8000-000000000002");
  // Each test gets freshly generated ACI and PNI key pairs.
  sardeq::IdentityKeyPair aciKeys = ok(sardeq::GenerateIdentityKeyPair());
  sardeq::IdentityKeyPair pniKeys = ok(sardeq::GenerateIdentityKeyPair());

  void SetUp() override {
    TestNetDevice::SetUp();
    // The client is built over the device store with rec passed by reference, so
    // handlePNISignatureMessage can be called directly and its events land in rec.
    client = talvex::NewClient(device(), std::ref(rec), log);
  }

  // Always stores the ACI's identity key. withPNI controls whether the PNI's key is known; the
  // fetch test passes false.
  void storeKeys(bool withPNI) {
    auto store = device()->IdentityKeyStore;
    ok(store->SaveIdentityKey(ctx, talvex::types::NewACIServiceID(aci), identity(aciKeys)));
    if (withPNI) {
      ok(store->SaveIdentityKey(ctx, talvex::types::NewPNIServiceID(pni), identity(pniKeys)));
    }
  }
  signalservice::PniSignatureMessage message(const sardeq::IdentityKeyPair& signer, std::string pniBytes) {
    signalservice::PniSignatureMessage m;
    m.set_pni(std::move(pniBytes));
    // The signer signs the ACI's identity key as an alternate identity. Signed with pniKeys the
    // check passes; signed with aciKeys it fails with "signature is invalid".
    m.set_signature(brimsel::toString(ok(signer.SignAlternateIdentity(identity(aciKeys)))));
    return m;
  }
};

TEST_F(PNISignature, AValidSignatureLinksThePNIToTheACI) {
  storeKeys(true);
  // An empty Error means success. The client then emits ACIFound and records the PNI on the ACI's
  // recipient.
  ASSERT_FALSE(client->handlePNISignatureMessage(ctx, message(pniKeys, uuidBytes(pni)), talvex::types::NewACIServiceID(aci)));
  auto found = rec.all<ACIFound>();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].PNI, talvex::types::NewPNIServiceID(pni));
  EXPECT_EQ(found[0].ACI, talvex::types::NewACIServiceID(aci));
  auto linkedRecipient = ok(device()->RecipientStore->LoadAndUpdateRecipient(ctx, aci, UUID{}, nullptr));
  EXPECT_EQ(linkedRecipient.PNI, pni);
}

TEST_F(PNISignature, RefusedSignaturesDeliverNothing) {
  storeKeys(true);
  struct Case {
    const char* name;
    signalservice::PniSignatureMessage msg;
    talvex::types::ServiceID sender;
    std::string error;
  } cases[] = {
      {"signed by another key", message(aciKeys, uuidBytes(pni)), talvex::types::NewACIServiceID(aci),
       "signature is invalid"},
      {"17-byte PNI", message(pniKeys, uuidBytes(pni) + "x"), talvex::types::NewACIServiceID(aci),
       "unexpected PNI length 17 (expected 16)"},
      {"sender is a PNI", message(pniKeys, uuidBytes(pni)), talvex::types::NewPNIServiceID(aci),
       "PNI signature message sender is not an ACI"},
      {"unknown ACI", message(pniKeys, uuidBytes(pni)), talvex::types::NewACIServiceID(kAliceACI),
       "identity not found for ACI " + talvex::types::NewACIServiceID(kAliceACI).String()},
  };
  // Each case is handled on its own and must give exactly its error text. For example, 16 UUID
  // bytes plus "x" is reported as length 17.
  for (const auto& c : cases) {
    auto err = client->handlePNISignatureMessage(ctx, c.msg, c.sender);
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
  // No refused case reaches the recorder.
  EXPECT_EQ(rec.size(), 0u);
}

TEST_F(PNISignature, AnUnknownPNIIsFetchedBeforeTheCheck) {
  // Only the ACI key is stored, so the PNI's identity is missing and a prekey fetch is needed.
  storeKeys(false);
  // Without the bundle fetch the identity stays unknown.
  auto err = client->handlePNISignatureMessage(ctx, message(pniKeys, uuidBytes(pni)), talvex::types::NewACIServiceID(aci));
  // With no hook installed the fetch fails, and its error is wrapped after this prefix.
  EXPECT_TRUE(err.message().starts_with("failed to fetch prekey for PNI " + pni.String() +
                                        " after identity wasn't found in store: "))
      << err.message();
  // A fetch that stores the identity key lets the check go through.
  int fetches = 0;
  // The hook expects the PNI and device 1, then saves the PNI identity key the way a bundle fetch
  // would.
  client->Hooks.FetchAndProcessPreKey = [&](const Context& c, const talvex::types::ServiceID& id, int deviceID) -> Error {
    ++fetches;
    EXPECT_EQ(id, talvex::types::NewPNIServiceID(pni));
    EXPECT_EQ(deviceID, 1);
    auto saved = client->Store->IdentityKeyStore->SaveIdentityKey(c, id, identity(pniKeys));
    // Converts the save result into an Error: empty on success, otherwise the store's error.
    return saved ? Error{} : saved.error();
  };
  EXPECT_FALSE(client->handlePNISignatureMessage(ctx, message(pniKeys, uuidBytes(pni)), talvex::types::NewACIServiceID(aci)));
  // A single fetch is enough for the check to pass and produce one ACIFound.
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(rec.all<ACIFound>().size(), 1u);
}

}  // namespace
}  // namespace clienttest
