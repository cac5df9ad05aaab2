// Sending to a group on the test network: our client runs as a linked device of bob; alice and
// carol are the other members. The group's send endorsements come from the network's own
// zero-knowledge server, so the group send token is checked for real.
#include <algorithm>

#include "group_fixture.h"
#include "talvex/types/errors.h"

namespace clienttest {
namespace {

// The shared group-client fixture as-is: a client of bob's linked device with a three-member
// group.
class GroupSendTest : public GroupClientTest {};

TEST_F(GroupSendTest, TheFirstSendHandsOutTheKeyThenReachesEveryMemberInOneRequestAndTheNextReusesIt) {
  auto g = group();
  auto first = send(g, text("bonjour le groupe"));
  ASSERT_TRUE(first) << first.error().message();
  // Recipients exclude bob's own account, and every success was sent sealed. One multi-recipient
  // request answered 200 carried the message to both members.
  EXPECT_EQ(recipients(*first), others());
  EXPECT_TRUE(first->FailedToSendTo.empty());
  for (const auto& s : first->SuccessfullySentTo) EXPECT_TRUE(s.Unidentified);
  EXPECT_EQ(multiRecipientStatuses(), std::vector<uint32_t>{200});

  // The sender key info records both members, alice with device list {1}; it is compared again
  // after the second send.
  auto stored = info(g);
  ASSERT_TRUE(stored && stored->SharedWith);
  EXPECT_EQ(stored->SharedWith->size(), 2u);
  EXPECT_EQ(stored->SharedWith->at(NewACIServiceID(alice->aci())), std::vector<uint32_t>{1});
  // Each member reads one distribution message and the text.
  for (TestPeer* p : {alice.get(), carol.get()}) {
    auto r = read(*p, g);
    EXPECT_EQ(r.distributions, 1u);
    EXPECT_EQ(r.texts, std::vector<std::string>{"bonjour le groupe"});
  }
  // The phone gets the group's transcript.
  std::vector<signalservice::SyncMessage::Sent> transcripts;
  // The phone's sync transcript holds the body and one unidentified-status entry per member.
  for (const auto& in : got(*bob)) {
    if (in.content && in.content->syncmessage().has_sent()) transcripts.push_back(in.content->syncmessage().sent());
  }
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(transcripts[0].message().body(), "bonjour le groupe");
  EXPECT_EQ(transcripts[0].unidentifiedstatus_size(), 2);

  // The second send makes another single 200 request, leaves the key info unchanged, and hands out
  // no new distribution.
  auto second = send(g, text("encore"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(recipients(*second), others());
  EXPECT_EQ(multiRecipientStatuses(), (std::vector<uint32_t>{200, 200}));
  EXPECT_EQ(info(g), stored);
  for (TestPeer* p : {alice.get(), carol.get()}) {
    auto r = read(*p, g);
    EXPECT_EQ(r.distributions, 0u);
    EXPECT_EQ(r.texts, std::vector<std::string>{"encore"});
  }
}

TEST_F(GroupSendTest, AMemberWithANewDeviceIsRepairedAndAloneGetsTheKeyALostDeviceResetsItForAll) {
  auto g = group();
  ASSERT_TRUE(send(g, text("un")));
  const auto firstInfo = info(g);
  (void)got(*alice), (void)got(*carol);

  // Alice gains a device the client has not shared the key with.
  auto second = ok(alice->linkDevice({}));
  auto r = send(g, text("deux"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(recipients(*r), others());
  // 409 then 200: the service refused the multi-recipient request over alice's devices; after
  // repair the retry succeeded.
  EXPECT_EQ(multiRecipientStatuses(), (std::vector<uint32_t>{200, 409, 200}));
  // Only alice gets a new distribution, and her new device's queue holds two entries. Her stored
  // device list grows to two.
  EXPECT_EQ(read(*alice, g).distributions, 1u);
  EXPECT_EQ(read(*carol, g).distributions, 0u);
  EXPECT_EQ(net.queue(second.ref()).size(), 2u);  // the key, then the message
  auto afterAdd = info(g);
  EXPECT_EQ(afterAdd->SharedWith->at(NewACIServiceID(alice->aci())).size(), 2u);

  // Removing the device makes the next request fail with 409 again before succeeding.
  must(net.removeDevice(second.ref()));
  r = send(g, text("trois"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(multiRecipientStatuses(), (std::vector<uint32_t>{200, 409, 200, 409, 200}));
  auto afterRemove = info(g);
  // The distribution ID and creation time stay the same, yet both members receive a distribution
  // again below.
  EXPECT_EQ(afterRemove->DistributionID, firstInfo->DistributionID);
  EXPECT_EQ(afterRemove->CreatedAt, firstInfo->CreatedAt);
  for (TestPeer* p : {alice.get(), carol.get()}) {
    auto read3 = read(*p, g);
    EXPECT_EQ(read3.distributions, 1u);
    EXPECT_EQ(read3.texts, std::vector<std::string>{"trois"});
  }
}

TEST_F(GroupSendTest, AKeyOlderThanTwoWeeksIsReplacedByANewDistribution) {
  auto g = group();
  talvex::store::SenderKeyInfo old;
  old.DistributionID = sardeq::UUID::New();
  // 24 × 15 hours is fifteen days, beyond two weeks. The stored info claims both members already
  // hold the key.
  old.CreatedAt = std::chrono::system_clock::now() - std::chrono::hours(24 * 15);
  old.SharedWith = std::map<ServiceID, std::vector<uint32_t>>{{NewACIServiceID(alice->aci()), {1}},
                                                              {NewACIServiceID(carol->aci()), {1}}};
  must(client->Store->SenderKeyStore->PutSenderKeyInfo(ctx, g.id, old));
  auto r = send(g, text("neuf"));
  ASSERT_TRUE(r) << r.error().message();
  // The old key is replaced: a new distribution ID, and both members receive a distribution.
  EXPECT_NE(info(g)->DistributionID, old.DistributionID);
  for (TestPeer* p : {alice.get(), carol.get()}) EXPECT_EQ(read(*p, g).distributions, 1u);
}

TEST_F(GroupSendTest, WithoutEndorsementsOrProfileKeysEveryMemberIsSentToOneByOne) {
  auto g = group();
  // Without endorsements no multi-recipient request is made, the fallback is logged once, and each
  // member gets one sealed message naming the group.
  g.target.Endorsements = {};
  auto r = send(g, text("un par un"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(recipients(*r), others());
  EXPECT_TRUE(multiRecipientStatuses().empty());
  EXPECT_EQ(countLines("No sender key recipients, falling back to normal send"), 1u);
  for (TestPeer* p : {alice.get(), carol.get()}) {
    auto in = got(*p);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].groupId, Bytes(g.id.begin(), g.id.end()));  // sealed, naming the group
    EXPECT_EQ(in[0].content->datamessage().body(), "un par un");
  }
}

TEST_F(GroupSendTest, ATokenThatDoesNotEndorseTheRecipientsIsRefusedAndTheMembersAreSentToOneByOne) {
  auto g = group();
  // Carol's endorsement is alice's: the combined token is not the one for alice and carol.
  auto& map = g.target.Endorsements.MemberEndorsements;
  // Carol's endorsement is overwritten with alice's. The service answers 401, and the send falls
  // back to one-by-one delivery that still reaches both members.
  map[NewACIServiceID(carol->aci())] = map.at(NewACIServiceID(alice->aci()));
  auto r = send(g, text("falsifié"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(multiRecipientStatuses(), std::vector<uint32_t>{401});
  EXPECT_EQ(recipients(*r), others());
  for (TestPeer* p : {alice.get(), carol.get()}) {
    auto in = read(*p, g);
    EXPECT_EQ(in.texts, std::vector<std::string>{"falsifié"});  // one by one, sealed with the group
  }
}

TEST_F(GroupSendTest, TheServiceAnswersBecomeTheResult) {
  auto g = group();
  ASSERT_TRUE(send(g, text("un")));
  (void)got(*alice), (void)got(*carol);

  // Rate limited: an error, and nobody is sent to one by one.
  const size_t before = net.requests().size();
  // A 429 becomes an ErrRateLimited error for the whole send, and no one-by-one request to either
  // member follows.
  net.failNext("PUT", "/v1/messages/multi_recipient", 429);
  auto r = send(g, text("trois"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(brimsel::is(r.error(), talvex::types::ErrRateLimited));
  EXPECT_EQ(r.error().message(), "rate limited by server (multi-recipient send returned 429)");
  size_t oneByOne = 0;
  const auto all = net.requests();
  for (size_t i = before; i < all.size(); ++i) {
    // Adds one for each request after `before` that went to a member's one-by-one path.
    for (TestPeer* p : {alice.get(), carol.get()}) oneByOne += all[i].path == "/v1/messages/" + p->aci().String();
  }
  EXPECT_EQ(oneByOne, 0u);

  // A member the service no longer knows.
  net.failNext("PUT", "/v1/messages/multi_recipient", 200, {},
               nlohmann::json{{"uuids404", {carol->aci().String()}}, {"needsSync", false}}.dump());
  r = send(g, text("deux"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(recipients(*r), std::vector<ServiceID>{NewACIServiceID(alice->aci())});
  ASSERT_EQ(r->FailedToSendTo.size(), 1u);
  EXPECT_EQ(r->FailedToSendTo[0].Recipient, NewACIServiceID(carol->aci()));
  EXPECT_TRUE(brimsel::is(r->FailedToSendTo[0].Error, talvex::types::ErrUserUnregistered));
  EXPECT_EQ(r->FailedToSendTo[0].Error.message(), "user is unregistered (multi-recipient send returned 404)");
  EXPECT_TRUE(ok(client->Store->ACISessionStore->AllSessionsForServiceID(ctx, NewACIServiceID(carol->aci()))).empty());
}

TEST_F(GroupSendTest, DistributionsRefusedForDeviceChangesEndAfterThreeAttemptsInOneByOneSends) {
  auto g = group();
  // Queues three 409 answers on alice's one-by-one path. Each refusal logs a retry line, and alice
  // still reads the text.
  for (int i = 0; i < 3; ++i) net.failNext("PUT", "/v1/messages/" + alice->aci().String(), 409, {}, "{}");
  auto r = send(g, text("obstiné"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(recipients(*r), others());
  EXPECT_EQ(countLines("Failed to send sender key distribution message due to device changes, will retry"), 3u);
  auto atAlice = read(*alice, g);
  EXPECT_EQ(atAlice.texts, std::vector<std::string>{"obstiné"});
}

TEST_F(GroupSendTest, TypingNoticesGoOnlineAndNotUrgentWithTheGroupIdentifier) {
  auto g = group();
  Content typing;
  typing.mutable_typingmessage()->set_action(signalservice::TypingMessage::STARTED);
  // The typing notice takes ts+1 and the text ts+2, so after both sends the typing request carries
  // ts−1 and the text ts.
  typing.mutable_typingmessage()->set_timestamp(++ts);
  ASSERT_TRUE(send(g, typing));
  ASSERT_TRUE(send(g, text("texte")));
  std::vector<std::string> paths;
  for (const auto& r : net.requests()) {
    if (r.path.starts_with("/v1/messages/multi_recipient")) paths.push_back(r.path);
  }
  ASSERT_EQ(paths.size(), 2u);
  // Typing goes non-urgent and online-only; the text goes urgent and not online-only.
  EXPECT_EQ(paths[0], "/v1/messages/multi_recipient?ts=" + std::to_string(ts - 1) + "&urgent=false&online=true");
  EXPECT_EQ(paths[1], "/v1/messages/multi_recipient?ts=" + std::to_string(ts) + "&urgent=true&online=false");
  // The typing notice that reaches alice carries the group identifier.
  for (const auto& in : got(*alice)) {
    if (in.content && in.content->has_typingmessage()) {
      EXPECT_EQ(in.content->typingmessage().groupid(), std::string(g.id.begin(), g.id.end()));
    }
  }
}

TEST(DiffRecipients, SaysWhoNeedsTheKeyAndWhichDevicesWereRemoved) {
  const auto a = NewACIServiceID(sardeq::UUID::New()), b = NewACIServiceID(sardeq::UUID::New());
  // Builds a member's send metadata: its device IDs and an access key with every byte set to one
  // value.
  auto meta = [](std::vector<uint32_t> devices, uint8_t key) {
    talvex::senderKeySendMeta m;
    m.DeviceIDs = std::move(devices);
    m.AccessKey.bytes.fill(key);
    return m;
  };
  struct Case {
    const char* name;
    std::map<ServiceID, std::vector<uint32_t>> shared;
    talvex::senderKeyDevices devices;
    std::vector<ServiceID> need;
    std::map<ServiceID, std::vector<uint32_t>> removed;
    // The combined values fit a byte-wise XOR of member keys: 0x0f and 0xf0 give 0xff, two 0x55
    // keys give 0x00. With no members there is no combined key.
    std::optional<uint8_t> combined;  // every byte of the combined key
  } cases[] = {
      {"nothing", {}, {}, {}, {}, std::nullopt},
      {"new member", {}, {{a, meta({1}, 0x0f)}}, {a}, {}, 0x0f},
      {"unchanged", {{a, {1, 2}}}, {{a, meta({2, 1}, 0x0f)}}, {}, {}, 0x0f},
      {"added device", {{a, {1}}}, {{a, meta({1, 3}, 0x0f)}, {b, meta({1}, 0xf0)}}, {a, b}, {}, 0xff},
      {"lost device", {{a, {1, 2}}}, {{a, meta({1, 3}, 0x0f)}}, {}, {{a, {2}}}, 0x0f},
      {"member gone", {{a, {1}}, {b, {4}}}, {{a, meta({1}, 0x33)}}, {}, {{b, {4}}}, 0x33},
      {"same keys cancel", {}, {{a, meta({1}, 0x55)}, {b, meta({1}, 0x55)}}, {a, b}, {}, 0x00},
  };
  for (const auto& c : cases) {
    auto d = talvex::diffRecipients(c.shared, c.devices);
    auto need = d.NeedSKDM;
    auto want = c.need;
    // Both lists are sorted, so the comparison ignores the order diffRecipients returns.
    std::sort(need.begin(), need.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(need, want) << c.name;
    EXPECT_EQ(d.RemovedDevices, c.removed) << c.name;
    ASSERT_EQ(d.CombinedAccessKey.has_value(), c.combined.has_value()) << c.name;
    if (c.combined) {
      sardeq::AccessKey k;
      k.bytes.fill(*c.combined);
      EXPECT_EQ(*d.CombinedAccessKey, k) << c.name;
    }
  }
}

}  // namespace
}  // namespace clienttest
