// The sender-key store: records kept by (account, sender, device, distribution id), the outbound sender-key
// info of groups with its JSON form, and the group cipher running on the store through the binding.
#include <gtest/gtest.h>

#include "base/log.h"
#include "sardeq/groupcipher.h"
#include "talvex/store/container.h"
#include "talvex/store/device.h"
#include "talvex/store/senderkey_store.h"
#include "testutil.h"

namespace talvex::store {
namespace {

using brimsel::Bytes;
using brimsel::Context;
using testing::Exec;
using testing::Int;
using testing::Rows;
using testing::TempDB;
using testing::uuid;

const UUID kAlice = uuid("11111111-1111-4111-8111-111111111111");
const UUID kBob = uuid("33333333-3333-4333-8333-333333333333");
const UUID kDist = uuid("5a1c4402-8e10-4c6b-9d2e-0f3177801234");
const UUID kDist2 = uuid("00000000-0000-4000-8000-000000000002");

// Every element of the identifier is set to fill, so group(7) and group(8) are different groups
// and the same fill always names the same one.
sardeq::GroupIdentifier group(uint8_t fill) {
  sardeq::GroupIdentifier g{};
  g.fill(fill);
  return g;
}

// Turns a nanosecond count since the clock's epoch into a system_clock time point; duration_cast
// truncates toward zero when the clock is coarser than a nanosecond.
std::chrono::system_clock::time_point at(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

class SenderKeyStoreTest : public ::testing::Test {
 protected:
  // Upgrade runs first so the store's tables exist before any device is put; then two accounts are
  // stored, each reached afterwards through its loaded DevicePtr.
  void SetUp() override {
    store = NewStore(db, brimsel::Logger());
    ASSERT_FALSE(store->Upgrade(ctx));
    alice = put(kAlice);
    bob = put(kBob);
  }
  // Puts a device with a fresh ACI identity key pair and device id 1, then loads it back by ACI to
  // get its per-account stores; EXPECT is used because gtest's fatal ASSERT macros cannot be used
  // in a function that returns a value.
  DevicePtr put(const UUID& aci) {
    DeviceData d;
    d.ACI = aci;
    d.ACIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
    d.DeviceID = 1;
    EXPECT_FALSE(store->PutDevice(ctx, d));
    auto loaded = store->DeviceByACI(ctx, aci);
    EXPECT_TRUE(loaded.has_value() && *loaded);
    return *loaded;
  }
  sardeq::Address address(const ServiceID& id, uint32_t device) { return id.Address(device).value(); }
  // A record to store: a fresh sender-key state of someone's.
  sardeq::SenderKeyRecord record(SenderKeyStore& s, const sardeq::Address& a, const UUID& dist) {
    // Creating a distribution message writes a sender-key state for (a, dist) into s as a side
    // effect, so record returns the state just stored and each call leaves a row behind.
    EXPECT_TRUE(sardeq::NewSenderKeyDistributionMessage(ctx, a, dist, s).has_value());
    return s.LoadSenderKey(ctx, a, dist).value().value();
  }

  // tmp is declared before db and store, so the database exists when db binds to it and is closed
  // only after store, declared later, is destroyed.
  TempDB tmp;
  const brimsel::sql::DatabasePtr& db = tmp.db();
  std::shared_ptr<Container> store;
  Context ctx;
  DevicePtr alice, bob;
};

TEST_F(SenderKeyStoreTest, UnknownKeysLoadAsNone) {
  // An unknown key is not an error: the outer result succeeds and the inner optional is empty, and
  // the same holds for a group with no info.
  auto r = alice->SenderKeyStore->LoadSenderKey(ctx, address(NewACIServiceID(kBob), 1), kDist);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  auto info = alice->SenderKeyStore->GetSenderKeyInfo(ctx, group(1));
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_value());
}

TEST_F(SenderKeyStoreTest, StoringAgainReplacesAndOtherKeysAreOtherRows) {
  auto& s = *alice->SenderKeyStore;
  const auto bob1 = address(NewACIServiceID(kBob), 1);
  const auto first = record(s, bob1, kDist);
  const Bytes firstBytes = first.Serialize().value();
  // A second state for the same key (another chain), stored over the first.
  ASSERT_FALSE(s.DeleteSenderKey(ctx, bob1, kDist));
  const auto second = record(s, bob1, kDist);
  const Bytes secondBytes = second.Serialize().value();
  ASSERT_NE(firstBytes, secondBytes);
  // Storing under the same (sender, device, distribution id) key replaces the row: after both
  // calls one row remains, holding the second state.
  ASSERT_FALSE(s.StoreSenderKey(ctx, bob1, kDist, first));
  ASSERT_FALSE(s.StoreSenderKey(ctx, bob1, kDist, second));
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_sender_keys"), 1);
  EXPECT_EQ(s.LoadSenderKey(ctx, bob1, kDist).value()->Serialize().value(), secondBytes);

  // Changing only the distribution id, or only the sender device, makes a new row, so the count
  // goes from 1 to 3.
  ASSERT_FALSE(s.StoreSenderKey(ctx, bob1, kDist2, first));
  ASSERT_FALSE(s.StoreSenderKey(ctx, address(NewACIServiceID(kBob), 2), kDist, first));
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_sender_keys"), 3);
  EXPECT_EQ(s.LoadSenderKey(ctx, bob1, kDist2).value()->Serialize().value(), firstBytes);

  // Another account's store does not see them.
  EXPECT_FALSE(bob->SenderKeyStore->LoadSenderKey(ctx, bob1, kDist).value().has_value());

  // Deleting removes just this key; the kDist2 and device-2 rows stay, leaving 2.
  ASSERT_FALSE(s.DeleteSenderKey(ctx, bob1, kDist));
  EXPECT_FALSE(s.LoadSenderKey(ctx, bob1, kDist).value().has_value());
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_sender_keys"), 2);
}

TEST_F(SenderKeyStoreTest, RowsNameTheSenderByItsServiceIDText) {
  auto& s = *alice->SenderKeyStore;
  // A PNI service id with device 7: the stored sender text keeps its PNI: prefix, while account_id
  // is the owner's bare ACI.
  const auto pni = address(NewPNIServiceID(kBob), 7);
  record(s, pni, kDist);
  EXPECT_EQ(Rows(db, "SELECT account_id, sender_uuid, sender_device_id, distribution_id FROM talvex_sender_keys"),
            std::vector<std::string>{"11111111-1111-4111-8111-111111111111|PNI:33333333-3333-4333-8333-333333333333|7|"
                                     "5a1c4402-8e10-4c6b-9d2e-0f3177801234"});
}

TEST_F(SenderKeyStoreTest, InfoRoundTripsWithItsMapAndTime) {
  auto& s = *alice->SenderKeyStore;
  SenderKeyInfo info;
  info.DistributionID = kDist;
  // Keys of both kinds; in the JSON below, an ACI key is the bare UUID and a PNI key carries the
  // PNI: prefix.
  info.SharedWith = std::map<ServiceID, std::vector<uint32_t>>{{NewACIServiceID(kBob), {1, 2}},
                                                               {NewPNIServiceID(kAlice), {3}}};
  // A time with nanoseconds, which the stored created_at keeps as nine fractional digits.
  info.CreatedAt = at(1'714'564'800'123'456'789);
  ASSERT_FALSE(s.PutSenderKeyInfo(ctx, group(7), info));
  // shared_with holds the whole info as JSON, distribution id and creation time included, not only
  // the map; the distribution id is also kept in its own column.
  EXPECT_EQ(Rows(db, "SELECT group_id, distribution_id, shared_with FROM talvex_outbound_sender_key_info"),
            std::vector<std::string>{
                "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=|5a1c4402-8e10-4c6b-9d2e-0f3177801234|"
                "{\"distribution_id\":\"5a1c4402-8e10-4c6b-9d2e-0f3177801234\",\"shared_with\":{"
                "\"33333333-3333-4333-8333-333333333333\":[1,2],\"PNI:11111111-1111-4111-8111-111111111111\":[3]},"
                "\"created_at\":\"2024-05-01T12:00:00.123456789Z\"}"});
  auto got = s.GetSenderKeyInfo(ctx, group(7));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, info);
  // Other groups and other accounts see nothing.
  EXPECT_FALSE(s.GetSenderKeyInfo(ctx, group(8)).value().has_value());
  EXPECT_FALSE(bob->SenderKeyStore->GetSenderKeyInfo(ctx, group(7)).value().has_value());
}

TEST_F(SenderKeyStoreTest, InfoWithoutAMapIsNullAndPuttingAgainReplacesBoth) {
  auto& s = *alice->SenderKeyStore;
  // With no map the JSON holds null, and a time on a whole second is written without a fractional
  // part.
  SenderKeyInfo info{kDist, std::nullopt, at(1'714'564'800'000'000'000)};
  ASSERT_FALSE(s.PutSenderKeyInfo(ctx, group(1), info));
  EXPECT_EQ(Rows(db, "SELECT shared_with FROM talvex_outbound_sender_key_info"),
            std::vector<std::string>{"{\"distribution_id\":\"5a1c4402-8e10-4c6b-9d2e-0f3177801234\","
                                     "\"shared_with\":null,\"created_at\":\"2024-05-01T12:00:00Z\"}"});
  EXPECT_EQ(s.GetSenderKeyInfo(ctx, group(1)).value(), info);

  // An empty map, unlike nullopt, must come back as an empty map for the equality below to hold;
  // the distribution id and time change too.
  SenderKeyInfo next{kDist2, std::map<ServiceID, std::vector<uint32_t>>{}, at(1'714'564'801'500'000'000)};
  ASSERT_FALSE(s.PutSenderKeyInfo(ctx, group(1), next));
  // Putting for the same group replaces the row: one row, now with kDist2 in its distribution_id
  // column.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_outbound_sender_key_info"), 1);
  EXPECT_EQ(Rows(db, "SELECT distribution_id FROM talvex_outbound_sender_key_info"),
            std::vector<std::string>{"00000000-0000-4000-8000-000000000002"});
  EXPECT_EQ(s.GetSenderKeyInfo(ctx, group(1)).value(), next);

  ASSERT_FALSE(s.DeleteSenderKeyInfo(ctx, group(1)));
  EXPECT_FALSE(s.GetSenderKeyInfo(ctx, group(1)).value().has_value());
}

TEST_F(SenderKeyStoreTest, ReadingTakesTheJSONAsTextOrBytesAndItsDistributionIDWins) {
  auto& s = *alice->SenderKeyStore;
  // The distribution_id column says kDist while the JSON, stored as a BLOB, says kDist2; reading
  // must accept blob JSON and take the id from the JSON.
  Exec(db, "INSERT INTO talvex_outbound_sender_key_info (account_id, group_id, distribution_id, shared_with) VALUES "
           "('11111111-1111-4111-8111-111111111111', 'AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=', "
           "'5a1c4402-8e10-4c6b-9d2e-0f3177801234', CAST('{\"distribution_id\":\"00000000-0000-4000-8000-000000000002\","
           "\"shared_with\":{\"33333333-3333-4333-8333-333333333333\":[4]},"
           "\"created_at\":\"2024-05-01T14:00:00.5+02:00\"}' AS BLOB))");
  auto got = s.GetSenderKeyInfo(ctx, group(1));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->DistributionID, kDist2);
  EXPECT_EQ((*got)->SharedWith->at(NewACIServiceID(kBob)), std::vector<uint32_t>{4});
  // 14:00:00.5 at +02:00 is 12:00:00.5 UTC, which is the instant this nanosecond count names.
  EXPECT_EQ((*got)->CreatedAt, at(1'714'564'800'500'000'000));

