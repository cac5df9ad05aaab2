// Accounts and devices: the authenticated socket's upgrade, the access key of sealed sends,
// device capabilities, the device list and device removal.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "testnet_internal.h"

namespace brimsel::testnet {

// Answers the account side of the chat service. The websocket upgrade checks Basic credentials
// through the network's authenticate and tags an accepted socket with its caller. The capability,
// device-list and device-removal routes read and change the shared account state under net.mu.
// refuseAccess decides whether a send to an account is admitted: an authenticated caller is
// admitted, and an anonymous one must give an access key equal to the account's stored one.
// installAccounts registers the upgrade and the three routes on the Impl.
Result<Bytes> deriveAccessKey(ByteView profileKey) {
  if (profileKey.size() != 32) return std::unexpected(newError("a profile key has 32 bytes, not {}", profileKey.size()));
  // A zero nonce and zero plaintext make the result depend on the profile key alone; only the 16
  // ciphertext bytes are kept, and the GCM tag is never finalized.
  const unsigned char nonce[12] = {};
  const unsigned char zeros[16] = {};
  unsigned char out[16 + 16];
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return std::unexpected(newError("no cipher context"));
  // Every step must succeed and the single update must yield exactly 16 bytes; the context is
  // freed before either outcome is returned.
  const bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, sizeof nonce, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c, nullptr, nullptr, profileKey.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(c, out, &len, zeros, sizeof zeros) == 1 && len == 16;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::unexpected(newError("deriving the access key failed"));
  return Bytes(out, out + 16);
}

// Returns the refusal reply, or nullopt when the send is admitted. An authenticated caller passes
// for any existing target and gets 404 for an unknown one. An anonymous caller gets 401 for an
// unknown or PNI target, passes outright with unrestricted access, and otherwise needs a matching
// base64 "Unidentified-Access-Key".
std::optional<WSReply> refuseAccess(const Call& call, const Account* target, bool toPNI) {
  if (call.caller) {
    if (!target) return reply(404);
    return std::nullopt;
  }
  if (!target || toPNI) return reply(401);
  if (target->unrestrictedUnidentifiedAccess) return std::nullopt;
  const std::string* given = call.header("unidentified-access-key");
  if (!given || !target->accessKey) return reply(401);
  auto key = decodeBase64(*given);
  // Sizes are compared first, so CRYPTO_memcmp runs over equal lengths in time independent of
  // where the bytes differ.
  if (!key || key->size() != target->accessKey->size() ||
      CRYPTO_memcmp(key->data(), target->accessKey->data(), key->size()) != 0) {
    return reply(401);
  }
  return std::nullopt;
}

namespace {

// "/v1/websocket/": with credentials the device's authenticated socket, without an anonymous one.
fakeservice::UpgradeDecision websocketUpgrade(TestNet::Impl& net, const fakeservice::HTTPRequestInfo& info) {
  const auto auth = info.headers.get("Authorization");
  // No Authorization header yields an empty decision, the anonymous socket.
  if (!auth) return {};
  uint32_t status = 0;
  auto who = net.authenticate(*auth, &status);
  // authenticate sets status on failure, and that status becomes the refusal of the upgrade.
  if (!who) return fakeservice::UpgradeDecision{fakeservice::HTTPReply{static_cast<int>(status), {}, ""}, {}};
  fakeservice::UpgradeDecision accepted{fakeservice::HTTPReply{101, {}, {}}, callerTag(*who)};
  std::lock_guard lock(net.mu);
  if (Account* a = net.accountByAci(who->aci); a && !a->alerts.empty()) {
    std::string value;
    // Alerts are joined with ", ", so {"a", "b"} gives "a, b".
    for (const auto& alert : a->alerts) value += (value.empty() ? "" : ", ") + alert;
    accepted.reply.headers.add("X-Signal-Alert", value);
  }
  return accepted;
}

WSReply putCapabilities(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  // Parsing does not throw; a single non-boolean value rejects the whole body, so capabilities are
  // replaced all at once or not at all.
  Json body = Json::parse(call.body, nullptr, false);
  if (!body.is_object()) return reply(400);
  std::map<std::string, bool> caps;
  for (const auto& [k, v] : body.items()) {
    if (!v.is_boolean()) return reply(400);
    caps[k] = v.get<bool>();
  }
  std::lock_guard lock(net.mu);
  Device* d = net.device(DeviceRef{call.caller->aci, call.caller->deviceId});
  if (!d) return reply(401);
  d->capabilities = std::move(caps);
  return reply(204);
}

WSReply getDevices(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  std::lock_guard lock(net.mu);
  Account* a = net.accountByAci(call.caller->aci);
  if (!a) return reply(401);
  Json list = Json::array();
  for (const auto& [id, d] : a->devices) {
    // lastSeen reports the creation time as well.
    Json one = {{"id", id}, {"created", d.createdMs}, {"lastSeen", d.createdMs}};
    if (!d.name.empty()) one["name"] = d.name;
    list.push_back(std::move(one));
  }
  return jsonReply(200, Json{{"devices", list}});
}

// A linked device may remove itself only; the primary any other device, never itself.
WSReply deleteDevice(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  const auto parsed = parseDecimal(call.args[0], 0xFFFFFFFFu);
  if (!parsed) return reply(400);
  const auto id = static_cast<uint32_t>(*parsed);
  // Example: device 3 deleting device 2 gets 401; the primary deleting device 1 gets 403.
  if (call.caller->deviceId != 1 && id != call.caller->deviceId) return reply(401);
  if (id == 1) return reply(403);
  {
    std::lock_guard lock(net.mu);
    Account* a = net.accountByAci(call.caller->aci);
    if (!a) return reply(401);
    // An id the account does not have is still answered 204; notify_all wakes threads waiting on
    // the state.
    a->devices.erase(id);
    net.cv.notify_all();
  }
  // The removed device's sockets end; a device that removed itself keeps its socket for this
  // answer, and every later request or reconnection of it is refused with 401.
  if (id != call.caller->deviceId) {
    const std::string tag = callerTag(Caller{call.caller->aci, id});
    for (const auto& c : net.chat->connections()) {
      if (c.tag == tag) net.chat->dropConnection(c.id);
    }
  }
  return reply(204);
}

}  // namespace

void installAccounts(TestNet::Impl& net) {
  net.upgrades["/v1/websocket/"] = [&net](const fakeservice::HTTPRequestInfo& info) {
    return websocketUpgrade(net, info);
  };
  net.route("PUT", "/v1/devices/capabilities", [&net](const Call& c) { return putCapabilities(net, c); });
  net.route("GET", "/v1/devices", [&net](const Call& c) { return getDevices(net, c); });
  net.route("DELETE", "/v1/devices/{}", [&net](const Call& c) { return deleteDevice(net, c); });
}

}  // namespace brimsel::testnet
