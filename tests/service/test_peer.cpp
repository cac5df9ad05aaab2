/*
 * Plays a second client against TestNet, in process. TestPeer's Impl is itself every sardeq key
 * store, keeping sessions, identities, pre-keys and sender keys in maps, so the library's encrypt
 * and decrypt calls read and write this peer's state. create registers an account and uploads its
 * keys. A send pads a Content and encrypts it for each known device of the recipient through
 * sendWith, then PUTs it; with repair on, it fixes the device list and tries again. receive takes
 * the device's queue from TestNet and opens each envelope. Sent contents are kept by recipient and
 * timestamp so that answerRetryRequest can send them again. asPni picks the ACI or PNI stores, and
 * open sets it back to ACI when it returns.
 */
#include "test_peer.h"

#include <array>
#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "sardeq/groupcipher.h"
#include "sardeq/identitykeystore.h"
#include "sardeq/kyberprekey.h"
#include "sardeq/kyberprekeystore.h"
#include "sardeq/prekey.h"
#include "sardeq/prekeystore.h"
#include "sardeq/senderkeystore.h"
#include "sardeq/sessioncipher.h"
#include "sardeq/sessionstore.h"
#include "sardeq/signedprekey.h"
#include "sardeq/signedprekeystore.h"

namespace brimsel::testnet {

using Json = nlohmann::json;
using namespace sardeq;

// ---- contents ------------------------------------------------------------------------------------

signalservice::Content textMessage(const std::string& text, uint64_t timestamp) {
  signalservice::Content c;
  c.mutable_datamessage()->set_body(text);
  c.mutable_datamessage()->set_timestamp(timestamp);
  return c;
}

signalservice::Content receiptMessage(signalservice::ReceiptMessage::Type type, std::vector<uint64_t> timestamps) {
  signalservice::Content c;
  c.mutable_receiptmessage()->set_type(type);
  for (uint64_t t : timestamps) c.mutable_receiptmessage()->add_timestamp(t);
  return c;
}

signalservice::Content typingMessage(signalservice::TypingMessage::Action action, uint64_t timestamp,
                                     std::optional<Bytes> groupId) {
  signalservice::Content c;
  c.mutable_typingmessage()->set_action(action);
  c.mutable_typingmessage()->set_timestamp(timestamp);
  if (groupId) c.mutable_typingmessage()->set_groupid(std::string(groupId->begin(), groupId->end()));
  return c;
}

// The edit carries a whole data message with its own timestamp; targetTimestamp names the message
// being edited.
signalservice::Content editMessage(uint64_t targetTimestamp, const std::string& text, uint64_t timestamp) {
  signalservice::Content c;
  c.mutable_editmessage()->set_targetsenttimestamp(targetTimestamp);
  c.mutable_editmessage()->mutable_datamessage()->set_body(text);
  c.mutable_editmessage()->mutable_datamessage()->set_timestamp(timestamp);
  return c;
}

// Always an audio-call offer; opaque is passed through unchanged.
signalservice::Content callOffer(uint64_t callId, Bytes opaque) {
  signalservice::Content c;
  auto* offer = c.mutable_callmessage()->mutable_offer();
  offer->set_id(callId);
  offer->set_type(signalservice::CallMessage::Offer::OFFER_AUDIO_CALL);
  offer->set_opaque(std::string(opaque.begin(), opaque.end()));
  return c;
}

// Pads to a multiple of 160 after a 0x80 marker. 200 bytes give (200+1+159)/160*160 = 320: the
// content, 0x80, then 119 zeros. 159 bytes fill exactly 160, while 160 bytes need 320 because the
// marker always takes a byte.
Bytes padContent(ByteView encoded) {
  const size_t padded = (encoded.size() + 1 + 159) / 160 * 160;
  Bytes out(encoded.begin(), encoded.end());
  out.push_back(0x80);
  out.resize(padded, 0);
  return out;
}

// Trailing zeros are stripped up to the marker, so zeros at the end of the content itself survive.
// Empty or all-zero input, or a last non-zero byte other than 0x80, is an error.
Result<Bytes> unpadContent(ByteView padded) {
  size_t i = padded.size();
  while (i > 0 && padded[i - 1] == 0) --i;
  if (i == 0 || padded[i - 1] != 0x80) return std::unexpected(newError("invalid content padding"));
  return Bytes(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(i - 1));
}

namespace {

// Turns a lookup that answers nothing into an error naming `what`, so callers can TRY a value that
// must exist.
template <class T>
Result<T> orError(Result<std::optional<T>> r, const char* what) {
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(newError("{}: none", what));
  return std::move(**r);
}

// rng() % 16380 is 0 to 16379, so ids run from 1 to 16380 and are never 0. The create and link
// paths treat 0 as "not given".
uint32_t randomRegistrationId() {
  static std::mt19937 rng{std::random_device{}()};
  return 1 + rng() % 16380;
}

// 16 random bytes hex-encoded give a 32-character password.
std::string randomPassword() {
  std::random_device rd;
  Bytes b(16);
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  return hexEncode(b);
}

uint64_t nowMillis() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Session and sender-key maps are keyed by "name.device". A missing name becomes "?" and a missing
// device becomes 0.
std::string keyOf(const Address& a) {
  auto name = a.Name();
  auto dev = a.DeviceID();
  return (name ? *name : "?") + "." + std::to_string(dev ? *dev : 0);
}

// A signed pre-key and a Kyber pre-key signed with an identity pair: the records, and their public halves.
struct SignedKeys {
  Bytes signedRecord, kyberRecord;
  PublishedKey signedKey, kyberKey;
};

// Signs the serialized Kyber public key with the identity's private key. The full record is
// written to *record for the local store, and the returned id, public bytes and signature are what
// gets uploaded.
Result<PublishedKey> publishKyber(uint32_t id, const IdentityKeyPair& identity, Bytes* record) {
  auto pair = TRY(KyberKeyPairGenerate());
  auto pub = TRY(pair.GetPublicKey());
  Bytes pubBytes = TRY(pub.Serialize());
  Bytes sig = TRY(identity.GetPrivateKey().Sign(pubBytes));
  auto rec = TRY(NewKyberPreKeyRecord(id, std::chrono::system_clock::now(), pair, sig));
  *record = TRY(rec.Serialize());
  return PublishedKey{id, std::move(pubBytes), std::move(sig)};
}

// Both keys are signed by the same identity pair: the signed EC pre-key gets signedId and the
// Kyber key gets kyberId.
Result<SignedKeys> makeSignedKeys(uint32_t signedId, uint32_t kyberId, const IdentityKeyPair& identity) {
  SignedKeys out;
  auto priv = TRY(GeneratePrivateKey());
  auto pub = TRY(orError(priv.GetPublicKey(), "signed pre-key public key"));
  Bytes pubBytes = TRY(pub.Serialize());
  Bytes sig = TRY(identity.GetPrivateKey().Sign(pubBytes));
  auto rec = TRY(NewSignedPreKeyRecordFromPrivateKey(signedId, std::chrono::system_clock::now(), priv, sig));
  out.signedRecord = TRY(rec.Serialize());
  out.signedKey = PublishedKey{signedId, std::move(pubBytes), std::move(sig)};
  out.kyberKey = TRY(publishKyber(kyberId, identity, &out.kyberRecord));
  return out;
}

// One-time EC pre-keys have no signature, so the field is left out for them.
Json keyJson(const PublishedKey& k) {
  Json j = {{"keyId", k.id}, {"publicKey", base64Encode(k.publicKey)}};
  if (!k.signature.empty()) j["signature"] = base64Encode(k.signature);
  return j;
}

}  // namespace

// ---- the peer's stores ---------------------------------------------------------------------------

struct TestPeer::Impl : IdentityKeyStore,
                        SessionStore,
                        PreKeyStore,
                        SignedPreKeyStore,
                        KyberPreKeyStore,
                        SenderKeyStore {
  // Not owned: the TestNet must outlive the peer.
  TestNet* net = nullptr;
  AccountIds ids;
  Bytes profile;
  std::string password;
  uint32_t registration = 0, pniRegistration = 0;
  // 1 for the primary device that create registers; openLinked takes the linked device's id.
  uint32_t deviceId = 1;
  std::shared_ptr<const IdentityKeyPair> aciPair, pniPair;
  std::unique_ptr<TrustRoots> roots;

  // The stores of the local identity in use: ACI (0) or, while reading what was sent to the PNI, PNI (1).
  int asPni = 0;
  // Index 0 holds the ACI sessions and index 1 the PNI sessions; every store method indexes by
  // asPni.
  std::array<std::map<std::string, Bytes>, 2> sessions;
  // Keyed "name.device/distribution id" and shared by both identities, like identities below.
  std::map<std::string, Bytes> senderKeys;
  std::map<ServiceID, Bytes> identities;
  // Pre-key records split by identity in the same way as sessions.
  std::array<std::map<uint32_t, Bytes>, 2> preKeys, signedPreKeys, kyberPreKeys;
  std::map<UUID, Bytes> profileKeys;  // learned
  // The devices sendWith encrypts to. fetchBundles fills it, open adds senders of one-to-one ACI
  // messages, and dropSession removes entries.
  std::map<ServiceID, std::set<uint32_t>> devicesOf;  // devices with an ACI session, by recipient
  // Fetched once by senderCertificate and reused by every later sealed send.
  std::optional<Bytes> certificate;  // sealed-sender certificate, serialized
  // Kyber one-time ids start at 2 because id 1 is the last-resort key that MarkKyberPreKeyUsed
  // keeps.
  uint32_t nextPreKeyId = 1, nextKyberId = 2;
  // What was sent one-to-one, by recipient and timestamp: the answers to retry requests.
  std::map<std::pair<UUID, uint64_t>, signalservice::Content> sent;
  // What was sent with the sender key, by recipient and timestamp: its distribution id and group.
  struct SenderKeySend {
    UUID distributionId;
    Bytes groupId;
  };
  // A group send is resent one-to-one with a sender-key distribution message; this map gives the
  // key and group for that resend.
  std::map<std::pair<UUID, uint64_t>, SenderKeySend> sentWithSenderKey;

  // The username is "<aci>.<device id>".
  Credentials creds() const { return Credentials{ids.aci.String() + "." + std::to_string(deviceId), password}; }
  Result<Address> own() const { return NewACIServiceID(ids.aci).Address(deviceId); }

  // IdentityKeyStore
  Result<std::optional<IdentityKey>> GetIdentityKey(const Context&, const ServiceID& s) override {
    auto it = identities.find(s);
    if (it == identities.end()) return std::optional<IdentityKey>();
    auto k = TRY(DeserializeIdentityKey(it->second));
    return std::optional<IdentityKey>(std::move(k));
  }
  Result<std::shared_ptr<const IdentityKeyPair>> GetIdentityKeyPair(const Context&) override { return asPni ? pniPair : aciPair; }
  Result<uint32_t> GetLocalRegistrationID(const Context&) override { return asPni ? pniRegistration : registration; }
  // Any identity is accepted, so a changed identity key never stops a test send or receive.
  Result<bool> IsTrustedIdentity(const Context&, const ServiceID&, const IdentityKey&, SignalDirection) override {
    return true;
  }
  // Answers true only when a different key replaced a stored one. A first save, or saving the same
  // key again, answers false.
  Result<bool> SaveIdentityKey(const Context&, const ServiceID& s, const IdentityKey& k) override {
    Bytes b = TRY(k.Serialize());
    auto it = identities.find(s);
    const bool replaced = it != identities.end() && it->second != b;
    identities[s] = std::move(b);
    return replaced;
  }
  // SessionStore
  Result<std::optional<SessionRecord>> LoadSession(const Context&, const Address& a) override {
    // The store picked by asPni, so PNI sessions are only seen while open handles a message sent
    // to the PNI.
    auto it = sessions[asPni].find(keyOf(a));
    if (it == sessions[asPni].end()) return std::optional<SessionRecord>();
    auto r = TRY(DeserializeSessionRecord(it->second));
    return std::optional<SessionRecord>(std::move(r));
  }
  Error StoreSession(const Context&, const Address& a, const SessionRecord& r) override {
    auto b = r.Serialize();
    if (!b) return b.error();
    sessions[asPni][keyOf(a)] = std::move(*b);
    return {};
  }
  // PreKeyStore
  Result<std::optional<PreKeyRecord>> LoadPreKey(const Context&, uint32_t id) override {
    auto it = preKeys[asPni].find(id);
    if (it == preKeys[asPni].end()) return std::optional<PreKeyRecord>();
    auto r = TRY(DeserializePreKeyRecord(it->second));
    return std::optional<PreKeyRecord>(std::move(r));
  }
  Error RemovePreKey(const Context&, uint32_t id) override {
    preKeys[asPni].erase(id);
    return {};
  }
  Error StorePreKey(const Context&, uint32_t id, const PreKeyRecord& r) override {
    auto b = r.Serialize();
    if (!b) return b.error();
    preKeys[asPni][id] = std::move(*b);
    return {};
  }
  // SignedPreKeyStore
  Result<std::optional<SignedPreKeyRecord>> LoadSignedPreKey(const Context&, uint32_t id) override {
    auto it = signedPreKeys[asPni].find(id);
    if (it == signedPreKeys[asPni].end()) return std::optional<SignedPreKeyRecord>();
    auto r = TRY(DeserializeSignedPreKeyRecord(it->second));
    return std::optional<SignedPreKeyRecord>(std::move(r));
  }
  Error StoreSignedPreKey(const Context&, uint32_t id, const SignedPreKeyRecord& r) override {
    auto b = r.Serialize();
    if (!b) return b.error();
    signedPreKeys[asPni][id] = std::move(*b);
    return {};
  }
  // KyberPreKeyStore
  Result<std::optional<KyberPreKeyRecord>> LoadKyberPreKey(const Context&, uint32_t id) override {
    auto it = kyberPreKeys[asPni].find(id);
    if (it == kyberPreKeys[asPni].end()) return std::optional<KyberPreKeyRecord>();
    auto r = TRY(DeserializeKyberPreKeyRecord(it->second));
    return std::optional<KyberPreKeyRecord>(std::move(r));
  }
  Error MarkKyberPreKeyUsed(const Context&, uint32_t id) override {
    // Used one-time Kyber keys are deleted; the last-resort key with id 1 stays usable for every
    // later session.
    if (id != 1) kyberPreKeys[asPni].erase(id);  // the last-resort key (id 1) stays
    return {};
  }
  Error StoreKyberPreKey(const Context&, uint32_t id, const KyberPreKeyRecord& r) override {
    auto b = r.Serialize();
    if (!b) return b.error();
    kyberPreKeys[asPni][id] = std::move(*b);
    return {};
  }
  // SenderKeyStore
  Result<std::optional<SenderKeyRecord>> LoadSenderKey(const Context&, const Address& sender,
                                                       const UUID& distributionId) override {
    // Sender keys are found by sender address and distribution id together, so one sender can have
    // several distributions.
    auto it = senderKeys.find(keyOf(sender) + "/" + distributionId.String());
    if (it == senderKeys.end()) return std::optional<SenderKeyRecord>();
    auto r = TRY(DeserializeSenderKeyRecord(it->second));
    return std::optional<SenderKeyRecord>(std::move(r));
  }
  Error StoreSenderKey(const Context&, const Address& sender, const UUID& distributionId,
                       const SenderKeyRecord& r) override {
    auto b = r.Serialize();
    if (!b) return b.error();
    senderKeys[keyOf(sender) + "/" + distributionId.String()] = std::move(*b);
    return {};
  }

  // A request to the service as this device (credentials) or anonymously.
  fakeservice::WSReply request(bool authed, const std::string& verb, const std::string& path,
                               std::vector<std::string> headers = {}, std::optional<std::string> body = std::nullopt) {
    // A body is always marked as JSON. Anonymous calls pass no credentials, and sealed sends add
    // their access-key header themselves.
    if (body) headers.push_back("content-type:application/json");
    return net->call(authed ? std::optional<Credentials>(creds()) : std::nullopt, verb, path, headers, body);
  }

  // Fetches the bundles of an account's devices (all: device 0) and starts sessions with them.
  Error fetchBundles(const ServiceID& to, uint32_t device) {
    // Device 0 becomes "*", asking for every device of the account; pq=true asks for Kyber
    // pre-keys as well.
    const std::string path =
        "/v2/keys/" + to.String() + "/" + (device == 0 ? std::string("*") : std::to_string(device)) + "?pq=true";
    auto r = request(true, "GET", path);
    if (r.status != 200 || !r.body) return newError("bundle fetch answered {}", r.status);
    Json body = Json::parse(*r.body, nullptr, false);
    if (!body.is_object()) return newError("bundle answer is not JSON");
    auto idBytes = base64Decode(body["identityKey"].get<std::string>());
    if (!idBytes) return idBytes.error();
    auto identity = DeserializeIdentityKey(*idBytes);
    if (!identity) return identity.error();
    auto self = own();
    if (!self) return self.error();
    const Context ctx = Context::background();
    // Each device entry builds a bundle and starts a session. An error on any device returns at
    // once, with the devices before it already recorded.
    for (const auto& d : body["devices"]) {
      const uint32_t id = d["deviceId"].get<uint32_t>();
      // Fetching the peer's own account skips the sending device, so a send to oneself reaches
      // only the other devices.
      if (to == NewACIServiceID(ids.aci) && id == deviceId) continue;  // not to the device sending
      auto decodeKey = [](const Json& j) -> Result<std::optional<PublicKey>> {
        Bytes b = TRY(base64Decode(j["publicKey"].get<std::string>()));
        return DeserializePublicKey(b);
      };
      std::optional<PublicKey> preKey;
      // NoKeyID marks a bundle without a one-time pre-key (or without a Kyber key below).
      uint32_t preKeyId = NoKeyID;
      if (d.contains("preKey")) {
        auto k = decodeKey(d["preKey"]);
        if (!k) return k.error();
        preKey = std::move(*k);
        preKeyId = d["preKey"]["keyId"].get<uint32_t>();
      }
      auto spk = decodeKey(d["signedPreKey"]);
      if (!spk || !*spk) return newError("bad signed pre-key");
      auto spkSig = base64Decode(d["signedPreKey"]["signature"].get<std::string>());
      if (!spkSig) return spkSig.error();
      std::optional<KyberPublicKey> kyber;
      uint32_t kyberId = NoKeyID;
      Bytes kyberSig;
      if (d.contains("pqPreKey")) {
        auto kb = base64Decode(d["pqPreKey"]["publicKey"].get<std::string>());
        if (!kb) return kb.error();
        auto k = DeserializeKyberPublicKey(*kb);
        if (!k) return k.error();
        kyber = std::move(*k);
        kyberId = d["pqPreKey"]["keyId"].get<uint32_t>();
        auto s = base64Decode(d["pqPreKey"]["signature"].get<std::string>());
        if (!s) return s.error();
        kyberSig = std::move(*s);
      }
      auto bundle = NewPreKeyBundle(d["registrationId"].get<uint32_t>(), id, preKeyId, preKey,
                                    d["signedPreKey"]["keyId"].get<uint32_t>(), **spk, *spkSig, kyberId, kyber,
                                    kyberSig, *identity);
      if (!bundle) return bundle.error();
      auto remote = to.Address(id);
      if (!remote) return remote.error();
      // The new session and the remote identity are stored through this Impl, which serves as both
      // the session and the identity store.
      if (auto err = ProcessPreKeyBundle(ctx, *bundle, *remote, *self, *this, *this)) return err;
      // Only after the session exists does the device count as a recipient for sendWith.
      devicesOf[to].insert(id);
    }
    return {};
  }

  // Removes only the ACI-side session. The device also leaves devicesOf, so a later send skips it
  // unless the set becomes empty and every bundle is fetched again.
  void dropSession(const ServiceID& to, uint32_t device) {
    sessions[0].erase(to.String() + "." + std::to_string(device));
    devicesOf[to].erase(device);
  }

  // The delivery certificate is fetched with credentials on first use and cached serialized; later
  // calls only deserialize the cached bytes.
  Result<SenderCertificate> senderCertificate() {
    if (!certificate) {
      auto r = request(true, "GET", "/v1/certificate/delivery");
      if (r.status != 200 || !r.body) return std::unexpected(newError("certificate fetch answered {}", r.status));
      Json body = Json::parse(*r.body, nullptr, false);
      Bytes cert = TRY(base64Decode(body.value("certificate", "")));
      certificate = std::move(cert);
    }
    return DeserializeSenderCertificate(*certificate);
  }

  // One attempt: a ciphertext per known device of `to`, sent; `encrypt` makes each device's bytes
  // and envelope type.
  using Encryptor = std::function<Result<std::pair<int, Bytes>>(const Address& device)>;

  // Makes up to four attempts. Each one encrypts anew for every device in devicesOf and PUTs the
  // result. It returns at once unless repair is on and the status is 409 or 410; after four such
  // answers it returns the last outcome.
  Result<SendOutcome> sendWith(const ServiceID& to, uint64_t timestamp, const SendOptions& opts, bool urgent,
                               const Encryptor& encrypt) {
    std::optional<Bytes> accessKey = opts.accessKey;
    // A sealed send without an explicit access key derives one from the recipient's learned
    // profile key, and fails if none is known.
    if (opts.sealed && !accessKey) {
      auto it = profileKeys.find(to.UUID);
      if (it == profileKeys.end()) return std::unexpected(newError("no profile key known for {}", to.String()));
      accessKey = TRY(deriveAccessKey(it->second));
    }
    SendOutcome out;
    out.timestamp = timestamp;
    for (int attempt = 0; attempt < 4; ++attempt) {
      // With no known device, every bundle is fetched first; this is how a first send to an
      // account starts its sessions.
      if (devicesOf[to].empty()) {
        if (auto err = fetchBundles(to, 0)) return std::unexpected(err);
      }
      Json messages = Json::array();
      out.devices.clear();
      const Context ctx = Context::background();
      for (uint32_t id : devicesOf[to]) {
        auto addr = TRY(to.Address(id));
        // The session is loaded after encrypt, which stores it back, to read the remote
        // registration id that goes into the request.
        auto enc = TRY(encrypt(addr));
        auto session = TRY(orError(LoadSession(ctx, addr), "session"));
        uint32_t regId = TRY(session.GetRemoteRegistrationID());
        messages.push_back({{"type", enc.first},
                            {"destinationDeviceId", id},
                            {"destinationRegistrationId", regId},
                            {"content", base64Encode(enc.second)}});
        out.devices.push_back(id);
      }
      // The message timestamp stays the same on every attempt, so retries reuse it.
      Json body = {{"timestamp", timestamp}, {"online", opts.online}, {"urgent", urgent}, {"messages", messages}};
      std::vector<std::string> headers;
      // Sealed sends authenticate with the access key alone; the request carries no credentials.
      if (opts.sealed) headers.push_back("unidentified-access-key:" + base64Encode(*accessKey));
      auto r = request(!opts.sealed, "PUT", "/v1/messages/" + to.String(), headers, body.dump());
      out.status = r.status;
      out.body = r.body.value_or("");
      // Any other status, or repair off, ends the send with that status and body for the test to
      // check.
      if (!opts.repair || (r.status != 409 && r.status != 410)) return out;
      Json answer = Json::parse(out.body, nullptr, false);
      if (!answer.is_object()) return out;
      // Sessions of extra devices are dropped. Stale ones are dropped and fetched again, and
      // missing ones are fetched, so the next attempt encrypts for the corrected set.
      for (uint32_t id : answer.value("extraDevices", std::vector<uint32_t>{})) dropSession(to, id);
      for (uint32_t id : answer.value("staleDevices", std::vector<uint32_t>{})) {
        dropSession(to, id);
        if (auto err = fetchBundles(to, id)) return std::unexpected(err);
      }
      for (uint32_t id : answer.value("missingDevices", std::vector<uint32_t>{})) {
        if (auto err = fetchBundles(to, id)) return std::unexpected(err);
      }
    }
    return out;
  }

  // Wraps one ciphertext in sealed sender using the cached certificate. A group id must be exactly
  // 32 bytes, and the result is always typed UNIDENTIFIED_SENDER.
  Result<std::pair<int, Bytes>> seal(const CiphertextMessage& inner, const Address& to,
                                     UnidentifiedSenderMessageContentHint hint, const std::optional<Bytes>& groupId) {
    auto cert = TRY(senderCertificate());
    std::optional<GroupIdentifier> group;
    if (groupId) {
      if (groupId->size() != 32) return std::unexpected(newError("a group identifier has 32 bytes"));
      GroupIdentifier g{};
      std::copy(groupId->begin(), groupId->end(), g.begin());
      group = g;
    }
    auto usmc = TRY(NewUnidentifiedSenderMessageContent(inner, cert, hint, group));
    Bytes sealed = TRY(SealedSenderEncrypt(Context::background(), usmc, to, *this));
    return std::pair<int, Bytes>{signalservice::Envelope::UNIDENTIFIED_SENDER, std::move(sealed)};
  }

  // A plaintext content: a retry request, whose body is the decryption-error message.
  Result<Received> retryRequest(Received out, signalservice::Envelope env, const Bytes& body) {
    // The body is padded like any content. Deserializing only checks that it is a decryption-error
    // message; the raw unpadded bytes are what the content carries.
    Bytes message = TRY(unpadContent(body));
    TRY(DeserializeDecryptionErrorMessage(message));
    out.content.emplace();
    out.content->set_decryptionerrormessage(std::string(message.begin(), message.end()));
    out.envelope = std::move(env);
    return out;
  }

  // Decrypts one envelope with the stores of the identity it was sent to. It fills sender, device,
  // seal and group details and learns profile keys and sender keys from the content. An error
  // anywhere returns with the stores as the library left them.
  Result<Received> open(signalservice::Envelope env) {
    Received out;
    const Context ctx = Context::background();
    auto self = TRY(own());
    const Bytes content(env.content().begin(), env.content().end());
    Bytes plaintext;
    // Server delivery receipts carry no content: only sender and device are filled, and the
    // envelope is kept.
    if (env.type() == signalservice::Envelope::SERVER_DELIVERY_RECEIPT) {
      if (auto s = UUID::Parse(env.sourceserviceid())) out.sender = *s;
      out.senderDevice = env.sourcedeviceid();
      out.envelope = std::move(env);
      return out;
    }
    // A destination of the PNI marks the message for the PNI stores. Anything other than this
    // peer's ACI or PNI is refused.
    if (env.destinationserviceid() == NewPNIServiceID(ids.pni).String()) {
      out.toPNI = true;
    } else if (env.destinationserviceid() != ids.aci.String()) {
      return std::unexpected(newError("not sent to this peer: {}", env.destinationserviceid()));
    }
    // What was sent to the PNI is read with the PNI identity's stores.
    asPni = out.toPNI ? 1 : 0;
    // Sets asPni back to ACI on every return, including early returns from TRY, so later sends
    // never use PNI sessions by accident.
    struct Restore {
      int& v;
      ~Restore() { v = 0; }
    } restore{asPni};
    if (env.type() == signalservice::Envelope::UNIDENTIFIED_SENDER) {
      auto usmc = TRY(SealedSenderDecryptToUSMC(ctx, content, *this));
      auto cert = TRY(usmc.GetSenderCertificate());
      // The sender certificate must chain to the net's trust root and be valid at the server
      // timestamp.
      bool valid = TRY(cert.Validate(*roots, env.servertimestamp()));
      if (!valid) return std::unexpected(newError("sender certificate does not validate"));
      out.sender = TRY(cert.GetSenderUUID());
      out.senderDevice = TRY(cert.GetDeviceID());
      out.sealed = true;
      auto group = TRY(usmc.GetGroupID());
      if (group) out.groupId = Bytes(group->begin(), group->end());
      auto type = TRY(usmc.GetMessageType());
      Bytes inner = TRY(usmc.GetContents());
      auto from = TRY(NewACIServiceID(out.sender).Address(out.senderDevice));
      switch (type) {
        case CiphertextMessageType::Whisper: {
          auto m = TRY(DeserializeMessage(inner));
          plaintext = TRY(Decrypt(ctx, m, from, self, *this, *this));
          break;
        }
        case CiphertextMessageType::PreKey: {
          auto m = TRY(DeserializePreKeyMessage(inner));
          plaintext = TRY(DecryptPreKey(ctx, m, from, self, *this, *this, *this, *this, *this));
          break;
        }
        case CiphertextMessageType::SenderKey: {
          plaintext = TRY(GroupDecrypt(ctx, inner, from, *this));
          break;
        }
        // A plaintext inside a sealed envelope can only be a retry request here.
        case CiphertextMessageType::Plaintext:
          return retryRequest(std::move(out), std::move(env), inner);
        default:
          return std::unexpected(newError("unexpected sealed message type"));
      }
    } else {
      out.sender = TRY(UUID::Parse(env.sourceserviceid()));
      out.senderDevice = env.sourcedeviceid();
      auto from = TRY(NewACIServiceID(out.sender).Address(out.senderDevice));
      if (env.type() == signalservice::Envelope::DOUBLE_RATCHET) {
        auto m = TRY(DeserializeMessage(content));
        plaintext = TRY(Decrypt(ctx, m, from, self, *this, *this));
      } else if (env.type() == signalservice::Envelope::PREKEY_MESSAGE) {
        auto m = TRY(DeserializePreKeyMessage(content));
        plaintext = TRY(DecryptPreKey(ctx, m, from, self, *this, *this, *this, *this, *this));
      } else if (env.type() == signalservice::Envelope::PLAINTEXT_CONTENT) {
        return retryRequest(std::move(out), std::move(env), content);
      } else {
        return std::unexpected(newError("unexpected envelope type {}", env.type()));
      }
    }
    // A session the sender started is the one to answer on.
    if (!out.groupId && !out.toPNI) devicesOf[NewACIServiceID(out.sender)].insert(out.senderDevice);
    // The "if (!out.groupId" line above records a one-to-one ACI sender's device, so replies go to
    // the device that started the session; group and PNI messages add nothing.
    Bytes unpadded = TRY(unpadContent(plaintext));
    signalservice::Content c;
    if (!c.ParseFromArray(unpadded.data(), static_cast<int>(unpadded.size()))) {
      return std::unexpected(newError("content does not decode"));
    }
    // A 32-byte profile key in a data message is learned, which lets later sealed sends to that
    // sender derive an access key.
    if (c.has_datamessage() && c.datamessage().profilekey().size() == 32) {
      profileKeys[out.sender] = Bytes(c.datamessage().profilekey().begin(), c.datamessage().profilekey().end());
    }
    // The distribution message is processed before content is returned, so later group messages
    // from that sender decrypt.
    if (c.has_senderkeydistributionmessage()) {
      const std::string& raw = c.senderkeydistributionmessage();
      auto skdm = TRY(DeserializeSenderKeyDistributionMessage(Bytes(raw.begin(), raw.end())));
      auto from = TRY(NewACIServiceID(out.sender).Address(out.senderDevice));
      if (auto err = ProcessSenderKeyDistributionMessage(ctx, skdm, from, *this)) return std::unexpected(err);
    }
    out.content = std::move(c);
    out.envelope = std::move(env);
    return out;
  }
};

namespace {

// Typing and receipts get the implicit hint, data and edit messages get resendable, and every
// other content gets the default.
sardeq::UnidentifiedSenderMessageContentHint hintFor(const signalservice::Content& c) {
  if (c.has_typingmessage() || c.has_receiptmessage()) return UnidentifiedSenderMessageContentHint::Implicit;
  if (c.has_datamessage() || c.has_editmessage()) return UnidentifiedSenderMessageContentHint::Resendable;
  return UnidentifiedSenderMessageContentHint::Default;
}

// Takes the first non-zero timestamp from the data message, the edit's data message, then the
// typing message; otherwise the current wall-clock time in milliseconds.
uint64_t timestampOf(const signalservice::Content& c) {
  if (c.has_datamessage() && c.datamessage().timestamp() != 0) return c.datamessage().timestamp();
  if (c.has_editmessage() && c.editmessage().datamessage().timestamp() != 0) {
    return c.editmessage().datamessage().timestamp();
  }
  if (c.has_typingmessage() && c.typingmessage().timestamp() != 0) return c.typingmessage().timestamp();
  return nowMillis();
}

// Calls, edits, stories, data messages and sync "sent" or "request" messages are urgent; receipts
// and typing are not.
bool urgentFor(const signalservice::Content& c) {
  return c.has_callmessage() || c.has_editmessage() || c.has_storymessage() || c.has_datamessage() ||
         (c.has_syncmessage() && (c.syncmessage().has_sent() || c.syncmessage().has_request()));
}

}  // namespace

// ---- TestPeer ------------------------------------------------------------------------------------

TestPeer::TestPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestPeer::~TestPeer() = default;

// Builds the stores first, then registers the account with the PNI keys included, then uploads the
// ACI keys as the new device. The order matters because the upload needs the account's
// credentials.
Result<std::unique_ptr<TestPeer>> TestPeer::create(TestNet& net, PeerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->net = &net;
  // Given serialized identity pairs let a test recreate a known peer; otherwise fresh pairs are
  // made.
  auto aciPair = opts.aciIdentityKeyPair ? TRY(DeserializeIdentityKeyPair(*opts.aciIdentityKeyPair))
                                          : TRY(GenerateIdentityKeyPair());
  auto pniPair = opts.pniIdentityKeyPair ? TRY(DeserializeIdentityKeyPair(*opts.pniIdentityKeyPair))
                                          : TRY(GenerateIdentityKeyPair());
  impl->aciPair = std::make_shared<const IdentityKeyPair>(std::move(aciPair));
  impl->pniPair = std::make_shared<const IdentityKeyPair>(std::move(pniPair));
  // Without a given profile key, 32 random bytes are used.
  if (opts.profileKey) {
    impl->profile = *opts.profileKey;
  } else {
    std::random_device rd;
    impl->profile.resize(32);
    for (auto& b : impl->profile) b = static_cast<uint8_t>(rd());
  }
  impl->password = opts.password.empty() ? randomPassword() : opts.password;
  impl->registration = opts.registrationId ? opts.registrationId : randomRegistrationId();
  impl->pniRegistration = opts.pniRegistrationId ? opts.pniRegistrationId : randomRegistrationId();
  // Sealed-sender certificates received later are checked against the net's trust root,
  // base64-encoded.
  impl->roots = std::make_unique<TrustRoots>(std::vector<std::string>{base64Encode(net.trustRoot())});

  AccountSpec spec;
  spec.aci = opts.aci;
  spec.pni = opts.pni;
  spec.aciIdentityKey = TRY(impl->aciPair->GetPublicKey()->Serialize());
  spec.pniIdentityKey = TRY(impl->pniPair->GetPublicKey()->Serialize());
  spec.e164 = opts.e164;
  spec.profileKey = impl->profile;
  spec.unrestrictedUnidentifiedAccess = opts.unrestrictedUnidentifiedAccess;
  spec.primary.registrationId = impl->registration;
  spec.primary.pniRegistrationId = impl->pniRegistration;
  spec.primary.password = impl->password;
  // The PNI identity's signed keys are published with the account; the ACI's go through an upload.
  auto pniKeys = TRY(makeSignedKeys(1, 1, *impl->pniPair));
  // The PNI signed and last-resort Kyber keys both use id 1. Their records go straight into the
  // PNI-side maps, because the Store methods would write to the ACI side while asPni is 0.
  spec.primary.pni.signedPreKey = pniKeys.signedKey;
  spec.primary.pni.lastResortKyber = pniKeys.kyberKey;
  impl->signedPreKeys[1][1] = pniKeys.signedRecord;
  impl->kyberPreKeys[1][1] = pniKeys.kyberRecord;
  // createAccount answers the ids actually assigned, which may differ from spec fields left empty.
  impl->ids = TRY(net.createAccount(std::move(spec)));

  // The ACI keys also use id 1. They are stored through the Store methods, which write to the ACI
  // side here, and then published by the key upload.
  auto aciKeys = TRY(makeSignedKeys(1, 1, *impl->aciPair));
  auto spkRecord = TRY(DeserializeSignedPreKeyRecord(aciKeys.signedRecord));
  auto kyberRecord = TRY(DeserializeKyberPreKeyRecord(aciKeys.kyberRecord));
  const Context ctx = Context::background();
  TRY_ERR(impl->StoreSignedPreKey(ctx, 1, spkRecord));
  TRY_ERR(impl->StoreKyberPreKey(ctx, 1, kyberRecord));
  Json body = {{"identityKey", base64Encode(*impl->aciPair->GetPublicKey()->Serialize())},
               {"signedPreKey", keyJson(aciKeys.signedKey)},
               {"pqLastResortPreKey", keyJson(aciKeys.kyberKey)}};
  auto r = impl->request(true, "PUT", "/v2/keys?identity=aci", {}, body.dump());
  if (r.status != 200) return std::unexpected(newError("key upload answered {}", r.status));
  std::unique_ptr<TestPeer> peer(new TestPeer(std::move(impl)));
  // One-time keys are uploaded only after the account and its signed keys exist.
  if (opts.oneTimeKeys > 0) TRY_ERR(peer->uploadPreKeys(opts.oneTimeKeys));
  return peer;
}

// Gives a peer the state of a device made by linkDevice. Switching asPni loads each identity's
// signed and last-resort Kyber records into its own stores under the ids inside the records; asPni
// is then set back to ACI.
Result<std::unique_ptr<TestPeer>> TestPeer::openLinked(TestNet& net, const LinkedDevice& device) {
  auto impl = std::make_unique<Impl>();
  impl->net = &net;
  impl->ids = AccountIds{device.aci, device.pni, device.e164};
  impl->deviceId = device.deviceId;
  impl->profile = device.profileKey;
  impl->password = device.password;
  impl->registration = device.registrationId;
  impl->pniRegistration = device.pniRegistrationId;
  impl->aciPair = std::make_shared<const IdentityKeyPair>(TRY(DeserializeIdentityKeyPair(device.aciIdentityKeyPair)));
  impl->pniPair = std::make_shared<const IdentityKeyPair>(TRY(DeserializeIdentityKeyPair(device.pniIdentityKeyPair)));
  impl->roots = std::make_unique<TrustRoots>(std::vector<std::string>{base64Encode(net.trustRoot())});
  const Context ctx = Context::background();
  for (int pni = 0; pni < 2; ++pni) {
    impl->asPni = pni;
    auto signedKey = TRY(DeserializeSignedPreKeyRecord(pni ? device.pniSignedPreKey : device.aciSignedPreKey));
    auto kyberKey = TRY(DeserializeKyberPreKeyRecord(pni ? device.pniLastResortKyber : device.aciLastResortKyber));
    TRY_ERR(impl->StoreSignedPreKey(ctx, TRY(signedKey.GetID()), signedKey));
    TRY_ERR(impl->StoreKyberPreKey(ctx, TRY(kyberKey.GetID()), kyberKey));
  }
  impl->asPni = 0;
  return std::unique_ptr<TestPeer>(new TestPeer(std::move(impl)));
}

const UUID& TestPeer::aci() const { return impl_->ids.aci; }
DeviceRef TestPeer::device() const { return DeviceRef{impl_->ids.aci, impl_->deviceId}; }
const UUID& TestPeer::pni() const { return impl_->ids.pni; }
const std::string& TestPeer::e164() const { return impl_->ids.e164; }
const Bytes& TestPeer::profileKey() const { return impl_->profile; }
// An empty result means the access key could not be derived.
Bytes TestPeer::accessKey() const { return deriveAccessKey(impl_->profile).value_or(Bytes{}); }
Credentials TestPeer::credentials() const { return impl_->creds(); }
Bytes TestPeer::aciIdentityKey() const { return impl_->aciPair->GetPublicKey()->Serialize().value_or(Bytes{}); }
Bytes TestPeer::pniIdentityKey() const { return impl_->pniPair->GetPublicKey()->Serialize().value_or(Bytes{}); }

// The new device shares the account's identity pairs and profile key but gets its own password,
// registration ids and signed keys. It is registered through addDevice, and the result is
// everything openLinked needs.
Result<LinkedDevice> TestPeer::linkDevice(LinkOptions opts) {
  LinkedDevice out;
  out.aci = impl_->ids.aci;
  out.pni = impl_->ids.pni;
  out.e164 = impl_->ids.e164;
  out.password = opts.password.empty() ? randomPassword() : opts.password;
  out.registrationId = opts.registrationId ? opts.registrationId : randomRegistrationId();
  out.pniRegistrationId = opts.pniRegistrationId ? opts.pniRegistrationId : randomRegistrationId();
  out.profileKey = impl_->profile;
  out.aciIdentityKeyPair = TRY(impl_->aciPair->Serialize());
  out.pniIdentityKeyPair = TRY(impl_->pniPair->Serialize());
  // The ACI and PNI keys use the same ids from opts; they are told apart only by their identity.
  auto aciKeys = TRY(makeSignedKeys(opts.signedPreKeyId, opts.lastResortKyberId, *impl_->aciPair));
  auto pniKeys = TRY(makeSignedKeys(opts.signedPreKeyId, opts.lastResortKyberId, *impl_->pniPair));
  out.aciSignedPreKey = aciKeys.signedRecord;
  out.aciLastResortKyber = aciKeys.kyberRecord;
  out.pniSignedPreKey = pniKeys.signedRecord;
  out.pniLastResortKyber = pniKeys.kyberRecord;
  DeviceSpec spec;
  spec.registrationId = out.registrationId;
  spec.pniRegistrationId = out.pniRegistrationId;
  spec.password = out.password;
  spec.name = opts.name;
  spec.aci.signedPreKey = aciKeys.signedKey;
  spec.aci.lastResortKyber = aciKeys.kyberKey;
  spec.pni.signedPreKey = pniKeys.signedKey;
  spec.pni.lastResortKyber = pniKeys.kyberKey;
  out.deviceId = TRY(impl_->net->addDevice(impl_->ids.aci, std::move(spec)));
  return out;
}

// Each round makes one EC one-time pre-key (ids from 1) and one signed Kyber one-time key (ids
// from 2). Both are stored on the ACI side before one upload announces them all; an error stops
// the loop before anything is uploaded.
Error TestPeer::uploadPreKeys(size_t count) {
  const Context ctx = Context::background();
  Json ec = Json::array(), pq = Json::array();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t id = impl_->nextPreKeyId++;
    auto priv = GeneratePrivateKey();
    if (!priv) return priv.error();
    auto rec = NewPreKeyRecordFromPrivateKey(id, *priv);
    if (!rec) return rec.error();
    if (auto err = impl_->StorePreKey(ctx, id, *rec)) return err;
    auto pub = orError(rec->GetPublicKey(), "pre-key public key");
    if (!pub) return pub.error();
    auto pubBytes = pub->Serialize();
    if (!pubBytes) return pubBytes.error();
    ec.push_back(keyJson(PublishedKey{id, *pubBytes, {}}));

    const uint32_t kid = impl_->nextKyberId++;
    Bytes record;
    auto k = publishKyber(kid, *impl_->aciPair, &record);
    if (!k) return k.error();
    // Written straight into the ACI map, since publishKyber only returns the record.
    impl_->kyberPreKeys[0][kid] = record;
    pq.push_back(keyJson(*k));
  }
  Json body = {{"identityKey", base64Encode(*impl_->aciPair->GetPublicKey()->Serialize())},
               {"pqPreKeys", pq},
               {"preKeys", ec}};
  auto r = impl_->request(true, "PUT", "/v2/keys?identity=aci", {}, body.dump());
  if (r.status != 200) return newError("key upload answered {}", r.status);
  return {};
}

