// The test network: our own model of the Signal service on 127.0.0.1, with state, for the tests
// of the client against something that answers as the service does.
//
// One TestNet owns the test CA, the listening services and the state (accounts, devices, keys,
// message queues). Point a client at it with settings(): every host is one of its listeners, the
// only TLS root is its CA and the sealed-sender trust root is its own.
//
//   TestNet net;
//   auto alice = TestPeer::create(net);                 // an account whose primary device is a peer
//   auto bob = TestPeer::create(net);
//   // a linked device of bob that our client will run: keys made by bob's primary
//   auto linked = bob.value()->linkDevice({.registrationId = 1234, .password = "secret"});
//   ... store linked->identity keys, registration ids, linked->aciSignedPreKey ... in the client's store,
//   ... start the client with net.settings() and the user name linked->username()
//   alice.value()->send(bob.value()->aci(), textMessage("salut", ts));            // to every device of bob
//   alice.value()->send(bob.value()->aci(), textMessage("scellé", ts), {.sealed = true});
//   net.awaitDrained({bob.value()->aci(), linked->deviceId});  // the client acknowledged everything
//   auto got = alice.value()->receive();                // what others sent to alice, decrypted
//
// What the chat service answers (one file per area: testnet_accounts.cpp, testnet_keys.cpp,
// testnet_messages.cpp, testnet_certificates.cpp):
// - "/v1/websocket/": an upgrade with "Authorization: Basic ACI.device:password" (or "ACI:..." for
//   device 1) is the device's authenticated socket; a wrong user or password is refused with 401,
//   refuseConnections() refuses with any status; without the header the socket is anonymous.
// - "PUT /v1/messages/{serviceId}" with the device-list checks (409 missing/extra, 410 stale
//   registration ids), 404 for an unknown account, sealed sends admitted by the recipient's access
//   key ("Unidentified-Access-Key", derived from its profile key) and refused with 401 otherwise.
//   Each message lands in the device's queue; a connected device gets it pushed at once as
//   "PUT /api/v1/message", a device that connects gets its backlog then "PUT /api/v1/queue/empty".
//   An answer 200 removes the envelope; anything else (or no answer) leaves it, and it is pushed
//   again on the device's next connection.
// - "PUT /v1/messages/multi_recipient?ts=..": one sealed message cut per listed device (409/410
//   per recipient as a JSON array), admitted by the exclusive or of the recipients' access keys or
//   by a "Group-Send-Token" checked against exactly the listed recipients (401 otherwise); with a
//   token, unknown recipients are answered in "uuids404".
// - "PUT/GET /v2/keys?identity=aci|pni" (upload with signature checks, counts) and
//   "GET /v2/keys/{serviceId}/{device|*}" (bundles; a one-time key is handed out once).
// - "GET /v1/certificate/delivery[?includeE164=false]": sender certificates from the test trust root.
// - "PUT /v1/devices/capabilities", "GET /v1/devices", "DELETE /v1/devices/{id}".
//
// Profiles and CDN files (testnet_profiles.cpp): versioned encrypted profiles answered to access keys,
// expiring profile-key credentials from the network's zero-knowledge server (its public
// parameters in settings()), avatars and attachments served on CDN paths.
// The group server (testnet_groups.cpp): daily group auth credentials on the chat socket, and the
// encrypted group states on the storage host, "GET /v2/groups", "PUT /v2/groups/" and this
// network's "PATCH /v2/groups/" (the next whole state), with real checks of every presentation.
//
// Contact discovery and usernames (testnet_discovery.cpp):
// - "GET /v2/directory/auth": directory credentials for an authenticated device.
// - the contact-discovery host: "/v1/{measurement hex}/discovery" with those credentials as basic
//   authentication (401 otherwise); the enclave attests (its measurement: cdsiMeasurement(), in
//   settings()), does the handshake, answers a lookup first with a token, then, once the token is
//   acknowledged, with one entry per number (zero identities for a number without account).
//   setDiscovery() refuses connections, changes the attestation or the answer.
// - the gRPC host: the anonymous username lookup, answering from setUsername().
//
// The storage service (testnet_storage.cpp):
// - "GET /v1/storage/auth": storage credentials for an authenticated device.
// - on the storage host, with those credentials as basic authentication (401 otherwise):
//   "GET /v1/storage/manifest" (404 before the account's first write) and
//   "GET /v1/storage/manifest/version/{n}" (204 when n is the stored version), and
//   "PUT /v1/storage/read" with a ReadOperation (at most 2500 keys, content type
//   "application/x-protobuf"), answered with the StorageItems of the keys it holds.
//   writeStorage() is the primary device's write (see StorageWriter in storage_writer.h).
//
// A client in another process (to kill it between decryption and acknowledgement): environment()
// gives the BRIMSEL_SIGNAL_* variables that point it here; the network's state stays in this process.
//
// Test hooks: failNext() answers the next request on a path with a chosen status (428, 429, 500 ...);
// dropConnections()/closeConnections() end a device's sockets; queue()/awaitDrained()/awaitQueued()
// look at what a device has not acknowledged; enqueue() puts any envelope in a queue (a server
// delivery receipt, a malformed body ...).
//
// Adding a service area: write testnet_<area>.cpp with an install function that adds routes (and,
// for a socket path of its own, an upgrade decision) to the TestNet::Impl (testnet_internal.h), and
// list it in kAreas in testnet.cpp. Contact discovery, gRPC and the CDNs 0/2/3 have listeners
// of their own (testnet_attachments.cpp: upload forms, uploads, downloads); the storage host is
// the chat listener, which serves the storage area's HTTP paths.
#pragma once

