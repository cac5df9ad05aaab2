// Groups: the credential set and the group cache, the decryption of a group state, and the
// retrieval of groups that a peer made on the test network's group server. The client runs as a
// linked device of bob; alice makes the groups.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "brimsel_native_server/zkgroup_server.h"
#include "talvex/groups.h"
#include "test_peer_groups.h"
#include "testnet_device_fixture.h"

namespace clienttest {
namespace {

using brimsel::testnet::GroupMemberSpec;
using brimsel::testnet::PeerGroup;
using brimsel::testnet::PeerGroups;
using talvex::GroupCache;
using talvex::GroupCredential;
using talvex::GroupCredentials;

// Seconds in a day; the tests round Unix times down to a multiple of this to get the start of a
// UTC day. For example, 129600 s gives 129600 / 86400 = 1, times 86400, which is 86400.
constexpr int64_t kDay = 86400;

// Counts whole seconds since the clock's epoch. duration_cast truncates any sub-second part, so
// fixtures that floor their time to seconds round-trip exactly through this helper.
int64_t unixSeconds(brimsel::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Requests of the group server, or of one account's devices.
size_t countRequests(const TestNet& net, std::string_view verb, std::string_view pathPrefix,
                     std::optional<UUID> caller = std::nullopt) {
  // Counts the requests whose verb matches exactly and whose path begins with the prefix. With a
  // caller given, only requests made by that ACI count.
  size_t n = 0;
  for (const auto& r : net.requests()) {
    // When a caller is asked for, a request with no recorded caller is skipped too, so
    // server-internal requests never count toward an account.
    if (caller && (!r.caller || r.caller->aci != *caller)) continue;
    // rfind with a start position of 0 only matches at the front, so this is a starts-with test.
    // For example, "/v2/groups/" counts under the prefix "/v2/groups".
    n += r.verb == verb && r.path.rfind(pathPrefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

// ---- texts ----

TEST(GroupText, CleaningDropsEveryNonGraphicCharacterAndTrims) {
  // Each case pairs a raw property with its expected cleaned form: invisible joiners, tabs, line
  // and paragraph separators, and control bytes all vanish, while no-break spaces are trimmed like
  // ordinary ones.
  const struct {
    std::string in, out;
  } cases[] = {
      {"  Les amis\u200d ", "Les amis"},
      {"Les\tamis", "Lesamis"},
      {"ligne un\nligne deux", "ligne unligne deux"},
      {"\u00a0Café ☕ 42 !\u00a0", "Café ☕ 42 !"},
      {"a\u2028b\u2029c", "abc"},
      {"famille 👨\u200d👩\u200d👧", "famille 👨👩👧"},
      {"\x01\x02 ", ""},
      {"", ""},
  };
  // Streams the input on failure so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(talvex::cleanupStringProperty(c.in), c.out) << c.in;
}

// ---- master keys and the forms the service fixes ----

TEST(GroupKeys, TheIdentifierAndTheContextCarryTheKeyBytes) {
  // Distinct bytes (1, 8, 15, ...) make a swapped or shifted byte show up in the comparisons
  // below.
  sardeq::GroupMasterKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string text = brimsel::base64Encode(key);
  // Pins the encoded length, so a key of another size fails here before the conversions are
  // compared.
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(talvex::masterKeyToBytes(text), key);
  const auto id = ok(talvex::groupIdentifierFromMasterKey(text));
  EXPECT_EQ(id, brimsel::base64Encode(ok(sardeq::GroupIdentifierOf(key))));
  EXPECT_EQ(ok(talvex::groupIdentifierBytes(id)), ok(sardeq::GroupIdentifierOf(key)));
  // "AAAA" decodes to only 3 bytes, too short for an identifier, so the conversion yields nothing
  // rather than a value.
  EXPECT_FALSE(talvex::groupIdentifierBytes("AAAA").has_value());

  talvex::types::Group g;
  g.GroupMasterKey = text;
  g.Revision = 9;
  // The data-message context carries the raw key bytes, not the base64 text, plus the revision as
  // it stands.
  const auto ctx = talvex::groupMetadataForDataMessage(g);
  // The proto field holds bytes as a string, so the key is compared byte for byte.
  EXPECT_EQ(ctx.masterkey(), std::string(key.begin(), key.end()));
  EXPECT_EQ(ctx.revision(), 9u);
}

// A group with no key gets a freshly drawn one, and its identifier is derived from that key.
TEST(GroupKeys, PreparingACreationDrawsAKeyOnceAndKeepsAGivenIdentifier) {
  talvex::types::Group g;
  const auto key = ok(talvex::PrepareGroupCreation(g));
  EXPECT_EQ(g.GroupMasterKey, brimsel::base64Encode(key));
  EXPECT_EQ(g.GroupIdentifier, ok(talvex::groupIdentifierFromMasterKey(g.GroupMasterKey)));
  // A second preparation of the same group returns the stored key instead of drawing a new one.
  const auto again = ok(talvex::PrepareGroupCreation(g));
  EXPECT_EQ(again, key);

  talvex::types::Group named;
  named.GroupIdentifier = "kept as it is";
  // An identifier already set is left as it is, even one that was not derived from the key.
  ok(talvex::PrepareGroupCreation(named));
  EXPECT_EQ(named.GroupIdentifier, "kept as it is");
}

TEST(GroupCredentialsJSON, KeysAreMatchedWithoutLetterCase) {
  // The first credential spells its keys in other cases and carries an unknown "other" field; both
  // must still parse, and the unknown field is ignored.
  const auto j = nlohmann::json::parse(
      R"({"credentials":[{"CREDENTIAL":"AQID","redemptiontime":86400,"other":1},{"credential":"BA==","redemptionTime":172800}],
          "pni":"a11ce000-0000-4000-8000-000000000002","callLinkAuthCredentials":[]})");
  const auto c = j.get<GroupCredentials>();
  ASSERT_EQ(c.Credentials.size(), 2u);
  // "AQID" is the base64 of bytes 1, 2, 3, so the credential is decoded from base64 while parsing.
  EXPECT_EQ(c.Credentials[0].Credential, (Bytes{1, 2, 3}));
  EXPECT_EQ(c.Credentials[0].RedemptionTime, 86400);
  EXPECT_EQ(c.Credentials[1].Credential, (Bytes{4}));
  EXPECT_EQ(c.PNI, kAlicePNI);
}

// ---- the credential set ----

TEST(GroupCacheCredentials, TodaysCredentialIsFetchedOnceAndTheSetReplacedOnlyOnSuccess) {
  // A virtual clock only moves when advanced, which lets the test step exactly one day at a time.
  brimsel::VirtualClock clock;
  GroupCache cache(talvex::types::ServiceID{}, clock);
  // The start of the current UTC day, the redemption time the cache is expected to pick.
  const int64_t today = unixSeconds(clock.now()) / kDay * kDay;
  int fetches = 0;
  // Builds a fetcher that answers with one credential per given day and counts each call. The
  // credential byte is the day index mod 256, so credentials for different days differ.
  auto answer = [&](std::vector<int64_t> days) {
    return [&fetches, days](const Context&, brimsel::WallTime) -> brimsel::Result<GroupCredentials> {
      ++fetches;
      GroupCredentials c;
      for (auto d : days) c.Credentials.push_back(GroupCredential{Bytes{uint8_t(d / kDay % 256)}, d});
      return c;
    };
  };
  Context ctx;
  // The first call has no stored set, so it fetches and returns the credential whose redemption
  // time is today.
  EXPECT_EQ(ok(cache.GetCredentials(ctx, answer({today, today + kDay}))).RedemptionTime, today);
  EXPECT_EQ(fetches, 1);
  clock.advance(std::chrono::hours(24));
  // Tomorrow is in the stored set: no request.
  EXPECT_EQ(ok(cache.GetCredentials(ctx, answer({}))).RedemptionTime, today + kDay);
  EXPECT_EQ(fetches, 1);
  // Now two days past the first fetch: the stored set ends at today + kDay, so the next call must
  // fetch.
  clock.advance(std::chrono::hours(24));
  // A failed fetch leaves the set; an answer without the day is an error.
  auto failing = [&](const Context&, brimsel::WallTime) -> brimsel::Result<GroupCredentials> {
    ++fetches;
    return std::unexpected(brimsel::newError("refused"));
  };
  // The fetch error is passed through unchanged.
  EXPECT_EQ(cache.GetCredentials(ctx, failing).error().message(), "refused");
  // This answer only covers the first day, so after a successful fetch there is still no
  // credential for the current day.
  auto none = cache.GetCredentials(ctx, answer({today}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no credentials for today after fetch");
  // One fetch on day one, then the failed one and the answer without the day, each a separate
  // request.
  EXPECT_EQ(fetches, 3);
}

// Eight threads ask at once with an empty cache; the cache must let one fetch run and hand its
// result to the others.
TEST(GroupCacheCredentials, TasksAskingTogetherShareOneFetch) {
  brimsel::VirtualClock clock;
  GroupCache cache(talvex::types::ServiceID{}, clock);
  const int64_t today = unixSeconds(clock.now()) / kDay * kDay;
  std::atomic<int> fetches{0};
  // The fetcher checks that it is asked for today's start and yields to widen the window in which
  // the other threads arrive.
  auto fetch = [&](const Context&, brimsel::WallTime day) -> brimsel::Result<GroupCredentials> {
    ++fetches;
    EXPECT_EQ(unixSeconds(day), today);
    std::this_thread::yield();
    // A set holding only today's credential, with a nil PNI.
    return GroupCredentials{{GroupCredential{Bytes{1}, today}}, UUID{}};
  };
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] { EXPECT_TRUE(cache.GetCredentials(Context(), fetch).has_value()); });
  }
  for (auto& t : tasks) t.join();
  // An atomic counter, since the fetcher may run on any of the threads.
  EXPECT_EQ(fetches.load(), 1);
}

// ---- the cache of groups ----

class GroupCacheEntries : public ::testing::Test {
 protected:
  // A fresh zero-knowledge server per test; its public parameters are what the cache checks
  // endorsements against.
  brimsel::native::server::ZkServer server = brimsel::native::server::ZkServer::generate();
  sardeq::ServerPublicParams spp = ok(sardeq::DeserializeServerPublicParams(server.public_params()));
  UUID me = UUID::New(), other = UUID::New();
  // Floored to whole seconds so that unixSeconds(now) matches the clock exactly.
  brimsel::WallTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Endorsements that expire at the start of the day after tomorrow.
  int64_t expiration = (unixSeconds(now) / kDay + 2) * kDay;
  brimsel::VirtualClock clock{now};
  // The cache belongs to me, an ACI service ID, which matters when it picks out the endorsements
  // of the other members.
  GroupCache cache{sardeq::NewACIServiceID(me), clock};

  // Every call uses the same key (all 0x42), so groups of different revisions share one identifier
  // and land in one cache slot. Each group has the two members me and other.
  talvex::types::Group group(uint32_t revision) {
    talvex::types::Group g;
    sardeq::GroupMasterKey key{};
    key.fill(0x42);
    g.GroupMasterKey = brimsel::base64Encode(key);
    g.GroupIdentifier = ok(talvex::groupIdentifierFromMasterKey(g.GroupMasterKey));
    g.Revision = revision;
    g.Members = {{.ACI = me}, {.ACI = other}};
    return g;
  }
  // Encrypts each member's ACI with the group's secret parameters, in Members order, and has the
  // server issue endorsements for exactly that list with the fixture's current expiration.
  Bytes endorsements(const talvex::types::Group& g) {
    const auto params = ok(sardeq::DeriveGroupSecretParamsFromMasterKey(talvex::masterKeyToBytes(g.GroupMasterKey)));
    std::vector<Bytes> ciphertexts;
    for (const auto& m : g.Members) {
      const auto c = ok(sardeq::EncryptServiceID(params, sardeq::NewACIServiceID(m.ACI)));
      ciphertexts.emplace_back(c.begin(), c.end());
    }
    // The expiration is read at call time, so a test that changes the field changes the
    // endorsements issued afterwards.
    auto r = server.issue_group_send_endorsements(ciphertexts, static_cast<uint64_t>(expiration));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
};

// Revision 7 goes in first; the later revision 5 must not replace it.
TEST_F(GroupCacheEntries, AHigherRevisionStaysAndAnEqualOneReplaces) {
  auto g7 = group(7);
  g7.Title = "sept";
  // Put returns an error, so a false result means it was stored.
  ASSERT_FALSE(cache.Put(g7, endorsements(g7), spp));
  auto g5 = group(5);
  ASSERT_FALSE(cache.Put(g5, endorsements(g5), spp));
  auto got = cache.Get(g7.GroupIdentifier);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Group->Revision, 7u);
  // Endorsements for both members are present, and the other member's can be found by service ID.
  EXPECT_EQ(got->Endorsements->MemberEndorsements.size(), 2u);
  EXPECT_TRUE(got->Endorsements->MemberEndorsements.contains(sardeq::NewACIServiceID(other)));
  EXPECT_EQ(unixSeconds(got->Endorsements->Expiration), expiration);

  // A second put at the same revision 7 replaces the entry, shown by the new title.
  auto again = group(7);
  again.Title = "sept encore";
  ASSERT_FALSE(cache.Put(again, endorsements(again), spp));
  EXPECT_EQ(cache.Get(g7.GroupIdentifier)->Group->Title, "sept encore");
}

TEST_F(GroupCacheEntries, AnEntryCountsUntilFiveMinutesBeforeItsEndorsementsExpire) {
  auto g = group(1);
  ASSERT_FALSE(cache.Put(g, endorsements(g), spp));
  // Moves the clock to exactly 300 s before the expiration, where the entry still counts; one
  // second later it no longer does.
  clock.advance(std::chrono::seconds(expiration - unixSeconds(clock.now()) - 300));
  EXPECT_TRUE(cache.Get(g.GroupIdentifier));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache.Get(g.GroupIdentifier));
}

// The endorsements of a group with a member entry left out cover that entry too and cannot be
// checked: the group is kept without them (sends to it go member by member), while an expiration
// out of the service's range is refused.
TEST_F(GroupCacheEntries, AGroupWithAMemberLeftOutIsKeptWithoutEndorsements) {
  // Endorsements are issued for three members, but the group then keeps only two and records one
  // skipped member.
  auto whole = group(4);
  whole.Members.push_back({.ACI = UUID::New()});
  const Bytes response = endorsements(whole);
  auto g = group(4);
  g.SkippedMembers = 1;
  ASSERT_FALSE(cache.Put(g, response, spp));
  auto got = cache.Get(g.GroupIdentifier);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Group->Members.size(), 2u);
  // Endorsements covering an unknown member cannot be checked, so the group is stored with no send
  // endorsement and no per-member ones.
  EXPECT_FALSE(got->Endorsements->SendEndorsement);
  EXPECT_TRUE(got->Endorsements->MemberEndorsements.empty());
  // The expiration is still taken from the response.
  EXPECT_EQ(unixSeconds(got->Endorsements->Expiration), expiration);

  // A separate cache shows that an expiration nine days out is refused, and that the refusal
  // stores nothing.
  GroupCache other{sardeq::NewACIServiceID(me), clock};
  // Nine days ahead, which this test treats as outside the range the service allows.
  expiration = (unixSeconds(now) / kDay + 9) * kDay;
  EXPECT_TRUE(other.Put(g, endorsements(whole), spp));
  EXPECT_FALSE(other.Get(g.GroupIdentifier));
}

TEST_F(GroupCacheEntries, NothingIsStoredWhenTheEndorsementsDoNotHold) {
  auto g = group(1);
  // An empty response fails before anything is verified, at the point where the expiration is
  // read.
  EXPECT_EQ(cache.Put(g, {}, spp).message().rfind("failed to get endorsement expiration", 0), 0u);
  auto forged = endorsements(g);
  // Flips one bit in the middle of a valid response; the expiration may still read, but the
  // endorsements no longer verify, so the put fails and stores nothing.
  forged[forged.size() / 2] ^= 1;
  EXPECT_TRUE(cache.Put(g, forged, spp));
  EXPECT_FALSE(cache.Get(g.GroupIdentifier));
}

// ---- decryption of a state made here with the binding ----

class GroupDecryption : public ::testing::Test {
 protected:
  // A fixed key (all 0x17), so the secret parameters and ciphertexts are the same in every test.
  sardeq::GroupMasterKey key = [] {
    sardeq::GroupMasterKey k{};
    k.fill(0x17);
    return k;
  }();
  std::string serialized = brimsel::base64Encode(key);
  sardeq::GroupSecretParams params = ok(sardeq::DeriveGroupSecretParamsFromMasterKey(key));
  UUID alice = UUID::New(), bob = UUID::New();
  Bytes aliceKey = Bytes(32, 0xa1);
  std::shared_ptr<brimsel::MemoryLogSink> sink = std::make_shared<brimsel::MemoryLogSink>();
  // Logs at debug level go to a memory sink so tests can search the lines the decryption writes.
  Context ctx = Context::background().withLogger(brimsel::Logger(sink, brimsel::LogLevel::Debug));