void TestPeer::learnProfileKey(const UUID& aci, Bytes profileKey) { impl_->profileKeys[aci] = std::move(profileKey); }

// Iterates over a copy because dropSession erases from the set being walked.
void TestPeer::forgetSessions(const UUID& aci) {
  const ServiceID who = NewACIServiceID(aci);
  for (uint32_t id : std::set<uint32_t>(impl_->devicesOf[who])) impl_->dropSession(who, id);
}

Result<SendOutcome> TestPeer::send(const UUID& to, signalservice::Content content, SendOptions opts) {
  return send(NewACIServiceID(to), std::move(content), std::move(opts));
}

Result<SendOutcome> TestPeer::send(const ServiceID& to, signalservice::Content content, SendOptions opts) {
  return sendOneToOne(to, std::move(content), std::move(opts), std::nullopt);
}

// A one-to-one send; sealed ones name `groupId` in the sealed content (a group message sent again).
Result<SendOutcome> TestPeer::sendOneToOne(const ServiceID& to, signalservice::Content content, SendOptions opts,
                                           const std::optional<Bytes>& groupId) {
  // Attaching the profile key lets the recipient learn it, as open does on this side.
  if (content.has_datamessage() && content.datamessage().profilekey().empty()) {
    content.mutable_datamessage()->set_profilekey(std::string(impl_->profile.begin(), impl_->profile.end()));
  }
  // An explicit timestamp wins, so a retry answer can reuse the original one.
  const uint64_t timestamp = opts.timestamp ? opts.timestamp : timestampOf(content);
  const Bytes padded = padContent(view(content.SerializeAsString()));
  const auto hint = opts.hint.value_or(hintFor(content));
  Impl& p = *impl_;
  // Only one-to-one ACI sends are recorded for retry answers; a group resend keeps the record of
  // the group send.
  if (to.Type == sardeq::ServiceIDType::ACI && !groupId) p.sent[{to.UUID, timestamp}] = content;
  // The lambda captures by reference and sendWith calls it synchronously for each device on each
  // attempt. Every attempt encrypts again, which moves the ratchet forward.
  return p.sendWith(to, timestamp, opts, opts.urgent.value_or(urgentFor(content)),
                    [&](const Address& device) -> Result<std::pair<int, Bytes>> {
                      const Context ctx = Context::background();
                      auto self = TRY(p.own());
                      auto msg = TRY(Encrypt(ctx, padded, device, self, p, p));
                      if (opts.sealed) return p.seal(msg, device, hint, groupId);
                      auto type = TRY(msg.MessageType());
                      Bytes bytes = TRY(msg.Serialize());
                      if (opts.corrupt) bytes.back() ^= 0x01;  // the message's MAC no longer checks
                      // The first message of a new session is a PreKey message; later ones are
                      // plain ratchet messages.
                      const int envType = type == CiphertextMessageType::PreKey
                                              ? signalservice::Envelope::PREKEY_MESSAGE
                                              : signalservice::Envelope::DOUBLE_RATCHET;
                      return std::pair<int, Bytes>{envType, std::move(bytes)};
                    });
}

