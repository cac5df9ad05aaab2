// The group server and the group credentials: daily auth credentials over the chat socket, and on
// the storage host the encrypted group states, reached with an auth credential presentation for
// the group (checked with the service's zero-knowledge secret parameters). Members are added with
// profile key credential presentations, checked the same way; group send endorsements come with
// every answer.
//
// - "GET /v1/certificate/auth/group?redemptionStartSeconds=..&redemptionEndSeconds=..": one auth
//   credential per day of the window (at most 7 days after the first, both whole days).
// - "GET /v2/groups": the group of the presentation, for its members and invited members (403 for
//   anybody else, 404 for an unknown group).
// - "PUT /v2/groups/": a new group at version 0; the creator must be one of its members; each
//   member comes with a valid presentation for this group, each invitation names the creator.
//   409 when the group exists.
// - "PATCH /v2/groups/" (this network's own shortcut for a group change): the whole next state at
//   version + 1, from a member; members new to the group come with valid presentations.
// Refusals: 401 for a missing or invalid authorization, 400 for a malformed state, 403 for a
// presentation that does not hold for the group (or a caller outside it).
#include <algorithm>
#include <chrono>

#include "signalpb/Groups.pb.h"
#include "testnet_internal.h"

namespace brimsel::testnet {

namespace {

using native::server::Uuid;
using signalgroups::Group;

constexpr uint64_t kDay = 86400;

struct GroupsArea {
  std::mutex mu;
  std::map<Bytes, Group> groups;  // by group public parameters
};

uint64_t nowSeconds() { return static_cast<uint64_t>(nowMs() / 1000); }

Uuid uuidBytes(const UUID& u) {
  Uuid out{};
  std::copy(u.bytes.begin(), u.bytes.end(), out.begin());
  return out;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

fakeservice::HTTPReply httpReply(int status, std::string body = {}) {
  fakeservice::HTTPReply r;
  r.status = status;
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.add("Content-Type", "application/x-protobuf");
  return r;
}

WSReply getAuthCredentials(TestNet::Impl& net, const Call& call) {
  if (!call.caller) return reply(401);
  const std::string* startText = call.param("redemptionStartSeconds");
  const std::string* endText = call.param("redemptionEndSeconds");
  if (!startText || !endText) return reply(400);
  const auto start = parseDecimal(*startText, UINT64_MAX);
  const auto end = parseDecimal(*endText, UINT64_MAX);
  if (!start || !end || *start % kDay != 0 || *end % kDay != 0 || *end < *start || *end - *start > 7 * kDay) {
    return reply(400);
  }
  UUID aci, pni;
  {
    std::lock_guard lock(net.mu);
    Account* a = net.accountByAci(call.caller->aci);
    if (!a) return reply(401);
    aci = a->aci;
    pni = a->pni;
  }
  Json creds = Json::array();
  for (uint64_t t = *start; t <= *end; t += kDay) {
    auto issued = net.zk.issue_auth_credential_with_pni(uuidBytes(aci), uuidBytes(pni), t);
    if (!issued) return reply(500);
    creds.push_back(Json{{"credential", encodeBase64(*issued)}, {"redemptionTime", t}});
  }
  return jsonReply(200, Json{{"credentials", creds}, {"callLinkAuthCredentials", Json::array()}, {"pni", pni.String()}});
}

// The caller of a group request: the group's public parameters and the ACI ciphertext of its
// credential.
struct GroupCaller {
  Bytes publicParams;
  Bytes aciCiphertext;
};

std::optional<GroupCaller> authorize(TestNet::Impl& net, const std::string& authorization) {
  const std::string prefix = "Basic ";
  if (authorization.rfind(prefix, 0) != 0) return std::nullopt;
  auto raw = base64Decode(authorization.substr(prefix.size()));
  if (!raw) return std::nullopt;
  const std::string text(raw->begin(), raw->end());
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto pp = hexDecode(text.substr(0, colon));
  auto presentation = hexDecode(text.substr(colon + 1));
  if (!pp || !presentation) return std::nullopt;
  auto checked = net.zk.verify_auth_presentation(*pp, *presentation, nowSeconds());
  if (!checked) return std::nullopt;
  return GroupCaller{std::move(*pp), std::move(checked->aci_ciphertext)};
}

bool isMember(const Group& g, const Bytes& aciCiphertext) {
  return std::any_of(g.members().begin(), g.members().end(),
                     [&](const auto& m) { return bytesOf(m.userid()) == aciCiphertext; });
}

bool isInvited(const Group& g, const Bytes& aciCiphertext) {
  return std::any_of(g.memberspendingprofilekey().begin(), g.memberspendingprofilekey().end(),
                     [&](const auto& m) { return bytesOf(m.member().userid()) == aciCiphertext; });
}

// The answer with the group and fresh send endorsements of its members.
fakeservice::HTTPReply groupResponse(TestNet::Impl& net, const Group& g) {
  signalgroups::GroupResponse resp;
  *resp.mutable_group() = g;
  std::vector<Bytes> members;
  for (const auto& m : g.members()) members.push_back(bytesOf(m.userid()));
  const uint64_t expiration = (nowSeconds() / kDay + 2) * kDay;
  auto endorsements = net.zk.issue_group_send_endorsements(members, expiration);
  if (!endorsements) return httpReply(500);
  resp.set_group_send_endorsements_response(std::string(endorsements->begin(), endorsements->end()));
  return httpReply(200, resp.SerializeAsString());
}

// Replaces each member's presentation by the ciphertexts it proves; false when one does not hold
// for the group. Members already in `known` keep their ciphertexts.
std::optional<int> admitMembers(TestNet::Impl& net, const Bytes& publicParams, Group& g, const Group* known) {
  for (auto& m : *g.mutable_members()) {
    if (known && isMember(*known, bytesOf(m.userid())) && m.presentation().empty()) continue;
    if (m.presentation().empty()) return 400;
    auto p = net.zk.verify_profile_key_presentation(publicParams, bytesOf(m.presentation()), nowSeconds());
    if (!p) return 403;
    m.set_userid(std::string(p->uid_ciphertext.begin(), p->uid_ciphertext.end()));
    m.set_profilekey(std::string(p->profile_key_ciphertext.begin(), p->profile_key_ciphertext.end()));
    m.clear_presentation();
    if (!known || !isMember(*known, p->uid_ciphertext)) m.set_joinedatversion(g.version());
  }
  for (auto& p : *g.mutable_memberspendingprofilekey()) {
    if (p.member().userid().size() != 65 || p.addedbyuserid().size() != 65) return 400;
    if (p.timestamp() == 0) p.set_timestamp(static_cast<uint64_t>(nowMs()));
  }
  return std::nullopt;
}

fakeservice::HTTPReply handleGroupRequest(TestNet::Impl& net, GroupsArea& area, const std::string& method,
                                          const std::string& path, const std::string& authorization,
                                          const std::string& body) {
  auto caller = authorize(net, authorization);
  if (!caller) return httpReply(401);
  if (method == "GET" && path == "/v2/groups") {
    std::lock_guard lock(area.mu);
    auto it = area.groups.find(caller->publicParams);
    if (it == area.groups.end()) return httpReply(404);
    if (!isMember(it->second, caller->aciCiphertext) && !isInvited(it->second, caller->aciCiphertext)) {
      return httpReply(403);
    }
    return groupResponse(net, it->second);
  }
  if ((method == "PUT" || method == "PATCH") && path == "/v2/groups/") {
    Group g;
    if (!g.ParseFromString(body) || bytesOf(g.publickey()) != caller->publicParams || g.title().empty()) {
      return httpReply(400);
    }
    std::lock_guard lock(area.mu);
    auto it = area.groups.find(caller->publicParams);
    const Group* known = nullptr;
    if (method == "PUT") {
      if (it != area.groups.end()) return httpReply(409);
      if (g.version() != 0) return httpReply(400);
      for (const auto& p : g.memberspendingprofilekey()) {
        if (bytesOf(p.addedbyuserid()) != caller->aciCiphertext) return httpReply(400);
      }
    } else {
      if (it == area.groups.end()) return httpReply(404);
      if (!isMember(it->second, caller->aciCiphertext)) return httpReply(403);
      if (g.version() != it->second.version() + 1) return httpReply(409);
      known = &it->second;
    }
    if (auto refused = admitMembers(net, caller->publicParams, g, known)) return httpReply(*refused);
    if (!isMember(g, caller->aciCiphertext)) return httpReply(403);
    area.groups[caller->publicParams] = g;
    return groupResponse(net, g);
  }
  return httpReply(404);
}

std::shared_ptr<GroupsArea> areaOf(TestNet::Impl& net) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!net.groupsArea) net.groupsArea = std::make_shared<GroupsArea>();
  return std::static_pointer_cast<GroupsArea>(net.groupsArea);
}

}  // namespace

