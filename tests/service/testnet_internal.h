// The inside of the test network, shared by its service-area files: the state, the request router
// and the helpers every handler uses. Each area file installs its routes with one function listed
// in kAreas (testnet.cpp).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brimsel_native_server/server.h"
#include "brimsel_native_server/zkgroup_server.h"
#include "fake_service.h"
#include "sardeq/serviceid.h"
#include "test_ca.h"
#include "testnet.h"

namespace brimsel::testnet {

using fakeservice::WSReply;
using Json = nlohmann::json;

// Who made a request: an authenticated device, or nobody (the anonymous socket).
struct Caller {
  UUID aci;
  uint32_t deviceId = 0;
};

// One request as the handlers see it.
struct Call {
  std::optional<Caller> caller;
  std::string verb;
  std::string path;                          // without the query
  std::string query;                         // after "?", as sent
  std::vector<std::string> args;             // the path segments matched by "{}" in the route
  std::map<std::string, std::string> params;  // the query's pairs (not decoded: the client sends plain ones)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  const std::string* header(const std::string& lowerName) const;
  const std::string* param(const std::string& name) const;
};

using Handler = std::function<WSReply(const Call&)>;

// A queued envelope.
// Pushed envelopes a connection may leave unanswered before the next one is pushed.
inline constexpr size_t kPushWindow = 64;

struct Queued {
  std::string guid;
  signalservice::Envelope envelope;
  uint64_t pushedOn = 0;  // connection it was pushed on (0: none yet)
};

struct KeySet {
  std::optional<PublishedKey> signedPreKey;
  std::optional<PublishedKey> lastResortKyber;
  std::deque<PublishedKey> preKeys;
  std::deque<PublishedKey> kyberPreKeys;
};

struct Device {
  uint32_t id = 0;
  uint32_t registrationId = 0;
  uint32_t pniRegistrationId = 0;
  std::string password;
  std::string name;
  int64_t createdMs = 0;
  KeySet aciKeys, pniKeys;
  std::map<std::string, bool> capabilities;
  std::deque<Queued> queue;
  size_t acknowledged = 0;
  std::optional<uint64_t> connection;  // the authenticated socket messages are pushed on
  size_t inFlight = 0;         // pushes on `connection` not answered yet
  bool queueEmptyDue = false;  // "/api/v1/queue/empty" follows the last push of the backlog
  uint32_t refuseStatus = 0;
  bool readInProcess = false;  // a peer reads this queue in process: online as if connected

  KeySet& keys(bool pni) { return pni ? pniKeys : aciKeys; }
  // Gets online-only messages (typing notices).
  bool online() const { return connection.has_value() || readInProcess; }
};

struct Account {
  UUID aci, pni;
  std::string e164;
  Bytes aciIdentityKey, pniIdentityKey;
  std::optional<Bytes> accessKey;
  bool unrestrictedUnidentifiedAccess = false;
  std::vector<std::string> alerts;  // "X-Signal-Alert" of its upgrades
  std::map<uint32_t, Device> devices;
  uint32_t nextDeviceId = 2;

  const Bytes& identityKey(bool pni) const { return pni ? pniIdentityKey : aciIdentityKey; }
};

struct Route {
  std::string verb;
  std::vector<std::string> segments;  // "{}" matches any one segment
  Handler handler;
};

struct Injected {
  std::string verb;
  std::string pathPrefix;
  WSReply reply;
};

struct TestNet::Impl {
  Impl();

  fakeservice::TestCA ca;
  fakeservice::TestCertificate cert;
  native::server::CertificateAuthority certificates;
  std::chrono::milliseconds certificateLifetime = std::chrono::hours(24 * 7);

  // The state; every handler holds mu while it reads or changes it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<UUID, Account> accounts;  // by ACI
  std::map<UUID, UUID> aciByPni;
  std::vector<Injected> injected;
  std::vector<SeenRequest> seen;

  // The zero-knowledge side of the service: group send endorsements it issues and the group send
  // tokens it checks ("Group-Send-Token" of multi-recipient sends).
  native::server::ZkServer zk;

  std::vector<Route> routes;
  // Upgrade decisions by socket path; the tag of the accepted connection names its caller.
  std::map<std::string, std::function<fakeservice::UpgradeDecision(const fakeservice::HTTPRequestInfo&)>> upgrades;
  std::vector<std::function<void(const fakeservice::WSConnection&, bool open)>> connectionObservers;
  // Linking: open provisioning sockets by address, and provisioning codes by the account they link to.
  std::map<std::string, uint64_t> provisioningSockets;
  std::map<std::string, UUID> provisioningCodes;

