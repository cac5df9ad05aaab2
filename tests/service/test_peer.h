// A test peer: the primary device of another account of the test network, built on the protocol
// binding (pkg/sardeq) with in-memory stores. It publishes its keys, starts sessions from the
// service's bundles, sends to every device of an account (unsealed or sealed, one-to-one or with
// sender keys), and reads and decrypts what is queued for it. It talks to its TestNet in process
// (TestNet::call, takeQueue), through the same handlers as a socket.
//
// It also makes linked devices of its account: the keys a linked device gets from its primary
// (identity key pairs, profile key) and the pre-keys the device publishes when it is linked, so
// that a test can store them as a device of our own client and run the client as that device.
//
// One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "sardeq/sealedsender.h"
#include "sardeq/serviceid.h"
#include "signalpb/SignalService.pb.h"
#include "testnet.h"

namespace brimsel::testnet {

// ---- contents as the client builds and reads them ------------------------------------------------

signalservice::Content textMessage(const std::string& text, uint64_t timestamp);
signalservice::Content receiptMessage(signalservice::ReceiptMessage::Type type, std::vector<uint64_t> timestamps);
signalservice::Content typingMessage(signalservice::TypingMessage::Action action, uint64_t timestamp,
                                     std::optional<Bytes> groupId = std::nullopt);
signalservice::Content editMessage(uint64_t targetTimestamp, const std::string& text, uint64_t timestamp);
signalservice::Content callOffer(uint64_t callId, Bytes opaque);
// The padding of every content before encryption: the encoded content, 0x80, then zero bytes up to
// the next multiple of 160 above its length.
Bytes padContent(ByteView encoded);
// The content again: everything before the last 0x80 that only zero bytes follow.
Result<Bytes> unpadContent(ByteView padded);

// ---- the peer ------------------------------------------------------------------------------------

struct PeerOptions {
  std::optional<Bytes> profileKey;  // random when absent
  std::string e164;                 // a fresh one when empty
  bool unrestrictedUnidentifiedAccess = false;
  size_t oneTimeKeys = 10;  // one-time EC and Kyber pre-keys published at the start
  // An account made elsewhere (the phone that links devices): its identifiers, serialized identity
  // key pairs, password and registration ids. Fresh ones when absent.
  std::optional<UUID> aci, pni;
  std::optional<Bytes> aciIdentityKeyPair, pniIdentityKeyPair;
  std::string password;
  uint32_t registrationId = 0, pniRegistrationId = 0;
};

struct LinkOptions {
  uint32_t registrationId = 0;     // random when 0
  uint32_t pniRegistrationId = 0;  // random when 0
  std::string password;            // random when empty
  std::string name;
  uint32_t signedPreKeyId = 1;
  uint32_t lastResortKyberId = 1;
};

// A linked device of the peer's account: everything its store needs.
struct LinkedDevice {
  uint32_t deviceId = 0;
  UUID aci, pni;
  std::string e164;
  std::string password;
  uint32_t registrationId = 0, pniRegistrationId = 0;
  Bytes aciIdentityKeyPair, pniIdentityKeyPair;  // serialized identity key pairs of the account
  Bytes aciSignedPreKey, pniSignedPreKey;        // serialized signed pre-key records
  Bytes aciLastResortKyber, pniLastResortKyber;  // serialized Kyber pre-key records
  Bytes profileKey;                              // the account's

