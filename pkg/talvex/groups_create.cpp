// New groups: the master key and identifier, the encryption of the initial state, the creation on
// the group server and the announcement to the members.
#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/groups.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::Bytes;
using brimsel::newError;

namespace {

std::string str(brimsel::ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Builds an error whose message and RespError payload carry the same text. The copy into message
// is taken first because text is moved into the payload afterwards.
brimsel::Error MakeRespError(std::string text) {
  std::string message = text;
  return brimsel::Error::withPayload(std::move(message), RespError{std::move(text)});
}

// Fills in the group's master key and identifier where they are missing and returns the raw key.
// An existing base64 key is decoded; otherwise a key is drawn at random and written back in
// base64. The group is changed in place, so the caller sees the new key and identifier.
Result<sardeq::GroupMasterKey> PrepareGroupCreation(types::Group& group) {
  sardeq::GroupMasterKey key{};
  if (!group.GroupMasterKey.empty()) {
    // masterKeyToBytes aborts the process on a key that does not decode to at least 32 bytes, so a
    // malformed key supplied by the caller ends the program rather than returning an error.
    key = masterKeyToBytes(group.GroupMasterKey);
  } else {
    // Exactly key.size() bytes are drawn, so the copy fills the whole fixed array.
    const Bytes drawn = crypto::secureRandom(key.size());
    std::copy(drawn.begin(), drawn.end(), key.begin());
    group.GroupMasterKey = brimsel::base64Encode(key);
  }
  // An identifier the caller already set is kept as it is, even if it was not derived from this
  // key.
  if (group.GroupIdentifier.empty()) {
    auto id = groupIdentifierFromMasterKey(group.GroupMasterKey);
    if (!id) return std::unexpected(id.error());
    group.GroupIdentifier = *id;
  }
  return key;
}

// Creates the group on the server and then tells its members about it. An error from either step
// is logged and returned, and the group is returned only if both steps succeed.
Result<types::Group> Client::CreateGroup(const Context& parent, types::Group group) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "CreateGroup"));
  // group is this function's by-value copy, so the key and identifier filled in during creation do
  // not reach the caller's object; the returned group carries them instead.
  auto created = createGroupOnServer(ctx, group);
  if (!created) {
    ctx.logger().error().err(created.error()).msg("Error creating group on server");
    return std::unexpected(created.error());
  }
  // The update carries only the master key and the revision the server returned, which is all that
  // a member needs to fetch the group.
  signalservice::GroupContextV2 context;
  const auto key = masterKeyToBytes(created->GroupMasterKey);
  context.set_masterkey(str(key));
  context.set_revision(created->Revision);
  // A null change list sends only to the created group's members and pending members.
  auto sent = SendGroupUpdate(ctx, *created, context, nullptr);
  if (!sent) {
    ctx.logger().error().err(sent.error()).msg("Error sending GroupUpdate to group members");
    return std::unexpected(sent.error());
  }
  return created;
}

