// Client: the Signal client of one linked device.
//
//   auto client = talvex::NewClient(device, handler, log);
//   client->SyncContactsOnConnect = true;
//   auto statuses = client->StartReceiveLoops(ctx);   // merged connection statuses
//   ...
//   client->StopReceiveLoops();                        // or ClearKeysAndDisconnect on a log-out
//
// A run of the receive loops: the connect loops of the authenticated websocket (which carries the
// service's pushed envelopes to incomingRequestHandler) and of the anonymous one, a status merger
// that folds the two sockets' statuses into one stream, a janitor of the decrypted-event buffer,
// and a task that does the device's start-up work once both sockets are up. A gRPC channel is
// opened beside them.
//
// Some work of the client (sync messages, retry receipts, groups, recipients, capabilities,
// pre-key upkeep) is reached through ClientHooks, so that tests can replace it; a hook left empty
// does the documented fallback, mostly the client's own member.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "sardeq/address.h"
#include "sardeq/fixedarray.h"
#include "sardeq/message.h"
#include "sardeq/sealedsender.h"
#include "sardeq/sendercertificate.h"
#include "sardeq/sessionrecord.h"
#include "sardeq/zkgroup.h"
#include "cds2pb/cds2.pb.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/events/events.h"
#include "talvex/profiles.h"
#include "talvex/groups.h"
#include "talvex/send.h"
#include "talvex/storage_sync.h"
#include "talvex/store/device.h"
#include "talvex/types/cds.h"
#include "talvex/types/recipient.h"
#include "talvex/types/send.h"
#include "talvex/types/send_endorsements.h"
#include "talvex/web/grpc.h"
#include "talvex/web/signalwebsocket.h"

namespace talvex {

using brimsel::Bytes;
using brimsel::ByteView;
using brimsel::ChannelPtr;
using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::WallTime;
using events::SignalConnectionEvent;
using events::SignalConnectionStatus;
using events::SignalEvent;
using types::ServiceID;
using types::UUID;

// The name of a connection event ("SignalConnectionEventConnected", ...); the empty text for a
// value outside the table.
std::string_view String(SignalConnectionEvent e);

// What the status merger knows of the two sockets: the last event of each.
struct StatusMergeState {
  web::SignalWebsocketConnectionEvent authed = web::SignalWebsocketConnectionEventConnecting;
  web::SignalWebsocketConnectionEvent unauthed = web::SignalWebsocketConnectionEventConnecting;
};
// Records one socket's status and answers the merged status it gives, if any: Connected when both
// sockets are, the status itself for a drop, a log-out or an error, CleanShutdown for a clean close.
std::optional<SignalConnectionStatus> mergeStatus(StatusMergeState& state, bool authed,
                                                  const web::SignalWebsocketConnectionStatus& status);

// The event handler: true means the event was handled (the envelope may be acknowledged).
using EventHandlerFunc = std::function<bool(const SignalEvent&)>;

// Decryption of one envelope: what was learnt, also when it failed.
struct DecryptionResult {
  std::shared_ptr<sardeq::Address> SenderAddress;  // null: unknown sender
  std::optional<store::CiphertextHash> CiphertextHash;  // set when it went through the event buffer
  std::optional<signalservice::Content> Content;
  sardeq::UnidentifiedSenderMessageContentHint ContentHint = sardeq::UnidentifiedSenderMessageContentHint::Default;
  Error Err;
  std::optional<sardeq::GroupIdentifier> GroupID;
  bool Unencrypted = false;  // came as a plaintext content (a retry request)
  bool Retriable = false;    // a retry request may be sent
  Bytes Ciphertext;          // the ciphertext that failed, for the retry request
  uint8_t CiphertextType = 0;
};

// The event buffer already holds this ciphertext as handled.
inline const brimsel::Sentinel ErrEventAlreadyProcessed{"event was already processed"};
// The error of a step whose part of the client is not built.
inline const brimsel::Sentinel ErrNotBuilt{"not built yet"};

// What a send to a group needs of it, as the group cache knows it.
struct GroupSendTarget {
  std::vector<ServiceID> Members;  // the members (ACIs) in the group's order; may include our own
  types::SendEndorsementCache Endorsements;  // empty when the group came without
  // The group context put into data and edit messages (none: left as the content has it).
  std::optional<signalservice::GroupContextV2> Context;
};

// One member reachable with sender keys: the devices of its sessions and its access key.
struct senderKeySendMeta {
  std::vector<uint32_t> DeviceIDs;
  sardeq::AccessKey AccessKey;
};
using senderKeyDevices = std::map<ServiceID, senderKeySendMeta>;

// How the members' devices differ from those that have our sender key.
struct senderKeyDiff {
  std::optional<sardeq::AccessKey> CombinedAccessKey;  // none when no member is reachable
  std::vector<ServiceID> NeedSKDM;                      // members to give the distribution message
  std::map<ServiceID, std::vector<uint32_t>> RemovedDevices;
};
senderKeyDiff diffRecipients(const std::map<ServiceID, std::vector<uint32_t>>& sharedWith,
                             const senderKeyDevices& devices);

// The "urgent" and "online" flags of a send of this content.
bool isUrgentContent(const signalservice::Content& content);
// What a recipient may do when it cannot decrypt this content: resend for messages and edits,
// nothing for typing notices and receipts.
sardeq::UnidentifiedSenderMessageContentHint contentHintOf(const signalservice::Content& content);

// Set (true) in a context whose task holds the client's encryption lock.
extern const brimsel::ContextKey<bool> contextKeyEncryptionLock;
bool holdsEncryptionLock(const Context& ctx);

// Entry points into the later parts of the client. Each may be left empty.
struct ClientHooks {
  // ---- recipients (empty: the device's recipient store) ----
  std::function<Error(const Context&, const ServiceID&, bool unregistered)> MarkUnregistered;
  std::function<Result<bool>(const Context&, const UUID& aci)> IsBlocked;
  std::function<Error(const Context&, const UUID& aci, const UUID& pni, const std::string& e164)>
      UpdateRecipientE164;
  // Loads (creating when missing) the recipient and saves it when `update` reports a change.
  std::function<Error(const Context&, const UUID& aci, const UUID& pni,
                      const std::function<bool(types::Recipient&)>& update)>
      LoadAndUpdateRecipient;

