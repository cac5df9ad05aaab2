// brimsel-signal against the test network: the pictures of conversations and of the account reach
// the host as files. A contact's picture from the phone's contact sync, a person's Signal profile
// picture and a group's picture are announced with "avatar" for their conversations, a group
// without a picture gets a mosaic of its members' pictures ("avatars_groupe"), the author of a
// group message gets their photo ("sender_avatar"), the account's own profile picture comes with
// "avatar_moi", and a picture the CDN refuses is asked for once, not at every list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "signal_fixture.h"
#include "test_peer.h"
#include "test_peer_groups.h"

namespace brimsel::testing {
namespace {

using testnet::GroupMemberSpec;
using testnet::PeerGroup;
using testnet::PeerGroups;
using testnet::PlainProfile;
using testnet::SyncContact;
using testnet::TestPeer;
using testnet::UUID;

// Pictures whose type the program tells from their bytes.
Bytes pngPicture(uint8_t tag) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(tag + i));
  return b;
}
Bytes jpegPicture(uint8_t tag) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(tag ^ i));
  return b;
}

Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SignalAvatarsE2E : public SignalE2E {
 protected:
  uint64_t ts = 1'760'000'000'000;

  void SetUp() override {
    SignalE2E::SetUp();
    env["BRIMSEL_DEBUG"] = "1";
  }
  void TearDown() override {
    if (bridge) stop();
  }
  void startLinked() {
    start();
    pair();
  }
  std::string avatarDir() const { return tmp.path("data") + "/media/avatars"; }
  // A text from a peer to the account, delivered to the program.
  void say(TestPeer& peer, const std::string& text) {
    auto sent = ok(peer.send(phone->aci(), testnet::textMessage(text, ++ts)));
    ASSERT_EQ(sent.status, 200u) << sent.body;
    ASSERT_TRUE(net.awaitDrained(linked(), 30s)) << "the message was not acknowledged";
  }
  // Asks for the list every few seconds and hands every event to `seen` until `done` (or the time
  // is out); whether it was done.
  bool whileListing(const std::function<void(const json&)>& seen, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      bridge->send(R"({"cmd":"conversations"})");
      // The pictures of one list come after it; read a while before the next list.
      const auto pass = std::min(end, std::chrono::steady_clock::now() + 3s);
      while (!done() && std::chrono::steady_clock::now() < pass) {
        auto ev = bridge->readEvent(left(pass));
        if (!ev) break;
        seen(*ev);
      }
    }
    return done();
  }
  // Lists until an "avatar" event names each of these conversations; their paths by conversation.
  std::map<std::string, std::string> awaitAvatars(std::set<std::string> convs) {
    std::map<std::string, std::string> paths;
    whileListing(
        [&](const json& ev) {
          if (ev["ev"] == "avatar" && convs.contains(ev["conv"])) paths[ev["conv"]] = ev["path"];
        },
        [&] { return paths.size() == convs.size(); });
    return paths;
  }
  // The phone's contact sync with this person, their picture attached (PNG).
  void syncContact(const TestPeer& p, const std::string& name, const Bytes& picture) {
    ASSERT_FALSE(phone->sendContactSync(
        {{.aci = p.aci(), .number = p.e164(), .name = name, .avatar = picture, .avatarType = "image/png"}}));
    ASSERT_TRUE(net.awaitDrained(linked(), 30s)) << "the contact sync was not acknowledged";
  }
  GroupMemberSpec account() const { return {phone->aci(), phone->account().profileKey}; }
  static GroupMemberSpec member(const TestPeer& p) { return {p.aci(), p.profileKey()}; }
};

