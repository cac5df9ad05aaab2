/*
 * Implements the scoped store's bulk deletes, forwards sqlStore's device operations to the
 * container, and tags contexts to record that a store's contact lock is held. WithContactTxn
 * stores this store's pointer under a private context key, and InContactTxn compares against that
 * pointer, so a marker left by a different sqlStore does not count.
 */
#include "talvex/store/sql_store.h"

#include "talvex/store/container.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;

namespace {
// Marks the context of a DoContactTxn with the store whose contact lock is held.
const brimsel::ContextKey<const sqlStore*> kContactTxnKey{"talvex.store.contact_txn"};
}  // namespace

// ---- scopedSQLStore ----

Error scopedSQLStore::DeleteAllPreKeys(const Context& ctx) {
  auto& db = *Container->db();
  // Both pre-key tables are cleared in one transaction and filtered by account_id only, so every
  // identity of the account loses its pre-keys.
  return db.transaction(ctx, [&](const Context& tx) -> Error {
    TRY_ERR(db.exec(tx, "DELETE FROM talvex_pre_keys WHERE account_id = ?", AccountID.String()));
    TRY_ERR(db.exec(tx, "DELETE FROM talvex_kyber_pre_keys WHERE account_id = ?", AccountID.String()));
    return {};
  });
}

Error scopedSQLStore::RemoveAllSessions(const Context& ctx) {
  // Filters by account_id only, so sessions of every own identity are removed.
  auto r = Container->db()->exec(ctx, "DELETE FROM talvex_sessions WHERE account_id = ?",
                                 AccountID.String());
  if (!r) return r.error();
  return {};
}

// ---- sqlStore ----

Result<std::shared_ptr<Device>> sqlStore::DeviceByACI(const Context& ctx, const UUID& aci) {
  return Container->DeviceByACI(ctx, aci);
}

Result<std::shared_ptr<Device>> sqlStore::DeviceByPNI(const Context& ctx, const UUID& pni) {
  return Container->DeviceByPNI(ctx, pni);
}

Error sqlStore::PutDevice(const Context& ctx, const DeviceData& data) {
  return Container->PutDevice(ctx, data);
}

bool sqlStore::InContactTxn(const Context& ctx) const {
  const auto* marker = ctx.value(kContactTxnKey);
  // A context without the key yields null and reports false.
  return marker != nullptr && *marker == this;
}

Context sqlStore::WithContactTxn(const Context& ctx) const { return ctx.with(kContactTxnKey, this); }

}  // namespace talvex::store
