// Sending to people on the test network: the client runs as a linked device of bob; alice is
// another account; bob's phone (his primary device) gets the copies.
#include "talvex/types/errors.h"
#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using brimsel::testnet::Received;

// Each test starts with a running client that already knows a master key. Every message built here
// pre-increments ts, so ts holds the timestamp of the last message built.
class SendTest : public TestNetDevice {
 protected:
  uint64_t ts = 1'700'000'000'000;

  void SetUp() override {
    TestNetDevice::SetUp();
    knowMasterKey(Bytes(32, 7));  // no key request to the phone at connection
    client = run(rec).first;
  }

  Content text(const std::string& body) {
    Content c;
    c.mutable_datamessage()->set_body(body);
    c.mutable_datamessage()->set_timestamp(++ts);
    return c;
  }
  // A typing notice, a read receipt and a delivery receipt, each answered as sent.
  void typingAndReceipts(const talvex::types::ServiceID& to) {
    Content typing;
    typing.mutable_typingmessage()->set_action(signalservice::TypingMessage::STARTED);
    typing.mutable_typingmessage()->set_timestamp(++ts);
    EXPECT_TRUE(client->SendMessage(ctx, to, typing).WasSuccessful);
    for (auto type : {signalservice::ReceiptMessage::READ, signalservice::ReceiptMessage::DELIVERY}) {
      Content receipt;
      receipt.mutable_receiptmessage()->set_type(type);
      receipt.mutable_receiptmessage()->add_timestamp(++ts);
      EXPECT_TRUE(client->SendMessage(ctx, to, receipt).WasSuccessful);
    }
  }
  // What a peer's device got, decrypted.
  std::vector<Received> got(TestPeer& p) { return ok(p.receive()); }
};

// alice's profile key is not known here, so the send cannot be sealed. alice sees the linked
// device as the sender, and the phone's transcript records the send as not unidentified.
TEST_F(SendTest, ATextReachesThePersonUnsealedWithoutAProfileKeyAndThePhoneGetsTheTranscript) {
  auto result = client->SendMessage(ctx, talvex::types::NewACIServiceID(alice->aci()), text("bonjour"));
  ASSERT_TRUE(result.WasSuccessful) << result.FailedSendResult.Error.message();
  EXPECT_FALSE(result.SuccessfulSendResult.Unidentified);

  auto atAlice = got(*alice);
  ASSERT_EQ(atAlice.size(), 1u);
  EXPECT_FALSE(atAlice[0].sealed);
  EXPECT_EQ(atAlice[0].sender, linked.aci);
  EXPECT_EQ(atAlice[0].senderDevice, linked.deviceId);
  ASSERT_TRUE(atAlice[0].content);
  EXPECT_EQ(atAlice[0].content->datamessage().body(), "bonjour");
  // The own profile key travels with the message when the account has one.

  auto atPhone = got(*bob);
  ASSERT_EQ(atPhone.size(), 1u);
  ASSERT_TRUE(atPhone[0].content);
  const auto& sent = atPhone[0].content->syncmessage().sent();
  EXPECT_EQ(sent.message().body(), "bonjour");
  // ts is still the timestamp text() gave to "bonjour", since no other message has been built
  // since.
  EXPECT_EQ(sent.timestamp(), ts);
  // The transcript names the destination by alice's raw 16-byte ACI.
  EXPECT_EQ(sent.destinationserviceidbinary(), std::string(alice->aci().bytes.begin(), alice->aci().bytes.end()));
  ASSERT_EQ(sent.unidentifiedstatus_size(), 1);
  EXPECT_FALSE(sent.unidentifiedstatus(0).unidentified());
  // The sync message always carries at least one byte of padding.
  EXPECT_GE(atPhone[0].content->syncmessage().padding().size(), 1u);
}

// Knowing alice's profile key lets the client seal the send. The message must also reach alice's
// newly linked device, which is checked directly in that device's queue on the test network.
TEST_F(SendTest, WithTheProfileKeyTheSendIsSealedAndReachesEveryDeviceOfThePerson) {
  auto second = ok(alice->linkDevice({}));
  knowProfileKey(*alice);
  auto result = client->SendMessage(ctx, talvex::types::NewACIServiceID(alice->aci()), text("scellé"));
  ASSERT_TRUE(result.WasSuccessful) << result.FailedSendResult.Error.message();
  EXPECT_TRUE(result.SuccessfulSendResult.Unidentified);
  auto atAlice = got(*alice);
  ASSERT_EQ(atAlice.size(), 1u);
  EXPECT_TRUE(atAlice[0].sealed);
  EXPECT_EQ(atAlice[0].sender, linked.aci);
  EXPECT_EQ(net.queue(second.ref()).size(), 1u);
  auto atPhone = got(*bob);
  ASSERT_EQ(atPhone.size(), 1u);
  EXPECT_TRUE(atPhone[0].content->syncmessage().sent().unidentifiedstatus(0).unidentified());
}