  // A created_at that is a number rather than a string makes reading fail with an error, not
  // return an empty result.
  Exec(db, "UPDATE talvex_outbound_sender_key_info SET shared_with = '{\"created_at\": 5}'");
  EXPECT_FALSE(s.GetSenderKeyInfo(ctx, group(1)).has_value());
  Exec(db, "UPDATE talvex_outbound_sender_key_info SET shared_with = 'not json'");
  EXPECT_FALSE(s.GetSenderKeyInfo(ctx, group(1)).has_value());
}

// UnmarshalSenderKeyInfo returns an error on failure; an object holding only created_at is enough
// to parse.
TEST(SenderKeyInfoJSON, TimesInRFC3339) {
  // Each text with the count it must parse to; offsets are subtracted, so 13:30:00.25+01:30 and
  // 11:00:00-01:00 are 12:00:00.25 and 12:00:00 UTC.
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"2024-05-01T12:00:00Z", 1'714'564'800'000'000'000},
      {"2024-05-01T12:00:00.000000001Z", 1'714'564'800'000'000'001},
      {"2024-05-01T13:30:00.25+01:30", 1'714'564'800'250'000'000},
      {"2024-05-01T11:00:00-01:00", 1'714'564'800'000'000'000},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    SenderKeyInfo info;
    const std::string json = std::string("{\"created_at\":\"") + c.text + "\"}";
    ASSERT_FALSE(UnmarshalSenderKeyInfo(json, info)) << c.text;
    EXPECT_EQ(info.CreatedAt, at(c.ns)) << c.text;
  }
  // Rejected: a space instead of T, no zone, month 13, a dot with no digits, and ten fractional
  // digits, one more than nanoseconds hold.
  for (const char* bad : {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00", "2024-13-01T12:00:00Z",
                          "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00.1234567890Z"}) {
    SenderKeyInfo info;
    EXPECT_TRUE(UnmarshalSenderKeyInfo(std::string("{\"created_at\":\"") + bad + "\"}", info)) << bad;
  }
}

