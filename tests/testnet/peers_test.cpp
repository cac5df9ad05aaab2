// Two peers of the test network exchange messages through it: pre-key then following messages,
// sealed sender with the recipient's access key, sender keys after a distribution, and receipts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "must.h"
#include "test_peer.h"
#include "test_peer_groups.h"
#include "testnet.h"

namespace {

using namespace brimsel::testnet;
using brimsel::Bytes;

using testnettest::must;

// Each test gets a fresh network with two accounts, each with one device.
struct Peers : ::testing::Test {
  TestNet net;
  std::unique_ptr<TestPeer> alice = must(TestPeer::create(net));
  std::unique_ptr<TestPeer> bob = must(TestPeer::create(net));
};

TEST_F(Peers, ExchangePreKeyThenFollowingMessagesBothWays) {
  auto sent = must(alice->send(bob->aci(), textMessage("bonjour", 1000)));
  EXPECT_EQ(sent.status, 200u);
  // Bob has only his primary device, number 1.
  EXPECT_EQ(sent.devices, std::vector<uint32_t>{1});
  auto got = must(bob->receive());
  ASSERT_EQ(got.size(), 1u);
  // Alice has no session with Bob yet, so her first message is a pre-key message, and its data
  // message carries her profile key.
  EXPECT_EQ(got[0].envelope.type(), signalservice::Envelope::PREKEY_MESSAGE);
  EXPECT_EQ(got[0].sender, alice->aci());
  EXPECT_EQ(got[0].senderDevice, 1u);
  EXPECT_EQ(got[0].envelope.clienttimestamp(), 1000u);
  EXPECT_EQ(got[0].envelope.destinationserviceid(), bob->aci().String());
  EXPECT_FALSE(got[0].envelope.serverguid().empty());
  ASSERT_TRUE(got[0].content);
  EXPECT_EQ(got[0].content->datamessage().body(), "bonjour");
  EXPECT_EQ(Bytes(got[0].content->datamessage().profilekey().begin(), got[0].content->datamessage().profilekey().end()),
            alice->profileKey());

  EXPECT_EQ(must(bob->send(alice->aci(), textMessage("salut", 1001))).status, 200u);
  got = must(alice->receive());
  ASSERT_EQ(got.size(), 1u);
  // Bob's session was built from Alice's pre-key message, so his reply needs no pre-key.
  EXPECT_EQ(got[0].envelope.type(), signalservice::Envelope::DOUBLE_RATCHET);  // bob's session came from alice's
  EXPECT_EQ(got[0].content->datamessage().body(), "salut");
  // Once alice has read bob's answer, her messages need no pre-key any more.
  EXPECT_EQ(must(alice->send(bob->aci(), textMessage("encore", 1002))).status, 200u);
  got = must(bob->receive());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope.type(), signalservice::Envelope::DOUBLE_RATCHET);
  EXPECT_EQ(got[0].content->datamessage().body(), "encore");
}

TEST_F(Peers, SealedSenderReachesTheRecipientWithTheSenderFromTheCertificate) {
  // Alice needs Bob's profile key to send sealed messages to him.
  alice->learnProfileKey(bob->aci(), bob->profileKey());
  auto sent = must(alice->send(bob->aci(), textMessage("scellé", 2000), {.sealed = true}));
  ASSERT_EQ(sent.status, 200u);
  auto got = must(bob->receive());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope.type(), signalservice::Envelope::UNIDENTIFIED_SENDER);
  // The envelope names no source; the receiver takes the sender from the certificate inside the
  // sealed content.
  EXPECT_FALSE(got[0].envelope.has_sourceserviceid());
  EXPECT_TRUE(got[0].sealed);
  EXPECT_EQ(got[0].sender, alice->aci());
  EXPECT_EQ(got[0].content->datamessage().body(), "scellé");
}

TEST_F(Peers, SenderKeyMessagesAfterADistribution) {
  alice->learnProfileKey(bob->aci(), bob->profileKey());
  const auto distribution = sardeq::UUID::New();
  const Bytes groupId(32, 7);
  signalservice::Content skdm;
  const Bytes dist = must(alice->senderKeyDistribution(distribution));
  skdm.set_senderkeydistributionmessage(std::string(dist.begin(), dist.end()));
  // The distribution is sent first, sealed, so Bob holds Alice's sender key when the group message
  // arrives. receive returns both, in that order.
  ASSERT_EQ(must(alice->send(bob->aci(), skdm, {.sealed = true})).status, 200u);
  ASSERT_EQ(must(alice->sendGroup(bob->aci(), distribution, groupId, textMessage("à tous", 3000))).status, 200u);
  auto got = must(bob->receive());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].content->has_senderkeydistributionmessage());
  ASSERT_TRUE(got[1].groupId);
  EXPECT_EQ(*got[1].groupId, groupId);
  EXPECT_EQ(got[1].content->datamessage().body(), "à tous");
}