TEST_F(SendTest, ADeviceAddedAfterTheSessionsIsRepairedFrom409AndGetsTheMessage) {
  ASSERT_TRUE(client->SendMessage(ctx, talvex::types::NewACIServiceID(alice->aci()), text("un")).WasSuccessful);
  (void)got(*alice);
  // This device is linked after the first send built its sessions, so the client does not know it.
  // The second send is answered with 409, and the client must fetch the missing device's keys
  // before sending again to both devices.
  auto second = ok(alice->linkDevice({}));
  auto result = client->SendMessage(ctx, talvex::types::NewACIServiceID(alice->aci()), text("deux"));
  ASSERT_TRUE(result.WasSuccessful) << result.FailedSendResult.Error.message();
  EXPECT_EQ(net.queue(second.ref()).size(), 1u);
  auto atAlice = got(*alice);
  ASSERT_EQ(atAlice.size(), 1u);
  EXPECT_EQ(atAlice[0].content->datamessage().body(), "deux");
}

TEST_F(SendTest, AStaleDeviceGetsANewSessionFromItsBundle) {
  ASSERT_TRUE(client->SendMessage(ctx, talvex::types::NewACIServiceID(alice->aci()), text("un")).WasSuccessful);
  (void)got(*alice);
  // The service says device 1 re-registered: its session goes, a new bundle is fetched, and the
  // message goes out again on the new session.
  net.failNext("PUT", "/v1/messages/" + alice->aci().String(), 410, {}, R"({"staleDevices":[1]})");
  // alice drops her session with the linked device, so only a message that starts a new session
  // can be read. uploadPreKeys returns no error once the new keys are published.
  alice->forgetSessions(linked.aci);
  ASSERT_FALSE(alice->uploadPreKeys(5));
  auto result = client->SendMessage(ctx, talvex::types::NewACIServiceID(alice->aci()), text("deux"));
  ASSERT_TRUE(result.WasSuccessful) << result.FailedSendResult.Error.message();
  auto atAlice = got(*alice);
  ASSERT_EQ(atAlice.size(), 1u);
  ASSERT_TRUE(atAlice[0].content);
  EXPECT_EQ(atAlice[0].content->datamessage().body(), "deux");
  // A PREKEY_MESSAGE envelope shows that the resend ran on a session built from the new bundle.
  EXPECT_EQ(atAlice[0].envelope.type(), signalservice::Envelope::PREKEY_MESSAGE);
}

// Each refusal is set for the next PUT to alice's messages path only, so every send starts afresh.
TEST_F(SendTest, RefusalsBecomeTheSendingErrors) {
  const auto to = talvex::types::NewACIServiceID(alice->aci());
  ASSERT_TRUE(client->SendMessage(ctx, to, text("un")).WasSuccessful);
  const std::string path = "/v1/messages/" + alice->aci().String();

  // A 428 fails at once with ErrRateLimited and the Retry-After delay in the message; its token
  // and options do not change the error.
  net.failNext("PUT", path, 428, {"Retry-After:30"}, R"({"token":"t","options":["captcha"]})");
  auto r = client->SendMessage(ctx, to, text("deux"));
  ASSERT_FALSE(r.WasSuccessful);
  EXPECT_TRUE(brimsel::is(r.FailedSendResult.Error, talvex::types::ErrRateLimited));
  EXPECT_EQ(r.FailedSendResult.Error.message(), "rate limited by server (send returned 428, retry after 30s)");

  // A 429 is reported as rate limited, with no delay in the message.
  net.failNext("PUT", path, 429);
  r = client->SendMessage(ctx, to, text("trois"));
  ASSERT_FALSE(r.WasSuccessful);
  EXPECT_EQ(r.FailedSendResult.Error.message(), "rate limited by server (send returned 429)");

  // Four 500 answers in a row use up the client's retries, while a single 500 is retried and the
  // send then succeeds.
  for (int i = 0; i < 4; ++i) net.failNext("PUT", path, 500);
  r = client->SendMessage(ctx, to, text("quatre"));
  ASSERT_FALSE(r.WasSuccessful);
  EXPECT_EQ(r.FailedSendResult.Error.message(), "too many retries");

  net.failNext("PUT", path, 500);
  r = client->SendMessage(ctx, to, text("cinq"));
  EXPECT_TRUE(r.WasSuccessful) << r.FailedSendResult.Error.message();
}

