// Group pictures: a peer's group picture on CDN 0, fetched with the device's credentials and opened
// with the group's master key, and the failures of the fetch and of the opening. The client runs
// as a linked device of bob; alice makes the groups.
#include "talvex/group_avatar.h"
#include "talvex/groups.h"
#include "test_peer_groups.h"
#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using brimsel::testnet::PeerGroup;
using brimsel::testnet::PeerGroups;

const Bytes kPicture = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2, 3};

class GroupAvatars : public TestNetDevice {
 protected:
  PeerGroups groups{net, *alice};
  PeerGroup group() { return ok(groups.create("Photo", {{bob->aci(), bob->profileKey()}})); }
};

TEST_F(GroupAvatars, APeersGroupPictureIsFetchedWithTheDeviceCredentialsAndOpenedWithTheMasterKey) {
  PeerGroup g = group();
  const std::string path = ok(groups.setAvatar(g, kPicture));
  auto [c, statuses] = run(rec);
  EXPECT_EQ(ok(c->DownloadGroupAvatar(ctx, path, g.serializedMasterKey())), kPicture);

  const std::string basic = "Basic " + brimsel::base64Encode(brimsel::view(linked.username() + ":" + linked.password));
  size_t seen = 0;
  for (const auto& r : net.cdn(0).httpRequests()) {
    if (r.path != "/" + path) continue;
    ++seen;
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers.get("Authorization"), basic);
  }
  EXPECT_EQ(seen, 1u);
}

TEST_F(GroupAvatars, FailuresNameTheirCauseAndABlobOfAnotherAttributeHoldsNoPicture) {
  PeerGroup g = group();
  PeerGroup other = group();
  signalgroups::GroupAttributeBlob title;
  title.set_title("Photo");
  signalgroups::GroupAttributeBlob picture;
  picture.set_avatar(std::string(kPicture.begin(), kPicture.end()));
  net.putCDNFile(0, "/groups/title", ok(groups.encryptBlob(g, title)));
  net.putCDNFile(0, "/groups/other", ok(groups.encryptBlob(other, picture)));
  net.putCDNFile(0, "/groups/short", Bytes(10, 1));
  auto [c, statuses] = run(rec);

  struct Case {
    const char* path;
    std::string error;  // the start of the error; empty: no bytes and no error
  } cases[] = {
      {"groups/absent", "unexpected response status: 404 Not Found"},
      {"groups/other", "failed to decrypt avatar: "},
      {"groups/short", "failed to decrypt avatar: "},
      {"groups/title", ""},
  };
  for (const auto& tc : cases) {
    auto r = c->DownloadGroupAvatar(ctx, tc.path, g.serializedMasterKey());
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << tc.path << ": " << r.error().message();
      EXPECT_TRUE(r->empty()) << tc.path;
    } else {
      ASSERT_FALSE(r) << tc.path;
      EXPECT_TRUE(r.error().message().starts_with(tc.error)) << tc.path << ": " << r.error().message();
    }
  }
  // Opening alone: the picture of the group's own blob, nothing from another attribute.
  EXPECT_EQ(ok(talvex::decryptGroupAvatar(ok(groups.encryptBlob(g, picture)), g.serializedMasterKey())), kPicture);
  EXPECT_FALSE(talvex::decryptGroupAvatar(ok(groups.encryptBlob(g, picture)), other.serializedMasterKey()));
}

}  // namespace
}  // namespace clienttest