  // Fills an attribute blob and encrypts it the way a group property is stored on the server.
  std::string blob(const std::function<void(signalgroups::GroupAttributeBlob&)>& fill) {
    signalgroups::GroupAttributeBlob b;
    fill(b);
    return brimsel::toString(ok(talvex::encryptBlobIntoGroupProperty(b, params)));
  }
  std::string cipher(const sardeq::ServiceID& id) { return brimsel::toString(ok(sardeq::EncryptServiceID(params, id))); }
  // Encrypts a profile key filled with one byte value, tied to the given ACI.
  std::string profileKeyCipher(const UUID& aci, uint8_t fill) {
    sardeq::ProfileKey pk;
    pk.bytes.fill(fill);
    return brimsel::toString(ok(sardeq::EncryptProfileKey(params, pk, aci)));
  }
  // A ciphertext whose tag (the part a proof covers) is kept and whose masked half is garbage:
  // the right length, but it no longer decrypts.
  static std::string garbled(std::string c) {
    // XORs the last 32 bytes with 0x5a: the length and the leading bytes stay, but the tail no
    // longer decrypts.
    for (size_t i = c.size() - 32; i < c.size(); ++i) c[i] = static_cast<char>(c[i] ^ 0x5a);
    return c;
  }
  // The log lines that hold every one of the parts.
  size_t logLines(std::initializer_list<std::string_view> parts) const {
    // Counts a line only when it contains all of the given parts, so a check can tie a message to
    // a specific field value.
    size_t n = 0;
    for (const auto& line : sink->lines()) {
      n += std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != line.npos; });
    }
    return n;
  }
  // The base state: revision 3, a title with surrounding spaces, and alice as an administrator who
  // joined at revision 2 with her real profile key.
  signalgroups::Group state() {
    signalgroups::Group g;
    g.set_title(blob([](auto& b) { b.set_title(" Les amis "); }));
    g.set_version(3);
    auto* m = g.add_members();
    m->set_userid(cipher(sardeq::NewACIServiceID(alice)));
    sardeq::ProfileKey pk;
    std::copy(aliceKey.begin(), aliceKey.end(), pk.bytes.begin());
    m->set_profilekey(brimsel::toString(ok(sardeq::EncryptProfileKey(params, pk, alice))));
    m->set_role(signalgroups::Member::ADMINISTRATOR);
    m->set_joinedatversion(2);
    return g;
  }
};