  DeviceRef ref() const { return DeviceRef{aci, deviceId}; }
  std::string username() const { return aci.String() + "." + std::to_string(deviceId); }
  Credentials credentials() const { return Credentials{username(), password}; }
};

struct SendOptions {
  bool sealed = false;
  std::optional<Bytes> accessKey;  // sealed: the recipient's, derived from its learned profile key when absent
  bool online = false;
  std::optional<bool> urgent;       // by the content's kind when absent
  uint64_t timestamp = 0;           // from the content when 0
  bool repair = true;               // fetch bundles and retry on 409/410, as the client does
  std::optional<sardeq::UnidentifiedSenderMessageContentHint> hint;  // by the content's kind when absent
  bool corrupt = false;  // unsealed one-to-one: each ciphertext damaged so that it cannot be decrypted
};

struct SendOutcome {
  uint32_t status = 0;  // the service's answer to the last attempt
  std::string body;
  std::vector<uint32_t> devices;  // devices the last attempt went to
  uint64_t timestamp = 0;
};

struct Received {
  signalservice::Envelope envelope;
  UUID sender;
  uint32_t senderDevice = 0;
  bool sealed = false;
  bool toPNI = false;            // sent to the peer's PNI (read with its PNI identity)
  std::optional<Bytes> groupId;  // of a sealed sender-key message or sealed retry request
  std::optional<signalservice::Content> content;  // none for a server delivery receipt
};

// ---- attachments as another Signal client makes and opens them ------------------------------------
// (test_peer_attachments.cpp: straight OpenSSL calls, no code of the client)

// The blob of a plaintext: zeros up to the padded size, AES-256-CBC with PKCS#7 under the first
// half of the 64-byte key and a random IV, then the HMAC-SHA256 of IV and ciphertext under the
// second half; and its SHA-256 digest.
struct PeerBlob {
  Bytes blob;
  Bytes digest;
};
PeerBlob encryptAttachmentApart(ByteView key, ByteView plaintext);
// The size an n-byte plaintext is padded to: max(541, floor(1.05^ceil(log_1.05 n))).
uint64_t paddedSizeApart(uint64_t n);
// Encrypts the plaintext under a fresh key and puts it on a CDN under a fresh key; the pointer
// as a peer's message carries it (CDN key and number, key, digest, size, content type).
Result<signalservice::AttachmentPointer> uploadAttachmentApart(TestNet& net, ByteView plaintext,
                                                               const std::string& contentType, uint32_t cdn = 3);
// Fetches the pointer's blob from its CDN and opens it: digest, MAC, decryption, size.
Result<Bytes> downloadAttachmentApart(TestNet& net, const signalservice::AttachmentPointer& pointer);

class TestPeer {
 public:
  static Result<std::unique_ptr<TestPeer>> create(TestNet& net, PeerOptions opts = {});
  // A linked device of another peer's account, run as a peer of its own: it reads and decrypts
  // its own queue with the keys its primary made for it, and sends as that device.
  static Result<std::unique_ptr<TestPeer>> openLinked(TestNet& net, const LinkedDevice& device);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  const UUID& aci() const;
  const UUID& pni() const;
  const std::string& e164() const;
  const Bytes& profileKey() const;
  Bytes accessKey() const;
  DeviceRef device() const;
  Credentials credentials() const;
  Bytes aciIdentityKey() const;  // serialized public keys
  Bytes pniIdentityKey() const;

  // A new linked device of this account, published on the service.
  Result<LinkedDevice> linkDevice(LinkOptions opts = {});
  // Publishes `count` fresh one-time EC and Kyber pre-keys of the ACI identity (replacing those
  // the service holds).
  Error uploadPreKeys(size_t count);

  // The profile key of an account, as a client learns it from that account's messages: sealed
  // sends to it use its access key.
  void learnProfileKey(const UUID& aci, Bytes profileKey);
  // Forgets the sessions with an account (the next send fetches its bundles again).
  void forgetSessions(const UUID& aci);

  // Sends a content to every device of an account (the own account: every other device).
  Result<SendOutcome> send(const UUID& to, signalservice::Content content, SendOptions opts = {});
  // The same to any service id: to a PNI (never sealed), with sessions kept in the ACI stores.
  Result<SendOutcome> send(const sardeq::ServiceID& to, signalservice::Content content, SendOptions opts = {});
  // The sender-key distribution message of this peer for a distribution id (made at the first call).
  Result<Bytes> senderKeyDistribution(const UUID& distributionId);
  // A content encrypted with the peer's sender key, sealed for every device of `to`.
  Result<SendOutcome> sendGroup(const UUID& to, const UUID& distributionId, const Bytes& groupId,
                                signalservice::Content content, SendOptions opts = {});

  // The same content sealed once for every device of several accounts: one multi-recipient send,
  // admitted by the recipients' combined access key (their learned profile keys).
  Result<SendOutcome> sendMultiRecipient(const std::vector<UUID>& to, const UUID& distributionId,
                                         const Bytes& groupId, signalservice::Content content, SendOptions opts = {});

  // Asks an account's devices to send a message again: a decryption-error message about the
  // original ciphertext (its bytes, type, timestamp and the device that sent it), as plaintext
  // content (envelope type 8), or sealed when opts.sealed (naming the group of the failed message
  // when groupId is given).
  Result<SendOutcome> sendRetryRequest(const UUID& to, ByteView originalCiphertext,
                                       sardeq::CiphertextMessageType originalType, uint64_t originalTimestamp,
                                       uint32_t originalSenderDevice, SendOptions opts = {},
                                       std::optional<Bytes> groupId = std::nullopt);

  // Answers a received retry request (a content with a decryption-error message) as a client does:
  // the session the requester could not use is dropped, and the content this peer sent it with the
  // requested timestamp is sent again one-to-one with that timestamp (a message sent with the
  // sender key together with its distribution message, sealed ones naming the group). None when
  // the request names another device or nothing was sent with that timestamp.
  Result<std::optional<SendOutcome>> answerRetryRequest(const Received& request, SendOptions opts = {});

  // Takes what is queued for this peer (as acknowledged) and decrypts it.
  Result<std::vector<Received>> receive();

  struct Impl;

 private:
  explicit TestPeer(std::unique_ptr<Impl> impl);
  Result<SendOutcome> sendOneToOne(const sardeq::ServiceID& to, signalservice::Content content, SendOptions opts,
                                   const std::optional<Bytes>& groupId);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimsel::testnet