TEST_F(SignalAvatarsE2E, TheContactSyncPictureAndAPersonsProfilePictureAreAnnouncedAsFiles) {
  auto alice = ok(TestPeer::create(net));
  auto bruno = ok(TestPeer::create(net));
  const Bytes alicePicture = pngPicture(1);
  const Bytes brunoPicture = jpegPicture(7);
  // Alice's profile has a picture too: the phone's picture of her wins.
  ASSERT_FALSE(net.publishProfile(alice->aci(), alice->profileKey(),
                                  PlainProfile{"Alice", "", "", "", jpegPicture(99)}));
  ASSERT_FALSE(net.publishProfile(bruno->aci(), bruno->profileKey(), PlainProfile{"Bruno", "", "", "", brunoPicture}));
  startLinked();

  syncContact(*alice, "Alice Martin", alicePicture);
  say(*alice, "coucou");
  say(*bruno, "bonjour");

  const std::string a = alice->aci().String(), b = bruno->aci().String();
  auto paths = awaitAvatars({a, b});
  ASSERT_TRUE(paths.contains(a)) << bridge->log().substr(0, 6000);
  ASSERT_TRUE(paths.contains(b)) << bridge->log().substr(0, 6000);
  for (const auto& [conv, path] : paths) {
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(avatarDir())) << path;
  }
  EXPECT_EQ(std::filesystem::path(paths[a]).extension(), ".png");
  EXPECT_EQ(fileBytes(paths[a]), alicePicture);
  EXPECT_EQ(std::filesystem::path(paths[b]).extension(), ".jpg");
  EXPECT_EQ(fileBytes(paths[b]), brunoPicture);
  // One file per picture: Alice's profile picture was never fetched.
  size_t files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(avatarDir())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(SignalAvatarsE2E, TheAccountsOwnProfilePictureIsAnnounced) {
  const Bytes mine = pngPicture(42);
  ASSERT_FALSE(phone->publishProfile(PlainProfile{"Zoé", "Lefèvre", "", "", mine}));
  startLinked();
  auto ev = bridge->waitEvent("avatar_moi", 30s);
  ASSERT_TRUE(ev) << bridge->log().substr(0, 6000);
  EXPECT_EQ((*ev)["service"], "signal");
  const std::string path = (*ev)["path"];
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(avatarDir())) << path;
  EXPECT_EQ(fileBytes(path), mine);
}

