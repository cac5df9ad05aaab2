// brimsel-signal and retry receipts on the test network, as the host drives it: a message the
// program cannot decrypt (a damaged one, a group message whose sender key it never got) makes it
// ask the sender again, and the message then shows once; a person who could not decrypt what the
// program sent gets it again from the program's send cache, and the host sees nothing new.
#include <functional>
#include <thread>

#include "sardeq/message.h"
#include "signal_fixture.h"
#include "test_peer.h"
#include "test_peer_groups.h"

namespace brimsel::testing {
namespace {

using sardeq::CiphertextMessageType;
using testnet::DeviceRef;
using testnet::PeerGroup;
using testnet::PeerGroups;
using testnet::Received;
using testnet::TestPeer;
using testnet::UUID;

// A sender-key distribution message as the protocol library writes it: a format byte, the
// distribution id (16 bytes), the chain id and the iteration (4 bytes each), the chain key (32
// bytes) and the public signing key (33 bytes). The key it hands out is told by its distribution
// id, chain id and signing key (the iteration and the chain key move on with every message).
std::string senderKeyOf(const std::string& skdm) {
  if (skdm.size() != 90) return {};
  return skdm.substr(1, 20) + skdm.substr(57);
}

class SignalRetryE2E : public SignalE2E {
 protected:
  std::unique_ptr<TestPeer> bob = ok(TestPeer::create(net));
  std::unique_ptr<TestPeer> alice = ok(TestPeer::create(net));
  PeerGroups groups{net, *alice};

  // A group alice made with the account in it; alice knows the account's profile key.
  PeerGroup aliceGroup() {
    PeerGroup g = ok(groups.create("Les amis", {{phone->aci(), phone->account().profileKey}}));
    alice->learnProfileKey(phone->aci(), phone->account().profileKey);
    return g;
  }
  uint32_t bridgeDevice() { return net.devices(phone->aci()).at(1); }
  DeviceRef bridgeRef() { return DeviceRef{phone->aci(), bridgeDevice()}; }

  // Starts the program (with its debug lines) and links it.
  void ready() {
    env["BRIMSEL_DEBUG"] = "1";
    start();
    pair();
    ASSERT_TRUE(net.awaitConnected(bridgeRef()));
  }

  std::optional<Received> awaitRetryRequest(TestPeer& peer) {
    return awaitContent(peer, [](const Received& r) { return r.content->has_decryptionerrormessage(); });
  }

  // Every "message" item the program shows until (and with) the first one with that text.
  std::vector<json> messagesUntil(const std::string& text, std::chrono::milliseconds limit = kWait) {
    std::vector<json> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = bridge->waitEvent("message", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 end - std::chrono::steady_clock::now()));
      if (!ev) break;
      out.push_back((*ev)["item"]);
      if ((*ev)["item"]["text"] == text) return out;
    }
    ADD_FAILURE() << "the program did not show " << text;
    return out;
  }
  static size_t countText(const std::vector<json>& items, const std::string& text) {
    return static_cast<size_t>(std::count_if(items.begin(), items.end(),
                                             [&](const json& i) { return i["text"] == text; }));
  }
  // Bob writes a last message; every "message" shown until it comes is returned (it included).
  std::vector<json> untilBobWrites(const std::string& text) {
    EXPECT_EQ(ok(bob->send(phone->aci(), testnet::textMessage(text, nextTime()))).status, 200u);
    return messagesUntil(text);
  }
  json sendText(const std::string& conv, const std::string& text, const std::string& tmpID) {
    bridge->send(json{{"cmd", "send"}, {"conv", conv}, {"text", text}, {"tmp_id", tmpID}}.dump());
    auto sent = bridge->waitEvent("sent", 60s);
    EXPECT_TRUE(sent) << "no answer to the send of " << text;
    return sent.value_or(json::object());
  }
  // The lines of the program's log that hold every one of the parts.
  size_t logLines(std::initializer_list<std::string_view> parts) {
    const std::string log = bridge->log();
    size_t n = 0, at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + at, end - at);
      if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != line.npos; })) ++n;
      at = end + 1;
    }
    return n;
  }
  bool awaitLogLine(std::initializer_list<std::string_view> parts) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (logLines(parts) == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The retry request that reached the peer asks for the message of that time from the program.
  void expectRequestFor(const Received& request, uint64_t timestamp, bool withRatchetKey) {
    EXPECT_EQ(request.sender, phone->aci());
    EXPECT_EQ(request.senderDevice, bridgeDevice());
    auto message = ok(sardeq::DeserializeDecryptionErrorMessage(view(request.content->decryptionerrormessage())));
    EXPECT_EQ(ok(message.GetTimestamp()), timestamp);
    EXPECT_EQ(ok(message.GetDeviceID()), 1u);
    EXPECT_EQ(ok(message.GetRatchetKey()).has_value(), withRatchetKey);
  }
};

