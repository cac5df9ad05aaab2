// Pre-keys of one own identity: one-time and signed EC pre-keys in talvex_pre_keys (separate id spaces,
// told apart by is_signed), one-time and last-resort Kyber pre-keys in talvex_kyber_pre_keys (one id
// space). Records are the protocol library's serialized forms; the store reads only their ids.
#include "base/sql.h"
#include "talvex/store/container.h"
#include "talvex/store/sql_store.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::sql::Row;

namespace {

// The names used in the error texts of one kind of record.
struct Kind {
  // Wraps a failure of the record's GetID. serializeError wraps a failure of Serialize.
  const char* idError;
  const char* serializeError;
};
// One-time and signed EC pre-keys share one table and differ here only in message text. The
// is_signed condition that tells them apart is written into each query.
constexpr Kind kPreKey{"failed to get prekey ID", "failed to serialize prekey"};
constexpr Kind kSignedPreKey{"failed to get signed prekey ID", "failed to serialize signed prekey"};
constexpr Kind kKyberPreKey{"failed to get kyber prekey record ID", "failed to serialize kyber prekey record"};

// The storing rule: the record's own id is used; a non-zero given id must be that id.
template <class Record>
Result<std::pair<uint32_t, brimsel::Bytes>> idAndBytes(const Kind& kind, uint32_t given, const Record& record) {
  // The stored key_id is taken from the record itself, so the column always matches the record's
  // own id. A given id of 0 means "use the record's id". For example, given 0 with a record id of
  // 17 stores 17, and given 17 stores 17. Given 5 fails with a mismatch error before anything is
  // serialized.
  auto id = record.GetID();
  if (!id) return std::unexpected(brimsel::wrap(kind.idError, id.error()));
  if (given != 0 && given != *id) return std::unexpected(brimsel::newError("prekey ID mismatch: expected {}, got {}", given, *id));
  auto bytes = record.Serialize();
  if (!bytes) return std::unexpected(brimsel::wrap(kind.serializeError, bytes.error()));
  return std::make_pair(*id, std::move(*bytes));
}

// Reads the single key_pair column of a query and deserializes it; none for no row.
template <class Record, class Deserialize>
Result<std::optional<Record>> loadOne(brimsel::sql::Database& db, const Context& ctx, std::string_view sql,
                                      Deserialize deserialize, const std::string& account, const std::string& scope,
                                      uint32_t id) {
  // Stays empty when no row matches. That is how the no-row case is recognised once the query
  // returns.
  std::optional<brimsel::Bytes> bytes;
  auto err = db.queryRow(
      ctx, sql,
      [&](const Row& row) -> Error {
        bytes = row.blob(0);
        return {};
      },
      account, scope, id);
  // A missing row is not an error: it falls through with bytes unset and yields an empty optional.
  // Any other database error is returned unwrapped.
  if (err && !brimsel::is(err, brimsel::sql::ErrNoRows)) return std::unexpected(err);
  if (!bytes) return std::optional<Record>();
  // A stored row that fails to deserialize is reported as an error, not as an absent key.
  auto rec = deserialize(*bytes);
  if (!rec) return std::unexpected(rec.error());
  return std::optional<Record>(std::move(*rec));
}

// Deserializes every matching row in the query's order. A row that fails to deserialize makes the
// row callback return its error, and any error from the query yields no list at all.
template <class Record, class Deserialize>
Result<std::vector<Record>> loadAll(brimsel::sql::Database& db, const Context& ctx, std::string_view sql,
                                    Deserialize deserialize, const std::string& account, const std::string& scope) {
  std::vector<Record> out;
  auto err = db.query(
      ctx, sql,
      [&](const Row& row) -> Error {
        auto rec = deserialize(row.blob(0));
        if (!rec) return rec.error();
        out.push_back(std::move(*rec));
        return {};
      },
      account, scope);
  if (err) return std::unexpected(err);
  return out;
}

// Expects a query that yields a count and the highest key_id, with 0 standing in for none (the
// callers' coalesce). It returns the count and the next id. For example, 3 keys with highest id 41
// give (3, 42), and a table with no keys gives (0, 1), so ids start at 1.
Result<std::pair<uint32_t, uint32_t>> countAndNext(brimsel::sql::Database& db, const Context& ctx,
                                                   std::string_view sql, const char* failure,
                                                   const std::string& account, const std::string& scope) {
  uint32_t count = 0, highest = 0;
  auto err = db.queryRow(
      ctx, sql,
      [&](const Row& row) -> Error {
        count = static_cast<uint32_t>(row.int64(0));
        highest = static_cast<uint32_t>(row.int64(1));
        return {};
      },
      account, scope);
  if (err) return std::unexpected(brimsel::wrap(failure, err));
  return std::make_pair(count, static_cast<uint32_t>(highest + 1u));
}

}  // namespace

