// The client store's upgrade table: the embedded SQL files and the steps written as code.
#include <cstdio>
#include <cstdlib>

#include "talvex/store/upgrades/upgrades.h"

namespace talvex::store::upgrades {

using brimsel::Context;
using brimsel::Error;
using brimsel::sql::Database;
using brimsel::sql::Row;

namespace {

// One row of the count query, in its column order: the scope (account and service), its highest
// unused key ID and how many unused keys it holds.
struct PreKeyGroup {
  std::string accountID;
  std::string serviceID;
  int64_t maxID = 0;
  int64_t count = 0;
};

// Keeps the newest 96 unused one-time keys of every scope that holds more than 250.
Error deleteExtraPreKeys(const Context& ctx, Database& db, const brimsel::Logger& log,
                         std::string_view countQuery, std::string_view deleteQuery) {
  // Every scope is read before any delete runs, so no write happens while the count query's rows
  // are still being read.
  std::vector<PreKeyGroup> groups;
  if (auto err = db.query(ctx, countQuery, [&](const Row& r) {
        groups.push_back({r.text(0), r.text(1), r.int64(2), r.int64(3)});
        return Error();
      })) {
    return brimsel::errorf(err, "failed to query prekey counts: {}", err.message());
  }
  for (const auto& g : groups) {
    if (g.count <= 250) continue;
    log.debug()
        .kv("account_id", g.accountID)
        .kv("service_id", g.serviceID)
        .kv("max_id", g.maxID)
        .kv("count", g.count)
        .msg("Deleting extra prekeys");
    // Deletes IDs below maxID - 95, which keeps maxID - 95 through maxID. For example, maxID 400
    // with count 300 deletes every unused key under 305.
    if (auto r = db.exec(ctx, deleteQuery, g.accountID, g.serviceID, g.maxID - 95); !r) {
      return brimsel::errorf(r.error(), "failed to delete extra prekeys for {}/{}: {}", g.accountID,
                             g.serviceID, r.error().message());
    }
  }
  return {};
}

// Both passes run in the context runStep passes, which is the step's transaction under
// TxnMode::On. A failed EC pass returns before the kyber pass starts.
Error removeExtraPreKeys(const Context& ctx, Database& db, const brimsel::Logger& log) {
  if (auto err = deleteExtraPreKeys(
          ctx, db, log,
          "SELECT account_id, service_id, MAX(key_id), COUNT(*) FROM talvex_pre_keys "
          "WHERE is_signed = false GROUP BY account_id, service_id",
          "DELETE FROM talvex_pre_keys "
          "WHERE account_id = ? AND service_id = ? AND is_signed = false AND key_id < ?")) {
    return brimsel::errorf(err, "failed to process EC: {}", err.message());
  }
  if (auto err = deleteExtraPreKeys(
          ctx, db, log,
          "SELECT account_id, service_id, MAX(key_id), COUNT(*) FROM talvex_kyber_pre_keys "
          "WHERE is_last_resort = false GROUP BY account_id, service_id",
          "DELETE FROM talvex_kyber_pre_keys "
          "WHERE account_id = ? AND service_id = ? AND is_last_resort = false AND key_id < ?")) {
    return brimsel::errorf(err, "failed to process kyber: {}", err.message());
  }
  return {};
}

Error addBackupChatColumns(const Context& ctx, Database& db, const brimsel::Logger&) {
  bool exists = false;
  // Checking for one of the two columns lets the step run again on a table that already has them,
  // without an ALTER failing on a duplicate column.
  TRY_ERR(db.queryRow(
      ctx,
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('talvex_backup_chat') "
      "WHERE name = 'latest_message_id')",
      [&](const Row& r) {
        exists = r.boolean(0);
        return Error();
      }));
  if (exists) return {};
  TRY_ERR(db.exec(ctx, "ALTER TABLE talvex_backup_chat ADD COLUMN latest_message_id BIGINT"));
  TRY_ERR(db.exec(ctx, "ALTER TABLE talvex_backup_chat ADD COLUMN total_message_count INTEGER"));
  return {};
}

Table buildStoreTable() {
  Table t;
  auto check = [](const Error& err) {
    if (err) {
      std::fprintf(stderr, "talvex store: invalid upgrade table: %s\n", err.message().c_str());
      std::abort();
    }
  };
  // Files are registered first. A code step whose starting slot a file already holds makes
  // Register fail, and the program aborts.
  check(t.RegisterFiles(EmbeddedFiles(), Dialect::SQLite));
  // from -1 becomes 15 and compat 13 is kept, so this step fills slot 15 and moves the store to
  // v16; the next one fills slot 19.
  check(t.Register(-1, 16, 13, "Remove extra prekeys", TxnMode::On, removeExtraPreKeys));
  check(t.Register(-1, 20, 13, "Add missing columns for backup chat table", TxnMode::On,
                   addBackupChatColumns));
  return t;
}

}  // namespace

const Table& StoreTable() {
  // This function-local static is built on the first call, and C++ makes concurrent first callers
  // wait for that single build.
  static const Table table = buildStoreTable();
  return table;
}

}  // namespace talvex::store::upgrades
