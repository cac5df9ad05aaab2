// Groups from the group server: master-key helpers, the decryption of a group property by
// property and member by member, and the retrieval through the group cache.
#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/groups.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::Bytes;
using brimsel::ByteView;
using brimsel::errorf;
using brimsel::newError;

// ---- master keys ----

sardeq::GroupMasterKey masterKeyToBytes(const types::SerializedGroupMasterKey& key) {
  // Decoding must give at least 32 bytes. Anything shorter, or anything that does not decode,
  // aborts the process instead of returning an error. Bytes past the first 32 are ignored.
  auto raw = brimsel::base64Decode(key);
  if (!raw || raw->size() < 32) {
    const std::string why = raw ? fmt::format("decoded to {} bytes", raw->size())
                                : wrap("we should always be able to decode groupMasterKey into masterKeyBytes",
                                       raw.error())
                                      .message();
    std::fprintf(stderr, "talvex: %s\n", why.c_str());
    std::abort();
  }
  sardeq::GroupMasterKey out{};
  std::copy(raw->begin(), raw->begin() + 32, out.begin());
  return out;
}

// Derives the base64 group identifier from a base64 master key, so the same key always gives the
// same identifier.
Result<types::GroupIdentifier> groupIdentifierFromMasterKey(const types::SerializedGroupMasterKey& key) {
  auto id = sardeq::GroupIdentifierOf(masterKeyToBytes(key));
  if (!id) return std::unexpected(id.error());
  return brimsel::base64Encode(*id);
}

// Undoes only the base64 step. The decoded identifier must be exactly 32 bytes, unlike a master
// key, which may decode longer.
Result<sardeq::GroupIdentifier> groupIdentifierBytes(const types::GroupIdentifier& id) {
  auto raw = brimsel::base64Decode(id);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() != 32) return std::unexpected(newError("invalid group identifier length: {}", raw->size()));
  sardeq::GroupIdentifier out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// Builds the group context that data messages to this group carry: the raw 32-byte key and the
// group's current revision.
signalservice::GroupContextV2 groupMetadataForDataMessage(const types::Group& group) {
  const auto key = masterKeyToBytes(group.GroupMasterKey);
  signalservice::GroupContextV2 ctx;
  ctx.set_masterkey(std::string(key.begin(), key.end()));
  ctx.set_revision(group.Revision);
  return ctx;
}

// Derives the identifier from the key and files the pair in the group store. The identifier is
// returned so the caller can look the group up by it.
Result<types::GroupIdentifier> Client::StoreMasterKey(const Context& ctx, const types::SerializedGroupMasterKey& key) {
  auto id = groupIdentifierFromMasterKey(key);
  if (!id) return std::unexpected(wrap("groupIdentifierFromMasterKey error", id.error()));
  if (auto err = Store->GroupStore->StoreMasterKey(ctx, *id, key)) {
    ctx.logger().error().err(err).msg("StoreMasterKey error");
    return std::unexpected(wrap("StoreMasterKey error", err));
  }
  return id;
}

// ---- text ----

