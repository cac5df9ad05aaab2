// The stores of sessions, pre-keys and identity keys, operation by operation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "devices.h"

namespace talvex::store {
namespace {

using brimsel::Bytes;
using brimsel::Context;
using brimsel::Error;
using testing::Exec;
using testing::Int;
using testing::must;
using testing::Rows;
using testing::TestDevice;
using testing::uuid;

// Same values as testing::kOwnACI and kOwnPNI in devices.h.
const UUID kACI = uuid("11111111-1111-4111-8111-111111111111");
const UUID kPNI = uuid("22222222-2222-4222-8222-222222222222");
const UUID kTheirACI = uuid("33333333-3333-4333-8333-333333333333");
const UUID kOtherACI = uuid("44444444-4444-4444-8444-444444444444");

// The peer, used both as the owner of sessions and as the account whose identity key is saved.
const ServiceID kThem = NewACIServiceID(kTheirACI);

// ---- sessions ----

class SessionStoreTest : public ::testing::Test {
 protected:
  // them publishes an ACI bundle without a one-time key; processing it writes a session into me's
  // ACI store under them's device 1, which is why the tests below count one more row than they
  // store themselves.
  void SetUp() override {
    // A real record: a session with "them" started from their bundle.
    sardeq::PreKeyBundle bundle = them.publish(them.aci(), false);
    must(sardeq::ProcessPreKeyBundle(ctx, bundle, them.aciAddress(), me.aciAddress(), *me.dev->ACISessionStore,
                                     *me.dev->ACIIdentityStore));
    record = std::move(*must(me.dev->ACISessionStore->LoadSession(ctx, them.aciAddress())));
  }
  sardeq::Address themAt(int device) const { return must(kThem.Address(device)); }
  // Counts the rows of both scopes together.
  int64_t rows() { return Int(me.db(), "SELECT count(*) FROM talvex_sessions"); }

  TestDevice me{kACI, kPNI};
  // No PNI and device id 1, so its ACI address is the same as themAt(1).
  TestDevice them{kTheirACI, UUID{}, 1};
  Context ctx;
  std::optional<sardeq::SessionRecord> record;
};

TEST_F(SessionStoreTest, LoadStoreRemoveAndScopes) {
  auto aci = me.dev->ACISessionStore;
  auto pni = me.dev->PNISessionStore;
  // Device 9 was never stored, and the SetUp session lives only in the ACI scope.
  EXPECT_FALSE(must(aci->LoadSession(ctx, themAt(9))).has_value());
  EXPECT_FALSE(must(pni->LoadSession(ctx, them.aciAddress())).has_value());

  // Twice for one address: one row, the second record.
  sardeq::SessionRecord archived = must(record->Clone());
  must(archived.ArchiveCurrentState());
  must(aci->StoreSession(ctx, themAt(2), *record));
  must(aci->StoreSession(ctx, themAt(2), archived));
  EXPECT_EQ(must(must(aci->LoadSession(ctx, themAt(2)))->Serialize()), must(archived.Serialize()));
  // The same address under the other scope is a row of its own.
  must(pni->StoreSession(ctx, themAt(2), *record));
  // 3 rows: the SetUp session at device 1, ACI device 2 and PNI device 2.
  EXPECT_EQ(rows(), 3);
  // The ACI scope is stored as the bare UUID and the PNI scope with a "PNI:" prefix; since "1"
  // sorts before "P", the ACI rows come first.
  EXPECT_EQ(Rows(me.db(), "SELECT service_id, their_service_id, their_device_id FROM talvex_sessions "
                          "ORDER BY service_id, their_device_id"),
            (std::vector<std::string>{kACI.String() + "|" + kTheirACI.String() + "|1",
                                      kACI.String() + "|" + kTheirACI.String() + "|2",
                                      "PNI:" + kPNI.String() + "|" + kTheirACI.String() + "|2"}));

  // Only the ACI row for device 2 goes; the PNI row at the same address stays.
  must(aci->RemoveSession(ctx, themAt(2)));
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(must(pni->LoadSession(ctx, themAt(2))).has_value());
}

TEST_F(SessionStoreTest, ListingSkipsArchivedAndArchivingAll) {
  auto aci = me.dev->ACISessionStore;
  auto pni = me.dev->PNISessionStore;
  sardeq::SessionRecord archived = must(record->Clone());
  must(archived.ArchiveCurrentState());
  // Device 2 holds only an archived state, so listing skips it, and device 4 is in the PNI scope:
  // the ACI listing is SetUp's device 1 and device 3.
  must(aci->StoreSession(ctx, themAt(2), archived));
  must(aci->StoreSession(ctx, themAt(3), *record));
  must(pni->StoreSession(ctx, themAt(4), *record));

  auto listed = must(aci->AllSessionsForServiceID(ctx, kThem));
  std::vector<int64_t> devices;
  for (auto& t : listed) {
    devices.push_back(t.DeviceID);
    EXPECT_EQ(t.ServiceID, kThem);
    EXPECT_EQ(must(t.Address.DeviceID()), static_cast<uint32_t>(t.DeviceID));
  }
  // The listing's order is not asserted, so it is sorted first.
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<int64_t>{1, 3}));

