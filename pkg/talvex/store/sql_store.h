// The SQL implementations of the store interfaces of one loaded device.
//
//   sqlStore         the account-wide store (identity keys of others, sender keys, groups,
//                    recipients, devices, event buffer, backup)
//   scopedSQLStore   the pre-keys and sessions of one own identity (ACI or PNI)
//   sqlIdentityStore the protocol library's identity store of one own identity
//   noopStore        stands in for the PNI scope of a device without a PNI identity
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/sql.h"
#include "talvex/store/protocol.h"
#include "talvex/store/stores.h"

namespace talvex::store {

// Forward declaration only: both stores hold the container through shared_ptr and reach the
// database through its db() in their .cpp files.
class Container;

// The identifier text of a group (standard base64 of its 32-byte identifier, 44 characters) from its
// 32-byte master key, as the protocol library derives it; an error for a key of another length.
brimsel::Result<std::string> GroupIdentifierFromMasterKey(brimsel::ByteView masterKey);

// A point in time as the store's columns hold it: milliseconds since the Unix epoch.
inline int64_t unixMillis(std::chrono::system_clock::time_point t) {
  // floor rounds toward negative infinity, so times before the epoch round down: -1.5 ms becomes
  // -2, where a truncating duration_cast would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The error of a statement run for its effect; none when it succeeded.
inline brimsel::Error execErr(const brimsel::Result<brimsel::sql::ExecResult>& r) {
  // Reduces an ExecResult to the Error form the store methods return, dropping the result itself.
  return r ? brimsel::Error() : r.error();
}

// The store of one own identity. Its rows carry account_id = AccountID and service_id = the
// text of ServiceID.
class scopedSQLStore final : public PreKeyStore, public SessionStore {
 public:
  // The container is taken by value and moved in. AccountID and ServiceID are const, so they stay
  // fixed for the object's life.
  scopedSQLStore(std::shared_ptr<store::Container> container, UUID accountID,
                 store::ServiceID serviceID)
      : Container(std::move(container)), AccountID(accountID), ServiceID(serviceID) {}

  // The own identity this store is scoped to, exactly as given at construction.
  store::ServiceID GetServiceID() const override { return ServiceID; }
  // Deletes from talvex_pre_keys and talvex_kyber_pre_keys in one transaction, matching on
  // account_id alone.
  brimsel::Error DeleteAllPreKeys(const brimsel::Context& ctx) override;
  // Matches on account_id alone, so it clears the sessions of every own identity, unlike the
  // per-address methods below, which also bind service_id.
  brimsel::Error RemoveAllSessions(const brimsel::Context& ctx) override;

  // Sessions (session_store.cpp).
  brimsel::Result<std::optional<sardeq::SessionRecord>> LoadSession(const brimsel::Context& ctx,
                                                                    const sardeq::Address& address) override;
  // Upsert keyed by account, own ServiceID, remote name and remote device; an existing row keeps
  // its key and gets the new record.
  brimsel::Error StoreSession(const brimsel::Context& ctx, const sardeq::Address& address,
                              const sardeq::SessionRecord& record) override;
  // Deletes the single row for that remote address under this identity.
  brimsel::Error RemoveSession(const brimsel::Context& ctx, const sardeq::Address& address) override;
  // Returns only sessions whose record reports current state. A row that cannot be decoded or
  // checked makes the whole call return an error.
  brimsel::Result<std::vector<sardeq::SessionAddressTuple>> AllSessionsForServiceID(
      const brimsel::Context& ctx, const store::ServiceID& theirServiceID) override;
  // Runs inside one database transaction: each current session is archived in memory and stored
  // back.
  brimsel::Error ArchiveAllSessionsForServiceID(const brimsel::Context& ctx,
                                                const store::ServiceID& theirServiceID) override;
  // Unlike the other session methods, its delete does not bind service_id.
  brimsel::Error RemoveAllSessionsForServiceID(const brimsel::Context& ctx,
                                               const store::ServiceID& theirServiceID) override;

  // Pre-keys (prekey_store.cpp).
  brimsel::Result<std::optional<sardeq::PreKeyRecord>> LoadPreKey(const brimsel::Context& ctx, uint32_t id) override;
  brimsel::Error RemovePreKey(const brimsel::Context& ctx, uint32_t id) override;
  brimsel::Error StorePreKey(const brimsel::Context& ctx, uint32_t id, const sardeq::PreKeyRecord& record) override;
  brimsel::Result<std::optional<sardeq::SignedPreKeyRecord>> LoadSignedPreKey(const brimsel::Context& ctx,
                                                                              uint32_t id) override;
  brimsel::Error StoreSignedPreKey(const brimsel::Context& ctx, uint32_t id,
                                   const sardeq::SignedPreKeyRecord& record) override;
  brimsel::Error RemoveSignedPreKey(const brimsel::Context& ctx, uint32_t id) override;
  brimsel::Result<std::optional<sardeq::KyberPreKeyRecord>> LoadKyberPreKey(const brimsel::Context& ctx,
                                                                            uint32_t id) override;
  brimsel::Error MarkKyberPreKeyUsed(const brimsel::Context& ctx, uint32_t id) override;
  brimsel::Error StoreKyberPreKey(const brimsel::Context& ctx, uint32_t id,
                                  const sardeq::KyberPreKeyRecord& record) override;
  brimsel::Error StoreLastResortKyberPreKey(const brimsel::Context& ctx, uint32_t id,
                                            const sardeq::KyberPreKeyRecord& record) override;
  brimsel::Error RemoveKyberPreKey(const brimsel::Context& ctx, uint32_t id) override;
  brimsel::Result<bool> IsKyberPreKeyLastResort(const brimsel::Context& ctx, uint32_t id) override;
  brimsel::Result<std::pair<uint32_t, uint32_t>> GetNextPreKeyID(const brimsel::Context& ctx) override;
  brimsel::Result<std::pair<uint32_t, uint32_t>> GetNextKyberPreKeyID(const brimsel::Context& ctx) override;
  brimsel::Result<std::vector<sardeq::PreKeyRecord>> AllPreKeys(const brimsel::Context& ctx) override;
  brimsel::Result<std::vector<sardeq::KyberPreKeyRecord>> AllNormalKyberPreKeys(
      const brimsel::Context& ctx) override;

  // Every statement of this store goes through this container's db().
  const std::shared_ptr<store::Container> Container;
  // Bound as text into the account_id of every statement.
  const UUID AccountID;
  // Bound as text into service_id by the per-address and per-remote session statements, and
  // returned by GetServiceID.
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
  // Only the container and account are set here; the scoped-store pointers and identity keys below
  // start as null and none.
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
  // Upsert on (account, sender name, sender device, distribution id).
  brimsel::Error StoreSenderKey(const brimsel::Context& ctx, const sardeq::Address& sender,
                                const sardeq::UUID& distributionID, const sardeq::SenderKeyRecord& record) override;
  // Removes one record; other distribution ids of the same sender are kept.
  brimsel::Error DeleteSenderKey(const brimsel::Context& ctx, const sardeq::Address& sender,
                                 const sardeq::UUID& distributionID) override;
  // Returns an empty optional when the group has no row. Otherwise it returns the distribution_id
  // column with the shared_with JSON applied on top.
  brimsel::Result<std::optional<SenderKeyInfo>> GetSenderKeyInfo(const brimsel::Context& ctx,
                                                                 const sardeq::GroupIdentifier& group) override;
  // Writes the distribution id both to its own column and inside the JSON.
  brimsel::Error PutSenderKeyInfo(const brimsel::Context& ctx, const sardeq::GroupIdentifier& group,
                                  const SenderKeyInfo& info) override;
  // Touches only the outbound info table.
  brimsel::Error DeleteSenderKeyInfo(const brimsel::Context& ctx, const sardeq::GroupIdentifier& group) override;

  // Identity keys of other accounts (identity_store.cpp).
  brimsel::Result<std::optional<sardeq::IdentityKey>> GetIdentityKey(const brimsel::Context& ctx,
                                                                     const store::ServiceID& theirServiceID) override;
  // Both sqlIdentityStore objects forward here, adding no own identity to the call, so ACI and PNI
  // get the same answers.
  brimsel::Result<bool> IsTrustedIdentity(const brimsel::Context& ctx, const store::ServiceID& theirServiceID,
                                          const sardeq::IdentityKey& key, sardeq::SignalDirection direction) override;
  brimsel::Result<bool> SaveIdentityKey(const brimsel::Context& ctx, const store::ServiceID& theirServiceID,
                                        const sardeq::IdentityKey& key) override;

  // Event buffer, group master keys and profile keys (event_buffer.cpp).
  brimsel::Result<std::optional<BufferedEvent>> GetBufferedEvent(const brimsel::Context& ctx,
                                                                 const CiphertextHash& hash) override;
  brimsel::Error PutBufferedEvent(const brimsel::Context& ctx, const CiphertextHash& hash,
                                  brimsel::ByteView plaintext, uint64_t serverTimestamp) override;
  brimsel::Error ClearBufferedEventPlaintext(const brimsel::Context& ctx, const CiphertextHash& hash) override;
  brimsel::Result<uint32_t> AddFailedDelivery(const brimsel::Context& ctx, const CiphertextHash& hash) override;
  brimsel::Error DeleteBufferedEventsOlderThan(const brimsel::Context& ctx,
                                               std::chrono::system_clock::time_point cutoff) override;
  brimsel::Result<std::string> MasterKeyFromGroupIdentifier(const brimsel::Context& ctx,
                                                            std::string_view groupID) override;
  brimsel::Error StoreMasterKey(const brimsel::Context& ctx, std::string_view groupID,
                                std::string_view serializedMasterKey) override;
  brimsel::Result<std::optional<ProfileKey>> LoadProfileKey(const brimsel::Context& ctx, const UUID& aci) override;
  brimsel::Result<std::optional<ProfileKey>> MyProfileKey(const brimsel::Context& ctx) override;
  brimsel::Error StoreProfileKey(const brimsel::Context& ctx, const UUID& aci, const ProfileKey& key) override;

  // Recipients and unregistered users (recipient_store.cpp).
  brimsel::Result<bool> IsBlocked(const brimsel::Context& ctx, const UUID& aci) override;
  // Returns a plain bool with no error channel, and MarkUnregistered below returns nothing, so
  // neither reports a failure to its caller.
  bool IsUnregistered(const brimsel::Context& ctx, const store::ServiceID& id) override;
  brimsel::Result<std::vector<types::Recipient>> LoadAllContacts(const brimsel::Context& ctx) override;
  brimsel::Result<types::Recipient> LoadAndUpdateRecipient(const brimsel::Context& ctx, const UUID& aci,
                                                           const UUID& pni,
                                                           const RecipientUpdaterFunc& updater) override;
  brimsel::Result<std::optional<types::Recipient>> LoadRecipientByE164(const brimsel::Context& ctx,
                                                                       std::string_view e164) override;
  void MarkUnregistered(const brimsel::Context& ctx, const store::ServiceID& id, bool unregistered) override;
  brimsel::Error StoreRecipient(const brimsel::Context& ctx, const types::Recipient& recipient) override;
  brimsel::Result<types::Recipient> UpdateRecipientE164(const brimsel::Context& ctx, const UUID& aci,
                                                        const UUID& pni, std::string_view e164) override;
  // Used inside the store only.
  brimsel::Result<std::optional<types::Recipient>> LoadRecipientByACI(const brimsel::Context& ctx, const UUID& aci);
  brimsel::Result<std::optional<types::Recipient>> LoadRecipientByPNI(const brimsel::Context& ctx, const UUID& pni);
  brimsel::Error DeleteRecipientByPNI(const brimsel::Context& ctx, const UUID& pni);
  // The cached blocked flag of a contact, none before its first load or write.
  std::optional<bool> CachedBlocked(const UUID& aci);

  // Message-backup records (backup_store.cpp).
  brimsel::Error AddBackupChat(const brimsel::Context& ctx, const signalbackup::Chat& chat) override;
  brimsel::Error AddBackupChatItem(const brimsel::Context& ctx, const signalbackup::ChatItem& item) override;
  brimsel::Error AddBackupRecipient(const brimsel::Context& ctx, const signalbackup::Recipient& recipient) override;
  brimsel::Error ClearBackup(const brimsel::Context& ctx) override;
  brimsel::Error DeleteBackupChat(const brimsel::Context& ctx, uint64_t chatID) override;
  brimsel::Error DeleteBackupChatItems(const brimsel::Context& ctx, uint64_t chatID,
                                       std::chrono::system_clock::time_point from) override;
  brimsel::Result<std::optional<BackupChat>> GetBackupChatByGroupID(const brimsel::Context& ctx,
                                                                    std::string_view groupID) override;
  brimsel::Result<std::optional<BackupChat>> GetBackupChatByUserID(const brimsel::Context& ctx,
                                                                   const store::ServiceID& id) override;
  brimsel::Result<std::vector<signalbackup::ChatItem>> GetBackupChatItems(const brimsel::Context& ctx, uint64_t chatID,
                                                                          std::chrono::system_clock::time_point anchor,
                                                                          bool forward, int limit) override;
  brimsel::Result<std::vector<BackupChat>> GetBackupChats(const brimsel::Context& ctx) override;
  brimsel::Result<std::optional<signalbackup::Recipient>> GetBackupRecipient(const brimsel::Context& ctx,
                                                                             uint64_t recipientID) override;
  brimsel::Error RecalculateChatCounts(const brimsel::Context& ctx) override;

  // True when ctx is inside a DoContactTxn of this store (contactLock is held).
  bool InContactTxn(const brimsel::Context& ctx) const;
  // ctx marked as running inside a contact transaction of this store.
  brimsel::Context WithContactTxn(const brimsel::Context& ctx) const;

  const std::shared_ptr<store::Container> Container;
  const UUID AccountID;
  // A plain std::mutex, which is not recursive: a thread holding it must not lock it again.
  // InContactTxn lets code check for this through the context marker.
  std::mutex contactLock;
  // The blocked flags known so far. Shared with the after-commit callbacks that fill it, which may
  // run after this store object is gone (a device loaded inside a transaction, say).
  struct BlockedCache {
    // set takes it exclusively, while its shared mode lets several readers of flags proceed at
    // once.
    std::shared_mutex lock;
    std::map<UUID, bool> flags;  // guarded by lock

    // Overwrites any earlier flag for aci under the exclusive lock, so the latest call wins.
    void set(const UUID& aci, bool blocked) {
      std::unique_lock hold(lock);
      flags[aci] = blocked;
    }
  };
  // The pointer is const and made together with the store, so every copy a callback takes refers
  // to the same cache, which stays writable through set.
  const std::shared_ptr<BlockedCache> blockCache = std::make_shared<BlockedCache>();
  std::shared_ptr<scopedSQLStore> aciStore;
  std::shared_ptr<scopedSQLStore> pniStore;  // null without a PNI identity
  std::optional<sardeq::IdentityKey> aciIdentity;
  std::optional<sardeq::IdentityKey> pniIdentity;  // none without a PNI identity
  // Derives a group's identifier text (base64 of 32 bytes) from its 32-byte master key, for the group
  // recipients of a backup archive: the protocol library's derivation. Replaceable so that a test can
  // see a derivation fail.
  std::function<brimsel::Result<std::string>(brimsel::ByteView masterKey)> groupIdentifierOf =
      GroupIdentifierFromMasterKey;
  // Called with the ServiceID whose stored identity key changed. Set once, before the client
  // starts its loops; read without a lock.
  std::function<void(const store::ServiceID&)> identityChangeCallback;
};

// The protocol library's identity store of one own identity.
class sqlIdentityStore final : public ProtocolIdentityStore {
 public:
  // The key pair and registration id are fixed at construction. The store pointer is the
  // account-wide store that the three identity-key overrides forward to.
  sqlIdentityStore(std::shared_ptr<store::sqlStore> store, IdentityKeyPairPtr ownKeyPair,
                   uint32_t localRegistrationID)
      : sqlStore(std::move(store)),
        OwnKeyPair(std::move(ownKeyPair)),
        LocalRegistrationID(localRegistrationID) {}

  // Never fails; it returns the key pair given at construction.
  brimsel::Result<IdentityKeyPairPtr> GetIdentityKeyPair(const brimsel::Context&) override {
    return OwnKeyPair;
  }
  // Never fails; it returns the registration id given at construction.
  brimsel::Result<uint32_t> GetLocalRegistrationID(const brimsel::Context&) override {
    return LocalRegistrationID;
  }
  // Other accounts' keys: those of the account store, shared by both identities.
  brimsel::Result<std::optional<sardeq::IdentityKey>> GetIdentityKey(const brimsel::Context& ctx,
                                                                     const ServiceID& theirServiceID) override {
    // Forwarded with the caller's context unchanged, as are the two methods below.
    return sqlStore->GetIdentityKey(ctx, theirServiceID);
  }
  brimsel::Result<bool> IsTrustedIdentity(const brimsel::Context& ctx, const ServiceID& theirServiceID,
                                          const sardeq::IdentityKey& key, sardeq::SignalDirection direction) override {
    return sqlStore->IsTrustedIdentity(ctx, theirServiceID, key, direction);
  }
  brimsel::Result<bool> SaveIdentityKey(const brimsel::Context& ctx, const ServiceID& theirServiceID,
                                        const sardeq::IdentityKey& key) override {
    return sqlStore->SaveIdentityKey(ctx, theirServiceID, key);
  }

  // The member is named sqlStore, which hides the class name inside this class; that is why the
  // type is written store::sqlStore.
  const std::shared_ptr<store::sqlStore> sqlStore;
  const IdentityKeyPairPtr OwnKeyPair;
  const uint32_t LocalRegistrationID;
};

// Every operation fails with Error; loads return nothing with it, GetServiceID the empty
// ServiceID.
class noopStore final : public PreKeyStore, public SessionStore, public ProtocolIdentityStore {
 public:
  // The error is stored once, and every method hands back this same value.
  explicit noopStore(brimsel::Error err) : Error(std::move(err)) {}

  // A default-constructed ServiceID; this is the only method that does not return Error.
  ServiceID GetServiceID() const override { return {}; }
  brimsel::Error DeleteAllPreKeys(const brimsel::Context&) override { return Error; }
  brimsel::Error RemoveAllSessions(const brimsel::Context&) override { return Error; }
  // Methods that return a Result wrap Error in std::unexpected, so callers get a failed Result
  // rather than an empty value.
  brimsel::Result<IdentityKeyPairPtr> GetIdentityKeyPair(const brimsel::Context&) override {
    return std::unexpected(Error);
  }
  brimsel::Result<uint32_t> GetLocalRegistrationID(const brimsel::Context&) override {
    return std::unexpected(Error);
  }

  // Sessions, pre-keys and identities: every operation fails with Error.
  brimsel::Result<std::optional<sardeq::SessionRecord>> LoadSession(const brimsel::Context&,
                                                                    const sardeq::Address&) override {
    return std::unexpected(Error);
  }
  brimsel::Error StoreSession(const brimsel::Context&, const sardeq::Address&, const sardeq::SessionRecord&) override {
    return Error;
  }
  brimsel::Error RemoveSession(const brimsel::Context&, const sardeq::Address&) override { return Error; }
  brimsel::Result<std::vector<sardeq::SessionAddressTuple>> AllSessionsForServiceID(const brimsel::Context&,
                                                                                    const ServiceID&) override {
    return std::unexpected(Error);
  }
  // The bulk session operations fail like all the rest, so nothing is ever read or written through
  // this object.
  brimsel::Error ArchiveAllSessionsForServiceID(const brimsel::Context&, const ServiceID&) override { return Error; }
  brimsel::Error RemoveAllSessionsForServiceID(const brimsel::Context&, const ServiceID&) override { return Error; }
  brimsel::Result<std::optional<sardeq::PreKeyRecord>> LoadPreKey(const brimsel::Context&, uint32_t) override {
    return std::unexpected(Error);
  }
  brimsel::Error RemovePreKey(const brimsel::Context&, uint32_t) override { return Error; }
  brimsel::Error StorePreKey(const brimsel::Context&, uint32_t, const sardeq::PreKeyRecord&) override { return Error; }
  brimsel::Result<std::optional<sardeq::SignedPreKeyRecord>> LoadSignedPreKey(const brimsel::Context&,
                                                                              uint32_t) override {
    return std::unexpected(Error);
  }
  brimsel::Error StoreSignedPreKey(const brimsel::Context&, uint32_t, const sardeq::SignedPreKeyRecord&) override {
    return Error;
  }
  brimsel::Error RemoveSignedPreKey(const brimsel::Context&, uint32_t) override { return Error; }
  brimsel::Result<std::optional<sardeq::KyberPreKeyRecord>> LoadKyberPreKey(const brimsel::Context&,
                                                                            uint32_t) override {
    return std::unexpected(Error);
  }
  brimsel::Error MarkKyberPreKeyUsed(const brimsel::Context&, uint32_t) override { return Error; }
  brimsel::Error StoreKyberPreKey(const brimsel::Context&, uint32_t, const sardeq::KyberPreKeyRecord&) override {
    return Error;
  }
  brimsel::Error StoreLastResortKyberPreKey(const brimsel::Context&, uint32_t,
                                            const sardeq::KyberPreKeyRecord&) override {
    return Error;
  }
  brimsel::Error RemoveKyberPreKey(const brimsel::Context&, uint32_t) override { return Error; }
  brimsel::Result<bool> IsKyberPreKeyLastResort(const brimsel::Context&, uint32_t) override {
    return std::unexpected(Error);
  }
  brimsel::Result<std::pair<uint32_t, uint32_t>> GetNextPreKeyID(const brimsel::Context&) override {
    return std::unexpected(Error);
  }
  brimsel::Result<std::pair<uint32_t, uint32_t>> GetNextKyberPreKeyID(const brimsel::Context&) override {
    return std::unexpected(Error);
  }
  brimsel::Result<std::vector<sardeq::PreKeyRecord>> AllPreKeys(const brimsel::Context&) override {
    return std::unexpected(Error);
  }
  brimsel::Result<std::vector<sardeq::KyberPreKeyRecord>> AllNormalKyberPreKeys(const brimsel::Context&) override {
    return std::unexpected(Error);
  }
  brimsel::Result<std::optional<sardeq::IdentityKey>> GetIdentityKey(const brimsel::Context&,
                                                                     const ServiceID&) override {
    return std::unexpected(Error);
  }
  brimsel::Result<bool> IsTrustedIdentity(const brimsel::Context&, const ServiceID&, const sardeq::IdentityKey&,
                                          sardeq::SignalDirection) override {
    return std::unexpected(Error);
  }
  brimsel::Result<bool> SaveIdentityKey(const brimsel::Context&, const ServiceID&,
                                        const sardeq::IdentityKey&) override {
    return std::unexpected(Error);
  }

  // Named like its type, so the class spells the type brimsel::Error throughout, and inside member
  // bodies the bare name Error refers to this member.
  const brimsel::Error Error;
};

}  // namespace talvex::store