namespace {

// True for letters, marks, numbers, punctuation, symbols and space separators. Control and format
// characters, line and paragraph separators, private-use, surrogate and unassigned code points are
// false, so they get dropped.
bool graphic(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL: case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Drops every character that is not graphic and every invalid UTF-8 sequence, then trims white
// space at both ends. For "\t Hi!\n " the tab and the newline are dropped, leaving " Hi! " with
// both spaces flagged as white space, and the trim gives "Hi!".
std::string cleanupStringProperty(std::string_view text) {
  // Kept characters with their byte ranges, so that white space can be trimmed by character.
  std::string kept;
  std::vector<std::pair<size_t, bool>> starts;  // (offset in kept, white space)
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t begin = i;
    UChar32 c;
    // U8_NEXT moves i past a malformed sequence too and sets c negative, so bad bytes are skipped
    // without stalling the loop.
    U8_NEXT(s, i, n, c);
    if (c < 0 || !graphic(c)) continue;
    starts.emplace_back(kept.size(), u_isUWhiteSpace(c) != 0);
    // The original bytes are copied rather than re-encoded, so the kept text stays byte-identical
    // to the input.
    kept.append(text.substr(static_cast<size_t>(begin), static_cast<size_t>(i - begin)));
  }
  // first and last index into starts, not into bytes. After the two loops, the range from first up
  // to last runs from the first non-white character to the last one.
  size_t first = 0, last = starts.size();
  while (first < last && starts[first].second) ++first;
  while (last > first && starts[last - 1].second) --last;
  // Empty input, or input made only of dropped or white characters, gives an empty string.
  if (first == last) return {};
  const size_t from = starts[first].first;
  // When nothing was trimmed at the end, the slice runs to the end of kept. Otherwise it stops at
  // the byte offset of the first trimmed character.
  const size_t to = last == starts.size() ? kept.size() : starts[last].first;
  return kept.substr(from, to - from);
}

// ---- decryption ----

Result<signalgroups::GroupAttributeBlob> decryptGroupPropertyIntoBlob(ByteView encrypted,
                                                                     const sardeq::GroupSecretParams& params) {
  // A bad ciphertext or the wrong params fail at decryption. A ciphertext that decrypts but does
  // not hold a valid blob fails at the parse.
  auto plain = sardeq::DecryptBlobWithPadding(params, encrypted);
  if (!plain) return std::unexpected(wrap("error decrypting blob with padding", plain.error()));
  signalgroups::GroupAttributeBlob blob;
  if (!blob.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return std::unexpected(wrap("error unmarshalling blob", newError("cannot parse GroupAttributeBlob")));
  }
  return blob;
}

Result<Bytes> encryptBlobIntoGroupProperty(const signalgroups::GroupAttributeBlob& blob,
                                           const sardeq::GroupSecretParams& params) {
  std::string serialized;
  if (!blob.SerializeToString(&serialized)) {
    return std::unexpected(wrap("error marshalling groupProperty", newError("cannot serialize GroupAttributeBlob")));
  }
  // Fresh random bytes are drawn on each call, so the same blob encrypts differently each time,
  // even though the sardeq call itself takes its randomness as an argument. The padding argument
  // is 0.
  sardeq::Randomness random{};
  const Bytes drawn = crypto::secureRandom(random.size());
  std::copy(drawn.begin(), drawn.end(), random.begin());
  auto enc = sardeq::EncryptBlobWithPaddingDeterministic(params, random, brimsel::view(serialized), 0);
  if (!enc) return std::unexpected(wrap("error encrypting blob with padding", enc.error()));
  return *enc;
}

namespace {

ByteView bytesOf(const std::string& s) { return brimsel::view(s); }

// Copies s into a fixed array only when its length is exactly N. Any other length, empty included,
// gives no value.
template <size_t N>
std::optional<sardeq::FixedArray<N>> fixed(const std::string& s) {
  if (s.size() != N) return std::nullopt;
  sardeq::FixedArray<N> out{};
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}

// The member's ACI and profile key, from the two ciphertexts or else from the presentation. A
// profile key that does not decrypt leaves the member without one (an empty key): the identity
// decrypted and is the one the server checked, so the member stays.
Result<std::pair<types::UUID, Bytes>> decryptPKeyAndIDorPresentation(const Context& ctx, const std::string& userID,
                                                                      const std::string& profileKey,
                                                                      const std::string& presentation,
                                                                      const sardeq::GroupSecretParams& params) {
  sardeq::UUIDCiphertext uid{};
  sardeq::ProfileKeyCiphertext pk{};
  // The two ciphertexts are used only when both are exactly 65 bytes. If either one is missing or
  // has another length, the presentation is used instead.
  if (auto u = fixed<65>(userID), p = fixed<65>(profileKey); u && p) {
    uid = *u;
    pk = *p;
  } else {
    if (presentation.empty()) return std::unexpected(newError("invalid member: missing profile key and presentation"));
    const sardeq::ProfileKeyCredentialPresentation pres(presentation.begin(), presentation.end());
    // The presentation's contents are checked before any ciphertext is taken from it.
    if (auto err = sardeq::CheckValidContents(pres)) {
      ctx.logger().error().err(err).msg("Invalid presentation contents");
      return std::unexpected(err);
    }
    auto u2 = sardeq::UUIDCiphertextOf(pres);
    if (!u2) {
      ctx.logger().error().err(u2.error()).msg("unable to get UUID from presentation");
      return std::unexpected(u2.error());
    }
    auto p2 = sardeq::ProfileKeyCiphertextOf(pres);
    if (!p2) {
      ctx.logger().error().err(p2.error()).msg("unable to get ProfileKey from presentation");
      return std::unexpected(p2.error());
    }
    uid = *u2;
    pk = *p2;
  }
  auto sid = sardeq::DecryptServiceID(params, uid);
  if (!sid) {
    ctx.logger().error().err(sid.error()).msg("Failed to decrypt ServiceID");
    return std::unexpected(sid.error());
  }
  // A member whose decrypted identity is a PNI is rejected here, and decryptGroup then leaves that
  // member out.
  if (sid->Type == sardeq::ServiceIDType::PNI) {
    return std::unexpected(newError("wrong serviceid kind for profile key: expected ACI, got PNI"));
  }
  // The profile key is decrypted against the member's decrypted UUID.
  auto key = sardeq::DecryptProfileKey(params, pk, sid->UUID);
  if (!key) {
    ctx.logger().warn().err(key.error()).kv("aci", sid->UUID.String())
        .msg("Profile key of a group member does not decrypt, keeping the member without it");
    return std::make_pair(sid->UUID, Bytes());
  }
  return std::make_pair(sid->UUID, Bytes(key->bytes.begin(), key->bytes.end()));
}

// Turns one server member into a plain member; the server's joined-at version becomes
// JoinedAtRevision.
Result<types::GroupMember> decryptMember(const Context& ctx, const signalgroups::Member& m,
                                         const sardeq::GroupSecretParams& params) {
  auto got = decryptPKeyAndIDorPresentation(ctx, m.userid(), m.profilekey(), m.presentation(), params);
  if (!got) return std::unexpected(got.error());
  types::GroupMember out;
  out.ACI = got->first;
  out.ProfileKey = std::move(got->second);
  out.Role = static_cast<types::GroupMemberRole>(m.role());
  out.JoinedAtRevision = m.joinedatversion();
  return out;
}

// Decrypts a requesting member the same way as a full member and adds the time of the request.
Result<types::RequestingMember> decryptRequestingMember(const Context& ctx,
                                                        const signalgroups::MemberPendingAdminApproval& m,
                                                        const sardeq::GroupSecretParams& params) {
  auto got = decryptPKeyAndIDorPresentation(ctx, m.userid(), m.profilekey(), m.presentation(), params);
  if (!got) return std::unexpected(got.error());
  return types::RequestingMember{got->first, std::move(got->second), m.timestamp()};
}

// Pending members carry no profile key. Both the invitee and the adder must be 65-byte ciphertexts
// that decrypt, and only the adder's UUID is kept.
Result<types::PendingMember> decryptPendingMember(const Context& ctx, const signalgroups::MemberPendingProfileKey& m,
                                                  const sardeq::GroupSecretParams& params) {
  const std::string& userID = m.member().userid();
  auto uid = fixed<65>(userID);
  if (!uid) return std::unexpected(newError("invalid pending member user ID length: {}", userID.size()));
  auto sid = sardeq::DecryptServiceID(params, *uid);
  if (!sid) {
    ctx.logger().error().err(sid.error()).msg("DecryptUUID UserId error for pendingMember");
    return std::unexpected(sid.error());
  }
  auto by = fixed<65>(m.addedbyuserid());
  if (!by) return std::unexpected(newError("invalid pending member addedByUserId length: {}", m.addedbyuserid().size()));
  auto adder = sardeq::DecryptServiceID(params, *by);
  if (!adder) {
    ctx.logger().error().err(adder.error()).msg("DecryptUUID addedByUserId error for pendingMember");
    return std::unexpected(adder.error());
  }
  types::PendingMember out;
  out.ServiceID = *sid;
  out.Role = static_cast<types::GroupMemberRole>(m.member().role());
  out.AddedByUserID = adder->UUID;
  out.Timestamp = m.timestamp();
  return out;
}

}  // namespace

// Decrypts a whole server group with the given master key. The title must decrypt, while the
// description and each member, pending, requesting or banned entry are left out on their own if
// they fail. The identifier is derived from the key, not read from the response.
Result<types::Group> decryptGroup(const Context& parent, const signalgroups::Group& in,
                                  const types::SerializedGroupMasterKey& key) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "decrypt group"));
  types::Group g;
  g.GroupMasterKey = key;
  auto params = sardeq::DeriveGroupSecretParamsFromMasterKey(masterKeyToBytes(key));
  if (!params) {
    ctx.logger().error().err(params.error()).msg("DeriveGroupSecretParamsFromMasterKey error");
    return std::unexpected(params.error());
  }
  auto id = groupIdentifierFromMasterKey(key);
  if (!id) {
    ctx.logger().error().err(id.error()).msg("groupIdentifierFromMasterKey error");
    return std::unexpected(id.error());
  }
  g.GroupIdentifier = *id;

  auto title = decryptGroupPropertyIntoBlob(bytesOf(in.title()), *params);
  if (!title) return std::unexpected(title.error());
  // A blob without a title gives an empty title. Both the title and the description pass through
  // cleanupStringProperty.
  g.Title = cleanupStringProperty(title->has_title() ? title->title() : std::string());

  // A description that is absent or does not decrypt leaves the description empty without failing
  // the group.
  if (auto desc = decryptGroupPropertyIntoBlob(bytesOf(in.description()), *params)) {
    g.Description = cleanupStringProperty(desc->has_descriptiontext() ? desc->descriptiontext() : std::string());
  }
  // The timer is optional, but a timer that is present and does not decrypt fails the whole group.
  // A blob without a duration gives 0.
  if (!in.disappearingmessagestimer().empty()) {
    auto timer = decryptGroupPropertyIntoBlob(bytesOf(in.disappearingmessagestimer()), *params);
    if (!timer) return std::unexpected(timer.error());
    g.DisappearingMessagesDuration =
        timer->has_disappearingmessagesduration() ? timer->disappearingmessagesduration() : 0;
  }
  g.AvatarPath = in.avatarurl();
  g.Revision = in.version();
  g.Terminated = in.terminated();
  g.AnnouncementsOnly = in.announcements_only();

  // The server checks only the part of a member's ciphertext that a proof covers, so any member
  // can put an entry there that nobody can decrypt. Such an entry is left out and the rest of the
  // group still reads; failing the whole group would let one member lock everybody out of it.
  auto leaveOut = [&](std::string_view entry, int index, const Error& err) {
    ctx.logger().warn().err(err).kv("entry", entry).kv("index", index)
        .msg("Leaving out a group entry that does not decrypt");
  };
  // Only full members that fail are counted in SkippedMembers; pending, requesting and banned
  // entries that are left out are only logged.
  for (int i = 0; i < in.members_size(); ++i) {
    auto member = decryptMember(ctx, in.members(i), *params);
    if (!member) {
      leaveOut("member", i, member.error());
      ++g.SkippedMembers;
      continue;
    }
    g.Members.push_back(std::move(*member));
  }
  for (int i = 0; i < in.memberspendingprofilekey_size(); ++i) {
    auto pending = decryptPendingMember(ctx, in.memberspendingprofilekey(i), *params);
    if (!pending) {
      leaveOut("pending member", i, pending.error());
      continue;
    }
    g.PendingMembers.push_back(std::move(*pending));
  }
  for (int i = 0; i < in.memberspendingadminapproval_size(); ++i) {
    auto requesting = decryptRequestingMember(ctx, in.memberspendingadminapproval(i), *params);
    if (!requesting) {
      leaveOut("requesting member", i, requesting.error());
      continue;
    }
    g.RequestingMembers.push_back(std::move(*requesting));
  }
  for (int i = 0; i < in.members_banned_size(); ++i) {
    const auto& b = in.members_banned(i);
    auto uid = fixed<65>(b.userid());
    // A banned entry whose user ID is not 65 bytes is dropped without a log line.
    if (!uid) continue;
    auto sid = sardeq::DecryptServiceID(*params, *uid);
    if (!sid) {
      ctx.logger().error().err(sid.error()).msg("DecryptUUID UserId error");
      leaveOut("banned member", i, sid.error());
      continue;
    }
    g.BannedMembers.push_back(types::BannedMember{*sid, b.timestamp()});
  }
  // The server's access levels are cast straight into the local enum, which relies on both using
  // the same numbering. Without an access-control message, the group keeps its default levels.
  if (in.has_accesscontrol()) {
    g.AccessControl.Members = static_cast<types::AccessControl>(in.accesscontrol().members());
    g.AccessControl.Attributes = static_cast<types::AccessControl>(in.accesscontrol().attributes());
    g.AccessControl.AddFromInviteLink = static_cast<types::AccessControl>(in.accesscontrol().addfrominvitelink());
  }
  if (!in.invitelinkpassword().empty()) {
    g.InviteLinkPassword = Bytes(in.invitelinkpassword().begin(), in.invitelinkpassword().end());
  }
  return g;
}

