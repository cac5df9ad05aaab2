// Profiles and CDN files: versioned encrypted profiles, answered to the owner's access key with an
// expiring profile-key credential when one is asked for, and files (avatars, attachments) on the CDNs.
//
// The owner's side (publishProfile) encrypts with OpenSSL directly, apart from the client's code, so
// that the client's decryption is checked against bytes made elsewhere.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sardeq/zkgroup.h"
#include "testnet_internal.h"

namespace brimsel::testnet {

// Serves encrypted profiles stored per ACI and version, and lets tests publish them.
// publishProfile seals each field with AES-256-GCM under the profile key, pads names and texts to
// fixed sizes, puts the avatar on CDN 0, and stores the result through setVersionedProfile.
// answerProfile returns the stored fields to a caller that passes refuseAccess, and adds an
// expiring credential when the path carries a request. Each profile fetch, refused or not, is
// counted per ACI for profileRequests, and every access to the area holds the net's mu.
struct ProfilesArea {
  std::map<UUID, std::map<std::string, VersionedProfile>> profiles;  // by ACI, then version
  std::map<UUID, size_t> requests;
};

namespace {

constexpr uint64_t kDay = 86400;

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return b;
}

// Nonce, AES-256-GCM ciphertext and tag of the plaintext padded with NUL bytes to `padded`.
Result<Bytes> sealField(ByteView key, ByteView plain, size_t padded) {
  Bytes text(plain.begin(), plain.end());
  // Input longer than `padded` is kept whole, not cut.
  if (text.size() < padded) text.resize(padded, 0);
  Bytes nonce = randomBytes(12);
  Bytes out = nonce;
  // The layout is nonce, then ciphertext, then tag: a 5-byte plaintext padded to 53 gives 12 + 53
  // + 16 = 81 bytes. GCM ciphertext is as long as its input, so the size is known before
  // encrypting.
  out.resize(12 + text.size() + 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data() + 12, &len, text.data(), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + 12 + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + len + fin) != 1) {
    return std::unexpected(newError("profile field encryption failed"));
  }
  return out;
}

// The smallest of the sizes that holds n bytes, else n.
size_t padTo(size_t n, std::initializer_list<size_t> sizes) {
  for (size_t s : sizes) {
    // Sizes are tried in the given order, so they must ascend: a 60-byte name with {53, 257} pads
    // to 257, and a 300-byte one stays 300.
    if (n <= s) return s;
  }
  return n;
}

WSReply answerProfile(TestNet::Impl& net, const Call& call) {
  auto aci = UUID::Parse(call.args[0]);
  if (!aci) return reply(400);
  const std::string& version = call.args[1];
  std::optional<Bytes> request;
  // The three-part path carries a hex credential request and needs
  // credentialType=expiringProfileKey; the two-part path asks for the profile only.
  if (call.args.size() == 3) {
    const std::string* type = call.param("credentialType");
    if (!type || *type != "expiringProfileKey") return reply(400);
    auto r = hexDecode(call.args[2]);
    if (!r) return reply(400);
    request = std::move(*r);
  }
  std::lock_guard lock(net.mu);
  ProfilesArea& area = *net.profilesArea;
  // Counted before any check, so refused, unknown and 404 fetches all show in profileRequests.
  area.requests[*aci]++;
  Account* a = net.accountByAci(*aci);
  if (auto refused = refuseAccess(call, a, false)) return *refused;
  if (!a) return reply(404);
  auto byVersion = area.profiles.find(*aci);
  if (byVersion == area.profiles.end() || !byVersion->second.contains(version)) return reply(404);
  const VersionedProfile& p = byVersion->second.at(version);
  Json body = {{"uuid", aci->String()},
               {"identityKey", encodeBase64(a->aciIdentityKey)},
               {"unidentifiedAccess", encodeBase64(randomBytes(16))},
               {"unrestrictedUnidentifiedAccess", a->unrestrictedUnidentifiedAccess},
               {"capabilities", Json{{"storage", true}, {"deleteSync", true}}},
               {"badges", Json::array()}};
  if (!p.name.empty()) body["name"] = encodeBase64(p.name);
  if (!p.about.empty()) body["about"] = encodeBase64(p.about);
  if (!p.aboutEmoji.empty()) body["aboutEmoji"] = encodeBase64(p.aboutEmoji);
  // A missing avatar is sent as JSON null rather than left out.
  body["avatar"] = p.avatar.empty() ? Json(nullptr) : Json(p.avatar);
  if (request) {
    const uint64_t now = static_cast<uint64_t>(nowMs() / 1000);
    // Rounded down to a whole day, then six days are added. At 10.5 days since the epoch this
    // gives day 16, 5.5 days away; the distance is more than five and at most six days.
    const uint64_t expiration = (now / kDay + 6) * kDay;  // whole days, less than a week away
    auto credential = net.zk.issue_expiring_profile_key_credential(*request, aci->bytes, p.commitment, expiration);
    // A request that issuing rejects gives 400 rather than a profile without the credential.
    if (!credential) return reply(400);
    body["credential"] = encodeBase64(*credential);
  }
  return jsonReply(200, body);
}

}  // namespace

