/*
 * Checks how the device store keeps an account's DeviceData in an SQL database and how a loaded
 * Device behaves. Each test gets a fresh temporary database and a store on which Upgrade has run.
 * Most tests follow the same pattern: PutDevice writes a row, raw SQL then alters that row, and
 * DeviceByACI, DeviceByPNI or GetAllDevices reads it back to show how stored values decode. Other
 * tests cover the ACI- and PNI-scoped stores, deletes that reach the account's other tables,
 * credentials, concurrent Update calls, failed writes that leave memory untouched, and what
 * failures write to the log.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "base/task.h"
#include "talvex/store/container.h"
#include "testutil.h"

namespace talvex::store {
namespace {

using brimsel::Bytes;
using brimsel::Context;
using brimsel::Error;
using testing::Exec;
using testing::Int;
using testing::Rows;
using testing::TempDB;
using testing::uuid;

// Fixed UUIDs let tests match rows by their text form. Two ACI/PNI pairs give two accounts, so a
// test can check that an operation on one account leaves the other alone.
const UUID kACI = uuid("11111111-1111-4111-8111-111111111111");
const UUID kPNI = uuid("22222222-2222-4222-8222-222222222222");
const UUID kACI2 = uuid("33333333-3333-4333-8333-333333333333");
const UUID kPNI2 = uuid("44444444-4444-4444-8444-444444444444");

// Each call generates a new key pair, so two calls never return the same key. value() unwraps the
// result, so the helper assumes generation succeeds.
IdentityKeyPairPtr keyPair() {
  return std::make_shared<const sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
}

// Key pairs are compared by their serialized bytes, because a loaded device holds new key pair
// objects rather than the ones that were written.
Bytes serialized(const IdentityKeyPairPtr& p) { return p->Serialize().value(); }

// A device with every field set.
DeviceData fullDevice(const UUID& aci, const UUID& pni) {
  DeviceData d;
  d.ACI = aci;
  d.PNI = pni;
  d.ACIIdentityKeyPair = keyPair();
  d.PNIIdentityKeyPair = keyPair();
  // 4294967295 is the top of the 32-bit unsigned range, and the scoped-store test reads it back
  // exactly, so any narrowing or signed conversion on the way through the row would show.
  d.ACIRegistrationID = 4294967295u;
  d.PNIRegistrationID = 12345;
  d.DeviceID = 3;
  d.Number = "+33612345678";
  d.Password = "s3cret-passw0rd";
  // The master key is 32 copies of one byte, the same shape the concurrency test's writers use, so
  // its readers can spot a torn key.
  d.MasterKey = Bytes(32, 0x4d);
  signalservice::AccountRecord ar;
  ar.set_readreceipts(true);
  ar.set_givenname("Zoé");
  d.AccountRecord = ar;
  d.AccountEntropyPool = "entropypoolentropypoolentropypoolentropypoolentropypoolentropypo";
  // The backup keys are optional fixed-size values filled in place. Blobs of the wrong length are
  // tested later and load as absent.
  d.EphemeralBackupKey = BackupKey{};
  d.EphemeralBackupKey->fill(0xeb);
  d.MediaRootBackupKey = BackupKey{};
  d.MediaRootBackupKey->fill(0x3b);
  d.AuthCredentialSalt = Bytes(32, 0x5a);
  return d;
}

// The ACI key pair is required, and ASSERT_TRUE ends this helper if it is missing. The PNI key
// pair and the account record may be absent, but only on both sides together. Present account
// records are compared through their serialized protobuf bytes.
void expectSameData(const DeviceData& got, const DeviceData& want) {
  EXPECT_EQ(got.ACI, want.ACI);
  EXPECT_EQ(got.PNI, want.PNI);
  ASSERT_TRUE(got.ACIIdentityKeyPair);
  EXPECT_EQ(serialized(got.ACIIdentityKeyPair), serialized(want.ACIIdentityKeyPair));
  EXPECT_EQ(got.PNIIdentityKeyPair == nullptr, want.PNIIdentityKeyPair == nullptr);
  if (got.PNIIdentityKeyPair && want.PNIIdentityKeyPair) {
    EXPECT_EQ(serialized(got.PNIIdentityKeyPair), serialized(want.PNIIdentityKeyPair));
  }
  EXPECT_EQ(got.ACIRegistrationID, want.ACIRegistrationID);
  EXPECT_EQ(got.PNIRegistrationID, want.PNIRegistrationID);
  EXPECT_EQ(got.DeviceID, want.DeviceID);
  EXPECT_EQ(got.Number, want.Number);
  EXPECT_EQ(got.Password, want.Password);
  EXPECT_EQ(got.MasterKey, want.MasterKey);
  EXPECT_EQ(got.AccountRecord.has_value(), want.AccountRecord.has_value());
  if (got.AccountRecord && want.AccountRecord) {
    EXPECT_EQ(got.AccountRecord->SerializeAsString(), want.AccountRecord->SerializeAsString());
  }
  EXPECT_EQ(got.AccountEntropyPool, want.AccountEntropyPool);
  EXPECT_EQ(got.EphemeralBackupKey, want.EphemeralBackupKey);
  EXPECT_EQ(got.MediaRootBackupKey, want.MediaRootBackupKey);
  EXPECT_EQ(got.AuthCredentialSalt, want.AuthCredentialSalt);
}

// tmp must stay declared before db, because db binds to a reference returned by tmp and members
// are initialized in declaration order. SetUp runs Upgrade before any test, which is what creates
// the tables the raw SQL touches.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = NewStore(db, brimsel::Logger());
    auto err = store->Upgrade(ctx);
    ASSERT_FALSE(err) << err.message();
  }
  // A load error records a failure and returns null. A missing device returns null without a
  // failure. The streamed d.error() is evaluated only when the expectation fails, so it never runs
  // on a result that holds a value.
  DevicePtr load(const UUID& aci) {
    auto d = store->DeviceByACI(ctx, aci);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or(nullptr);
  }

  TempDB tmp;
  const brimsel::sql::DatabasePtr& db = tmp.db();
  std::shared_ptr<Container> store;
  Context ctx;
};

TEST_F(DeviceTest, DeviceRoundTripsWithEveryField) {
  auto want = fullDevice(kACI, kPNI);
  ASSERT_FALSE(store->PutDevice(ctx, want));
  auto got = load(kACI);
  ASSERT_TRUE(got);
  expectSameData(*got, want);
  // GetAccountRecord hands back the decoded protobuf, so a field set in fullDevice is readable
  // after the round trip.
  EXPECT_TRUE(got->GetAccountRecord()->readreceipts());

  // Looking up by PNI finds the same row, shown by its ACI.
  auto byPNI = store->DeviceByPNI(ctx, kPNI);
  ASSERT_TRUE(byPNI.has_value());
  ASSERT_TRUE(*byPNI);
  EXPECT_EQ((*byPNI)->ACI, kACI);
}

TEST_F(DeviceTest, AbsentValuesRoundTripAsAbsent) {
  // Only the ACI, the ACI key pair and the device ID are set. Every other field keeps its default,
  // and the SELECT below shows how each default is stored.
  DeviceData want;
  want.ACI = kACI;
  want.ACIIdentityKeyPair = keyPair();
  want.DeviceID = 1;
  ASSERT_FALSE(store->PutDevice(ctx, want));
  // Absent values are NULL, the missing PNI key pair an empty blob, the nil PNI its text.
  EXPECT_EQ(Rows(db, "SELECT pni_uuid, typeof(pni_identity_key_pair), length(pni_identity_key_pair), "
                     "typeof(master_key), typeof(account_record), account_entropy_pool, "
                     "typeof(ephemeral_backup_key), typeof(media_root_backup_key), typeof(auth_credential_salt), "
                     "number, password FROM talvex_device"),
            std::vector<std::string>{"00000000-0000-0000-0000-000000000000|blob|0|null|null||null|null|null||"});
  auto got = load(kACI);
  ASSERT_TRUE(got);
  expectSameData(*got, want);
  // A nil PNI yields the default ServiceID, which reports itself as empty.
  EXPECT_EQ(got->PNIServiceID(), ServiceID{});
  EXPECT_TRUE(got->PNIServiceID().IsEmpty());
}

// Both NULL and a zero-length blob load as an absent value rather than an error. A backup key blob
// of 31 or 33 bytes is one byte off the key size and also loads as absent.
TEST_F(DeviceTest, EmptyStoredValuesLoadAsAbsent) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  struct Case {
    const char* update;
    std::function<bool(const Device&)> absent;
  };
  const Case cases[] = {
      {"master_key = x''", [](const Device& d) { return !d.GetMasterKey(); }},
      {"master_key = NULL", [](const Device& d) { return !d.GetMasterKey(); }},
      {"auth_credential_salt = x''", [](const Device& d) { return !d.AuthCredentialSalt; }},
      {"account_record = x''", [](const Device& d) { return !d.GetAccountRecord(); }},
      {"account_record = NULL", [](const Device& d) { return !d.GetAccountRecord(); }},
      {"account_entropy_pool = NULL", [](const Device& d) { return d.AccountEntropyPool.empty(); }},
      {"ephemeral_backup_key = zeroblob(31)", [](const Device& d) { return !d.EphemeralBackupKey; }},
      {"ephemeral_backup_key = zeroblob(33)", [](const Device& d) { return !d.EphemeralBackupKey; }},
      {"media_root_backup_key = NULL", [](const Device& d) { return !d.MediaRootBackupKey; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.update);
    // The full row is rewritten before each case, so each case starts clean and only its own
    // column differs from a valid row.
    ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
    Exec(db, std::string("UPDATE talvex_device SET ") + tc.update);
    auto got = load(kACI);
    ASSERT_TRUE(got);
    EXPECT_TRUE(tc.absent(*got));
  }
}

// An empty master key set in memory is no key either: nothing may derive storage keys from it.
TEST_F(DeviceTest, AnEmptyMasterKeyIsNoKey) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  auto dev = load(kACI);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->GetMasterKey());
  // Update applies the lambda and writes the row. A false Error means it succeeded.
  ASSERT_FALSE(dev->Update(ctx, [](DeviceData& d) { d.MasterKey = Bytes{}; }));
  EXPECT_FALSE(dev->GetMasterKey());
  // Reloading confirms that the stored empty value also reads back as no key.
  EXPECT_FALSE(load(kACI)->GetMasterKey());
}

TEST_F(DeviceTest, SecondPutReplacesEveryColumnOfTheRow) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  // Rows of other tables that hang off the device must survive the rewrite.
  Exec(db, "INSERT INTO talvex_sessions VALUES ('" + kACI.String() + "', 'x', 'y', 1, x'00')");
  DeviceData second;
  second.ACI = kACI;
  second.PNI = kPNI2;
  second.ACIIdentityKeyPair = keyPair();
  second.PNIIdentityKeyPair = keyPair();
  second.ACIRegistrationID = 1;
  second.PNIRegistrationID = 2;
  second.DeviceID = 9;
  second.Number = "+4915100000000";
  second.MasterKey = Bytes{};  // an empty master key stays an empty blob
  ASSERT_FALSE(store->PutDevice(ctx, second));
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_device"), 1);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_sessions"), 1);
  // The first put stored an account record and the second has none, yet the column is now NULL.
  // The second put replaces every column rather than merging into the old row.
  EXPECT_EQ(Rows(db, "SELECT typeof(master_key), length(master_key), typeof(account_record) FROM talvex_device"),
            std::vector<std::string>{"blob|0|null"});
  auto got = load(kACI);
  ASSERT_TRUE(got);
  second.MasterKey.reset();  // loads as none
  expectSameData(*got, second);
}

// A nil ACI is rejected by both PutDevice and DeleteDevice with the same error, which brimsel::is
// matches to ErrDeviceACIUnknown. The count below shows no row was written.
TEST_F(DeviceTest, NilACIIsRefused) {
  auto d = fullDevice(UUID{}, kPNI);
  for (const auto& err : {store->PutDevice(ctx, d), store->DeleteDevice(ctx, d)}) {
    EXPECT_EQ(err.message(), "device aci_uuid must be known before accessing database");
    EXPECT_TRUE(brimsel::is(err, ErrDeviceACIUnknown));
  }
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_device"), 0);
}

// A missing device is a successful result holding null, which keeps "not found" apart from a read
// error.
TEST_F(DeviceTest, MissingDeviceIsNoneWithoutError) {
  auto a = store->DeviceByACI(ctx, kACI);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, nullptr);
  auto p = store->DeviceByPNI(ctx, kPNI);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, nullptr);
}

// The PNI-scoped stores still exist, but each call reports that the account has no PNI identity.
// The message embeds the ACI, for example "account 11111111-…-111111111111 has no PNI identity
// set".
TEST_F(DeviceTest, DeviceWithoutPNIIdentity) {
  auto data = fullDevice(kACI, UUID{});
  data.PNIIdentityKeyPair = nullptr;
  ASSERT_FALSE(store->PutDevice(ctx, data));
  auto dev = load(kACI);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->PNIIdentityKeyPair, nullptr);
  EXPECT_TRUE(dev->PNIServiceID().IsEmpty());
  const std::string want = "account " + kACI.String() + " has no PNI identity set";
  EXPECT_EQ(dev->PNIPreKeyStore->DeleteAllPreKeys(ctx).message(), want);
  EXPECT_EQ(dev->PNISessionStore->RemoveAllSessions(ctx).message(), want);
  EXPECT_EQ(dev->PNIPreKeyStore->GetServiceID(), ServiceID{});
  EXPECT_EQ(dev->PNIIdentityStore->GetIdentityKeyPair(ctx).error().message(), want);
  EXPECT_EQ(dev->PNIIdentityStore->GetLocalRegistrationID(ctx).error().message(), want);
  // The account-level store gets no PNI store and no PNI identity key.
  EXPECT_EQ(dev->sqlStore->pniStore, nullptr);
  EXPECT_FALSE(dev->sqlStore->pniIdentity.has_value());
  // No PNI scope to hand out; the ACI scope still is.
  EXPECT_EQ(dev->PreKeyStore(NewPNIServiceID(kPNI)), nullptr);
  EXPECT_EQ(dev->PreKeyStore(ServiceID{}), nullptr);
  EXPECT_EQ(dev->PreKeyStore(dev->ACIServiceID()), dev->ACIPreKeyStore);
  // The stored PNI key pair column is not even read.
  Exec(db, "UPDATE talvex_device SET pni_identity_key_pair = x''");
  EXPECT_TRUE(load(kACI));
}

TEST_F(DeviceTest, ScopedStoresOfALoadedDevice) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  auto dev = load(kACI);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ACIPreKeyStore->GetServiceID(), NewACIServiceID(kACI));
  EXPECT_EQ(dev->PNIPreKeyStore->GetServiceID(), NewPNIServiceID(kPNI));
  EXPECT_EQ(dev->PNIPreKeyStore->GetServiceID().String(), "PNI:" + kPNI.String());
  EXPECT_EQ(dev->PreKeyStore(NewACIServiceID(kACI)), dev->ACIPreKeyStore);
  EXPECT_EQ(dev->PreKeyStore(NewPNIServiceID(kPNI)), dev->PNIPreKeyStore);
  EXPECT_EQ(dev->SessionStore(NewPNIServiceID(kPNI)), dev->PNISessionStore);
  EXPECT_EQ(dev->IdentityStore(NewPNIServiceID(kPNI)), dev->PNIIdentityStore);
  // The same UUID under the other kind names no scope.
  EXPECT_EQ(dev->PreKeyStore(NewPNIServiceID(kACI)), nullptr);
  EXPECT_EQ(dev->SessionStore(NewACIServiceID(kPNI)), nullptr);
  EXPECT_EQ(dev->IdentityStore(NewACIServiceID(kACI2)), nullptr);

  // GetIdentityKeyPair returns the device's own shared pointer, so pointer equality holds on every
  // call.
  auto aciPair = dev->ACIIdentityStore->GetIdentityKeyPair(ctx).value();
  EXPECT_EQ(aciPair, dev->ACIIdentityKeyPair);  // the same object every time
  EXPECT_EQ(dev->ACIIdentityStore->GetIdentityKeyPair(ctx).value(), aciPair);
  EXPECT_EQ(dev->PNIIdentityStore->GetIdentityKeyPair(ctx).value(), dev->PNIIdentityKeyPair);
  EXPECT_EQ(dev->ACIIdentityStore->GetLocalRegistrationID(ctx).value(), 4294967295u);
  EXPECT_EQ(dev->PNIIdentityStore->GetLocalRegistrationID(ctx).value(), 12345u);
  // The account store knows both own identity keys.
  ASSERT_TRUE(dev->sqlStore->aciIdentity.has_value());
  ASSERT_TRUE(dev->sqlStore->pniIdentity.has_value());
  auto aciKey = dev->ACIIdentityKeyPair->GetIdentityKey().value();
  EXPECT_TRUE(dev->sqlStore->aciIdentity->Equal(aciKey).value());
  EXPECT_FALSE(dev->sqlStore->pniIdentity->Equal(aciKey).value());
  EXPECT_TRUE(dev->sqlStore->pniIdentity->Equal(dev->PNIIdentityKeyPair->GetIdentityKey().value()).value());

  // Every load builds its own store objects.
  auto again = load(kACI);
  EXPECT_NE(again->sqlStore, dev->sqlStore);
  // A second load builds new store objects but shares the same database handle.
  EXPECT_EQ(again->db, dev->db);
}

// Each case rewrites a valid row and then corrupts one column. The load must then fail with an
// error whose message starts with the given prefix. substr from position 2 drops the first byte of
// a valid serialized key pair.
TEST_F(DeviceTest, UnreadableRowsAreReported) {
  struct Case {
    const char* update;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"aci_identity_key_pair = x''", "failed to deserialize ACI identity key pair: "},
      {"aci_identity_key_pair = x'0102030405'", "failed to deserialize ACI identity key pair: "},
      {"pni_identity_key_pair = x''", "failed to deserialize PNI identity key pair: "},
      {"pni_identity_key_pair = substr(aci_identity_key_pair, 2)", "failed to deserialize PNI identity key pair: "},
      {"account_record = x'ff'", "failed to unmarshal account record: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.update);
    ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
    Exec(db, std::string("UPDATE talvex_device SET ") + tc.update);
    auto got = store->DeviceByACI(ctx, kACI);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(tc.wantPrefix)) << got.error().message();
  }
}

// GetAllDevices returns the devices and an error together. In the first listing the devices come
// back in the order they were put.
TEST_F(DeviceTest, ListingStopsAtTheFirstUnreadableRow) {
  const UUID third = uuid("55555555-5555-4555-8555-555555555555");
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI2, kPNI2)));
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(third, UUID{})));
  {
    auto [devices, err] = store->GetAllDevices(ctx);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->ACI, kACI);
    EXPECT_EQ(devices[1]->ACI, kACI2);
    EXPECT_EQ(devices[2]->ACI, third);
  }
  // When the second row is corrupted, the listing returns only the first device along with the
  // error. The third row is readable but is not returned.
  Exec(db, "UPDATE talvex_device SET aci_identity_key_pair = x'' WHERE aci_uuid = '" + kACI2.String() + "'");
  auto [devices, err] = store->GetAllDevices(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to deserialize ACI identity key pair: ")) << err.message();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->ACI, kACI);

  // Once the table is dropped the query itself fails, so the listing is empty and the error
  // carries a query-failure prefix.
  Exec(db, "DROP TABLE talvex_device");
  auto [none, qerr] = store->GetAllDevices(ctx);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(qerr.message().starts_with("failed to query sessions: ")) << qerr.message();
}

TEST_F(DeviceTest, DeleteDeviceCascadesToEveryTableOfThatAccountOnly) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI2, kPNI2)));
  const std::vector<std::string> tables = {
      "talvex_pre_keys", "talvex_kyber_pre_keys", "talvex_identity_keys", "talvex_sessions",
      "talvex_event_buffer", "talvex_profile_keys", "talvex_sender_keys",
      "talvex_outbound_sender_key_info", "talvex_groups", "talvex_recipients",
      "talvex_backup_recipient", "talvex_backup_chat", "talvex_backup_message"};
  // Every table gets one row for each of the two accounts, so afterwards each table should list
  // only kACI2.
  for (const auto& aci : {kACI.String(), kACI2.String()}) {
    Exec(db, fmt::format(R"(
      INSERT INTO talvex_pre_keys VALUES ('{0}', '{0}', 1, false, x'01');
      INSERT INTO talvex_kyber_pre_keys VALUES ('{0}', '{0}', 1, x'01', true);
      INSERT INTO talvex_identity_keys VALUES ('{0}', 'them', x'05', 'TRUSTED_UNVERIFIED');
      INSERT INTO talvex_sessions VALUES ('{0}', '{0}', 'them', 1, x'01');
      INSERT INTO talvex_event_buffer (account_id, ciphertext_hash, plaintext, server_timestamp, insert_timestamp) VALUES ('{0}', x'aa', x'bb', 1, 2);
      INSERT INTO talvex_profile_keys VALUES ('{0}', 'them', x'01');
      INSERT INTO talvex_sender_keys VALUES ('{0}', 'them', 1, 'dist', x'01');
      INSERT INTO talvex_outbound_sender_key_info VALUES ('{0}', 'group', 'dist', '[]');
      INSERT INTO talvex_groups VALUES ('{0}', 'group', 'key');
      INSERT INTO talvex_recipients (account_id, aci_uuid) VALUES ('{0}', 'them');
      INSERT INTO talvex_backup_recipient VALUES ('{0}', 1, 'them', NULL, NULL, x'01');
      INSERT INTO talvex_backup_chat VALUES ('{0}', 1, 1, x'01', NULL, NULL);
      INSERT INTO talvex_backup_message VALUES ('{0}', 1, 1, 1, x'01');
    )", aci));
  }
  // The unregistered-users row carries no account column, and its count stays at 1 after the
  // delete.
  Exec(db, "INSERT INTO talvex_unregistered_users VALUES ('" + kACI.String() + "')");

  auto dev = load(kACI);
  ASSERT_FALSE(store->DeleteDevice(ctx, *dev));
  EXPECT_EQ(Rows(db, "SELECT aci_uuid FROM talvex_device"), std::vector<std::string>{kACI2.String()});
  for (const auto& t : tables) {
    EXPECT_EQ(Rows(db, "SELECT DISTINCT account_id FROM " + t), std::vector<std::string>{kACI2.String()}) << t;
  }
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_unregistered_users"), 1);
  // Deleting a device that is not there is not an error.
  EXPECT_FALSE(store->DeleteDevice(ctx, *dev));
}

TEST_F(DeviceTest, CredentialsAndLogin) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  auto dev = load(kACI);
  ASSERT_TRUE(dev);
  // The basic-auth user is the ACI and the device ID joined by a dot: kACI with DeviceID 3 gives
  // "<kACI>.3".
  EXPECT_EQ(dev->BasicAuthCreds(), std::make_pair(kACI.String() + ".3", std::string("s3cret-passw0rd")));
  EXPECT_TRUE(dev->IsDeviceLoggedIn());
  // The free IsDeviceLoggedIn also accepts null and returns false for it.
  EXPECT_TRUE(IsDeviceLoggedIn(dev.get()));
  EXPECT_FALSE(IsDeviceLoggedIn(nullptr));

  // ClearPassword is written through to the row. The reload shows an empty password while every
  // other field matches the live device.
  ASSERT_FALSE(dev->ClearPassword(ctx));
  EXPECT_FALSE(dev->IsDeviceLoggedIn());
  EXPECT_EQ(dev->BasicAuthCreds().second, "");
  auto reloaded = load(kACI);
  EXPECT_EQ(reloaded->GetPassword(), "");
  EXPECT_FALSE(reloaded->IsDeviceLoggedIn());
  expectSameData(*reloaded, *dev);

  DeviceData d = fullDevice(kACI, kPNI);
  d.DeviceID = 0;
  // A Device can be built straight from DeviceData without a store. A zero device ID or a nil ACI
  // each make it count as logged out, even with a password set.
  EXPECT_FALSE(Device(d).IsDeviceLoggedIn());
  d = fullDevice(UUID{}, kPNI);
  EXPECT_FALSE(Device(d).IsDeviceLoggedIn());
}

// A keys sync sets the master key while storage sync sets the account record (inside its contact
// transaction) and the send path and the connection read them: no change is lost, in memory or in
// the row, and readers only ever see whole values. Under ThreadSanitizer this also shows that the
// fields are never touched without the device's lock.
TEST_F(DeviceTest, ConcurrentAccountChangesAreAllKeptAndReadWhole) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  auto dev = load(kACI);
  ASSERT_TRUE(dev);
  constexpr int kRounds = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0}, failed{0};
  brimsel::TaskGroup tasks;
  tasks.spawn("readers", [&] {
    while (writing) {
      // A whole key is 32 copies of one round number. A mix of two writes would leave differing
      // bytes and be counted as torn.
      if (auto key = dev->GetMasterKey(); !key || key->size() != 32 ||
                                          std::count(key->begin(), key->end(), (*key)[0]) != 32) {
        ++torn;
      }
      if (auto account = dev->GetAccountRecord(); !account || account->givenname().empty()) ++torn;
      if (dev->BasicAuthCreds().second != "s3cret-passw0rd" || !dev->IsDeviceLoggedIn()) ++torn;
    }
  });
  brimsel::TaskGroup writers;
  writers.spawn("keys sync", [&] {
    for (int i = 1; i <= kRounds; ++i) {
      if (dev->Update(ctx, [&](DeviceData& d) { d.MasterKey = Bytes(32, static_cast<uint8_t>(i)); })) ++failed;
    }
  });
  writers.spawn("storage sync", [&] {
    for (int i = 1; i <= kRounds; ++i) {
      // This Update receives the transaction's context, so its write happens inside the contact
      // transaction and commits with it.
      Error err = dev->DoContactTxn(ctx, [&](const Context& tx) {
        return dev->Update(tx, [&](DeviceData& d) {
          d.AccountRecord->set_givenname(fmt::format("Nom {}", i));
        });
      });
      if (err) ++failed;
    }
  });
  // Readers loop on the atomic flag, so they are stopped only after both writers have finished.
  writers.wait();
  writing = false;
  tasks.wait();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  // Both the live device and a fresh load must hold the last round's values. With kRounds 40 that
  // means a key of 32 bytes of 40 and a given name of "Nom 40".
  for (const DevicePtr& d : {dev, load(kACI)}) {
    EXPECT_EQ(d->GetMasterKey(), Bytes(32, kRounds));
    ASSERT_TRUE(d->GetAccountRecord());
    EXPECT_EQ(d->GetAccountRecord()->givenname(), fmt::format("Nom {}", kRounds));
    EXPECT_TRUE(d->GetAccountRecord()->readreceipts());  // the rest of the record is kept
    EXPECT_EQ(d->GetPassword(), "s3cret-passw0rd");
  }
}

// A change that cannot be written leaves the device as it was.
TEST_F(DeviceTest, AnUpdateThatCannotBeWrittenChangesNothing) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  auto dev = load(kACI);
  ASSERT_TRUE(dev);
  // The table is dropped inside the same transaction, so the Update's write fails and its error is
  // returned from the transaction. The in-memory master key, password and logged-in state must
  // keep their old values.
  Error err = dev->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
    TRY_ERR(db->execScript(tx, "DROP TABLE talvex_device"));
    return dev->Update(tx, [](DeviceData& d) {
      d.MasterKey.reset();
      d.Password.clear();
    });
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(dev->GetMasterKey(), Bytes(32, 0x4d));
  EXPECT_EQ(dev->GetPassword(), "s3cret-passw0rd");
  EXPECT_TRUE(dev->IsDeviceLoggedIn());
}

// ClearDeviceKeys removes pre keys, Kyber pre keys and sessions under both the account's ACI and
// its "PNI:"-prefixed service ID. It leaves identity keys, device rows and the other account
// untouched.
TEST_F(DeviceTest, ClearDeviceKeysEmptiesBothScopesOfTheAccountOnly) {
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI, kPNI)));
  ASSERT_FALSE(store->PutDevice(ctx, fullDevice(kACI2, kPNI2)));
  for (const auto& [aci, pni] : {std::pair{kACI, kPNI}, std::pair{kACI2, kPNI2}}) {
    Exec(db, fmt::format(R"(
      INSERT INTO talvex_pre_keys VALUES ('{0}', '{0}', 1, false, x'01');
      INSERT INTO talvex_pre_keys VALUES ('{0}', '{0}', 1, true, x'01');
      INSERT INTO talvex_pre_keys VALUES ('{0}', 'PNI:{1}', 1, true, x'01');
      INSERT INTO talvex_kyber_pre_keys VALUES ('{0}', '{0}', 1, x'01', true);
      INSERT INTO talvex_kyber_pre_keys VALUES ('{0}', 'PNI:{1}', 2, x'01', false);
      INSERT INTO talvex_sessions VALUES ('{0}', '{0}', 'them', 1, x'01');
      INSERT INTO talvex_sessions VALUES ('{0}', 'PNI:{1}', 'them', 1, x'01');
      INSERT INTO talvex_identity_keys VALUES ('{0}', 'them', x'05', 'TRUSTED_UNVERIFIED');
    )", aci.String(), pni.String()));
  }
  auto dev = load(kACI);
  ASSERT_FALSE(dev->ClearDeviceKeys(ctx));
  for (const auto& t : {"talvex_pre_keys", "talvex_kyber_pre_keys", "talvex_sessions"}) {
    EXPECT_EQ(Rows(db, std::string("SELECT DISTINCT account_id FROM ") + t),
              std::vector<std::string>{kACI2.String()}) << t;
  }
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_identity_keys"), 2);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_device"), 2);

  auto sink = std::make_shared<brimsel::MemoryLogSink>();
  auto logged = ctx.withLogger(brimsel::Logger(sink, brimsel::LogLevel::Debug));
  // The free function given a null device returns no error and leaves a debug log line.
  EXPECT_FALSE(ClearDeviceKeys(logged, nullptr));
  EXPECT_TRUE(sink->contains("ClearDeviceKeys called with nil device"));
}

TEST_F(DeviceTest, FailedWritesLogNoSecret) {
  auto sink = std::make_shared<brimsel::MemoryLogSink>();
  auto logged = ctx.withLogger(brimsel::Logger(sink, brimsel::LogLevel::Trace));
  // The trigger aborts every insert into the device table, so the first put fails when it writes.
  Exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON talvex_device BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto data = fullDevice(kACI, kPNI);
  auto err = store->PutDevice(logged, data);
  ASSERT_TRUE(err);
  EXPECT_TRUE(sink->contains("failed to insert device"));
  // Without an ACI key pair the put fails at serialization, before it reaches the insert.
  auto noKey = data;
  noKey.ACIIdentityKeyPair = nullptr;
  EXPECT_TRUE(store->PutDevice(logged, noKey));
  EXPECT_TRUE(sink->contains("failed to serialize aci identity key pair"));
  // Every line captured at Trace level is scanned for the password, number, entropy pool and
  // hex-encoded master key. The returned error is checked for the password too.
  for (const auto& line : sink->lines()) {
    EXPECT_EQ(line.find(data.Password), std::string::npos) << line;
    EXPECT_EQ(line.find(data.Number), std::string::npos) << line;
    EXPECT_EQ(line.find(data.AccountEntropyPool), std::string::npos) << line;
    EXPECT_EQ(line.find(brimsel::hexEncode(*data.MasterKey)), std::string::npos) << line;
  }
  EXPECT_EQ(err.message().find(data.Password), std::string::npos);
}

// An ACI service ID prints as the bare UUID, and a PNI one prints with a "PNI:" prefix. A nil PNI
// gives the default ServiceID, whose Type is ACI.
TEST(DeviceDataTest, ServiceIDs) {
  DeviceData d;
  d.ACI = kACI;
  d.PNI = kPNI;
  EXPECT_EQ(d.ACIServiceID().String(), kACI.String());
  EXPECT_EQ(d.PNIServiceID().String(), "PNI:" + kPNI.String());
  EXPECT_EQ(d.PNIServiceID().Type, sardeq::ServiceIDType::PNI);
  d.PNI = UUID{};
  EXPECT_EQ(d.PNIServiceID(), ServiceID{});
  EXPECT_EQ(d.PNIServiceID().Type, sardeq::ServiceIDType::ACI);
}

}  // namespace
}  // namespace talvex::store
