// brimsel-signal sending to people on the test network, as the host drives it: texts to every
// device of a person (sealed once the person's access key is known), replies, the phone's copies,
// read receipts and read syncs, typing, reactions, messages the phone sent, device-list repair,
// the refusals the host sees, and a send cut off by the end of the program.
#include <signal.h>

#include <functional>
#include <thread>

#include "signal_fixture.h"
#include "test_peer.h"

namespace brimsel::testing {
namespace {

using testnet::DeviceRef;
using testnet::LinkedDevice;
using testnet::Received;
using testnet::TestPeer;
using testnet::UUID;

std::string bytesOf(const UUID& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

class SignalSendE2E : public SignalE2E {
 protected:
  std::unique_ptr<TestPeer> bob = ok(TestPeer::create(net));
  std::string conv() const { return bob->aci().String(); }
  DeviceRef phoneDevice() const { return DeviceRef{phone->aci(), 1}; }
  uint32_t bridgeDevice() { return net.devices(phone->aci()).at(1); }

  // Starts the program, links it and opens the chat with bob from his ACI.
  void ready() {
    start();
    pair();
    ASSERT_TRUE(net.awaitConnected(DeviceRef{phone->aci(), bridgeDevice()}));
    bridge->send(json{{"cmd", "new"}, {"text", conv()}}.dump());
    auto opened = bridge->waitEvent("conversation", 30s);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["item"]["id"], conv());
  }

  // "send", then the "sent" answer.
  json sendText(const std::string& text, const std::string& tmpID) {
    bridge->send(json{{"cmd", "send"}, {"conv", conv()}, {"text", text}, {"tmp_id", tmpID}}.dump());
    auto sent = bridge->waitEvent("sent", 60s);
    EXPECT_TRUE(sent) << "no answer to the send of " << text;
    return sent.value_or(json::object());
  }

  std::optional<Received> awaitTranscript(const std::string& body) {
    return awaitContent(phone->device(),
                        [&](const Received& r) { return r.content->syncmessage().sent().message().body() == body; });
  }

  // The next "message" event whose item has that text.
  std::optional<json> awaitMessage(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = bridge->waitEvent("message", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 end - std::chrono::steady_clock::now()));
      if (!ev) return std::nullopt;
      if ((*ev)["item"]["text"] == text) return (*ev)["item"];
    }
    return std::nullopt;
  }

  // The next "error" of a send.
  std::optional<json> awaitSendError() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = bridge->waitEvent("error", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               end - std::chrono::steady_clock::now()));
      if (!ev) return std::nullopt;
      if ((*ev)["where"] == "send") return ev;
    }
    return std::nullopt;
  }

  // Bob's entry in the list once it shows his last message with that preview and unread mark.
  std::optional<json> listedWith(const std::string& preview, bool unread) {
    return conversationInList(conv(), [&](const json& c) { return c["preview"] == preview && c["unread"] == unread; });
  }
  static bool hasText(const json& items, const std::string& text) {
    for (const auto& i : items) {
      if (i["text"] == text) return true;
    }
    return false;
  }

  // Bob writes to the account (phone and program); the program shows it.
  json bobWrites(const std::string& text) {
    auto out = ok(bob->send(phone->aci(), testnet::textMessage(text, nextTime())));
    EXPECT_EQ(out.status, 200u);
    auto shown = awaitMessage(text);
    EXPECT_TRUE(shown) << "the program did not show " << text;
    return shown.value_or(json::object());
  }
};