TEST_F(SignalRetryE2E, ADamagedMessageIsAskedForAgainAndThenShowsOnce) {
  ready();
  const std::string conv = bob->aci().String();
  // First on a session bob starts with it, then on the session both use once bob has the
  // program's delivery receipt (by then the program knows bob's key and asks sealed).
  struct Case {
    const char* name;
    const char* text;
    bool sealedRequest;
  } cases[] = {
      {"a first message", "abîmé au départ", false},
      {"a message on the session in use", "abîmé en route", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t ts = nextTime();
    auto broken = ok(bob->send(phone->aci(), testnet::textMessage(c.text, ts), {.corrupt = true}));
    ASSERT_EQ(broken.status, 200u);

    auto request = awaitRetryRequest(*bob);
    ASSERT_TRUE(request) << "no retry request from the program";
    EXPECT_EQ(request->sealed, c.sealedRequest);
    if (!c.sealedRequest) {
      EXPECT_EQ(request->envelope.type(), signalservice::Envelope::PLAINTEXT_CONTENT);
    }
    expectRequestFor(*request, ts, true);

    auto answer = ok(bob->answerRetryRequest(*request));
    ASSERT_TRUE(answer.has_value()) << "bob found nothing to send again";
    EXPECT_EQ(answer->status, 200u);
    auto shown = messagesUntil(c.text);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back()["conv"], conv);
    EXPECT_EQ(shown.back()["from_me"], false);
    EXPECT_EQ(shown.back()["time"], ts);
    // The delivery receipt of the message answers bob's session: from now on he writes on it.
    ASSERT_TRUE(awaitContent(*bob, [&](const Received& r) {
      return r.content->has_receiptmessage() && r.content->receiptmessage().timestamp_size() > 0 &&
             r.content->receiptmessage().timestamp(0) == ts;
    })) << "no delivery receipt for the message sent again";

    // Shown once: not again before bob's next message, and once in the history.
    auto later = untilBobWrites(std::string("après ") + c.text);
    EXPECT_EQ(countText(later, c.text), 0u);
    EXPECT_EQ(countText(history(conv), c.text), 1u);
  }
  stop();
}

TEST_F(SignalRetryE2E, AGroupMessageWithoutItsSenderKeyIsAskedForAgainAndThenShowsInTheGroup) {
  ready();
  const PeerGroup g = aliceGroup();
  const Bytes gid = ok(base64Decode(g.id));

  // Alice writes with a sender key she never gave the program.
  const uint64_t ts = nextTime();
  signalservice::Content content = testnet::textMessage("sans clé", ts);
  *content.mutable_datamessage()->mutable_groupv2() = g.context();
  const UUID distribution = ok(UUID::Parse("6d1a7c4e-2f0b-4a39-9c51-0b8e7f3d2a61"));
  (void)ok(alice->senderKeyDistribution(distribution));  // made, and kept to herself
  ASSERT_EQ(ok(alice->sendGroup(phone->aci(), distribution, gid, content)).status, 200u);

  auto request = awaitRetryRequest(*alice);
  ASSERT_TRUE(request) << "no retry request from the program";
  expectRequestFor(*request, ts, false);

  auto answer = ok(alice->answerRetryRequest(*request, {.sealed = true}));
  ASSERT_TRUE(answer.has_value()) << "alice found nothing to send again";
  EXPECT_EQ(answer->status, 200u);
  auto shown = messagesUntil("sans clé");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back()["conv"], g.id);
  EXPECT_EQ(shown.back()["time"], ts);

  // With the distribution message it got, the program reads alice's next group message at once.
  signalservice::Content next = testnet::textMessage("avec clé", nextTime());
  *next.mutable_datamessage()->mutable_groupv2() = g.context();
  ASSERT_EQ(ok(alice->sendGroup(phone->aci(), distribution, gid, next)).status, 200u);
  auto after = messagesUntil("avec clé");
  EXPECT_EQ(countText(after, "sans clé"), 0u);
  EXPECT_EQ(countText(history(g.id), "sans clé"), 1u);
  EXPECT_EQ(logLines({"Sent retry receipt"}), 1u);
  stop();
}