  // ---- groups ----
  // Stores a group master key (standard base64 of 32 bytes) and answers the group identifier
  // text. Empty: Client::StoreMasterKey.
  std::function<Result<std::string>(const Context&, const std::string& serializedMasterKey)> StoreMasterKey;

  // ---- sync messages from the account's own devices and PNI signatures ----
  // Overrides of Client::handleSyncMessage (answers the handler-success flag) and
  // Client::handlePNISignatureMessage, which run when these are empty.
  std::function<bool(const Context&, const signalservice::SyncMessage&, const signalservice::Envelope&)>
      HandleSyncMessage;
  std::function<Error(const Context&, const signalservice::PniSignatureMessage&, const ServiceID& sender)>
      HandlePNISignatureMessage;
  // Downloads the contact-sync attachment into memory. Empty: DownloadAttachmentWithPointer.
  std::function<Result<Bytes>(const Context&, const signalservice::AttachmentPointer&)> DownloadContactSync;
  // Merges one record of the contact-sync stream (with its avatar) into the recipient store and
  // answers the stored recipient. Empty: Client::StoreContactDetailsAsContact.
  std::function<Result<types::Recipient>(const Context&, const signalservice::ContactDetails&,
                                         const std::optional<Bytes>& avatar)>
      StoreContactDetailsAsContact;
  // Queues a storage-service sync and returns at once. Empty: the client's own QueueStorageSync.
  std::function<void(const Context&)> QueueStorageSync;
  // Fetches an account's pre-key bundle for one device and builds a session from it (storing its
  // identity key). Empty: the client's own.
  std::function<Error(const Context&, const ServiceID&, int deviceID)> FetchAndProcessPreKey;
  // The expiring profile key credential of an account, for adding it to a new group as a full
  // member (on failure the account is invited instead). Empty: the client's own.
  std::function<Result<sardeq::ExpiringProfileKeyCredential>(const Context&, const UUID& aci)>
      FetchExpiringProfileKeyCredentialById;

  // ---- sending (empty: the client's own SendMessage) ----
  std::function<types::SendMessageResult(const Context&, const ServiceID&, const signalservice::Content&)>
      SendMessage;

  // ---- retry receipts: overrides of Client::sendRetryRequest and Client::handleRetryRequest,
  // which run when these are empty ----
  std::function<Error(const Context&, const DecryptionResult&, uint64_t timestamp)> SendRetryRequest;
  std::function<Error(const Context&, const sardeq::DecryptionErrorMessage&, const DecryptionResult&)>
      HandleRetryRequest;

  // ---- groups to send to ----
  // What a send to the group (identifier text) needs of it: its members and send endorsements.
  // Empty: Client::groupForSend, from the group cache.
  std::function<Result<GroupSendTarget>(const Context&, const std::string& groupID)> GroupForSend;

