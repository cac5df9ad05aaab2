// What the bridge needs of the Signal client: one SignalClient per connected device, made by a
// ClientFactory, which also links new devices.
//
// The bridge only ever holds these interfaces; the real client plugs in by implementing them
// (tests use in-process fakes). Every call takes the caller's context and returns when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/events/events.h"
#include "talvex/store/container.h"
#include "talvex/store/device.h"
#include "talvex/types/cds.h"
#include "talvex/types/errors.h"
#include "talvex/types/group.h"
#include "talvex/types/provisioning.h"
#include "talvex/types/recipient.h"
#include "talvex/types/send.h"

namespace brimsel::bridge {

using talvex::events::SignalConnectionStatus;
using talvex::events::SignalEvent;

// Gets every event of a client; may be called from several tasks at once. Answering true lets
// the client acknowledge the envelope the event came from.
using EventHandler = std::function<bool(const SignalEvent&)>;

// One Signal client of one linked device.
class SignalClient {
 public:
  virtual ~SignalClient() = default;

  // The device the client runs for (ACI, Number, MasterKey, AccountRecord). Never null.
  virtual talvex::store::DevicePtr Store() const = 0;
  // On its first connection the client asks the primary device for its contact list. Set before
  // StartReceiveLoops.
  virtual void SetSyncContactsOnConnect(bool on) = 0;

  // ---- life cycle ----
  // Opens the connections and starts the client's loops under ctx. The channel (buffered)
  // reports the merged connection state whenever it changes.
  virtual Result<ChannelPtr<SignalConnectionStatus>> StartReceiveLoops(const Context& ctx) = 0;
  // Closes the connections, cancels the loops and waits for them.
  virtual Error StopReceiveLoops() = 0;
  // Clears the device's keys and password in the store, then StopReceiveLoops.
  virtual Error ClearKeysAndDisconnect(const Context& ctx) = 0;
  // Asks the service to remove this linked device.
  virtual Error Unlink(const Context& ctx) = 0;

  // ---- sending ----
  // Failures are inside the result.
  virtual talvex::types::SendMessageResult SendMessage(const Context& ctx,
                                                       const talvex::types::ServiceID& recipient,
                                                       const signalservice::Content& content) = 0;
  // An error (and no result) when the group cannot be loaded or the id is not base64 of 32 bytes.
  virtual Result<talvex::types::GroupMessageSendResult> SendGroupMessage(
      const Context& ctx, const std::string& groupID, const signalservice::Content& content) = 0;

  // ---- contacts ----
  // The stored contact of that ACI, its profile refreshed when older than one hour; none when
  // there is no record.
  virtual Result<std::optional<talvex::types::Recipient>> ContactByACI(
      const Context& ctx, const talvex::types::UUID& aci) = 0;
  // The stored recipient with that phone number (E.164), none when unknown.
  virtual Result<std::optional<talvex::types::Recipient>> ContactByE164(const Context& ctx,
                                                                        const std::string& e164) = 0;
  // Contact discovery of phone numbers.
  virtual Result<talvex::types::ContactDiscoveryResponse> LookupPhone(
      const Context& ctx, const std::vector<uint64_t>& numbers) = 0;
  // The account of a username (one leading "@" is dropped); the empty ServiceID when not found.
  virtual Result<talvex::types::ServiceID> ResolveUsername(const Context& ctx,
                                                           const std::string& username) = 0;

  // ---- the device's recipient and group stores ----
  // Every recipient that has a contact name, a profile name or a phone number.
  virtual Result<std::vector<talvex::types::Recipient>> LoadAllContacts(const Context& ctx) = 0;
  // Loads (creating when missing) the recipient of that ACI and/or PNI.
  virtual Result<talvex::types::Recipient> LoadAndUpdateRecipient(const Context& ctx,
                                                                  const talvex::types::UUID& aci,
                                                                  const talvex::types::UUID& pni) = 0;
  // Loads or creates the recipient and sets its phone number.
  virtual Result<talvex::types::Recipient> UpdateRecipientE164(const Context& ctx,
                                                               const talvex::types::UUID& aci,
                                                               const talvex::types::UUID& pni,
                                                               const std::string& e164) = 0;
  // The serialized master key of a known group; empty without error when the group is unknown.
  virtual Result<std::string> MasterKeyFromGroupIdentifier(const Context& ctx,
                                                           const std::string& groupID) = 0;