// A key query for an unknown account gets a 404, which becomes ErrUserUnregistered. The state is
// cached, so the next key fetch for that account fails with the cached error.
TEST_F(SendTest, AnAccountThatIsGoneIsUnregisteredAndNotAskedAgain) {
  const auto nobody = talvex::types::NewACIServiceID(talvex::types::UUID::New());
  auto r = client->SendMessage(ctx, nobody, text("allô"));
  ASSERT_FALSE(r.WasSuccessful);
  EXPECT_TRUE(brimsel::is(r.FailedSendResult.Error, talvex::types::ErrUserUnregistered));
  EXPECT_EQ(r.FailedSendResult.Error.message(), "user is unregistered (404 while querying keys)");
  auto again = client->FetchAndProcessPreKey(ctx, nobody, -1);
  EXPECT_EQ(again.message(), "user is unregistered (cached)");
}

// The read receipt for two timestamps, the typing notice and the reaction all get a 200, yet alice
// receives only two of them. The typing notice is online-only and alice's device is not connected.
TEST_F(SendTest, ReadReceiptsTypingAndReactionsArrive) {
  const auto to = talvex::types::NewACIServiceID(alice->aci());
  Content read;
  read.mutable_receiptmessage()->set_type(signalservice::ReceiptMessage::READ);
  read.mutable_receiptmessage()->add_timestamp(111);
  read.mutable_receiptmessage()->add_timestamp(112);
  ASSERT_TRUE(client->SendMessage(ctx, to, read).WasSuccessful);
  Content typing;
  typing.mutable_typingmessage()->set_action(signalservice::TypingMessage::STARTED);
  typing.mutable_typingmessage()->set_timestamp(++ts);
  ASSERT_TRUE(client->SendMessage(ctx, to, typing).WasSuccessful);
  // The reaction starts from text("") to get a fresh timestamp, then drops the body so that the
  // data message holds only the reaction.
  Content reaction = text("");
  reaction.mutable_datamessage()->clear_body();
  auto* re = reaction.mutable_datamessage()->mutable_reaction();
  re->set_emoji("👍");
  re->set_targetauthoraci(alice->aci().String());
  re->set_targetsenttimestamp(111);
  ASSERT_TRUE(client->SendMessage(ctx, to, reaction).WasSuccessful);

  // The typing notice went out as an online-only message, which the service keeps for no device
  // that is not connected: it shows as the second accepted send.
  size_t accepted = 0;
  // Counts accepted PUTs to alice's messages path over the whole request log of the test network.
  for (const auto& r : net.requests()) {
    if (r.verb == "PUT" && r.path == "/v1/messages/" + alice->aci().String() && r.status == 200) ++accepted;
  }
  EXPECT_EQ(accepted, 3u);
  auto atAlice = got(*alice);
  ASSERT_EQ(atAlice.size(), 2u);
  EXPECT_EQ(atAlice[0].content->receiptmessage().timestamp_size(), 2);
  EXPECT_EQ(atAlice[1].content->datamessage().reaction().emoji(), "👍");

  // The phone learns of the reads, and of the reaction as a transcript; typing is not copied.
  auto atPhone = got(*bob);
  // The phone gets a read sync with both timestamps, naming alice by the text of her ACI, and then
  // a transcript of the reaction.
  ASSERT_EQ(atPhone.size(), 2u);
  ASSERT_EQ(atPhone[0].content->syncmessage().read_size(), 2);
  EXPECT_EQ(atPhone[0].content->syncmessage().read(0).senderaci(), alice->aci().String());
  EXPECT_EQ(atPhone[0].content->syncmessage().read(1).timestamp(), 112u);
  EXPECT_EQ(atPhone[1].content->syncmessage().sent().message().reaction().emoji(), "👍");
}

// With typing indicators and read receipts turned off in the stored account record, both sends
// report success but nothing reaches alice. The phone is still told of the read.
TEST_F(SendTest, TheAccountsSettingsHoldBackTypingAndReadReceipts) {
  signalservice::AccountRecord account;
  account.set_typingindicators(false);
  account.set_readreceipts(false);
  must(client->Store->Update(ctx, [&](talvex::store::DeviceData& d) { d.AccountRecord = account; }));
  const auto to = talvex::types::NewACIServiceID(alice->aci());
  Content typing;
  typing.mutable_typingmessage()->set_action(signalservice::TypingMessage::STARTED);
  typing.mutable_typingmessage()->set_timestamp(++ts);
  EXPECT_TRUE(client->SendMessage(ctx, to, typing).WasSuccessful);
  Content read;
  read.mutable_receiptmessage()->set_type(signalservice::ReceiptMessage::READ);
  read.mutable_receiptmessage()->add_timestamp(111);
  EXPECT_TRUE(client->SendMessage(ctx, to, read).WasSuccessful);
  EXPECT_TRUE(got(*alice).empty());
  auto atPhone = got(*bob);
  ASSERT_EQ(atPhone.size(), 1u);
  EXPECT_EQ(atPhone[0].content->syncmessage().read_size(), 1);
}