TEST_F(SignalAvatarsE2E, APictureTheCdnRefusesIsFetchedOnceNotAtEveryList) {
  auto carla = ok(TestPeer::create(net));
  ASSERT_FALSE(net.publishProfile(carla->aci(), carla->profileKey(), PlainProfile{"Carla", "", "", "", pngPicture(3)}));
  // CDN 0 refuses every profile picture, and counts the attempts.
  auto refused = std::make_shared<std::atomic<int>>(0);
  net.cdn(0).handleHTTPPrefix("GET", "/profiles/", [refused](const fakeservice::HTTPRequestInfo&) {
    ++*refused;
    return fakeservice::HTTPReply{403, {}, "forbidden"};
  });
  startLinked();
  say(*carla, "salut");

  // Wait for the profile (with its picture's path) to be known, then for one refused fetch.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (*refused == 0 && std::chrono::steady_clock::now() < end) {
    bridge->send(R"({"cmd":"conversations"})");
    bridge->waitEvent("conversations", left(end));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(*refused, 1) << bridge->log().substr(0, 6000);

  // Many more lists, each asking for Carla's picture: every one is answered by the failure.
  const std::string failure = "fil=" + carla->aci().String();
  const size_t before = logCount(failure);
  for (int i = 0; i < 5; ++i) {
    bridge->send(R"({"cmd":"conversations"})");
    ASSERT_TRUE(bridge->waitEvent("conversations", kWait));
  }
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (logCount(failure) < before + 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GE(logCount(failure), before + 5) << bridge->log().substr(0, 6000);
  EXPECT_EQ(*refused, 1);
}

TEST_F(SignalAvatarsE2E, AGroupsPictureIsAnnouncedAndAGroupWithoutOneGetsAMosaicOfItsMembers) {
  auto alice = ok(TestPeer::create(net));
  auto bruno = ok(TestPeer::create(net));
  const Bytes alicePicture = pngPicture(11);
  const Bytes groupPicture = jpegPicture(22);
  startLinked();
  syncContact(*alice, "Alice Martin", alicePicture);

  // Alice makes two groups with the account and Bruno: one with a picture, one without.
  PeerGroups groups(net, *alice);
  PeerGroup photo = ok(groups.create("Photo", {account(), member(*bruno)}));
  ok(groups.setAvatar(photo, groupPicture));
  PeerGroup plain = ok(groups.create("Sans photo", {account(), member(*bruno)}));
  ASSERT_FALSE(groups.send(photo, testnet::textMessage("voici notre photo", ++ts)));
  ASSERT_FALSE(groups.send(plain, testnet::textMessage("pas de photo ici", ++ts)));
  ASSERT_TRUE(net.awaitDrained(linked(), 30s));

  std::optional<std::string> photoPath;
  std::optional<json> mosaic;
  bool photoMosaic = false;
  whileListing(
      [&](const json& ev) {
        if (ev["ev"] == "avatar" && ev["conv"] == photo.id) photoPath = ev["path"];
        if (ev["ev"] == "avatars_groupe" && ev["conv"] == plain.id) mosaic = ev["members"];
        if (ev["ev"] == "avatars_groupe" && ev["conv"] == photo.id) photoMosaic = true;
      },
      [&] { return photoPath && mosaic; });
  ASSERT_TRUE(photoPath) << "no picture for the group that has one\n" << bridge->log().substr(0, 6000);
  EXPECT_EQ(std::filesystem::path(*photoPath).parent_path(), std::filesystem::path(avatarDir()));
  EXPECT_EQ(std::filesystem::path(*photoPath).extension(), ".jpg");
  EXPECT_EQ(fileBytes(*photoPath), groupPicture);
  EXPECT_FALSE(photoMosaic) << "a group with its own picture got a mosaic";

  // The mosaic: Alice, who has a picture, first; then Bruno without one; never the account.
  ASSERT_TRUE(mosaic) << "no mosaic for the group without a picture";
  ASSERT_EQ(mosaic->size(), 2u) << mosaic->dump();
  EXPECT_EQ((*mosaic)[0]["name"], "Alice Martin");
  EXPECT_EQ(fileBytes((*mosaic)[0]["path"]), alicePicture);
  EXPECT_EQ((*mosaic)[1].value("path", ""), "") << mosaic->dump();
}

TEST_F(SignalAvatarsE2E, TheAuthorOfAGroupMessageGetsTheirPhoto) {
  auto alice = ok(TestPeer::create(net));
  auto bruno = ok(TestPeer::create(net));
  const Bytes brunoPicture = jpegPicture(33);
  ASSERT_FALSE(net.publishProfile(bruno->aci(), bruno->profileKey(), PlainProfile{"Bruno", "Petit", "", "", brunoPicture}));
  startLinked();

  PeerGroups groups(net, *alice);
  PeerGroup g = ok(groups.create("Auteurs", {account(), member(*bruno)}));
  PeerGroups fromBruno(net, *bruno);
  ASSERT_FALSE(fromBruno.send(g, testnet::textMessage("c'est Bruno", ++ts)));
  ASSERT_TRUE(net.awaitDrained(linked(), 30s));

  // The host shows the group's history; Bruno's photo comes after, though his message was shown
  // (and he was noted) before his profile was read.
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::optional<json> photo;
  bool shown = false;
  while (!(photo && shown) && std::chrono::steady_clock::now() < end) {
    bridge->send(json{{"cmd", "messages"}, {"conv", g.id}, {"count", 50}}.dump());
    const auto pass = std::min(end, std::chrono::steady_clock::now() + 3s);
    while (!(photo && shown) && std::chrono::steady_clock::now() < pass) {
      auto ev = bridge->readEvent(left(pass));
      if (!ev) break;
      if ((*ev)["ev"] == "messages" && (*ev)["conv"] == g.id) {
        for (const auto& m : (*ev)["items"]) shown = shown || m["text"] == "c'est Bruno";
      }
      if ((*ev)["ev"] == "sender_avatar") photo = *ev;
    }
  }
  EXPECT_TRUE(shown) << "the group message did not reach the history";
  ASSERT_TRUE(photo) << bridge->log().substr(0, 6000);
  EXPECT_EQ((*photo)["id"], bruno->aci().String());
  EXPECT_EQ((*photo)["service"], "signal");
  EXPECT_EQ(fileBytes((*photo)["path"]), brunoPicture);
}

}  // namespace
}  // namespace brimsel::testing