// The distribution message of this device's sender key for distributionId, made through Impl's
// SenderKeyStore.
Result<Bytes> TestPeer::senderKeyDistribution(const UUID& distributionId) {
  auto self = TRY(impl_->own());
  auto skdm = TRY(NewSenderKeyDistributionMessage(Context::background(), self, distributionId, *impl_));
  return skdm.Serialize();
}

// Always sealed: the content is group-encrypted once, and that same ciphertext is sealed for each
// device. Both maps record the send so a retry request can be answered one-to-one with the
// distribution message.
Result<SendOutcome> TestPeer::sendGroup(const UUID& to, const UUID& distributionId, const Bytes& groupId,
                                        signalservice::Content content, SendOptions opts) {
  opts.sealed = true;
  const uint64_t timestamp = opts.timestamp ? opts.timestamp : timestampOf(content);
  const auto hint = opts.hint.value_or(hintFor(content));
  auto self = TRY(impl_->own());
  auto group = TRY(GroupEncrypt(Context::background(), padContent(view(content.SerializeAsString())), self,
                                      distributionId, *impl_));
  Impl& p = *impl_;
  p.sent[{to, timestamp}] = content;
  p.sentWithSenderKey[{to, timestamp}] = Impl::SenderKeySend{distributionId, groupId};
  return p.sendWith(NewACIServiceID(to), timestamp, opts, opts.urgent.value_or(urgentFor(content)),
                    [&](const Address& device) { return p.seal(group, device, hint, groupId); });
}

