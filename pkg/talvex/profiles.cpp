// Profiles: fetching, decrypting and caching the profile of an ACI, its avatar on CDN 0, and
// expiring profile-key credentials. Profile keys, access keys and decrypted texts are never logged.
#include "talvex/profiles.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "talvex/client.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::Duration;
using brimsel::WallTime;
using brimsel::wrap;
using types::Profile;

namespace {

// AesgcmDecrypt accepts only a 12-byte nonce. The last 16 bytes of the sealed buffer are taken as
// the tag.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The OpenSSL cipher of a key length.
const EVP_CIPHER* gcmCipher(size_t keyLength) {
  // Unknown lengths give null, and AesgcmDecrypt turns that into "invalid key size". For example,
  // a 32-byte profile key selects AES-256-GCM, and a 20-byte key fails.
  switch (keyLength) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// There are three outcomes. An absent, null or empty-string field gives empty Bytes, which callers
// read as "not set". A non-string field or bad base64 gives nullopt, which makes the caller reject
// the whole response. Otherwise the decoded bytes come back.
std::optional<Bytes> base64Field(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Bytes{};
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return Bytes{};
  auto b = brimsel::base64Decode(text);
  if (!b) return std::nullopt;
  return *b;
}

}  // namespace

// The checks run in a fixed order: key size, then nonce length, then room for a tag. decryptBytes
// passes an empty tag, so its tag is the last 16 bytes of the ciphertext. Example: 60 bytes and no
// tag give n = 44 plaintext bytes, and the tag sits at offsets 44 to 59.
Result<Bytes> AesgcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (!cipher) return std::unexpected(brimsel::newError("crypto/aes: invalid key size {}", key.size()));
  // The tag follows the ciphertext, or is given apart.
  Bytes sealed(ciphertext.begin(), ciphertext.end());
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  if (nonce.size() != kNonceSize) return std::unexpected(brimsel::newError("cipher: incorrect nonce length given to GCM"));
  // Input shorter than a tag cannot be verified, so it is reported as an authentication failure
  // rather than a length error.
  if (sealed.size() < kTagSize) return std::unexpected(brimsel::newError("cipher: message authentication failed"));
  const size_t n = sealed.size() - kTagSize;
  // The unique_ptr frees the cipher context on every return path, including failures in the middle
  // of the chain below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(n);
  int len = 0, fin = 0;
  // The && chain stops at the first failing call. The IV length must be set before the key and
  // nonce are supplied. The expected tag must be set before Final, which is where GCM compares it.
  // A mismatch fails Final, so the partly written plaintext in out is never returned.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, sealed.data() + n) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  if (!ok) return std::unexpected(brimsel::newError("cipher: message authentication failed"));
  // The output is shrunk to the bytes that Update and Final actually wrote.
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

// Data of exactly 28 bytes (an empty plaintext) is also rejected. Example: 40 bytes split into a
// 12-byte nonce and 28 bytes of ciphertext plus tag, which decrypt to 12 bytes.
Result<Bytes> decryptBytes(ByteView key, ByteView data) {
  if (data.size() <= kNonceSize + kTagSize) return std::unexpected(brimsel::newError("invalid encryptedBytes length"));
  return AesgcmDecrypt(key, data.subspan(0, kNonceSize), data.subspan(kNonceSize), {});
}

// Only trailing NULs are removed, so "Ann\0\0\0" becomes "Ann". NULs inside the text survive for
// the caller to handle.
Result<std::string> decryptString(ByteView key, ByteView data) {
  auto plain = TRY(decryptBytes(key, data));
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  return std::string(plain.begin(), plain.end());
}

// ---- the client's operations ----

Result<const sardeq::ServerPublicParams*> Client::serverPublicParams() {
  // The params are parsed once under zkParamsMu_, and later calls return a pointer into the
  // member. A missing setting or a parse failure is not stored, so the next call tries again.
  std::lock_guard lock(zkParamsMu_);
  if (zkParams_) return &*zkParams_;
  auto t = TRY(transport());
  const Bytes& raw = t->settings().serverPublicParams;
  if (raw.empty()) return std::unexpected(brimsel::newError("no zero-knowledge server public params configured"));
  zkParams_ = TRY(sardeq::DeserializeServerPublicParams(raw));
  return &*zkParams_;
}

// A store failure is an error. A missing key is a success holding nullopt, which each caller turns
// into ErrProfileKeyNotFound.
Result<std::optional<store::ProfileKey>> Client::ProfileKeyForSignalID(const Context& ctx, const UUID& aci) {
  auto key = Store->RecipientStore->LoadProfileKey(ctx, aci);
  if (!key) return std::unexpected(wrap("error getting profile key", key.error()));
  return *key;
}

// nullopt means nothing fresh is cached, so the caller should fetch. Freshness uses >=: with
// maxAge 1h, an entry 59 minutes old is served and one 60 minutes old is not. A stored profile
// takes precedence over a stored error for the same id. An error comes back as
// ErrProfileCachedError with the message "cached error: <original>".
std::optional<Result<Profile>> Client::getCachedProfileByID(Duration maxAge, const UUID& aci) {
  const std::string id = aci.String();
  const WallTime now = clock().now();
  // The shared lock lets concurrent readers check the cache at the same time. Writers in
  // RetrieveProfileByID take it exclusively.
  std::shared_lock lock(profileCache.lock);
  auto at = profileCache.lastFetched.find(id);
  if (at == profileCache.lastFetched.end() || now - at->second >= maxAge) return std::nullopt;
  if (auto p = profileCache.profiles.find(id); p != profileCache.profiles.end()) return Result<Profile>(p->second);
  if (auto e = profileCache.errors.find(id); e != profileCache.errors.end()) {
    return Result<Profile>(std::unexpected(brimsel::Error::sentinel(
        ErrProfileCachedError, std::string(ErrProfileCachedError.text) + ": " + e->second.message(), e->second)));
  }
  return std::nullopt;
}

Result<Profile> Client::RetrieveProfileByID(const Context& ctx, const UUID& aci, Duration maxAge) {
  if (auto cached = getCachedProfileByID(maxAge, aci)) return std::move(*cached);
  auto fetched = fetchProfileByID(ctx, aci);
  const std::string id = aci.String();
  if (!fetched) {
    // Refusals that would come again at once are remembered; a missing key or profile (404) is not,
    // so that a key or a profile learnt later is used at the next request.
    if (brimsel::is(fetched.error(), ErrProfile401) || brimsel::is(fetched.error(), ErrProfileServerFailure)) {
      std::unique_lock lock(profileCache.lock);
      profileCache.errors[id] = fetched.error();
      profileCache.lastFetched[id] = clock().now();
    }
    return fetched;
  }
  // On success the profile is stored and its timestamp refreshed, so later calls within maxAge
  // skip the network.
  std::unique_lock lock(profileCache.lock);
  profileCache.profiles[id] = *fetched;
  profileCache.lastFetched[id] = clock().now();
  return fetched;
}

// The key is checked here and loaded again inside ProfileKeyCredentialRequest. The hex request
// goes into the path, so the response also carries a credential.
Result<Profile> Client::fetchProfileByID(const Context& ctx, const UUID& aci) {
  auto key = ProfileKeyForSignalID(ctx, aci);
  if (!key) return std::unexpected(wrap("error getting profile key", key.error()));
  if (!*key) return std::unexpected(brimsel::Error(ErrProfileKeyNotFound));
  auto request = ProfileKeyCredentialRequest(ctx, aci);
  if (!request) return std::unexpected(wrap("error getting profile key credential request", request.error()));
  return fetchProfileWithRequestAndKey(ctx, *request, **key, aci);
}

namespace {

// The request context of a profile-key credential for an ACI and its key.
Result<sardeq::ProfileKeyCredentialRequestContext> credentialRequestContext(Client& c, const UUID& aci,
                                                                            const store::ProfileKey& key) {
  auto params = c.serverPublicParams();
  if (!params) return std::unexpected(wrap("error creating profile key credential request context", params.error()));
  // The context binds the ACI and the profile key. Receiving a credential later needs the same
  // context object that produced the request.
  auto context = sardeq::CreateProfileKeyCredentialRequestContext(**params, aci, sardeq::ProfileKey{key});
  if (!context) return std::unexpected(wrap("error creating profile key credential request context", context.error()));
  return *context;
}

}  // namespace

// Only the hex request is returned and the context is dropped. A credential answering this request
// therefore cannot be received through this call, which is why
// FetchExpiringProfileKeyCredentialById builds and keeps its own context.
Result<std::string> Client::ProfileKeyCredentialRequest(const Context& ctx, const UUID& aci) {
  auto key = ProfileKeyForSignalID(ctx, aci);
  if (!key) return std::unexpected(wrap("error getting profile key for ACI", key.error()));
  if (!*key) return std::unexpected(wrap("error getting profile key for ACI", ErrProfileKeyNotFound));
  auto context = TRY(credentialRequestContext(*this, aci, **key));
  auto request = sardeq::ProfileKeyCredentialRequestContextGetRequest(context);
  if (!request) return std::unexpected(wrap("error getting profile key credential request", request.error()));
  return brimsel::hexEncode(*request);
}

// The profile-key version and the access key are both derived from the profile key. The request
// goes over the unauthenticated socket, authorised by the Unidentified-Access-Key header.
Result<Profile> Client::fetchProfileWithRequestAndKey(const Context& parent, const std::string& request,
                                                      const store::ProfileKey& key, const UUID& aci) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "fetch profile"));
  const sardeq::ProfileKey profileKey{key};
  auto version = profileKey.GetProfileKeyVersion(aci);
  if (!version) return std::unexpected(wrap("error getting profile key version", version.error()));
  auto accessKey = profileKey.DeriveAccessKey();
  if (!accessKey) return std::unexpected(wrap("error deriving access key", accessKey.error()));

  std::string path = "/v1/profile/" + aci.String() + "/" + *version;
  // Example path: "/v1/profile/<aci>/<version>/<hex request>?credentialType=expiringProfileKey".
  // An empty request leaves out the credential part.
  if (!request.empty()) path += "/" + request + "?credentialType=expiringProfileKey";
  ctx.logger().trace().kv("profile_key_version", *version).msg("Using unidentified profile request");
  const std::map<std::string, std::vector<std::string>> headers = {
      {"Unidentified-Access-Key", {accessKey->String()}}, {"Accept-Language", {"en-US"}}};
  auto resp = web::SendRequest(UnauthedWS(), ctx, "GET", path, &headers);
  if (!resp) return std::unexpected(wrap("error sending request", resp.error()));
  if (!*resp) return std::unexpected(brimsel::newError("error sending request: no response"));
  const auto& r = **resp;

  Profile profile;
  profile.FetchedAt = clock().unixMillis();
  // The body is parsed without exceptions. Invalid JSON becomes a discarded value, is logged in
  // base64, and is rejected only when the status is 2xx.
  nlohmann::json body = nlohmann::json::parse(r.body(), nullptr, false);
  if (body.is_discarded()) {
    ctx.logger().trace().kv("status_code", r.status()).kv("resp_message", r.message())
        .kv("invalid_response_data", brimsel::base64Encode(brimsel::view(r.body()))).msg("Got profile response");
  } else {
    // The body holds only encrypted fields and public capabilities.
    ctx.logger().trace().kv("status_code", r.status()).kv("resp_message", r.message())
        .kv("response_data", body.dump()).msg("Got profile response");
  }

  const uint32_t status = r.status();
  if (status >= 200 && status < 300) {
    if (body.is_discarded() || !body.is_object()) {
      return std::unexpected(brimsel::newError("error unmarshalling profile response: invalid JSON"));
    }
    auto name = base64Field(body, "name");
    auto about = base64Field(body, "about");
    auto emoji = base64Field(body, "aboutEmoji");
    auto credential = base64Field(body, "credential");
    auto avatar = body.find("avatar");
    // The avatar field must be absent, null or a string. Any malformed field fails the whole
    // profile rather than yielding a partial one.
    if (!name || !about || !emoji || !credential ||
        (avatar != body.end() && !avatar->is_null() && !avatar->is_string())) {
      return std::unexpected(brimsel::newError("error unmarshalling profile response: invalid field"));
    }
    const ByteView k(key);
    // Empty fields leave the matching Profile field at its default.
    if (!name->empty()) {
      auto text = decryptString(k, *name);
      if (!text) return std::unexpected(wrap("error decrypting profile name", text.error()));
      // NULs left inside the name become spaces, so "A\0B" becomes "A B".
      std::replace(text->begin(), text->end(), '\0', ' ');
      profile.Name = std::move(*text);
    }
    if (!about->empty()) {
      auto text = decryptString(k, *about);
      if (!text) return std::unexpected(wrap("error decrypting profile about", text.error()));
      profile.About = std::move(*text);
    }
    if (!emoji->empty()) {
      auto text = decryptString(k, *emoji);
      if (!text) return std::unexpected(wrap("error decrypting profile aboutEmoji", text.error()));
      profile.AboutEmoji = std::move(*text);
    }
    if (avatar != body.end() && avatar->is_string()) profile.AvatarPath = avatar->get<std::string>();
    // "clear" marks a profile with no avatar, so an empty AvatarPath never comes back from a
    // successful fetch.
    if (profile.AvatarPath.empty()) profile.AvatarPath = "clear";
    profile.Credential = std::move(*credential);
    profile.Key = Bytes(key.begin(), key.end());
    return profile;
  }
  // 401 and 5xx map to the sentinels that RetrieveProfileByID caches, and 404 to one it does not.
  // Other codes below 500, including 1xx and 3xx, give a generic error.
  if (status == 401) return std::unexpected(brimsel::Error(ErrProfile401));
  if (status == 404) return std::unexpected(brimsel::Error(ErrProfile404));
  if (status < 500) return std::unexpected(brimsel::newError("unexpected status code {}", status));
  return std::unexpected(
      brimsel::Error::sentinel(ErrProfileServerFailure, fmt::format("{} {}", ErrProfileServerFailure.text, status)));
}

