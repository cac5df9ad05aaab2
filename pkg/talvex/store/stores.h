// The store interfaces of a loaded Device. Each operation takes the caller's context first;
// a context that carries an open database transaction makes the operation run inside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "signalpb/Backup.pb.h"
#include "talvex/store/protocol.h"
#include "talvex/types/recipient.h"
#include "sardeq/senderkeystore.h"
#include "talvex/store/senderkey_store.h"
#include "sardeq/identitykeystore.h"
#include "sardeq/kyberprekeystore.h"
#include "sardeq/prekeystore.h"
#include "sardeq/sessionstore.h"
#include "sardeq/signedprekeystore.h"

namespace talvex::store {

class Device;
struct DeviceData;

// Pre-keys of one own identity (ACI or PNI scope). The protocol library loads and consumes them
// through the binding's three pre-key store interfaces.
class PreKeyStore : public sardeq::PreKeyStore,
                    public sardeq::SignedPreKeyStore,
                    public sardeq::KyberPreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // Every EC, signed and Kyber pre-key of the account, in both scopes.
  virtual brimsel::Error DeleteAllPreKeys(const brimsel::Context& ctx) = 0;
  // The scope's own ServiceID.
  virtual ServiceID GetServiceID() const = 0;

  // A Kyber pre-key that stays when it is used.
  virtual brimsel::Error StoreLastResortKyberPreKey(const brimsel::Context& ctx, uint32_t id,
                                                    const sardeq::KyberPreKeyRecord& record) = 0;
  virtual brimsel::Error RemoveSignedPreKey(const brimsel::Context& ctx, uint32_t id) = 0;
  // Last-resort or not.
  virtual brimsel::Error RemoveKyberPreKey(const brimsel::Context& ctx, uint32_t id) = 0;
  virtual brimsel::Result<bool> IsKyberPreKeyLastResort(const brimsel::Context& ctx, uint32_t id) = 0;
  // (number of one-time EC pre-keys, highest id + 1 in 32 bits).
  virtual brimsel::Result<std::pair<uint32_t, uint32_t>> GetNextPreKeyID(const brimsel::Context& ctx) = 0;
  // The same over every Kyber pre-key of the scope, the last-resort one included.
  virtual brimsel::Result<std::pair<uint32_t, uint32_t>> GetNextKyberPreKeyID(const brimsel::Context& ctx) = 0;
  // One-time EC pre-keys, by ascending id.
  virtual brimsel::Result<std::vector<sardeq::PreKeyRecord>> AllPreKeys(const brimsel::Context& ctx) = 0;
  // Kyber pre-keys that are not last-resort, by ascending id.
  virtual brimsel::Result<std::vector<sardeq::KyberPreKeyRecord>> AllNormalKyberPreKeys(
      const brimsel::Context& ctx) = 0;
};

// One-to-one sessions of one own identity (ACI or PNI scope). The protocol library loads and
// stores them through the binding's session store interface.
class SessionStore : public sardeq::SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual ServiceID GetServiceID() const = 0;
  // Every session of the account, in both scopes.
  virtual brimsel::Error RemoveAllSessions(const brimsel::Context& ctx) = 0;

  // That device's session in this scope.
  virtual brimsel::Error RemoveSession(const brimsel::Context& ctx, const sardeq::Address& address) = 0;
  // This scope's sessions with that account that can send now (no order).
  virtual brimsel::Result<std::vector<sardeq::SessionAddressTuple>> AllSessionsForServiceID(
      const brimsel::Context& ctx, const ServiceID& theirServiceID) = 0;
  // Archives the current state of each of them, in one transaction.
  virtual brimsel::Error ArchiveAllSessionsForServiceID(const brimsel::Context& ctx,
                                                        const ServiceID& theirServiceID) = 0;
  // That account's sessions in both scopes.
  virtual brimsel::Error RemoveAllSessionsForServiceID(const brimsel::Context& ctx,
                                                       const ServiceID& theirServiceID) = 0;
};

// The identity store the protocol library calls for one own identity: its own key pair and
// registration id, and the keys of other accounts (shared by both identities).
class ProtocolIdentityStore : public sardeq::IdentityKeyStore {
 public:
  virtual ~ProtocolIdentityStore() = default;
  virtual brimsel::Result<IdentityKeyPairPtr> GetIdentityKeyPair(const brimsel::Context& ctx) = 0;
  virtual brimsel::Result<uint32_t> GetLocalRegistrationID(const brimsel::Context& ctx) = 0;
};

// Identity keys of other accounts: trust on first use, changes accepted and reported.
class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  // The stored key, or none.
  virtual brimsel::Result<std::optional<sardeq::IdentityKey>> GetIdentityKey(const brimsel::Context& ctx,
                                                                             const ServiceID& theirServiceID) = 0;
  virtual brimsel::Result<bool> IsTrustedIdentity(const brimsel::Context& ctx, const ServiceID& theirServiceID,
                                                  const sardeq::IdentityKey& key,
                                                  sardeq::SignalDirection direction) = 0;
  // True when a different key was stored before. A change archives that account's sessions in both
  // scopes and, once the change has committed, calls the identity-change callback.
  virtual brimsel::Result<bool> SaveIdentityKey(const brimsel::Context& ctx, const ServiceID& theirServiceID,
                                                const sardeq::IdentityKey& key) = 0;
};

