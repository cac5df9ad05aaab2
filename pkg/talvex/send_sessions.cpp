// What every sender shares: sessions started from the service's pre-key bundles, the cached
// sealed-sender certificates, and the repair of a recipient's device list after a refused send.
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "base/bytes.h"
#include "base/utf8.h"
#include "sardeq/kyberkey.h"
#include "sardeq/prekey.h"
#include "sardeq/sessioncipher.h"
#include "talvex/client.h"
#include "talvex/send.h"
#include "talvex/types/errors.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::Error;
using nlohmann::json;

// Puts back the '=' padding that the service's base64 may leave off. For example, a 22-character
// text gets two '=' to reach 24, a 23-character text gets one, and a length that is already a
// multiple of 4 is passed through unchanged.
brimsel::Result<brimsel::Bytes> addBase64PaddingAndDecode(std::string_view text) {
  std::string padded(text);
  if (padded.size() % 4 != 0) padded.append(4 - padded.size() % 4, '=');
  return brimsel::base64Decode(padded);
}

namespace {

// One field of the answer: a base64 text, or the error naming what it is.
brimsel::Result<brimsel::Bytes> decodeField(const json& obj, const char* key, std::string_view what) {
  // Three cases all give the same "missing <key>" error: a value that is not an object, a missing
  // key, and a value that is not a string. A decode failure is wrapped with the field's
  // description instead.
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) {
    return std::unexpected(brimsel::newError("error decoding {}: missing {}", what, key));
  }
  auto b = addBase64PaddingAndDecode(obj[key].get<std::string>());
  if (!b) return std::unexpected(brimsel::wrap(fmt::format("error decoding {}", what), b.error()));
  return b;
}

// Returns 0 for a key that is absent, negative, fractional or non-numeric, so callers cannot tell
// a missing id from an id of 0.
uint32_t uintField(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number_unsigned()) return 0;
  return obj[key].get<uint32_t>();
}

// A key whose value is JSON null counts as absent, the same as a missing key.
bool present(const json& obj, const char* key) { return obj.is_object() && obj.contains(key) && !obj[key].is_null(); }

// Builds the "serviceid:device" text used only in the error messages of handle409410.
std::string deviceText(const ServiceID& id, uint32_t device) { return fmt::format("{}:{}", id.String(), device); }

}  // namespace

Error Client::FetchAndProcessPreKey(const Context& ctx, const ServiceID& remote, int deviceID) {
  if (Store->RecipientStore && Store->RecipientStore->IsUnregistered(ctx, remote)) {
    return brimsel::errorf(Error(types::ErrUserUnregistered), "{} (cached)", types::ErrUserUnregistered.text);
  }
  // Checked before anything is asked of the service.
  [[maybe_unused]] auto own = TRY_PREFIX("failed to get own address", Store->ACIServiceID().Address(Store->DeviceID));
  std::string path = "/v2/keys/" + remote.String() + (deviceID < 0 ? "/*" : "/" + std::to_string(deviceID)) + "?pq=true";
  auto resp = web::SendRequest(AuthedWS(), ctx, "GET", path);
  if (!resp) return brimsel::wrap("error sending request", resp.error());
  // Only a response that is present and has status 404 is treated as unregistered. The mark in the
  // recipient store makes later calls stop at the cache check above.
  if (*resp && (*resp)->status() == 404) {
    if (Store->RecipientStore) Store->RecipientStore->MarkUnregistered(ctx, remote, true);
    return brimsel::errorf(Error(types::ErrUserUnregistered), "{} (404 while querying keys)",
                           types::ErrUserUnregistered.text);
  }
  json body;
  TRY_ERR_PREFIX("error decoding response body", web::DecodeWSResponseBody(ctx, &body, *resp));
  return ProcessPreKeyAnswer(ctx, remote, body);
}