#include <chrono>
#include <compare>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "fake_grpc.h"
#include "fake_service.h"
#include "sardeq/uuid.h"
#include "signalpb/Groups.pb.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/web/settings.h"

namespace brimsel::testnet {

using sardeq::UUID;

// The public half of a pre-key as the service keeps it: id, serialized public key, and signature
// by the identity key (empty for one-time EC pre-keys).
struct PublishedKey {
  uint32_t id = 0;
  Bytes publicKey;
  Bytes signature;
};

// The keys a device publishes for one of its identities (ACI or PNI).
struct IdentityKeys {
  std::optional<PublishedKey> signedPreKey;
  std::optional<PublishedKey> lastResortKyber;
  std::vector<PublishedKey> preKeys;       // one-time EC pre-keys
  std::vector<PublishedKey> kyberPreKeys;  // one-time Kyber pre-keys
};

struct DeviceSpec {
  uint32_t registrationId = 0;
  uint32_t pniRegistrationId = 0;
  std::string password;
  std::string name;  // as the service keeps it (base64 of the encrypted name)
  IdentityKeys aci, pni;
};

struct AccountSpec {
  std::optional<UUID> aci, pni;  // fresh random ones when absent
  std::string e164;              // a fresh number when empty
  Bytes aciIdentityKey;          // serialized identity public keys (33 bytes)
  Bytes pniIdentityKey;
  std::optional<Bytes> profileKey;  // 32 bytes: its access key admits sealed-sender sends
  bool unrestrictedUnidentifiedAccess = false;
  DeviceSpec primary;  // device 1
};

// How the contact-discovery service behaves from now on (the default: as the service does).
struct DiscoveryBehaviour {
  // Close every new connection with this code and reason before anything is sent (0: accept).
  int refuseCode = 0;
  std::string refuseReason;
  // The attestation's window (Unix ms); none: valid from an hour ago to an hour from now.
  std::optional<std::pair<uint64_t, uint64_t>> attestationWindow;
  // The attestation comes as a text message (its hex form).
  bool attestationAsText = false;
  // The entries of the answer as sent, in place of the real ones.
  std::optional<Bytes> triples;
  // Answer without a token first.
  bool noToken = false;
};

// One write of an account's primary device to the storage service.
struct StorageWrite {
  uint64_t version = 0;  // the new manifest's version
  Bytes manifest;        // the serialized StorageManifest, carrying that version
  std::vector<std::pair<Bytes, Bytes>> insert;  // raw identifier, encrypted record
  std::vector<Bytes> remove;                    // raw identifiers
};

// A request the storage host answered.
struct StorageRequest {
  std::string verb;
  std::string path;            // query included
  std::vector<Bytes> readKeys;  // the identifiers a read asked for
  uint32_t status = 0;
};

struct AccountIds {
  UUID aci, pni;
  std::string e164;
};

struct DeviceRef {
  UUID aci;
  uint32_t deviceId = 1;
  auto operator<=>(const DeviceRef&) const = default;
};

// Basic-auth credentials: the user is the ACI text, a dot and the device number ("ACI" alone is
// device 1).
struct Credentials {
  std::string username;
  std::string password;
};

// One envelope of a device's queue, not yet acknowledged.
struct QueuedEnvelope {
  std::string guid;  // the envelope's server GUID
  signalservice::Envelope envelope;
  bool pushed = false;  // pushed on the device's current connection
};

// A request the service answered.
struct SeenRequest {
  std::string verb;
  std::string path;  // query included
  std::optional<DeviceRef> caller;
  uint32_t status = 0;
};

// A profile as its owner stores it at one version of its profile key: the encrypted fields (each a
// nonce, the AES-256-GCM ciphertext and its tag), the key's commitment, and the avatar's CDN 0 path.
struct VersionedProfile {
  std::string version;  // 64 characters, derived from the profile key and the ACI
  Bytes commitment;     // 97 bytes
  Bytes name, about, aboutEmoji;
  std::string avatar;  // empty: no avatar
};

// What a person writes into a profile.
struct PlainProfile {
  std::string givenName, familyName, about, aboutEmoji;
  Bytes avatar;  // the picture's bytes; empty: none
};

// A server delivery receipt (envelope type 5) for the message of `timestamp`, from a device.
signalservice::Envelope serverDeliveryReceipt(const UUID& from, uint32_t fromDevice, uint64_t timestamp);

// The access key that admits sealed-sender sends to an account: the first 16 bytes of the
// AES-256-GCM encryption of 16 zero bytes under the profile key with a zero nonce.
Result<Bytes> deriveAccessKey(ByteView profileKey);

class TestNet {
 public:
  TestNet();
  ~TestNet();
  TestNet(const TestNet&) = delete;
  TestNet& operator=(const TestNet&) = delete;