TEST_F(Peers, SendsReachEveryDeviceOfTheRecipient) {
  // Bob's primary is device 1, so the first linked device gets id 2.
  auto linked = must(bob->linkDevice({.registrationId = 4242}));
  EXPECT_EQ(linked.deviceId, 2u);
  auto sent = must(alice->send(bob->aci(), textMessage("aux deux", 4000)));
  EXPECT_EQ(sent.status, 200u);
  EXPECT_EQ(sent.devices, (std::vector<uint32_t>{1, 2}));
  // The linked device's queue is read straight from the network, since it has no peer object here.
  auto queued = net.queue(linked.ref());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].envelope.type(), signalservice::Envelope::PREKEY_MESSAGE);
  EXPECT_EQ(must(bob->receive()).size(), 1u);
}

TEST_F(Peers, ADeviceAddedLaterIsFoundThroughTheServicesConflictAnswer) {
  ASSERT_EQ(must(alice->send(bob->aci(), textMessage("un", 5000))).status, 200u);
  auto linked = must(bob->linkDevice());
  // Alice's session list was made before device 2 existed. The send still reaches both devices,
  // with device 2 learned from the service's conflict answer.
  auto sent = must(alice->send(bob->aci(), textMessage("deux", 5001)));
  EXPECT_EQ(sent.status, 200u);
  EXPECT_EQ(sent.devices, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(net.queue(linked.ref()).size(), 1u);
}

}  // namespace

namespace {

TEST_F(Peers, AMultiRecipientSendReachesEveryDeviceOfEveryRecipient) {
  auto carol = must(TestPeer::create(net));
  // The profile keys of both recipients are needed for the sealed distributions and for the
  // multi-recipient access key.
  for (auto* p : {bob.get(), carol.get()}) alice->learnProfileKey(p->aci(), p->profileKey());
  const auto distribution = sardeq::UUID::New();
  const Bytes groupId(32, 9);
  signalservice::Content skdm;
  const Bytes dist = must(alice->senderKeyDistribution(distribution));
  skdm.set_senderkeydistributionmessage(std::string(dist.begin(), dist.end()));
  for (auto* p : {bob.get(), carol.get()}) ASSERT_EQ(must(alice->send(p->aci(), skdm, {.sealed = true})).status, 200u);
  // Bob's second device joins after alice's sessions were made: the service's 409 names it.
  auto bob2 = must(bob->linkDevice());
  // Alice knows only Bob's device 1, so her first multi-recipient request gets a 409, and a second
  // one, which includes device 2, succeeds.
  auto sent = must(alice->sendMultiRecipient({bob->aci(), carol->aci()}, distribution, groupId, textMessage("à tous", 6000)));
  EXPECT_EQ(sent.status, 200u);
  // No recipient is reported as unknown.
  EXPECT_EQ(nlohmann::json::parse(sent.body)["uuids404"], nlohmann::json::array());
  std::vector<uint32_t> statuses;
  for (const auto& r : net.requests()) {
    // Only requests for this send's timestamp are counted.
    if (r.path.starts_with("/v1/messages/multi_recipient?ts=6000&urgent=true&online=false")) statuses.push_back(r.status);
  }
  EXPECT_EQ(statuses, (std::vector<uint32_t>{409, 200}));
  auto atCarol = must(carol->receive());
  // Carol, like Bob below, has two entries: the distribution and then the group text.
  ASSERT_EQ(atCarol.size(), 2u);
  EXPECT_EQ(atCarol[1].content->datamessage().body(), "à tous");
  EXPECT_EQ(*atCarol[1].groupId, groupId);
  auto atBob = must(bob->receive());
  ASSERT_EQ(atBob.size(), 2u);
  EXPECT_EQ(atBob[1].content->datamessage().body(), "à tous");
  auto atBob2 = net.queue(bob2.ref());
  ASSERT_FALSE(atBob2.empty());
  // The new device's copy is checked in its queue as a sealed envelope carrying the send's
  // timestamp.
  EXPECT_EQ(atBob2.back().envelope.type(), signalservice::Envelope::UNIDENTIFIED_SENDER);
  EXPECT_EQ(atBob2.back().envelope.clienttimestamp(), 6000u);
}

TEST_F(Peers, AMultiRecipientSendNeedsTheCombinedAccessKey) {
  auto carol = must(TestPeer::create(net));
  for (auto* p : {bob.get(), carol.get()}) alice->learnProfileKey(p->aci(), p->profileKey());
  const auto distribution = sardeq::UUID::New();
  (void)must(alice->senderKeyDistribution(distribution));
  auto wrong = must(alice->sendMultiRecipient({bob->aci(), carol->aci()}, distribution, Bytes(32, 1), textMessage("x", 1),
                                              {.accessKey = bob->accessKey()}));
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_TRUE(net.queue(bob->device()).empty());
}

}  // namespace