Result<sardeq::ExpiringProfileKeyCredential> Client::FetchExpiringProfileKeyCredentialById(const Context& ctx,
                                                                                          const UUID& aci) {
  auto key = ProfileKeyForSignalID(ctx, aci);
  if (!key) return std::unexpected(wrap("error getting profile key for ACI", key.error()));
  if (!*key) return std::unexpected(brimsel::Error(ErrProfileKeyNotFound));
  auto context = TRY(credentialRequestContext(*this, aci, **key));
  auto request = sardeq::ProfileKeyCredentialRequestContextGetRequest(context);
  if (!request) return std::unexpected(wrap("error getting profile key credential request", request.error()));
  // The hex request and the kept context come from the same call, as
  // ReceiveExpiringProfileKeyCredential requires.
  auto profile = fetchProfileWithRequestAndKey(ctx, brimsel::hexEncode(*request), **key, aci);
  if (!profile) return std::unexpected(wrap("failed to fetch profile", profile.error()));
  auto response = sardeq::NewExpiringProfileKeyCredentialResponse(profile->Credential);
  if (!response) return std::unexpected(wrap("failed to get expiring profile key credential response", response.error()));
  auto params = TRY(serverPublicParams());
  // The receive call takes the current time in whole seconds, so milliseconds are divided down.
  const int64_t now = clock().unixMillis() / 1000;
  auto credential = sardeq::ReceiveExpiringProfileKeyCredential(*params, context, *response, now);
  if (!credential) return std::unexpected(wrap("failed to receive expiring profile key credential", credential.error()));
  return *credential;
}

