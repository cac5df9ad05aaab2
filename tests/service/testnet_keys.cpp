// Pre-keys: uploads of a device's keys with their signatures checked, the counts of one-time keys,
// and the bundles that start sessions (each one-time key handed out once).
#include "sardeq/publickey.h"
#include "testnet_internal.h"

namespace brimsel::testnet {

namespace {

// The identity a keys request is about: "aci" (also when absent) or "pni".
std::optional<bool> identityIsPNI(const Call& call) {
  // An absent "identity" parameter counts as the ACI; any value other than "aci" or "pni" gives
  // nullopt, which every handler here turns into 400.
  const std::string* v = call.param("identity");
  if (!v || *v == "aci") return false;
  if (*v == "pni") return true;
  return std::nullopt;
}

// The signature is required, and must decode to something non-empty, only when signedKey is set;
// otherwise any "signature" field is ignored.
std::optional<PublishedKey> readKey(const Json& j, bool signedKey) {
  if (!j.is_object() || !j.contains("keyId") || !j["keyId"].is_number_unsigned() || !j.contains("publicKey") ||
      !j["publicKey"].is_string()) {
    return std::nullopt;
  }
  PublishedKey k;
  // The id is read as 64 bits first so that one above the 32-bit range is refused instead of
  // truncated, e.g. 4294967296 gives nullopt.
  const uint64_t id = j["keyId"].get<uint64_t>();
  if (id > 0xFFFFFFFFull) return std::nullopt;
  k.id = static_cast<uint32_t>(id);
  auto pub = decodeBase64(j["publicKey"].get<std::string>());
  // An empty public key is refused just like undecodable base64.
  if (!pub || pub->empty()) return std::nullopt;
  k.publicKey = std::move(*pub);
  if (signedKey) {
    if (!j.contains("signature") || !j["signature"].is_string()) return std::nullopt;
    auto sig = decodeBase64(j["signature"].get<std::string>());
    if (!sig || sig->empty()) return std::nullopt;
    k.signature = std::move(*sig);
  }
  return k;
}

Json writeKey(const PublishedKey& k) {
  Json j = {{"keyId", k.id}, {"publicKey", encodeBase64(k.publicKey)}};
  // Only keys that carry a signature get the field, so one-time pre-keys go out without one.
  if (!k.signature.empty()) j["signature"] = encodeBase64(k.signature);
  return j;
}

// False when the identity key does not deserialize, when verification cannot run, or when it
// rejects the signature; any of these makes the upload invalid.
bool signedBy(const Bytes& identityKey, const PublishedKey& k) {
  auto pub = sardeq::DeserializePublicKey(identityKey);
  if (!pub || !*pub) return false;
  auto ok = (*pub)->Verify(k.publicKey, k.signature);
  return ok && *ok;
}

// "PUT /v2/keys?identity=...": keys of the calling device. Given lists replace the stored
// one-time keys of their kind; signed keys are checked against the account's identity key.
WSReply putKeys(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  const auto pni = identityIsPNI(call);
  if (!pni) return reply(400);
  // Parsed without exceptions: malformed JSON gives a discarded value, which is not an object and
  // so gets 400.
  Json body = Json::parse(call.body, nullptr, false);
  if (!body.is_object()) return reply(400);

  // nullopt means the field was absent or null; the stored keys of that kind then stay as they
  // are.
  std::optional<std::vector<PublishedKey>> preKeys, kyberKeys;
  std::optional<PublishedKey> signedPreKey, lastResort;
  // A present list is all or nothing: one unreadable key fails the whole request with 400.
  auto readList = [&](const char* name, bool signedKeys, std::optional<std::vector<PublishedKey>>& out) {
    if (!body.contains(name) || body[name].is_null()) return true;
    if (!body[name].is_array()) return false;
    out.emplace();
    for (const auto& j : body[name]) {
      auto k = readKey(j, signedKeys);
      if (!k) return false;
      out->push_back(std::move(*k));
    }
    return true;
  };
  // Classic one-time pre-keys are unsigned; every Kyber pre-key must carry a signature.
  if (!readList("preKeys", false, preKeys) || !readList("pqPreKeys", true, kyberKeys)) return reply(400);
  for (auto [name, out] : {std::pair{"signedPreKey", &signedPreKey}, std::pair{"pqLastResortPreKey", &lastResort}}) {
    if (!body.contains(name) || body[name].is_null()) continue;
    *out = readKey(body[name], true);
    if (!*out) return reply(400);
  }
  // Checked before the lock is taken: 101 keys of either kind give 422, while 100 pass.
  if ((preKeys && preKeys->size() > 100) || (kyberKeys && kyberKeys->size() > 100)) return reply(422);

  std::lock_guard lock(net.mu);
  Account* a = net.accountByAci(call.caller->aci);
  Device* d = net.device(DeviceRef{call.caller->aci, call.caller->deviceId});
  // A caller whose account or device no longer exists is answered as unauthenticated.
  if (!a || !d) return reply(401);
  const Bytes& identity = a->identityKey(*pni);
  if (body.contains("identityKey") && !body["identityKey"].is_null()) {
    if (!body["identityKey"].is_string()) return reply(400);
    auto given = decodeBase64(body["identityKey"].get<std::string>());
    if (!given) return reply(400);
    if (*given != identity) return reply(403);  // a device cannot change the account's identity
  }
  // Every signature is checked before anything is stored, so a 422 leaves the device's keys
  // untouched.
  bool valid = true;
  if (signedPreKey) valid = valid && signedBy(identity, *signedPreKey);
  if (lastResort) valid = valid && signedBy(identity, *lastResort);
  if (kyberKeys) {
    for (const auto& k : *kyberKeys) valid = valid && signedBy(identity, k);
  }
  if (!valid) return reply(422);

  KeySet& keys = d->keys(*pni);
  // An empty list is treated like an absent one: it never clears the stored one-time keys.
  if (preKeys && !preKeys->empty()) keys.preKeys.assign(preKeys->begin(), preKeys->end());
  if (kyberKeys && !kyberKeys->empty()) keys.kyberPreKeys.assign(kyberKeys->begin(), kyberKeys->end());
  if (signedPreKey) keys.signedPreKey = std::move(signedPreKey);
  if (lastResort) keys.lastResortKyber = std::move(lastResort);
  return reply(200);
}

// "GET /v2/keys?identity=...": the remaining one-time and Kyber pre-keys of the calling device,
// which shrink as getBundles hands them out.
WSReply getCounts(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  const auto pni = identityIsPNI(call);
  if (!pni) return reply(400);
  std::lock_guard lock(net.mu);
  Device* d = net.device(DeviceRef{call.caller->aci, call.caller->deviceId});
  if (!d) return reply(401);
  const KeySet& keys = d->keys(*pni);
  return jsonReply(200, Json{{"count", keys.preKeys.size()}, {"pqCount", keys.kyberPreKeys.size()}});
}

// "GET /v2/keys/{serviceId}/{device|*}": one bundle per device that has a signed pre-key.
WSReply getBundles(TestNet::Impl& net, const Call& call) {
  // args holds the two "{}" segments; the service id's type picks which key set and registration
  // id are served.
  auto target = sardeq::ServiceIDFromString(call.args[0]);
  if (!target) return reply(400);
  const bool pni = target->Type == sardeq::ServiceIDType::PNI;
  std::optional<uint32_t> only;
  if (call.args[1] != "*") {
    const auto parsed = parseDecimal(call.args[1], 0xFFFFFFFFu);
    if (!parsed) return reply(400);
    only = static_cast<uint32_t>(*parsed);
  }
  const std::string* pq = call.param("pq");
  const bool withKyber = pq && *pq == "true";

  std::lock_guard lock(net.mu);
  Account* a = net.accountFor(*target);
  // refuseAccess refuses when there is no such account, so a is non-null below.
  if (auto refused = refuseAccess(call, a, pni)) return *refused;
  Json devices = Json::array();
  for (auto& [id, d] : a->devices) {
    if (only && id != *only) continue;
    KeySet& keys = d.keys(pni);
    if (!keys.signedPreKey) continue;
    Json one = {{"deviceId", id},
                {"registrationId", pni ? d.pniRegistrationId : d.registrationId},
                {"signedPreKey", writeKey(*keys.signedPreKey)}};
    // Each one-time pre-key is removed as it is served, so repeated fetches get different keys
    // until the queue is empty, after which bundles carry no "preKey".
    if (!keys.preKeys.empty()) {
      one["preKey"] = writeKey(keys.preKeys.front());
      keys.preKeys.pop_front();
    }
    if (withKyber) {
      if (!keys.kyberPreKeys.empty()) {
        one["pqPreKey"] = writeKey(keys.kyberPreKeys.front());
        keys.kyberPreKeys.pop_front();
      } else if (keys.lastResortKyber) {
        one["pqPreKey"] = writeKey(*keys.lastResortKyber);
      }
    }
    devices.push_back(std::move(one));
  }
  // 404 both for an unknown device id and when no device has a signed pre-key for this identity.
  if (devices.empty()) return reply(404);
  return jsonReply(200, Json{{"identityKey", encodeBase64(a->identityKey(pni))}, {"devices", devices}});
}

}  // namespace

void installKeys(TestNet::Impl& net) {
  net.route("PUT", "/v2/keys", [&net](const Call& c) { return putKeys(net, c); });
  net.route("GET", "/v2/keys", [&net](const Call& c) { return getCounts(net, c); });
  net.route("GET", "/v2/keys/{}/{}", [&net](const Call& c) { return getBundles(net, c); });
}

}  // namespace brimsel::testnet
