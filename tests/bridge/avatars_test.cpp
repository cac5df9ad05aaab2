// Conversation pictures and group mosaics, and author photos, against a fake client and a
// virtual clock.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "bridge/auteurs.h"
#include "bridge/avatars.h"
#include "bridge/dirs.h"
#include "orvane_fixture.h"

namespace brimsel::bridge::testing {
namespace {

const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const std::string kGroup = std::string(43, 'g') + "=";

Bytes png(uint8_t tag) {
  Bytes b = kPng;
  b.push_back(tag);
  return b;
}

// Sets a file's modification time.
void touch(const std::string& path, WallTime at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

size_t filesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class AvatarsTest : public OrvaneTest {
 protected:
  void SetUp() override {
    OrvaneTest::SetUp();
    fetches_ = installAvatarHooks(*o_);
    storeDevice(deviceData(kAlice));
    client_ = startConnected();
  }
  // Bob's profile carries a picture at that path.
  void bobHasPicture(const std::string& path, Bytes image) {
    talvex::types::Recipient r;
    r.ACI = kBob;
    r.Profile.AvatarPath = path;
    r.Profile.Key = Bytes(32, 7);
    std::lock_guard lock(client_->mutex());
    client_->recipients[kBob] = r;
    client_->avatarFiles[path] = std::move(image);
  }
  std::vector<json> pictures() { return named("avatar"); }

  std::shared_ptr<AvatarFetches> fetches_;
  std::shared_ptr<FakeClient> client_;
};

TEST_F(AvatarsTest, ProfilePicturesAreKeptADayAndContactPicturesWinAtAnyAge) {
  const std::string bob = kBob.String();
  bobHasPicture("profiles/bob", png(1));
  avatars(*o_, *fetches_, {bob});
  ASSERT_EQ(pictures().size(), 1u);
  const std::string first = pictures()[0]["path"];
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(avatarDir()));
  EXPECT_EQ(fs::path(first).extension(), ".png");
  EXPECT_EQ(client_->avatarDownloads.load(), 1);

  // 23 hours old: answered from disk.
  touch(first, clock_->now() - std::chrono::hours(23));
  avatars(*o_, *fetches_, {bob});
  EXPECT_EQ(client_->avatarDownloads.load(), 1);
  EXPECT_EQ(pictures().back()["path"], first);

  // 25 hours old: fetched again, and the old file replaced by the new one.
  touch(first, clock_->now() - std::chrono::hours(25));
  bobHasPicture("profiles/bob", png(2));
  avatars(*o_, *fetches_, {bob});
  EXPECT_EQ(client_->avatarDownloads.load(), 2);
  EXPECT_EQ(filesIn(avatarDir()), 1u);
  std::ifstream in(pictures().back()["path"].get<std::string>(), std::ios::binary);
  const Bytes now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, png(2));

  // The phone's contact picture wins, however old, over a fresher profile picture.
  auto contact = saveAvatarPath("contact:" + bob, png(3));
  ASSERT_TRUE(contact);
  touch(*contact, clock_->now() - std::chrono::hours(24 * 400));
  avatars(*o_, *fetches_, {bob});
  EXPECT_EQ(pictures().back()["path"], *contact);
  EXPECT_EQ(photoConnue(bob), *contact);
  EXPECT_EQ(photosConnues()(bob), *contact);  // the lookup of many from one directory reading
  EXPECT_EQ(photosConnues()("nobody"), "");
  EXPECT_EQ(client_->avatarDownloads.load(), 2);
}

TEST_F(AvatarsTest, OnlyPeopleByACIAndGroupsWithAPictureAreAsked) {
  bobHasPicture("profiles/bob", png(1));
  {
    std::lock_guard lock(o_->mu);
    convState g;
    g.Group = true;
    g.Avatar = "groups/pic";
    o_->convs[kGroup] = g;
    convState bare;
    bare.Group = true;
    o_->convs[std::string(43, 'h') + "="] = bare;
  }
  {
    std::lock_guard lock(client_->mutex());
    client_->masterKeys[kGroup] = "master";
    client_->avatarFiles["groups/pic"] = png(9);
  }
  avatars(*o_, *fetches_,
          {"PNI:" + kBob.String(), kGroup, std::string(43, 'h') + "=", "not-an-id", kBob.String()});
  const auto got = pictures();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["conv"], kGroup);
  EXPECT_EQ(got[1]["conv"], kBob.String());
  EXPECT_TRUE(surDisque(got[0]["path"]));
}

