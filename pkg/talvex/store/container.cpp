/*
 * Loads, saves and deletes rows of talvex_device, and turns each loaded row into a Device wired to
 * SQL-backed stores. GetAllDevices and deviceBy select kDeviceColumns and pass each row to
 * scanDevice. scanDevice reads the columns by position, deserializes the key pairs and the account
 * record, and builds one sqlStore per device; most of the Device's store pointers share it.
 * PutDevice writes the same fifteen columns back as an upsert keyed on aci_uuid. A Container must
 * be owned by a shared_ptr (as NewStore makes it), because the read paths call shared_from_this to
 * hand each store the container.
 */
#include "talvex/store/container.h"

#include "talvex/protobuf/schemas.h"
#include "talvex/store/upgrades/upgrades.h"

namespace talvex::store {

using brimsel::Bytes;
using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::sql::Row;

namespace {

// scanDevice reads these columns by index 0 to 14 in exactly this order, and PutDevice repeats the
// list literally. Reordering or adding a column means changing the indices in scanDevice and the
// INSERT in PutDevice together.
constexpr std::string_view kDeviceColumns =
    "aci_uuid, aci_identity_key_pair, registration_id, pni_uuid, pni_identity_key_pair, "
    "pni_registration_id, device_id, number, password, master_key, account_record, "
    "account_entropy_pool, ephemeral_backup_key, media_root_backup_key, auth_credential_salt";

// Turns a blob column into a fixed 32-byte BackupKey. NULL or any other length (for example 0 or
// 16 bytes) gives none rather than an error, so a bad value reads as "no key".
std::optional<BackupKey> backupKeyFromColumn(const std::optional<Bytes>& b) {
  if (!b || b->size() != 32) return std::nullopt;
  BackupKey k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// An empty blob counts the same as NULL, so the field comes out as none either way.
std::optional<Bytes> nonEmpty(std::optional<Bytes> b) {
  if (!b || b->empty()) return std::nullopt;
  return b;
}

// None is bound as SQL NULL. The view points into *k, so it is only usable while the caller's
// optional is alive; in PutDevice that covers the exec call it is passed to.
std::optional<brimsel::ByteView> backupKeyColumn(const std::optional<BackupKey>& k) {
  if (!k) return std::nullopt;
  return brimsel::ByteView(k->data(), k->size());
}

}  // namespace

Container::Container(brimsel::sql::DatabasePtr db, brimsel::Logger log)
    : db_(std::move(db)), log_(std::move(log)) {}

std::shared_ptr<Container> NewStore(brimsel::sql::DatabasePtr db, brimsel::Logger log) {
  return std::make_shared<Container>(std::move(db), std::move(log));
}

// Delegates to the upgrade runner with the store's version table and table list, over the shared
// database.
Error Container::Upgrade(const Context& ctx) {
  return upgrades::Run(ctx, *db_, upgrades::kVersionTable, upgrades::StoreTable(), log_);
}

// Builds a Device from one row of kDeviceColumns.
static Result<DevicePtr> scanDevice(const std::shared_ptr<Container>& container, const Row& row) {
  auto dev = std::make_shared<Device>();
  DeviceData& d = *dev;

  // Index 0 is aci_uuid and index 3 is pni_uuid. A parse failure of either aborts the whole row.
  auto aci = UUID::Parse(row.text(0));
  if (!aci) return std::unexpected(brimsel::wrap("failed to parse aci_uuid", aci.error()));
  d.ACI = *aci;
  auto pni = UUID::Parse(row.text(3));
  if (!pni) return std::unexpected(brimsel::wrap("failed to parse pni_uuid", pni.error()));
  d.PNI = *pni;
  // Registration ids are read as int64 and narrowed to uint32.
  d.ACIRegistrationID = static_cast<uint32_t>(row.int64(2));
  d.PNIRegistrationID = static_cast<uint32_t>(row.int64(5));
  d.DeviceID = static_cast<int>(row.int64(6));
  d.Number = row.text(7);
  d.Password = row.text(8);
  // A NULL entropy pool becomes the empty string, DeviceData's value for "unknown".
  d.AccountEntropyPool = row.optText(11).value_or("");

  // The ACI key pair is required. If it does not deserialize, the row fails with the library's
  // message added.
  auto aciPair = sardeq::DeserializeIdentityKeyPair(row.blob(1));
  if (!aciPair) {
    return std::unexpected(brimsel::errorf(
        aciPair.error(), "failed to deserialize ACI identity key pair: {}", aciPair.error().message()));
  }
  d.ACIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(std::move(*aciPair));

  // A NULL or empty master key (column 9) or salt (column 14) both load as none.
  d.MasterKey = nonEmpty(row.optBlob(9));
  d.AuthCredentialSalt = nonEmpty(row.optBlob(14));

  // Only a non-empty account_record is decoded; NULL and empty both leave AccountRecord unset. A
  // decode failure fails the row.
  if (auto rec = row.optBlob(10); rec && !rec->empty()) {
    signalservice::AccountRecord ar;
    if (auto err = signalpb::Decode(
            ar, std::string_view(reinterpret_cast<const char*>(rec->data()), rec->size()))) {
      return std::unexpected(
          brimsel::errorf(err, "failed to unmarshal account record: {}", err.message()));
    }
    d.AccountRecord = std::move(ar);
  }

  d.EphemeralBackupKey = backupKeyFromColumn(row.optBlob(12));
  d.MediaRootBackupKey = backupKeyFromColumn(row.optBlob(13));

  // One sqlStore per load, keyed by the ACI. It serves as every account-wide store assigned
  // further down. The scopedSQLStores keep pre-key and session data apart by ServiceID.
  auto account = std::make_shared<store::sqlStore>(container, d.ACI);
  // The public identity key is derived from the pair once here and kept on the account store.
  auto aciIdentity = d.ACIIdentityKeyPair->GetIdentityKey();
  if (!aciIdentity) {
    return std::unexpected(brimsel::wrap("failed to get ACI identity key", aciIdentity.error()));
  }
  account->aciIdentity = std::move(*aciIdentity);
  account->aciStore = std::make_shared<scopedSQLStore>(container, d.ACI, d.ACIServiceID());
  dev->ACIPreKeyStore = account->aciStore;
  dev->ACISessionStore = account->aciStore;
  dev->ACIIdentityStore =
      std::make_shared<sqlIdentityStore>(account, d.ACIIdentityKeyPair, d.ACIRegistrationID);

  // With a nil PNI, column 4 is never read and PNIIdentityKeyPair stays null. All three PNI stores
  // become one noopStore that carries an error naming the ACI.
  if (d.PNI.IsNil()) {
    auto noop = std::make_shared<noopStore>(
        brimsel::newError("account {} has no PNI identity set", d.ACI.String()));
    dev->PNIPreKeyStore = noop;
    dev->PNISessionStore = noop;
    dev->PNIIdentityStore = noop;
  } else {
    account->pniStore = std::make_shared<scopedSQLStore>(container, d.ACI, d.PNIServiceID());
    // The PNI key pair is deserialized only on this branch; a failure fails the whole row.
    auto pniPair = sardeq::DeserializeIdentityKeyPair(row.blob(4));
    if (!pniPair) {
      return std::unexpected(brimsel::errorf(pniPair.error(),
                                             "failed to deserialize PNI identity key pair: {}",
                                             pniPair.error().message()));
    }
    d.PNIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(std::move(*pniPair));
    dev->PNIPreKeyStore = account->pniStore;
    dev->PNISessionStore = account->pniStore;
    dev->PNIIdentityStore =
        std::make_shared<sqlIdentityStore>(account, d.PNIIdentityKeyPair, d.PNIRegistrationID);
    auto pniIdentity = d.PNIIdentityKeyPair->GetIdentityKey();
    if (!pniIdentity) {
      return std::unexpected(brimsel::wrap("failed to get PNI identity key", pniIdentity.error()));
    }
    account->pniIdentity = std::move(*pniIdentity);
  }

  dev->IdentityKeyStore = account;
  dev->SenderKeyStore = account;
  dev->GroupStore = account;
  dev->RecipientStore = account;
  dev->DeviceStore = account;
  dev->BackupStore = account;
  dev->EventBuffer = account;
  dev->sqlStore = account;
  // The device keeps the container's database so that its own transactions (DoContactTxn, Update)
  // run on it.
  dev->db = container->db();
  return dev;
}

// rowErr records the callback's failure so it can be told apart from a failure of the query
// itself. Returning it from the callback ends the iteration.
std::pair<std::vector<DevicePtr>, Error> Container::GetAllDevices(const Context& ctx) {
  std::vector<DevicePtr> devices;
  Error rowErr;
  auto self = shared_from_this();
  auto err = db_->query(ctx, fmt::format("SELECT {} FROM talvex_device", kDeviceColumns),
                        [&](const Row& row) -> Error {
                          auto dev = scanDevice(self, row);
                          if (!dev) {
                            rowErr = dev.error();
                            return rowErr;
                          }
                          devices.push_back(std::move(*dev));
                          return {};
                        });
  // A row error wins: the devices scanned before the failing row are returned with it. A query
  // error on its own returns no devices.
  if (rowErr) return {std::move(devices), rowErr};
  if (err) return {{}, brimsel::errorf(err, "failed to query sessions: {}", err.message())};
  return {std::move(devices), {}};
}

// column is pasted into the SQL text, so it must be one of the fixed names passed by DeviceByACI
// or DeviceByPNI. The id is bound as a parameter in its string form.
Result<DevicePtr> Container::deviceBy(const Context& ctx, std::string_view column, const UUID& id) {
  DevicePtr found;
  auto self = shared_from_this();
  auto err = db_->queryRow(
      ctx, fmt::format("SELECT {} FROM talvex_device WHERE {} = ?", kDeviceColumns, column),
      [&](const Row& row) -> Error {
        auto dev = scanDevice(self, row);
        if (!dev) return dev.error();
        found = std::move(*dev);
        return {};
      },
      id.String());
  // No matching row gives a null DevicePtr with no error. Any other failure, including one from
  // scanDevice, is returned as is.
  if (brimsel::is(err, brimsel::sql::ErrNoRows)) return DevicePtr();
  if (err) return std::unexpected(err);
  return found;
}

Result<DevicePtr> Container::DeviceByACI(const Context& ctx, const UUID& aci) {
  return deviceBy(ctx, "aci_uuid", aci);
}

Result<DevicePtr> Container::DeviceByPNI(const Context& ctx, const UUID& pni) {
  return deviceBy(ctx, "pni_uuid", pni);
}

// The ACI, the ACI key pair and every serialization are checked before the database is touched, so
// a rejected device writes nothing.
Error Container::PutDevice(const Context& ctx, const DeviceData& d) {
  if (d.ACI.IsNil()) return Error(ErrDeviceACIUnknown);
  const auto log = ctx.logger();
  if (!d.ACIIdentityKeyPair) {
    Error err = brimsel::newError("no ACI identity key pair");
    log.error().err(err).msg("failed to serialize aci identity key pair");
    return err;
  }
  auto aciPair = d.ACIIdentityKeyPair->Serialize();
  if (!aciPair) {
    log.error().err(aciPair.error()).msg("failed to serialize aci identity key pair");
    return aciPair.error();
  }
  // Without a PNI key pair, pniPair stays empty and is written as an empty byte string, not NULL.
  Bytes pniPair;
  if (d.PNIIdentityKeyPair) {
    auto p = d.PNIIdentityKeyPair->Serialize();
    if (!p) {
      log.error().err(p.error()).msg("failed to serialize pni identity key pair");
      return p.error();
    }
    pniPair = std::move(*p);
  }
  // No record binds NULL. scanDevice treats NULL and empty alike on the way back.
  std::optional<Bytes> accountRecord;
  if (d.AccountRecord) {
    std::string out;
    if (!d.AccountRecord->SerializeToString(&out)) {
      return brimsel::newError("failed to marshal account record: {}", "encoding failed");
    }
    accountRecord = brimsel::toBytes(out);
  }
  // The bound values follow the column list one for one. On conflict every other column is
  // replaced, so a field left at its default in d overwrites the stored value.
  auto r = db_->exec(
      ctx,
      "INSERT INTO talvex_device ("
      "aci_uuid, aci_identity_key_pair, registration_id, pni_uuid, pni_identity_key_pair, "
      "pni_registration_id, device_id, number, password, master_key, account_record, "
      "account_entropy_pool, ephemeral_backup_key, media_root_backup_key, auth_credential_salt"
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (aci_uuid) DO UPDATE SET "
      "aci_identity_key_pair = excluded.aci_identity_key_pair, "
      "registration_id = excluded.registration_id, "
      "pni_uuid = excluded.pni_uuid, "
      "pni_identity_key_pair = excluded.pni_identity_key_pair, "
      "pni_registration_id = excluded.pni_registration_id, "
      "device_id = excluded.device_id, "
      "number = excluded.number, "
      "password = excluded.password, "
      "master_key = excluded.master_key, "
      "account_record = excluded.account_record, "
      "account_entropy_pool = excluded.account_entropy_pool, "
      "ephemeral_backup_key = excluded.ephemeral_backup_key, "
      "media_root_backup_key = excluded.media_root_backup_key, "
      "auth_credential_salt = excluded.auth_credential_salt",
      d.ACI.String(), *aciPair, d.ACIRegistrationID, d.PNI.String(), pniPair, d.PNIRegistrationID,
      d.DeviceID, d.Number, d.Password, d.MasterKey, accountRecord, d.AccountEntropyPool,
      backupKeyColumn(d.EphemeralBackupKey), backupKeyColumn(d.MediaRootBackupKey),
      d.AuthCredentialSalt);
  if (!r) {
    log.error().err(r.error()).msg("failed to insert device");
    return r.error();
  }
  return {};
}

// Only the ACI is needed; the row is deleted by aci_uuid, and a missing row is not an error here.
Error Container::DeleteDevice(const Context& ctx, const DeviceData& d) {
  if (d.ACI.IsNil()) return Error(ErrDeviceACIUnknown);
  auto r = db_->exec(ctx, "DELETE FROM talvex_device WHERE aci_uuid = ?", d.ACI.String());
  if (!r) return r.error();
  return {};
}

}  // namespace talvex::store