TEST_F(SignalRetryE2E, APersonWhoCouldNotDecryptGetsTheMessageAgainOnAFreshSession) {
  ready();
  const std::string conv = bob->aci().String();
  bridge->send(json{{"cmd", "new"}, {"text", conv}}.dump());
  ASSERT_TRUE(bridge->waitEvent("conversation", 30s));

  // A first message starts the session; bob's receipt (which carries no profile key, so the
  // program keeps writing to him unsealed) confirms it.
  EXPECT_EQ(sendText(conv, "bonjour", "r1")["ok"], true);
  auto first = awaitText(*bob, "bonjour");
  ASSERT_TRUE(first);
  ASSERT_EQ(ok(bob->send(phone->aci(), testnet::receiptMessage(signalservice::ReceiptMessage::DELIVERY,
                                                                {first->content->datamessage().timestamp()})))
                .status,
            200u);
  ASSERT_TRUE(net.awaitDrained(bridgeRef(), 30s));

  EXPECT_EQ(sendText(conv, "à renvoyer", "r2")["ok"], true);
  ASSERT_FALSE(messagesUntil("à renvoyer").empty());
  auto original = awaitText(*bob, "à renvoyer");
  ASSERT_TRUE(original);
  ASSERT_FALSE(original->sealed);
  ASSERT_EQ(original->envelope.type(), signalservice::Envelope::DOUBLE_RATCHET);
  const uint64_t sentAt = original->envelope.clienttimestamp();

  // Bob could not decrypt it and asks again.
  ASSERT_EQ(ok(bob->sendRetryRequest(phone->aci(), view(original->envelope.content()), CiphertextMessageType::Whisper,
                                     sentAt, bridgeDevice()))
                .status,
            200u);
  auto again = awaitText(*bob, "à renvoyer");
  ASSERT_TRUE(again) << "the program did not send the message again";
  EXPECT_EQ(again->envelope.clienttimestamp(), sentAt);
  EXPECT_EQ(again->content->datamessage().timestamp(), sentAt);
  EXPECT_EQ(again->senderDevice, bridgeDevice());
  // The session bob could not use was set aside: the message comes on a new one.
  EXPECT_EQ(again->envelope.type(), signalservice::Envelope::PREKEY_MESSAGE);
  EXPECT_TRUE(awaitLogLine({"Responding to decryption error message", "did_archive_session=true",
                            "found_message_in_cache=true"}));

  // The host sees nothing new: no other message before bob's next one, the history unchanged.
  auto later = untilBobWrites("bien reçu");
  ASSERT_FALSE(later.empty());
  later.pop_back();
  EXPECT_TRUE(later.empty()) << json(later).dump();
  EXPECT_EQ(countText(history(conv), "à renvoyer"), 1u);
  stop();
}

TEST_F(SignalRetryE2E, AGroupMemberWhoCouldNotDecryptGetsTheMessageAgainWithTheCurrentSenderKey) {
  ready();
  const PeerGroup g = aliceGroup();
  const Bytes gid = ok(base64Decode(g.id));
  // Alice's first message brings the group and her profile key to the program.
  ASSERT_FALSE(groups.send(g, testnet::textMessage("bienvenue", nextTime())));
  ASSERT_FALSE(messagesUntil("bienvenue").empty());

  EXPECT_EQ(sendText(g.id, "au groupe", "g1")["ok"], true);
  ASSERT_FALSE(messagesUntil("au groupe").empty());
  // The program's sender key comes first, then the message sealed with it.
  std::string given;
  auto original = awaitContent(*alice, [&](const Received& r) {
    if (r.content->has_senderkeydistributionmessage()) given = r.content->senderkeydistributionmessage();
    return r.content->datamessage().body() == "au groupe";
  });
  ASSERT_TRUE(original);
  ASSERT_FALSE(senderKeyOf(given).empty()) << "no sender key before the group message";
  EXPECT_TRUE(original->sealed);
  EXPECT_EQ(original->groupId, gid);
  const uint64_t sentAt = original->envelope.clienttimestamp();

  // Alice could not decrypt it (a sender-key message names no ratchet key: its bytes do not matter).
  ASSERT_EQ(ok(alice->sendRetryRequest(phone->aci(), Bytes{1, 2, 3}, CiphertextMessageType::SenderKey, sentAt,
                                       bridgeDevice(), {.sealed = true}, gid))
                .status,
            200u);
  auto again = awaitText(*alice, "au groupe");
  ASSERT_TRUE(again) << "the program did not send the message again";
  EXPECT_EQ(again->envelope.clienttimestamp(), sentAt);
  EXPECT_EQ(again->groupId, gid);
  EXPECT_EQ(again->content->datamessage().groupv2().masterkey(), g.context().masterkey());
  EXPECT_EQ(senderKeyOf(again->content->senderkeydistributionmessage()), senderKeyOf(given))
      << "the message did not come with the group's current sender key";
  EXPECT_TRUE(awaitLogLine({"Responding to decryption error message", "found_message_in_cache=true",
                            "including_skdm=true"}));

  // The host sees nothing new.
  auto later = untilBobWrites("rien de neuf");
  ASSERT_FALSE(later.empty());
  later.pop_back();
  EXPECT_TRUE(later.empty()) << json(later).dump();
  EXPECT_EQ(countText(history(g.id), "au groupe"), 1u);
  stop();
}

}  // namespace
}  // namespace brimsel::testing