// Prepares the key, stores it locally, encrypts the group and PUTs it to the storage host. The
// reply is then decrypted into the returned group.
Result<types::Group> Client::createGroupOnServer(const Context& parent, types::Group& group) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "CreateGroupOnServer"));
  auto key = PrepareGroupCreation(group);
  if (!key) return std::unexpected(key.error());
  // The key is stored before the server is called, so it stays in the group store even when the
  // creation below fails.
  if (auto err = Store->GroupStore->StoreMasterKey(ctx, group.GroupIdentifier, group.GroupMasterKey)) {
    return std::unexpected(wrap("StoreMasterKey error", err));
  }
  auto params = sardeq::DeriveGroupSecretParamsFromMasterKey(*key);
  if (!params) {
    ctx.logger().error().err(params.error()).msg("DeriveGroupSecretParamsFromMasterKey error");
    return std::unexpected(params.error());
  }
  auto encrypted = EncryptGroup(ctx, group, *params);
  if (!encrypted) {
    ctx.logger().error().err(encrypted.error()).msg("Failed to encrypt group");
    return std::unexpected(encrypted.error());
  }
  // Group server credentials are derived per group from the raw master key.
  auto auth = GetAuthorizationForToday(ctx, *key);
  if (!auth) {
    ctx.logger().error().err(auth.error()).msg("Failed to get Authorization for today");
    return std::unexpected(auth.error());
  }
  web::HTTPRequestOptions opts;
  if (!encrypted->SerializeToString(&opts.Body)) {
    auto err = newError("cannot serialize the group");
    ctx.logger().error().err(err).msg("Failed to marshal request");
    return std::unexpected(err);
  }
  opts.Username = auth->Username;
  opts.Password = auth->Password;
  opts.ContentType = "application/x-protobuf";
  auto t = transport();
  if (!t) return std::unexpected(t.error());
  auto resp = web::SendHTTPRequest(ctx, **t, (*t)->settings().storageHost, "PUT", "/v2/groups/", &opts);
  if (!resp) return std::unexpected(wrap("SendRequest error", resp.error()));
  // Each listed status becomes an error. Any other status, success included, falls through, and
  // the body is parsed as a GroupResponse. 204 counts as an error because the parse below needs a
  // body.
  switch ((*resp)->StatusCode) {
    case 204: return std::unexpected(MakeRespError("NoContentError"));
    case 400: return std::unexpected(newError("failed to put new group: bad request"));
    case 403: return std::unexpected(MakeRespError("AuthorizationFailedError"));
    case 404: return std::unexpected(MakeRespError("NotFoundError"));
    case 409: return std::unexpected(MakeRespError("GroupExistsError"));
    case 429: return std::unexpected(MakeRespError("RateLimitError"));
    case 499: return std::unexpected(MakeRespError("DeprecatedVersionError"));
    default: break;
  }
  // The master key is passed along because the response holds only encrypted fields.
  return parseGroupResponse(ctx, (*resp)->Body, group.GroupMasterKey);
}

// Turns the plaintext group into the protobuf that the server takes. The title and description are
// encrypted as attribute blobs, and members are sent as credential presentations or as encrypted
// service IDs. The version starts at 0.
Result<signalgroups::Group> Client::EncryptGroup(const Context& ctx, const types::Group& group,
                                                 const sardeq::GroupSecretParams& params) {
  signalgroups::GroupAttributeBlob titleBlob;
  titleBlob.set_title(group.Title);
  // The title is always encrypted, even when it is empty; the description below is encrypted only
  // when it is non-empty.
  auto title = encryptBlobIntoGroupProperty(titleBlob, params);
  if (!title) {
    ctx.logger().error().err(title.error()).msg("Could not get encrypt Title");
    return std::unexpected(title.error());
  }
  auto pub = sardeq::GetPublicParams(params);
  if (!pub) {
    ctx.logger().error().err(pub.error()).msg("Couldn't get public params from GroupSecretParams");
    return std::unexpected(pub.error());
  }
  signalgroups::Group out;
  out.set_publickey(str(*pub));
  out.set_title(str(*title));
  out.set_avatarurl(group.AvatarPath);
  out.set_announcements_only(group.AnnouncementsOnly);
  out.set_version(0);
  if (!group.Description.empty()) {
    signalgroups::GroupAttributeBlob descBlob;
    descBlob.set_descriptiontext(group.Description);
    auto desc = encryptBlobIntoGroupProperty(descBlob, params);
    if (!desc) {
      ctx.logger().error().err(desc.error()).msg("Could not get encrypt Description");
      return std::unexpected(desc.error());
    }
    out.set_description(str(*desc));
  }
  // The access-control message is written only if at least one of the three levels is set. Its
  // values are cast straight across, which relies on the two enums sharing the same numbering.
  const auto& ac = group.AccessControl;
  if (ac.Members != types::AccessControl::UNKNOWN || ac.Attributes != types::AccessControl::UNKNOWN ||
      ac.AddFromInviteLink != types::AccessControl::UNKNOWN) {
    auto* a = out.mutable_accesscontrol();
    a->set_members(static_cast<signalgroups::AccessControl::AccessRequired>(ac.Members));
    a->set_attributes(static_cast<signalgroups::AccessControl::AccessRequired>(ac.Attributes));
    a->set_addfrominvitelink(static_cast<signalgroups::AccessControl::AccessRequired>(ac.AddFromInviteLink));
    // Any level other than UNSATISFIABLE, UNKNOWN included, gets a fresh random 16-byte
    // invite-link password.
    if (ac.AddFromInviteLink != types::AccessControl::UNSATISFIABLE) {
      out.set_invitelinkpassword(str(crypto::secureRandom(16)));
    }
  }
  // A member that fails to encrypt is logged and left out of the group. A pending member that
  // fails below stops the whole encryption.
  for (const auto& m : group.Members) {
    auto enc = encryptMember(ctx, m, params);
    if (!enc) {
      ctx.logger().error().err(enc.error()).msg("Failed to encrypt GroupMember");
      continue;
    }
    // Exactly one side of the pair is set: a full member, or a pending entry when no credential
    // could be fetched.
    if (enc->first) *out.add_members() = std::move(*enc->first);
    if (enc->second) *out.add_memberspendingprofilekey() = std::move(*enc->second);
  }
  for (const auto& p : group.PendingMembers) {
    auto enc = encryptPendingMember(ctx, p, params);
    if (!enc) {
      ctx.logger().error().err(enc.error()).msg("Failed to encrypt pendingMember");
      return std::unexpected(enc.error());
    }
    *out.add_memberspendingprofilekey() = std::move(*enc);
  }
  return out;
}