TEST_F(SignalSendE2E, ATextReachesBothDevicesOfThePersonSealedOnlyOnceTheirKeyIsKnown) {
  LinkedDevice second = ok(bob->linkDevice({}));
  ready();

  // Nothing known of bob yet: his two devices get it from the account itself.
  json sent = sendText("bonjour", "b1");
  EXPECT_EQ(sent, (json{{"ev", "sent"}, {"conv", conv()}, {"ok", true}, {"tmp_id", "b1"}}));
  auto mine = awaitMessage("bonjour");
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["from_me"], true);
  EXPECT_EQ((*mine)["tmp_id"], "b1");
  auto got = awaitText(*bob, "bonjour");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->sealed);
  EXPECT_EQ(got->sender, phone->aci());
  EXPECT_EQ(got->senderDevice, bridgeDevice());
  ASSERT_TRUE(net.awaitQueued(second.ref(), 1));
  EXPECT_NE(net.queue(second.ref())[0].envelope.type(), signalservice::Envelope::UNIDENTIFIED_SENDER);
  // The phone gets the transcript.
  auto copy = awaitTranscript("bonjour");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->sender, phone->aci());
  const auto& transcript = copy->content->syncmessage().sent();
  EXPECT_EQ(transcript.destinationserviceidbinary(), bytesOf(bob->aci()));
  EXPECT_EQ(transcript.timestamp(), got->content->datamessage().timestamp());
  ASSERT_EQ(transcript.unidentifiedstatus_size(), 1);
  EXPECT_FALSE(transcript.unidentifiedstatus(0).unidentified());

  // Bob answers: his message carries his profile key, and from then on sends are sealed.
  json reply = bobWrites("salut");
  EXPECT_EQ(reply["from_me"], false);
  EXPECT_EQ(reply["conv"], conv());
  // The delivery receipt for it goes to both of bob's devices in one send: once his phone has it,
  // the second device's queue is emptied of it.
  ASSERT_TRUE(awaitContent(*bob, [](const Received& r) {
    return r.content->has_receiptmessage() &&
           r.content->receiptmessage().type() == signalservice::ReceiptMessage::DELIVERY;
  }));
  (void)net.takeQueue(second.ref());
  sent = sendText("encore", "b2");
  EXPECT_EQ(sent["ok"], true);
  got = awaitText(*bob, "encore");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->sealed);
  EXPECT_EQ(got->sender, phone->aci());
  ASSERT_TRUE(net.awaitQueued(second.ref(), 1));
  EXPECT_EQ(net.queue(second.ref())[0].envelope.type(), signalservice::Envelope::UNIDENTIFIED_SENDER);
  copy = awaitTranscript("encore");
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->content->syncmessage().sent().unidentifiedstatus_size(), 1);
  EXPECT_TRUE(copy->content->syncmessage().sent().unidentifiedstatus(0).unidentified());
  stop();
}

TEST_F(SignalSendE2E, ReadTypingAndReactionsReachThePersonAndThePhone) {
  ready();
  json incoming = bobWrites("tu lis ?");
  const uint64_t sentAt = incoming["time"].get<uint64_t>();

  bridge->send(json{{"cmd", "read"}, {"conv", conv()}}.dump());
  // (The program sent a delivery receipt when the message came.)
  auto receipt = awaitContent(*bob, [](const Received& r) {
    return r.content->receiptmessage().type() == signalservice::ReceiptMessage::READ;
  });
  ASSERT_TRUE(receipt);
  ASSERT_EQ(receipt->content->receiptmessage().timestamp_size(), 1);
  EXPECT_EQ(receipt->content->receiptmessage().timestamp(0), sentAt);
  auto readSync = awaitContent(phone->device(),
                               [](const Received& r) { return r.content->syncmessage().read_size() > 0; });
  ASSERT_TRUE(readSync);
  EXPECT_EQ(readSync->content->syncmessage().read(0).senderaci(), bob->aci().String());
  EXPECT_EQ(readSync->content->syncmessage().read(0).timestamp(), sentAt);

  // Typing notices only reach devices that are online.
  net.setReadInProcess(bob->device(), true);
  bridge->send(json{{"cmd", "typing"}, {"conv", conv()}, {"on", true}}.dump());
  auto typing = awaitContent(*bob, [](const Received& r) { return r.content->has_typingmessage(); });
  ASSERT_TRUE(typing);
  EXPECT_EQ(typing->content->typingmessage().action(), signalservice::TypingMessage::STARTED);

  bridge->send(json{{"cmd", "react"}, {"conv", conv()}, {"id", incoming["id"]}, {"emoji", "👍"}}.dump());
  auto reaction = awaitContent(*bob, [](const Received& r) { return r.content->datamessage().has_reaction(); });
  ASSERT_TRUE(reaction);
  const auto& r = reaction->content->datamessage().reaction();
  EXPECT_EQ(r.emoji(), "👍");
  EXPECT_FALSE(r.remove());
  EXPECT_EQ(r.targetsenttimestamp(), sentAt);
  EXPECT_EQ(r.targetauthoracibinary(), bytesOf(bob->aci()));
  stop();
}