// ---- one-time EC pre-keys ----

Result<std::optional<sardeq::PreKeyRecord>> scopedSQLStore::LoadPreKey(const Context& ctx, uint32_t id) {
  // The is_signed = false condition keeps signed pre-keys out of the lookup, since their ids form
  // a separate space in the same table.
  return loadOne<sardeq::PreKeyRecord>(
      *Container->db(), ctx,
      "SELECT key_pair FROM talvex_pre_keys WHERE account_id = ? AND service_id = ? AND key_id = ? AND is_signed = false",
      sardeq::DeserializePreKeyRecord, AccountID.String(), ServiceID.String(), id);
}

// A plain INSERT with no conflict clause, so it never updates an existing row in place. What a
// repeated id does is up to the table's constraints.
Error scopedSQLStore::StorePreKey(const Context& ctx, uint32_t id, const sardeq::PreKeyRecord& record) {
  auto rec = idAndBytes(kPreKey, id, record);
  if (!rec) return rec.error();
  return execErr(Container->db()->exec(
      ctx, "INSERT INTO talvex_pre_keys (account_id, service_id, key_id, is_signed, key_pair) VALUES (?, ?, ?, false, ?)",
      AccountID.String(), ServiceID.String(), rec->first, rec->second));
}

// Deletes only the one-time key with this id; a signed key with the same id is untouched. An id
// with no row deletes nothing.
Error scopedSQLStore::RemovePreKey(const Context& ctx, uint32_t id) {
  return execErr(Container->db()->exec(
      ctx, "DELETE FROM talvex_pre_keys WHERE account_id = ? AND service_id = ? AND key_id = ? AND is_signed = false",
      AccountID.String(), ServiceID.String(), id));
}

// ---- signed EC pre-keys ----

Result<std::optional<sardeq::SignedPreKeyRecord>> scopedSQLStore::LoadSignedPreKey(const Context& ctx, uint32_t id) {
  return loadOne<sardeq::SignedPreKeyRecord>(
      *Container->db(), ctx,
      "SELECT key_pair FROM talvex_pre_keys WHERE account_id = ? AND service_id = ? AND key_id = ? AND is_signed = true",
      sardeq::DeserializeSignedPreKeyRecord, AccountID.String(), ServiceID.String(), id);
}

// Same id rule and insert as StorePreKey, with is_signed fixed to true.
Error scopedSQLStore::StoreSignedPreKey(const Context& ctx, uint32_t id, const sardeq::SignedPreKeyRecord& record) {
  auto rec = idAndBytes(kSignedPreKey, id, record);
  if (!rec) return rec.error();
  return execErr(Container->db()->exec(
      ctx, "INSERT INTO talvex_pre_keys (account_id, service_id, key_id, is_signed, key_pair) VALUES (?, ?, ?, true, ?)",
      AccountID.String(), ServiceID.String(), rec->first, rec->second));
}

// Removes only the signed key with this id, leaving a one-time key with the same id in place.
Error scopedSQLStore::RemoveSignedPreKey(const Context& ctx, uint32_t id) {
  return execErr(Container->db()->exec(
      ctx, "DELETE FROM talvex_pre_keys WHERE account_id = ? AND service_id = ? AND key_id = ? AND is_signed = true",
      AccountID.String(), ServiceID.String(), id));
}

// ---- Kyber pre-keys ----

Result<std::optional<sardeq::KyberPreKeyRecord>> scopedSQLStore::LoadKyberPreKey(const Context& ctx, uint32_t id) {
  // Kyber keys share one id space, so this query finds ordinary and last-resort keys alike.
  return loadOne<sardeq::KyberPreKeyRecord>(
      *Container->db(), ctx,
      "SELECT key_pair FROM talvex_kyber_pre_keys WHERE account_id = ? AND service_id = ? AND key_id = ?",
      sardeq::DeserializeKyberPreKeyRecord, AccountID.String(), ServiceID.String(), id);
}

// Used by both Kyber store methods, which differ only in the is_last_resort value written with the
// row.
static Error storeKyber(scopedSQLStore& s, const Context& ctx, uint32_t id, const sardeq::KyberPreKeyRecord& record,
                        bool lastResort) {
  auto rec = idAndBytes(kKyberPreKey, id, record);
  if (!rec) return rec.error();
  return execErr(s.Container->db()->exec(
      ctx,
      "INSERT INTO talvex_kyber_pre_keys (account_id, service_id, key_id, key_pair, is_last_resort) "
      "VALUES (?, ?, ?, ?, ?)",
      s.AccountID.String(), s.ServiceID.String(), rec->first, rec->second, lastResort));
}

