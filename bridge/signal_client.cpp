// The bridge's Signal client: talvex::Client behind the SignalClient interface, and the factory
// that makes it and links new devices.
#include "bridge/signal_api.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "talvex/attachments.h"

#include "talvex/client.h"
#include "talvex/device_hooks.h"
#include "talvex/identifiers.h"
#include "talvex/linking.h"

namespace brimsel::bridge {

namespace {

// Reads an open file from its start.
talvex::PlaintextSource fileSource(int fd) {
  // Returns a reader that remembers its own offset and reads with pread, so it always starts at
  // byte 0 and ignores the file position. Each call retries when a signal interrupts it (EINTR),
  // turns any other failure into an error carrying strerror's text, and moves the offset by
  // however many bytes came back. A short read is passed on as it is, and at end of file it
  // answers 0.
  return [fd, at = off_t{0}](uint8_t* buf, size_t n) mutable -> Result<size_t> {
    for (;;) {
      ssize_t r = ::pread(fd, buf, n, at);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(Error::make(std::strerror(errno)));
      at += r;
      return static_cast<size_t>(r);
    }
  };
}

// Adapts a talvex client to SignalClient. Most calls forward one to one to the client or to its
// device's recipient and group stores; the few that translate results say so below.
class RealClient : public SignalClient {
 public:
  explicit RealClient(talvex::ClientPtr c) : c_(std::move(c)) {}

  // The store is read from the wrapped client on each call, not cached, so the answer is whatever
  // device the client holds now.
  talvex::store::DevicePtr Store() const override { return c_->Store; }
  void SetSyncContactsOnConnect(bool on) override { c_->SyncContactsOnConnect = on; }

  Result<ChannelPtr<SignalConnectionStatus>> StartReceiveLoops(const Context& ctx) override {
    return c_->StartReceiveLoops(ctx);
  }
  Error StopReceiveLoops() override { return c_->StopReceiveLoops(); }
  Error ClearKeysAndDisconnect(const Context& ctx) override { return c_->ClearKeysAndDisconnect(ctx); }
  // Unlink is a free function that takes the client, not a method of it.
  Error Unlink(const Context& ctx) override { return talvex::Unlink(ctx, *c_); }

  talvex::types::SendMessageResult SendMessage(const Context& ctx, const talvex::types::ServiceID& recipient,
                                               const signalservice::Content& content) override {
    return c_->SendMessage(ctx, recipient, content);
  }
  Result<talvex::types::GroupMessageSendResult> SendGroupMessage(const Context& ctx, const std::string& groupID,
                                                                 const signalservice::Content& content) override {
    return c_->SendGroupMessage(ctx, groupID, content);
  }