// Someone who wrote to the account's phone number is a message request: read receipts and typing
// notices go to them only once the conversation is accepted (here by the phone), not merely
// because the program answered them. A read still reaches the phone as a read sync.
TEST_F(SignalSendE2E, SomeoneWhoWroteToThePhoneNumberGetsNoReceiptsOrTypingUntilAccepted) {
  env["BRIMSEL_DEBUG"] = "1";  // the held sends are told in the program's debug lines
  start();
  pair();
  const DeviceRef program{phone->aci(), bridgeDevice()};
  ASSERT_TRUE(net.awaitConnected(program));
  net.setReadInProcess(bob->device(), true);  // online: a typing notice would reach him

  const std::string heldLine = "Not sending typing/receipt message to recipient as needs PNI signature flag is set";
  size_t held = 0;
  // Waits until one more send to bob has been held back (the positive event of "nothing sent").
  auto awaitHeld = [&] {
    ++held;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (logCount(heldLine) < held && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return logCount(heldLine) >= held;
  };
  auto putsToBob = [&] {
    size_t n = 0;
    for (const auto& r : net.requests()) {
      n += r.verb == "PUT" && r.path.rfind("/v1/messages/" + bob->aci().String(), 0) == 0 ? 1 : 0;
    }
    return n;
  };
  auto isReadOrTyping = [](const Received& r) {
    return r.content->has_typingmessage() ||
           (r.content->has_receiptmessage() && r.content->receiptmessage().type() == signalservice::ReceiptMessage::READ);
  };
  auto readSyncOf = [&](uint64_t sentAt) {
    return awaitContent(phone->device(), [&](const Received& r) {
      return r.content->syncmessage().read_size() > 0 && r.content->syncmessage().read(0).timestamp() == sentAt;
    });
  };
  auto readAndType = [&] {
    bridge->send(json{{"cmd", "read"}, {"conv", conv()}}.dump());
    ASSERT_TRUE(awaitHeld()) << "the read receipt was not held back";
    bridge->send(json{{"cmd", "typing"}, {"conv", conv()}, {"on", true}}.dump());
    ASSERT_TRUE(awaitHeld()) << "the typing notice was not held back";
  };

  // Bob, a stranger, writes to the account's phone number. The delivery receipt, the read receipt
  // and the typing notice are held back; the phone gets the read sync.
  const uint64_t first = nextTime();
  ASSERT_EQ(ok(bob->send(sardeq::NewPNIServiceID(phone->pni()), testnet::textMessage("c'est Bob", first))).status, 200u);
  auto shown = awaitMessage("c'est Bob");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["conv"], conv());
  ASSERT_TRUE(awaitHeld()) << "the delivery receipt was not held back";
  readAndType();
  ASSERT_TRUE(readSyncOf(first));
  EXPECT_EQ(putsToBob(), 0u);

  // The program answers: the reply carries the proof that the phone number is this account's...
  ASSERT_EQ(sendText("bonjour Bob", "p1")["ok"], true);
  std::vector<Received> before;
  auto reply = awaitContent(*bob, [](const Received& r) { return r.content->datamessage().body() == "bonjour Bob"; },
                            30s, &before);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content->pnisignaturemessage().pni(), bytesOf(phone->pni()));
  for (const auto& r : before) EXPECT_FALSE(r.content && isReadOrTyping(r));
  const size_t afterReply = putsToBob();

  // ...but answering is not accepting: his next message gets no receipt, no read, no typing.
  const uint64_t second = nextTime();
  ASSERT_EQ(ok(bob->send(phone->aci(), testnet::textMessage("tu me connais ?", second))).status, 200u);
  ASSERT_TRUE(awaitMessage("tu me connais ?"));
  ASSERT_TRUE(awaitHeld()) << "the delivery receipt was not held back";
  readAndType();
  ASSERT_TRUE(readSyncOf(second));
  EXPECT_EQ(putsToBob(), afterReply);

  // The phone accepts the conversation. From then on bob gets the receipts and the typing notices,
  // and nothing of what was held came before them.
  signalservice::Content answer;
  auto* response = answer.mutable_syncmessage()->mutable_messagerequestresponse();
  response->set_threadacibinary(bytesOf(bob->aci()));
  response->set_type(signalservice::SyncMessage::MessageRequestResponse::ACCEPT);
  ASSERT_EQ(ok(phone->device().send(phone->aci(), answer)).status, 200u);
  const uint64_t third = nextTime();
  ASSERT_EQ(ok(bob->send(phone->aci(), testnet::textMessage("merci", third))).status, 200u);
  ASSERT_TRUE(awaitMessage("merci"));
  before.clear();
  auto delivered = awaitContent(
      *bob,
      [&](const Received& r) {
        return r.content->receiptmessage().type() == signalservice::ReceiptMessage::DELIVERY &&
               r.content->receiptmessage().timestamp_size() == 1 && r.content->receiptmessage().timestamp(0) == third;
      },
      30s, &before);
  ASSERT_TRUE(delivered) << "no delivery receipt once accepted";
  for (const auto& r : before) EXPECT_FALSE(r.content && (isReadOrTyping(r) || r.content->has_receiptmessage()));

  bridge->send(json{{"cmd", "read"}, {"conv", conv()}}.dump());
  auto read = awaitContent(*bob, [&](const Received& r) {
    return r.content->receiptmessage().type() == signalservice::ReceiptMessage::READ;
  });
  ASSERT_TRUE(read) << "no read receipt once accepted";
  ASSERT_EQ(read->content->receiptmessage().timestamp_size(), 1);
  EXPECT_EQ(read->content->receiptmessage().timestamp(0), third);
  bridge->send(json{{"cmd", "typing"}, {"conv", conv()}, {"on", true}}.dump());
  ASSERT_TRUE(awaitContent(*bob, [](const Received& r) { return r.content->has_typingmessage(); }))
      << "no typing notice once accepted";
  EXPECT_EQ(logCount(heldLine), held);
  stop();
}