TEST_F(GroupDecryption, AStateDecryptsPropertyByPropertyAndMemberByMember) {
  auto s = state();
  s.set_description(blob([](auto& b) { b.set_descriptiontext("deux\nlignes"); }));
  s.set_disappearingmessagestimer(blob([](auto& b) { b.set_disappearingmessagesduration(3600); }));
  // The avatar path is stored in clear and comes back unchanged.
  s.set_avatarurl("groups/avatar");
  // A 16-byte password encodes to 24 base64 characters: 16 bytes make 6 groups of up to 3 bytes,
  // times 4 characters.
  s.set_invitelinkpassword(std::string(16, '\x05'));
  s.mutable_accesscontrol()->set_members(signalgroups::AccessControl::ADMINISTRATOR);
  s.mutable_accesscontrol()->set_addfrominvitelink(signalgroups::AccessControl::UNSATISFIABLE);
  auto* p = s.add_memberspendingprofilekey();
  // The invited member is bob's PNI, while the inviter is alice's ACI.
  p->mutable_member()->set_userid(cipher(sardeq::NewPNIServiceID(bob)));
  p->set_addedbyuserid(cipher(sardeq::NewACIServiceID(alice)));
  p->set_timestamp(99);
  auto* banned = s.add_members_banned();
  banned->set_userid(cipher(sardeq::NewACIServiceID(bob)));
  banned->set_timestamp(7);

  // The serialized master key is base64, and the identifier in the result is derived from it.
  const auto g = ok(talvex::decryptGroup(ctx, s, serialized));
  EXPECT_EQ(g.Title, "Les amis");
  // The description is cleaned like the title, so its newline disappears.
  EXPECT_EQ(g.Description, "deuxlignes");
  EXPECT_EQ(g.DisappearingMessagesDuration, 3600u);
  EXPECT_EQ(g.AvatarPath, "groups/avatar");
  EXPECT_EQ(g.Revision, 3u);
  EXPECT_EQ(g.GroupIdentifier, brimsel::base64Encode(ok(sardeq::GroupIdentifierOf(key))));
  ASSERT_EQ(g.Members.size(), 1u);
  EXPECT_EQ(g.Members[0].ACI, alice);
  EXPECT_EQ(g.Members[0].ProfileKey, aliceKey);
  EXPECT_EQ(g.Members[0].Role, talvex::types::GroupMemberRole::ADMINISTRATOR);
  EXPECT_EQ(g.Members[0].JoinedAtRevision, 2u);
  ASSERT_EQ(g.PendingMembers.size(), 1u);
  EXPECT_EQ(g.PendingMembers[0].ServiceID, sardeq::NewPNIServiceID(bob));
  EXPECT_EQ(g.PendingMembers[0].AddedByUserID, alice);
  EXPECT_EQ(g.PendingMembers[0].Timestamp, 99u);
  ASSERT_EQ(g.BannedMembers.size(), 1u);
  EXPECT_EQ(g.BannedMembers[0].ServiceID, sardeq::NewACIServiceID(bob));
  EXPECT_EQ(g.AccessControl.Members, talvex::types::AccessControl::ADMINISTRATOR);
  EXPECT_EQ(g.AccessControl.AddFromInviteLink, talvex::types::AccessControl::UNSATISFIABLE);
  EXPECT_EQ(brimsel::base64Encode(g.InviteLinkPassword).size(), 24u);
}