// Incoming sender keys and the outbound sender-key state of groups (senderkey_store.h). Loading and
// storing records is the binding's sender-key store, which the protocol library calls.
class SenderKeyStore : public sardeq::SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual brimsel::Error DeleteSenderKey(const brimsel::Context& ctx, const sardeq::Address& sender,
                                         const sardeq::UUID& distributionID) = 0;
  // None without an error when the group has no row.
  virtual brimsel::Result<std::optional<SenderKeyInfo>> GetSenderKeyInfo(const brimsel::Context& ctx,
                                                                         const sardeq::GroupIdentifier& group) = 0;
  virtual brimsel::Error PutSenderKeyInfo(const brimsel::Context& ctx, const sardeq::GroupIdentifier& group,
                                          const SenderKeyInfo& info) = 0;
  virtual brimsel::Error DeleteSenderKeyInfo(const brimsel::Context& ctx, const sardeq::GroupIdentifier& group) = 0;
};

// Group master keys, by group identifier (the 44-character base64 text of the identifier).
class GroupStore {
 public:
  virtual ~GroupStore() = default;
  // The serialized master key (44 characters of base64), or the empty text for an unknown group.
  virtual brimsel::Result<std::string> MasterKeyFromGroupIdentifier(const brimsel::Context& ctx,
                                                                    std::string_view groupID) = 0;
  virtual brimsel::Error StoreMasterKey(const brimsel::Context& ctx, std::string_view groupID,
                                        std::string_view serializedMasterKey) = 0;
};

// A profile key: 32 bytes.
using ProfileKey = std::array<uint8_t, 32>;

// Changes a recipient in place and answers whether it changed something that must be written. The
// recipient store runs it inside its own transaction, under the contact lock, on the record it found
// or created; an error stops the operation and nothing is written.
using RecipientUpdaterFunc = std::function<brimsel::Result<bool>(types::Recipient& recipient)>;

// Contacts (recipients), profile keys and unregistered users.
class RecipientStore {
 public:
  virtual ~RecipientStore() = default;

  // The contact's blocked flag; from memory once the contact has been loaded or written.
  virtual brimsel::Result<bool> IsBlocked(const brimsel::Context& ctx, const UUID& aci) = 0;
  // True when the service reported that ACI as unregistered; false for a PNI and when the lookup fails.
  virtual bool IsUnregistered(const brimsel::Context& ctx, const ServiceID& id) = 0;
  // Every recipient that has a contact name, a profile name or a phone number (no order).
  virtual brimsel::Result<std::vector<types::Recipient>> LoadAllContacts(const brimsel::Context& ctx) = 0;
  // Finds the recipient of the ACI and/or the PNI (merging a PNI-only row into the ACI's), creates it
  // when missing, runs the updater (none: load only) and writes the record back when needed.
  virtual brimsel::Result<types::Recipient> LoadAndUpdateRecipient(const brimsel::Context& ctx, const UUID& aci,
                                                                   const UUID& pni,
                                                                   const RecipientUpdaterFunc& updater) = 0;
  // The contact's profile key, or none.
  virtual brimsel::Result<std::optional<ProfileKey>> LoadProfileKey(const brimsel::Context& ctx,
                                                                    const UUID& aci) = 0;
  // The recipient with that phone number, or none.
  virtual brimsel::Result<std::optional<types::Recipient>> LoadRecipientByE164(const brimsel::Context& ctx,
                                                                               std::string_view e164) = 0;
  // Adds (true) or removes (false) an ACI in the unregistered list; nothing for a PNI. Failures are
  // only logged.
  virtual void MarkUnregistered(const brimsel::Context& ctx, const ServiceID& id, bool unregistered) = 0;
  // The account's own profile key, or none.
  virtual brimsel::Result<std::optional<ProfileKey>> MyProfileKey(const brimsel::Context& ctx) = 0;
  // Creates the contact's row when there is none. An all-zero key never replaces a known key.
  virtual brimsel::Error StoreProfileKey(const brimsel::Context& ctx, const UUID& aci, const ProfileKey& key) = 0;
  // Writes the whole record (a PNI-only record: its phone number, contact name and picture hash).
  virtual brimsel::Error StoreRecipient(const brimsel::Context& ctx, const types::Recipient& recipient) = 0;
  // LoadAndUpdateRecipient that sets the phone number.
  virtual brimsel::Result<types::Recipient> UpdateRecipientE164(const brimsel::Context& ctx, const UUID& aci,
                                                                const UUID& pni, std::string_view e164) = 0;
};

// The SHA-256 of an envelope's ciphertext.
using CiphertextHash = std::array<uint8_t, 32>;