// ---- retrieval ----

Result<RetrievedGroup> Client::RetrieveGroupByID(const Context& ctx, const types::GroupIdentifier& id,
                                                 uint32_t revision) {
  // A cached group serves the call when its revision is at least the one asked for, so a revision
  // of 0 accepts any cached copy.
  if (auto cached = groupCache().Get(id); cached && cached->Group->Revision >= revision) return *cached;
  // The fetch caches the group as a side effect in parseGroupResponse, so the cache is read again
  // to return the cached entry.
  auto fetched = fetchGroupByID(ctx, id);
  if (!fetched) return std::unexpected(fetched.error());
  if (auto cached = groupCache().Get(id)) return *cached;
  // The cache can miss here when caching failed in parseGroupResponse. The freshly fetched group
  // is then returned with a null second field.
  ctx.logger().warn().kv("group_id", id).msg("Group not found in cache after fetching");
  return RetrievedGroup{std::make_shared<const types::Group>(std::move(*fetched)), nullptr};
}

Result<types::Group> Client::fetchGroupByID(const Context& ctx, const types::GroupIdentifier& id) {
  auto key = Store->GroupStore->MasterKeyFromGroupIdentifier(ctx, id);
  if (!key) return std::unexpected(wrap("failed to get group master key", key.error()));
  // An empty key from the store means no group is known for this identifier, which is reported as
  // ErrGroupNotFound.
  if (key->empty()) return std::unexpected(errorf(ErrGroupNotFound, "{} for {}", ErrGroupNotFound.text, id));
  return fetchGroupWithMasterKey(ctx, *key);
}