TEST_F(AvatarsTest, AFailedFetchWaitsBeforeItIsTriedAgain) {
  talvex::types::Recipient r;
  r.ACI = kBob;
  r.Profile.AvatarPath = "profiles/missing";
  {
    std::lock_guard lock(client_->mutex());
    client_->recipients[kBob] = r;
  }
  // The list asks for its pictures every few seconds: the failure is not fetched each time.
  for (int i = 0; i < 5; ++i) {
    avatars(*o_, *fetches_, {kBob.String()});
    clock_->advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(client_->avatarDownloads.load(), 1);
  EXPECT_TRUE(pictures().empty());
  clock_->advance(kAvatarRetryWait);
  avatars(*o_, *fetches_, {kBob.String()});
  EXPECT_EQ(client_->avatarDownloads.load(), 2);
}

TEST_F(AvatarsTest, APictureNamedLaterIsFetchedAtTheNextAskWithoutWaiting) {
  // Bob's profile is not fetched yet: no picture known, nothing downloaded.
  {
    talvex::types::Recipient r;
    r.ACI = kBob;
    std::lock_guard lock(client_->mutex());
    client_->recipients[kBob] = r;
  }
  avatars(*o_, *fetches_, {kBob.String()});
  EXPECT_TRUE(pictures().empty());
  EXPECT_EQ(client_->avatarDownloads.load(), 0);

  // Two seconds later the profile names a picture that cannot be fetched: it is tried at once.
  clock_->advance(std::chrono::seconds(2));
  {
    std::lock_guard lock(client_->mutex());
    client_->recipients[kBob].Profile.AvatarPath = "profiles/gone";  // not on the CDN
  }
  avatars(*o_, *fetches_, {kBob.String()});
  EXPECT_EQ(client_->avatarDownloads.load(), 1);
  EXPECT_TRUE(pictures().empty());

  // Bob sets a new picture: the old failure does not hold it back.
  clock_->advance(std::chrono::seconds(2));
  bobHasPicture("profiles/new", png(4));
  avatars(*o_, *fetches_, {kBob.String()});
  EXPECT_EQ(client_->avatarDownloads.load(), 2);
  ASSERT_EQ(pictures().size(), 1u);
  EXPECT_TRUE(surDisque(pictures()[0]["path"]));
}

TEST_F(AvatarsTest, OneFetchAtATimePerPicture) {
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  auto slow = [&]() -> Result<std::string> {
    ++inside;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string("p");
  };
  std::thread first([&] { EXPECT_TRUE(fetches_->once("profil:x", slow)); });
  ASSERT_TRUE(waitUntil([&] { return inside.load() == 1; }));
  EXPECT_FALSE(fetches_->once("profil:x", slow));  // the same picture: not fetched twice
  release = true;
  first.join();
  EXPECT_EQ(inside.load(), 1);
  EXPECT_TRUE(fetches_->once("profil:x", slow));
}

TEST_F(AvatarsTest, MosaicsListPicturedMembersFirstAndAtMostFour) {
  const std::string me = kAlice.String();
  std::vector<std::string> members = {me};
  for (int i = 1; i <= 6; ++i) members.push_back("0b0c8b2c-0000-4a4a-9c1c-2f0d8e11000" + std::to_string(i));
  auto pictured = [&](const std::string& m) {
    return m.ends_with("5") || m.ends_with("6") ? std::string("/p/" + m) : std::string();
  };
  auto isMe = [&](const std::string& m) { return m == me; };

  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"six others: the pictured two, then the first two others", members,
       {members[5], members[6], members[1], members[2]}},
      {"repeats and empty ids are left out", {members[1], "", members[1], members[5]}, {members[5], members[1]}},
      {"the account itself never", {me, members[1]}, {members[1]}},
  };
  for (const auto& c : cases) EXPECT_EQ(choisirMosaique(c.members, isMe, pictured), c.want) << c.name;

  // Through the bridge: with nobody pictured, no mosaic; one member pictured, listed first.
  {
    std::lock_guard lock(o_->mu);
    convState g;
    g.Group = true;
    g.Members = {me, members[1], members[2], members[3]};
    o_->convs[kGroup] = g;
    o_->me = kAlice;
    o_->contacts[members[3]].Name = "Chloé";
  }
  mosaiques(*o_, {kGroup});
  EXPECT_EQ(count("avatars_groupe"), 0u);
  auto pic = saveAvatarPath("profil:" + members[3], png(4));
  ASSERT_TRUE(pic);
  mosaiques(*o_, {kGroup});
  auto got = named("avatars_groupe");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["conv"], kGroup);
  ASSERT_EQ(got[0]["members"].size(), 3u);
  EXPECT_EQ(got[0]["members"][0], (json{{"color", ""}, {"name", "Chloé"}, {"path", *pic}}));
  EXPECT_EQ(got[0]["members"][1]["path"], "");

  // A group with a picture of its own never gets a mosaic, even when its picture fails.
  {
    std::lock_guard lock(o_->mu);
    o_->convs[kGroup].Avatar = "groups/unreachable";
  }
  mosaiques(*o_, {kGroup});
  EXPECT_EQ(count("avatars_groupe"), 1u);
}