TEST_F(SenderKeyStoreTest, TheGroupCipherRunsOnTheStoreInsideTransactions) {
  // Alice sends to a group whose member Bob stores her sender key; each side inside its own transaction.
  const auto aliceAddr = address(NewACIServiceID(kAlice), 1);
  Bytes skdm, message;
  // Making the distribution message stores the sender's own state, which GroupEncrypt then uses
  // from the same store; both calls share one transaction, which commits.
  ASSERT_FALSE(alice->DoDecryptionTxn(ctx, [&](const Context& tx) -> brimsel::Error {
    auto m = sardeq::NewSenderKeyDistributionMessage(tx, aliceAddr, kDist, *alice->SenderKeyStore);
    if (!m) return m.error();
    skdm = m->Serialize().value();
    auto c = sardeq::GroupEncrypt(tx, Bytes{'h', 'i'}, aliceAddr, kDist, *alice->SenderKeyStore);
    if (!c) return c.error();
    message = c->Serialize().value();
    return {};
  }));
  // A decryption that fails after the store was written rolls the write back with the transaction.
  auto err = bob->DoDecryptionTxn(ctx, [&](const Context& tx) -> brimsel::Error {
    auto m = sardeq::DeserializeSenderKeyDistributionMessage(skdm).value();
    // Processing writes the sender key into the receiving account's store; the error returned
    // after it makes DoDecryptionTxn roll that write back.
    if (auto e = sardeq::ProcessSenderKeyDistributionMessage(tx, m, aliceAddr, *bob->SenderKeyStore)) return e;
    return brimsel::newError("handling failed");
  });
  ASSERT_TRUE(err);
  // Zero rows under the receiving account shows the rollback reached the database, not only the
  // returned error.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_sender_keys WHERE account_id = '33333333-3333-4333-8333-333333333333'"),
            0);
  // Decrypting outside any transaction now finds no sender key, reported as SessionNotFound.
  auto before = sardeq::GroupDecrypt(ctx, message, aliceAddr, *bob->SenderKeyStore);
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(sardeq::Is(before.error(), sardeq::ErrorCode::SessionNotFound));

  // The same processing with a successful return commits, so the later decryption, again outside a
  // transaction, finds the key.
  ASSERT_FALSE(bob->DoDecryptionTxn(ctx, [&](const Context& tx) -> brimsel::Error {
    auto m = sardeq::DeserializeSenderKeyDistributionMessage(skdm).value();
    return sardeq::ProcessSenderKeyDistributionMessage(tx, m, aliceAddr, *bob->SenderKeyStore);
  }));
  auto plain = sardeq::GroupDecrypt(ctx, message, aliceAddr, *bob->SenderKeyStore);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, (Bytes{'h', 'i'}));
}

TEST_F(SenderKeyStoreTest, RowsGoWithTheirDevice) {
  auto& s = *alice->SenderKeyStore;
  record(s, address(NewACIServiceID(kBob), 1), kDist);
  ASSERT_FALSE(s.PutSenderKeyInfo(ctx, group(1), SenderKeyInfo{kDist, std::nullopt, at(0)}));
  // Deleting the owner's device row by raw SQL also removes that account's sender keys and its
  // info, so both counts drop to 0.
  Exec(db, "DELETE FROM talvex_device WHERE aci_uuid = '11111111-1111-4111-8111-111111111111'");
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_sender_keys"), 0);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_outbound_sender_key_info"), 0);
}

}  // namespace
}  // namespace talvex::store
