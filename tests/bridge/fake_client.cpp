/*
 * Implements the test doubles declared in the header. FakeClient methods record calls into calls_
 * under mu_ and answer from the tables the test fills. FakeFactory builds clients and keeps each
 * linking run. A test reads state back through calls(), statuses(), clients() and linking(), each
 * of which returns its value under the lock, so it can be called while bridge threads are using
 * the fake. Statuses can flow only after StartReceiveLoops succeeds: it creates the channel that
 * push() sends on and that StopReceiveLoops closes.
 */
#include "fake_client.h"

#include <thread>

namespace brimsel::bridge::testing {

// Polls pred every 2 ms on the steady clock. pred is tested before the deadline, so a limit of 0
// still returns true when pred already holds. It returns false only once the deadline has passed
// with pred still false.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The deadline is checked only after pred fails, so the wait can overrun limit by one sleep
    // plus one pred call.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- FakeClient ----

FakeClient::Calls FakeClient::calls() {
  std::lock_guard lock(mu_);
  // The copy lets the test inspect the counts without holding mu_ while the bridge keeps calling.
  return calls_;
}

ChannelPtr<SignalConnectionStatus> FakeClient::statuses() {
  std::lock_guard lock(mu_);
  return statuses_;
}

void FakeClient::push(talvex::events::SignalConnectionEvent ev, Error err) {
  // Getting the channel through statuses() releases mu_ before sending. Before any successful
  // start ch is null and the push does nothing. A failed trySend is ignored.
  auto ch = statuses();
  if (ch) (void)ch->trySend(SignalConnectionStatus{ev, std::move(err)});
}

void FakeClient::SetSyncContactsOnConnect(bool on) {
  std::lock_guard lock(mu_);
  calls_.syncContactsOnConnect = on;
}

Result<ChannelPtr<SignalConnectionStatus>> FakeClient::StartReceiveLoops(const Context&) {
  std::lock_guard lock(mu_);
  // Every attempt is timestamped with the fake clock, failing ones included, so the gaps between
  // attempts can be read from calls_.starts.
  calls_.starts.push_back(clock_->now());
  // Each call consumes one failure. With failStarts = 2, the first two starts return startError
  // and leave statuses_ as it was, and the third creates a channel.
  if (failStarts > 0) {
    --failStarts;
    return std::unexpected(startError);
  }
  // Each success replaces the previous channel without closing it, so push() after a restart
  // reaches only the newest one.
  statuses_ = makeChannel<SignalConnectionStatus>(128);
  return statuses_;
}

Error FakeClient::StopReceiveLoops() {
  std::lock_guard lock(mu_);
  ++calls_.stops;
  // The pointer is kept after closing, so statuses() still returns the closed channel. A stop
  // before any start only bumps the counter.
  if (statuses_) statuses_->close();
  return {};
}

Error FakeClient::ClearKeysAndDisconnect(const Context&) {
  {
    std::lock_guard lock(mu_);
    ++calls_.clears;
  }
  return StopReceiveLoops();
}

Error FakeClient::Unlink(const Context&) {
  std::lock_guard lock(mu_);
  ++calls_.unlinks;
  return unlinkError;
}

talvex::types::SendMessageResult FakeClient::SendMessage(const Context&,
                                                         const talvex::types::ServiceID&,
                                                         const signalservice::Content&) {
  talvex::types::SendMessageResult r;
  r.WasSuccessful = true;
  return r;
}

Result<talvex::types::GroupMessageSendResult> FakeClient::SendGroupMessage(
    const Context&, const std::string&, const signalservice::Content&) {
  return talvex::types::GroupMessageSendResult{};
}

Result<std::optional<Recipient>> FakeClient::ContactByACI(const Context&, const UUID& aci) {
  std::lock_guard lock(mu_);
  // The lookup is recorded before contactError is checked, so failing lookups are counted too. An
  // ACI missing from contactsByACI is a success with an empty optional, not an error.
  calls_.contactLookups.push_back(aci);
  if (contactError) return std::unexpected(contactError);
  auto it = contactsByACI.find(aci);
  if (it == contactsByACI.end()) return std::optional<Recipient>();
  return std::optional<Recipient>(it->second);
}

Result<std::optional<Recipient>> FakeClient::ContactByE164(const Context&, const std::string&) {
  return std::optional<Recipient>();
}

Result<talvex::types::ContactDiscoveryResponse> FakeClient::LookupPhone(
    const Context&, const std::vector<uint64_t>&) {
  return talvex::types::ContactDiscoveryResponse{};
}

Result<talvex::types::ServiceID> FakeClient::ResolveUsername(const Context&, const std::string&) {
  return talvex::types::ServiceID{};
}

Result<std::vector<Recipient>> FakeClient::LoadAllContacts(const Context&) {
  std::lock_guard lock(mu_);
  if (loadAllError) return std::unexpected(loadAllError);
  return allContacts;
}

Result<Recipient> FakeClient::LoadAndUpdateRecipient(const Context&, const UUID& aci,
                                                     const UUID& pni) {
  {
    std::lock_guard lock(mu_);
    // A test entry for aci wins and the pni argument is then ignored. Otherwise a bare Recipient
    // is built from both IDs after the lock is dropped, since that touches no shared state.
    if (auto it = recipients.find(aci); it != recipients.end()) return it->second;
  }
  Recipient r;
  r.ACI = aci;
  r.PNI = pni;
  return r;
}

Result<Recipient> FakeClient::UpdateRecipientE164(const Context&, const UUID& aci, const UUID& pni,
                                                  const std::string& e164) {
  Recipient r;
  r.ACI = aci;
  r.PNI = pni;
  r.E164 = e164;
  return r;
}

Result<std::string> FakeClient::MasterKeyFromGroupIdentifier(const Context&, const std::string& groupID) {
  std::lock_guard lock(mu_);
  auto it = masterKeys.find(groupID);
  // An unknown group ID gives a successful empty string, not an error.
  return it == masterKeys.end() ? std::string() : it->second;
}

Result<std::optional<Group>> FakeClient::RetrieveGroupByID(const Context&,
                                                           const std::string& groupID, uint32_t) {
  std::lock_guard lock(mu_);
  // The read is recorded before the lookup, and the revision argument is ignored. Unlike
  // ContactByACI, a missing group is an error.
  calls_.groupReads.push_back(groupID);
  auto it = groups.find(groupID);
  if (it == groups.end()) return std::unexpected(newError("group not found"));
  return std::optional<Group>(it->second);
}

Result<talvex::types::SerializedGroupMasterKey> FakeClient::PrepareGroupCreation(Group&) {
  return std::unexpected(newError("not in this fake"));
}

Result<Group> FakeClient::CreateGroup(const Context&, const Group&) {
  return std::unexpected(newError("not in this fake"));
}

Result<Bytes> FakeClient::DownloadGroupAvatar(const Context&, const std::string& path,
                                              const std::string&) {
  // avatarDownloads is atomic, so it is bumped before mu_ is taken and counts failed downloads
  // too. Only the path is matched against avatarFiles.
  ++avatarDownloads;
  std::lock_guard lock(mu_);
  auto it = avatarFiles.find(path);
  if (it == avatarFiles.end()) return std::unexpected(newError("not in this fake"));
  return it->second;
}

Result<Bytes> FakeClient::DownloadUserAvatar(const Context&, const std::string& path, const Bytes&) {
  // Uses the same table and counter as DownloadGroupAvatar; the key bytes are ignored.
  ++avatarDownloads;
  std::lock_guard lock(mu_);
  auto it = avatarFiles.find(path);
  if (it == avatarFiles.end()) return std::unexpected(newError("not in this fake"));
  return it->second;
}

void FakeClient::StorageSync(const Context&) {
  std::lock_guard lock(mu_);
  ++calls_.storageSyncs;
}

Result<Bytes> FakeClient::DownloadAttachmentWithPointer(const Context&, const signalservice::AttachmentPointer&,
                                                        uint64_t) {
  // Always fails with the library's not-found error, so attachment downloads in tests take the
  // missing-attachment path.
  return std::unexpected(Error(talvex::types::ErrAttachmentNotFound));
}

Result<signalservice::AttachmentPointer> FakeClient::UploadAttachment(const Context&,
                                                                      const Bytes&) {
  return std::unexpected(newError("not in this fake"));
}

// ---- FakeFactory ----

std::shared_ptr<FakeFactory::Linking> FakeFactory::linking(size_t i) {
  std::lock_guard lock(mu_);
  // An index past the end gives null instead of throwing.
  return i < linkings_.size() ? linkings_[i] : nullptr;
}

size_t FakeFactory::linkings() {
  std::lock_guard lock(mu_);
  return linkings_.size();
}

std::shared_ptr<FakeFactory::Linking> FakeFactory::awaitLinking(size_t n) {
  // n counts from 1. With n = 0 the wait succeeds at once, and n - 1 wraps to the largest size_t,
  // which linking() answers with null.
  if (!waitUntil([&] { return linkings() >= n; })) return nullptr;
  return linking(n - 1);
}

std::vector<std::shared_ptr<FakeClient>> FakeFactory::clients() {
  std::lock_guard lock(mu_);
  return clients_;
}

std::shared_ptr<FakeClient> FakeFactory::lastClient() {
  std::lock_guard lock(mu_);
  return clients_.empty() ? nullptr : clients_.back();
}

Result<SignalClientPtr> FakeFactory::NewClient(const talvex::store::DevicePtr& device,
                                               EventHandler handler, const Logger&) {
  // Checked before anything is built, so a failing factory records no client.
  if (newClientError) return std::unexpected(newClientError);
  auto c = std::make_shared<FakeClient>(device, std::move(handler), clock_);
  // configure runs before mu_ is taken and before the client is stored. It can therefore call the
  // factory's locking getters, and lastClient() never returns an unconfigured client.
  if (configure) configure(*c);
  std::lock_guard lock(mu_);
  clients_.push_back(c);
  return SignalClientPtr(c);
}

ChannelPtr<talvex::types::ProvisioningResponse> FakeFactory::PerformProvisioning(
    const Context& ctx, const std::shared_ptr<talvex::store::Container>&, const std::string&,
    bool) {
  auto l = std::make_shared<Linking>();
  l->ctx = ctx;
  // The response channel holds 4 responses.
  l->ch = makeChannel<talvex::types::ProvisioningResponse>(4);
  // Like the real linking, the channel closes when the run's context ends.
  l->closeOnDone = ctx.onDone([ch = l->ch] { ch->close(); });
  // The run is stored and numbered under the lock. The optional first response is sent after the
  // lock is released.
  size_t n;
  {
    std::lock_guard lock(mu_);
    linkings_.push_back(l);
    n = linkings_.size();
  }
  if (!autoURL.empty()) {
    talvex::types::ProvisioningResponse r;
    r.State = talvex::types::ProvisioningState::LinkURLReady;
    // The number is 1-based, so autoURL "link:" gives "link:1" for the first run and "link:2" for
    // the second, letting a test tell runs apart.
    r.ProvisioningURL = autoURL + std::to_string(n);
    (void)l->ch->trySend(std::move(r));
  }
  return l->ch;
}

}  // namespace brimsel::bridge::testing