TEST_F(AvatarsTest, TheOwnPictureIsAnnouncedAsAvatarMoi) {
  talvex::types::Recipient me;
  me.ACI = kAlice;
  me.Profile.AvatarPath = "profiles/me";
  {
    std::lock_guard lock(client_->mutex());
    client_->recipients[kAlice] = me;
    client_->avatarFiles["profiles/me"] = png(5);
  }
  myAvatarDownload(*o_, *fetches_, o_->ctx, client_);
  auto got = named("avatar_moi");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["service"], "signal");
  EXPECT_TRUE(surDisque(got[0]["path"]));
}

// ---- author photos ----

TEST_F(AvatarsTest, AnAuthorWhoseProfileWasNeverReadIsNotTakenForAPersonWithoutPicture) {
  const std::string bob = kBob.String();
  const UUID kCarol = uuidOf("0b0c8b2c-3333-4a4a-9c1c-2f0d8e110003");
  talvex::types::Recipient unread;
  unread.ACI = kBob;
  {
    std::lock_guard lock(client_->mutex());
    client_->recipients[kBob] = unread;
    client_->contactsByACI[kBob] = unread;  // the profile cannot be read now
  }
  auto r = photoAuteur(*o_, *fetches_, o_->ctx, client_, bob);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrProfilInconnu));
  EXPECT_FALSE(refusSignal(r.error()));  // a passing failure: tried again when noted again

  // Read now, the profile names a picture: it is fetched.
  bobHasPicture("profiles/bob", png(6));
  {
    std::lock_guard lock(client_->mutex());
    client_->recipients[kBob].Profile.FetchedAt = 1;
    client_->contactsByACI[kBob] = client_->recipients[kBob];
  }
  r = photoAuteur(*o_, *fetches_, o_->ctx, client_, bob);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(surDisque(*r));

  // Carol's read profile has no picture: no path, and no error.
  talvex::types::Recipient carol;
  carol.ACI = kCarol;
  carol.Profile.AvatarPath = "clear";
  carol.Profile.FetchedAt = 1;
  {
    std::lock_guard lock(client_->mutex());
    client_->recipients[kCarol] = carol;
    client_->contactsByACI[kCarol] = carol;
  }
  r = photoAuteur(*o_, *fetches_, o_->ctx, client_, kCarol.String());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");
}

TEST_F(AvatarsTest, AnAuthorWhoseProfileCannotBeReadCostsOneFetchUntilTheWaitIsOver) {
  const std::string bob = kBob.String();
  talvex::types::Recipient unread;  // no profile key: the profile cannot be read
  unread.ACI = kBob;
  {
    std::lock_guard lock(client_->mutex());
    client_->recipients[kBob] = unread;
    client_->contactsByACI[kBob] = unread;
  }
  const std::string file = joinPath(sgDir(), "auteurs.json");
  std::vector<std::string> shown;
  auto make = [&] {
    return std::make_shared<PhotosAuteurs>(
        file,
        [&](const Context& ctx, const std::string& id) { return photoAuteur(*o_, *fetches_, ctx, client_, id); },
        [] { return true; }, clock_, [&](const std::string& id, const std::string&) { shown.push_back(id); });
  };
  auto photos = make();
  auto lookups = [&] { return client_->calls().contactLookups.size(); };

  // Bob writes message after message; each one shown notes him and the worker takes him.
  for (int i = 0; i < 50; ++i) {
    photos->noter(bob);
    ASSERT_FALSE(photos->traiter(o_->ctx, bob));
    clock_->advance(kAuteursEcart);
  }
  EXPECT_EQ(lookups(), 1u);
  EXPECT_EQ(photos->etat().compte, 1);
  EXPECT_TRUE(shown.empty());
  // The wait holds across a restart.
  auto next = make();
  ASSERT_FALSE(next->traiter(o_->ctx, bob));
  EXPECT_EQ(lookups(), 1u);

  // His key arrives and the profile can be read; once the wait is over, his picture is fetched.
  bobHasPicture("profiles/bob", png(9));
  {
    std::lock_guard lock(client_->mutex());
    client_->recipients[kBob].Profile.FetchedAt = 1;
    client_->contactsByACI[kBob] = client_->recipients[kBob];
  }
  clock_->advance(kAuteursAttenteProfil);
  next->noter(bob);
  ASSERT_FALSE(next->traiter(o_->ctx, bob));
  EXPECT_EQ(client_->avatarDownloads.load(), 1);
  ASSERT_EQ(shown, std::vector<std::string>{bob});
  EXPECT_TRUE(surDisque(next->etat().gens.at(bob).path));
}