Error scopedSQLStore::StoreKyberPreKey(const Context& ctx, uint32_t id, const sardeq::KyberPreKeyRecord& record) {
  return storeKyber(*this, ctx, id, record, false);
}

Error scopedSQLStore::StoreLastResortKyberPreKey(const Context& ctx, uint32_t id,
                                                 const sardeq::KyberPreKeyRecord& record) {
  return storeKyber(*this, ctx, id, record, true);
}

// Deletes last-resort keys too when called directly. Only MarkKyberPreKeyUsed spares them.
Error scopedSQLStore::RemoveKyberPreKey(const Context& ctx, uint32_t id) {
  return execErr(Container->db()->exec(
      ctx, "DELETE FROM talvex_kyber_pre_keys WHERE account_id = ? AND service_id = ? AND key_id = ?",
      AccountID.String(), ServiceID.String(), id));
}

// An unknown id does not give false: the query's no-row error is returned instead.
Result<bool> scopedSQLStore::IsKyberPreKeyLastResort(const Context& ctx, uint32_t id) {
  bool lastResort = false;
  auto err = Container->db()->queryRow(
      ctx, "SELECT is_last_resort FROM talvex_kyber_pre_keys WHERE account_id = ? AND service_id = ? AND key_id = ?",
      [&](const Row& row) -> Error {
        lastResort = row.boolean(0);
        return {};
      },
      AccountID.String(), ServiceID.String(), id);
  if (err) return std::unexpected(err);
  return lastResort;
}

// The last-resort key stays; any other is used up. An unknown id is the database's no-row error.
Error scopedSQLStore::MarkKyberPreKeyUsed(const Context& ctx, uint32_t id) {
  auto lastResort = IsKyberPreKeyLastResort(ctx, id);
  if (!lastResort) return lastResort.error();
  // Returns success without touching the row, so the last-resort key can be marked used again and
  // again and stays loadable.
  if (*lastResort) return {};
  return RemoveKyberPreKey(ctx, id);
}

// ---- counts and listings ----

Result<std::pair<uint32_t, uint32_t>> scopedSQLStore::GetNextPreKeyID(const Context& ctx) {
  // Counts only one-time EC keys. Signed keys are excluded by is_signed = false, so their ids do
  // not raise the next one-time id.
  return countAndNext(*Container->db(), ctx,
                      "SELECT count(*), coalesce(max(key_id), 0) FROM talvex_pre_keys "
                      "WHERE account_id = ? AND service_id = ? AND is_signed = false",
                      "failed to query next prekey ID", AccountID.String(), ServiceID.String());
}

// Counts ordinary and last-resort Kyber keys together, so the next id also stays clear of the
// last-resort key's id. For example, ordinary keys 1 to 5 plus a last-resort key 100 give count 6
// and next id 101.
Result<std::pair<uint32_t, uint32_t>> scopedSQLStore::GetNextKyberPreKeyID(const Context& ctx) {
  return countAndNext(*Container->db(), ctx,
                      "SELECT count(*), coalesce(max(key_id), 0) FROM talvex_kyber_pre_keys "
                      "WHERE account_id = ? AND service_id = ?",
                      "failed to query next kyber prekey ID", AccountID.String(), ServiceID.String());
}

// Ordered by key_id, so records come back in ascending id order.
Result<std::vector<sardeq::PreKeyRecord>> scopedSQLStore::AllPreKeys(const Context& ctx) {
  return loadAll<sardeq::PreKeyRecord>(*Container->db(), ctx,
                                       "SELECT key_pair FROM talvex_pre_keys WHERE account_id = ? AND service_id = ? "
                                       "AND is_signed = false ORDER BY key_id",
                                       sardeq::DeserializePreKeyRecord, AccountID.String(), ServiceID.String());
}

// Leaves out last-resort keys, unlike GetNextKyberPreKeyID, which counts them.
Result<std::vector<sardeq::KyberPreKeyRecord>> scopedSQLStore::AllNormalKyberPreKeys(const Context& ctx) {
  return loadAll<sardeq::KyberPreKeyRecord>(*Container->db(), ctx,
                                            "SELECT key_pair FROM talvex_kyber_pre_keys WHERE account_id = ? AND "
                                            "service_id = ? AND is_last_resort = false ORDER BY key_id",
                                            sardeq::DeserializeKyberPreKeyRecord, AccountID.String(),
                                            ServiceID.String());
}

}  // namespace talvex::store
