// Sessions of one own identity: one row of talvex_sessions per remote device, holding the protocol
// library's serialized session record.
#include "base/sql.h"
#include "talvex/store/container.h"
#include "talvex/store/sql_store.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::sql::Row;

namespace {

// The their_service_id and their_device_id key columns of a session row.
struct AddressKey {
  std::string theirServiceID;
  uint32_t theirDeviceID;
};

// Wraps each accessor's error separately, so the message says whether the name or the device id
// could not be read.
Result<AddressKey> addressKey(const sardeq::Address& address) {
  auto name = address.Name();
  if (!name) return std::unexpected(brimsel::wrap("failed to get their service ID", name.error()));
  auto device = address.DeviceID();
  if (!device) return std::unexpected(brimsel::wrap("failed to get their device ID", device.error()));
  return AddressKey{std::move(*name), *device};
}

// One row (their_service_id, their_device_id, record) as a tuple.
Result<sardeq::SessionAddressTuple> readTuple(const Row& row) {
  const std::string theirServiceID = row.text(0);
  // Read as int64 and cast to uint64 for Address, while the tuple keeps the int64 value.
  const int64_t deviceID = row.int64(1);
  // The record is deserialized before the service ID is parsed, so a row with both problems
  // reports the record error.
  auto record = sardeq::DeserializeSessionRecord(row.blob(2));
  if (!record) return std::unexpected(brimsel::wrap("failed to deserialize session record", record.error()));
  auto serviceID = sardeq::ServiceIDFromString(theirServiceID);
  if (!serviceID) return std::unexpected(brimsel::wrap("failed to parse service ID", serviceID.error()));
  auto address = serviceID->Address(static_cast<uint64_t>(deviceID));
  if (!address) return std::unexpected(brimsel::wrap("failed to construct address", address.error()));
  return sardeq::SessionAddressTuple{*serviceID, deviceID, std::move(*address), std::move(*record)};
}

}  // namespace

Result<std::optional<sardeq::SessionRecord>> scopedSQLStore::LoadSession(const Context& ctx,
                                                                         const sardeq::Address& address) {
  auto key = addressKey(address);
  if (!key) return std::unexpected(key.error());
  std::optional<sardeq::SessionRecord> out;
  // rowErr keeps a row-conversion error apart from the query's own error. It is checked first
  // below, so the row's error is what the caller sees.
  Error rowErr;
  auto err = Container->db()->queryRow(
      ctx,
      "SELECT their_service_id, their_device_id, record FROM talvex_sessions "
      "WHERE account_id = ? AND service_id = ? AND their_service_id = ? AND their_device_id = ?",
      [&](const Row& row) -> Error {
        auto tuple = readTuple(row);
        if (!tuple) return rowErr = tuple.error();
        out.emplace(std::move(tuple->Record));
        return {};
      },
      AccountID.String(), ServiceID.String(), key->theirServiceID, key->theirDeviceID);
  if (rowErr) return std::unexpected(rowErr);
  // When no row matches, out stays empty and the caller gets an empty optional instead of an
  // error.
  if (err && !brimsel::is(err, brimsel::sql::ErrNoRows)) return std::unexpected(err);
  return out;
}

Error scopedSQLStore::StoreSession(const Context& ctx, const sardeq::Address& address,
                                   const sardeq::SessionRecord& record) {
  auto key = addressKey(address);
  if (!key) return key.error();
  auto bytes = record.Serialize();
  if (!bytes) return brimsel::wrap("failed to serialize session record", bytes.error());
  // Upsert on the four key columns; on conflict only record is replaced.
  auto r = Container->db()->exec(
      ctx,
      "INSERT INTO talvex_sessions (account_id, service_id, their_service_id, their_device_id, record) "
      "VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, service_id, their_service_id, their_device_id) DO UPDATE SET record = excluded.record",
      AccountID.String(), ServiceID.String(), key->theirServiceID, key->theirDeviceID, *bytes);
  if (!r) return r.error();
  return {};
}

Error scopedSQLStore::RemoveSession(const Context& ctx, const sardeq::Address& address) {
  auto key = addressKey(address);
  if (!key) return key.error();
  auto r = Container->db()->exec(ctx,
                                 "DELETE FROM talvex_sessions WHERE account_id = ? AND service_id = ? "
                                 "AND their_service_id = ? AND their_device_id = ?",
                                 AccountID.String(), ServiceID.String(), key->theirServiceID, key->theirDeviceID);
  if (!r) return r.error();
  return {};
}

Result<std::vector<sardeq::SessionAddressTuple>> scopedSQLStore::AllSessionsForServiceID(
    const Context& ctx, const store::ServiceID& theirServiceID) {
  std::vector<sardeq::SessionAddressTuple> out;
  Error rowErr;
  auto err = Container->db()->query(
      ctx,
      "SELECT their_service_id, their_device_id, record FROM talvex_sessions "
      "WHERE account_id = ? AND service_id = ? AND their_service_id = ?",
      [&](const Row& row) -> Error {
        auto tuple = readTuple(row);
        if (!tuple) return rowErr = tuple.error();
        // Rows whose record has no current state are skipped, so only sessions with current state
        // are returned.
        auto current = tuple->Record.HasCurrentState();
        if (!current)
          return rowErr = brimsel::wrap("failed to check if session record has current state", current.error());
        if (*current) out.push_back(std::move(*tuple));
        return {};
      },
      AccountID.String(), ServiceID.String(), theirServiceID.String());
  if (rowErr) return std::unexpected(rowErr);
  if (err) return std::unexpected(err);
  return out;
}

Error scopedSQLStore::ArchiveAllSessionsForServiceID(const Context& ctx, const store::ServiceID& theirServiceID) {
  // The reads and writes all take the transaction's context tx, so each StoreSession runs inside
  // the same transaction.
  return Container->db()->transaction(ctx, [&](const Context& tx) -> Error {
    auto tuples = AllSessionsForServiceID(tx, theirServiceID);
    if (!tuples) return tuples.error();
    // Only records that had current state are archived, since AllSessionsForServiceID has already
    // dropped the rest.
    for (auto& t : *tuples) {
      // Archiving changes the in-memory record, and StoreSession then writes it back over the same
      // row.
      if (auto err = t.Record.ArchiveCurrentState())
        return brimsel::errorf(err, "failed to archive session record for device {}: {}", t.DeviceID, err.message());
      if (auto err = StoreSession(tx, t.Address, t.Record))
        return brimsel::errorf(err, "failed to store archived session record for device {}: {}", t.DeviceID,
                               err.message());
    }
    return {};
  });
}

Error scopedSQLStore::RemoveAllSessionsForServiceID(const Context& ctx, const store::ServiceID& theirServiceID) {
  // The filter has no service_id, so sessions with this remote account are removed under every own
  // identity of the account, not only this ServiceID.
  auto r = Container->db()->exec(ctx, "DELETE FROM talvex_sessions WHERE account_id = ? AND their_service_id = ?",
                                 AccountID.String(), theirServiceID.String());
  if (!r) return r.error();
  return {};
}

}  // namespace talvex::store