// One sealed multi-recipient request for all recipients. The content is group-encrypted and
// wrapped in sealed content once. Each attempt collects the sessions of every known device and
// PUTs the combined payload, and with repair on a 409 or 410 answer fixes the device lists of the
// recipients it names.
Result<SendOutcome> TestPeer::sendMultiRecipient(const std::vector<UUID>& to, const UUID& distributionId,
                                                 const Bytes& groupId, signalservice::Content content,
                                                 SendOptions opts) {
  Impl& p = *impl_;
  const Context ctx = Context::background();
  const uint64_t timestamp = opts.timestamp ? opts.timestamp : timestampOf(content);
  const auto hint = opts.hint.value_or(hintFor(content));
  const bool urgent = opts.urgent.value_or(urgentFor(content));
  auto self = TRY(p.own());
  // The combined access key is the XOR of every recipient's 16-byte key; with one recipient it is
  // just that recipient's key.
  Bytes combined(16, 0);
  for (const UUID& r : to) {
    auto it = p.profileKeys.find(r);
    if (it == p.profileKeys.end()) return std::unexpected(newError("no profile key known for {}", r.String()));
    Bytes key = TRY(deriveAccessKey(it->second));
    for (size_t i = 0; i < 16; ++i) combined[i] ^= key[i];
  }
  auto group = TRY(GroupEncrypt(ctx, padContent(view(content.SerializeAsString())), self, distributionId, p));
  auto cert = TRY(p.senderCertificate());
  // A group id is required and must be exactly 32 bytes.
  if (groupId.size() != 32) return std::unexpected(newError("a group identifier has 32 bytes"));
  GroupIdentifier g{};
  std::copy(groupId.begin(), groupId.end(), g.begin());
  auto usmc = TRY(NewUnidentifiedSenderMessageContent(group, cert, hint, g));
  // Recorded for each recipient so that any of them can ask for a one-to-one resend.
  for (const UUID& r : to) {
    p.sent[{r, timestamp}] = content;
    p.sentWithSenderKey[{r, timestamp}] = Impl::SenderKeySend{distributionId, groupId};
  }
  SendOutcome out;
  out.timestamp = timestamp;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<SessionAddressTuple> sessions;
    for (const UUID& r : to) {
      const ServiceID rid = NewACIServiceID(r);
      if (p.devicesOf[rid].empty()) TRY_ERR(p.fetchBundles(rid, 0));
      for (uint32_t id : p.devicesOf[rid]) {
        auto addr = TRY(NewACIServiceID(r).Address(id));
        auto record = TRY(orError(p.LoadSession(ctx, addr), "session"));
        sessions.push_back(SessionAddressTuple{NewACIServiceID(r), id, std::move(addr), std::move(record)});
      }
    }
    Bytes sealed = TRY(SealedSenderMultiRecipientEncrypt(ctx, usmc, sessions, p));
    const std::string path = "/v1/messages/multi_recipient?ts=" + std::to_string(timestamp) +
                             "&urgent=" + (urgent ? "true" : "false") + "&online=" + (opts.online ? "true" : "false");
    // Sent without credentials; opts.accessKey, when given, replaces the combined key.
    auto r = p.net->call(std::nullopt, "PUT", path,
                         {"content-type:application/vnd.signal-messenger.mrm",
                          "unidentified-access-key:" + base64Encode(opts.accessKey.value_or(combined))},
                         std::string(sealed.begin(), sealed.end()));
    out.status = r.status;
    out.body = r.body.value_or("");
    if (!opts.repair || (r.status != 409 && r.status != 410)) return out;
    Json answer = Json::parse(out.body, nullptr, false);
    // The error answer is an array with one entry per recipient, each with its uuid and device
    // lists.
    if (!answer.is_array()) return out;
    for (const auto& item : answer) {
      auto who = TRY(ServiceIDFromString(item.value("uuid", "")));
      const Json& d = item["devices"];
      for (uint32_t id : d.value("extraDevices", std::vector<uint32_t>{})) p.dropSession(who, id);
      for (uint32_t id : d.value("staleDevices", std::vector<uint32_t>{})) {
        p.dropSession(who, id);
        TRY_ERR(p.fetchBundles(who, id));
      }
      for (uint32_t id : d.value("missingDevices", std::vector<uint32_t>{})) TRY_ERR(p.fetchBundles(who, id));
    }
  }
  return out;
}

