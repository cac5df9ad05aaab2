// The group cache: daily auth credentials, the authorization for one group, and the decrypted
// groups with their send endorsements.
#include <algorithm>
#include <mutex>

#include "base/utf8.h"
#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/groups.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::Bytes;
using brimsel::errorf;
using brimsel::newError;
using brimsel::WallTime;

namespace {

// Seconds in a day, used to round the clock down to 00:00 UTC and to size the 7-day request range.
constexpr int64_t kDay = 86400;
// Endorsements expiring within this margin make Get treat the group as not cached.
constexpr auto kEndorsementMargin = std::chrono::seconds(300);

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Keys are lower-cased in ASCII before matching, and unknown keys are ignored. A missing key
// leaves its field at the default, while a value of the wrong JSON type makes get throw.
void from_json(const nlohmann::json& j, GroupCredential& c) {
  c = GroupCredential{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "credential must be an object", &j);
  // If two keys differ only in case, the one iterated last wins.
  for (const auto& [key, value] : j.items()) {
    const std::string k = brimsel::utf8::asciiLower(key);
    if (k == "credential") {
      auto raw = brimsel::base64Decode(value.get<std::string>());
      if (!raw) throw nlohmann::json::other_error::create(501, "credential is not base64", &j);
      c.Credential = std::move(*raw);
    } else if (k == "redemptiontime") {
      c.RedemptionTime = value.get<int64_t>();
    }
  }
}

// Unlike the credential object, these two keys match case-sensitively. An absent or null
// "credentials" leaves the list empty, and an absent or null "pni" leaves PNI at its default.
void from_json(const nlohmann::json& j, GroupCredentials& c) {
  c = GroupCredentials{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "group credentials must be an object", &j);
  if (auto it = j.find("credentials"); it != j.end() && !it->is_null()) {
    c.Credentials = it->get<std::vector<GroupCredential>>();
  }
  if (auto it = j.find("pni"); it != j.end() && !it->is_null()) {
    auto pni = types::UUID::Parse(it->get<std::string>());
    if (!pni) throw nlohmann::json::other_error::create(501, "pni is not a UUID", &j);
    c.PNI = *pni;
  }
}

// ---- GroupCache ----

std::optional<GroupCredential> GroupCache::findToday(int64_t day) const {
  if (!credentials_) return std::nullopt;
  for (const auto& c : credentials_->Credentials) {
    // A credential matches only when its RedemptionTime equals the day start exactly.
    if (c.RedemptionTime == day) return c;
  }
  return std::nullopt;
}

brimsel::Result<GroupCredential> GroupCache::GetCredentials(const Context& ctx, const FetchFunc& fetch) {
  // Rounds down to midnight UTC: at now = 1700000000, 1700000000 / 86400 = 19675, so day = 19675 *
  // 86400 = 1699920000.
  const int64_t day = unixSeconds(clock_.now()) / kDay * kDay;
  {
    std::shared_lock read(credentialsLock_);
    if (auto c = findToday(day)) return *c;
  }
  // Checking again under the exclusive lock lets a task that waited behind another task's fetch
  // use that result instead of fetching again.
  std::unique_lock write(credentialsLock_);
  if (auto c = findToday(day)) return *c;
  // The fetch runs while the exclusive lock is held, so every other caller blocks until it
  // returns. A failed fetch keeps the old set.
  auto fetched = fetch(ctx, WallTime(std::chrono::seconds(day)));
  if (!fetched) return std::unexpected(fetched.error());
  // The new set replaces the old one entirely, including credentials for other days.
  credentials_ = std::move(*fetched);
  if (auto c = findToday(day)) return *c;
  return std::unexpected(newError("no credentials for today after fetch"));
}

std::optional<RetrievedGroup> GroupCache::Get(const types::GroupIdentifier& id) const {
  const WallTime now = clock_.now();
  std::shared_lock read(lock_);
  auto it = data_.find(id);
  // Every stored entry has an endorsement cache. For example, an expiration of 12:04 at 12:00
  // misses, because 12:05 is later.
  if (it == data_.end() || it->second.endorsements->Expiration < now + kEndorsementMargin) return std::nullopt;
  return RetrievedGroup{it->second.group, it->second.endorsements};
}

brimsel::Error GroupCache::Put(const types::Group& group, brimsel::ByteView endorsementsResponse,
                               const sardeq::ServerPublicParams& spp) {
  // Every failure returns before the lock is taken, so nothing is stored.
  auto params = sardeq::DeriveGroupSecretParamsFromMasterKey(masterKeyToBytes(group.GroupMasterKey));
  if (!params) return wrap("failed to get secret params", params.error());
  const sardeq::GroupSendEndorsementsResponse response(endorsementsResponse.begin(), endorsementsResponse.end());
  auto expiration = sardeq::GetExpiration(response);
  if (!expiration) return wrap("failed to get endorsement expiration", expiration.error());
  const WallTime now = clock_.now();
  auto cache = std::make_shared<SendEndorsementCache>();
  cache->Expiration = *expiration;
  cache->SecretParams = *params;
  // The endorsements are received only when every member decrypted. Members are passed as ACI
  // service IDs in the group's order, with this client's own ACI given separately.
  if (group.SkippedMembers == 0) {
    std::vector<types::ServiceID> members;
    members.reserve(group.Members.size());
    for (const auto& m : group.Members) members.push_back(sardeq::NewACIServiceID(m.ACI));
    auto [received, err] = sardeq::ReceiveWithServiceIDs(response, members, serviceID_, *params, spp);
    if (err) return wrap("failed to receive endorsements", err);
    cache->SendEndorsement = std::move(received.Combined);
    cache->MemberEndorsements = std::move(received.Endorsements);
  } else {
    // The endorsements cover every entry, the ones left out too, and cannot be checked without
    // them: the group is kept without endorsements, so sends to it go member by member. Their
    // expiration only bounds how long the group is kept, within the week the service may give.
    if (*expiration <= now || *expiration > now + std::chrono::seconds(7 * kDay)) {
      return newError("failed to receive endorsements: endorsement expiration out of range");
    }
  }
  // The copy is made before the write lock is taken, which keeps the locked section short.
  auto stored = std::make_shared<const types::Group>(group);

  std::unique_lock write(lock_);
  auto it = data_.find(group.GroupIdentifier);
  // A lower revision never replaces a higher one, yet the call still reports success. An equal
  // revision replaces the entry and refreshes its endorsements.
  if (it != data_.end() && it->second.group->Revision > group.Revision) return {};
  data_[group.GroupIdentifier] = Entry{std::move(stored), std::move(cache), now, now};
  return {};
}

// ---- the client's side ----

GroupCache& Client::groupCache() {
  // Created on first use with the store's ACI service ID at that moment; later changes to the
  // store are not seen.
  std::call_once(groupCacheOnce_,
                 [this] { groupCache_ = std::make_unique<GroupCache>(Store->ACIServiceID(), clock()); });
  return *groupCache_;
}

Result<GroupCredentials> Client::fetchNewGroupCreds(const Context& parent, WallTime day) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "fetch new group creds"));
  const int64_t start = unixSeconds(day);
  // Requests credentials for the seven days that start at the given day.
  const int64_t end = start + 7 * kDay;
  const std::string path = fmt::format(
      "/v1/certificate/auth/group?redemptionStartSeconds={}&redemptionEndSeconds={}&v101=true&zkcCredential=true",
      start, end);
  auto resp = web::SendRequest(AuthedWS(), ctx, "GET", path);
  if (!resp) return std::unexpected(wrap("SendRequest error", resp.error()));
  // A null response counts as status 0 and ends as a bad-status error.
  const uint32_t status = *resp ? (*resp)->status() : 0;
  if (status != 200) return std::unexpected(newError("bad status code fetching group creds: {}", status));
  GroupCredentials creds;
  try {
    // Parse errors and the type and base64 errors thrown by from_json all become the returned
    // error.
    creds = nlohmann::json::parse((*resp)->body()).get<GroupCredentials>();
  } catch (const std::exception& e) {
    auto err = newError("{}", e.what());
    ctx.logger().error().err(err).msg("Failed to decode group credentials");
    return std::unexpected(err);
  }
  // The set is rejected unless its PNI equals the store's, so it is never cached in that case.
  if (creds.PNI != Store->PNI) {
    return std::unexpected(
        newError("mismatching PNI in group credentials: {} != {}", creds.PNI.String(), Store->PNI.String()));
  }
  return creds;
}

