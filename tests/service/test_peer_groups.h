// Groups of a test peer on the test network's group server, made with the protocol binding the way
// a phone makes them: the peer draws the master key, encrypts the title, adds each member with a
// presentation of that member's expiring profile key credential (issued by the network for the
// member's profile key), authorizes with its own daily auth credential, and sends the group's
// messages to each member one by one, marked with the group's context.
//
//   PeerGroups groups(net, *alice);
//   auto g = groups.create("Les amis", {{bob->aci(), bob->profileKey()}}).value();
//   groups.setTitle(g, "Les vrais amis");
//   groups.addMember(g, {carol->aci(), carol->profileKey()});
//   groups.send(g, textMessage("salut", ts));        // to every member but alice
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "sardeq/zkgroup.h"
#include "signalpb/Groups.pb.h"
#include "signalpb/SignalService.pb.h"
#include "test_peer.h"
#include "testnet.h"

namespace brimsel::testnet {

struct GroupMemberSpec {
  UUID aci;
  Bytes profileKey;  // 32 bytes
  signalgroups::Member::Role role = signalgroups::Member::DEFAULT;
};

// A group as its creator keeps it.
struct PeerGroup {
  sardeq::GroupMasterKey masterKey{};
  std::string id;  // standard base64 of the 32-byte identifier
  sardeq::GroupSecretParams params{};
  Bytes publicParams;             // 97 bytes
  signalgroups::Group state;      // the encrypted state the server holds
  std::vector<UUID> members;      // full members, in order

  uint32_t revision() const { return state.version(); }
  std::string serializedMasterKey() const;
  // The context a message of this group carries.
  signalservice::GroupContextV2 context() const;
};

class PeerGroups {
 public:
  PeerGroups(TestNet& net, TestPeer& peer) : net_(net), peer_(peer) {}

  // A new group with the peer as administrator and the given members; a random master key when
  // none is given.
  Result<PeerGroup> create(const std::string& title, const std::vector<GroupMemberSpec>& members,
                           std::optional<sardeq::GroupMasterKey> masterKey = std::nullopt);
  // The group of a master key as a member reads it from the group server (with its own auth
  // credential): its state and its full members.
  Result<PeerGroup> open(const sardeq::GroupMasterKey& masterKey);
  // The group's title, decrypted from its state.
  Result<std::string> title(const PeerGroup& group);
  Error setTitle(PeerGroup& group, const std::string& title);
  // Puts the picture on CDN 0 (a group attribute blob encrypted under the group's parameters) and
  // names it in the group's next revision; its path on the CDN.
  Result<std::string> setAvatar(PeerGroup& group, ByteView image);
  Error addMember(PeerGroup& group, const GroupMemberSpec& member);
  // Sends the content (its data or edit message marked with the group's context) to every full
  // member but the peer itself.
  Error send(const PeerGroup& group, signalservice::Content content);

  // The "Authorization" value of a group request of this peer for the group.
  Result<std::string> authorization(const PeerGroup& group);
  // A presentation of a member's expiring profile key credential for the group.
  Result<Bytes> memberPresentation(const PeerGroup& group, const GroupMemberSpec& member);
  // The encrypted title of a group (a title blob under its parameters).
  Result<Bytes> encryptTitle(const PeerGroup& group, const std::string& title);
  // An attribute blob encrypted under the group's parameters.
  Result<Bytes> encryptBlob(const PeerGroup& group, const signalgroups::GroupAttributeBlob& blob);

 private:
  Error submit(PeerGroup& group, signalgroups::Group next);

  TestNet& net_;
  TestPeer& peer_;
};

}  // namespace brimsel::testnet
