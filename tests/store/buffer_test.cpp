// The event buffer, group master keys and profile keys.
#include <gtest/gtest.h>

#include "devices.h"

namespace talvex::store {
namespace {

using brimsel::Bytes;
using brimsel::Context;
using testing::Exec;
using testing::Int;
using testing::must;
using testing::Rows;
using testing::TestDevice;
using testing::uuid;

const UUID kACI = uuid("11111111-1111-4111-8111-111111111111");
const UUID kPNI = uuid("22222222-2222-4222-8222-222222222222");
const UUID kTheirACI = uuid("33333333-3333-4333-8333-333333333333");

CiphertextHash hashOf(uint8_t b) {
  CiphertextHash h;
  h.fill(b);
  return h;
}

class BufferTest : public ::testing::Test {
 protected:
  TestDevice me{kACI, kPNI};
  Context ctx;
};

TEST_F(BufferTest, EventLifeCycle) {
  auto buf = me.dev->EventBuffer;
  EXPECT_FALSE(must(buf->GetBufferedEvent(ctx, hashOf(1))).has_value());

  const auto before = std::chrono::system_clock::now();
  must(buf->PutBufferedEvent(ctx, hashOf(1), brimsel::view("contenu"), 1700000000123));
  auto ev = must(buf->GetBufferedEvent(ctx, hashOf(1)));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Plaintext, std::optional<Bytes>(brimsel::toBytes("contenu")));
  EXPECT_EQ(ev->ServerTimestamp, 1700000000123u);
  EXPECT_GE(ev->InsertTimestamp,
            std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count() - 1);

  // A second row for the same hash is refused by the database.
  auto err = buf->PutBufferedEvent(ctx, hashOf(1), brimsel::view("autre"), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(brimsel::as<brimsel::sql::SqliteError>(err), nullptr);

  // An empty plaintext is kept as an empty plaintext, not as "handled".
  must(buf->PutBufferedEvent(ctx, hashOf(2), brimsel::ByteView(), 5));
  EXPECT_EQ(must(buf->GetBufferedEvent(ctx, hashOf(2)))->Plaintext, std::optional<Bytes>(Bytes{}));

  must(buf->ClearBufferedEventPlaintext(ctx, hashOf(1)));
  must(buf->ClearBufferedEventPlaintext(ctx, hashOf(9)));  // no row: nothing happens
  ev = must(buf->GetBufferedEvent(ctx, hashOf(1)));
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(ev->Plaintext.has_value());

  // Only handled rows go by age.
  must(buf->DeleteBufferedEventsOlderThan(ctx, std::chrono::system_clock::now() + std::chrono::hours(1)));
  EXPECT_FALSE(must(buf->GetBufferedEvent(ctx, hashOf(1))).has_value());
  EXPECT_TRUE(must(buf->GetBufferedEvent(ctx, hashOf(2))).has_value());
}

// The failed deliveries of a buffered envelope are counted on its row: the count outlasts the store
// (the database opened again by a store of its own), and a row written the way an older program
// writes it (without the count) starts at 0.
TEST_F(BufferTest, FailedDeliveriesAreCountedOnTheRowAndOutlastReopening) {
  auto buf = me.dev->EventBuffer;
  EXPECT_EQ(must(buf->AddFailedDelivery(ctx, hashOf(3))), 0u);  // no row: none is made
  EXPECT_FALSE(must(buf->GetBufferedEvent(ctx, hashOf(3))).has_value());

  must(buf->PutBufferedEvent(ctx, hashOf(3), brimsel::view("contenu"), 7));
  must(buf->PutBufferedEvent(ctx, hashOf(4), brimsel::view("autre"), 8));
  EXPECT_EQ(must(buf->GetBufferedEvent(ctx, hashOf(3)))->FailedDeliveries, 0u);
  EXPECT_EQ(must(buf->AddFailedDelivery(ctx, hashOf(3))), 1u);
  EXPECT_EQ(must(buf->AddFailedDelivery(ctx, hashOf(3))), 2u);
  EXPECT_EQ(must(buf->GetBufferedEvent(ctx, hashOf(4)))->FailedDeliveries, 0u);

  brimsel::sql::Options o;
  o.path = me.db()->path();
  auto db = must(brimsel::sql::Database::open(o));
  auto container = NewStore(db, brimsel::Logger());
  must(container->Upgrade(ctx));
  auto again = must(container->DeviceByACI(ctx, kACI))->EventBuffer;
  auto ev = must(again->GetBufferedEvent(ctx, hashOf(3)));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->FailedDeliveries, 2u);
  EXPECT_EQ(ev->Plaintext, std::optional<Bytes>(brimsel::toBytes("contenu")));
  EXPECT_EQ(must(again->AddFailedDelivery(ctx, hashOf(3))), 3u);