Result<GroupAuth> Client::GetAuthorizationForToday(const Context& parent, const sardeq::GroupMasterKey& key) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "get authorization for today"));
  auto spp = serverPublicParams();
  if (!spp) return std::unexpected(spp.error());
  // On a cache miss, the shared cache calls back into fetchNewGroupCreds.
  auto today = groupCache().GetCredentials(
      ctx, [this](const Context& c, WallTime day) { return fetchNewGroupCreds(c, day); });
  if (!today) return std::unexpected(wrap("failed to get group credentials", today.error()));
  auto response = sardeq::NewAuthCredentialWithPniResponse(today->Credential);
  if (!response) {
    ctx.logger().error().err(response.error()).msg("NewAuthCredentialWithPniResponse error");
    return std::unexpected(response.error());
  }
  Result<sardeq::AuthCredentialWithPni> credential;
  // Without a PNI, the credential is received through the ZKC variant, which needs the stored
  // salt. An absent or empty salt is an error.
  if (Store->PNI.IsNil()) {
    if (!Store->AuthCredentialSalt || Store->AuthCredentialSalt->empty()) {
      return std::unexpected(newError("missing auth credential salt for pni-less receive"));
    }
    credential = sardeq::ReceiveAuthCredentialZKC(**spp, Store->ACI, *Store->AuthCredentialSalt, today->RedemptionTime,
                                                  *response);
  } else {
    credential = sardeq::ReceiveAuthCredentialWithPni(**spp, Store->ACI, Store->PNI, today->RedemptionTime, *response);
  }
  if (!credential) {
    ctx.logger().error().err(credential.error()).msg("ReceiveAuthCredentialWithPni error");
    return std::unexpected(credential.error());
  }
  auto params = sardeq::DeriveGroupSecretParamsFromMasterKey(key);
  if (!params) {
    ctx.logger().error().err(params.error()).msg("DeriveGroupSecretParamsFromMasterKey error");
    return std::unexpected(params.error());
  }
  // Fills the presentation's randomness from the secure random source, one byte per element.
  sardeq::Randomness random{};
  const Bytes drawn = crypto::secureRandom(random.size());
  std::copy(drawn.begin(), drawn.end(), random.begin());
  auto presentation = sardeq::CreateAuthCredentialWithPniPresentation(**spp, random, *params, *credential);
  if (!presentation) {
    ctx.logger().error().err(presentation.error()).msg("CreateAuthCredentialWithPniPresentation error");
    return std::unexpected(presentation.error());
  }
  auto pub = sardeq::GetPublicParams(*params);
  if (!pub) {
    ctx.logger().error().err(pub.error()).msg("GetPublicParams error");
    return std::unexpected(pub.error());
  }
  return GroupAuth{brimsel::hexEncode(*pub), brimsel::hexEncode(*presentation)};
}

}  // namespace talvex