// One identity key is shared by every device in the answer. Each device entry becomes a prekey
// bundle that is processed into the ACI session and identity stores. The first failing device ends
// the loop, and sessions built for earlier devices stay in the stores.
Error Client::ProcessPreKeyAnswer(const Context& ctx, const ServiceID& remote, const json& body) {
  auto own = TRY_PREFIX("failed to get own address", Store->ACIServiceID().Address(Store->DeviceID));
  auto identityBytes = decodeField(body, "identityKey", "identity key");
  if (!identityBytes) return identityBytes.error();
  auto identity = sardeq::DeserializeIdentityKey(*identityBytes);
  if (!identity) return brimsel::wrap("error deserializing identity key", identity.error());
  if (!identity->publicKey) return Error::make("deserializing identity key returned nil with no error");

  // If the answer has no devices (missing or null), the call succeeds without creating any
  // session; only the identity key has been checked.
  if (!present(body, "devices")) return {};
  if (!body["devices"].is_array()) return Error::make("error decoding response body: devices is not a list");
  for (const auto& d : body["devices"]) {
    std::optional<sardeq::PublicKey> preKey;
    uint32_t preKeyID = 0;
    // The one-time prekey is optional. Without it, preKeyID stays 0 and preKey stays empty in the
    // bundle.
    if (present(d, "preKey")) {
      const auto& pk = d["preKey"];
      preKeyID = uintField(pk, "keyId");
      auto raw = decodeField(pk, "publicKey", "public key");
      if (!raw) return raw.error();
      auto key = sardeq::DeserializePublicKey(*raw);
      if (!key) return brimsel::wrap("error deserializing public key", key.error());
      preKey = std::move(*key);
    }
    // The signed prekey is required. Putting an empty object in its place when it is absent makes
    // decodeField report "missing publicKey" instead of reading from null.
    const json signedKey = present(d, "signedPreKey") ? d["signedPreKey"] : json::object();
    auto signedRaw = decodeField(signedKey, "publicKey", "signed public key");
    if (!signedRaw) return signedRaw.error();
    auto signedPub = sardeq::DeserializePublicKey(*signedRaw);
    if (!signedPub) return brimsel::wrap("error deserializing signed public key", signedPub.error());
    // Deserializing can succeed and still yield no key, so that case is refused separately.
    if (!*signedPub) return Error::make("error deserializing signed public key: no key");

    std::optional<sardeq::KyberPublicKey> kyber;
    uint32_t kyberID = 0;
    brimsel::Bytes kyberSig;
    // The Kyber prekey is optional. When it is present, both its public key and its signature must
    // decode.
    if (present(d, "pqPreKey")) {
      const auto& pq = d["pqPreKey"];
      kyberID = uintField(pq, "keyId");
      auto raw = decodeField(pq, "publicKey", "kyber public key");
      if (!raw) return raw.error();
      auto key = sardeq::DeserializeKyberPublicKey(*raw);
      if (!key) return brimsel::wrap("error deserializing kyber public key", key.error());
      kyber = std::move(*key);
      auto sig = decodeField(pq, "signature", "kyber prekey signature");
      if (!sig) return sig.error();
      kyberSig = std::move(*sig);
    }
    // The signed prekey's signature is decoded only after the Kyber section, so a device that is
    // broken in both places reports the Kyber error.
    auto signature = decodeField(signedKey, "signature", "signature");
    if (!signature) return signature.error();

    // A device entry without deviceId gets device 0, both in the bundle and in the address below.
    const uint32_t device = uintField(d, "deviceId");
    auto bundle = sardeq::NewPreKeyBundle(uintField(d, "registrationId"), device, preKeyID, preKey,
                                          uintField(signedKey, "keyId"), **signedPub, *signature, kyberID, kyber,
                                          kyberSig, *identity);
    if (!bundle) return brimsel::wrap("error creating prekey bundle", bundle.error());
    auto address = remote.Address(device);
    if (!address) return brimsel::wrap("error creating address", address.error());
    if (auto err = sardeq::ProcessPreKeyBundle(ctx, *bundle, *address, own, *Store->ACISessionStore,
                                               *Store->ACIIdentityStore)) {
      return brimsel::wrap("error processing prekey bundle", err);
    }
  }
  return {};
}

