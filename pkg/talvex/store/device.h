// One loaded linked device: its data and the stores scoped to its account.
#pragma once

#include <functional>
#include <memory>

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
class Device : public DeviceData {
 public:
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
};

using DevicePtr = std::shared_ptr<Device>;

// As the members, for a device that may be absent: with none, ClearDeviceKeys only logs the
// warning "ClearDeviceKeys called with nil device" and succeeds, IsDeviceLoggedIn is false.
brimsel::Error ClearDeviceKeys(const brimsel::Context& ctx, const Device* device);
bool IsDeviceLoggedIn(const Device* device);

}  // namespace talvex::store