// Builds a decryption-error message for the original ciphertext and wraps it as plaintext content.
// Unsealed, the same bytes go to every device typed PLAINTEXT_CONTENT; sealed, they go through
// seal. The send is never recorded in sent.
Result<SendOutcome> TestPeer::sendRetryRequest(const UUID& to, ByteView originalCiphertext,
                                               CiphertextMessageType originalType, uint64_t originalTimestamp,
                                               uint32_t originalSenderDevice, SendOptions opts,
                                               std::optional<Bytes> groupId) {
  auto error = TRY(DecryptionErrorMessageForOriginalMessage(originalCiphertext, originalType, originalTimestamp,
                                                             originalSenderDevice));
  auto plaintext = TRY(PlaintextContentFromDecryptionErrorMessage(error));
  auto message = TRY(NewCiphertextMessage(plaintext));
  Bytes bytes = TRY(message.Serialize());
  Impl& p = *impl_;
  // Not urgent, and the same plaintext for every device.
  return p.sendWith(NewACIServiceID(to), nowMillis(), opts, opts.urgent.value_or(false),
                    [&](const Address& device) -> Result<std::pair<int, Bytes>> {
                      if (opts.sealed) {
                        return p.seal(message, device, opts.hint.value_or(UnidentifiedSenderMessageContentHint::Default),
                                      groupId);
                      }
                      return std::pair<int, Bytes>{signalservice::Envelope::PLAINTEXT_CONTENT, bytes};
                    });
}