void installProfiles(TestNet::Impl& net) {
  net.profilesArea = std::make_shared<ProfilesArea>();
  net.route("GET", "/v1/profile/{}/{}", [&net](const Call& call) { return answerProfile(net, call); });
  net.route("GET", "/v1/profile/{}/{}/{}", [&net](const Call& call) { return answerProfile(net, call); });
}

Error TestNet::setVersionedProfile(const UUID& aci, VersionedProfile profile) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->accountByAci(aci)) return newError("no account {}", aci.String());
  // Storing the same version again replaces the earlier profile.
  impl_->profilesArea->profiles[aci][profile.version] = std::move(profile);
  return {};
}

Error TestNet::publishProfile(const UUID& aci, ByteView profileKey, const PlainProfile& plain) {
  if (profileKey.size() != 32) return newError("a profile key has 32 bytes");
  sardeq::ProfileKey key;
  std::copy(profileKey.begin(), profileKey.end(), key.bytes.begin());
  VersionedProfile p;
  p.version = TRY(key.GetProfileKeyVersion(aci));
  auto commitment = TRY(key.GetCommitment(aci));
  p.commitment.assign(commitment.begin(), commitment.end());
  std::string name = plain.givenName;
  // Given and family name are joined by one NUL byte; a given name alone has no separator.
  if (!plain.familyName.empty()) name += std::string(1, '\0') + plain.familyName;
  if (!name.empty()) p.name = TRY(sealField(profileKey, view(name), padTo(name.size(), {53, 257})));
  if (!plain.about.empty()) {
    p.about = TRY(sealField(profileKey, view(plain.about), padTo(plain.about.size(), {128, 254, 512})));
  }
  // The emoji is padded to 32 bytes; a longer one is sealed at its own length.
  if (!plain.aboutEmoji.empty()) p.aboutEmoji = TRY(sealField(profileKey, view(plain.aboutEmoji), 32));
  if (!plain.avatar.empty()) {
    p.avatar = "profiles/" + hexEncode(randomBytes(12));
    // The avatar is sealed without padding. It is stored under the random path with a leading
    // slash, while the profile keeps the path without it.
    putCDNFile(0, "/" + p.avatar, TRY(sealField(profileKey, plain.avatar, plain.avatar.size())));
  }
  return setVersionedProfile(aci, std::move(p));
}

void TestNet::putCDNFile(uint32_t number, const std::string& path, ByteView content) {
  cdn(number).putFile(path, std::string(content.begin(), content.end()));
}

size_t TestNet::profileRequests(const UUID& aci) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->profilesArea->requests.find(aci);
  return it == impl_->profilesArea->requests.end() ? 0 : it->second;
}

}  // namespace brimsel::testnet
