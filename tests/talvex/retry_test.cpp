// Retry receipts on the test network: a peer asks our client for a message again and gets it from
// the send cache; our client asks a peer for a message it could not decrypt and then gets it.
#include <chrono>
#include <thread>

#include "group_fixture.h"
#include "sardeq/message.h"

namespace clienttest {
namespace {

using sardeq::CiphertextMessageType;

class RetryTest : public GroupClientTest {
 protected:
  RetryTest() { knowMembers = false; }  // one-to-one sends go unsealed: the ciphertexts are visible

  // What a peer receives until `done` says enough (waits in real time, at most 20 s).
  std::vector<Received> receiveUntil(TestPeer& p, const std::function<bool(const Received&)>& done) {
    // Collects everything the peer receives, including messages that come before the awaited one.
    std::vector<Received> out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      for (auto& r : got(p)) {
        // done is evaluated before the message is moved into the result, and the message that
        // satisfies it is the last one kept.
        const bool last = done(r);
        out.push_back(std::move(r));
        if (last) return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the test fails, but whatever arrived is still returned to the caller.
    ADD_FAILURE() << "the peer did not receive what was awaited";
    return out;
  }
  bool awaitLine(std::string_view needle) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the log every 10 ms for at least one matching line, giving up after 20 s.
    while (countLines(needle) == 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // A message from our client to alice, as alice received it.
  Received sentToAlice(const std::string& body) {
    auto result = client->SendMessage(ctx, NewACIServiceID(alice->aci()), text(body));
    EXPECT_TRUE(result.WasSuccessful) << result.FailedSendResult.Error.message();
    auto in = got(*alice);
    // Exactly one incoming message is expected for each send; at(0) throws if none arrived.
    EXPECT_EQ(in.size(), 1u);
    return in.at(0);
  }
  static CiphertextMessageType typeOf(const Received& r) {
    // Pre-key envelopes map to PreKey and any other envelope type to Whisper.
    return r.envelope.type() == signalservice::Envelope::PREKEY_MESSAGE ? CiphertextMessageType::PreKey
                                                                         : CiphertextMessageType::Whisper;
  }
};

TEST_F(RetryTest, AOneToOneMessageIsSentAgainFromTheCacheOnANewSession) {
  auto original = sentToAlice("à renvoyer");
  const uint64_t sentAt = original.envelope.clienttimestamp();
  // alice asks again for the original ciphertext, using its type and its client timestamp.
  ASSERT_TRUE(alice->sendRetryRequest(linked.aci, brimsel::view(original.envelope.content()), typeOf(original),
                                      sentAt, linked.deviceId));
  auto in = receiveUntil(*alice, [](const Received& r) { return r.content && r.content->has_datamessage(); });
  ASSERT_FALSE(in.empty());
  const auto& again = in.back();
  EXPECT_EQ(again.content->datamessage().body(), "à renvoyer");
  // The resent message keeps its original client timestamp, so it matches the cache entry.
  EXPECT_EQ(again.envelope.clienttimestamp(), sentAt);
  // The session alice could not use was archived: the answer starts a new one.
  EXPECT_EQ(again.envelope.type(), signalservice::Envelope::PREKEY_MESSAGE);
  EXPECT_EQ(countLines("did_archive_session=true found_message_in_cache=true including_skdm=false"), 1u);
}

TEST_F(RetryTest, RequestsThatOweNothingOrNameAnotherDeviceGetNoMessage) {
  auto original = sentToAlice("un");
  // 31 days earlier in milliseconds: 31 × 24 × 3600 × 1000 = 2,678,400,000.
  const uint64_t old = original.envelope.clienttimestamp() - 31ULL * 24 * 3600 * 1000;
  struct Case {
    const char* name;
    brimsel::Bytes ciphertext;
    CiphertextMessageType type;
    uint64_t timestamp;
    uint32_t device;
    const char* line;
  } cases[] = {
      {"another device of the account", brimsel::toBytes(original.envelope.content()), typeOf(original),
       original.envelope.clienttimestamp(), 1, "Ignoring decryption error message for another device"},
      {"too old and without a ratchet key", {1, 2, 3}, CiphertextMessageType::SenderKey, old, linked.deviceId,
       "Not responding to decryption error message"},
  };
  for (const auto& c : cases) {
    // Each request must be sent, and must then produce its own log line within 20 s.
    ASSERT_TRUE(alice->sendRetryRequest(linked.aci, c.ciphertext, c.type, c.timestamp, c.device)) << c.name;
    EXPECT_TRUE(awaitLine(c.line)) << c.name;
  }
  // Neither request led to any message for alice.
  EXPECT_TRUE(got(*alice).empty());

  // Too old for the cache, but the session alice could not use is archived: a null message says so.
  ASSERT_TRUE(alice->sendRetryRequest(linked.aci, brimsel::view(original.envelope.content()), typeOf(original), old,
                                      linked.deviceId));
  // The old timestamp misses the cache, yet the request names the session, so a null message
  // answers it.
  auto in = receiveUntil(*alice, [](const Received& r) { return r.content && r.content->has_nullmessage(); });
  ASSERT_FALSE(in.empty());
  const auto& null = in.back().content->nullmessage();
  // Padding length is expected to fall between 1 and 511 bytes.
  EXPECT_GE(null.padding().size(), 1u);
  EXPECT_LE(null.padding().size(), 511u);
  // The null message is a new message, stamped later than the original.
  EXPECT_GT(in.back().envelope.clienttimestamp(), original.envelope.clienttimestamp());
}

TEST_F(RetryTest, InAGroupTheAnswerCarriesTheCurrentSenderKeyWithTheCachedMessage) {
  for (TestPeer* p : {alice.get(), carol.get()}) knowProfileKey(*p);
  alice->learnProfileKey(linked.aci, linked.profileKey);
  auto g = group();
  auto sent = send(g, text("dans le groupe"));
  ASSERT_TRUE(sent) << sent.error().message();
  (void)got(*alice);
  const Bytes gid(g.id.begin(), g.id.end());
  // A dummy sender-key ciphertext, sent sealed with the group ID, asking again for the message
  // stamped ts.
  ASSERT_TRUE(alice->sendRetryRequest(linked.aci, Bytes{1, 2, 3}, CiphertextMessageType::SenderKey, ts, linked.deviceId,
                                      {.sealed = true}, gid));
  auto in = receiveUntil(*alice, [](const Received& r) { return r.content && r.content->has_datamessage(); });
  ASSERT_FALSE(in.empty());
  const auto& again = in.back();
  EXPECT_EQ(again.content->datamessage().body(), "dans le groupe");
  // The answer also carries the sender-key distribution alongside the cached message.
  EXPECT_FALSE(again.content->senderkeydistributionmessage().empty());
  EXPECT_EQ(again.envelope.clienttimestamp(), ts);
  EXPECT_EQ(again.groupId, gid);

  // Carol never got the key: she gets only the cached message, with a warning.
  carol->learnProfileKey(linked.aci, linked.profileKey);
  // Removing carol from SharedWith makes the stored info say the key was never shared with her.
  must(client->Store->SenderKeyStore->PutSenderKeyInfo(ctx, g.id, [&] {
    auto i = *info(g);
    i.SharedWith->erase(NewACIServiceID(carol->aci()));
    return i;
  }()));
  (void)got(*carol);
  ASSERT_TRUE(carol->sendRetryRequest(linked.aci, Bytes{1, 2, 3}, CiphertextMessageType::SenderKey, ts, linked.deviceId,
                                      {.sealed = true}, gid));
  auto atCarol = receiveUntil(*carol, [](const Received& r) { return r.content && r.content->has_datamessage(); });
  ASSERT_FALSE(atCarol.empty());
  // No distribution for carol, only the cached message, and the warning logged once.
  EXPECT_TRUE(atCarol.back().content->senderkeydistributionmessage().empty());
  EXPECT_EQ(countLines("Sender key distribution list doesn't contain retry receipt sender"), 1u);
}

TEST_F(RetryTest, AMessageWeCannotDecryptIsAskedForAgainAndThenArrives) {
  (void)sentToAlice("bonjour");  // alice now answers on the session our client started
  // A fresh timestamp, sent with a corrupted ciphertext so that our client cannot decrypt it.
  auto broken = ok(alice->send(linked.aci, brimsel::testnet::textMessage("abîmé", ++ts), {.corrupt = true}));
  ASSERT_EQ(broken.status, 200u);
  auto in = receiveUntil(*alice, [](const Received& r) { return r.content && r.content->has_decryptionerrormessage(); });
  ASSERT_FALSE(in.empty());
  const auto& request = in.back();
  EXPECT_EQ(request.sender, linked.aci);
  // The retry request travels as plaintext content.
  EXPECT_EQ(request.envelope.type(), signalservice::Envelope::PLAINTEXT_CONTENT);
  auto message = ok(sardeq::DeserializeDecryptionErrorMessage(brimsel::view(request.content->decryptionerrormessage())));
  EXPECT_EQ(ok(message.GetTimestamp()), ts);
  // The expected device ID in the request is 1.
  EXPECT_EQ(ok(message.GetDeviceID()), 1u);
  EXPECT_TRUE(ok(message.GetRatchetKey()).has_value());
  // The undecryptable message reaches the handler as no chat event.
  EXPECT_EQ(rec.all<talvex::events::ChatEvent>().size(), 0u);

  // Once alice answers the request, the message arrives and reaches the handler as one chat event.
  auto answer = ok(alice->answerRetryRequest(request));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(rec.await<talvex::events::ChatEvent>(1));
  auto chats = rec.all<talvex::events::ChatEvent>();
  EXPECT_EQ(chats[0].Info.Sender, alice->aci());
}

}  // namespace
}  // namespace clienttest