void installGroups(TestNet::Impl& net) {
  areaOf(net);
  net.route("GET", "/v1/certificate/auth/group", [&net](const Call& c) { return getAuthCredentials(net, c); });
}

void listenGroups(TestNet::Impl& net) {
  auto area = areaOf(net);
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", "/v2/groups"},
                                     {"PUT", "/v2/groups/"},
                                     {"PATCH", "/v2/groups/"}}) {
    net.chat->handleHTTP(method, path, [&net, area](const fakeservice::HTTPRequestInfo& info) {
      return net.groupRequest(info.method, info.path, info.headers.get("Authorization").value_or(""), info.body);
    });
  }
}

fakeservice::HTTPReply TestNet::Impl::groupRequest(const std::string& method, const std::string& path,
                                                   const std::string& authorization, const std::string& body) {
  auto area = areaOf(*this);
  auto answer = handleGroupRequest(*this, *area, method, path, authorization, body);
  std::lock_guard lock(mu);
  seen.push_back(SeenRequest{method, path, std::nullopt, static_cast<uint32_t>(answer.status)});
  return answer;
}

fakeservice::HTTPReply TestNet::groupRequest(const std::string& method, const std::string& path,
                                             const std::string& authorization, const std::string& body) {
  return impl_->groupRequest(method, path, authorization, body);
}


Result<Bytes> TestNet::issueProfileKeyCredential(ByteView request, const UUID& aci, ByteView commitment) {
  const uint64_t expiration = (nowSeconds() / kDay + 7) * kDay;
  auto issued = impl_->zk.issue_expiring_profile_key_credential(request, uuidBytes(aci), commitment, expiration);
  if (!issued) return std::unexpected(newError("profile key credential refused: {}", issued.error().message));
  return *issued;
}

std::optional<signalgroups::Group> TestNet::groupState(ByteView publicParams) const {
  auto area = areaOf(*impl_);
  std::lock_guard lock(area->mu);
  auto it = area->groups.find(Bytes(publicParams.begin(), publicParams.end()));
  if (it == area->groups.end()) return std::nullopt;
  return it->second;
}

bool TestNet::replaceGroupState(ByteView publicParams, const signalgroups::Group& state) {
  auto area = areaOf(*impl_);
  std::lock_guard lock(area->mu);
  auto it = area->groups.find(Bytes(publicParams.begin(), publicParams.end()));
  if (it == area->groups.end()) return false;
  it->second = state;
  return true;
}

}  // namespace brimsel::testnet