// Two cached certificates are kept, one that includes the phone number and one that does not, both
// guarded by one lock. The lock is held through the network fetch, so concurrent callers wait
// rather than fetch twice. A cached certificate is reused only while at least 24 hours remain:
// expiring in 30h returns the cached copy, expiring in 23h fetches a new one.
brimsel::Result<sardeq::SenderCertificate> Client::senderCertificate(const Context& ctx, bool includeE164) {
  std::lock_guard lock(senderCertificateCache);
  auto& slot = includeE164 ? senderCertificateWithE164 : senderCertificateNoE164;
  if (slot) {
    auto expiry = slot->GetExpiration();
    if (!expiry) {
      ctx.logger().error().err(expiry.error()).msg("Failed to check sender certificate expiry");
    } else if (*expiry - clock().now() >= std::chrono::hours(24)) {
      return slot->Clone();
    } else {
      ctx.logger().debug().msg("Sender certificate expired, fetching new one");
    }
    // The slot is cleared on both the expired path and the unreadable-expiry path, so a failed
    // fetch afterwards leaves nothing cached.
    slot.reset();
  }
  std::string path = "/v1/certificate/delivery";
  // Only the no-phone-number variant adds a query; the other uses the plain path.
  if (!includeE164) path += "?includeE164=false";
  auto resp = web::SendRequest(AuthedWS(), ctx, "GET", path);
  if (!resp) return std::unexpected(resp.error());
  json body;
  TRY_ERR(web::DecodeWSResponseBody(ctx, &body, *resp));
  if (!body.is_object() || !body.contains("certificate") || !body["certificate"].is_string()) {
    return std::unexpected(Error::make("sender certificate answer without a certificate"));
  }
  auto raw = TRY(brimsel::base64Decode(body["certificate"].get<std::string>()));
  auto cert = TRY(sardeq::DeserializeSenderCertificate(raw));
  // The cache keeps the deserialized original through a shared pointer, and the caller receives a
  // separate clone.
  auto copy = TRY(cert.Clone());
  slot = std::make_shared<sardeq::SenderCertificate>(std::move(cert));
  return copy;
}