// Encrypts one member as a full member when an expiring profile key credential is found. Otherwise
// the member is encrypted as a pending member added by this account.
Result<std::pair<std::optional<signalgroups::Member>, std::optional<signalgroups::MemberPendingProfileKey>>>
Client::encryptMember(const Context& ctx, const types::GroupMember& member, const sardeq::GroupSecretParams& params) {
  // A fetch hook set on the client takes the place of the built-in credential fetch.
  auto credential = Hooks.FetchExpiringProfileKeyCredentialById
                        ? Hooks.FetchExpiringProfileKeyCredentialById(ctx, member.ACI)
                        : FetchExpiringProfileKeyCredentialById(ctx, member.ACI);
  if (!credential) {
    ctx.logger().error().err(credential.error()).msg(
        "failed getting expiring profile key credential for member, trying to encrypt as PendingMember");
    types::PendingMember pending;
    // The pending entry keeps the member's role and names the local account's ACI as the one who
    // added them.
    pending.ServiceID = sardeq::NewACIServiceID(member.ACI);
    pending.Role = member.Role;
    pending.AddedByUserID = Store->ACI;
    auto enc = encryptPendingMember(ctx, pending, params);
    if (!enc) return std::unexpected(enc.error());
    return std::make_pair(std::optional<signalgroups::Member>(), std::optional(std::move(*enc)));
  }
  auto spp = serverPublicParams();
  if (!spp) return std::unexpected(spp.error());
  // The presentation ties the member's credential to this group's params. Only the presentation
  // and the role are set on the member.
  auto presentation = sardeq::CreateExpiringProfileKeyCredentialPresentation(params, **spp, *credential);
  if (!presentation) {
    ctx.logger().error().err(presentation.error()).msg(
        "failed creating expiring profile key credential presentation for addMember");
    return std::unexpected(presentation.error());
  }
  signalgroups::Member m;
  m.set_presentation(str(*presentation));
  m.set_role(static_cast<signalgroups::Member::Role>(member.Role));
  return std::make_pair(std::optional(std::move(m)), std::optional<signalgroups::MemberPendingProfileKey>());
}

// Encrypts both the invitee's service ID and the adder's ACI with the group's params. The invitee
// may be any service ID, but the adder is always wrapped as an ACI.
Result<signalgroups::MemberPendingProfileKey> Client::encryptPendingMember(const Context& ctx,
                                                                           const types::PendingMember& member,
                                                                           const sardeq::GroupSecretParams& params) {
  auto user = sardeq::EncryptServiceID(params, member.ServiceID);
  if (!user) {
    ctx.logger().error().err(user.error()).msg("Encrypt UserId error for addPendingMember");
    return std::unexpected(user.error());
  }
  auto adder = sardeq::EncryptServiceID(params, sardeq::NewACIServiceID(member.AddedByUserID));
  if (!adder) {
    ctx.logger().error().err(adder.error()).msg("Encrypt AddedByUserId error for addPendingMember");
    return std::unexpected(adder.error());
  }
  signalgroups::MemberPendingProfileKey out;
  out.mutable_member()->set_userid(str(*user));
  out.mutable_member()->set_role(static_cast<signalgroups::Member::Role>(member.Role));
  out.set_addedbyuserid(str(*adder));
  return out;
}

}  // namespace talvex