  // Settings that point every service at this network and trust only its CA and trust root.
  talvex::web::ServiceSettings settings() const;
  // The same as BRIMSEL_SIGNAL_* variables for a client in another process; the CA certificate is
  // written (PEM) into dir.
  Result<std::map<std::string, std::string>> environment(const std::filesystem::path& dir) const;
  // The sealed-sender trust root (33-byte public key).
  const Bytes& trustRoot() const;
  fakeservice::FakeService& chat();

  // Accounts and devices, made directly in the state.
  Result<AccountIds> createAccount(AccountSpec spec);
  // A further device of an account: its number (2, 3 ...).
  Result<uint32_t> addDevice(const UUID& aci, DeviceSpec spec);
  // Removes a device, its keys and its queue, and ends its connections.
  Error removeDevice(DeviceRef device);
  std::vector<uint32_t> devices(const UUID& aci) const;
  std::optional<AccountIds> account(const UUID& aciOrPni) const;
  std::map<std::string, bool> capabilities(DeviceRef device) const;
  // Keys the service holds for a device: one-time EC (kyber false) or one-time Kyber pre-keys.
  size_t preKeyCount(DeviceRef device, bool pni, bool kyber) const;
  std::optional<PublishedKey> signedPreKey(DeviceRef device, bool pni) const;
  std::optional<PublishedKey> lastResortKyber(DeviceRef device, bool pni) const;
  void setProfileKey(const UUID& aci, std::optional<Bytes> profileKey);

  // A request answered in process, as the chat service answers it on a socket: with credentials
  // as on the authenticated socket (a wrong password is 401), without as on the anonymous one.
  fakeservice::WSReply call(const std::optional<Credentials>& auth, const std::string& verb, const std::string& path,
                            const std::vector<std::string>& headers = {},
                            std::optional<std::string> body = std::nullopt);