// A broken description, pending entry, banned entry, or timer blob of the wrong kind must not stop
// the decryption; each just comes out empty.
TEST_F(GroupDecryption, TheTitleMustDecryptWhileTheDescriptionAndEntriesMayFailAlone) {
  auto s = state();
  s.set_description("not a blob");
  auto* p = s.add_memberspendingprofilekey();
  p->mutable_member()->set_userid(cipher(sardeq::NewACIServiceID(bob)));
  // 64 arbitrary bytes cannot decrypt as alice's ID, so the whole pending entry is dropped.
  p->set_addedbyuserid(std::string(64, 'x'));
  s.add_members_banned()->set_userid("short");
  // A valid blob holding a title instead of a duration decrypts, but yields no duration, so the
  // timer reads as 0.
  s.set_disappearingmessagestimer(blob([](auto& b) { b.set_title("another kind"); }));
  const auto g = ok(talvex::decryptGroup(ctx, s, serialized));
  EXPECT_EQ(g.Description, "");
  EXPECT_TRUE(g.PendingMembers.empty());
  EXPECT_TRUE(g.BannedMembers.empty());
  EXPECT_EQ(g.DisappearingMessagesDuration, 0u);

  const struct {
    const char* name;
    std::function<void(signalgroups::Group&)> spoil;
    std::string error;
  } failures[] = {
      {"title", [](auto& g) { g.set_title("garbage"); }, "error decrypting blob with padding"},
      {"timer", [](auto& g) { g.set_disappearingmessagestimer("garbage"); }, "error decrypting blob with padding"},
  };
  // Each failure starts from a clean state so only the one spoiled property differs.
  for (const auto& f : failures) {
    auto bad = state();
    f.spoil(bad);
    auto r = talvex::decryptGroup(ctx, bad, serialized);
    ASSERT_FALSE(r) << f.name;
    // Matches on a substring, since the reported message may wrap the blob error with more
    // context.
    EXPECT_NE(r.error().message().find(f.error), std::string::npos) << f.name << ": " << r.error().message();
  }
}