TEST(RefusSignal, TellsRefusalsFromPassingFailures) {
  struct Case {
    Error err;
    bool refusal;
  };
  const std::vector<Case> cases = {
      {newError("avatar : non-200 status code (429)"), true},
      {newError("RATE LIMITED by the service"), true},
      {newError("rate-limit"), true},
      {newError("status 404"), true},
      {newError("status 4290"), false},
      {newError("id 14291"), false},
      {newError("rate\nlimit"), false},
      {Error(ErrPasConnecte), false},
      {wrap("avatar", Error(ErrDeadlineExceeded)), false},
      {wrap("429", Error(ErrDeadlineExceeded)), false},
      {newError("connection reset"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(refusSignal(c.err), c.refusal) << c.err.message();
}

class AuteursTest : public ::testing::Test {
 protected:
  std::shared_ptr<PhotosAuteurs> make(std::function<Result<std::string>(const std::string&)> load,
                                      bool* online = nullptr) {
    return std::make_shared<PhotosAuteurs>(
        file_.string(),
        [this, load](const Context&, const std::string& id) {
          std::lock_guard lock(mu_);
          starts_.push_back(clock_->now());
          return load(id);
        },
        [online] { return online ? *online : true; }, clock_,
        [this](const std::string& id, const std::string& path) {
          std::lock_guard lock(mu_);
          shown_.emplace_back(id, path);
        });
  }
  size_t starts() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }

  fs::path dir_ = fs::temp_directory_path() / ("brimsel-auteurs-" + std::to_string(::getpid()));
  fs::path file_ = dir_ / "auteurs.json";
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::mutex mu_;
  std::vector<WallTime> starts_;
  std::vector<std::pair<std::string, std::string>> shown_;

  void SetUp() override { fs::remove_all(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(AuteursTest, OneTryAPersonADayRememberedAcrossRunsAndAnnouncedFromTheState) {
  fs::create_directories(dir_);
  const std::string pic = (dir_ / "bob.png").string();
  std::ofstream(pic) << "image";
  auto photos = make([&](const std::string& id) -> Result<std::string> {
    if (id == "bob") return pic;
    if (id == "carol") return std::string();  // no picture
    return std::unexpected(newError("avatar : 403"));
  });
  Context ctx;
  for (const char* id : {"bob", "carol", "dan"}) {
    EXPECT_FALSE(photos->traiter(ctx, id));
    clock_->advance(kAuteursEcart);
  }
  const auto etat = photos->etat();
  EXPECT_EQ(etat.compte, 3);
  EXPECT_EQ(etat.gens.at("bob").path, pic);
  EXPECT_EQ(etat.gens.at("carol").path, "");
  EXPECT_FALSE(etat.gens.at("carol").refus);
  EXPECT_TRUE(etat.gens.at("dan").refus);
  ASSERT_EQ(shown_.size(), 1u);
  // Each person once a day, refusals included.
  EXPECT_FALSE(photos->traiter(ctx, "dan"));
  EXPECT_EQ(starts(), 3u);

  // The next run announces Bob from the state at his first message and does not fetch him.
  auto next = make([&](const std::string&) -> Result<std::string> { return pic; });
  next->noter("bob");
  EXPECT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_.back(), std::make_pair(std::string("bob"), pic));
  EXPECT_FALSE(next->traiter(ctx, "bob"));
  EXPECT_EQ(starts(), 3u);
}

TEST_F(AuteursTest, FetchesStartSixSecondsApartWithinTheDailyQuota) {
  auto photos = make([](const std::string&) -> Result<std::string> {
    return std::unexpected(newError("connection reset"));  // passing: no entry, counted
  });
  Context ctx;
  EXPECT_FALSE(photos->traiter(ctx, "p0"));
  std::thread second([&] { EXPECT_FALSE(photos->traiter(ctx, "p1")); });
  ASSERT_TRUE(waitUntil([&] { return clock_->waiters() > 0; }));
  EXPECT_EQ(starts(), 1u);
  clock_->advance(std::chrono::seconds(6));
  second.join();
  ASSERT_EQ(starts(), 2u);
  EXPECT_EQ(starts_[1] - starts_[0], std::chrono::seconds(6));

  for (int i = 2; i < 250; ++i) {
    clock_->advance(std::chrono::seconds(6));
    EXPECT_FALSE(photos->traiter(ctx, "p" + std::to_string(i)));
  }
  EXPECT_EQ(starts(), size_t(kAuteursParJour));
  EXPECT_EQ(photos->etat().compte, kAuteursParJour);
  EXPECT_TRUE(photos->etat().gens.empty());
  // The next day the counter starts again.
  clock_->advance(std::chrono::hours(24));
  EXPECT_FALSE(photos->traiter(ctx, "p0"));
  EXPECT_EQ(photos->etat().compte, 1);
}

TEST_F(AuteursTest, OfflineNothingIsFetchedOrCounted) {
  bool online = false;
  auto photos = make([](const std::string&) -> Result<std::string> { return std::string(); }, &online);
  Context ctx;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(photos->traiter(ctx, "p" + std::to_string(i)));
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(photos->etat().compte, 0);
  online = true;
  EXPECT_FALSE(photos->traiter(ctx, "p0"));
  EXPECT_EQ(photos->etat().compte, 1);
}

// The bridge notes an author with its lock held (a group message shown), and "can a fetch be
// made" takes that lock: the worker asks without its own lock, or a message shown while it asks
// waits for it for good, and with it every command and event of the bridge.
TEST_F(AuteursTest, AnAuthorIsNotedWhileTheWorkerWaitsForTheBridgeToSayWhetherItCanFetch) {
  std::mutex bridge;  // the bridge's lock
  std::atomic<bool> asking{false};
  auto photos = std::make_shared<PhotosAuteurs>(
      "",
      [this](const Context&, const std::string&) -> Result<std::string> {
        std::lock_guard lock(mu_);
        starts_.push_back(clock_->now());
        return std::string();
      },
      [&] {
        asking = true;
        std::lock_guard lock(bridge);
        return true;
      },
      clock_, [](const std::string&, const std::string&) {});
  Context ctx;
  std::atomic<bool> noted{false};
  bool notedWhileAsking = false;
  std::unique_lock held(bridge);  // a group message is being shown
  std::thread worker([&] { EXPECT_FALSE(photos->traiter(ctx, "bob")); });
  std::thread shown;
  if (waitUntil([&] { return asking.load(); })) {
    shown = std::thread([&] {
      photos->noter("carol");
      noted = true;
    });
    notedWhileAsking = waitUntil([&] { return noted.load(); });
  } else {
    ADD_FAILURE() << "the worker never asked whether it could fetch";
  }
  held.unlock();
  if (shown.joinable()) shown.join();
  worker.join();
  EXPECT_TRUE(notedWhileAsking) << "noting an author waited for the worker, which waited for the bridge's lock";
  // Bob's fetch went on once the bridge answered.
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(photos->etat().gens.at("bob").jour, jourDe(clock_->now()));
}

TEST_F(AuteursTest, AFullQueueDropsWithoutBlocking) {
  auto photos = make([](const std::string&) -> Result<std::string> { return std::string(); });
  for (size_t i = 0; i < kAuteursFile + 5; ++i) photos->noter("p" + std::to_string(i));
  // The worker takes them in arrival order; those beyond the queue were dropped.
  auto [ctx, cancel] = Context().withCancel();
  std::thread worker([&, c = ctx] { photos->boucle(c); });
  for (size_t i = 0; i < kAuteursFile; ++i) {
    ASSERT_TRUE(waitUntil([&] { return starts() == i + 1 || clock_->waiters() > 0; }));
    if (starts() < i + 1) clock_->advance(kAuteursEcart);
    ASSERT_TRUE(waitUntil([&] { return starts() == i + 1; }));
  }
  cancel();
  worker.join();
  EXPECT_EQ(starts(), kAuteursFile);
  photos->noter("p40");  // offered again later
  EXPECT_EQ(photos->etat().gens.count("p40"), 0u);
}

}  // namespace
}  // namespace brimsel::bridge::testing
