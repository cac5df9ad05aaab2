// Contacts of the account (talvex_recipients) and the accounts the service reported as unregistered
// (talvex_unregistered_users, shared by every account).
//
// A contact's row is found by its ACI or by its PNI; a row may hold both, an ACI only, or a PNI only
// until the ACI becomes known. LoadAndUpdateRecipient is the one road by which contacts change: under
// the contact lock and in one transaction it finds the rows of an ACI and a PNI, merges a PNI-only row
// into the ACI's row, creates the row when there is none, runs the caller's updater and writes the
// record back. The blocked flag of every contact with an ACI is kept in memory; it changes only once
// the write that changed it has committed.
#include <algorithm>

#include "base/sql.h"
#include "talvex/store/container.h"
#include "talvex/store/sql_store.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::sql::Row;
using types::Recipient;

namespace {

constexpr std::string_view kRecipientColumns =
    "aci_uuid, pni_uuid, e164_number, contact_name, contact_avatar_hash, nickname, profile_key, profile_name, "
    "profile_about, profile_about_emoji, profile_avatar_path, profile_fetched_at, needs_pni_signature, blocked, "
    "whitelisted";

// An optional UUID column: NULL reads as the nil UUID.
Result<UUID> uuidColumn(const Row& row, int i, std::string_view name) {
  auto text = row.optText(i);
  if (!text) return UUID{};
  auto id = UUID::Parse(*text);
  if (!id) return std::unexpected(brimsel::wrap(fmt::format("failed to parse {}", name), id.error()));
  return *id;
}

Result<Recipient> scanRecipient(const Row& row) {
  Recipient r;
  r.ACI = TRY(uuidColumn(row, 0, "aci_uuid"));
  r.PNI = TRY(uuidColumn(row, 1, "pni_uuid"));
  r.E164 = row.text(2);
  r.ContactName = row.text(3);
  r.ContactAvatar.Hash = row.text(4);
  r.Nickname = row.text(5);
  if (auto key = row.optBlob(6); key && key->size() == 32) r.Profile.Key = std::move(*key);
  r.Profile.Name = row.text(7);
  r.Profile.About = row.text(8);
  r.Profile.AboutEmoji = row.text(9);
  r.Profile.AvatarPath = row.text(10);
  r.Profile.FetchedAt = row.optInt64(11).value_or(0);
  r.NeedsPNISignature = row.boolean(12);
  r.Blocked = row.boolean(13);
  if (auto w = row.optInt64(14)) r.Whitelisted = *w != 0;
  return r;
}

// The UUID text, or NULL for the nil UUID.
std::optional<std::string> optUUID(const UUID& id) {
  if (id.IsNil()) return std::nullopt;
  return id.String();
}

// The profile key column: NULL for no key and for a key of zero bytes only.
Result<std::optional<brimsel::ByteView>> profileKeyColumn(const types::Profile& p) {
  if (!p.Key || p.Key->empty()) return std::nullopt;
  if (p.Key->size() != 32) return std::unexpected(Error::make("invalid profile key length"));
  if (std::all_of(p.Key->begin(), p.Key->end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  return std::optional<brimsel::ByteView>(brimsel::ByteView(*p.Key));
}

}  // namespace

// ---- reading rows ----

namespace {

// Every recipient row of the account that matches `where` (a condition on the row's own columns).
template <class... A>
Result<std::vector<Recipient>> queryRecipients(brimsel::sql::Database& db, const Context& ctx, const UUID& account,
                                               std::string_view where, bool firstOnly, const A&... args) {
  std::vector<Recipient> out;
  const std::string sql =
      fmt::format("SELECT {} FROM talvex_recipients WHERE account_id = ? AND ({})", kRecipientColumns, where);
  auto onRow = [&](const Row& row) -> Error {
    auto r = scanRecipient(row);
    if (!r) return r.error();
    out.push_back(std::move(*r));
    return {};
  };
  Error err = firstOnly ? db.queryRow(ctx, sql, onRow, account.String(), args...)
                        : db.query(ctx, sql, onRow, account.String(), args...);
  if (err && !(firstOnly && brimsel::is(err, brimsel::sql::ErrNoRows))) return std::unexpected(err);
  return out;
}

Result<std::optional<Recipient>> first(Result<std::vector<Recipient>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Recipient>();
  return std::optional<Recipient>(std::move(rows->front()));
}

}  // namespace

Result<std::optional<Recipient>> sqlStore::LoadRecipientByACI(const Context& ctx, const UUID& aci) {
  return first(queryRecipients(*Container->db(), ctx, AccountID, "aci_uuid = ?", true, aci.String()));
}

Result<std::optional<Recipient>> sqlStore::LoadRecipientByPNI(const Context& ctx, const UUID& pni) {
  return first(queryRecipients(*Container->db(), ctx, AccountID, "pni_uuid = ?", true, pni.String()));
}

// An empty number names no one (it would match every recipient without a number).
Result<std::optional<Recipient>> sqlStore::LoadRecipientByE164(const Context& ctx, std::string_view e164) {
  if (e164.empty()) return std::optional<Recipient>();
  return first(queryRecipients(*Container->db(), ctx, AccountID, "e164_number = ?", true, e164));
}

Result<std::vector<Recipient>> sqlStore::LoadAllContacts(const Context& ctx) {
  return queryRecipients(*Container->db(), ctx, AccountID,
                         "contact_name <> '' OR profile_name <> '' OR e164_number <> ''", false);
}

Error sqlStore::DeleteRecipientByPNI(const Context& ctx, const UUID& pni) {
  return execErr(Container->db()->exec(ctx, "DELETE FROM talvex_recipients WHERE account_id = ? AND pni_uuid = ?",
                                       AccountID.String(), pni.String()));
}

// ---- writing rows ----

// A PNI-only row keeps its phone number, contact name and picture hash: an empty value in the
// record never replaces a stored one.
Error sqlStore::StoreRecipient(const Context& ctx, const Recipient& r) {
  if (r.ACI.IsNil() && r.PNI.IsNil()) return Error::make("no ACI or PNI provided in StoreRecipient call");
  auto& db = *Container->db();
  if (r.ACI.IsNil()) {
    return execErr(db.exec(
        ctx,
        "INSERT INTO talvex_recipients (account_id, pni_uuid, e164_number, contact_name, contact_avatar_hash) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (account_id, pni_uuid) DO UPDATE SET "
        "e164_number = CASE WHEN excluded.e164_number <> '' THEN excluded.e164_number "
        "ELSE talvex_recipients.e164_number END, "
        "contact_name = CASE WHEN excluded.contact_name <> '' THEN excluded.contact_name "
        "ELSE talvex_recipients.contact_name END, "
        "contact_avatar_hash = CASE WHEN excluded.contact_avatar_hash <> '' THEN excluded.contact_avatar_hash "
        "ELSE talvex_recipients.contact_avatar_hash END",
        AccountID.String(), r.PNI.String(), r.E164, r.ContactName, r.ContactAvatar.Hash));
  }
  auto key = profileKeyColumn(r.Profile);
  if (!key) return key.error();
  std::optional<int64_t> fetchedAt;
  if (r.Profile.FetchedAt != 0) fetchedAt = r.Profile.FetchedAt;
  auto res = db.exec(
      ctx,
      "INSERT INTO talvex_recipients (account_id, aci_uuid, pni_uuid, e164_number, contact_name, "
      "contact_avatar_hash, nickname, profile_key, profile_name, profile_about, profile_about_emoji, "
      "profile_avatar_path, profile_fetched_at, needs_pni_signature, blocked, whitelisted) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, aci_uuid) DO UPDATE SET pni_uuid = excluded.pni_uuid, "
      "e164_number = excluded.e164_number, contact_name = excluded.contact_name, "
      "contact_avatar_hash = excluded.contact_avatar_hash, nickname = excluded.nickname, "
      "profile_key = excluded.profile_key, profile_name = excluded.profile_name, "
      "profile_about = excluded.profile_about, profile_about_emoji = excluded.profile_about_emoji, "
      "profile_avatar_path = excluded.profile_avatar_path, profile_fetched_at = excluded.profile_fetched_at, "
      "needs_pni_signature = excluded.needs_pni_signature, blocked = excluded.blocked, "
      "whitelisted = excluded.whitelisted",
      AccountID.String(), r.ACI.String(), optUUID(r.PNI), r.E164, r.ContactName, r.ContactAvatar.Hash, r.Nickname,
      *key, r.Profile.Name, r.Profile.About, r.Profile.AboutEmoji, r.Profile.AvatarPath, fetchedAt,
      r.NeedsPNISignature, r.Blocked, r.Whitelisted);
  if (!res) return res.error();
  // The cache follows the database: only once the write has committed, never after a rollback.
  const UUID aci = r.ACI;
  const bool blocked = r.Blocked;
  db.afterCommit(ctx, [cache = blockCache, aci, blocked] { cache->set(aci, blocked); });
  return {};
}

// ---- LoadAndUpdateRecipient ----

namespace {

// Runs the updater (none: no change).
Result<bool> runUpdater(const RecipientUpdaterFunc& updater, Recipient& r) {
  if (!updater) return false;
  auto changed = updater(r);
  if (!changed) return std::unexpected(brimsel::wrap("failed to run updater function", changed.error()));
  return *changed;
}

}  // namespace

Result<Recipient> sqlStore::LoadAndUpdateRecipient(const Context& ctx, const UUID& aci, const UUID& pni,
                                                   const RecipientUpdaterFunc& updater) {
  if (aci.IsNil() && pni.IsNil()) {
    return std::unexpected(Error::make("no ACI or PNI provided in LoadAndUpdateRecipient call"));
  }
  // Inside DoContactTxn the lock is held already; taking it again would block forever. Inside
  // another transaction (the decryption of an envelope) the database's write lock, held until the
  // commit, keeps every other writer out already; taking the contact lock there would take the two
  // locks in the order opposite to DoContactTxn's, and the two could wait on each other.
  auto& db = *Container->db();
  std::unique_lock lock(contactLock, std::defer_lock);
  if (!InContactTxn(ctx) && !db.inTransaction(ctx)) lock.lock();

  Recipient rec;
  Error err = db.transaction(ctx, [&](const Context& tx) -> Error {
    std::vector<Recipient> rows;
    if (aci.IsNil()) {
      rows = TRY(queryRecipients(db, tx, AccountID, "pni_uuid = ?", true, pni.String()));
    } else if (pni.IsNil()) {
      rows = TRY(queryRecipients(db, tx, AccountID, "aci_uuid = ?", true, aci.String()));
    } else {
      rows = TRY(queryRecipients(db, tx, AccountID, "aci_uuid = ? OR pni_uuid = ?", false, aci.String(),
                                 pni.String()));
    }
    if (rows.size() > 2) {
      return brimsel::newError("got more than two recipient rows for ACI {} and PNI {}", aci.String(),
                               pni.String());
    }

    // The row that holds the asked PNI belongs to another account: the phone number moved. That row
    // keeps its ACI and everything else; the PNI and the phone number go to the asked ACI.
    std::optional<Recipient> movedFrom;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (!aci.IsNil() && !it->ACI.IsNil() && it->ACI != aci) {
        movedFrom = std::move(*it);
        rows.erase(it);
        break;
      }
    }
    if (movedFrom) {
      tx.logger().debug().kv("aci", aci.String()).kv("old_aci", movedFrom->ACI.String()).kv("pni", pni.String())
          .msg("Phone number identity moved to another account");
      std::string e164 = std::move(movedFrom->E164);
      movedFrom->PNI = UUID{};
      movedFrom->E164.clear();
      if (auto e = StoreRecipient(tx, *movedFrom)) return brimsel::wrap("failed to store old owner of PNI", e);
      if (rows.empty()) rows.push_back(Recipient{.ACI = aci});
      if (!e164.empty()) rows.front().E164 = std::move(e164);
      rows.front().PNI = pni;
      auto changed = runUpdater(updater, rows.front());
      if (!changed) return changed.error();
      if (auto e = StoreRecipient(tx, rows.front())) return brimsel::wrap("failed to store updated recipient row", e);
      rec = std::move(rows.front());
      return {};
    }

    if (rows.size() == 2) {
      Error merr = [&]() -> Error {
        Recipient primary = std::move(rows[0]);
        Recipient secondary = std::move(rows[1]);
        if (primary.ACI.IsNil()) std::swap(primary, secondary);
        primary.PNI = secondary.PNI;
        tx.logger().debug().kv("aci", primary.ACI.String()).kv("pni", primary.PNI.String())
            .msg("Merging recipient entries in database");
        if (!secondary.E164.empty()) primary.E164 = secondary.E164;
        if (primary.ContactName.empty()) primary.ContactName = secondary.ContactName;
        if (primary.ContactAvatar.Hash.empty()) primary.ContactAvatar = secondary.ContactAvatar;
        auto changed = runUpdater(updater, primary);
        if (!changed) return changed.error();
        if (auto e = DeleteRecipientByPNI(tx, primary.PNI)) return brimsel::wrap("failed to delete duplicate PNI row", e);
        if (auto e = StoreRecipient(tx, primary)) return brimsel::wrap("failed to store merged row", e);
        rec = std::move(primary);
        return {};
      }();
      if (merr) {
        return brimsel::errorf(merr, "failed to merge recipient rows for ACI {} and PNI {}: {}", aci.String(),
                               pni.String(), merr.message());
      }
      return {};
    }

    const bool isNew = rows.empty();
    rec = isNew ? Recipient{.ACI = aci, .PNI = pni} : std::move(rows.front());
    auto changed = runUpdater(updater, rec);
    if (!changed) return changed.error();

    if (!rec.PNI.IsNil() && rec.ACI.IsNil() && !aci.IsNil()) {
      tx.logger().debug().kv("aci", aci.String()).kv("pni", rec.PNI.String())
          .msg("Deleting old PNI-only row before inserting row with both IDs");
      if (auto e = DeleteRecipientByPNI(tx, rec.PNI)) return brimsel::wrap("failed to delete old PNI row", e);
    }
    bool idChanged = false;
    if (rec.PNI.IsNil() && !pni.IsNil()) {
      rec.PNI = pni;
      idChanged = true;
    }
    if (rec.ACI.IsNil() && !aci.IsNil()) {
      rec.ACI = aci;
      idChanged = true;
    }
    if (*changed || idChanged || isNew) {
      tx.logger().trace().kv("aci", rec.ACI.String()).kv("pni", rec.PNI.String()).msg("Saving recipient row");
      if (auto e = StoreRecipient(tx, rec)) return brimsel::wrap("failed to store updated recipient row", e);
    }
    if (!rec.ACI.IsNil()) {
      const UUID recACI = rec.ACI;
      const bool blocked = rec.Blocked;
      db.afterCommit(tx, [cache = blockCache, recACI, blocked] { cache->set(recACI, blocked); });
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return rec;
}

Result<Recipient> sqlStore::UpdateRecipientE164(const Context& ctx, const UUID& aci, const UUID& pni,
                                                std::string_view e164) {
  return LoadAndUpdateRecipient(ctx, aci, pni, [e164](Recipient& r) -> Result<bool> {
    if (r.E164 == e164) return false;
    r.E164 = std::string(e164);
    return true;
  });
}

// ---- the blocked flag ----

std::optional<bool> sqlStore::CachedBlocked(const UUID& aci) {
  std::shared_lock lock(blockCache->lock);
  auto it = blockCache->flags.find(aci);
  if (it == blockCache->flags.end()) return std::nullopt;
  return it->second;
}

Result<bool> sqlStore::IsBlocked(const Context& ctx, const UUID& aci) {
  if (auto cached = CachedBlocked(aci)) return *cached;
  auto rec = LoadAndUpdateRecipient(ctx, aci, UUID{}, nullptr);
  if (!rec) return std::unexpected(rec.error());
  return rec->Blocked;
}

// ---- unregistered users ----

bool sqlStore::IsUnregistered(const Context& ctx, const store::ServiceID& id) {
  if (id.Type != sardeq::ServiceIDType::ACI || id.IsEmpty()) return false;
  bool found = false;
  auto err = Container->db()->queryRow(
      ctx, "SELECT 1 FROM talvex_unregistered_users WHERE aci_uuid = ?",
      [&](const Row&) -> Error {
        found = true;
        return {};
      },
      id.UUID.String());
  if (err && !brimsel::is(err, brimsel::sql::ErrNoRows)) {
    ctx.logger().warn().err(err).kv("service_id", id.String()).msg("Failed to check if recipient is unregistered");
  }
  return found;
}

void sqlStore::MarkUnregistered(const Context& ctx, const store::ServiceID& id, bool unregistered) {
  if (id.Type != sardeq::ServiceIDType::ACI || id.IsEmpty()) return;
  auto& db = *Container->db();
  auto res = unregistered
                 ? db.exec(ctx, "INSERT INTO talvex_unregistered_users (aci_uuid) VALUES (?) ON CONFLICT (aci_uuid) DO NOTHING",
                           id.UUID.String())
                 : db.exec(ctx, "DELETE FROM talvex_unregistered_users WHERE aci_uuid = ?", id.UUID.String());
  if (!res) {
    ctx.logger().error().err(res.error()).kv("service_id", id.String()).kv("unregistered", unregistered)
        .msg("Failed to mark recipient as unregistered");
  }
}

}  // namespace talvex::store