  // Queues: any envelope (server GUID and timestamp filled when absent) for a device.
  Error enqueue(DeviceRef to, signalservice::Envelope envelope);
  std::vector<QueuedEnvelope> queue(DeviceRef device) const;
  // Takes the whole queue as acknowledged (peers that read in process).
  std::vector<QueuedEnvelope> takeQueue(DeviceRef device);
  // Waits (real time, at most `limit`) until the queue is empty / holds at least n envelopes.
  bool awaitDrained(DeviceRef device, std::chrono::milliseconds limit = std::chrono::seconds(120));
  bool awaitQueued(DeviceRef device, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Envelopes of a device acknowledged with 200 so far.
  size_t acknowledged(DeviceRef device) const;
  bool awaitAcknowledged(DeviceRef device, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(120));

  // Connections.
  bool connected(DeviceRef device) const;  // has an authenticated socket open
  bool awaitConnected(DeviceRef device, std::chrono::milliseconds limit = std::chrono::seconds(120));
  bool awaitDisconnected(DeviceRef device, std::chrono::milliseconds limit = std::chrono::seconds(120));
  void dropConnections(DeviceRef device);
  void closeConnections(DeviceRef device, int code, std::string reason);
  void dropAllConnections();
  // Alerts the service adds ("X-Signal-Alert", comma-separated) to the answer of each accepted
  // upgrade of an account's authenticated sockets, such as "idle-primary-device".
  void setAlerts(const UUID& aci, std::vector<std::string> alerts);
  // Refuses the device's next upgrades with this status (0 accepts again).
  void refuseConnections(DeviceRef device, uint32_t status);
  // A device whose queue a test reads in process (a TestPeer) gets online-only messages (typing
  // notices) as a connected device does.
  void setReadInProcess(DeviceRef device, bool on);

  // The next request whose verb matches (empty: any) and whose path (query included) starts with
  // pathPrefix is answered with this status, headers and body instead of being handled.
  void failNext(std::string verb, std::string pathPrefix, uint32_t status, std::vector<std::string> headers = {},
                std::string body = {});
  // The next such request gets no answer at all: its caller keeps waiting (a send cut off by the
  // end of the program).
  void leaveUnanswered(std::string verb, std::string pathPrefix);
  // How long issued sender certificates live (default 7 days).
  void setCertificateLifetime(std::chrono::milliseconds lifetime);
  std::vector<SeenRequest> requests() const;

  // Zero-knowledge groups: the service's public parameters (673 bytes, in settings()), and group
  // send endorsements for a group's member ciphertexts (65 bytes each, in order) expiring at
  // `expiration` (Unix seconds, a whole day); the tokens made from them admit multi-recipient sends.
  Bytes serverPublicParams() const;
  Result<Bytes> issueGroupSendEndorsements(const std::vector<Bytes>& memberCiphertexts, uint64_t expiration) const;

  // Contact discovery and usernames.
  const Bytes& cdsiMeasurement() const;
  void setDiscovery(DiscoveryBehaviour behaviour);
  fakeservice::FakeService& discovery();
  // Lookups the enclave answered: the numbers of each request, in order.
  std::vector<std::vector<uint64_t>> discoveryLookups() const;
  // Token acknowledgements the enclave received.
  size_t discoveryTokenAcks() const;
  // The username of an account (its ACI answers the lookup of the username's hash).
  Error setUsername(const UUID& aci, const std::string& username);
  fakeservice::FakeGRPCService& grpc();

  // Attachments (testnet_attachments.cpp). The CDN the upload forms name from now on (3: one
  // resumable-upload request; 2 or 0: allocate, then put), and whether their locations name a
  // host that is not one of the service's (the same listener under the name "localhost").
  void setUploadCdn(uint32_t cdn, bool foreignHost = false);
  // The next upload step (resumable POST, allocation or put) is answered with this status.
  void failNextUpload(uint32_t status);
  // A blob served by a CDN at "/attachments/<key or id>"; what an upload left there.
  void putAttachment(uint32_t cdn, const std::string& keyOrId, std::string blob);
  std::optional<std::string> attachment(uint32_t cdn, const std::string& keyOrId) const;
  // The next download of that blob gets this answer (a status, or with cutAfter the blob cut
  // short; a 2xx answer without a body serves the stored blob).
  void failNextDownload(uint32_t cdn, const std::string& keyOrId, fakeservice::HTTPReply answer);
  // The listener of CDN 0 (also 1), 2 or 3, to look at the requests it got.
  fakeservice::FakeService& cdn(uint32_t number);
  // The storage service: a write replaces the manifest (its version must be above the stored one),
  // stores the inserted items and drops the removed ones.
  Error writeStorage(const UUID& aci, StorageWrite write);
  std::vector<StorageRequest> storageRequests() const;
  // Profiles and CDN files (testnet_profiles.cpp). "GET /v1/profile/{aci}/{version}[/{credential
  // request}]" answers with the profile stored at that version (404 without one), to the owner's
  // access key or an authenticated device (401 otherwise), with an expiring profile-key credential
  // when a request is given. Avatars and other CDN files are served to GET.
  Error setVersionedProfile(const UUID& aci, VersionedProfile profile);
  // Encrypts a profile under the account's profile key as its owner does, stores it at the key's
  // version and puts the encrypted avatar on CDN 0.
  Error publishProfile(const UUID& aci, ByteView profileKey, const PlainProfile& profile);
  // A file served to GET on a CDN (0 to 3) at a path.
  void putCDNFile(uint32_t cdn, const std::string& path, ByteView content);
  // Profile requests answered so far for an account (any version).
  size_t profileRequests(const UUID& aci) const;
  // Groups (testnet_groups.cpp): a request to the group server in process (as on the storage host, with its
  // "Authorization" value), an expiring profile key credential as the profile service issues it
  // for a request of `aci` whose profile stores `commitment`, and the stored state of a group.
  fakeservice::HTTPReply groupRequest(const std::string& method, const std::string& path,
                                      const std::string& authorization, const std::string& body);
  Result<Bytes> issueProfileKeyCredential(ByteView request, const UUID& aci, ByteView commitment);
  std::optional<signalgroups::Group> groupState(ByteView publicParams) const;
  // Replaces the stored state of a known group as is, without any check: what a member whose
  // change passed the server's checks could leave there. False for an unknown group.
  bool replaceGroupState(ByteView publicParams, const signalgroups::Group& state);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimsel::testnet