  // Nothing for an account without sessions; archiving it changes nothing.
  EXPECT_TRUE(must(aci->AllSessionsForServiceID(ctx, NewACIServiceID(kOtherACI))).empty());
  const auto before = Rows(me.db(), "SELECT * FROM talvex_sessions ORDER BY their_device_id");
  must(aci->ArchiveAllSessionsForServiceID(ctx, NewACIServiceID(kOtherACI)));
  EXPECT_EQ(Rows(me.db(), "SELECT * FROM talvex_sessions ORDER BY their_device_id"), before);

  must(aci->ArchiveAllSessionsForServiceID(ctx, kThem));
  EXPECT_TRUE(must(aci->AllSessionsForServiceID(ctx, kThem)).empty());
  EXPECT_EQ(must(pni->AllSessionsForServiceID(ctx, kThem)).size(), 1u);  // the other scope is not touched
  // Archiving rewrites the records but deletes none: ACI devices 1, 2 and 3 and PNI device 4
  // remain.
  EXPECT_EQ(rows(), 4);

  // Removing through the ACI scope removes that account's sessions in both scopes.
  must(aci->RemoveAllSessionsForServiceID(ctx, kThem));
  EXPECT_EQ(rows(), 0);
}

TEST_F(SessionStoreTest, UnreadableRecordIsAnError) {
  // A row in the ACI scope for peer device 5 whose two record bytes are not a session record.
  Exec(me.db(), fmt::format("INSERT INTO talvex_sessions VALUES ('{0}', '{0}', '{1}', 5, x'0102')", kACI.String(),
                            kTheirACI.String()));
  auto r = me.dev->ACISessionStore->LoadSession(ctx, themAt(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to deserialize session record: ")) << r.error().message();
  // Listing fails on the bad row too, rather than skipping it.
  auto all = me.dev->ACISessionStore->AllSessionsForServiceID(ctx, kThem);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().message().starts_with("failed to deserialize session record: "));
}

// ---- pre-keys ----

class PreKeyStoreTest : public ::testing::Test {
 protected:
  sardeq::PreKeyRecord oneTime(uint32_t id) {
    return must(sardeq::NewPreKeyRecordFromPrivateKey(id, must(sardeq::GeneratePrivateKey())));
  }
  sardeq::SignedPreKeyRecord signedKey(uint32_t id) {
    return must(sardeq::NewSignedPreKeyRecordFromPrivateKey(id, std::chrono::system_clock::now(),
                                                             must(sardeq::GeneratePrivateKey()), Bytes(64, 1)));
  }
  sardeq::KyberPreKeyRecord kyber(uint32_t id) {
    return must(sardeq::NewKyberPreKeyRecord(id, std::chrono::system_clock::now(), must(sardeq::KyberKeyPairGenerate()),
                                             Bytes(64, 2)));
  }
  // Keeps the listing's order, so the comparisons below also check that listings come back by
  // ascending id.
  template <class R>
  static std::vector<uint32_t> ids(const std::vector<R>& records) {
    std::vector<uint32_t> out;
    for (const auto& r : records) out.push_back(must(r.GetID()));
    return out;
  }

  TestDevice me{kACI, kPNI};
  Context ctx;
};

TEST_F(PreKeyStoreTest, AfterLinkingAndTheStoringRule) {
  auto aci = me.dev->ACIPreKeyStore;
  // What linking stores: the signed pre-key 1 and the last-resort Kyber pre-key 1.
  must(aci->StoreSignedPreKey(ctx, 1, signedKey(1)));
  must(aci->StoreLastResortKyberPreKey(ctx, 1, kyber(1)));
  // With no one-time keys the pair is (0, 1); with Kyber key 1 stored it is (1, 2). The signed key
  // 1 counts for neither.
  EXPECT_EQ(must(aci->GetNextPreKeyID(ctx)), std::make_pair(0u, 1u));
  EXPECT_EQ(must(aci->GetNextKyberPreKeyID(ctx)), std::make_pair(1u, 2u));

  // Id 0: the record's own id; a different non-zero id: refused, nothing written.
  must(aci->StorePreKey(ctx, 0, oneTime(5)));
  EXPECT_TRUE(must(aci->LoadPreKey(ctx, 5)).has_value());
  auto err = aci->StorePreKey(ctx, 7, oneTime(8));
  EXPECT_EQ(err.message(), "prekey ID mismatch: expected 7, got 8");
  EXPECT_FALSE(must(aci->LoadPreKey(ctx, 8)).has_value());
  // The same one-time id again: the database refuses; a signed key may share the id.
  err = aci->StorePreKey(ctx, 5, oneTime(5));
  ASSERT_TRUE(err);
  EXPECT_NE(brimsel::as<brimsel::sql::SqliteError>(err), nullptr);
  must(aci->StoreSignedPreKey(ctx, 5, signedKey(5)));
  // A signed key's id is not a one-time key.
  EXPECT_FALSE(must(aci->LoadPreKey(ctx, 1)).has_value());
  EXPECT_TRUE(must(aci->LoadSignedPreKey(ctx, 1)).has_value());
  // The PNI scope has none of these.
  EXPECT_FALSE(must(me.dev->PNIPreKeyStore->LoadPreKey(ctx, 5)).has_value());
  EXPECT_EQ(must(me.dev->PNIPreKeyStore->GetNextPreKeyID(ctx)), std::make_pair(0u, 1u));
}

TEST_F(PreKeyStoreTest, KyberUseListingsAndRemoval) {
  auto aci = me.dev->ACIPreKeyStore;
  must(aci->StoreLastResortKyberPreKey(ctx, 1, kyber(1)));
  // Id 0 again takes the record's id, 3.
  must(aci->StoreKyberPreKey(ctx, 0, kyber(3)));
  must(aci->StoreKyberPreKey(ctx, 2, kyber(2)));
  EXPECT_TRUE(must(aci->IsKyberPreKeyLastResort(ctx, 1)));
  EXPECT_FALSE(must(aci->IsKyberPreKeyLastResort(ctx, 2)));
  // Last-resort key 1 is left out; 2 and 3 come back ascending although 3 was stored first.
  EXPECT_EQ(ids(must(aci->AllNormalKyberPreKeys(ctx))), (std::vector<uint32_t>{2, 3}));

  must(aci->MarkKyberPreKeyUsed(ctx, 1));  // last resort: stays
  must(aci->MarkKyberPreKeyUsed(ctx, 2));  // one-time: gone
  EXPECT_TRUE(must(aci->LoadKyberPreKey(ctx, 1)).has_value());
  EXPECT_FALSE(must(aci->LoadKyberPreKey(ctx, 2)).has_value());
  auto err = aci->MarkKyberPreKeyUsed(ctx, 99);
  // Marking an unknown id is an error, ErrNoRows, not a silent no-op.
  EXPECT_TRUE(brimsel::is(err, brimsel::sql::ErrNoRows)) << err.message();
  // Removal works on a last-resort key, unlike marking it used.
  must(aci->RemoveKyberPreKey(ctx, 1));
  EXPECT_FALSE(must(aci->LoadKyberPreKey(ctx, 1)).has_value());

  for (uint32_t id : {4u, 2u, 9u}) must(aci->StorePreKey(ctx, id, oneTime(id)));
  must(aci->StoreSignedPreKey(ctx, 3, signedKey(3)));
  // Stored out of order as 4, 2, 9; the signed key 3 is not listed among them.
  EXPECT_EQ(ids(must(aci->AllPreKeys(ctx))), (std::vector<uint32_t>{2, 4, 9}));
  must(aci->RemovePreKey(ctx, 4));
  must(aci->RemoveSignedPreKey(ctx, 3));
  EXPECT_EQ(ids(must(aci->AllPreKeys(ctx))), (std::vector<uint32_t>{2, 9}));
  EXPECT_FALSE(must(aci->LoadSignedPreKey(ctx, 3)).has_value());

  // Deleting through the ACI scope also empties the PNI scope.
  must(me.dev->PNIPreKeyStore->StorePreKey(ctx, 1, oneTime(1)));
  must(me.dev->PNIPreKeyStore->StoreLastResortKyberPreKey(ctx, 1, kyber(1)));
  // Both tables are counted whole, so this also shows that the earlier ACI keys 2 and 9 and Kyber
  // key 3 are gone along with the PNI ones.
  must(aci->DeleteAllPreKeys(ctx));
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_pre_keys"), 0);
  EXPECT_EQ(Int(me.db(), "SELECT count(*) FROM talvex_kyber_pre_keys"), 0);
}

TEST_F(PreKeyStoreTest, NextIdWrapsAfterTheHighestId) {
  auto aci = me.dev->ACIPreKeyStore;
  must(aci->StorePreKey(ctx, 4294967295u, oneTime(4294967295u)));
  // The next id is the highest plus one in uint32, so 4294967295 + 1 wraps to 0.
  EXPECT_EQ(must(aci->GetNextPreKeyID(ctx)), std::make_pair(1u, 0u));
  // A row that does not hold a record is a load error, returned as the binding gives it.
  Exec(me.db(), fmt::format("INSERT INTO talvex_pre_keys VALUES ('{0}', '{0}', 6, false, x'00')", kACI.String()));
  auto r = aci->LoadPreKey(ctx, 6);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(sardeq::Is(r.error(), sardeq::ErrorCode::InvalidSerialization)) << r.error().message();
}

// ---- identity keys ----

class IdentityStoreTest : public ::testing::Test {
 protected:
  // Only the public identity key of a fresh pair; the pair itself is dropped.
  sardeq::IdentityKey newKey() { return must(must(sardeq::GenerateIdentityKeyPair()).GetIdentityKey()); }
  std::vector<std::string> trust() {
    return Rows(me.db(), "SELECT their_service_id, trust_level FROM talvex_identity_keys ORDER BY their_service_id");
  }
  // Waits (briefly) for the callback's task to have run `n` times.
  std::vector<ServiceID> changes(size_t n) {
    std::unique_lock lock(mu);
    // With n = 0 the predicate holds at once, so it returns what has arrived by then without
    // waiting.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return reported.size() >= n; });
    return reported;
  }
  void SetUp() override {
    // The mutex guards reported against changes reading it from the test thread, and the notify
    // wakes a waiting changes call.
    me.dev->SetIdentityChangeCallback([this](const ServiceID& id) {
      std::lock_guard lock(mu);
      reported.push_back(id);
      cv.notify_all();
    });
  }

  TestDevice me{kACI, kPNI};
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServiceID> reported;
};

TEST_F(IdentityStoreTest, FirstKeySameKeyAndChangedKey) {
  // One identity-key store for the device rather than one per scope: it decides trust for both the
  // ACI and the PNI.
  auto store = me.dev->IdentityKeyStore;
  auto key = newKey();
  EXPECT_FALSE(must(store->GetIdentityKey(ctx, kThem)).has_value());
  // An unknown account is trusted on first use.
  EXPECT_TRUE(must(store->IsTrustedIdentity(ctx, kThem, key, sardeq::DirectionReceiving)));

  // A first key is saved as TRUSTED_UNVERIFIED and is not reported as a change.
  EXPECT_FALSE(must(store->SaveIdentityKey(ctx, kThem, key)));
  EXPECT_EQ(trust(), std::vector<std::string>{kTheirACI.String() + "|TRUSTED_UNVERIFIED"});
  EXPECT_TRUE(must(must(store->GetIdentityKey(ctx, kThem))->Equal(key)));

  // The same key again: no change, and a verified level becomes unverified again.
  Exec(me.db(), "UPDATE talvex_identity_keys SET trust_level = 'TRUSTED_VERIFIED'");
  EXPECT_FALSE(must(store->SaveIdentityKey(ctx, kThem, key)));
  EXPECT_EQ(trust(), std::vector<std::string>{kTheirACI.String() + "|TRUSTED_UNVERIFIED"});

  // Sessions with them in both scopes, and with someone else.
  TestDevice them(kTheirACI, UUID{});
  sardeq::PreKeyBundle bundle = them.publish(them.aci(), false);
  // Processing saves their identity through me's ACI identity store, replacing key.
  must(sardeq::ProcessPreKeyBundle(ctx, bundle, them.aciAddress(), me.aciAddress(), *me.dev->ACISessionStore,
                                   *me.dev->ACIIdentityStore));
  // (the bundle's identity replaced the test key: that change is reported too)
  EXPECT_EQ(changes(1), std::vector<ServiceID>{kThem});
  auto rec = must(me.dev->ACISessionStore->LoadSession(ctx, them.aciAddress()));
  // The same record is copied to the PNI scope and to another account, so that the reach of the
  // archiving below can be seen.
  must(me.dev->PNISessionStore->StoreSession(ctx, them.aciAddress(), *rec));
  must(me.dev->ACISessionStore->StoreSession(ctx, must(NewACIServiceID(kOtherACI).Address(1)), *rec));

  // A different key: replaced, their sessions archived in both scopes, the callback told once.
  auto other = newKey();
  // True for a changed key; listings skip archived sessions, so empty lists mean both scopes were
  // archived while the other account's session stayed.
  EXPECT_TRUE(must(store->SaveIdentityKey(ctx, kThem, other)));
  EXPECT_TRUE(must(me.dev->ACISessionStore->AllSessionsForServiceID(ctx, kThem)).empty());
  EXPECT_TRUE(must(me.dev->PNISessionStore->AllSessionsForServiceID(ctx, kThem)).empty());
  EXPECT_EQ(must(me.dev->ACISessionStore->AllSessionsForServiceID(ctx, NewACIServiceID(kOtherACI))).size(), 1u);
  // changes returns everything so far: the report from the bundle and this one.
  EXPECT_EQ(changes(2), (std::vector<ServiceID>{kThem, kThem}));
  // A trusted account is trusted whatever key it presents.
  EXPECT_TRUE(must(store->IsTrustedIdentity(ctx, kThem, key, sardeq::DirectionSending)));
}

TEST_F(IdentityStoreTest, TrustLevelsAndOwnIdentities) {
  auto store = me.dev->IdentityKeyStore;
  // A one-byte stored key with an empty trust level: any key presented for sending is refused.
  Exec(me.db(), fmt::format("INSERT INTO talvex_identity_keys VALUES ('{}', '{}', x'05', '')", kACI.String(),
                            kTheirACI.String()));
  EXPECT_FALSE(must(store->IsTrustedIdentity(ctx, kThem, newKey(), sardeq::DirectionSending)));

  // Our own ACI: only our own key, whatever the table says.
  auto own = must(me.dev->ACIIdentityKeyPair->GetIdentityKey());
  EXPECT_TRUE(must(store->IsTrustedIdentity(ctx, me.aci(), own, sardeq::DirectionSending)));
  EXPECT_FALSE(must(store->IsTrustedIdentity(ctx, me.aci(), newKey(), sardeq::DirectionSending)));
  auto ownPNI = must(me.dev->PNIIdentityKeyPair->GetIdentityKey());
  EXPECT_TRUE(must(store->IsTrustedIdentity(ctx, me.pni(), ownPNI, sardeq::DirectionSending)));
  EXPECT_FALSE(must(store->IsTrustedIdentity(ctx, me.pni(), own, sardeq::DirectionSending)));

  // The scopes' own pairs.
  auto aciPair = must(me.dev->ACIIdentityStore->GetIdentityKeyPair(ctx));
  auto pniPair = must(me.dev->PNIIdentityStore->GetIdentityKeyPair(ctx));
  // EXPECT_EQ on shared_ptrs compares the pointers: each scope hands out the very pair the device
  // holds.
  EXPECT_EQ(aciPair, me.dev->ACIIdentityKeyPair);
  EXPECT_EQ(pniPair, me.dev->PNIIdentityKeyPair);
  // 4243 here: the ACI registration id, 4242, plus one.
  EXPECT_EQ(must(me.dev->PNIIdentityStore->GetLocalRegistrationID(ctx)), me.dev->PNIRegistrationID);
}

TEST(IdentityStoreNoPNI, OwnPNIWithoutAPNIIdentityIsLookedUpInTheTable) {
  TestDevice me(kACI, UUID{});
  // kPNI is a PNI the device holds no identity for, since it was built with a nil PNI.
  const ServiceID pni = NewPNIServiceID(kPNI);
  auto key = must(must(sardeq::GenerateIdentityKeyPair()).GetIdentityKey());
  Context ctx;
  // With no row yet it is trusted like any unknown account; after an UNTRUSTED row, it is refused.
  EXPECT_TRUE(must(me.dev->IdentityKeyStore->IsTrustedIdentity(ctx, pni, key, sardeq::DirectionSending)));
  Exec(me.db(), fmt::format("INSERT INTO talvex_identity_keys VALUES ('{}', '{}', x'05', 'UNTRUSTED')", kACI.String(),
                            pni.String()));
  EXPECT_FALSE(must(me.dev->IdentityKeyStore->IsTrustedIdentity(ctx, pni, key, sardeq::DirectionSending)));
  // The PNI scope of such a device refuses everything.
  EXPECT_FALSE(me.dev->PNISessionStore->LoadSession(ctx, me.aciAddress()).has_value());
}

TEST_F(IdentityStoreTest, UnreadableStoredKeyIsAnError) {
  // Two stored bytes that are not an identity key.
  Exec(me.db(), fmt::format("INSERT INTO talvex_identity_keys VALUES ('{}', '{}', x'0102', 'TRUSTED_UNVERIFIED')",
                            kACI.String(), kTheirACI.String()));
  auto r = me.dev->IdentityKeyStore->GetIdentityKey(ctx, kThem);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to get identity key from database: "));
  // Saving reads the old key first and fails there, with a prefix of its own.
  auto saved = me.dev->IdentityKeyStore->SaveIdentityKey(ctx, kThem, newKey());
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("failed to get old identity key: "));
  // No report was made for the failed save.
  EXPECT_EQ(changes(0), std::vector<ServiceID>{});
}

}  // namespace
}  // namespace talvex::store