TEST_F(SignalSendE2E, WhatThePhoneSendsAndReadsShowsInTheProgram) {
  ready();
  // A message the phone sent to bob: its transcript makes a row of the account's own.
  const uint64_t at = nextTime();
  signalservice::Content transcript;
  auto* sent = transcript.mutable_syncmessage()->mutable_sent();
  sent->set_destinationserviceidbinary(bytesOf(bob->aci()));
  sent->set_timestamp(at);
  sent->mutable_message()->set_body("depuis le téléphone");
  sent->mutable_message()->set_timestamp(at);
  ASSERT_EQ(ok(phone->device().send(phone->aci(), transcript)).status, 200u);
  auto shown = awaitMessage("depuis le téléphone");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["from_me"], true);
  EXPECT_EQ((*shown)["conv"], conv());
  EXPECT_EQ((*shown)["time"], at);
  const json items = history(conv());
  ASSERT_TRUE(hasText(items, "depuis le téléphone"));
  for (const auto& i : items) {
    if (i["text"] == "depuis le téléphone") {
      EXPECT_EQ(i["from_me"], true);
    }
  }

  // Bob writes; the phone reads it: the conversation is no longer unread.
  json incoming = bobWrites("lu ailleurs");
  EXPECT_TRUE(listedWith("lu ailleurs", true)) << "bob's message does not show as unread";
  signalservice::Content read;
  auto* entry = read.mutable_syncmessage()->add_read();
  entry->set_senderaci(bob->aci().String());
  entry->set_timestamp(incoming["time"].get<uint64_t>());
  ASSERT_EQ(ok(phone->device().send(phone->aci(), read)).status, 200u);
  const DeviceRef program{phone->aci(), bridgeDevice()};
  ASSERT_TRUE(net.awaitDrained(program, kWait));
  // (A list written before the read sync was handled still shows the message unread: the list is
  // read until the mark changes.)
  EXPECT_TRUE(listedWith("lu ailleurs", false)) << "the phone's read does not show in the list";

  // The other sync messages the phone sends are taken and acknowledged.
  signalservice::Content keys;
  keys.mutable_syncmessage()->mutable_keys()->set_accountentropypool(phone->account().accountEntropyPool);
  signalservice::Content answer;
  auto* response = answer.mutable_syncmessage()->mutable_messagerequestresponse();
  response->set_threadacibinary(bytesOf(bob->aci()));
  response->set_type(signalservice::SyncMessage::MessageRequestResponse::ACCEPT);
  for (const auto* c : {&keys, &answer}) ASSERT_EQ(ok(phone->device().send(phone->aci(), *c)).status, 200u);
  EXPECT_TRUE(net.awaitDrained(program, kWait));
  stop();
}

TEST_F(SignalSendE2E, ChangedDeviceListsAreRepairedAndTheSendGoesThrough) {
  ready();
  ASSERT_EQ(sendText("un", "r1")["ok"], true);
  ASSERT_TRUE(awaitText(*bob, "un"));

  // Bob links a device the program has no session with: 409, then the bundle, then the send.
  LinkedDevice second = ok(bob->linkDevice({}));
  ASSERT_EQ(sendText("deux", "r2")["ok"], true);
  ASSERT_TRUE(awaitText(*bob, "deux"));
  EXPECT_TRUE(net.awaitQueued(second.ref(), 1));

  // Bob's phone registered again: 410 stale, a new session from its bundle.
  const std::string path = "/v1/messages/" + bob->aci().String();
  net.failNext("PUT", path, 410, {}, R"({"staleDevices":[1]})");
  bob->forgetSessions(phone->aci());
  ASSERT_FALSE(bob->uploadPreKeys(5));
  ASSERT_EQ(sendText("trois", "r3")["ok"], true);
  auto got = awaitText(*bob, "trois");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->envelope.type(), signalservice::Envelope::PREKEY_MESSAGE);

  size_t answered409 = 0, answered410 = 0;
  for (const auto& r : net.requests()) {
    if (r.verb != "PUT" || r.path != path) continue;
    answered409 += r.status == 409;
    answered410 += r.status == 410;
  }
  EXPECT_EQ(answered409, 1u);
  EXPECT_EQ(answered410, 1u);
  stop();
}