Result<types::Group> Client::fetchGroupWithMasterKey(const Context& ctx, const types::SerializedGroupMasterKey& key) {
  auto auth = GetAuthorizationForToday(ctx, masterKeyToBytes(key));
  if (!auth) return std::unexpected(auth.error());
  auto t = transport();
  if (!t) return std::unexpected(t.error());
  web::HTTPRequestOptions opts;
  opts.Username = auth->Username;
  opts.Password = auth->Password;
  opts.ContentType = "application/x-protobuf";
  // The path carries no group identifier; which group is fetched rests only on the credentials
  // derived from the key.
  auto resp = web::SendHTTPRequest(ctx, **t, (*t)->settings().storageHost, "GET", "/v2/groups", &opts);
  if (!resp) return std::unexpected(resp.error());
  // Only status 200 is accepted; the body of any other status is not read.
  if ((*resp)->StatusCode != 200) return std::unexpected(newError("unexpected response status: {}", (*resp)->StatusCode));
  return parseGroupResponse(ctx, (*resp)->Body, key);
}

// Parses and decrypts a server group, stores the members' profile keys and then caches the group
// with its send endorsements. Only parse, decrypt and key-store errors fail the call.
Result<types::Group> Client::parseGroupResponse(const Context& ctx, const std::string& body,
                                                const types::SerializedGroupMasterKey& key) {
  signalgroups::GroupResponse response;
  if (!response.ParseFromString(body)) {
    return std::unexpected(wrap("failed to unmarshal group", newError("cannot parse GroupResponse")));
  }
  auto group = decryptGroup(ctx, response.group(), key);
  if (!group) return std::unexpected(wrap("failed to decrypt group", group.error()));
  // The members' profile keys are stored before the group is cached: a group send that finds the
  // group in the cache must find the keys too, or it leaves the members it has none for out of the
  // sender-key send.
  auto storeKey = [&](const types::UUID& aci, const Bytes& profileKey) -> Error {
    store::ProfileKey k{};
    // Keys of any other length are skipped without an error, such as the empty key left when a
    // profile key did not decrypt.
    if (profileKey.size() != k.size()) return {};
    std::copy(profileKey.begin(), profileKey.end(), k.begin());
    return Store->RecipientStore->StoreProfileKey(ctx, aci, k);
  };
  // Pending members carry no profile key, so only members and requesting members are stored.
  for (const auto& m : group->Members) {
    if (auto err = storeKey(m.ACI, m.ProfileKey)) return std::unexpected(wrap("failed to store profile key", err));
  }
  for (const auto& m : group->RequestingMembers) {
    if (auto err = storeKey(m.ACI, m.ProfileKey)) return std::unexpected(wrap("failed to store profile key", err));
  }
  // A cache failure is only logged, including one caused by missing server public params, and the
  // decrypted group is still returned.
  auto spp = serverPublicParams();
  Error cacheErr = spp ? groupCache().Put(*group, brimsel::view(response.group_send_endorsements_response()), **spp)
                       : spp.error();
  if (cacheErr) ctx.logger().error().err(cacheErr).kv("group_id", group->GroupIdentifier).msg("Failed to cache group response");
  return group;
}

}  // namespace talvex