// One entry that does not decrypt (a member's masked half made garbage, as a member holding a
// valid credential can leave it) is left out and logged; the rest of the group reads as usual.
TEST_F(GroupDecryption, AnEntryThatDoesNotDecryptIsLeftOutAndTheGroupStillReads) {
  // Each case adds one bad entry of a kind; entry is the kind named in the log, and error is the
  // reason expected in the same log line.
  const struct {
    const char* name;
    const char* entry;
    std::function<void(signalgroups::Group&)> add;
    std::string error;
  } cases[] = {
      {"member with a garbage id", "member",
       [this](auto& g) {
         auto* m = g.add_members();
         // The ciphertext keeps its length but its masked half is garbage, so it does not decrypt
         // to a service ID of this group.
         m->set_userid(garbled(cipher(sardeq::NewACIServiceID(bob))));
         m->set_profilekey(profileKeyCipher(bob, 3));
       },
       "not a service id of this group"},
      {"member without key or presentation", "member",
       [this](auto& g) { g.add_members()->set_userid(cipher(sardeq::NewACIServiceID(bob))); },
       "invalid member: missing profile key and presentation"},
      {"member that is a PNI", "member",
       [this](auto& g) {
         auto* m = g.add_members();
         // Members are tied to a profile key, which needs an ACI; a PNI member is refused even
         // though its ciphertext is valid.
         m->set_userid(cipher(sardeq::NewPNIServiceID(bob)));
         m->set_profilekey(profileKeyCipher(bob, 3));
       },
       "wrong serviceid kind for profile key: expected ACI, got PNI"},
      {"invited member with a garbage id", "pending member",
       [this](auto& g) {
         auto* p = g.add_memberspendingprofilekey();
         p->mutable_member()->set_userid(garbled(cipher(sardeq::NewACIServiceID(bob))));
         p->set_addedbyuserid(cipher(sardeq::NewACIServiceID(alice)));
       },
       "not a service id of this group"},
      {"requesting member with a garbage id", "requesting member",
       [this](auto& g) {
         auto* r = g.add_memberspendingadminapproval();
         r->set_userid(garbled(cipher(sardeq::NewACIServiceID(bob))));
         r->set_profilekey(profileKeyCipher(bob, 3));
       },
       "not a service id of this group"},
      {"banned member with a garbage id", "banned member",
       [this](auto& g) { g.add_members_banned()->set_userid(garbled(cipher(sardeq::NewACIServiceID(bob)))); },
       "not a service id of this group"},
  };
  for (const auto& c : cases) {
    // A fresh sink per case keeps the log counts below from adding up across cases.
    sink = std::make_shared<brimsel::MemoryLogSink>();
    ctx = Context::background().withLogger(brimsel::Logger(sink, brimsel::LogLevel::Debug));
    auto s = state();
    s.set_description(blob([](auto& b) { b.set_descriptiontext("Entre nous"); }));
    c.add(s);
    // A good entry of the same kind after the bad one still comes through.
    auto* good = s.add_members();
    const UUID carol = UUID::New();
    good->set_userid(cipher(sardeq::NewACIServiceID(carol)));
    good->set_profilekey(profileKeyCipher(carol, 4));
    auto* invited = s.add_memberspendingprofilekey();
    invited->mutable_member()->set_userid(cipher(sardeq::NewPNIServiceID(carol)));
    invited->set_addedbyuserid(cipher(sardeq::NewACIServiceID(alice)));
    s.add_memberspendingadminapproval()->set_userid(cipher(sardeq::NewACIServiceID(carol)));
    // Sets the profile key on the requesting entry just added, the last in the list.
    s.mutable_memberspendingadminapproval(s.memberspendingadminapproval_size() - 1)
        ->set_profilekey(profileKeyCipher(carol, 4));
    s.add_members_banned()->set_userid(cipher(sardeq::NewACIServiceID(carol)));

    auto r = talvex::decryptGroup(ctx, s, serialized);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const auto& g = *r;
    EXPECT_EQ(g.Title, "Les amis") << c.name;
    EXPECT_EQ(g.Description, "Entre nous") << c.name;
    EXPECT_EQ(g.Revision, 3u) << c.name;
    ASSERT_EQ(g.Members.size(), 2u) << c.name;
    EXPECT_EQ(g.Members[0].ACI, alice) << c.name;
    EXPECT_EQ(g.Members[0].ProfileKey, aliceKey) << c.name;
    EXPECT_EQ(g.Members[1].ACI, carol) << c.name;
    EXPECT_EQ(g.Members[1].ProfileKey, Bytes(32, 4)) << c.name;
    // Only a left-out full member counts as skipped; pending, requesting, and banned entries do
    // not change the count.
    EXPECT_EQ(g.SkippedMembers, std::string_view(c.entry) == "member" ? 1u : 0u) << c.name;
    ASSERT_EQ(g.PendingMembers.size(), 1u) << c.name;
    EXPECT_EQ(g.PendingMembers[0].ServiceID, sardeq::NewPNIServiceID(carol)) << c.name;
    ASSERT_EQ(g.RequestingMembers.size(), 1u) << c.name;
    EXPECT_EQ(g.RequestingMembers[0].ACI, carol) << c.name;
    ASSERT_EQ(g.BannedMembers.size(), 1u) << c.name;
    EXPECT_EQ(g.BannedMembers[0].ServiceID, sardeq::NewACIServiceID(carol)) << c.name;
    // Builds the field the way the logger writes it, so the match includes the logger's quoting of
    // the value.
    std::string field = "entry=";
    brimsel::logdetail::appendValue(field, c.entry);
    // Exactly one line names this entry kind and reason, so the good entries logged nothing.
    EXPECT_EQ(logLines({"Leaving out a group entry that does not decrypt", field, c.error}), 1u) << c.name;
    // No other entry was left out.
    EXPECT_EQ(logLines({"Leaving out a group entry"}), 1u) << c.name;
  }
}

// A member whose identity decrypts but whose profile key does not stays a member, without a
// profile key: the identity is the one the server checked, and leaving the member out would take
// a real member off the list and off every send.
TEST_F(GroupDecryption, AMemberWhoseProfileKeyDoesNotDecryptStaysWithoutIt) {
  auto s = state();
  auto* m = s.add_members();
  m->set_userid(cipher(sardeq::NewACIServiceID(bob)));
  // The ID decrypts but the profile key's tail is garbage, both for a member and for a requesting
  // member.
  m->set_profilekey(garbled(profileKeyCipher(bob, 3)));
  m->set_joinedatversion(3);
  auto* r = s.add_memberspendingadminapproval();
  const UUID carol = UUID::New();
  r->set_userid(cipher(sardeq::NewACIServiceID(carol)));
  r->set_profilekey(garbled(profileKeyCipher(carol, 4)));

  const auto g = ok(talvex::decryptGroup(ctx, s, serialized));
  EXPECT_EQ(g.Title, "Les amis");
  ASSERT_EQ(g.Members.size(), 2u);
  EXPECT_EQ(g.Members[0].ProfileKey, aliceKey);
  EXPECT_EQ(g.Members[1].ACI, bob);
  // The member is kept with an empty profile key and its join revision, and the skipped count
  // stays 0.
  EXPECT_TRUE(g.Members[1].ProfileKey.empty());
  EXPECT_EQ(g.Members[1].JoinedAtRevision, 3u);
  EXPECT_EQ(g.SkippedMembers, 0u);
  ASSERT_EQ(g.RequestingMembers.size(), 1u);
  EXPECT_EQ(g.RequestingMembers[0].ACI, carol);
  EXPECT_TRUE(g.RequestingMembers[0].ProfileKey.empty());
  const std::string line = "Profile key of a group member does not decrypt, keeping the member without it";
  // One log line per affected person, each carrying that person's UUID.
  EXPECT_EQ(logLines({line, bob.String()}), 1u);
  EXPECT_EQ(logLines({line, carol.String()}), 1u);
  // Keeping someone without a key is not logged as leaving an entry out.
  EXPECT_EQ(logLines({"Leaving out a group entry"}), 0u);
}

// ---- retrieval from the test network ----

class GroupRetrieval : public TestNetDevice {
 protected:
  // Groups made by alice on the test network's group server.
  PeerGroups groups{net, *alice};
  // Bob's ACI and profile key, as a peer needs them to add bob as a member.
  GroupMemberSpec bobSpec() { return {bob->aci(), bob->profileKey()}; }
};