namespace {

TEST_F(Peers, ARetryRequestGoesAsPlaintextContentToEveryDevice) {
  ASSERT_EQ(must(alice->send(bob->aci(), textMessage("un", 7000))).status, 200u);
  auto got = must(bob->receive());
  ASSERT_EQ(got.size(), 1u);
  const std::string& original = got[0].envelope.content();
  // Bob asks Alice to resend the message he received, naming its ciphertext, its type and
  // timestamp 7000.
  auto sent = must(bob->sendRetryRequest(alice->aci(), brimsel::view(original), sardeq::CiphertextMessageType::PreKey,
                                         7000, 1));
  EXPECT_EQ(sent.status, 200u);
  auto q = net.queue(alice->device());
  ASSERT_EQ(q.size(), 1u);
  // The retry request reaches Alice's device as unencrypted content, not urgent, with Bob as its
  // source.
  EXPECT_EQ(q[0].envelope.type(), signalservice::Envelope::PLAINTEXT_CONTENT);
  EXPECT_FALSE(q[0].envelope.urgent());
  EXPECT_EQ(q[0].envelope.sourceserviceid(), bob->aci().String());
  EXPECT_FALSE(q[0].envelope.content().empty());
}

}  // namespace

namespace {

TEST_F(Peers, AMessageToAPNIIsReadWithThePNIIdentity) {
  const auto bobPni = sardeq::NewPNIServiceID(bob->pni());
  ASSERT_EQ(must(alice->send(bobPni, textMessage("au numéro", 8000))).status, 200u);
  // A sealed send to a PNI is refused with 401, even when it carries Bob's access key.
  EXPECT_EQ(must(alice->send(bobPni, textMessage("scellé ?", 8001), {.sealed = true, .accessKey = bob->accessKey()})).status,
            401u);  // never sealed to a PNI
  auto got = must(bob->receive());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].toPNI);
  // The destination carries the "PNI:" prefix, and receive flags the envelope as addressed to the
  // PNI.
  EXPECT_EQ(got[0].envelope.destinationserviceid(), "PNI:" + bob->pni().String());
  EXPECT_EQ(got[0].envelope.type(), signalservice::Envelope::PREKEY_MESSAGE);
  EXPECT_EQ(got[0].content->datamessage().body(), "au numéro");
  // The ACI conversation is a session of its own.
  ASSERT_EQ(must(alice->send(bob->aci(), textMessage("à l'ACI", 8002))).status, 200u);
  got = must(bob->receive());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].toPNI);
  // Another pre-key message: the ACI conversation has a session of its own, separate from the PNI
  // one.
  EXPECT_EQ(got[0].envelope.type(), signalservice::Envelope::PREKEY_MESSAGE);
  EXPECT_EQ(got[0].content->datamessage().body(), "à l'ACI");
}

// A stored member entry whose masked half is not a group element (the service keeps what a member
// wrote) takes nothing from the others: the group server endorses members from their tags alone, so
// the group still reads with its send endorsements, one for every member entry.
TEST_F(Peers, AMemberEntryWhoseMaskedHalfIsNotAPointLeavesTheGroupReadable) {
  auto carol = must(TestPeer::create(net));
  PeerGroups groups(net, *alice);
  PeerGroup g = must(groups.create("Les amis", {{bob->aci(), bob->profileKey()}, {carol->aci(), carol->profileKey()}}));
  signalgroups::Group state = g.state;
  // The creator and the two members she added make three entries; index 2 is the last.
  ASSERT_EQ(state.members_size(), 3);
  std::string& entry = *state.mutable_members(2)->mutable_userid();
  // Only the last 32 bytes of the entry, its masked half, are overwritten.
  entry.replace(entry.size() - 32, 32, std::string(32, '\xff'));  // not the encoding of any point
  // The changed state is stored under a new version number, which the read below must return.
  state.set_version(state.version() + 1);
  ASSERT_TRUE(net.replaceGroupState(g.publicParams, state));

  const auto answer = net.groupRequest("GET", "/v2/groups", must(groups.authorization(g)), "");
  ASSERT_EQ(answer.status, 200u);
  signalgroups::GroupResponse resp;
  ASSERT_TRUE(resp.ParseFromString(answer.body));
  EXPECT_EQ(resp.group().version(), state.version());
  // The service returns the altered entry exactly as it was stored.
  EXPECT_EQ(resp.group().members(2).userid(), entry);
  // Send endorsements are still issued despite the bad entry.
  EXPECT_FALSE(resp.group_send_endorsements_response().empty());
}

}  // namespace