// Answers nothing when the request names another device, or when nothing was sent to the requester
// at that timestamp. Otherwise it resends the recorded content one-to-one with its original
// timestamp.
Result<std::optional<SendOutcome>> TestPeer::answerRetryRequest(const Received& request, SendOptions opts) {
  if (!request.content || !request.content->has_decryptionerrormessage()) {
    return std::unexpected(newError("not a retry request"));
  }
  Impl& p = *impl_;
  auto message = TRY(DeserializeDecryptionErrorMessage(view(request.content->decryptionerrormessage())));
  if (TRY(message.GetDeviceID()) != impl_->deviceId) return std::optional<SendOutcome>();  // for another device
  const uint64_t timestamp = TRY(message.GetTimestamp());
  const ServiceID requester = NewACIServiceID(request.sender);
  // The session the requester could not use is dropped: the answer starts a new one.
  auto ratchetKey = TRY(message.GetRatchetKey());
  auto address = TRY(requester.Address(request.senderDevice));
  auto session = TRY(p.LoadSession(Context::background(), address));
  // The session is dropped only when its current ratchet key is the one the requester could not
  // use, so a newer session stays.
  if (TRY(CurrentRatchetKeyMatches(session ? &*session : nullptr, ratchetKey))) {
    p.dropSession(requester, request.senderDevice);
  }
  auto it = p.sent.find({request.sender, timestamp});
  if (it == p.sent.end()) return std::optional<SendOutcome>();
  // The original timestamp lets the requester match the resend; corruption is always turned off
  // for it.
  opts.timestamp = timestamp;
  opts.corrupt = false;
  signalservice::Content content = it->second;
  std::optional<Bytes> groupId;
  // A group message goes again one-to-one, with the distribution message of the sender key.
  if (auto g = p.sentWithSenderKey.find({request.sender, timestamp}); g != p.sentWithSenderKey.end()) {
    Bytes skdm = TRY(senderKeyDistribution(g->second.distributionId));
    content.set_senderkeydistributionmessage(std::string(skdm.begin(), skdm.end()));
    groupId = g->second.groupId;
  }
  auto out = TRY(sendOneToOne(requester, std::move(content), opts, groupId));
  return std::optional<SendOutcome>(std::move(out));
}

// Opens every envelope taken from the device's queue, in order. An envelope that fails to open
// ends the call with its error.
Result<std::vector<Received>> TestPeer::receive() {
  std::vector<Received> out;
  for (auto& q : impl_->net->takeQueue(device())) {
    auto r = TRY(impl_->open(std::move(q.envelope)));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace brimsel::testnet
