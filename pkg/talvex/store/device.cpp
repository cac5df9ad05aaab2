#include "talvex/store/device.h"

#include "talvex/store/container.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;

Error Device::DoContactTxn(const Context& ctx, const TxnFunc& fn) {
  std::lock_guard lock(sqlStore->contactLock);
  return db->transaction(sqlStore->WithContactTxn(ctx), fn);
}

Error Device::DoDecryptionTxn(const Context& ctx, const TxnFunc& fn) {
  return db->transaction(ctx, fn);
}

void Device::SetIdentityChangeCallback(std::function<void(const ServiceID&)> cb) {
  sqlStore->identityChangeCallback = std::move(cb);
}

Error Device::ClearDeviceKeys(const Context& ctx) {
  TRY_ERR(ACIPreKeyStore->DeleteAllPreKeys(ctx));
  TRY_ERR(ACISessionStore->RemoveAllSessions(ctx));
  return {};
}

Error Device::ClearPassword(const Context& ctx) {
  Password.clear();
  return DeviceStore->PutDevice(ctx, *this);
}

bool Device::IsDeviceLoggedIn() const {
  return !ACI.IsNil() && DeviceID != 0 && !Password.empty();
}

std::shared_ptr<store::PreKeyStore> Device::PreKeyStore(const ServiceID& id) const {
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

bool IsDeviceLoggedIn(const Device* device) { return device != nullptr && device->IsDeviceLoggedIn(); }

}  // namespace talvex::store