// The request uses the store's basic-auth credentials against CDN host 0. Closer closes the body
// on every return once a response exists, including an error status. The body is read into Bytes
// before Closer's destructor runs.
Result<Bytes> Client::downloadFromCDN0(const Context& ctx, std::string_view path) {
  auto t = TRY(transport());
  const auto [user, password] = Store->BasicAuthCreds();
  web::HTTPRequestOptions opts;
  opts.Username = user;
  opts.Password = password;
  auto resp = web::SendHTTPRequest(ctx, *t, t->settings().cdnHost(0), "GET", path, &opts);
  if (!resp) return std::unexpected(wrap("failed to send request", resp.error()));
  const web::HTTPResponsePtr r = *resp;
  struct Closer {
    web::HTTPResponsePtr r;
    ~Closer() { web::CloseBody(r); }
  } closer{r};
  if (r->StatusCode < 200 || r->StatusCode > 299) {
    return std::unexpected(wrap("unexpected response status", web::MakeHTTPStatusError(*r)));
  }
  return brimsel::toBytes(r->Body);
}

// The avatar file uses the same nonce, ciphertext and tag layout as profile fields, so it is
// decrypted with the profile key. Trailing NULs are kept.
Result<Bytes> Client::DownloadUserAvatar(const Context& ctx, std::string_view avatarPath, ByteView profileKey) {
  const Bytes body = TRY(downloadFromCDN0(ctx, avatarPath));
  auto plain = decryptBytes(profileKey, body);
  if (!plain) return std::unexpected(wrap("failed to decrypt response", plain.error()));
  return *plain;
}

}  // namespace talvex