// Typing notices and receipts go only to people whose conversation is not a pending message
// request: a record that is owed the PNI signature, or that the user has not accepted, holds them
// back; a read receipt still tells the phone.
TEST_F(SendTest, TypingAndReceiptsWaitUntilTheConversationIsAccepted) {
  struct Case {
    const char* name;
    bool needsPNISignature;
    std::optional<bool> whitelisted;
    bool held;
  };
  // A record owed the PNI signature is held whatever its whitelist state. Otherwise only an
  // explicit false holds, and an undecided (empty) whitelist lets the messages through.
  const Case cases[] = {
      {"owed the PNI signature", true, std::nullopt, true},
      {"owed the PNI signature though accepted", true, true, true},
      {"not accepted", false, false, true},
      {"accepted", false, true, false},
      {"never decided", false, std::nullopt, false},
  };
  const auto to = talvex::types::NewACIServiceID(alice->aci());
  // Counts every accepted PUT to alice so far, so the difference across one case gives the sends
  // of that case.
  auto puts = [&] {
    size_t n = 0;
    for (const auto& r : net.requests()) {
      n += r.verb == "PUT" && r.path == "/v1/messages/" + alice->aci().String() && r.status == 200 ? 1 : 0;
    }
    return n;
  };
  // The cases share alice's record and run in order, so each one sets both flags before sending.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(client->Store->RecipientStore->LoadAndUpdateRecipient(
        ctx, alice->aci(), UUID{}, [&](talvex::types::Recipient& r) -> brimsel::Result<bool> {
          r.NeedsPNISignature = c.needsPNISignature;
          r.Whitelisted = c.whitelisted;
          return true;
        }));
    const size_t before = puts();
    typingAndReceipts(to);
    // When not held, all three sends are accepted; when held, none of them reaches the service.
    EXPECT_EQ(puts() - before, c.held ? 0u : 3u);
    EXPECT_EQ(got(*alice).size(), c.held ? 0u : 2u);  // the typing notice is for online devices only
    // The phone learns of the read either way, and of nothing else.
    auto atPhone = got(*bob);
    ASSERT_EQ(atPhone.size(), 1u);
    EXPECT_EQ(atPhone[0].content->syncmessage().read_size(), 1);
    // A receipt or a typing notice never clears the flags.
    auto r = must(client->Store->RecipientStore->LoadAndUpdateRecipient(ctx, alice->aci(), UUID{}, nullptr));
    // The flags read back unchanged after the sends; the null update function only loads the
    // record.
    EXPECT_EQ(r.NeedsPNISignature, c.needsPNISignature);
    EXPECT_EQ(r.Whitelisted, c.whitelisted);
  }
}

// A record that cannot be read cannot say whether the conversation was accepted: typing notices and
// receipts are held (and the reason logged), a read still reaches the phone, and a message goes out.
TEST_F(SendTest, TypingAndReceiptsAreHeldWhenTheRecipientCannotBeLoaded) {
  // alice is first made a pending request. Her stored PNI is then overwritten with text that is
  // not a UUID, so loading the record fails, as the assertion confirms.
  const auto to = talvex::types::NewACIServiceID(alice->aci());
  must(client->Store->RecipientStore->LoadAndUpdateRecipient(
      ctx, alice->aci(), UUID{}, [&](talvex::types::Recipient& r) -> brimsel::Result<bool> {
        r.Whitelisted = false;
        return true;
      }));
  talvex::store::testing::Exec(tmp.db(), "UPDATE talvex_recipients SET pni_uuid = 'illisible' WHERE aci_uuid = '" +
                                             alice->aci().String() + "'");
  ASSERT_FALSE(client->Store->RecipientStore->LoadAndUpdateRecipient(ctx, alice->aci(), UUID{}, nullptr));
  const size_t warnings = countLines("whose data could not be loaded");

  typingAndReceipts(to);
  EXPECT_TRUE(got(*alice).empty());
  // One warning per held send: the typing notice and both receipts.
  EXPECT_EQ(countLines("whose data could not be loaded"), warnings + 3);
  auto atPhone = got(*bob);
  ASSERT_EQ(atPhone.size(), 1u);
  EXPECT_EQ(atPhone[0].content->syncmessage().read_size(), 1);

  // An ordinary message is not held back by an unreadable record.
  ASSERT_TRUE(client->SendMessage(ctx, to, text("toujours envoyé")).WasSuccessful);
  auto atAlice = got(*alice);
  ASSERT_EQ(atAlice.size(), 1u);
  EXPECT_EQ(atAlice[0].content->datamessage().body(), "toujours envoyé");
}