  // ---- start-up work once both sockets are connected ----
  std::function<Error(const Context&)> RegisterCapabilities;
  // Empty: the client's own SendContactSyncRequest and SendStorageMasterKeyRequest.
  std::function<Error(const Context&)> SendContactSyncRequest;
  std::function<Error(const Context&)> SendStorageMasterKeyRequest;
  // Started as a task of its own under the loop context.
  std::function<void(const Context&)> KeyCheckLoop;
};

// Who a sent content went to and when: the key of the send cache.
struct sendCacheKey {
  ServiceID recipient;
  std::string groupID;  // group identifier text; empty outside groups
  uint64_t timestamp = 0;  // ms
  auto operator<=>(const sendCacheKey&) const = default;
};

// Contents recently sent, for answering retry requests: a ring of a fixed number of entries that
// overwrites its oldest one when full. Safe from any task.
class SendCache {
 public:
  explicit SendCache(size_t capacity = kSendCacheSize) : capacity_(capacity) {}
  static constexpr size_t kSendCacheSize = 2048;
  void Put(const sendCacheKey& key, const signalservice::Content& content);
  std::optional<signalservice::Content> Get(const sendCacheKey& key) const;
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<sendCacheKey, signalservice::Content> entries_;
  std::vector<sendCacheKey> ring_;  // insertion order, oldest at next_
  size_t next_ = 0;
};

// Contact discovery refused by the service's rate limit: try again after RetryAfter. The error's
// text is "contact discovery rate limited for 1m30s".
struct ContactDiscoveryRateLimitError {
  std::chrono::seconds RetryAfter{0};
  std::string Error() const;
};

// Credentials of another service handed out by the chat service, valid for 23 hours.
struct basicExpiringCredentials {
  std::string Username;
  std::string Password;
  WallTime CreatedAt{};