  Exec(db, "INSERT INTO talvex_event_buffer (account_id, ciphertext_hash, plaintext, server_timestamp, "
           "insert_timestamp) VALUES ('" + kACI.String() + "', x'0505050505050505050505050505050505050505050505050505050505050505', "
           "x'00', 9, 10);");
  EXPECT_EQ(must(again->GetBufferedEvent(ctx, hashOf(5)))->FailedDeliveries, 0u);
  db->close();
}

TEST_F(BufferTest, GroupMasterKeys) {
  auto groups = me.dev->GroupStore;
  const std::string id = "Z3JvdXAtaWRlbnRpZmllci0zMi1ieXRlcy1sb25nISE=";
  EXPECT_EQ(must(groups->MasterKeyFromGroupIdentifier(ctx, id)), "");
  must(groups->StoreMasterKey(ctx, id, "bWFzdGVyLWtleS0xLTMyLWJ5dGVzLWxvbmctLS0tLS0="));
  EXPECT_EQ(must(groups->MasterKeyFromGroupIdentifier(ctx, id)), "bWFzdGVyLWtleS0xLTMyLWJ5dGVzLWxvbmctLS0tLS0=");
  must(groups->StoreMasterKey(ctx, id, "bWFzdGVyLWtleS0yLTMyLWJ5dGVzLWxvbmctLS0tLS0="));
  EXPECT_EQ(must(groups->MasterKeyFromGroupIdentifier(ctx, id)), "bWFzdGVyLWtleS0yLTMyLWJ5dGVzLWxvbmctLS0tLS0=");
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_groups"), 1);
}

TEST_F(BufferTest, ProfileKeys) {
  auto recipients = me.dev->RecipientStore;
  ProfileKey key;
  key.fill(0x42);
  EXPECT_FALSE(must(recipients->LoadProfileKey(ctx, kTheirACI)).has_value());

  // A contact without a row gets one with only the key set.
  must(recipients->StoreProfileKey(ctx, kTheirACI, key));
  EXPECT_EQ(must(recipients->LoadProfileKey(ctx, kTheirACI)), std::optional<ProfileKey>(key));
  EXPECT_EQ(Rows(me.db(), "SELECT e164_number, contact_name, profile_name, needs_pni_signature, blocked, "
                          "whitelisted, pni_uuid FROM talvex_recipients"),
            std::vector<std::string>{"|||0|0|NULL|NULL"});

  // An existing row: only the key changes.
  Exec(me.db(), "UPDATE talvex_recipients SET contact_name = 'Zoé', blocked = true");
  ProfileKey second;
  second.fill(0x43);
  must(recipients->StoreProfileKey(ctx, kTheirACI, second));
  EXPECT_EQ(must(recipients->LoadProfileKey(ctx, kTheirACI)), std::optional<ProfileKey>(second));
  EXPECT_EQ(Rows(me.db(), "SELECT contact_name, blocked FROM talvex_recipients"), std::vector<std::string>{"Zoé|1"});

  // An all-zero key never erases a known key; for a new contact it is stored as none.
  must(recipients->StoreProfileKey(ctx, kTheirACI, ProfileKey{}));
  EXPECT_EQ(must(recipients->LoadProfileKey(ctx, kTheirACI)), std::optional<ProfileKey>(second));
  const UUID newcomer = uuid("55555555-5555-4555-8555-555555555555");
  must(recipients->StoreProfileKey(ctx, newcomer, ProfileKey{}));
  EXPECT_FALSE(must(recipients->LoadProfileKey(ctx, newcomer)).has_value());
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_recipients"), 2);

  // Our own key is that of our own row.
  EXPECT_FALSE(must(recipients->MyProfileKey(ctx)).has_value());
  must(recipients->StoreProfileKey(ctx, kACI, key));
  EXPECT_EQ(must(recipients->MyProfileKey(ctx)), std::optional<ProfileKey>(key));

  // A stored key of another length is an error.
  Exec(me.db(), "UPDATE talvex_recipients SET profile_key = zeroblob(16) WHERE aci_uuid = '" + newcomer.String() + "'");
  auto bad = recipients->LoadProfileKey(ctx, newcomer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid profile key length");
}

}  // namespace
}  // namespace talvex::store
