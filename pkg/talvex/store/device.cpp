/*
 * Carries out the operations of a loaded Device over the stores and database that scanDevice wired
 * into it. The master key, account record and password are read under accountMu_. They change only
 * through Update, which writes the row in a database transaction and takes the new values back
 * after the write succeeds. The per-ServiceID accessors pick the ACI- or PNI-scoped store, and the
 * free functions wrap the members for a device pointer that may be null.
 */
#include "talvex/store/device.h"

#include "talvex/store/container.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;

Error Device::DoContactTxn(const Context& ctx, const TxnFunc& fn) {
  // The contact lock is held across the whole transaction, including its commit or rollback.
  // WithContactTxn marks the context so that code inside does not take the lock again.
  std::lock_guard lock(sqlStore->contactLock);
  return db->transaction(sqlStore->WithContactTxn(ctx), fn);
}

Error Device::DoDecryptionTxn(const Context& ctx, const TxnFunc& fn) {
  return db->transaction(ctx, fn);
}

void Device::SetIdentityChangeCallback(std::function<void(const ServiceID&)> cb) {
  sqlStore->identityChangeCallback = std::move(cb);
}

std::optional<brimsel::Bytes> Device::GetMasterKey() const {
  std::lock_guard lock(accountMu_);
  // An empty key is reported as none, the same as an absent one.
  if (!MasterKey || MasterKey->empty()) return std::nullopt;
  return MasterKey;
}

std::optional<signalservice::AccountRecord> Device::GetAccountRecord() const {
  std::lock_guard lock(accountMu_);
  return AccountRecord;
}

std::string Device::GetPassword() const {
  std::lock_guard lock(accountMu_);
  return Password;
}

std::pair<std::string, std::string> Device::BasicAuthCreds() const {
  std::lock_guard lock(accountMu_);
  return DeviceData::BasicAuthCreds();
}

// The transaction is opened before accountMu_ is taken, the order the header requires. next copies
// only the DeviceData part. If PutDevice fails, TRY_ERR returns before the three fields are taken
// back, so the device keeps its old values.
Error Device::Update(const Context& ctx, const std::function<void(DeviceData&)>& change) {
  return db->transaction(ctx, [&](const Context& tx) -> Error {
    std::lock_guard lock(accountMu_);
    DeviceData next = *this;
    change(next);
    TRY_ERR(DeviceStore->PutDevice(tx, next));
    MasterKey = std::move(next.MasterKey);
    AccountRecord = std::move(next.AccountRecord);
    Password = std::move(next.Password);
    return {};
  });
}

// Pre-keys are deleted, then sessions are removed; the first error stops the sequence.
Error Device::ClearDeviceKeys(const Context& ctx) {
  TRY_ERR(ACIPreKeyStore->DeleteAllPreKeys(ctx));
  TRY_ERR(ACISessionStore->RemoveAllSessions(ctx));
  return {};
}

Error Device::ClearPassword(const Context& ctx) {
  return Update(ctx, [](DeviceData& d) { d.Password.clear(); });
}

bool Device::IsDeviceLoggedIn() const {
  std::lock_guard lock(accountMu_);
  return !ACI.IsNil() && DeviceID != 0 && !Password.empty();
}

std::shared_ptr<store::PreKeyStore> Device::PreKeyStore(const ServiceID& id) const {
  // The ACI is matched first. The PNI store is returned only when both the key pair and the PNI
  // exist; otherwise PNIServiceID() is the empty ServiceID, and an empty id would match it and
  // return the noop store.
  if (id == ACIServiceID()) return ACIPreKeyStore;
  if (PNIIdentityKeyPair == nullptr || PNI.IsNil()) return nullptr;
  if (id == PNIServiceID()) return PNIPreKeyStore;
  return nullptr;
}

std::shared_ptr<store::SessionStore> Device::SessionStore(const ServiceID& id) const {
  if (id == ACIServiceID()) return ACISessionStore;
  if (PNIIdentityKeyPair == nullptr || PNI.IsNil()) return nullptr;
  if (id == PNIServiceID()) return PNISessionStore;
  return nullptr;
}

std::shared_ptr<store::ProtocolIdentityStore> Device::IdentityStore(const ServiceID& id) const {
  if (id == ACIServiceID()) return ACIIdentityStore;
  if (PNIIdentityKeyPair == nullptr || PNI.IsNil()) return nullptr;
  if (id == PNIServiceID()) return PNIIdentityStore;
  return nullptr;
}

Error ClearDeviceKeys(const Context& ctx, const Device* device) {
  if (device == nullptr) {
    ctx.logger().warn().msg("ClearDeviceKeys called with nil device");
    return {};
  }
  return const_cast<Device*>(device)->ClearDeviceKeys(ctx);
}

// A null device counts as not logged in.
bool IsDeviceLoggedIn(const Device* device) { return device != nullptr && device->IsDeviceLoggedIn(); }

}  // namespace talvex::store