// One decrypted envelope held under the hash of its ciphertext.
struct BufferedEvent {
  std::optional<brimsel::Bytes> Plaintext;  // none once the event has been handled
  uint64_t ServerTimestamp = 0;             // ms
  int64_t InsertTimestamp = 0;              // Unix ms
  uint32_t FailedDeliveries = 0;            // deliveries whose handling failed
};

// Decrypted envelopes kept until they have been handled.
class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  // None without an error for an unknown hash.
  virtual brimsel::Result<std::optional<BufferedEvent>> GetBufferedEvent(const brimsel::Context& ctx,
                                                                         const CiphertextHash& hash) = 0;
  // A plain insert: a second row for the same hash is the database's refusal.
  virtual brimsel::Error PutBufferedEvent(const brimsel::Context& ctx, const CiphertextHash& hash,
                                          brimsel::ByteView plaintext, uint64_t serverTimestamp) = 0;
  virtual brimsel::Error ClearBufferedEventPlaintext(const brimsel::Context& ctx, const CiphertextHash& hash) = 0;
  // Counts one more delivery of the envelope whose handling failed, and returns the count so far
  // (0 when the hash has no row).
  virtual brimsel::Result<uint32_t> AddFailedDelivery(const brimsel::Context& ctx, const CiphertextHash& hash) = 0;
  // Handled rows (no plaintext) inserted before the time.
  virtual brimsel::Error DeleteBufferedEventsOlderThan(const brimsel::Context& ctx,
                                                       std::chrono::system_clock::time_point cutoff) = 0;
};

// A chat of a message-backup archive, with the counts of its items once they have been counted.
struct BackupChat {
  signalbackup::Chat Chat;
  int64_t TotalMessages = 0;     // 0 when not counted
  uint64_t LatestMessageID = 0;  // 0 when not counted
};

// The recipients, chats and chat items of a message-backup archive being imported, keyed by the
// archive's own identifiers, with their links to the account's contacts and groups.
class BackupStore {
 public:
  virtual ~BackupStore() = default;
  // Fails for a chat that is already there and for one whose recipient is not.
  virtual brimsel::Error AddBackupChat(const brimsel::Context& ctx, const signalbackup::Chat& chat) = 0;
  // A repeated item is stored once; fails for an item whose chat or author is not stored.
  virtual brimsel::Error AddBackupChatItem(const brimsel::Context& ctx, const signalbackup::ChatItem& item) = 0;
  // Also updates the contact, its unregistered mark, or the group's master key; fails for an identifier
  // that is already there.
  virtual brimsel::Error AddBackupRecipient(const brimsel::Context& ctx, const signalbackup::Recipient& recipient) = 0;
  // Every backup row of the account.
  virtual brimsel::Error ClearBackup(const brimsel::Context& ctx) = 0;
  // The chat and its items.
  virtual brimsel::Error DeleteBackupChat(const brimsel::Context& ctx, uint64_t chatID) = 0;
  // The chat's items sent at or after from.
  virtual brimsel::Error DeleteBackupChatItems(const brimsel::Context& ctx, uint64_t chatID,
                                               std::chrono::system_clock::time_point from) = 0;
  virtual brimsel::Result<std::optional<BackupChat>> GetBackupChatByGroupID(const brimsel::Context& ctx,
                                                                            std::string_view groupID) = 0;
  virtual brimsel::Result<std::optional<BackupChat>> GetBackupChatByUserID(const brimsel::Context& ctx,
                                                                           const ServiceID& id) = 0;
  // At most limit items of the chat, newest first: before the anchor, or (forward) the newest after
  // it; the zero anchor reads from the newest.
  virtual brimsel::Result<std::vector<signalbackup::ChatItem>> GetBackupChatItems(
      const brimsel::Context& ctx, uint64_t chatID, std::chrono::system_clock::time_point anchor, bool forward,
      int limit) = 0;
  virtual brimsel::Result<std::vector<BackupChat>> GetBackupChats(const brimsel::Context& ctx) = 0;
  virtual brimsel::Result<std::optional<signalbackup::Recipient>> GetBackupRecipient(const brimsel::Context& ctx,
                                                                                     uint64_t recipientID) = 0;
  // Counts every chat's items and notes its newest.
  virtual brimsel::Error RecalculateChatCounts(const brimsel::Context& ctx) = 0;
};

// The stored linked devices.
class DeviceStore {
 public:
  virtual ~DeviceStore() = default;
  // null without an error when there is no such device.
  virtual brimsel::Result<std::shared_ptr<Device>> DeviceByACI(const brimsel::Context& ctx,
                                                               const UUID& aci) = 0;
  virtual brimsel::Result<std::shared_ptr<Device>> DeviceByPNI(const brimsel::Context& ctx,
                                                               const UUID& pni) = 0;
  virtual brimsel::Error PutDevice(const brimsel::Context& ctx, const DeviceData& data) = 0;
};

}  // namespace talvex::store