TEST_F(GroupRetrieval, APeersGroupIsFetchedDecryptedCachedAndItsProfileKeysStored) {
  // The title carries spaces and a zero-width joiner, which should come back cleaned.
  auto g = ok(groups.create("  Les amis\u200d ", {bobSpec()}));
  auto [c, statuses] = run(rec);
  // Storing the master key returns the group identifier derived from it, which must match the one
  // the server knows.
  const auto id = ok(c->StoreMasterKey(ctx, g.serializedMasterKey()));
  EXPECT_EQ(id, g.id);

  // Asks for revision 0 or later; nothing is cached yet, so this fetches and decrypts.
  auto got = ok(c->RetrieveGroupByID(ctx, g.id, 0));
  EXPECT_EQ(got.Group->Title, "Les amis");
  EXPECT_EQ(got.Group->Revision, 0u);
  ASSERT_EQ(got.Group->Members.size(), 2u);
  EXPECT_EQ(got.Group->Members[0].ACI, alice->aci());
  EXPECT_EQ(got.Group->Members[0].Role, talvex::types::GroupMemberRole::ADMINISTRATOR);
  EXPECT_EQ(got.Group->Members[0].ProfileKey, alice->profileKey());
  EXPECT_EQ(got.Group->Members[1].ACI, bob->aci());
  ASSERT_TRUE(got.Endorsements);
  EXPECT_EQ(got.Endorsements->MemberEndorsements.size(), 2u);
  // Retrieval also stores each member's profile key in the recipient store, here alice's.
  const auto stored = ok(device()->RecipientStore->LoadProfileKey(ctx, alice->aci()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(Bytes(stored->begin(), stored->end()), alice->profileKey());

  // Cached: no second fetch for any revision up to the cached one.
  EXPECT_EQ(countRequests(net, "GET", "/v2/groups"), 1u);
  // Revision 0 is not above the cached revision, so the cache answers and no request is made.
  ok(c->RetrieveGroupByID(ctx, g.id, 0));
  EXPECT_EQ(countRequests(net, "GET", "/v2/groups"), 1u);

  // A newer revision is fetched; one credential set serves every request of the day.
  must(groups.setTitle(g, "Les vrais amis"));
  auto newer = ok(c->RetrieveGroupByID(ctx, g.id, 1));
  EXPECT_EQ(newer.Group->Title, "Les vrais amis");
  EXPECT_EQ(newer.Group->Revision, 1u);
  EXPECT_EQ(countRequests(net, "GET", "/v2/groups"), 2u);
  // Only one credential fetch by the linked account across both group fetches, as the day's set is
  // reused.
  EXPECT_EQ(countRequests(net, "GET", "/v1/certificate/auth/group", linked.aci), 1u);
  // The master key never appears in the logs.
  EXPECT_FALSE(sink->contains(g.serializedMasterKey()));
}

// The client's recipient store, telling for each profile key stored whether the group was in the
// group cache already at that moment.
class CacheWatchingRecipients : public talvex::store::RecipientStore {
 public:
  // Wraps the real recipient store and forwards every call to it. Before storing a profile key, it
  // records whether the watched group was already in the client's group cache.
  CacheWatchingRecipients(std::shared_ptr<talvex::store::RecipientStore> real, talvex::Client& client,
                          std::string groupID)
      : real_(std::move(real)), client_(client), groupID_(std::move(groupID)) {}
  // For each ACI whose key was stored: whether the group was cached then.
  std::map<UUID, bool> cachedAtStore() const {
    // Returns a copy under the lock, so the caller can read it while stores go on.
    std::lock_guard lock(mu_);
    return cachedAtStore_;
  }

  brimsel::Error StoreProfileKey(const Context& ctx, const UUID& aci, const talvex::store::ProfileKey& key) override {
    // Looked up before delegating, so the flag tells whether the group was cached before this key
    // was stored.
    const bool cached = client_.groupCache().Get(groupID_).has_value();
    {
      std::lock_guard lock(mu_);
      cachedAtStore_[aci] = cached;
    }
    return real_->StoreProfileKey(ctx, aci, key);
  }
  brimsel::Result<bool> IsBlocked(const Context& ctx, const UUID& aci) override { return real_->IsBlocked(ctx, aci); }
  bool IsUnregistered(const Context& ctx, const talvex::types::ServiceID& id) override {
    return real_->IsUnregistered(ctx, id);
  }
  brimsel::Result<std::vector<talvex::types::Recipient>> LoadAllContacts(const Context& ctx) override {
    return real_->LoadAllContacts(ctx);
  }
  brimsel::Result<talvex::types::Recipient> LoadAndUpdateRecipient(
      const Context& ctx, const UUID& aci, const UUID& pni, const talvex::store::RecipientUpdaterFunc& updater) override {
    return real_->LoadAndUpdateRecipient(ctx, aci, pni, updater);
  }
  brimsel::Result<std::optional<talvex::store::ProfileKey>> LoadProfileKey(const Context& ctx,
                                                                           const UUID& aci) override {
    return real_->LoadProfileKey(ctx, aci);
  }
  brimsel::Result<std::optional<talvex::types::Recipient>> LoadRecipientByE164(const Context& ctx,
                                                                                std::string_view e164) override {
    return real_->LoadRecipientByE164(ctx, e164);
  }
  void MarkUnregistered(const Context& ctx, const talvex::types::ServiceID& id, bool unregistered) override {
    real_->MarkUnregistered(ctx, id, unregistered);
  }
  brimsel::Result<std::optional<talvex::store::ProfileKey>> MyProfileKey(const Context& ctx) override {
    return real_->MyProfileKey(ctx);
  }
  brimsel::Error StoreRecipient(const Context& ctx, const talvex::types::Recipient& recipient) override {
    return real_->StoreRecipient(ctx, recipient);
  }
  brimsel::Result<talvex::types::Recipient> UpdateRecipientE164(const Context& ctx, const UUID& aci, const UUID& pni,
                                                               std::string_view e164) override {
    return real_->UpdateRecipientE164(ctx, aci, pni, e164);
  }

 private:
  std::shared_ptr<talvex::store::RecipientStore> real_;
  talvex::Client& client_;
  const std::string groupID_;
  // Guards cachedAtStore_, which StoreProfileKey writes and cachedAtStore reads.
  mutable std::mutex mu_;
  std::map<UUID, bool> cachedAtStore_;
};

// A group send that finds the group in the cache reads its members' profile keys right after (they
// decide who gets the message through the sender key): a group is cached only once they are
// stored, or a send racing the first fetch leaves a member out of the sender-key send.
TEST_F(GroupRetrieval, AGroupIsCachedOnlyOnceItsMembersProfileKeysAreStored) {
  auto g = ok(groups.create("Les amis", {bobSpec()}));
  std::shared_ptr<CacheWatchingRecipients> watching;
  // The setup callback swaps the client's recipient store for the watcher, keeping the real one
  // underneath.
  auto [c, statuses] = run(rec, [&](talvex::Client& client) {
    watching = std::make_shared<CacheWatchingRecipients>(client.Store->RecipientStore, client, g.id);
    client.Store->RecipientStore = watching;
  });
  ok(c->StoreMasterKey(ctx, g.serializedMasterKey()));

  auto got = ok(c->RetrieveGroupByID(ctx, g.id, 0));
  // Endorsements on the result show that the group went into the cache.
  ASSERT_TRUE(got.Endorsements) << "the group was not cached";
  const auto stored = watching->cachedAtStore();
  for (const UUID& member : {alice->aci(), bob->aci()}) {
    auto it = stored.find(member);
    ASSERT_NE(it, stored.end()) << "the profile key of " << member.String() << " was not stored";
    // False means the cache did not yet hold the group when this member's key was stored.
    EXPECT_FALSE(it->second) << "the group was cached before the profile key of " << member.String();
  }
  // Reading through the watcher reaches the real store, so the key really was stored.
  const auto key = ok(c->Store->RecipientStore->LoadProfileKey(ctx, alice->aci()));
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()), alice->profileKey());
}