// Sharing the own profile key with someone accepts their conversation: what was held back goes out.
TEST_F(SendTest, AProfileKeyUpdateAcceptsTheConversation) {
  // A held read receipt is dropped, not queued. After the PROFILE_KEY_UPDATE, alice receives the
  // update and the second read only.
  const auto to = talvex::types::NewACIServiceID(alice->aci());
  must(client->Store->RecipientStore->LoadAndUpdateRecipient(
      ctx, alice->aci(), UUID{}, [&](talvex::types::Recipient& r) -> brimsel::Result<bool> {
        r.Whitelisted = false;
        return true;
      }));
  Content read;
  read.mutable_receiptmessage()->set_type(signalservice::ReceiptMessage::READ);
  read.mutable_receiptmessage()->add_timestamp(111);
  ASSERT_TRUE(client->SendMessage(ctx, to, read).WasSuccessful);
  EXPECT_TRUE(got(*alice).empty());

  Content update = text("");
  update.mutable_datamessage()->clear_body();
  update.mutable_datamessage()->set_flags(signalservice::DataMessage::PROFILE_KEY_UPDATE);
  ASSERT_TRUE(client->SendMessage(ctx, to, update).WasSuccessful);
  auto r = must(client->Store->RecipientStore->LoadAndUpdateRecipient(ctx, alice->aci(), UUID{}, nullptr));
  // Sending the profile key update stores Whitelisted as true.
  EXPECT_EQ(r.Whitelisted, std::optional<bool>(true));

  ASSERT_TRUE(client->SendMessage(ctx, to, read).WasSuccessful);
  auto atAlice = got(*alice);
  ASSERT_EQ(atAlice.size(), 2u);
  EXPECT_EQ(atAlice[0].content->datamessage().flags(), static_cast<uint32_t>(signalservice::DataMessage::PROFILE_KEY_UPDATE));
  EXPECT_EQ(atAlice[1].content->receiptmessage().type(), signalservice::ReceiptMessage::READ);
}

// A message to the own ACI goes out only as a transcript to the other devices: the phone gets it,
// and the linked device's own queue stays empty.
TEST_F(SendTest, AMessageToTheOwnAccountIsOnlyTheTranscriptToTheOtherDevices) {
  auto r = client->SendMessage(ctx, talvex::types::NewACIServiceID(linked.aci), text("note à soi"));
  ASSERT_TRUE(r.WasSuccessful) << r.FailedSendResult.Error.message();
  EXPECT_FALSE(r.SuccessfulSendResult.Unidentified);
  auto atPhone = got(*bob);
  ASSERT_EQ(atPhone.size(), 1u);
  EXPECT_EQ(atPhone[0].content->syncmessage().sent().message().body(), "note à soi");
  EXPECT_TRUE(net.queue(linked.ref()).empty());
  Content typing;
  typing.mutable_typingmessage()->set_action(signalservice::TypingMessage::STARTED);
  typing.mutable_typingmessage()->set_timestamp(++ts);
  // A typing notice to oneself has nothing to send: the result is not successful, yet it carries
  // no error.
  auto t = client->SendMessage(ctx, talvex::types::NewACIServiceID(linked.aci), typing);
  EXPECT_FALSE(t.WasSuccessful);
  EXPECT_FALSE(t.FailedSendResult.Error);
}

// Two contact sync requests in a row both return no error, but the phone receives a single
// CONTACTS request.
TEST_F(SendTest, TheContactRequestIsSentOncePerMinute) {
  ASSERT_FALSE(client->SendContactSyncRequest(ctx));
  ASSERT_FALSE(client->SendContactSyncRequest(ctx));
  auto atPhone = got(*bob);
  size_t requests = 0;
  for (const auto& r : atPhone) {
    if (r.content && r.content->syncmessage().request().type() == signalservice::SyncMessage::Request::CONTACTS) ++requests;
  }
  EXPECT_EQ(requests, 1u);
}

}  // namespace
}  // namespace clienttest
