// Identity keys of other accounts, in talvex_identity_keys. The policy is trust on first use with
// changes accepted: any new key is stored as trusted, and a change of a known key archives that account's
// sessions and is reported through the identity-change callback once the change has committed.
#include "base/sql.h"
#include "base/task.h"
#include "talvex/store/container.h"
#include "talvex/store/sql_store.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::sql::Row;

namespace {
constexpr const char* kTrustedUnverified = "TRUSTED_UNVERIFIED";
constexpr const char* kTrustedVerified = "TRUSTED_VERIFIED";
}  // namespace

Result<std::optional<sardeq::IdentityKey>> sqlStore::GetIdentityKey(const Context& ctx,
                                                                    const store::ServiceID& theirServiceID) {
  std::optional<brimsel::Bytes> bytes;
  auto err = Container->db()->queryRow(
      ctx, "SELECT key FROM talvex_identity_keys WHERE account_id = ? AND their_service_id = ?",
      [&](const Row& row) -> Error {
        bytes = row.blob(0);
        return {};
      },
      AccountID.String(), theirServiceID.String());
  if (err && brimsel::is(err, brimsel::sql::ErrNoRows)) return std::optional<sardeq::IdentityKey>();
  if (err) return std::unexpected(brimsel::wrap("failed to get identity key from database", err));
  auto key = sardeq::DeserializeIdentityKey(*bytes);
  if (!key) return std::unexpected(brimsel::wrap("failed to get identity key from database", key.error()));
  return std::optional<sardeq::IdentityKey>(std::move(*key));
}

Result<bool> sqlStore::IsTrustedIdentity(const Context& ctx, const store::ServiceID& theirServiceID,
                                         const sardeq::IdentityKey& key, sardeq::SignalDirection /*direction*/) {
  // Our own identities: trusted only with our own key, whatever the table holds.
  if (aciStore && theirServiceID == aciStore->ServiceID && aciIdentity) return aciIdentity->Equal(key);
  if (pniStore && theirServiceID == pniStore->ServiceID && pniIdentity) return pniIdentity->Equal(key);

  std::string level;
  auto err = Container->db()->queryRow(
      ctx, "SELECT trust_level FROM talvex_identity_keys WHERE account_id = ? AND their_service_id = ?",
      [&](const Row& row) -> Error {
        level = row.text(0);
        return {};
      },
      AccountID.String(), theirServiceID.String());
  if (err && brimsel::is(err, brimsel::sql::ErrNoRows)) return true;  // a new identity
  if (err) return std::unexpected(brimsel::wrap("failed to get trust level from database", err));
  // A known account with a trusted level is trusted whatever key it presents: SaveIdentityKey handles
  // the change itself.
  return level == kTrustedUnverified || level == kTrustedVerified;
}

Result<bool> sqlStore::SaveIdentityKey(const Context& ctx, const store::ServiceID& theirServiceID,
                                       const sardeq::IdentityKey& key) {
  auto bytes = key.Serialize();
  if (!bytes) return std::unexpected(brimsel::wrap("failed to serialize identity key", bytes.error()));
  auto& db = *Container->db();
  bool replaced = false;
  auto err = db.transaction(ctx, [&](const Context& tx) -> Error {
    auto old = GetIdentityKey(tx, theirServiceID);
    if (!old) return brimsel::wrap("failed to get old identity key", old.error());
    replaced = false;
    if (*old) {
      auto equal = (*old)->Equal(key);
      if (!equal) return brimsel::wrap("failed to compare new and old identity keys", equal.error());
      replaced = !*equal;
    }
    auto r = db.exec(tx,
                     "INSERT INTO talvex_identity_keys (account_id, their_service_id, key, trust_level) "
                     "VALUES (?, ?, ?, ?) ON CONFLICT (account_id, their_service_id) "
                     "DO UPDATE SET key = excluded.key, trust_level = excluded.trust_level",
                     AccountID.String(), theirServiceID.String(), *bytes, kTrustedUnverified);
    if (!r) return brimsel::wrap("failed to insert new identity key", r.error());
    if (!replaced) return {};

    tx.logger().debug().kv("their_service_id", theirServiceID.String()).msg("Identity key changed, archiving sessions");
    if (aciStore) {
      if (auto e = aciStore->ArchiveAllSessionsForServiceID(tx, theirServiceID))
        return brimsel::wrap("failed to archive sessions for ACI store", e);
    }
    if (pniStore) {
      if (auto e = pniStore->ArchiveAllSessionsForServiceID(tx, theirServiceID))
        return brimsel::wrap("failed to archive sessions for PNI store", e);
    }
    // Reported only once the change is final: after the outermost transaction (which may be the
    // caller's, such as the decryption of an envelope) has committed; never after a rollback.
    if (identityChangeCallback) {
      auto cb = identityChangeCallback;
      const store::ServiceID id = theirServiceID;
      db.afterCommit(tx, [cb, id] { brimsel::spawn("identity change callback", [cb, id] { cb(id); }); });
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return replaced;
}

}  // namespace talvex::store