TEST_F(GroupRetrieval, AGroupWithoutAStoredKeyIsNotFoundWithoutARequest) {
  auto [c, statuses] = run(rec);
  // No master key was stored for this identifier, so the client reports the group as not found
  // without asking the server.
  auto r = c->RetrieveGroupByID(ctx, groupID, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(brimsel::is(r.error(), talvex::ErrGroupNotFound));
  EXPECT_EQ(r.error().message(), "group master key not found in store for " + groupID);
  EXPECT_EQ(countRequests(net, "GET", "/v2/groups"), 0u);
  // Not even credentials are fetched.
  EXPECT_EQ(countRequests(net, "GET", "/v1/certificate/auth/group"), 0u);
}

TEST_F(GroupRetrieval, AGroupTheAccountIsNotInIsRefused) {
  // Carol is created as a separate peer; the group holds alice and carol but not bob.
  brimsel::testnet::TestPeer& carol = *ok(TestPeer::create(net)).release();
  std::unique_ptr<TestPeer> own(&carol);
  auto g = ok(groups.create("Sans bob", {{carol.aci(), carol.profileKey()}}));
  auto [c, statuses] = run(rec);
  ok(c->StoreMasterKey(ctx, g.serializedMasterKey()));
  auto r = c->RetrieveGroupByID(ctx, g.id, 0);
  ASSERT_FALSE(r);
  // The group server refuses bob's client because bob is not a member.
  EXPECT_EQ(r.error().message(), "unexpected response status: 403");
}

TEST_F(GroupRetrieval, CredentialsForAnotherPNIAreRefusedAndNotKept) {
  auto [c, statuses] = run(rec);
  // A credentials answer naming a random PNI, not the account's.
  const std::string body =
      R"({"credentials":[],"pni":")" + UUID::New().String() + R"("})";
  // Only the next credential request gets this injected answer; later ones reach the server as
  // usual.
  net.failNext("GET", "/v1/certificate/auth/group", 200, {"Content-Type:application/json"}, body);
  auto r = c->GetAuthorizationForToday(ctx, sardeq::GroupMasterKey{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("mismatching PNI in group credentials"), std::string::npos) << r.error().message();
  // The next authorization fetches again and works.
  auto auth = ok(c->GetAuthorizationForToday(ctx, sardeq::GroupMasterKey{}));
  // The username is the hex of the group's public parameters: 194 hex digits for 97 bytes, in
  // lower case.
  EXPECT_EQ(auth.Username.size(), 194u);
  EXPECT_EQ(auth.Username, brimsel::hexEncode(ok(sardeq::GetPublicParams(
                               ok(sardeq::DeriveGroupSecretParamsFromMasterKey(sardeq::GroupMasterKey{}))))));
  EXPECT_EQ(auth.Username.find_first_of("ABCDEF"), std::string::npos);
  auto second = ok(c->GetAuthorizationForToday(ctx, sardeq::GroupMasterKey{}));
  // A second authorization for the same key has a different password, so it is made anew on each
  // call.
  EXPECT_NE(second.Password, auth.Password);
}

// ---- messages, announcements and creation by the client ----

class GroupSending : public GroupRetrieval {
 protected:
  // A third peer whose profile key the client does not know.
  std::unique_ptr<TestPeer> carol = ok(TestPeer::create(net));
  // Profile keys the client "knows": their members get credentials, the others are invited.
  std::map<UUID, Bytes> knownKeys{{bob->aci(), bob->profileKey()}, {alice->aci(), alice->profileKey()}};

  // Issues expiring profile key credentials the way the profile service does, for known keys.
  void credentials(talvex::Client& c) {
    // Replaces the profile-service fetch: for a known key it runs the full request, issue and
    // receive exchange against the test network's server parameters.
    c.Hooks.FetchExpiringProfileKeyCredentialById =
        [this](const Context&, const UUID& aci) -> brimsel::Result<sardeq::ExpiringProfileKeyCredential> {
      auto it = knownKeys.find(aci);
      // Without a known key there is no credential, and such a person ends up invited rather than
      // added.
      if (it == knownKeys.end()) return std::unexpected(brimsel::newError("no profile key"));
      auto spp = TRY(sardeq::DeserializeServerPublicParams(net.serverPublicParams()));
      auto key = TRY(sardeq::DeserializeProfileKey(it->second));
      auto context = TRY(sardeq::CreateProfileKeyCredentialRequestContext(spp, aci, *key));
      auto request = TRY(sardeq::ProfileKeyCredentialRequestContextGetRequest(context));
      auto issued = TRY(net.issueProfileKeyCredential(request, aci, TRY(key->GetCommitment(aci))));
      auto response = TRY(sardeq::NewExpiringProfileKeyCredentialResponse(issued));
      // The credential is received as of the real current time.
      const auto now = unixSeconds(std::chrono::system_clock::now());
      return sardeq::ReceiveExpiringProfileKeyCredential(spp, context, response, now);
    };
  }
  // What a peer received that carries a group context.
  static std::vector<signalservice::DataMessage> groupMessages(TestPeer& p) {
    std::vector<signalservice::DataMessage> out;
    for (const auto& r : ok(p.receive())) {
      if (r.content && r.content->has_datamessage() && r.content->datamessage().has_groupv2()) {
        out.push_back(r.content->datamessage());
      }
    }
    return out;
  }
};

TEST_F(GroupSending, AMembersGroupMessageStoresTheKeyAndReachesTheGroupChat) {
  auto g = ok(groups.create("Les amis", {bobSpec()}));
  // The client runs without a StoreMasterKey hook.
  auto [c, statuses] = run(rec, [](talvex::Client& cl) { cl.Hooks.StoreMasterKey = nullptr; });
  // Alice sends to the group; bob's client learns the group from the message's context.
  must(groups.send(g, brimsel::testnet::textMessage("à tous", 1'700'000'000'500)));
  ASSERT_TRUE(rec.await<talvex::events::ChatEvent>(1));
  const auto chat = rec.all<talvex::events::ChatEvent>()[0];
  EXPECT_EQ(chat.Info.ChatID, g.id);
  // The chat event carries the group identifier and the revision from the message.
  EXPECT_EQ(chat.Info.GroupRevision, 0u);
  // The master key from the message was stored in the group store.
  EXPECT_EQ(ok(device()->GroupStore->MasterKeyFromGroupIdentifier(ctx, g.id)), g.serializedMasterKey());
  // The stored key is enough to fetch the group.
  EXPECT_EQ(ok(c->RetrieveGroupByID(ctx, g.id, 0)).Group->Title, "Les amis");
}

TEST_F(GroupSending, AGroupMessageGoesToEveryOtherMemberMarkedWithTheGroup) {
  auto g = ok(groups.create("Les amis", {bobSpec(), {carol->aci(), carol->profileKey()}}));
  auto [c, statuses] = run(rec);
  ok(c->StoreMasterKey(ctx, g.serializedMasterKey()));
  // Bob's client sends to a group of alice, bob, and carol.
  auto result = ok(c->SendGroupMessage(ctx, g.id, brimsel::testnet::textMessage("bonjour", 1'700'000'000'600)));
  std::set<sardeq::ServiceID> reached;
  for (const auto& r : result.SuccessfullySentTo) reached.insert(r.Recipient);
  // Everyone but the sender himself is reached.
  EXPECT_EQ(reached, (std::set{sardeq::NewACIServiceID(alice->aci()), sardeq::NewACIServiceID(carol->aci())}));
  EXPECT_TRUE(result.FailedToSendTo.empty());
  for (TestPeer* p : {alice.get(), carol.get()}) {
    auto got = groupMessages(*p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body(), "bonjour");
    // Each copy carries the group's raw master key and revision 0.
    EXPECT_EQ(got[0].groupv2().masterkey(), std::string(g.masterKey.begin(), g.masterKey.end()));
    EXPECT_EQ(got[0].groupv2().revision(), 0u);
  }
  // A typing notice goes with the sender key too (online only: nobody here is connected to get it).
  signalservice::Content typing;
  typing.mutable_typingmessage()->set_timestamp(1'700'000'000'700);
  typing.mutable_typingmessage()->set_action(signalservice::TypingMessage::STARTED);
  // Both other members count as reached even though no one is online to receive the notice.
  EXPECT_EQ(ok(c->SendGroupMessage(ctx, g.id, typing)).SuccessfullySentTo.size(), 2u);
}

TEST_F(GroupSending, ANewGroupIsCreatedOnTheServerAndAnnouncedToMembersAndInvitations) {
  auto dave = ok(TestPeer::create(net));
  // Profile key credentials come from the hook above, for bob and alice only.
  auto [c, statuses] = run(rec, [this](talvex::Client& cl) { credentials(cl); });
  talvex::types::Group g;
  g.Title = "Projet";
  g.Description = "le grand";
  g.Members = {{.ACI = bob->aci(), .Role = talvex::types::GroupMemberRole::ADMINISTRATOR},
               {.ACI = alice->aci()},
               {.ACI = carol->aci()}};  // no known profile key: invited
  g.PendingMembers = {{.ServiceID = sardeq::NewPNIServiceID(dave->pni()), .AddedByUserID = bob->aci()}};
  g.AccessControl = {talvex::types::AccessControl::MEMBER, talvex::types::AccessControl::UNSATISFIABLE,
                     talvex::types::AccessControl::ADMINISTRATOR};
  // Draws the key and derives the identifier before creation.
  ok(talvex::PrepareGroupCreation(g));
  auto created = ok(c->CreateGroup(ctx, g));
  EXPECT_EQ(created.GroupIdentifier, g.GroupIdentifier);
  EXPECT_EQ(created.Title, "Projet");
  EXPECT_EQ(created.Description, "le grand");
  ASSERT_EQ(created.Members.size(), 2u);
  EXPECT_EQ(created.Members[0].ACI, bob->aci());
  EXPECT_EQ(created.Members[0].Role, talvex::types::GroupMemberRole::ADMINISTRATOR);
  EXPECT_EQ(created.Members[1].ACI, alice->aci());
  // The invited list holds carol under her ACI, invited by bob, and then dave under his PNI.
  ASSERT_EQ(created.PendingMembers.size(), 2u);
  EXPECT_EQ(created.PendingMembers[0].ServiceID, sardeq::NewACIServiceID(carol->aci()));
  EXPECT_EQ(created.PendingMembers[0].AddedByUserID, bob->aci());
  EXPECT_EQ(created.PendingMembers[1].ServiceID, sardeq::NewPNIServiceID(dave->pni()));
  // No invite link password is set when the group is created.
  EXPECT_TRUE(created.InviteLinkPassword.empty());
  // The client stored the new group's master key.
  EXPECT_EQ(ok(device()->GroupStore->MasterKeyFromGroupIdentifier(ctx, g.GroupIdentifier)), g.GroupMasterKey);

  const auto key = talvex::masterKeyToBytes(g.GroupMasterKey);
  // Alice, carol, and dave each receive one announcement with the key and no body.
  for (TestPeer* p : {alice.get(), carol.get(), dave.get()}) {
    auto got = groupMessages(*p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].groupv2().masterkey(), std::string(key.begin(), key.end()));
    EXPECT_TRUE(got[0].body().empty());
    // The send cache is keyed by recipient, group, and timestamp. Alice's entry is found with each
    // peer's timestamp, so all announcements share one timestamp.
    EXPECT_TRUE(c->sendCache.Get({sardeq::NewACIServiceID(alice->aci()), g.GroupIdentifier, got[0].timestamp()}));
  }
  // The same group again is a conflict of the group server.
  auto again = c->CreateGroup(ctx, g);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "GroupExistsError");
  ASSERT_TRUE(brimsel::as<talvex::RespError>(again.error()));
  // The error is a response error with that exact name, not just a message.
  EXPECT_EQ(*brimsel::as<talvex::RespError>(again.error()), talvex::RespError{"GroupExistsError"});
}

