// The SQL implementations of the store interfaces of one loaded device.
//
//   sqlStore         the account-wide store (identity keys of others, sender keys, groups,
//                    recipients, devices, event buffer, backup)
//   scopedSQLStore   the pre-keys and sessions of one own identity (ACI or PNI)
//   sqlIdentityStore the protocol library's identity store of one own identity
//   noopStore        stands in for the PNI scope of a device without a PNI identity
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "talvex/store/protocol.h"
#include "talvex/store/protocol.h"
#include "talvex/store/stores.h"

namespace talvex::store {

class Container;

// The store of one own identity. Its rows carry account_id = AccountID and service_id = the
// text of ServiceID.
class scopedSQLStore final : public PreKeyStore, public SessionStore {
 public:
  scopedSQLStore(std::shared_ptr<store::Container> container, UUID accountID,
                 store::ServiceID serviceID)
      : Container(std::move(container)), AccountID(accountID), ServiceID(serviceID) {}

  store::ServiceID GetServiceID() const override { return ServiceID; }
  brimsel::Error DeleteAllPreKeys(const brimsel::Context& ctx) override;
  brimsel::Error RemoveAllSessions(const brimsel::Context& ctx) override;

  const std::shared_ptr<store::Container> Container;
  const UUID AccountID;
  const store::ServiceID ServiceID;
};

// The account-wide store: every row it reads or writes has account_id = AccountID.
class sqlStore final : public store::IdentityKeyStore,
                       public store::SenderKeyStore,
                       public store::GroupStore,
                       public store::RecipientStore,
                       public store::DeviceStore,
                       public store::EventBuffer,
                       public store::BackupStore {
 public:
  sqlStore(std::shared_ptr<store::Container> container, UUID accountID)
      : Container(std::move(container)), AccountID(accountID) {}

  // DeviceStore: the container's operations.
  brimsel::Result<std::shared_ptr<Device>> DeviceByACI(const brimsel::Context& ctx,
                                                       const UUID& aci) override;
  brimsel::Result<std::shared_ptr<Device>> DeviceByPNI(const brimsel::Context& ctx,
                                                       const UUID& pni) override;
  brimsel::Error PutDevice(const brimsel::Context& ctx, const DeviceData& data) override;

  // SenderKeyStore (senderkey_store.cpp).
  brimsel::Result<std::optional<sardeq::SenderKeyRecord>> LoadSenderKey(const brimsel::Context& ctx,
                                                                        const sardeq::Address& sender,
                                                                        const sardeq::UUID& distributionID) override;
  brimsel::Error StoreSenderKey(const brimsel::Context& ctx, const sardeq::Address& sender,
                                const sardeq::UUID& distributionID, const sardeq::SenderKeyRecord& record) override;
  brimsel::Error DeleteSenderKey(const brimsel::Context& ctx, const sardeq::Address& sender,
                                 const sardeq::UUID& distributionID) override;
  brimsel::Result<std::optional<SenderKeyInfo>> GetSenderKeyInfo(const brimsel::Context& ctx,
                                                                 const sardeq::GroupIdentifier& group) override;
  brimsel::Error PutSenderKeyInfo(const brimsel::Context& ctx, const sardeq::GroupIdentifier& group,
                                  const SenderKeyInfo& info) override;
  brimsel::Error DeleteSenderKeyInfo(const brimsel::Context& ctx, const sardeq::GroupIdentifier& group) override;

  // True when ctx is inside a DoContactTxn of this store (contactLock is held).
  bool InContactTxn(const brimsel::Context& ctx) const;
  // ctx marked as running inside a contact transaction of this store.
  brimsel::Context WithContactTxn(const brimsel::Context& ctx) const;

  const std::shared_ptr<store::Container> Container;
  const UUID AccountID;
  std::mutex contactLock;
  std::shared_mutex blockCacheLock;
  std::map<UUID, bool> blockCache;  // guarded by blockCacheLock
  std::shared_ptr<scopedSQLStore> aciStore;
  std::shared_ptr<scopedSQLStore> pniStore;  // null without a PNI identity
  std::optional<sardeq::IdentityKey> aciIdentity;
  std::optional<sardeq::IdentityKey> pniIdentity;  // none without a PNI identity
  // Called with the ServiceID whose stored identity key changed. Set once, before the client
  // starts its loops; read without a lock.
  std::function<void(const store::ServiceID&)> identityChangeCallback;
};

// The protocol library's identity store of one own identity.
class sqlIdentityStore final : public ProtocolIdentityStore {
 public:
  sqlIdentityStore(std::shared_ptr<store::sqlStore> store, IdentityKeyPairPtr ownKeyPair,
                   uint32_t localRegistrationID)
      : sqlStore(std::move(store)),
        OwnKeyPair(std::move(ownKeyPair)),
        LocalRegistrationID(localRegistrationID) {}

  brimsel::Result<IdentityKeyPairPtr> GetIdentityKeyPair(const brimsel::Context&) override {
    return OwnKeyPair;
  }
  brimsel::Result<uint32_t> GetLocalRegistrationID(const brimsel::Context&) override {
    return LocalRegistrationID;
  }

  const std::shared_ptr<store::sqlStore> sqlStore;
  const IdentityKeyPairPtr OwnKeyPair;
  const uint32_t LocalRegistrationID;
};

// Every operation fails with Error; loads return nothing with it, GetServiceID the empty
// ServiceID.
class noopStore final : public PreKeyStore, public SessionStore, public ProtocolIdentityStore {
 public:
  explicit noopStore(brimsel::Error err) : Error(std::move(err)) {}

  ServiceID GetServiceID() const override { return {}; }
  brimsel::Error DeleteAllPreKeys(const brimsel::Context&) override { return Error; }
  brimsel::Error RemoveAllSessions(const brimsel::Context&) override { return Error; }
  brimsel::Result<IdentityKeyPairPtr> GetIdentityKeyPair(const brimsel::Context&) override {
    return std::unexpected(Error);
  }
  brimsel::Result<uint32_t> GetLocalRegistrationID(const brimsel::Context&) override {
    return std::unexpected(Error);
  }

  const brimsel::Error Error;
};

}  // namespace talvex::store
