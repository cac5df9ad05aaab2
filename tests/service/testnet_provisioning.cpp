// Linking a new device: the provisioning socket that hands the new device its address, the
// provisioning codes the primary device asks for, the primary's provisioning message relayed to
// the new device, and the link confirmation that creates the device with its keys.
//
// - "/v1/websocket/provisioning/": every accepted socket gets a fresh address, pushed at once as
//   "PUT /v1/address" (a ProvisioningAddress).
// - "GET /v1/devices/provisioning/code" (the primary device): {"verificationCode": ...}, good
//   for one link.
// - "PUT /v1/provisioning/{address}" (an authenticated device): {"body": base64 envelope}, pushed
//   to that address's socket as "PUT /v1/message"; 404 when no socket has that address.
// - "PUT /v1/devices/link" (anonymous socket, "Authorization: Basic ACI:password"): the code must
//   be one the account's primary asked for (else 403), the ACI the account's (else 403), the
//   account below its device limit (else 411), and every signed and last-resort pre-key signed by
//   the identity it belongs to (else 422). Answers {"uuid", "pni" (with PNI keys), "deviceId"}.
#include <openssl/rand.h>

#include "sardeq/publickey.h"
#include "signalpb/Provisioning.pb.h"
#include "testnet_internal.h"

namespace brimsel::testnet {

namespace {

constexpr std::string_view kProvisioningTag = "provisioning:";
constexpr size_t kMaxDevices = 6;

std::string randomText(size_t bytes) {
  Bytes b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out = encodeBase64(b);
  for (char& c : out) {  // an address travels in a path: keep it to the URL-safe alphabet
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string randomCode() {
  Bytes b(6);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (uint8_t v : b) out += static_cast<char>('0' + v % 10);
  return out;
}

void connectionChanged(TestNet::Impl& net, const fakeservice::WSConnection& c, bool open) {
  if (c.tag.rfind(kProvisioningTag, 0) != 0) return;
  const std::string address = c.tag.substr(kProvisioningTag.size());
  {
    std::lock_guard lock(net.mu);
    if (!open) {
      net.provisioningSockets.erase(address);
      return;
    }
    net.provisioningSockets[address] = c.id;
  }
  signalservice::ProvisioningAddress a;
  a.set_address(address);
  net.chat->pushTo(c.id, "PUT", "/v1/address", a.SerializeAsString(), {}, [](std::optional<fakeservice::WSResponse>) {});
}

WSReply getCode(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  if (call.caller->deviceId != 1) return reply(403);
  std::lock_guard lock(net.mu);
  std::string code = randomCode();
  net.provisioningCodes[code] = call.caller->aci;
  return jsonReply(200, Json{{"verificationCode", code}});
}

WSReply putProvisioning(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  std::optional<Bytes> envelope;
  try {
    envelope = decodeBase64(Json::parse(call.body).at("body").get<std::string>());
  } catch (const std::exception&) {
  }
  if (!envelope) return reply(400);
  uint64_t socket = 0;
  {
    std::lock_guard lock(net.mu);
    auto it = net.provisioningSockets.find(call.args[0]);
    if (it == net.provisioningSockets.end()) return reply(404);
    socket = it->second;
  }
  net.chat->pushTo(socket, "PUT", "/v1/message", std::string(envelope->begin(), envelope->end()), {},
                   [](std::optional<fakeservice::WSResponse>) {});
  return reply(200);
}

// The key of a JSON pre-key object, checked against the identity key that must have signed it.
std::optional<PublishedKey> signedKey(const Json& j, const Bytes& identityKey) {
  try {
    PublishedKey k;
    k.id = j.at("keyId").get<uint32_t>();
    auto pub = decodeBase64(j.at("publicKey").get<std::string>());
    auto sig = decodeBase64(j.at("signature").get<std::string>());
    if (!pub || !sig) return std::nullopt;
    k.publicKey = *pub;
    k.signature = *sig;
    auto id = sardeq::DeserializePublicKey(identityKey);
    if (!id || !*id) return std::nullopt;
    auto ok = (**id).Verify(k.publicKey, k.signature);
    if (!ok || !*ok) return std::nullopt;
    return k;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

WSReply putLink(TestNet::Impl& net, const Call& call) {
  const std::string* auth = call.header("authorization");
  constexpr std::string_view basic = "Basic ";
  if (!auth || auth->rfind(basic, 0) != 0) return reply(401);
  auto userPass = decodeBase64(auth->substr(basic.size()));
  if (!userPass) return reply(401);
  const std::string up(userPass->begin(), userPass->end());
  const size_t colon = up.find(':');
  if (colon == std::string::npos || colon + 1 >= up.size()) return reply(401);
  const std::string user = up.substr(0, colon), password = up.substr(colon + 1);

  Json body;
  try {
    body = Json::parse(call.body);
  } catch (const std::exception&) {
    return reply(400);
  }
  std::lock_guard lock(net.mu);
  auto code = net.provisioningCodes.find(body.value("verificationCode", std::string()));
  if (code == net.provisioningCodes.end()) return reply(403);
  const UUID aci = code->second;
  net.provisioningCodes.erase(code);  // good for one link only
  Account* a = net.accountByAci(aci);
  if (!a || user != aci.String()) return reply(403);
  if (a->devices.size() >= kMaxDevices) return reply(411);

  Device d;
  try {
    const Json& attrs = body.at("accountAttributes");
    d.registrationId = attrs.at("registrationId").get<uint32_t>();
    d.pniRegistrationId = attrs.value("pniRegistrationId", 0u);
    d.name = attrs.value("name", std::string());
    const Json capabilities = attrs.value("capabilities", Json::object());
    for (const auto& [k, v] : capabilities.items()) d.capabilities[k] = v.get<bool>();
  } catch (const std::exception&) {
    return reply(400);
  }
  d.aciKeys.signedPreKey = signedKey(body.value("aciSignedPreKey", Json()), a->aciIdentityKey);
  d.aciKeys.lastResortKyber = signedKey(body.value("aciPqLastResortPreKey", Json()), a->aciIdentityKey);
  if (!d.aciKeys.signedPreKey || !d.aciKeys.lastResortKyber) return reply(422);
  const bool withPNI = body.contains("pniSignedPreKey");
  if (withPNI) {
    d.pniKeys.signedPreKey = signedKey(body["pniSignedPreKey"], a->pniIdentityKey);
    d.pniKeys.lastResortKyber = signedKey(body.value("pniPqLastResortPreKey", Json()), a->pniIdentityKey);
    if (!d.pniKeys.signedPreKey || !d.pniKeys.lastResortKyber) return reply(422);
  }
  d.password = password;
  d.createdMs = nowMs();
  d.id = a->nextDeviceId++;
  const uint32_t id = d.id;
  a->devices.emplace(id, std::move(d));
  net.cv.notify_all();
  Json answer = {{"uuid", aci.String()}, {"deviceId", id}};
  if (withPNI) answer["pni"] = a->pni.String();
  return jsonReply(200, answer);
}

}  // namespace

void installProvisioning(TestNet::Impl& net) {
  net.upgrades["/v1/websocket/provisioning/"] = [](const fakeservice::HTTPRequestInfo&) {
    return fakeservice::UpgradeDecision{fakeservice::HTTPReply{101, {}, {}}, std::string(kProvisioningTag) + randomText(16)};
  };
  net.connectionObservers.push_back(
      [&net](const fakeservice::WSConnection& c, bool open) { connectionChanged(net, c, open); });
  net.route("GET", "/v1/devices/provisioning/code", [&net](const Call& c) { return getCode(net, c); });
  net.route("PUT", "/v1/provisioning/{}", [&net](const Call& c) { return putProvisioning(net, c); });
  net.route("PUT", "/v1/devices/link", [&net](const Call& c) { return putLink(net, c); });
}

}  // namespace brimsel::testnet