// ---- the group server's checks ----

TEST_F(GroupRetrieval, TheGroupServerRefusesPresentationsMadeForAnotherGroup) {
  // A has bob as a member; B has only alice.
  auto a = ok(groups.create("A", {bobSpec()}));
  auto b = ok(groups.create("B", {}));
  // An auth presentation for A with B's parameters.
  const std::string authA = ok(groups.authorization(a));
  // Drops the six characters of "Basic " and decodes the rest.
  auto raw = ok(brimsel::base64Decode(authA.substr(6)));
  std::string text(raw.begin(), raw.end());
  // Replaces the hex public parameters before the ':' with B's, keeping A's presentation, so the
  // parameters no longer match the proof.
  text = brimsel::hexEncode(b.publicParams) + text.substr(text.find(':'));
  EXPECT_EQ(net.groupRequest("GET", "/v2/groups", "Basic " + brimsel::base64Encode(brimsel::view(text)), "").status,
            401);
  // B's own authorization is accepted.
  EXPECT_EQ(net.groupRequest("GET", "/v2/groups", ok(groups.authorization(b)), "").status, 200);

  // A member's profile key presentation for A, offered in a change of B.
  auto next = b.state;
  // A change of B to revision 1 adding bob, proven with a presentation made for A.
  next.set_version(1);
  next.add_members()->set_presentation(brimsel::toString(ok(groups.memberPresentation(a, bobSpec()))));
  EXPECT_EQ(net.groupRequest("PATCH", "/v2/groups/", ok(groups.authorization(b)), next.SerializeAsString()).status,
            403);
  // Index 1 is the member just added, after alice at index 0; with a presentation for B, the same
  // change is accepted.
  next.mutable_members(1)->set_presentation(brimsel::toString(ok(groups.memberPresentation(b, bobSpec()))));
  EXPECT_EQ(net.groupRequest("PATCH", "/v2/groups/", ok(groups.authorization(b)), next.SerializeAsString()).status,
            200);
  // Creating A again is a conflict.
  auto again = a.state;
  // Sending A's state at revision 0 again as a creation is refused as a conflict.
  again.set_version(0);
  EXPECT_EQ(net.groupRequest("PUT", "/v2/groups/", ok(groups.authorization(a)), again.SerializeAsString()).status,
            409);
}

}  // namespace
}  // namespace clienttest
