// In-process fakes of the Signal client and its factory, for the bridge's tests.
//
// A FakeClient answers from tables the test fills, records every call, and reports connection
// statuses that the test pushes. A FakeFactory makes FakeClients (configured by a callback) and
// hands each linking run's response channel to the test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bridge/signal_api.h"

namespace brimsel::bridge::testing {

using talvex::types::Group;
using talvex::types::Recipient;
using talvex::types::UUID;

// Waits (in real time, up to limit) until pred holds, re-checking whenever notify() is called
// or every few milliseconds.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

class FakeClient : public SignalClient {
 public:
  FakeClient(talvex::store::DevicePtr device, EventHandler handler,
             std::shared_ptr<Clock> clock)
      : device_(std::move(device)), handler_(std::move(handler)), clock_(std::move(clock)) {}

  // ---- what the test sets ----
  // The next n starts fail with startError.
  int failStarts = 0;
  Error startError = newError("dial tcp: connection refused");
  Error unlinkError;
  std::map<UUID, Recipient> contactsByACI;
  Error contactError;  // ContactByACI fails with it when set
  std::vector<Recipient> allContacts;
  Error loadAllError;
  std::map<std::string, Group> groups;
  // Pictures: what LoadAndUpdateRecipient answers (a bare recipient for others), the master keys
  // of groups, the pictures on the service by path (any other path fails) and the downloads made.
  std::map<UUID, Recipient> recipients;
  std::map<std::string, std::string> masterKeys;
  std::map<std::string, Bytes> avatarFiles;
  std::atomic<int> avatarDownloads{0};

  // ---- what the test reads ----
  struct Calls {
    std::vector<WallTime> starts;  // virtual time of each StartReceiveLoops
    int stops = 0;
    int clears = 0;
    int unlinks = 0;
    int storageSyncs = 0;
    std::vector<UUID> contactLookups;
    std::vector<std::string> groupReads;
    std::optional<bool> syncContactsOnConnect;
  };
  Calls calls();
  // The status channel of the last successful start (null before).
  ChannelPtr<SignalConnectionStatus> statuses();
  // Pushes a status on the last successful start's channel.
  void push(talvex::events::SignalConnectionEvent ev, Error err = {});
  // The handler the bridge gave this client.
  const EventHandler& handler() const { return handler_; }
  std::mutex& mutex() { return mu_; }

  // ---- SignalClient ----
  talvex::store::DevicePtr Store() const override { return device_; }
  void SetSyncContactsOnConnect(bool on) override;
  Result<ChannelPtr<SignalConnectionStatus>> StartReceiveLoops(const Context& ctx) override;
  Error StopReceiveLoops() override;
  Error ClearKeysAndDisconnect(const Context& ctx) override;
  Error Unlink(const Context& ctx) override;
  talvex::types::SendMessageResult SendMessage(const Context&, const talvex::types::ServiceID&,
                                               const signalservice::Content&) override;
  Result<talvex::types::GroupMessageSendResult> SendGroupMessage(
      const Context&, const std::string&, const signalservice::Content&) override;
  Result<std::optional<Recipient>> ContactByACI(const Context& ctx, const UUID& aci) override;
  Result<std::optional<Recipient>> ContactByE164(const Context&, const std::string&) override;
  Result<talvex::types::ContactDiscoveryResponse> LookupPhone(
      const Context&, const std::vector<uint64_t>&) override;
  Result<talvex::types::ServiceID> ResolveUsername(const Context&, const std::string&) override;
  Result<std::vector<Recipient>> LoadAllContacts(const Context& ctx) override;
  Result<Recipient> LoadAndUpdateRecipient(const Context&, const UUID& aci,
                                           const UUID& pni) override;
  Result<Recipient> UpdateRecipientE164(const Context&, const UUID& aci, const UUID& pni,
                                        const std::string& e164) override;
  Result<std::string> MasterKeyFromGroupIdentifier(const Context&, const std::string&) override;
  Result<std::optional<Group>> RetrieveGroupByID(const Context& ctx, const std::string& groupID,
                                                 uint32_t revision) override;
  Result<talvex::types::SerializedGroupMasterKey> PrepareGroupCreation(Group&) override;
  Result<Group> CreateGroup(const Context&, const Group&) override;
  Result<Bytes> DownloadGroupAvatar(const Context&, const std::string&,
                                    const std::string&) override;
  Result<Bytes> DownloadUserAvatar(const Context&, const std::string&, const Bytes&) override;
  void StorageSync(const Context& ctx) override;
  Result<Bytes> DownloadAttachmentWithPointer(const Context&, const signalservice::AttachmentPointer&,
                                              uint64_t) override;
  Result<signalservice::AttachmentPointer> UploadAttachment(const Context&, const Bytes&) override;

 private:
  talvex::store::DevicePtr device_;
  EventHandler handler_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  Calls calls_;
  ChannelPtr<SignalConnectionStatus> statuses_;
};

class FakeFactory : public ClientFactory {
 public:
  explicit FakeFactory(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // Called on every new client before the bridge gets it.
  std::function<void(FakeClient&)> configure;
  // When set, every linking run sends this link URL (with the run's number appended) at once.
  std::string autoURL;
  // When set, NewClient fails with it.
  Error newClientError;

  // One linking run: the context it was started with and its response channel.
  struct Linking {
    Context ctx;
    ChannelPtr<talvex::types::ProvisioningResponse> ch;
    DoneRegistration closeOnDone;
  };
  std::shared_ptr<Linking> linking(size_t i);
  size_t linkings();
  // Blocks until at least n linking runs were started; the n-th (from 1), or null on time-out.
  std::shared_ptr<Linking> awaitLinking(size_t n);

  std::vector<std::shared_ptr<FakeClient>> clients();
  std::shared_ptr<FakeClient> lastClient();
  int loggerInstalls() const { return loggerInstalls_; }

  void SetLogger(const Logger&) override { ++loggerInstalls_; }
  Result<SignalClientPtr> NewClient(const talvex::store::DevicePtr& device, EventHandler handler,
                                    const Logger&) override;
  ChannelPtr<talvex::types::ProvisioningResponse> PerformProvisioning(
      const Context& ctx, const std::shared_ptr<talvex::store::Container>&, const std::string&,
      bool) override;

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::vector<std::shared_ptr<Linking>> linkings_;
  std::atomic<int> loggerInstalls_{0};
};

}  // namespace brimsel::bridge::testing
