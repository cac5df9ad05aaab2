/*
 * Builds and changes groups of one test peer on the test network's group server, and sends the
 * groups' messages. A group's secret parameters, public parameters and id all come from its master
 * key, so create and open derive them the same way. Each change copies the held state, raises its
 * version by one and goes through submit. submit authorizes with the peer's auth credential for
 * the current day and, on success, replaces the held state with the server's answer. Member
 * entries carry presentations of credentials that the network issues directly for each member's
 * profile key.
 */
#include "test_peer_groups.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/bytes.h"

namespace brimsel::testnet {

namespace {

// Seconds in a day, used to round times down to a day's start.
constexpr int64_t kDay = 86400;

// Current Unix time in whole seconds from the wall clock; both the credential day and credential
// expiry checks use it.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// N random bytes from OpenSSL, used for master keys, proof randomness and avatar paths.
template <size_t N>
sardeq::FixedArray<N> randomFixed() {
  sardeq::FixedArray<N> out{};
  RAND_bytes(out.data(), static_cast<int>(out.size()));
  return out;
}

// Raw bytes as a std::string, the form protobuf bytes fields take.
std::string str(ByteView b) { return std::string(b.begin(), b.end()); }

// Read and deserialized afresh on every call; nothing is cached.
Result<sardeq::ServerPublicParams> serverParams(TestNet& net) {
  return sardeq::DeserializeServerPublicParams(net.serverPublicParams());
}

}  // namespace

std::string PeerGroup::serializedMasterKey() const { return base64Encode(masterKey); }

// A message's group context holds only the master key and the state's current version.
signalservice::GroupContextV2 PeerGroup::context() const {
  signalservice::GroupContextV2 c;
  c.set_masterkey(str(masterKey));
  c.set_revision(revision());
  return c;
}

// The day is rounded down to its start, for example 1700050000 becomes 1700006400, and credentials
// are asked for a seven-day window from there. Only the one whose redemptionTime equals that day
// is used; if several match, the last wins. The presentation uses fresh randomness, so each call
// gives a different value. The Basic user string is the hex public params and the hex presentation
// joined by a colon.
Result<std::string> PeerGroups::authorization(const PeerGroup& group) {
  const int64_t day = nowSeconds() / kDay * kDay;
  auto answer = net_.call(peer_.credentials(), "GET",
                          "/v1/certificate/auth/group?redemptionStartSeconds=" + std::to_string(day) +
                              "&redemptionEndSeconds=" + std::to_string(day + 7 * kDay) +
                              "&v101=true&zkcCredential=true");
  if (answer.status != 200 || !answer.body) return std::unexpected(newError("auth credentials: {}", answer.status));
  const auto j = nlohmann::json::parse(*answer.body);
  std::optional<Bytes> credential;
  for (const auto& c : j.at("credentials")) {
    if (c.at("redemptionTime").get<int64_t>() == day) credential = base64Decode(c.at("credential").get<std::string>()).value();
  }
  if (!credential) return std::unexpected(newError("no auth credential for today"));
  auto spp = TRY(serverParams(net_));
  auto response = TRY(sardeq::NewAuthCredentialWithPniResponse(*credential));
  auto auth = TRY(sardeq::ReceiveAuthCredentialWithPni(spp, peer_.aci(), peer_.pni(), day, response));
  auto presentation = TRY(sardeq::CreateAuthCredentialWithPniPresentation(spp, randomFixed<32>(), group.params, auth));
  const std::string user = hexEncode(group.publicParams) + ":" + hexEncode(presentation);
  return "Basic " + base64Encode(view(user));
}

// The credential is requested from the network on the member's behalf, from its ACI and profile
// key commitment, so the member's own peer takes no part. The expiring credential is received
// against the current time and presented for this group's parameters.
Result<Bytes> PeerGroups::memberPresentation(const PeerGroup& group, const GroupMemberSpec& member) {
  auto spp = TRY(serverParams(net_));
  auto key = TRY(sardeq::DeserializeProfileKey(member.profileKey));
  // Deserialization can succeed yet give no key; that case is refused here.
  if (!key) return std::unexpected(newError("member without profile key"));
  auto context = TRY(sardeq::CreateProfileKeyCredentialRequestContext(spp, member.aci, *key));
  auto request = TRY(sardeq::ProfileKeyCredentialRequestContextGetRequest(context));
  auto commitment = TRY(key->GetCommitment(member.aci));
  auto issued = TRY(net_.issueProfileKeyCredential(request, member.aci, commitment));
  auto response = TRY(sardeq::NewExpiringProfileKeyCredentialResponse(issued));
  auto credential = TRY(sardeq::ReceiveExpiringProfileKeyCredential(spp, context, response, nowSeconds()));
  return sardeq::CreateExpiringProfileKeyCredentialPresentation(group.params, spp, credential);
}

Result<Bytes> PeerGroups::encryptTitle(const PeerGroup& group, const std::string& title) {
  signalgroups::GroupAttributeBlob blob;
  blob.set_title(title);
  return encryptBlob(group, blob);
}

// Fresh 32-byte randomness with no extra padding; the same blob encrypts differently on each call.
Result<Bytes> PeerGroups::encryptBlob(const PeerGroup& group, const signalgroups::GroupAttributeBlob& blob) {
  return sardeq::EncryptBlobWithPaddingDeterministic(group.params, randomFixed<32>(),
                                                     view(blob.SerializeAsString()), 0);
}

// The encrypted picture is put on CDN 0 under "/" plus a random 24-hex-character path before the
// group changes. The group state names the path without the slash. If submit fails, the file stays
// on the CDN and an error is returned.
Result<std::string> PeerGroups::setAvatar(PeerGroup& group, ByteView image) {
  signalgroups::GroupAttributeBlob blob;
  blob.set_avatar(str(image));
  const Bytes encrypted = TRY(encryptBlob(group, blob));
  const std::string path = "groups/" + hexEncode(randomFixed<12>());
  net_.putCDNFile(0, "/" + path, encrypted);
  auto next = group.state;
  next.set_avatarurl(path);
  next.set_version(group.state.version() + 1);
  if (auto err = submit(group, std::move(next))) return std::unexpected(err);
  return path;
}

// The whole next state is sent: version 0 creates the group with PUT, and any other version
// updates it with PATCH. Only a 200 with a readable response replaces group.state, so the held
// revision follows the server. On any failure the group is left as it was.
Error PeerGroups::submit(PeerGroup& group, signalgroups::Group next) {
  auto auth = authorization(group);
  if (!auth) return auth.error();
  const std::string method = next.version() == 0 ? "PUT" : "PATCH";
  auto answer = net_.groupRequest(method, "/v2/groups/", *auth, next.SerializeAsString());
  if (answer.status != 200) return newError("group server answered {}", answer.status);
  signalgroups::GroupResponse resp;
  if (!resp.ParseFromString(answer.body)) return newError("unreadable group response");
  group.state = resp.group();
  return {};
}

Result<PeerGroup> PeerGroups::create(const std::string& title, const std::vector<GroupMemberSpec>& members,
                                     std::optional<sardeq::GroupMasterKey> masterKey) {
  PeerGroup g;
  g.masterKey = masterKey.value_or(randomFixed<32>());
  g.params = TRY(sardeq::DeriveGroupSecretParamsFromMasterKey(g.masterKey));
  const auto pub = TRY(sardeq::GetPublicParams(g.params));
  g.publicParams = Bytes(pub.begin(), pub.end());
  g.id = base64Encode(TRY(sardeq::GetGroupIdentifier(pub)));

  signalgroups::Group state;
  state.set_publickey(str(g.publicParams));
  state.set_title(str(TRY(encryptTitle(g, title))));
  state.set_version(0);
  // Members and attributes may be changed by members; joining from an invite link can never be
  // allowed.
  state.mutable_accesscontrol()->set_members(signalgroups::AccessControl::MEMBER);
  state.mutable_accesscontrol()->set_attributes(signalgroups::AccessControl::MEMBER);
  state.mutable_accesscontrol()->set_addfrominvitelink(signalgroups::AccessControl::UNSATISFIABLE);
  // The creator comes first as administrator, so g.members begins with the peer's ACI.
  std::vector<GroupMemberSpec> all{{peer_.aci(), peer_.profileKey(), signalgroups::Member::ADMINISTRATOR}};
  all.insert(all.end(), members.begin(), members.end());
  for (const auto& m : all) {
    auto* entry = state.add_members();
    entry->set_role(m.role);
    // A failing presentation returns at once; g is local, so the partly filled members list is
    // discarded with it.
    entry->set_presentation(str(TRY(memberPresentation(g, m))));
    g.members.push_back(m.aci);
  }
  if (auto err = submit(g, std::move(state))) return std::unexpected(err);
  return g;
}

Result<PeerGroup> PeerGroups::open(const sardeq::GroupMasterKey& masterKey) {
  PeerGroup g;
  g.masterKey = masterKey;
  g.params = TRY(sardeq::DeriveGroupSecretParamsFromMasterKey(g.masterKey));
  const auto pub = TRY(sardeq::GetPublicParams(g.params));
  g.publicParams = Bytes(pub.begin(), pub.end());
  g.id = base64Encode(TRY(sardeq::GetGroupIdentifier(pub)));
  auto auth = TRY(authorization(g));
  // The group to read is chosen by the authorization, which names the group's public params; the
  // path carries no id.
  auto answer = net_.groupRequest("GET", "/v2/groups", auth, "");
  if (answer.status != 200) return std::unexpected(newError("group server answered {}", answer.status));
  signalgroups::GroupResponse resp;
  if (!resp.ParseFromString(answer.body)) return std::unexpected(newError("unreadable group response"));
  g.state = resp.group();
  for (const auto& m : g.state.members()) {
    // The length is checked before copying, so the copy into the fixed-size ciphertext cannot
    // overrun it.
    if (m.userid().size() != sardeq::UUIDCiphertext{}.size()) return std::unexpected(newError("member id of {} bytes", m.userid().size()));
    sardeq::UUIDCiphertext cipher{};
    std::copy(m.userid().begin(), m.userid().end(), cipher.begin());
    g.members.push_back(TRY(sardeq::DecryptServiceID(g.params, cipher)).UUID);
  }
  return g;
}

Result<std::string> PeerGroups::title(const PeerGroup& group) {
  // The title field holds an encrypted attribute blob whose title is read after decryption.
  auto plain = TRY(sardeq::DecryptBlobWithPadding(group.params, view(group.state.title())));
  signalgroups::GroupAttributeBlob blob;
  if (!blob.ParseFromArray(plain.data(), static_cast<int>(plain.size()))) {
    return std::unexpected(newError("unreadable title blob"));
  }
  return blob.title();
}

Error PeerGroups::setTitle(PeerGroup& group, const std::string& title) {
  auto next = group.state;
  auto encrypted = encryptTitle(group, title);
  if (!encrypted) return encrypted.error();
  next.set_title(str(*encrypted));
  next.set_version(group.state.version() + 1);
  return submit(group, std::move(next));
}

// The member is added to the local list only after the server accepts the new state.
Error PeerGroups::addMember(PeerGroup& group, const GroupMemberSpec& member) {
  auto next = group.state;
  auto presentation = memberPresentation(group, member);
  if (!presentation) return presentation.error();
  auto* entry = next.add_members();
  entry->set_role(member.role);
  entry->set_presentation(str(*presentation));
  next.set_version(group.state.version() + 1);
  if (auto err = submit(group, std::move(next))) return err;
  group.members.push_back(member.aci);
  return {};
}

// The group's context replaces any group context already set in a data or edit message. Content
// with neither is sent unmarked. Each other member gets a separate one-to-one send; the first
// error or non-200 status stops the loop, and members before it have already been sent the
// message.
Error PeerGroups::send(const PeerGroup& group, signalservice::Content content) {
  if (content.has_datamessage()) *content.mutable_datamessage()->mutable_groupv2() = group.context();
  if (content.has_editmessage()) *content.mutable_editmessage()->mutable_datamessage()->mutable_groupv2() = group.context();
  for (const auto& aci : group.members) {
    if (aci == peer_.aci()) continue;
    auto sent = peer_.send(aci, content);
    if (!sent) return sent.error();
    if (sent->status != 200) return newError("send to {} answered {}", aci.String(), sent->status);
  }
  return {};
}

}  // namespace brimsel::testnet