  // True when absent (null), never created, or older than 23 hours at `now`.
  static bool Expired(const basicExpiringCredentials* creds, WallTime now);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(store::DevicePtr device, EventHandlerFunc handler, brimsel::Logger log,
         std::shared_ptr<web::Transport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  store::DevicePtr Store;
  brimsel::Logger Log;
  EventHandlerFunc EventHandler;
  // Ask the primary device for the contact list once both sockets are connected. Set before
  // StartReceiveLoops.
  std::atomic<bool> SyncContactsOnConnect{false};
  // Set before StartReceiveLoops.
  ClientHooks Hooks;
  std::atomic<int64_t> LastContactRequestTimeMs{0};

  // Serialises encryption (one recipient's ciphertexts, a group send, a retry answer); taken
  // before senderCertificateCache when both are held.
  std::mutex encryptionLock;
  // Sealed-sender certificates of the account, with and without its phone number.
  std::mutex senderCertificateCache;
  std::shared_ptr<sardeq::SenderCertificate> senderCertificateWithE164;
  std::shared_ptr<sardeq::SenderCertificate> senderCertificateNoE164;
  SendCache sendCache;

  // ---- life cycle ----
  Result<ChannelPtr<SignalConnectionStatus>> StartReceiveLoops(const Context& ctx);
  // Closes the connections, cancels the run and waits for its loops and for every task it
  // started (retry requests, queued storage syncs, the pre-key check loop): when it returns,
  // nothing of the run is left to run. The tasks see the cancellation through their contexts.
  Error StopReceiveLoops();
  // Clears the device's keys and password, then stops as StopReceiveLoops. Called from the
  // pre-key check loop (which logs the device out when the service refuses its PNI keys), it
  // waits for everything but that loop, its caller.
  Error ClearKeysAndDisconnect(const Context& ctx);

  // The sockets and channel of the current run (null when none); safe from any task.
  std::shared_ptr<web::SignalWebsocket> AuthedWS() const;
  std::shared_ptr<web::SignalWebsocket> UnauthedWS() const;
  std::shared_ptr<web::GRPCClient> GRPC() const;
  // The transport every connection of this client uses.
  Result<std::shared_ptr<web::Transport>> transport() const;
  brimsel::Clock& clock() const;

  // Calls EventHandler with the event and returns its answer (false without a handler).
  bool handleEvent(const SignalEvent& evt);
  // Offers the write time of an acknowledgement to the buffer janitor without waiting; false
  // when it was dropped (nothing running, or one already pending).
  bool writeCallback(WallTime t);
  SignalConnectionStatus lastConnectionStatus() const;

  // ---- incoming envelopes ----
  Result<std::optional<web::SimpleResponse>> incomingRequestHandler(const Context& ctx,
                                                                    const web::WebSocketRequestMessage& req);
  Result<std::optional<web::SimpleResponse>> incomingAPIMessageHandler(const Context& ctx,
                                                                       const web::WebSocketRequestMessage& req);
  Error handleDecryptedResult(const Context& ctx, const signalservice::Envelope& envelope,
                              std::shared_ptr<DecryptionResult> result, const ServiceID& destination);
  // (handler answer, send a delivery receipt)
  std::pair<bool, bool> incomingDataMessage(const Context& ctx, const signalservice::DataMessage& msg,
                                            uint64_t serverTimestamp, bool blocked,
                                            const signalservice::Envelope* envelope, const UUID& sender,
                                            const ServiceID& chatRecipient);
  std::pair<bool, bool> incomingEditMessage(const Context& ctx, const signalservice::EditMessage& msg,
                                            uint64_t serverTimestamp, bool blocked, const UUID& sender,
                                            const ServiceID& chatRecipient);
  // The chat of a data message (a group's identifier, or the chat recipient) and its group
  // revision; or, when the message is not to be delivered, the handler-success flag to end with.
  std::optional<bool> chatOf(const Context& ctx, const signalservice::DataMessage& msg, bool blocked,
                             const ServiceID& chatRecipient, std::string& chatID, uint32_t& revision);
  Error sendDeliveryReceipts(const Context& ctx, const std::vector<uint64_t>& timestamps, const UUID& sender);

  // ---- sending to one account ----
  // Encrypts and sends the content to every device of the recipient, and a copy to the account's
  // other devices; failures are inside the result.
  types::SendMessageResult SendMessage(const Context& ctx, const ServiceID& recipient,
                                       const signalservice::Content& content);
  // One send (at most four attempts): whether it went out sealed.
  Result<bool> sendContent(const Context& ctx, const ServiceID& recipient, uint64_t timestamp,
                           const signalservice::Content& content, int retryCount, bool useSealedSender,
                           const std::optional<sardeq::GroupIdentifier>& groupID,
                           const sardeq::CiphertextMessage* premade);
  Result<std::vector<MyMessage>> buildMessagesToSend(const Context& ctx, const ServiceID& recipient,
                                                     const signalservice::Content& content, bool sealed,
                                                     const std::optional<sardeq::GroupIdentifier>& groupID,
                                                     const sardeq::CiphertextMessage* premade, bool refetch);
  // (envelope type, ciphertext) for one device.
  Result<std::pair<int, Bytes>> buildMessageToSend(const Context& ctx, const sardeq::Address& device,
                                                   const sardeq::Address& own, ByteView padded,
                                                   sardeq::UnidentifiedSenderMessageContentHint hint,
                                                   const sardeq::CiphertextMessage* premade,
                                                   const std::optional<sardeq::GroupIdentifier>& groupID,
                                                   bool includeE164, bool sealed);
  // Starts sessions from the service's pre-key bundles: all devices when deviceID is negative.
  Error FetchAndProcessPreKey(const Context& ctx, const ServiceID& remote, int deviceID);
  // Starts sessions from the decoded JSON answer of the service to a pre-key request.
  Error ProcessPreKeyAnswer(const Context& ctx, const ServiceID& remote, const nlohmann::json& body);
  // The cached sealed-sender certificate (with or without the phone number), fetched anew when
  // less than 24 hours remain.
  Result<sardeq::SenderCertificate> senderCertificate(const Context& ctx, bool includeE164);
  Error handleSingleRecipient409410Response(const Context& ctx, const web::WebSocketResponseMessage& resp,
                                            const ServiceID& recipient);
  Error handleMultiRecipient409410Response(const Context& ctx, const web::WebSocketResponseMessage& resp);
  Error handle409410(const Context& ctx, const ServiceID& recipient, const SingleRecipient409410Response& lists);
  // Always an error: ErrRateLimited with the delay the service asked for.
  Error handle428(const Context& ctx, const web::WebSocketResponseMessage& resp, const ServiceID& recipient);

  // ---- sending to a group (send_group.cpp) ----
  // A group message or typing notice to every member of the group (identifier text), with one
  // sealed multi-recipient request where sender keys reach, one by one otherwise.
  Result<types::GroupMessageSendResult> SendGroupMessage(const Context& ctx, const std::string& groupID,
                                                         const signalservice::Content& content);
  // What a group send needs of a group, from the group cache or the group server.
  Result<GroupSendTarget> groupForSend(const Context& ctx, const std::string& groupID);
  // The same for a group already looked up.
  Result<types::GroupMessageSendResult> sendGroupMessageTo(const Context& ctx, const std::string& groupID,
                                                           const GroupSendTarget& group,
                                                           const signalservice::Content& content);
  // One by one to each recipient, then the group's transcript to our own devices. A typing notice
  // sends nothing. An error (no result) when every send failed.
  Result<types::GroupMessageSendResult> sendToGroup(const Context& ctx, const std::vector<ServiceID>& recipients,
                                                    const signalservice::Content& content, uint64_t timestamp,
                                                    std::optional<types::GroupMessageSendResult> result,
                                                    const sardeq::GroupIdentifier& groupID);
  Result<types::GroupMessageSendResult> sendToGroupWithSenderKey(const Context& ctx,
                                                                 const sardeq::GroupIdentifier& groupID,
                                                                 const std::vector<ServiceID>& recipients,
                                                                 const signalservice::Content& content,
                                                                 uint64_t timestamp,
                                                                 const types::SendEndorsementCache& endorsements,
                                                                 int retryCount);
  struct groupDevices {
    senderKeyDevices devices;
    std::vector<sardeq::SessionAddressTuple> tuples;
    std::vector<ServiceID> fallback;
  };
  groupDevices getDevicesIDs(const Context& ctx, const std::vector<ServiceID>& recipients,
                             types::GroupMessageSendResult& result, const types::SendEndorsementCache& endorsements);
  Result<Bytes> encryptWithSenderKey(const Context& ctx, const sardeq::GroupIdentifier& groupID,
                                     const sardeq::Address& own, const std::vector<sardeq::SessionAddressTuple>& tuples,
                                     const signalservice::Content& content, const UUID& distributionID);

  // ---- retry receipts (retry.cpp), run in tasks of their own ----
  // Asks the sender of a message we could not decrypt to send it again.
  Error sendRetryRequest(const Context& ctx, uint64_t timestamp, const DecryptionResult& result);
  // Answers a peer's retry request (errors and faults logged).
  void tryHandleRetryRequest(const Context& ctx, const sardeq::DecryptionErrorMessage& msg,
                             const DecryptionResult& result);
  Error handleRetryRequest(const Context& ctx, const sardeq::DecryptionErrorMessage& msg,
                           const DecryptionResult& result);

  // ---- copies and requests to the account's own devices ----
  signalservice::Content syncMessageFromSoloDataMessage(const signalservice::DataMessage& dm,
                                                        const types::SuccessfulSendResult& result);
  signalservice::Content syncMessageFromSoloEditMessage(const signalservice::EditMessage& em,
                                                        const types::SuccessfulSendResult& result);
  signalservice::Content syncMessageFromGroupDataMessage(const signalservice::DataMessage& dm,
                                                         const std::vector<types::SuccessfulSendResult>& reached);
  signalservice::Content syncMessageFromGroupEditMessage(const signalservice::EditMessage& em,
                                                         const std::vector<types::SuccessfulSendResult>& reached);
  // True when a copy was made and sent.
  bool sendSyncCopy(const Context& ctx, const signalservice::Content& content, uint64_t timestamp,
                    const types::SuccessfulSendResult& result);
  void sendGroupSyncCopy(const Context& ctx, const signalservice::Content& content, uint64_t timestamp,
                         const types::GroupMessageSendResult& result, const sardeq::GroupIdentifier& groupID);
  Error SendContactSyncRequest(const Context& ctx);
  Error SendStorageMasterKeyRequest(const Context& ctx);
  // Whether a group call with this identifier is now active (false: it just ended).
  bool UpdateActiveCall(const std::string& groupID, const std::string& eraID);

  // ---- sync messages and PNI signatures (sync_incoming.cpp) ----
  // The handler-success flag of a sync message from the account's own ACI.
  bool handleSyncMessage(const Context& ctx, const signalservice::SyncMessage& msg,
                         const signalservice::Envelope& envelope);
  // Saves a PNI identity key that a transcript carries; true when a different key was replaced.
  Result<bool> saveSyncPNIIdentityKey(const Context& ctx, const std::optional<Bytes>& key,
                                      const ServiceID& destination);
  // Verifies that the sender's ACI and the PNI belong together and links them.
  Error handlePNISignatureMessage(const Context& ctx, const signalservice::PniSignatureMessage& msg,
                                  const ServiceID& sender);

  // ---- decryption ----
  DecryptionResult decryptEnvelope(const Context& ctx, const signalservice::Envelope& envelope,
                                   const ServiceID& source, const ServiceID& destination);
  // (plaintext, hash); the hash is filled also on failure.
  Result<Bytes> bufferedDecryptTxn(const Context& ctx, ByteView ciphertext, uint64_t serverTimestamp,
                                   const std::function<Result<Bytes>(const Context&)>& decrypt,
                                   store::CiphertextHash& hashOut);
  Result<DecryptionResult> prekeyDecrypt(const Context& ctx, const sardeq::Address& sender, ByteView ciphertext,
                                         uint64_t serverTimestamp, const ServiceID& destination);
  Result<DecryptionResult> decryptCiphertextEnvelope(const Context& ctx, const sardeq::Address& sender,
                                                     ByteView ciphertext, uint64_t serverTimestamp,
                                                     const ServiceID& destination);
  Result<DecryptionResult> decryptSenderKeyMessage(const Context& ctx, const sardeq::Address& sender,
                                                   ByteView ciphertext, uint64_t serverTimestamp);
  // The content of a buffered plaintext: the padding removed, the content decoded. A plaintext that
  // does not decode never will: it is cleared from the buffer as if handled.
  Result<DecryptionResult> decodeBuffered(const Context& ctx, ByteView plaintext, const store::CiphertextHash& hash,
                                          const sardeq::Address& sender, std::string_view decodeFailure);
  // The result is filled as far as the steps got, also on failure.
  Error decryptUnidentifiedSenderEnvelope(const Context& ctx, const signalservice::Envelope& envelope,
                                          const ServiceID& destination, DecryptionResult& result);

  // ---- expiring credentials of the storage and contact-discovery services ----
  Result<basicExpiringCredentials> getCredentialsWithCache(const Context& ctx,
                                                           std::optional<basicExpiringCredentials>& slot,
                                                           std::mutex& mu, std::string_view path);
  Result<basicExpiringCredentials> getCredentialsFromServer(const Context& ctx, std::string_view path);
  std::mutex storageAuthLock;
  std::optional<basicExpiringCredentials> storageAuth;
  std::mutex cdAuthLock;
  std::optional<basicExpiringCredentials> cdAuth;

  // ---- contact discovery and usernames (contact_discovery.cpp, username_lookup.cpp) ----
  // Which accounts the phone numbers (E.164 digits read as one integer) belong to; an empty
  // result without contacting anyone for no numbers. A refusal by rate limit is an error with a
  // ContactDiscoveryRateLimitError payload. The whole exchange is limited to 20 seconds.
  Result<types::ContactDiscoveryResponse> LookupPhone(const Context& ctx, const std::vector<uint64_t>& numbers);
  // One exchange with the contact-discovery enclave: the entries and the service's last token.
  Result<std::pair<types::ContactDiscoveryResponse, Bytes>> doContactDiscovery(
      const Context& ctx, const org::signal::cdsi::ClientRequest& request);
  // The account holding a username ("@" in front allowed); the empty ServiceID when nobody holds it.
  Result<ServiceID> ResolveUsername(const Context& ctx, std::string_view username);
  // The token of the last successful contact discovery (kept, never sent back).
  Bytes ContactDiscoveryToken() const;

  // ---- the storage service (storage_sync.cpp) ----
  // Starts one StorageSync in a task of its own unless one is already waiting; returns at once.
  // The stop of the receive loops waits for that task.
  void QueueStorageSync(const Context& ctx);
  // Reads what changed in the storage service since the last sync of this client and applies it;
  // failures are logged. The contact list of the changed contacts goes to the event handler once
  // the changes are committed. Without the account's master key it reads nothing and says so in
  // the log.
  void StorageSync(const Context& ctx);
  // The records of the manifest that are not among knownRecords; none when the manifest is still
  // at knownVersion. An empty master key is refused before anything is asked of the storage host.
  Result<std::optional<StorageUpdate>> FetchStorage(const Context& ctx, ByteView masterKey, uint64_t knownVersion,
                                                    const std::vector<std::string>& knownRecords);
  Result<std::optional<signalservice::ManifestRecord>> fetchStorageManifest(const Context& ctx, ByteView storageKey,
                                                                           uint64_t knownVersion);
  // (decrypted records, missing identifiers) of the identifiers wanted (text -> type).
  Result<std::pair<std::vector<DecryptedStorageRecord>, std::vector<std::string>>> fetchStorageRecords(
      const Context& ctx, ByteView storageKey, ByteView recordIkm, std::map<std::string, int> wanted);
  Result<std::vector<signalservice::StorageItem>> fetchStorageItemsChunk(const Context& ctx,
                                                                        const std::vector<Bytes>& rawIDs);
  // Applies the update inside the caller's contact transaction; the recipients that changed are
  // added to `changed`.
  Error processStorageInTxn(const Context& ctx, const StorageUpdate& update, std::vector<types::Recipient>& changed);
  std::mutex storageSyncLock;
  std::atomic<bool> storageSyncQueued{false};
  // Guarded by storageSyncLock: the version and identifiers of the last applied update.
  uint64_t storageVersion = 0;
  std::vector<std::string> storageRecords;
  // ---- contacts (contacts.cpp) ----
  // The stored contact of an ACI (an empty row is made for an unknown one), its profile refreshed
  // when this client holds no copy younger than an hour. Profile failures are only logged.
  Result<types::Recipient> ContactByACI(const Context& ctx, const UUID& aci);
  // The stored contact with that phone number (none when unknown); one with an ACI as
  // ContactByACI gives it.
  Result<std::optional<types::Recipient>> ContactByE164(const Context& ctx, std::string_view e164);
  Result<types::Recipient> fetchContactThenTryAndUpdateWithProfile(const Context& ctx, brimsel::Duration maxAge,
                                                                   const UUID& aci);
  // Merges one record of the phone's contact sync (and the picture bytes that followed it) into
  // the recipient store; the record always overwrites the contact name.
  Result<types::Recipient> StoreContactDetailsAsContact(const Context& ctx, const signalservice::ContactDetails& details,
                                                        const std::optional<Bytes>& avatar);

  // ---- profiles (profiles.cpp) ----
  // The profile of an ACI: from the cache when fetched (or refused with 401 or a server failure)
  // less than maxAge ago, else from the service.
  Result<types::Profile> RetrieveProfileByID(const Context& ctx, const UUID& aci, brimsel::Duration maxAge);
  // What the cache holds for an ACI younger than maxAge: a profile, a remembered refusal (as the
  // error), or none.
  std::optional<Result<types::Profile>> getCachedProfileByID(brimsel::Duration maxAge, const UUID& aci);
  Result<types::Profile> fetchProfileByID(const Context& ctx, const UUID& aci);
  // request: the credential request in hex, or empty for none.
  Result<types::Profile> fetchProfileWithRequestAndKey(const Context& ctx, const std::string& request,
                                                       const store::ProfileKey& key, const UUID& aci);
  Result<std::optional<store::ProfileKey>> ProfileKeyForSignalID(const Context& ctx, const UUID& aci);
  // The profile-key credential request for an ACI whose profile key is stored, in lower-case hex.
  Result<std::string> ProfileKeyCredentialRequest(const Context& ctx, const UUID& aci);
  // A fresh expiring profile-key credential of an ACI (never from the cache).
  Result<sardeq::ExpiringProfileKeyCredential> FetchExpiringProfileKeyCredentialById(const Context& ctx,
                                                                                     const UUID& aci);
  // The decrypted avatar at a path of CDN 0.
  Result<Bytes> DownloadUserAvatar(const Context& ctx, std::string_view avatarPath, ByteView profileKey);
  // The group's picture at a path of CDN 0, decrypted with the group's master key (group_avatar.cpp).
  Result<Bytes> DownloadGroupAvatar(const Context& ctx, std::string_view avatarPath,
                                    const types::SerializedGroupMasterKey& masterKey);
  // The body of a file at a path of CDN 0, fetched with the device's credentials; a status other
  // than 2xx is an error that names it.
  Result<Bytes> downloadFromCDN0(const Context& ctx, std::string_view path);
  ProfileCache profileCache;
  // The service's zero-knowledge public parameters from the settings, deserialized at first use.
  Result<const sardeq::ServerPublicParams*> serverPublicParams();
  // ---- groups (groups_*.cpp; how to read a group: talvex/groups.h) ----
  GroupCache& groupCache();
  Result<GroupCredentials> fetchNewGroupCreds(const Context& ctx, WallTime day);
  Result<GroupAuth> GetAuthorizationForToday(const Context& ctx, const sardeq::GroupMasterKey& key);
  // The group from the cache when cached at that revision or newer (0: any revision), else from
  // the group server. ErrGroupNotFound (wrapped) when its master key is not stored.
  Result<RetrievedGroup> RetrieveGroupByID(const Context& ctx, const types::GroupIdentifier& id, uint32_t revision);
  Result<types::Group> fetchGroupByID(const Context& ctx, const types::GroupIdentifier& id);
  Result<types::Group> fetchGroupWithMasterKey(const Context& ctx, const types::SerializedGroupMasterKey& key);
  // Decrypts the server's answer, caches the group and stores its members' profile keys.
  Result<types::Group> parseGroupResponse(const Context& ctx, const std::string& body,
                                          const types::SerializedGroupMasterKey& key);
  // Stores the master key under its group identifier; the identifier also when storing failed.
  Result<types::GroupIdentifier> StoreMasterKey(const Context& ctx, const types::SerializedGroupMasterKey& key);
  // Creates the group on the group server, then tells its members; the created group.
  Result<types::Group> CreateGroup(const Context& ctx, types::Group group);
  Result<types::Group> createGroupOnServer(const Context& ctx, types::Group& group);
  Result<signalgroups::Group> EncryptGroup(const Context& ctx, const types::Group& group,
                                           const sardeq::GroupSecretParams& params);
  // A full member, or (without a profile key credential) an invited one.
  Result<std::pair<std::optional<signalgroups::Member>, std::optional<signalgroups::MemberPendingProfileKey>>>
  encryptMember(const Context& ctx, const types::GroupMember& member, const sardeq::GroupSecretParams& params);
  Result<signalgroups::MemberPendingProfileKey> encryptPendingMember(const Context& ctx,
                                                                     const types::PendingMember& member,
                                                                     const sardeq::GroupSecretParams& params);

  // ---- group messages and updates (groups_send.cpp) ----
  // Further recipients of a group update, beside the group's members and invited members.
  struct GroupChangeRecipients {
    std::vector<ServiceID> ServiceIDs;
    std::vector<UUID> ACIs;
  };
  // Announces a group (its context, no change) to every member and invited member.
  Result<types::GroupMessageSendResult> SendGroupUpdate(const Context& ctx, const types::Group& group,
                                                        const signalservice::GroupContextV2& groupContext,
                                                        const GroupChangeRecipients* change);

  // Retry-request tasks running now, and the most that may run at once (extra ones are dropped).
  size_t runningRetryTasks() const { return retryTasks_.load(); }
  static constexpr size_t kMaxRetryTasks = 16;
  // Deliveries of one buffered envelope whose handling fails before it is acknowledged all the same
  // (its content is then given up).
  static constexpr uint32_t kMaxFailedDeliveries = 3;

 private:
  struct Run;
  void statusMerger(std::shared_ptr<Run> run);
  void janitor(std::shared_ptr<Run> run);
  void onConnected(std::shared_ptr<Run> run);
  Error stopReceiveLoops(bool waitKeyLoop);
  // Starts a retry-request task unless too many run already.
  void spawnRetryTask(const Context& ctx, std::string name, std::function<void()> fn);
  sardeq::TrustRoots& trustRoots();

  std::shared_ptr<web::Transport> transport_;  // null: the default transport
  mutable std::mutex connMu_;  // guards the three connections and run_
  std::shared_ptr<web::SignalWebsocket> authedWS_;
  std::shared_ptr<web::SignalWebsocket> unauthedWS_;
  std::shared_ptr<web::GRPCClient> grpc_;
  std::shared_ptr<Run> run_;
  bool everStarted_ = false;
  brimsel::TaskGroup loopWg_;
  // The tasks a run starts beside its loops (retry requests, storage syncs and what they announce).
  brimsel::TaskGroup tasksWg_;
  // The pre-key check loop of a run. It may stop the client itself: a stop made from it cannot
  // wait for it.
  brimsel::TaskGroup keyLoopWg_;

  mutable std::mutex statusMu_;
  SignalConnectionStatus lastConnectionStatus_;

  std::mutex callsMu_;
  std::map<std::string, std::string> activeCalls_;

  std::once_flag rootsOnce_;
  std::unique_ptr<sardeq::TrustRoots> roots_;

  std::atomic<size_t> retryTasks_{0};

  std::once_flag groupCacheOnce_;
  std::unique_ptr<GroupCache> groupCache_;
  std::mutex zkParamsMu_;
  std::optional<sardeq::ServerPublicParams> zkParams_;

  mutable std::mutex cdTokenLock_;
  Bytes cdToken_;
};

using ClientPtr = std::shared_ptr<Client>;

// The client of a stored device; no network activity yet. Never fails. Connections go through
// `transport` (the default transport when null).
ClientPtr NewClient(store::DevicePtr device, EventHandlerFunc handler, brimsel::Logger log,
                    std::shared_ptr<web::Transport> transport = nullptr);

// ISO 7816-4 padding of a content: the bytes before the last 0x80 that only zero bytes follow.
Result<ByteView> stripPadding(ByteView padded);

}  // namespace talvex
