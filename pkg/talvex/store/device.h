// One loaded linked device: its data and the stores scoped to its account.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/sql.h"
#include "talvex/store/device_data.h"
#include "talvex/store/sql_store.h"
#include "talvex/store/stores.h"

namespace talvex::store {

using TxnFunc = std::function<brimsel::Error(const brimsel::Context& ctx)>;

// Every load of a device row builds a new Device with new store objects: two loads of the same
// row share the database but not the objects, and so not their locks.
//
// Once loaded, a device is shared by the client's tasks. Its identity (ACI, PNI, key pairs, device
// id, number) never changes; three fields do while it is in use: the master key (a keys sync from
// the phone), the account record (storage sync) and the password (logout). Those three are read
// and changed only through the members below, under the device's own lock.
class Device : public DeviceData {
 public:
  Device() = default;
  explicit Device(DeviceData data) : DeviceData(std::move(data)) {}

  std::shared_ptr<store::PreKeyStore> ACIPreKeyStore;
  std::shared_ptr<store::PreKeyStore> PNIPreKeyStore;
  std::shared_ptr<store::SessionStore> ACISessionStore;
  std::shared_ptr<store::SessionStore> PNISessionStore;
  std::shared_ptr<store::ProtocolIdentityStore> ACIIdentityStore;
  std::shared_ptr<store::ProtocolIdentityStore> PNIIdentityStore;
  std::shared_ptr<store::IdentityKeyStore> IdentityKeyStore;
  std::shared_ptr<store::SenderKeyStore> SenderKeyStore;
  std::shared_ptr<store::GroupStore> GroupStore;
  std::shared_ptr<store::RecipientStore> RecipientStore;
  std::shared_ptr<store::DeviceStore> DeviceStore;
  std::shared_ptr<store::BackupStore> BackupStore;
  std::shared_ptr<store::EventBuffer> EventBuffer;
  std::shared_ptr<store::sqlStore> sqlStore;
  brimsel::sql::DatabasePtr db;

  // Runs fn in a database transaction while holding the account's contact lock; the
  // transaction's context is marked so that recipient updates inside don't take the lock again.
  // The lock is released once the transaction has committed or rolled back.
  brimsel::Error DoContactTxn(const brimsel::Context& ctx, const TxnFunc& fn);
  // Runs fn in a database transaction, without any store lock (the decryption of one envelope).
  brimsel::Error DoDecryptionTxn(const brimsel::Context& ctx, const TxnFunc& fn);

  void SetIdentityChangeCallback(std::function<void(const ServiceID&)> cb);

  // The account's storage master key; none when the device has none (an empty key counts as none).
  std::optional<brimsel::Bytes> GetMasterKey() const;
  std::optional<signalservice::AccountRecord> GetAccountRecord() const;
  std::string GetPassword() const;
  // (user, password) for the service's basic authentication, as DeviceData's, under the lock.
  std::pair<std::string, std::string> BasicAuthCreds() const;

  // Changes the device: change gets a copy of its data and may change the master key, the account
  // record or the password (nothing else is taken back); the whole row is then written, in ctx's
  // transaction when it carries one. The device takes the new values only once the row is
  // written, and two updates never interleave.
  brimsel::Error Update(const brimsel::Context& ctx, const std::function<void(DeviceData&)>& change);

  // Removes every pre-key and every session of the account, in both scopes.
  brimsel::Error ClearDeviceKeys(const brimsel::Context& ctx);
  // Empties the password and writes the whole device data.
  brimsel::Error ClearPassword(const brimsel::Context& ctx);
  // True when the ACI is not nil, the device id is not 0 and the password is not empty.
  bool IsDeviceLoggedIn() const;

  // The store of the scope named by id (the device's ACI or PNI ServiceID), or null.
  std::shared_ptr<store::PreKeyStore> PreKeyStore(const ServiceID& id) const;
  std::shared_ptr<store::SessionStore> SessionStore(const ServiceID& id) const;
  std::shared_ptr<store::ProtocolIdentityStore> IdentityStore(const ServiceID& id) const;

 private:
  // Reachable only through the members above (a DeviceData reference still reaches them: that is
  // for loading and for devices not yet shared).
  using DeviceData::AccountRecord;
  using DeviceData::MasterKey;
  using DeviceData::Password;

  // Guards the three fields above. Update takes the database's write lock (its transaction) before
  // this one, and nothing waits for the database while holding it.
  mutable std::mutex accountMu_;
};

using DevicePtr = std::shared_ptr<Device>;

// As the members, for a device that may be absent: with none, ClearDeviceKeys only logs the
// warning "ClearDeviceKeys called with nil device" and succeeds, IsDeviceLoggedIn is false.
brimsel::Error ClearDeviceKeys(const brimsel::Context& ctx, const Device* device);
bool IsDeviceLoggedIn(const Device* device);

}  // namespace talvex::store