// A list that is absent or null stays nullopt, which tells "not sent" apart from an empty list. A
// value that is not a list throws invalid_argument.
void from_json(const json& j, SingleRecipient409410Response& r) {
  // Device ids are unsigned 32-bit integers: anything else (a negative, a fraction, a number too
  // large, which the JSON reader holds as a floating-point value) refuses the whole answer.
  auto list = [&](const char* key) -> std::optional<std::vector<uint32_t>> {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    const json& v = j[key];
    if (!v.is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
    std::vector<uint32_t> out;
    out.reserve(v.size());
    for (const json& d : v) {
      // The range check catches unsigned values that do not fit in 32 bits. For example,
      // 4294967296 is refused, while 4294967295 is kept.
      if (!d.is_number_unsigned() || d.get<uint64_t>() > UINT32_MAX) {
        throw std::invalid_argument(std::string(key) + " holds a value that is not a device id");
      }
      out.push_back(static_cast<uint32_t>(d.get<uint64_t>()));
    }
    return out;
  };
  r.MissingDevices = list("missingDevices");
  r.ExtraDevices = list("extraDevices");
  r.StaleDevices = list("staleDevices");
}

Error Client::handleSingleRecipient409410Response(const Context& ctx, const web::WebSocketResponseMessage& resp,
                                                  const ServiceID& recipient) {
  SingleRecipient409410Response lists;
  try {
    // Parse errors and the invalid_argument thrown by from_json both end up in the catch below, so
    // no device repair runs on a malformed body.
    json::parse(resp.body()).get_to(lists);
  } catch (const std::exception& e) {
    return brimsel::wrap("failed to unmarshal error response body", Error::make(e.what()));
  }
  return handle409410(ctx, recipient, lists);
}

// The body is a list of entries, each with a "uuid" and an optional "devices" object. Every entry
// is parsed before any repair starts, so a bad entry anywhere leaves all sessions untouched. After
// that, recipients are repaired in order, and the first error stops the loop, leaving earlier
// recipients repaired.
Error Client::handleMultiRecipient409410Response(const Context& ctx, const web::WebSocketResponseMessage& resp) {
  std::vector<std::pair<ServiceID, SingleRecipient409410Response>> entries;
  try {
    for (const auto& e : json::parse(resp.body())) {
      auto id = types::ServiceIDFromString(e.at("uuid").get<std::string>());
      if (!id) return brimsel::wrap("failed to unmarshal error response body", id.error());
      SingleRecipient409410Response lists;
      // An entry without devices keeps all three lists empty, so handle409410 does nothing for it.
      if (e.contains("devices") && !e["devices"].is_null()) e["devices"].get_to(lists);
      entries.emplace_back(*id, std::move(lists));
    }
  } catch (const std::exception& e) {
    return brimsel::wrap("failed to unmarshal error response body", Error::make(e.what()));
  }
  for (const auto& [id, lists] : entries) TRY_ERR(handle409410(ctx, id, lists));
  return {};
}

// Stale devices lose their session and then get a fresh one from a new prekey fetch. Missing
// devices only get a fetch. Extra devices only lose their session. The lists are handled stale,
// then missing, then extra, and the first error returns with earlier changes already applied.
Error Client::handle409410(const Context& ctx, const ServiceID& recipient, const SingleRecipient409410Response& lists) {
  auto& sessions = *Store->ACISessionStore;
  if (lists.StaleDevices) {
    ctx.logger().debug().kv("stale_devices", lists.StaleDevices->size()).msg("stale devices found in 410 response");
    for (uint32_t d : *lists.StaleDevices) {
      auto addr = recipient.Address(d);
      if (!addr) return brimsel::errorf(addr.error(), "failed to get address for stale device {}: {}", deviceText(recipient, d), addr.error().message());
      if (auto err = sessions.RemoveSession(ctx, *addr)) {
        return brimsel::errorf(err, "failed to remove session for stale device {}: {}", deviceText(recipient, d), err.message());
      }
      if (auto err = FetchAndProcessPreKey(ctx, recipient, static_cast<int>(d))) {
        return brimsel::errorf(err, "failed to fetch and process prekey for stale device {}: {}", deviceText(recipient, d), err.message());
      }
    }
  }
  if (lists.MissingDevices) {
    ctx.logger().debug().kv("missing_devices", lists.MissingDevices->size()).msg("missing devices found in 409 response");
    for (uint32_t d : *lists.MissingDevices) {
      if (auto err = FetchAndProcessPreKey(ctx, recipient, static_cast<int>(d))) {
        return brimsel::errorf(err, "failed to fetch and process prekey for missing device {}: {}", deviceText(recipient, d), err.message());
      }
    }
  }
  if (lists.ExtraDevices) {
    ctx.logger().debug().kv("extra_devices", lists.ExtraDevices->size()).msg("extra devices found in 409 response");
    for (uint32_t d : *lists.ExtraDevices) {
      auto addr = recipient.Address(d);
      if (!addr) return brimsel::errorf(addr.error(), "failed to get address for extra device {}: {}", deviceText(recipient, d), addr.error().message());
      if (auto err = sessions.RemoveSession(ctx, *addr)) {
        return brimsel::errorf(err, "failed to remove session for extra device {}: {}", deviceText(recipient, d), err.message());
      }
    }
  }
  return {};
}

// The result is always ErrRateLimited, whatever the headers hold. Headers arrive as "name:value";
// the name is compared in lowercase, and the value is cut at any further colon and trimmed of
// spaces. For example, "Retry-After: 30" gives 30. With several such headers, the last one that
// parses wins.
Error Client::handle428(const Context& ctx, const web::WebSocketResponseMessage& resp, const ServiceID&) {
  // The body is a challenge the user would have to answer; whether it reads only matters for the log.
  if (!json::accept(resp.body())) ctx.logger().error().msg("Unmarshal error");
  uint64_t retryAfter = 0;
  for (const auto& header : resp.headers()) {
    const auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = brimsel::utf8::asciiLower(std::string_view(header).substr(0, colon));
    if (name != "retry-after") continue;
    std::string value = header.substr(colon + 1);
    const auto end = value.find(':');
    if (end != std::string::npos) value.resize(end);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    while (!value.empty() && value.back() == ' ') value.pop_back();
    try {
      size_t used = 0;
      const auto v = std::stoull(value, &used, 10);
      // Two checks are needed beyond stoull. stoull would accept a leading '-' (wrapping the
      // value) and stop before trailing text, so "-5" and "30s" are refused here. An unparsable
      // value is logged and leaves any earlier value in place.
      if (used != value.size() || value.empty() || value.front() == '-') throw std::invalid_argument(value);
      retryAfter = v;
    } catch (const std::exception&) {
      ctx.logger().error().kv("value", value).msg("ParseUint error");
    }
  }
  // A zero means no header parsed or the header said 0; in both cases no warning is logged.
  if (retryAfter != 0) ctx.logger().warn().kv("retry_after_seconds", retryAfter).msg("Got rate limited");
  return brimsel::errorf(Error(types::ErrRateLimited), "{} (send returned 428, retry after {}s)",
                         types::ErrRateLimited.text, retryAfter);
}

}  // namespace talvex
