// Three small account-wide stores: the buffer of decrypted envelopes (talvex_event_buffer), group master
// keys (talvex_groups) and contacts' profile keys (the profile_key column of talvex_recipients).
#include <algorithm>

#include "base/sql.h"
#include "talvex/store/container.h"
#include "talvex/store/sql_store.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::sql::Row;

namespace {

// Binds a fixed-size array as a blob parameter without copying it.
brimsel::ByteView hashView(const CiphertextHash& h) { return brimsel::ByteView(h.data(), h.size()); }

bool allZero(const ProfileKey& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// ---- event buffer ----

Result<std::optional<BufferedEvent>> sqlStore::GetBufferedEvent(const Context& ctx, const CiphertextHash& hash) {
  // With no row, out stays none. A row whose plaintext was cleared gives an event with no
  // plaintext.
  std::optional<BufferedEvent> out;
  auto err = Container->db()->queryRow(
      ctx,
      "SELECT plaintext, server_timestamp, insert_timestamp, failed_deliveries FROM talvex_event_buffer "
      "WHERE account_id = ? AND ciphertext_hash = ?",
      [&](const Row& row) -> Error {
        out = BufferedEvent{row.optBlob(0), static_cast<uint64_t>(row.int64(1)), row.int64(2),
                            static_cast<uint32_t>(row.int64(3))};
        return {};
      },
      AccountID.String(), hashView(hash));
  if (err && !brimsel::is(err, brimsel::sql::ErrNoRows)) return std::unexpected(err);
  return out;
}

// insert_timestamp is the local clock in milliseconds, which DeleteBufferedEventsOlderThan
// compares against. The server timestamp is stored as int64.
Error sqlStore::PutBufferedEvent(const Context& ctx, const CiphertextHash& hash, brimsel::ByteView plaintext,
                                 uint64_t serverTimestamp) {
  return execErr(Container->db()->exec(
      ctx,
      "INSERT INTO talvex_event_buffer (account_id, ciphertext_hash, plaintext, server_timestamp, insert_timestamp) "
      "VALUES (?, ?, ?, ?, ?)",
      AccountID.String(), hashView(hash), plaintext, static_cast<int64_t>(serverTimestamp),
      unixMillis(std::chrono::system_clock::now())));
}

// The row is kept and only its plaintext is dropped. That makes the row eligible for
// DeleteBufferedEventsOlderThan.
Error sqlStore::ClearBufferedEventPlaintext(const Context& ctx, const CiphertextHash& hash) {
  return execErr(Container->db()->exec(
      ctx, "UPDATE talvex_event_buffer SET plaintext = NULL WHERE account_id = ? AND ciphertext_hash = ?",
      AccountID.String(), hashView(hash)));
}

// The count lives on the envelope's row, so it outlasts a restart of the program; the increment and
// its read are one transaction.
Result<uint32_t> sqlStore::AddFailedDelivery(const Context& ctx, const CiphertextHash& hash) {
  auto& db = *Container->db();
  uint32_t count = 0;
  // When no row matches, the UPDATE changes nothing and the read gets ErrNoRows, so the call
  // returns 0 rather than an error.
  Error err = db.transaction(ctx, [&](const Context& tx) -> Error {
    TRY_ERR(db.exec(tx,
                    "UPDATE talvex_event_buffer SET failed_deliveries = failed_deliveries + 1 "
                    "WHERE account_id = ? AND ciphertext_hash = ?",
                    AccountID.String(), hashView(hash)));
    Error read = db.queryRow(
        tx, "SELECT failed_deliveries FROM talvex_event_buffer WHERE account_id = ? AND ciphertext_hash = ?",
        [&](const Row& row) -> Error {
          count = static_cast<uint32_t>(row.int64(0));
          return {};
        },
        AccountID.String(), hashView(hash));
    if (read && !brimsel::is(read, brimsel::sql::ErrNoRows)) return read;
    return {};
  });
  if (err) return std::unexpected(err);
  return count;
}

// Rows still holding plaintext are never deleted here, whatever their age.
Error sqlStore::DeleteBufferedEventsOlderThan(const Context& ctx, std::chrono::system_clock::time_point cutoff) {
  return execErr(Container->db()->exec(
      ctx,
      "DELETE FROM talvex_event_buffer WHERE account_id = ? AND insert_timestamp < ? AND plaintext IS NULL",
      AccountID.String(), unixMillis(cutoff)));
}

// ---- group master keys ----

Result<std::string> sqlStore::MasterKeyFromGroupIdentifier(const Context& ctx, std::string_view groupID) {
  // The row has three columns and the key is read from index 2. No row gives an empty string, not
  // an error.
  std::string key;
  auto err = Container->db()->queryRow(
      ctx,
      "SELECT account_id, group_identifier, master_key FROM talvex_groups "
      "WHERE account_id = ? AND group_identifier = ?",
      [&](const Row& row) -> Error {
        key = row.text(2);
        return {};
      },
      AccountID.String(), groupID);
  if (err && brimsel::is(err, brimsel::sql::ErrNoRows)) return std::string();
  if (err) return std::unexpected(err);
  return key;
}

// A second store for the same account and group replaces the key.
Error sqlStore::StoreMasterKey(const Context& ctx, std::string_view groupID, std::string_view serializedMasterKey) {
  return execErr(Container->db()->exec(
      ctx,
      "INSERT INTO talvex_groups (account_id, group_identifier, master_key) VALUES (?, ?, ?) "
      "ON CONFLICT (account_id, group_identifier) DO UPDATE SET master_key = excluded.master_key",
      AccountID.String(), groupID, serializedMasterKey));
}

// ---- profile keys ----

Result<std::optional<ProfileKey>> sqlStore::LoadProfileKey(const Context& ctx, const UUID& aci) {
  std::optional<brimsel::Bytes> bytes;
  auto err = Container->db()->queryRow(
      ctx, "SELECT profile_key FROM talvex_recipients WHERE account_id = ? AND aci_uuid = ?",
      [&](const Row& row) -> Error {
        bytes = row.optBlob(0);
        return {};
      },
      AccountID.String(), aci.String());
  if (err && !brimsel::is(err, brimsel::sql::ErrNoRows)) return std::unexpected(err);
  // NULL or empty means no key. Any other length than 32 (for example 16) is an error, not a
  // truncated key.
  if (!bytes || bytes->empty()) return std::optional<ProfileKey>();
  if (bytes->size() != 32) return std::unexpected(brimsel::Error::make("invalid profile key length"));
  ProfileKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return std::optional<ProfileKey>(key);
}

// The account's own key lives in the recipients row whose aci_uuid is the account's ACI.
Result<std::optional<ProfileKey>> sqlStore::MyProfileKey(const Context& ctx) { return LoadProfileKey(ctx, AccountID); }

// A key of 32 zero bytes is "no key": it is written as NULL for a new contact and never replaces a key
// already known (that would lose the contact's profile).
Error sqlStore::StoreProfileKey(const Context& ctx, const UUID& aci, const ProfileKey& key) {
  // Example: a stored key K and a new all-zero key bind NULL, and coalesce(NULL, K) keeps K. A
  // non-zero key replaces K.
  std::optional<brimsel::ByteView> value;
  if (!allZero(key)) value = brimsel::ByteView(key.data(), key.size());
  return execErr(Container->db()->exec(
      ctx,
      "INSERT INTO talvex_recipients (account_id, aci_uuid, profile_key) VALUES (?, ?, ?) "
      "ON CONFLICT (account_id, aci_uuid) DO UPDATE SET "
      "profile_key = coalesce(excluded.profile_key, talvex_recipients.profile_key)",
      AccountID.String(), aci.String(), value));
}

}  // namespace talvex::store
