/*
 * Links this program as a new device to an existing account. PerformProvisioning runs the whole
 * flow in a background task. On the provisioning socket, startProvisioning answers the service's
 * address request and yields the link URL carrying the cipher's public key, and
 * continueProvisioning receives and decrypts the provision message. finishProvisioning then
 * creates the device's keys, confirms the device through confirmDevice on a second socket and
 * stores everything in one transaction. Progress reaches the caller only through the returned
 * channel; RegisterCapabilities and Unlink work on an already open socket.
 */
#include "talvex/linking.h"

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/log.h"
#include "base/task.h"
#include "sardeq/accountkeys.h"
#include "sardeq/serviceid.h"
#include "signalpb/WebSocketResources.pb.h"
#include "talvex/crypto.h"
#include "talvex/prekeys.h"
#include "talvex/web/signalwebsocket.h"
#include "talvex/web/web.h"
#include "talvex/wspb/wspb.h"

namespace talvex {

using brimsel::Bytes;
using brimsel::Error;
using brimsel::errorf;
using brimsel::newError;
using brimsel::Result;
using brimsel::view;
using types::ProvisioningResponse;
using types::ProvisioningState;

namespace {

// newDevicePassword picks each password character from these 62 symbols.
constexpr std::string_view kPasswordAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kStatusInternalError = 1011;
constexpr std::string_view kInternalErrorReason = "Websocket StatusInternalError";

Error wrapf(std::string_view prefix, const Error& cause) { return brimsel::wrap(prefix, cause); }

// Closes a socket on every way out of a scope; after a normal close this has no effect.
struct InternalErrorCloser {
  std::shared_ptr<web::WebsocketConn> conn;
  ~InternalErrorCloser() { conn->close(kStatusInternalError, kInternalErrorReason); }
};

std::string chatURL(const web::Transport& transport, std::string_view path) {
  return "wss://" + transport.settings().chatHost + std::string(path);
}

// Go-like text of a websocket message for error texts: its type, request and response.
std::string printMessage(const signalservice::WebSocketMessage& m) { return "{" + m.ShortDebugString() + "}"; }

// The added 1 keeps the ID above zero; for a draw below 16383 the result lies between 1 and 16383.
uint32_t newRegistrationID() { return 1 + static_cast<uint32_t>(pseudoRandomBelow(16383)); }

// An account identifier given as text or, without text, as bytes.
Result<sardeq::ServiceID> parseServiceID(const std::string& text, const std::string& binary, bool hasBinary) {
  // Text wins: when it is present but malformed, the bytes are not tried.
  if (!text.empty()) return sardeq::ServiceIDFromString(text);
  if (hasBinary) return sardeq::ServiceIDFromBytes(view(binary));
  return std::unexpected(newError("both input variables are empty"));
}

// The key pair of a message's public and private key bytes; the two must belong together.
Result<sardeq::IdentityKeyPair> keyPairOf(const std::string& pub, const std::string& priv, const char* which) {
  // Checks in order that the public key deserializes and is not null, that the private key
  // deserializes, and that the public key derived from it equals the given one; any failure while
  // deriving or comparing counts as a mismatch.
  auto publicKey = sardeq::DeserializePublicKey(view(pub));
  if (!publicKey) return std::unexpected(errorf(publicKey.error(), "failed to deserialize {} public key: {}", which, publicKey.error().message()));
  if (!*publicKey) return std::unexpected(newError("failed to deserialize {} public key: no key", which));
  auto privateKey = sardeq::DeserializePrivateKey(view(priv));
  if (!privateKey) return std::unexpected(errorf(privateKey.error(), "failed to deserialize {} private key: {}", which, privateKey.error().message()));
  auto derived = privateKey->GetPublicKey();
  bool same = derived && *derived && (*derived)->Equal(**publicKey).value_or(false);
  if (!same) return std::unexpected(newError("{} identity private key does not belong to its public key", which));
  return sardeq::IdentityKeyPair{std::move(*publicKey), std::move(*privateKey)};
}

// The pointers borrow keys owned by finishProvisioning, which outlive the confirmDevice call. The
// PNI pointers are null when hasPNI is false and read only when it is true, while aciIdentity,
// aciSignedPreKey and aciLastResort are always dereferenced.
struct ConfirmRequest {
  std::string aci;
  std::string password;
  std::string verificationCode;
  bool hasPNI = false;
  uint32_t aciRegistrationID = 0, pniRegistrationID = 0;
  const sardeq::SignedPreKeyRecord* aciSignedPreKey = nullptr;
  const sardeq::SignedPreKeyRecord* pniSignedPreKey = nullptr;
  const sardeq::KyberPreKeyRecord* aciLastResort = nullptr;
  const sardeq::KyberPreKeyRecord* pniLastResort = nullptr;
  const sardeq::IdentityKeyPair* aciIdentity = nullptr;
  std::string_view deviceName;
};

// Registers the new device with one request and one answer on a fresh chat socket: the request
// carries the ACI and password as credentials, the encrypted device name, the registration IDs and
// the pre-keys, and the JSON of a 2xx answer gives the confirmed ACI, PNI and device ID.
Result<ConfirmDeviceResponse> confirmDevice(const Context& parent, web::Transport& transport, const ConfirmRequest& r) {
  auto log = parent.logger().with("action", "confirm device");
  Context ctx = parent.withLogger(log);

  // The name is encrypted with the ACI identity public key before any socket is opened, so a
  // failure here costs no connection.
  Bytes name = TRY_PREFIX("failed to encrypt device name", EncryptDeviceName(r.deviceName, *r.aciIdentity->publicKey));

  auto opened = web::OpenWebsocket(ctx, transport, chatURL(transport, "/v1/websocket/"));
  if (opened.err) return std::unexpected(wrapf("failed to open websocket", opened.err));
  auto conn = opened.conn;
  // No normal close follows on this socket, so on every return, success included, the closer ends
  // it with code 1011.
  InternalErrorCloser closer{conn};

  auto aciSigned = TRY_PREFIX("failed to convert signed ACI prekey to JSON", SignedPreKeyToJSON(*r.aciSignedPreKey));
  auto aciKyber = TRY_PREFIX("failed to convert ACI kyber last resort prekey to JSON", KyberPreKeyToJSON(*r.aciLastResort));
  // optionalPhoneNumber is true only for an account without a PNI; RegisterCapabilities sends the
  // same four flags.
  nlohmann::json capabilities = {{"attachmentBackfill", true},
                                 {"optionalPhoneNumber", !r.hasPNI},
                                 {"spqr", true},
                                 {"usernameChangeSyncMessage", true}};
  nlohmann::json attributes = {{"capabilities", capabilities},
                               {"fetchesMessages", true},
                               {"name", brimsel::base64Encode(name)},
                               {"registrationId", r.aciRegistrationID}};
  nlohmann::json body = {{"accountAttributes", attributes},
                         {"aciPqLastResortPreKey", aciKyber},
                         {"aciSignedPreKey", aciSigned},
                         {"verificationCode", r.verificationCode}};
  // The PNI pre-keys and registration ID are added only when the account has a PNI, the only case
  // in which their pointers are set.
  if (r.hasPNI) {
    body["pniSignedPreKey"] =
        TRY_PREFIX("failed to convert signed PNI prekey to JSON", SignedPreKeyToJSON(*r.pniSignedPreKey));
    body["pniPqLastResortPreKey"] =
        TRY_PREFIX("failed to convert PNI kyber last resort prekey to JSON", KyberPreKeyToJSON(*r.pniLastResort));
    body["accountAttributes"]["pniRegistrationId"] = r.pniRegistrationID;
  }
  std::string text;
  try {
    text = body.dump();
  } catch (const std::exception& e) {
    return std::unexpected(newError("failed to marshal JSON: {}", e.what()));
  }

  constexpr uint64_t kRequestID = 1;
  signalservice::WebSocketMessage msg;
  msg.set_type(signalservice::WebSocketMessage::REQUEST);
  *msg.mutable_request() = web::CreateWSRequest("PUT", "/v1/devices/link", text, &r.aci, &r.password);
  msg.mutable_request()->set_id(kRequestID);
  if (auto err = wspb::Write(ctx, *conn, msg)) {
    return std::unexpected(wrapf("failed on write protobuf data to websocket", err));
  }

  signalservice::WebSocketMessage answer;
  // Exactly one message is read, and whatever arrives first is taken as the answer.
  if (auto err = wspb::Read(ctx, *conn, answer)) {
    return std::unexpected(wrapf("failed to read from websocket after devices call", err));
  }
  log.trace().kv("response", answer.ShortDebugString()).msg("Raw confirm device response");
  // An answer without a response or without a status gives a device link error with status 0.
  if (!answer.has_response() || !answer.response().has_status()) {
    return std::unexpected(NewDeviceLinkError(0, answer.response().message()));
  }
  const auto& resp = answer.response();
  // Only the answer to the request sent counts.
  if (resp.id() != kRequestID) {
    return std::unexpected(newError("unexpected response id {} to the device link request (expected {})", resp.id(), kRequestID));
  }
  // Any status outside 200..299, such as 409, becomes a device link error carrying that status and
  // the message.
  if (resp.status() < 200 || resp.status() > 299) {
    return std::unexpected(NewDeviceLinkError(static_cast<int>(resp.status()), resp.message()));
  }
  ConfirmDeviceResponse out;
  try {
    // "uuid" is required, since at throws when it is missing; a missing, null or empty "pni"
    // leaves out.PNI as it was, and "deviceId" is optional. JSON type errors thrown by get are
    // caught below and reported as unmarshal errors.
    auto j = nlohmann::json::parse(resp.body());
    auto aci = sardeq::UUID::Parse(j.at("uuid").get<std::string>());
    if (!aci) return std::unexpected(wrapf("failed to unmarshal JSON", aci.error()));
    out.ACI = *aci;
    if (j.contains("pni") && !j["pni"].is_null() && !j["pni"].get<std::string>().empty()) {
      auto pni = sardeq::UUID::Parse(j["pni"].get<std::string>());
      if (!pni) return std::unexpected(wrapf("failed to unmarshal JSON", pni.error()));
      out.PNI = *pni;
    }
    if (j.contains("deviceId") && !j["deviceId"].is_null()) out.DeviceID = j["deviceId"].get<int>();
  } catch (const std::exception& e) {
    return std::unexpected(newError("failed to unmarshal JSON: {}", e.what()));
  }
  return out;
}

void send(const brimsel::ChannelPtr<ProvisioningResponse>& ch, ProvisioningResponse r) {
  ch->trySend(std::move(r));  // the capacity exceeds the two elements ever sent
}

ProvisioningResponse failed(Error err) {
  ProvisioningResponse r;
  r.State = ProvisioningState::Error;
  r.Err = std::move(err);
  return r;
}

}  // namespace


// Letters, digits and -_.~ stay, a space becomes '+', and every other byte becomes % and two
// uppercase hex digits. "backup5,nopni2" becomes "backup5%2Cnopni2", and the base64 characters
// '+', '/' and '=' become %2B, %2F and %3D.
std::string queryEscape(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first: byte 0x2C gives '2' then 'C'.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Every query value goes through queryEscape: the capability list, the base64 provisioning public
// key and the address the service gave.
std::string LinkURL(std::string_view address, brimsel::ByteView publicKey, bool allowBackup) {
  std::string capabilities = allowBackup ? "backup5,nopni2" : "nopni2";
  return "sgnl://linkdevice?capabilities=" + queryEscape(capabilities) +
         "&pub_key=" + queryEscape(brimsel::base64Encode(publicKey)) + "&uuid=" + queryEscape(address);
}

Error RegisterCapabilities(const Context& ctx, const std::shared_ptr<web::SignalWebsocket>& ws, bool hasPNI) {
  nlohmann::json body = {{"attachmentBackfill", true},
                         {"optionalPhoneNumber", !hasPNI},
                         {"spqr", true},
                         {"usernameChangeSyncMessage", true}};
  auto resp = web::SendRequest(ws, ctx, "PUT", "/v1/devices/capabilities", nullptr, body.dump());
  if (!resp) return resp.error();
  // A null target is passed for the body, so only the outcome of the answer is returned.
  return web::DecodeWSResponseBody(ctx, static_cast<nlohmann::json*>(nullptr), *resp);
}

// The device ID goes straight into the path, and the answer is read as in RegisterCapabilities.
Error Unlink(const Context& ctx, const std::shared_ptr<web::SignalWebsocket>& ws, int deviceID) {
  auto resp = web::SendRequest(ws, ctx, "DELETE", fmt::format("/v1/devices/{}", deviceID));
  if (!resp) return resp.error();
  return web::DecodeWSResponseBody(ctx, static_cast<nlohmann::json*>(nullptr), *resp);
}

// Draws 44 random bytes and turns each pair into one of 22 characters: the pair forms a 16-bit
// number taken modulo 62. Bytes 0x01 and 0x02 give 258, and 258 mod 62 is 10, the 'A' of the
// alphabet.
std::string newDevicePassword() {
  std::string out;
  Bytes random = crypto::secureRandom(44);
  for (size_t i = 0; i < 22; ++i) {
    unsigned n = (static_cast<unsigned>(random[2 * i]) << 8) | random[2 * i + 1];
    out += kPasswordAlphabet[n % kPasswordAlphabet.size()];
  }
  return out;
}

// The service's first message must be a PUT /v1/address request whose body names the address; the
// address goes into the returned link URL with the cipher's public key, and the request is
// answered with 200 under its own id. The same cipher must be passed to continueProvisioning,
// because the provision message is decrypted with the key whose public half the URL carries.
Result<std::string> startProvisioning(const Context& ctx, web::WebsocketConn& ws, ProvisioningCipher& cipher,
                                      bool allowBackup) {
  // Serialized before reading, so a key failure ends this step without consuming the service's
  // message.
  Bytes pub = TRY_PREFIX("failed to serialize provisioning public key", cipher.GetPublicKey().Serialize());
  signalservice::WebSocketMessage msg;
  if (auto err = wspb::Read(ctx, ws, msg)) return std::unexpected(wrapf("failed to read websocket message", err));
  if (msg.type() != signalservice::WebSocketMessage::REQUEST || !msg.has_request() ||
      msg.request().verb() != "PUT" || msg.request().path() != "/v1/address") {
    return std::unexpected(newError("unexpected websocket message: {}", printMessage(msg)));
  }
  signalservice::ProvisioningAddress address;
  if (!address.ParseFromString(msg.request().body())) {
    return std::unexpected(newError("failed to unmarshal provisioning UUID: proto: cannot parse invalid wire-format data"));
  }
  std::string url = LinkURL(address.address(), pub, allowBackup);
  if (auto err = wspb::Write(ctx, ws, web::CreateWSResponse(ctx, msg.request().id(), 200))) {
    return std::unexpected(wrapf("failed to write websocket message", err));
  }
  return url;
}

// Waits for the PUT /v1/message request, parses its ProvisionEnvelope, answers 200 and only then
// decrypts, so a message that fails to decrypt has still been acknowledged.
Result<signalservice::ProvisionMessage> continueProvisioning(const Context& ctx, web::WebsocketConn& ws,
                                                             ProvisioningCipher& cipher) {
  signalservice::WebSocketMessage msg;
  if (auto err = wspb::Read(ctx, ws, msg)) return std::unexpected(wrapf("failed to read websocket message", err));
  // For a message that is not a request, the verb and path in the error are the empty defaults of
  // the unset request.
  if (msg.type() != signalservice::WebSocketMessage::REQUEST || msg.request().verb() != "PUT" ||
      msg.request().path() != "/v1/message") {
    return std::unexpected(newError("invalid provisioning message, type: {}, verb: {}, path: {}",
                                    signalservice::WebSocketMessage::Type_Name(msg.type()), msg.request().verb(),
                                    msg.request().path()));
  }
  signalservice::ProvisionEnvelope envelope;
  if (!envelope.ParseFromString(msg.request().body())) {
    return std::unexpected(newError("failed to unmarshal provisioning message: proto: cannot parse invalid wire-format data"));
  }
  if (auto err = wspb::Write(ctx, ws, web::CreateWSResponse(ctx, msg.request().id(), 200))) {
    return std::unexpected(wrapf("failed to write websocket message", err));
  }
  auto decrypted = cipher.Decrypt(envelope);
  if (!decrypted) return std::unexpected(wrapf("failed to decrypt provisioning message", decrypted.error()));
  return decrypted;
}

// Validates the provision message, creates the device's own secrets (password, registration IDs,
// and signed and last-resort Kyber pre-keys, each with ID 1), confirms the device with the
// service, checks that the service linked the same ACI and PNI, and stores the device in one
// transaction before returning its data.
Result<std::shared_ptr<const store::DeviceData>> finishProvisioning(const Context& ctx, store::Container& container,
                                                                    web::Transport& transport,
                                                                    const signalservice::ProvisionMessage& msg,
                                                                    std::string_view deviceName) {
  auto log = ctx.logger();
  auto aciPair = std::make_shared<sardeq::IdentityKeyPair>(
      TRY(keyPairOf(msg.aciidentitykeypublic(), msg.aciidentitykeyprivate(), "aci")));
  // A profile key shorter than 32 bytes is refused; a longer one is cut to its first 32 bytes
  // below.
  if (msg.profilekey().size() < 32) {
    return std::unexpected(newError("invalid profile key in provisioning message: {} bytes (expected 32)", msg.profilekey().size()));
  }
  if (!msg.has_provisioningcode() || msg.provisioningcode().empty()) {
    return std::unexpected(newError("no provisioning code in provisioning message"));
  }
  Bytes profileKey(msg.profilekey().begin(), msg.profilekey().begin() + 32);
  std::string password = newDevicePassword();
  uint32_t aciRegistrationID = newRegistrationID();
  auto aciSigned = GenerateSignedPreKey(1, *aciPair);
  auto aciKyber = std::move(GenerateKyberPreKeys(1, 1, *aciPair).front());

  auto aci = parseServiceID(msg.aci(), msg.acibinary(), msg.has_acibinary());
  if (!aci) return std::unexpected(wrapf("failed to parse aci", aci.error()));
  // A PNI that fails to parse or is nil counts as absent: no PNI key pair, registration ID or
  // pre-keys are made, and the service must then confirm no PNI either.
  auto pniParsed = parseServiceID(msg.pni(), msg.pnibinary(), msg.has_pnibinary());
  std::optional<sardeq::UUID> pni;
  if (pniParsed && !pniParsed->UUID.IsNil()) pni = pniParsed->UUID;

  std::shared_ptr<sardeq::IdentityKeyPair> pniPair;
  uint32_t pniRegistrationID = 0;
  std::optional<sardeq::SignedPreKeyRecord> pniSigned;
  std::optional<sardeq::KyberPreKeyRecord> pniKyber;
  if (pni) {
    pniPair = std::make_shared<sardeq::IdentityKeyPair>(
        TRY(keyPairOf(msg.pniidentitykeypublic(), msg.pniidentitykeyprivate(), "pni")));
    pniRegistrationID = newRegistrationID();
    pniSigned = GenerateSignedPreKey(1, *pniPair);
    pniKyber = std::move(GenerateKyberPreKeys(1, 1, *pniPair).front());
  }
  log.trace().kv("aci", aci->UUID.String()).kv("has_pni", pni.has_value())
      .kv("provisioning_version", msg.provisioningversion()).msg("Provisioning message");

  ConfirmRequest req;
  req.aci = aci->UUID.String();
  req.password = password;
  req.verificationCode = msg.provisioningcode();
  req.hasPNI = pni.has_value();
  req.aciRegistrationID = aciRegistrationID;
  req.pniRegistrationID = pniRegistrationID;
  req.aciSignedPreKey = &aciSigned;
  req.aciLastResort = &aciKyber;
  req.pniSignedPreKey = pniSigned ? &*pniSigned : nullptr;
  req.pniLastResort = pniKyber ? &*pniKyber : nullptr;
  req.aciIdentity = aciPair.get();
  req.deviceName = deviceName;
  auto confirmed = confirmDevice(ctx, transport, req);
  if (!confirmed) return std::unexpected(wrapf("failed to confirm device", confirmed.error()));
  // The service must have linked the account the phone named.
  if (confirmed->ACI != aci->UUID) {
    return std::unexpected(newError("failed to confirm device: the service confirmed ACI {} instead of {}",
                                    confirmed->ACI.String(), aci->UUID.String()));
  }
  // Without a PNI the service must answer with a default UUID, so a PNI confirmed for an account
  // sent without one fails here.
  sardeq::UUID wantPNI = pni.value_or(sardeq::UUID{});
  if (confirmed->PNI != wantPNI) {
    return std::unexpected(newError("failed to confirm device: the service confirmed PNI {} instead of {}",
                                    confirmed->PNI.String(), wantPNI.String()));
  }

  auto data = std::make_shared<store::DeviceData>();
  data->ACIIdentityKeyPair = aciPair;
  data->PNIIdentityKeyPair = pniPair;
  data->ACIRegistrationID = aciRegistrationID;
  data->PNIRegistrationID = pniRegistrationID;
  data->ACI = confirmed->ACI;
  data->PNI = confirmed->PNI;
  // A device ID of 0 is stored as 1.
  data->DeviceID = confirmed->DeviceID == 0 ? 1 : confirmed->DeviceID;
  data->Number = msg.number();
  data->Password = password;
  data->AccountEntropyPool = msg.accountentropypool();
  // A backup key is kept only when it is exactly 32 bytes long; any other length leaves it empty.
  auto backupKey = [](const std::string& b) -> std::optional<store::BackupKey> {
    if (b.size() != 32) return std::nullopt;
    store::BackupKey k;
    std::copy(b.begin(), b.end(), k.begin());
    return k;
  };
  data->EphemeralBackupKey = backupKey(msg.ephemeralbackupkey());
  data->MediaRootBackupKey = backupKey(msg.mediarootbackupkey());
  if (msg.has_authcredentialsalt()) data->AuthCredentialSalt = brimsel::toBytes(msg.authcredentialsalt());
  // A failed derivation is only logged and leaves MasterKey unset, and linking goes on.
  if (!data->AccountEntropyPool.empty()) {
    auto master = sardeq::AccountEntropyPool(data->AccountEntropyPool).DeriveSVRKey();
    if (!master) {
      log.error().err(master.error()).msg("Failed to derive master key from account entropy pool");
    } else {
      data->MasterKey = Bytes(master->begin(), master->end());
      log.debug().msg("Derived master key from account entropy pool");
    }
  } else {
    log.warn().msg("No account entropy pool in provisioning message");
  }

  // Everything the device needs is written in one transaction: a failure leaves no device behind.
  auto err = container.db()->transaction(ctx, [&](const Context& tx) -> Error {
    // Each step's failure ends the transaction with an error naming the step; clearing the old
    // device keys is the one step whose failure is only logged.
    TRY_ERR_PREFIX("failed to store new device", container.PutDevice(tx, *data));
    auto device = TRY_PREFIX("failed to retrieve stored device", container.DeviceByACI(tx, data->ACI));
    if (!device) return newError("failed to retrieve stored device: no device for the new ACI");
    if (auto cerr = device->ClearDeviceKeys(tx)) log.warn().err(cerr).msg("Failed to clear device keys");
    auto aciIdentity = TRY_PREFIX("failed to save aci identity key", aciPair->GetIdentityKey());
    TRY_ERR_PREFIX("failed to save aci identity key",
                   device->IdentityKeyStore->SaveIdentityKey(tx, data->ACIServiceID(), aciIdentity));
    TRY_ERR_PREFIX("failed to save signed prekey for aci", device->ACIPreKeyStore->StoreSignedPreKey(tx, 1, aciSigned));
    TRY_ERR_PREFIX("failed to save last resort kyber prekey for aci",
                   device->ACIPreKeyStore->StoreLastResortKyberPreKey(tx, 1, aciKyber));
    if (pni) {
      auto pniIdentity = TRY_PREFIX("failed to save pni identity key", pniPair->GetIdentityKey());
      TRY_ERR_PREFIX("failed to save pni identity key",
                     device->IdentityKeyStore->SaveIdentityKey(tx, data->PNIServiceID(), pniIdentity));
      TRY_ERR_PREFIX("failed to save signed prekey for pni", device->PNIPreKeyStore->StoreSignedPreKey(tx, 1, *pniSigned));
      TRY_ERR_PREFIX("failed to save last resort kyber prekey for pni",
                     device->PNIPreKeyStore->StoreLastResortKyberPreKey(tx, 1, *pniKyber));
    }
    // The phone number and the 32-byte profile key go to the account's own recipient, keyed by ACI
    // and PNI; the callback always reports a change.
    auto updated = device->RecipientStore->LoadAndUpdateRecipient(
        tx, data->ACI, data->PNI, [&](types::Recipient& r) -> Result<bool> {
          r.E164 = data->Number;
          r.Profile.Key = profileKey;
          return true;
        });
    if (!updated) return wrapf("failed to save profile key", updated.error());
    return {};
  });
  if (err) return std::unexpected(err);
  return std::shared_ptr<const store::DeviceData>(data);
}

// Returns the channel at once and links in a background task. The channel gets at most two
// responses, LinkURLReady with the URL to show and then DeviceDataReady, and an Error response can
// end the sequence at any point; the channel is closed when the task ends.
brimsel::ChannelPtr<ProvisioningResponse> PerformProvisioning(const Context& ctx,
                                                             std::shared_ptr<store::Container> container,
                                                             std::string deviceName, bool allowBackup,
                                                             std::shared_ptr<web::Transport> transport) {
  auto ch = brimsel::makeChannel<ProvisioningResponse>(kProvisioningChannelCapacity);
  auto log = ctx.logger().with("action", "perform provisioning");
  Context base = ctx.withLogger(log);
  brimsel::spawn("perform provisioning", [base, ch, container, deviceName, allowBackup, transport, log]() mutable {
    // Declared first, so it runs last: the channel closes only after the socket is closed and the
    // time limit is cancelled.
    struct CloseAtEnd {
      brimsel::ChannelPtr<ProvisioningResponse> ch;
      ~CloseAtEnd() { ch->close(); }
    } closeAtEnd{ch};
    // Without a given transport the default one is opened; if that fails, the only response is an
    // Error.
    if (!transport) {
      auto t = web::DefaultTransport();
      if (!t) {
        log.error().err(t.error()).msg("Failed to open websocket for provisioning");
        send(ch, failed(t.error()));
        return;
      }
      transport = *t;
    }
    // The time limit covers opening the socket and waiting for the phone; finishProvisioning runs
    // under base, outside it.
    auto [timed, cancel] = base.withTimeout(kLinkingTimeLimit);
    struct CancelAtEnd {
      brimsel::CancelFunc f;
      ~CancelAtEnd() { f(); }
    } cancelAtEnd{cancel};

    auto opened = web::OpenWebsocket(timed, *transport, chatURL(*transport, "/v1/websocket/provisioning/"));
    if (opened.err) {
      auto entry = log.error();
      entry.err(opened.err);
      // The status of the failed upgrade is logged when a response came back.
      if (opened.response) entry.kv("resp", opened.response->Status);
      entry.msg("Failed to open websocket for provisioning");
      send(ch, failed(opened.err));
      return;
    }
    InternalErrorCloser closer{opened.conn};

    // Logs and sends one Error response; it is used with return, so the task ends right after it.
    auto fail = [&](const char* what, const Error& err) {
      log.error().err(err).msg(what);
      send(ch, failed(err));
    };
    ProvisioningCipher cipher;
    auto url = startProvisioning(timed, *opened.conn, cipher, allowBackup);
    if (!url) return fail("Failed to send provisioning start request", url.error());
    ProvisioningResponse ready;
    ready.State = ProvisioningState::LinkURLReady;
    ready.ProvisioningURL = *url;
    // After this send the task waits until the phone's provision message arrives or the time limit
    // ends.
    send(ch, std::move(ready));

    auto msg = continueProvisioning(timed, *opened.conn, cipher);
    if (!msg) return fail("Failed to send provisioning continue request", msg.error());
    // Closed normally before finishing, which opens its own chat socket.
    opened.conn->close(web::kStatusNormalClosure, "");

    auto data = finishProvisioning(base, *container, *transport, *msg, deviceName);
    if (!data) return fail("Failed to finish provisioning", data.error());
    ProvisioningResponse linked;
    linked.State = ProvisioningState::DeviceDataReady;
    linked.ProvisioningData = *data;
    send(ch, std::move(linked));
  }, log);
  return ch;
}

}  // namespace talvex
