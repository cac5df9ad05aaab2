// A client of bob's linked device on the test network, with alice and carol as the other members
// of a group whose send endorsements come from the network's own zero-knowledge server (so the
// group send token is checked for real).
#pragma once

#include <algorithm>
#include <ctime>

#include "sardeq/zkgroup.h"
#include "talvex/store/senderkey_store.h"
#include "testnet_device_fixture.h"

namespace clienttest {

using brimsel::testnet::Received;
using talvex::types::NewACIServiceID;
using talvex::types::ServiceID;

// The group as the group cache would hand it over: members, identifier and endorsements.
struct TestGroup {
  sardeq::GroupMasterKey masterKey{};
  sardeq::GroupSecretParams secretParams{};
  sardeq::GroupIdentifier id{};
  std::string idText;
  talvex::GroupSendTarget target;
};

class GroupClientTest : public TestNetDevice {
 protected:
  std::unique_ptr<TestPeer> carol = ok(TestPeer::create(net));
  uint64_t ts = static_cast<uint64_t>(brimsel::systemClock().unixMillis());  // recent: retry answers look in the send cache

  // Whether the client knows the members' profile keys (and so can seal what it sends them).
  bool knowMembers = true;

  void SetUp() override {
    TestNetDevice::SetUp();
    client = run(rec).first;
    if (knowMembers) {
      for (TestPeer* p : {alice.get(), carol.get()}) knowProfileKey(*p);
    }
    (void)net.takeQueue(bob->device());  // what the client sent the phone at its start
  }

  // A group of bob, alice and carol with endorsements issued by the network for all of them.
  TestGroup group() {
    TestGroup g;
    std::fill(g.masterKey.begin(), g.masterKey.end(), 0x42);
    g.secretParams = ok(sardeq::DeriveGroupSecretParamsFromMasterKey(g.masterKey));
    g.id = ok(sardeq::GroupIdentifierOf(g.masterKey));
    g.idText = brimsel::base64Encode(g.id);
    const std::vector<ServiceID> members = {NewACIServiceID(linked.aci), NewACIServiceID(alice->aci()),
                                            NewACIServiceID(carol->aci())};
    std::vector<Bytes> ciphertexts;
    for (const auto& m : members) {
      auto c = ok(sardeq::EncryptServiceID(g.secretParams, m));
      ciphertexts.emplace_back(c.begin(), c.end());
    }
    const uint64_t day = 86400;
    const uint64_t expiration = (static_cast<uint64_t>(std::time(nullptr)) / day + 2) * day;
    auto response = ok(net.issueGroupSendEndorsements(ciphertexts, expiration));
    auto spp = ok(sardeq::DeserializeServerPublicParams(net.serverPublicParams()));
    auto [received, err] = sardeq::ReceiveWithServiceIDs(response, members, NewACIServiceID(linked.aci),
                                                         g.secretParams, spp);
    EXPECT_FALSE(err) << err.message();
    g.target.Members = members;
    g.target.Endorsements.SendEndorsement = received.Combined;
    g.target.Endorsements.MemberEndorsements = received.Endorsements;
    g.target.Endorsements.Expiration = sardeq::UnixTime(std::chrono::seconds(expiration));
    g.target.Endorsements.SecretParams = g.secretParams;
    return g;
  }

  Content text(const std::string& body) {
    Content c;
    c.mutable_datamessage()->set_body(body);
    c.mutable_datamessage()->set_timestamp(++ts);
    return c;
  }

  brimsel::Result<talvex::types::GroupMessageSendResult> send(const TestGroup& g, const Content& c) {
    return client->sendGroupMessageTo(ctx, g.idText, g.target, c);
  }

  std::vector<Received> got(TestPeer& p) { return ok(p.receive()); }

  // The multi-recipient requests answered so far: their statuses in order.
  std::vector<uint32_t> multiRecipientStatuses() const {
    std::vector<uint32_t> out;
    for (const auto& r : net.requests()) {
      if (r.path.starts_with("/v1/messages/multi_recipient")) out.push_back(r.status);
    }
    return out;
  }
  std::optional<talvex::store::SenderKeyInfo> info(const TestGroup& g) {
    return ok(client->Store->SenderKeyStore->GetSenderKeyInfo(ctx, g.id));
  }
  static std::vector<ServiceID> recipients(const talvex::types::GroupMessageSendResult& r) {
    std::vector<ServiceID> out;
    for (const auto& s : r.SuccessfullySentTo) out.push_back(s.Recipient);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<ServiceID> others() const {
    std::vector<ServiceID> out = {NewACIServiceID(alice->aci()), NewACIServiceID(carol->aci())};
    std::sort(out.begin(), out.end());
    return out;
  }
  // What a member read of a group message: the distribution messages and the texts.
  struct Read {
    size_t distributions = 0;
    std::vector<std::string> texts;
  };
  Read read(TestPeer& p, const TestGroup& g) {
    Read out;
    for (const auto& r : got(p)) {
      EXPECT_TRUE(r.sealed);
      EXPECT_EQ(r.groupId, Bytes(g.id.begin(), g.id.end()));
      if (!r.content) continue;
      if (r.content->has_senderkeydistributionmessage()) ++out.distributions;
      if (r.content->has_datamessage()) out.texts.push_back(r.content->datamessage().body());
    }
    return out;
  }
};


}  // namespace clienttest