  // The stored record (an empty one is made), its profile refreshed when older than an hour.
  Result<std::optional<talvex::types::Recipient>> ContactByACI(const Context& ctx,
                                                               const talvex::types::UUID& aci) override {
    // Any record the client returns is wrapped as present, so this adapter never answers "none";
    // only errors pass through unchanged.
    auto r = c_->ContactByACI(ctx, aci);
    if (!r) return std::unexpected(r.error());
    return std::optional<talvex::types::Recipient>(std::move(*r));
  }
  Result<std::optional<talvex::types::Recipient>> ContactByE164(const Context& ctx, const std::string& e164) override {
    return c_->ContactByE164(ctx, e164);
  }
  Result<talvex::types::ContactDiscoveryResponse> LookupPhone(const Context& ctx,
                                                              const std::vector<uint64_t>& numbers) override {
    return c_->LookupPhone(ctx, numbers);
  }
  Result<talvex::types::ServiceID> ResolveUsername(const Context& ctx, const std::string& username) override {
    return c_->ResolveUsername(ctx, username);
  }
  Result<std::vector<talvex::types::Recipient>> LoadAllContacts(const Context& ctx) override {
    // The recipient and group calls below go straight to the device's stores, bypassing the
    // client's own methods.
    return c_->Store->RecipientStore->LoadAllContacts(ctx);
  }
  Result<talvex::types::Recipient> LoadAndUpdateRecipient(const Context& ctx, const talvex::types::UUID& aci,
                                                          const talvex::types::UUID& pni) override {
    // The fourth argument is left null here.
    return c_->Store->RecipientStore->LoadAndUpdateRecipient(ctx, aci, pni, nullptr);
  }
  Result<talvex::types::Recipient> UpdateRecipientE164(const Context& ctx, const talvex::types::UUID& aci,
                                                       const talvex::types::UUID& pni, const std::string& e164) override {
    return c_->Store->RecipientStore->UpdateRecipientE164(ctx, aci, pni, e164);
  }
  Result<std::string> MasterKeyFromGroupIdentifier(const Context& ctx, const std::string& groupID) override {
    return c_->Store->GroupStore->MasterKeyFromGroupIdentifier(ctx, groupID);
  }
  // A group whose master key the store does not hold is no group (none, no error).
  Result<std::optional<talvex::types::Group>> RetrieveGroupByID(const Context& ctx, const std::string& groupID,
                                                                uint32_t revision) override {
    // Only ErrGroupNotFound becomes an empty answer; every other failure is returned as an error.
    // On success the group the result points to is copied out.
    auto got = c_->RetrieveGroupByID(ctx, groupID, revision);
    if (!got) {
      if (is(got.error(), talvex::ErrGroupNotFound)) return std::optional<talvex::types::Group>();
      return std::unexpected(got.error());
    }
    return std::optional<talvex::types::Group>(*got->Group);
  }
  Result<talvex::types::SerializedGroupMasterKey> PrepareGroupCreation(talvex::types::Group& group) override {
    // talvex::PrepareGroupCreation fills in the caller's group in place. Its own value is used
    // only to detect failure, and the answer is the group's GroupMasterKey after the call.
    auto key = talvex::PrepareGroupCreation(group);
    if (!key) return std::unexpected(key.error());
    return group.GroupMasterKey;
  }
  Result<talvex::types::Group> CreateGroup(const Context& ctx, const talvex::types::Group& group) override {
    return c_->CreateGroup(ctx, group);
  }
  Result<Bytes> DownloadGroupAvatar(const Context& ctx, const std::string& avatarPath,
                                    const std::string& masterKey) override {
    return c_->DownloadGroupAvatar(ctx, avatarPath, masterKey);
  }
  Result<Bytes> DownloadUserAvatar(const Context& ctx, const std::string& avatarPath, const Bytes& profileKey) override {
    return c_->DownloadUserAvatar(ctx, avatarPath, profileKey);
  }
  void StorageSync(const Context& ctx) override { c_->StorageSync(ctx); }
  Result<Bytes> DownloadAttachmentWithPointer(const Context& ctx, const signalservice::AttachmentPointer& p,
                                              uint64_t maxSize) override {
    // No file goes to the download here: the slot that DownloadAttachmentToFile fills with its fd
    // gets -1, and maxSize is passed on as the size cap.
    return talvex::DownloadAttachmentWithPointer(ctx, *c_, p, std::nullopt, -1, maxSize);
  }
  Result<signalservice::AttachmentPointer> UploadAttachment(const Context& ctx, const Bytes& plaintext) override {
    return talvex::UploadAttachment(ctx, *c_, plaintext);
  }
  Error DownloadAttachmentToFile(const Context& ctx, const signalservice::AttachmentPointer& p, int fd) override {
    // The fd goes to the same talvex download as the in-memory variant, with no size cap passed.
    // Only the error is kept; any returned value is dropped.
    auto r = talvex::DownloadAttachmentWithPointer(ctx, *c_, p, std::nullopt, fd);
    return r ? Error() : r.error();
  }
  Result<signalservice::AttachmentPointer> UploadAttachmentFile(const Context& ctx, int fd, uint64_t length) override {
    // The upload pulls `length` bytes through fileSource, so it reads from offset 0 whatever the
    // fd's current position is.
    return talvex::UploadAttachmentStream(ctx, *c_, fileSource(fd), length);
  }

 private:
  talvex::ClientPtr c_;
};

class RealClientFactory : public ClientFactory {
 public:
  void SetLogger(const Logger& log) override { talvex::SetLogger(log); }

  Result<SignalClientPtr> NewClient(const talvex::store::DevicePtr& device, EventHandler handler,
                                    const Logger& log) override {
    // A null device is rejected before talvex is called, giving the "Fails when no client can be
    // made" case.
    if (!device) return std::unexpected(Error::make("no device to make a client for"));
    auto client = talvex::NewClient(device, std::move(handler), log);
    // The device hooks are installed on the talvex client before it is wrapped and handed out.
    talvex::InstallDeviceHooks(*client);
    return std::make_shared<RealClient>(std::move(client));
  }

  ChannelPtr<talvex::types::ProvisioningResponse> PerformProvisioning(
      const Context& ctx, const std::shared_ptr<talvex::store::Container>& store, const std::string& deviceName,
      bool allowBackup) override {
    // Forwards to talvex unchanged; the channel and its ordering come from talvex.
    return talvex::PerformProvisioning(ctx, store, deviceName, allowBackup);
  }
};

}  // namespace

ClientFactoryPtr defaultClientFactory() { return std::make_shared<RealClientFactory>(); }

}  // namespace brimsel::bridge
