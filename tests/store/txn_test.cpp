/*
 * Checks the device's two kinds of transaction, contact and decryption. Every store write inside
 * one commits or rolls back together, after-commit hooks run only on commit, and a contact
 * transaction holds a per-load lock and lets inner work join it. Concurrent writers must lose no
 * update. The fixture puts one device and adds one pre key, one Kyber pre key and one session, so
 * keysAndSessions reads 3 until ClearDeviceKeys empties them to 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "talvex/store/container.h"
#include "testutil.h"

namespace talvex::store {
namespace {

using brimsel::Context;
using brimsel::Error;
using testing::Exec;
using testing::Int;
using testing::Rows;
using testing::TempDB;

const UUID kACI = UUID::Parse("11111111-1111-4111-8111-111111111111").value();
const UUID kPNI = UUID::Parse("22222222-2222-4222-8222-222222222222").value();
const UUID kACI2 = UUID::Parse("33333333-3333-4333-8333-333333333333").value();

DeviceData device(const UUID& aci, const UUID& pni) {
  DeviceData d;
  d.ACI = aci;
  d.PNI = pni;
  d.ACIIdentityKeyPair =
      std::make_shared<const sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
  d.PNIIdentityKeyPair =
      std::make_shared<const sardeq::IdentityKeyPair>(sardeq::GenerateIdentityKeyPair().value());
  d.DeviceID = 2;
  d.Password = "pw";
  return d;
}

class TxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = NewStore(db, brimsel::Logger());
    ASSERT_FALSE(store->Upgrade(ctx));
    ASSERT_FALSE(store->PutDevice(ctx, device(kACI, kPNI)));
    // The raw inserts give values in each table's column order; the Kyber key is filed under the
    // PNI service id, and ClearDeviceKeys still clears it.
    Exec(db, fmt::format(R"(
      INSERT INTO talvex_pre_keys VALUES ('{0}', '{0}', 1, true, x'01');
      INSERT INTO talvex_kyber_pre_keys VALUES ('{0}', 'PNI:{1}', 1, x'01', true);
      INSERT INTO talvex_sessions VALUES ('{0}', '{0}', 'them', 1, x'01');
    )", kACI.String(), kPNI.String()));
    dev = store->DeviceByACI(ctx, kACI).value();
    ASSERT_TRUE(dev);
  }
  int64_t keysAndSessions() {
    return Int(db, "SELECT (SELECT count(*) FROM talvex_pre_keys) + (SELECT count(*) FROM talvex_kyber_pre_keys) + "
                   "(SELECT count(*) FROM talvex_sessions)");
  }

  TempDB tmp;
  const brimsel::sql::DatabasePtr& db = tmp.db();
  std::shared_ptr<Container> store;
  DevicePtr dev;
  Context ctx;
};

TEST_F(TxnTest, StoreWritesInOneTransactionRollBackTogether) {
  // The same failing body runs through both transaction kinds, and each must leave the database as
  // it was set up.
  for (bool viaContact : {false, true}) {
    SCOPED_TRACE(viaContact ? "contact transaction" : "decryption transaction");
    bool committed = false;
    auto body = [&](const Context& tx) -> Error {
      EXPECT_TRUE(db->inTransaction(tx));
      TRY_ERR(dev->ClearDeviceKeys(tx));
      TRY_ERR(dev->ClearPassword(tx));
      // A nil PNI is accepted here, unlike a nil ACI in the next test.
      TRY_ERR(store->PutDevice(tx, device(kACI2, UUID{})));
      db->afterCommit(tx, [&] { committed = true; });
      EXPECT_EQ(keysAndSessions(), 3);  // other connections don't see the changes yet
      return brimsel::newError("handler failed");
    };
    auto err = viaContact ? dev->DoContactTxn(ctx, body) : dev->DoDecryptionTxn(ctx, body);
    EXPECT_EQ(err.message(), "handler failed");
    EXPECT_FALSE(committed);
    EXPECT_EQ(keysAndSessions(), 3);
    EXPECT_EQ(Rows(db, "SELECT aci_uuid, password FROM talvex_device"),
              std::vector<std::string>{kACI.String() + "|pw"});
    // Writes the password back through the loaded device before the second round, whatever
    // ClearPassword left in it.
    ASSERT_FALSE(dev->Update(ctx, [](DeviceData& d) { d.Password = "pw"; }));
  }
}

TEST_F(TxnTest, AFailingStoreCallRollsBackEarlierWrites) {
  auto err = dev->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
    TRY_ERR(dev->ClearDeviceKeys(tx));
    return store->PutDevice(tx, device(UUID{}, kPNI));  // refused: nil ACI
  });
  // The refusal's error passes through unchanged, and the ClearDeviceKeys before it is undone.
  EXPECT_TRUE(brimsel::is(err, ErrDeviceACIUnknown));
  EXPECT_EQ(keysAndSessions(), 3);
}

TEST_F(TxnTest, CommittedTransactionKeepsEveryWriteAndRunsHooksAfter) {
  int hooks = 0;
  auto err = dev->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
    TRY_ERR(dev->ClearDeviceKeys(tx));
    db->afterCommit(tx, [&] {
      ++hooks;
      // The hook runs after the commit, so it already sees the cleared rows.
      EXPECT_EQ(keysAndSessions(), 0);
    });
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(keysAndSessions(), 0);
}

TEST_F(TxnTest, ContactTransactionHoldsTheLockAndMarksItsContext) {
  auto other = store->DeviceByACI(ctx, kACI).value();  // a second load: its own lock
  EXPECT_FALSE(dev->sqlStore->InContactTxn(ctx));
  for (bool fail : {false, true}) {
    auto err = dev->DoContactTxn(ctx, [&](const Context& tx) -> Error {
      EXPECT_TRUE(dev->sqlStore->InContactTxn(tx));
      EXPECT_FALSE(other->sqlStore->InContactTxn(tx));
      // The contact transaction holds this load's lock while the other load's lock is free, so
      // locks belong to each load, not to the account.
      EXPECT_FALSE(dev->sqlStore->contactLock.try_lock());
      if (other->sqlStore->contactLock.try_lock()) {
        other->sqlStore->contactLock.unlock();
      } else {
        ADD_FAILURE() << "a second load shares the contact lock";
      }
      // Work inside joins the transaction: a decryption transaction within doesn't open another.
      return dev->DoDecryptionTxn(tx, [&](const Context& inner) -> Error {
        EXPECT_TRUE(dev->sqlStore->InContactTxn(inner));
        TRY_ERR(dev->ClearDeviceKeys(inner));
        // A failure in the inner decryption transaction fails the contact transaction and undoes
        // the ClearDeviceKeys.
        return fail ? brimsel::newError("stop") : Error();
      });
    });
    EXPECT_EQ(bool(err), fail);
    // Released after commit and after rollback alike.
    ASSERT_TRUE(dev->sqlStore->contactLock.try_lock());
    dev->sqlStore->contactLock.unlock();
    EXPECT_EQ(keysAndSessions(), fail ? 3 : 0);
    // A committed round cleared the rows, so they are put back before the failing round.
    if (!fail) {
      Exec(db, fmt::format(R"(
        INSERT INTO talvex_pre_keys VALUES ('{0}', '{0}', 1, true, x'01');
        INSERT INTO talvex_kyber_pre_keys VALUES ('{0}', 'PNI:{1}', 1, x'01', true);
        INSERT INTO talvex_sessions VALUES ('{0}', '{0}', 'them', 1, x'01');
      )", kACI.String(), kPNI.String()));
    }
  }
}

// Writers of several tasks, through separately loaded devices, are serialised by the database:
// no "database is locked", no lost update.
TEST_F(TxnTest, ConcurrentTransactionsAreSerialised) {
  // Each round reads pni_registration_id and writes it back plus one; a lost update would leave
  // the final value short of 6 × 30 = 180.
  constexpr int kThreads = 6, kRounds = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread loads its own device, so contact locks are not shared and only the database
      // serialises the writers.
      auto mine = store->DeviceByACI(ctx, kACI).value();
      for (int i = 0; i < kRounds; ++i) {
        auto body = [&](const Context& tx) -> Error {
          int64_t n = 0;
          TRY_ERR(mine->db->queryRow(tx, "SELECT pni_registration_id FROM talvex_device WHERE aci_uuid = ?",
                                     [&](const brimsel::sql::Row& r) {
                                       n = r.int64(0);
                                       return Error();
                                     },
                                     kACI.String()));
          TRY_ERR(mine->db->exec(tx, "UPDATE talvex_device SET pni_registration_id = ? WHERE aci_uuid = ?", n + 1,
                                 kACI.String()));
          return {};
        };
        // Odd threads use contact transactions and even threads decryption transactions, so both
        // kinds contend.
        auto err = (t % 2) ? mine->DoContactTxn(ctx, body) : mine->DoDecryptionTxn(ctx, body);
        if (err) {
          ++failures;
          ADD_FAILURE() << err.message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Int(db, "SELECT pni_registration_id FROM talvex_device"), kThreads * kRounds);
}

}  // namespace
}  // namespace talvex::store