  // ---- groups ----
  // The decrypted group, from the cache when cached at that revision or newer (0: any), else
  // from the group server; none when there is no such group.
  virtual Result<std::optional<talvex::types::Group>> RetrieveGroupByID(const Context& ctx,
                                                                        const std::string& groupID,
                                                                        uint32_t revision) = 0;
  // Gives a group about to be created a random master key when it has none and derives its
  // identifier when missing; answers the master key.
  virtual Result<talvex::types::SerializedGroupMasterKey> PrepareGroupCreation(
      talvex::types::Group& group) = 0;
  // Creates the group and tells its members; the created group only when both succeeded.
  virtual Result<talvex::types::Group> CreateGroup(const Context& ctx,
                                                   const talvex::types::Group& group) = 0;
  virtual Result<Bytes> DownloadGroupAvatar(const Context& ctx, const std::string& avatarPath,
                                            const std::string& serializedMasterKey) = 0;
  virtual Result<Bytes> DownloadUserAvatar(const Context& ctx, const std::string& avatarPath,
                                           const Bytes& profileKey) = 0;

  // One storage-service sync; failures are only logged. May deliver a ContactList event.
  virtual void StorageSync(const Context& ctx) = 0;

  // ---- attachments ----
  // The plaintext of the attachment the pointer names; ErrAttachmentNotFound (maybe wrapped)
  // when the CDN no longer has it. maxSize (0: none) caps the size the pointer may announce: above
  // it nothing is fetched and the answer is talvex::ErrAttachmentOverLimit.
  virtual Result<Bytes> DownloadAttachmentWithPointer(
      const Context& ctx, const signalservice::AttachmentPointer& pointer, uint64_t maxSize) = 0;
  // Encrypts and uploads; the pointer carries CDN key and number, key, digest and size only.
  virtual Result<signalservice::AttachmentPointer> UploadAttachment(const Context& ctx,
                                                                    const Bytes& plaintext) = 0;
  // The same, streaming: the download goes into the open file `fd` (emptied first), which then
  // holds the plaintext (after a failure its content is undefined); the upload reads `length`
  // bytes of the open file `fd` from its start. By default they go through the two calls above.
  virtual Error DownloadAttachmentToFile(const Context& ctx, const signalservice::AttachmentPointer& pointer,
                                         int fd);
  virtual Result<signalservice::AttachmentPointer> UploadAttachmentFile(const Context& ctx, int fd,
                                                                        uint64_t length);
};

using SignalClientPtr = std::shared_ptr<SignalClient>;

// Makes clients and links devices.
class ClientFactory {
 public:
  virtual ~ClientFactory() = default;

  // Installs the protocol library's log hook; called once per process.
  virtual void SetLogger(const Logger& log) = 0;
  // The client of a stored device; no network activity yet. Fails when no client can be made.
  virtual Result<SignalClientPtr> NewClient(const talvex::store::DevicePtr& device,
                                            EventHandler handler, const Logger& log) = 0;
  // Starts linking a new secondary device and returns at once a channel (capacity 4) of
  // responses: first the link URL, then the stored device data once the phone confirmed; a
  // failure gives one response in the error state. The channel is closed at the end; the work
  // ends when ctx does.
  virtual ChannelPtr<talvex::types::ProvisioningResponse> PerformProvisioning(
      const Context& ctx, const std::shared_ptr<talvex::store::Container>& store,
      const std::string& deviceName, bool allowBackup) = 0;
};

using ClientFactoryPtr = std::shared_ptr<ClientFactory>;

// A Content holding a typing notice sent at `timestampMs`: STARTED when typing, else STOPPED.
signalservice::Content TypingMessage(bool typing, uint64_t timestampMs);

// The factory of this build: the Signal client of pkg/talvex.
ClientFactoryPtr defaultClientFactory();

// A factory that makes no client (tests).
inline const Sentinel ErrNoSignalClient{"no Signal client in this build"};
// What a client answers for a part it does not have yet.
inline const Sentinel ErrClientPartMissing{"not available in this build"};

}  // namespace brimsel::bridge