  // Groups (testnet_groups.cpp).
  std::shared_ptr<void> groupsArea;
  fakeservice::HTTPReply groupRequest(const std::string& method, const std::string& path,
                                      const std::string& authorization, const std::string& body);

  // Contact discovery (testnet_discovery.cpp).
  std::shared_ptr<struct DiscoveryArea> discoveryArea;
  // Attachments and the CDNs (testnet_attachments.cpp).
  std::shared_ptr<struct AttachmentArea> attachmentArea;
  // The storage service (testnet_storage.cpp).
  std::shared_ptr<struct StorageArea> storageArea;
  // Profiles (testnet_profiles.cpp).
  std::shared_ptr<struct ProfilesArea> profilesArea;

  // Listeners. Declared last: destroyed first, so no handler outlives the state.
  std::unique_ptr<fakeservice::FakeService> chat;
  std::unique_ptr<fakeservice::FakeService> cdsi;
  std::unique_ptr<fakeservice::FakeGRPCService> grpc;

  void route(std::string verb, const std::string& pattern, Handler handler);
  WSReply dispatch(Call call);

  // Lookups; callers hold mu.
  Account* accountByAci(const UUID& aci);
  // The account of a service id, and whether the id is its PNI.
  Account* accountFor(const sardeq::ServiceID& id);
  Device* device(const DeviceRef& ref);
  std::optional<Caller> authenticate(const std::string& authorizationValue, uint32_t* status);

  // Puts an envelope in a device's queue and pushes it when the device is connected. Called with
  // mu held; the pushes run after it is released, through `after`.
  void enqueueLocked(Account& account, Device& device, signalservice::Envelope envelope,
                     std::vector<std::function<void()>>& after);
  // Pushes what the device's connection has not been given yet, at most kPushWindow unanswered
  // at a time (a service never floods a client with its whole backlog: the client reads its
  // incoming requests into a bounded queue), then "/api/v1/queue/empty" once the backlog is out.
  void pushMoreLocked(const UUID& aci, Device& device, std::vector<std::function<void()>>& after);
  void pushLocked(const UUID& aci, Device& device, Queued& q, std::vector<std::function<void()>>& after);
  void connectionChanged(const fakeservice::WSConnection& c, bool open);
};

// Installers of the service areas (one per file).
void installAccounts(TestNet::Impl& net);
void installKeys(TestNet::Impl& net);
void installMessages(TestNet::Impl& net);
void installCertificates(TestNet::Impl& net);
void installProvisioning(TestNet::Impl& net);
void installDiscovery(TestNet::Impl& net);
void installProfiles(TestNet::Impl& net);
void installGroups(TestNet::Impl& net);
// Opens the contact-discovery and gRPC listeners (after the chat listener).
void listenDiscovery(TestNet::Impl& net);
void installAttachments(TestNet::Impl& net);
// Opens the listeners of CDN 0, 2 and 3; stopAttachments closes them.
void listenAttachments(TestNet::Impl& net);
void stopAttachments(TestNet::Impl& net);
// The host of CDN 0 (also 1), 2 or 3.
std::string cdnHost(const TestNet::Impl& net, uint32_t n);
void installStorage(TestNet::Impl& net);
// Serves the storage host (the chat listener until the storage service has a listener of its own).
void listenStorage(TestNet::Impl& net);
// Adds the group server's requests to the storage host (the chat listener).
void listenGroups(TestNet::Impl& net);

// Whether a request may reach an account (none: no such account): an authenticated caller reaches
// any account (404 when it does not exist); an anonymous one needs the account's access key in
// "Unidentified-Access-Key" (or an account open to everybody), and never reaches a PNI or an
// unknown account (401). Called with mu held.
std::optional<WSReply> refuseAccess(const Call& call, const Account* target, bool toPNI);

// Helpers of the handlers.
WSReply reply(uint32_t status, std::optional<std::string> body = std::nullopt);
WSReply jsonReply(uint32_t status, const Json& body);
std::optional<Bytes> decodeBase64(const std::string& text);  // padding optional
std::string encodeBase64(ByteView b);
// A decimal number made of digits only, at most max.
std::optional<uint64_t> parseDecimal(const std::string& text, uint64_t max);
int64_t nowMs();
// The tag of an authenticated connection and back.
std::string callerTag(const Caller& c);
std::optional<Caller> callerFromTag(const std::string& tag);

}  // namespace brimsel::testnet