TEST_F(SignalSendE2E, RefusedSendsReachTheHostInFrenchAndLeaveNoRow) {
  ready();
  ASSERT_EQ(sendText("ouverture", "x0")["ok"], true);
  const std::string path = "/v1/messages/" + bob->aci().String();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
    size_t attempts;  // sends the service saw
  };
  const std::vector<Case> cases = {
      {"428 with a challenge",
       [&] { net.failNext("PUT", path, 428, {"RETRY-AFTER:30"}, R"({"token":"t","options":["captcha"]})"); },
       "Signal : rate limited by server (send returned 428, retry after 30s)", 1},
      {"428 whose body is not JSON", [&] { net.failNext("PUT", path, 428, {}, "pas du JSON"); },
       "Signal : rate limited by server (send returned 428, retry after 0s)", 1},
      {"429", [&] { net.failNext("PUT", path, 429, {"retry-after:60"}); },
       "Signal : rate limited by server (send returned 429)", 1},
      {"500 four times",
       [&] {
         for (int i = 0; i < 4; ++i) net.failNext("PUT", path, 500);
       },
       "Signal : too many retries", 4},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto before = net.requests().size();
    c.arrange();
    const std::string text = "refusé " + std::to_string(i);
    bridge->send(json{{"cmd", "send"}, {"conv", conv()}, {"text", text}, {"tmp_id", "x" + std::to_string(i + 1)}}.dump());
    auto err = awaitSendError();
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["text"], c.text);
    auto sent = bridge->waitEvent("sent", kWait);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (json{{"ev", "sent"}, {"conv", conv()}, {"ok", false}, {"tmp_id", "x" + std::to_string(i + 1)}}));
    const auto seen = net.requests();
    size_t attempts = 0;
    for (size_t k = before; k < seen.size(); ++k) attempts += seen[k].verb == "PUT" && seen[k].path == path;
    EXPECT_EQ(attempts, c.attempts);
    // Read after the refusal: the history holds the text sent before, not the refused one.
    const json items = history(conv());
    EXPECT_TRUE(hasText(items, "ouverture"));
    EXPECT_FALSE(hasText(items, text));
  }

  // A person who has no registration.
  const std::string nobody = UUID::New().String();
  bridge->send(json{{"cmd", "new"}, {"text", nobody}}.dump());
  ASSERT_TRUE(bridge->waitEvent("conversation", 30s));
  bridge->send(json{{"cmd", "send"}, {"conv", nobody}, {"text", "allô"}, {"tmp_id", "n1"}}.dump());
  auto err = awaitSendError();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["text"], "cette personne n'est plus inscrite à Signal");
  auto sent = bridge->waitEvent("sent", kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["ok"], false);

  // The next send goes through again.
  EXPECT_EQ(sendText("après", "x9")["ok"], true);
  stop();
}

TEST_F(SignalSendE2E, ASendCutOffByTheEndOfTheProgramLeavesNoRow) {
  ready();
  ASSERT_EQ(sendText("avant", "k1")["ok"], true);
  const std::string path = "/v1/messages/" + bob->aci().String();
  net.leaveUnanswered("PUT", path);
  const auto before = net.requests().size();
  bridge->send(json{{"cmd", "send"}, {"conv", conv()}, {"text", "coupé"}, {"tmp_id", "k2"}}.dump());
  // Once the service holds the send, the program dies.
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < end) {
    const auto seen = net.requests();
    for (size_t k = before; k < seen.size(); ++k) held = held || (seen[k].verb == "PUT" && seen[k].path == path);
    if (!held) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(held);
  ASSERT_EQ(::kill(bridge->pid(), SIGKILL), 0);
  EXPECT_EQ(bridge->waitExit(kWait), -1);
  bridge.reset();

  start();
  ASSERT_TRUE(waitState("ready"));
  const json items = history(conv());
  EXPECT_TRUE(hasText(items, "avant"));
  EXPECT_FALSE(hasText(items, "coupé"));
  stop();
}

}  // namespace
}  // namespace brimsel::testing
