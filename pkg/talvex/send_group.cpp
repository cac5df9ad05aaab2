// Sending to a group: one group encryption with our sender key, sealed once for every device of
// every member that sender keys reach and sent in one multi-recipient request, admitted by the
// group send token (or the members' combined access keys); the sender key created, rotated and
// handed to the member devices that lack it; everybody else sent to one by one.
#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "sardeq/groupcipher.h"
#include "sardeq/sealedsender.h"
#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/groups.h"
#include "talvex/store/senderkey_store.h"
#include "talvex/types/errors.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::Error;
using signalservice::Content;
using types::GroupMessageSendResult;

namespace {

// A sender key older than this is replaced.
constexpr auto kSenderKeyLifetime = std::chrono::seconds(14 * 24 * 3600);
// Attempts with sender keys (retry counts 0, 1, 2); later calls send one by one.
constexpr int kMaxSenderKeyRetries = 2;

// Only our own ACI is skipped in group sends; our PNI is not matched here.
bool isOwnACI(const store::Device& d, const ServiceID& id) {
  return id.Type == sardeq::ServiceIDType::ACI && id.UUID == d.ACI;
}

// Log text of a member-to-devices map, such as {A:[1,2], B:[3]}, with members in the map's order.
std::string devicesText(const std::map<ServiceID, std::vector<uint32_t>>& m) {
  std::string out = "{";
  for (const auto& [id, devices] : m) {
    if (out.size() > 1) out += ", ";
    out += id.String() + ":[";
    for (size_t i = 0; i < devices.size(); ++i) out += (i ? "," : "") + std::to_string(devices[i]);
    out += "]";
  }
  return out + "}";
}

// Log text of a list of IDs, such as [A, B].
std::string idsText(const std::vector<ServiceID>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].String();
  return out + "]";
}

// Removes every occurrence of id. A missing id leaves the list unchanged.
void eraseMember(std::vector<ServiceID>& list, const ServiceID& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

// Compares the devices each member last got the sender key for with the devices found now. A
// member that lost any device, or that left with devices on record, lands in RemovedDevices. A new
// member, or one that only gained devices, lands in NeedSKDM. For example, shared A:[1,2] against
// current A:[1,2,3] needs a distribution to A, while current A:[1] records [2] as removed.
senderKeyDiff diffRecipients(const std::map<ServiceID, std::vector<uint32_t>>& sharedWith,
                             const senderKeyDevices& devices) {
  senderKeyDiff diff;
  std::set<ServiceID> everyone;
  for (const auto& [id, _] : sharedWith) everyone.insert(id);
  for (const auto& [id, _] : devices) everyone.insert(id);
  for (const auto& id : everyone) {
    auto shared = sharedWith.find(id);
    auto current = devices.find(id);
    if (current != devices.end()) {
      // The running combination starts as null and takes in the access key of every member found
      // now, whatever the diff later says about that member.
      diff.CombinedAccessKey = sardeq::Xor(diff.CombinedAccessKey ? &*diff.CombinedAccessKey : nullptr,
                                           &current->second.AccessKey);
    }
    if (current == devices.end()) {
      // Every id came from one of the two maps, so when current is missing, shared is valid.
      if (!shared->second.empty()) diff.RemovedDevices[id] = shared->second;
      continue;
    }
    if (shared == sharedWith.end()) {
      diff.NeedSKDM.push_back(id);
      continue;
    }
    const auto& now = current->second.DeviceIDs;
    std::vector<uint32_t> removed;
    for (uint32_t d : shared->second) {
      if (std::find(now.begin(), now.end(), d) == now.end()) removed.push_back(d);
    }
    // A member that both lost and gained devices is listed only as removed. The caller's reset
    // then sends it a distribution anyway.
    if (!removed.empty()) {
      diff.RemovedDevices[id] = std::move(removed);
    } else if (std::any_of(now.begin(), now.end(), [&](uint32_t d) {
                 return std::find(shared->second.begin(), shared->second.end(), d) == shared->second.end();
               })) {
      diff.NeedSKDM.push_back(id);
    }
  }
  return diff;
}

// Loads the group's members, endorsements and context, through Hooks.GroupForSend when it is set,
// and sends the content to them.
brimsel::Result<GroupMessageSendResult> Client::SendGroupMessage(const Context& parent, const std::string& groupID,
                                                                 const Content& content) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "send group message").with("group_id", groupID));
  auto group = Hooks.GroupForSend ? Hooks.GroupForSend(ctx, groupID) : groupForSend(ctx, groupID);
  if (!group) return std::unexpected(brimsel::wrap("failed to get group", group.error()));
  return sendGroupMessageTo(ctx, groupID, *group, content);
}

// Keeps what a send needs: every member as an ACI service ID, the endorsements if the group has
// them, and the group context for data messages.
brimsel::Result<GroupSendTarget> Client::groupForSend(const Context& ctx, const std::string& groupID) {
  auto got = TRY(RetrieveGroupByID(ctx, groupID, 0));
  GroupSendTarget target;
  target.Members.reserve(got.Group->Members.size());
  for (const auto& m : got.Group->Members) target.Members.push_back(sardeq::NewACIServiceID(m.ACI));
  if (got.Endorsements) target.Endorsements = *got.Endorsements;
  target.Context = groupMetadataForDataMessage(*got.Group);
  return target;
}

// The group ID must be base64 of exactly 32 bytes. The copy of the content is tagged with the
// group, and its timestamp comes from the typing, data or edit message; any other content goes
// with timestamp 0. The send then starts on the sender-key path at retry 0.
brimsel::Result<GroupMessageSendResult> Client::sendGroupMessageTo(const Context& ctx, const std::string& groupID,
                                                                   const GroupSendTarget& group,
                                                                   const Content& input) {
  auto raw = TRY(brimsel::base64Decode(groupID));
  if (raw.size() != 32) return std::unexpected(brimsel::newError("invalid group ID length {}", raw.size()));
  sardeq::GroupIdentifier gid;
  std::copy(raw.begin(), raw.end(), gid.begin());

  Content content = input;
  uint64_t timestamp = 0;
  // Typing notices carry the raw group ID. Data and edit messages carry the group context when one
  // is known.
  if (content.has_typingmessage()) {
    timestamp = content.typingmessage().timestamp();
    content.mutable_typingmessage()->set_groupid(std::string(gid.begin(), gid.end()));
  } else if (content.has_datamessage()) {
    timestamp = content.datamessage().timestamp();
    if (group.Context) *content.mutable_datamessage()->mutable_groupv2() = *group.Context;
  } else if (content.has_editmessage()) {
    timestamp = content.editmessage().datamessage().timestamp();
    if (group.Context) *content.mutable_editmessage()->mutable_datamessage()->mutable_groupv2() = *group.Context;
  }
  return sendToGroupWithSenderKey(ctx, gid, group.Members, content, timestamp, group.Endorsements, 0);
}

// Sends to each member one by one, adding to a result that may already hold outcomes from the
// sender-key path. The call fails only when something failed and nothing succeeded, counting
// outcomes carried in through given. Otherwise partial failures stay in the result.
brimsel::Result<GroupMessageSendResult> Client::sendToGroup(const Context& ctx, const std::vector<ServiceID>& recipients,
                                                            const Content& content, uint64_t timestamp,
                                                            std::optional<GroupMessageSendResult> given,
                                                            const sardeq::GroupIdentifier& groupID) {
  GroupMessageSendResult result = given ? std::move(*given) : GroupMessageSendResult{};
  // Typing notices reach a group only through the sender-key send.
  if (content.has_typingmessage()) return result;
  for (const auto& member : recipients) {
    if (isOwnACI(*Store, member)) continue;
    const Context mctx = ctx.withLogger(ctx.logger().with("member", member.String()));
    // Sealed sender is preferred, and the group ID goes into the sealed envelope.
    auto sent = sendContent(mctx, member, timestamp, content, 0, true, groupID, nullptr);
    if (!sent) {
      mctx.logger().error().err(sent.error()).msg("Failed to send to user");
      result.FailedToSendTo.push_back(types::FailedSendResult{member, sent.error()});
    } else {
      mctx.logger().trace().msg("Successfully sent to user");
      types::SuccessfulSendResult ok;
      ok.Recipient = member;
      ok.Unidentified = *sent;
      result.SuccessfullySentTo.push_back(std::move(ok));
    }
  }
  // One sync copy of the whole group send goes to our own devices, whatever the outcome.
  sendGroupSyncCopy(ctx, content, timestamp, result, groupID);
  if (!result.FailedToSendTo.empty() && result.SuccessfullySentTo.empty()) {
    Error first = result.FailureError();
    return std::unexpected(brimsel::errorf(first, "failed to send to any group members: {}", first.message()));
  }
  return result;
}

// Sorts recipients for a sender-key send. Every recipient except our own ACI starts in fallback
// and leaves it only with an endorsement, a profile key, an access key and at least one session,
// fetching pre-keys when it has none. Its sessions then join tuples, and its access key and device
// IDs go into devices. PNI recipients always stay in fallback. Unregistered recipients leave
// fallback and are recorded as failures; other errors keep the recipient in fallback.
Client::groupDevices Client::getDevicesIDs(const Context& ctx, const std::vector<ServiceID>& recipients,
                                           GroupMessageSendResult& result,
                                           const types::SendEndorsementCache& endorsements) {
  groupDevices out;
  auto& sessions = *Store->ACISessionStore;
  for (const auto& id : recipients) {
    if (isOwnACI(*Store, id)) continue;
    const Context rctx = ctx.withLogger(ctx.logger().with("recipient_id", id.String()));
    out.fallback.push_back(id);
    if (id.Type == sardeq::ServiceIDType::PNI || !endorsements.MemberEndorsements.contains(id)) continue;
    auto key = Store->RecipientStore ? Store->RecipientStore->LoadProfileKey(rctx, id.UUID)
                                     : brimsel::Result<std::optional<store::ProfileKey>>(std::nullopt);
    if (!key) {
      rctx.logger().error().err(key.error()).msg("Failed to get profile key");
      continue;
    }
    if (!*key) {
      rctx.logger().debug().msg("No profile key for recipient");
      continue;
    }
    sardeq::ProfileKey pk;
    std::copy((*key)->begin(), (*key)->end(), pk.bytes.begin());
    auto accessKey = pk.DeriveAccessKey();
    if (!accessKey) {
      rctx.logger().error().err(accessKey.error()).msg("Failed to derive access key");
      continue;
    }
    auto list = sessions.AllSessionsForServiceID(rctx, id);
    // A store error skips the fetch and is logged below.
    if (list && list->empty()) {
      if (Error err = FetchAndProcessPreKey(rctx, id, -1)) {
        if (brimsel::is(err, types::ErrUserUnregistered)) {
          eraseMember(out.fallback, id);
          result.FailedToSendTo.push_back(types::FailedSendResult{id, err});
          rctx.logger().debug().msg("Recipient is not registered, won't try to send");
        } else {
          rctx.logger().warn().err(err).msg("Failed to fetch keys for recipient");
        }
        continue;
      }
      list = sessions.AllSessionsForServiceID(rctx, id);
    }
    if (!list) {
      rctx.logger().error().err(list.error()).msg("Failed to get sessions for recipient");
      continue;
    }
    if (list->empty()) {
      rctx.logger().debug().msg("No sessions for recipient after fetching keys");
      continue;
    }
    // The member leaves the fallback list only here, once its sessions are in hand.
    eraseMember(out.fallback, id);
    senderKeySendMeta meta;
    meta.AccessKey = *accessKey;
    for (auto& t : *list) {
      meta.DeviceIDs.push_back(static_cast<uint32_t>(t.DeviceID));
      out.tuples.push_back(std::move(t));
    }
    out.devices[id] = std::move(meta);
  }
  return out;
}

// Sends a group content with our sender key and sends one by one to members it cannot reach.
// Device changes, lost sessions and server errors lead to a recursive call with a higher count.
// Past kMaxSenderKeyRetries, everyone is sent to one by one.
brimsel::Result<GroupMessageSendResult> Client::sendToGroupWithSenderKey(
    const Context& ctx, const sardeq::GroupIdentifier& groupID, const std::vector<ServiceID>& recipients,
    const Content& content, uint64_t timestamp, const types::SendEndorsementCache& endorsements, int retryCount) {
  // This final fallback sends to every recipient and starts from an empty result.
  if (retryCount > kMaxSenderKeyRetries) {
    return sendToGroup(ctx, recipients, content, timestamp, std::nullopt, groupID);
  }
  auto own = TRY_PREFIX("failed to get own address", Store->ACIServiceID().Address(Store->DeviceID));

  // The encryption lock covers key handling, distribution sends and encryption. lctx marks it
  // held, so the one-to-one sends inside do not lock it again.
  std::unique_lock<std::mutex> lock(encryptionLock);
  const Context lctx = ctx.with(contextKeyEncryptionLock, true);
  // Both helpers unlock first. The one-by-one path builds messages with the unmarked ctx, and the
  // recursive attempt locks at its start, so either would otherwise lock the same mutex twice.
  auto fallBack = [&](const std::vector<ServiceID>& who, GroupMessageSendResult result) {
    lock.unlock();
    return sendToGroup(ctx, who, content, timestamp, std::move(result), groupID);
  };
  auto tryAgain = [&](int count) {
    lock.unlock();
    return sendToGroupWithSenderKey(ctx, groupID, recipients, content, timestamp, endorsements, count);
  };

  GroupMessageSendResult result;
  const std::string groupText = store::GroupIDText(groupID);
  // Only the first attempt fills the cache, once per recipient under the group's ID text.
  if (retryCount == 0) {
    for (const auto& r : recipients) sendCache.Put(sendCacheKey{r, groupText, timestamp}, content);
  }
  auto found = getDevicesIDs(lctx, recipients, result, endorsements);
  // No member is reachable by sender key, so everyone is sent to one by one, keeping the failures
  // already recorded.
  if (found.tuples.empty()) {
    ctx.logger().debug().msg("No sender key recipients, falling back to normal send");
    return fallBack(recipients, std::move(result));
  }

  auto& keys = *Store->SenderKeyStore;
  auto info = TRY_PREFIX("failed to get sender key info", keys.GetSenderKeyInfo(lctx, groupID));
  const auto now = clock().now();
  // A new sender key record: a random distribution ID, created now, shared with nobody.
  auto fresh = [&] {
    store::SenderKeyInfo i;
    i.DistributionID = UUID::New();
    i.CreatedAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now);
    i.SharedWith.emplace();
    return i;
  };
  if (!info) {
    ctx.logger().debug().msg("No existing sender key, creating new one");
    info = fresh();
  } else if (now - info->CreatedAt > kSenderKeyLifetime) {
    ctx.logger().debug().kv("old_sender_key_info", info->DistributionID.String()).msg("Sender key expired, creating new one");
    TRY_ERR_PREFIX("failed to delete old sender key", keys.DeleteSenderKey(lctx, own, info->DistributionID));
    info = fresh();
  } else {
    ctx.logger().debug().kv("sender_key_info", info->DistributionID.String()).msg("Reusing existing sender key");
  }
  if (!info->SharedWith) info->SharedWith.emplace();
  auto& sharedWith = *info->SharedWith;

  auto diff = diffRecipients(sharedWith, found.devices);
  // If any member lost a device, the key is reset. sharedWith is cleared, every member found now
  // needs a distribution, and the stored key for this distribution ID is deleted; the distribution
  // ID itself is kept.
  if (!diff.RemovedDevices.empty()) {
    ctx.logger().debug().kv("removed_devices", devicesText(diff.RemovedDevices))
        .msg("Resetting sender key due to recipient device changes");
    sharedWith.clear();
    diff.NeedSKDM.clear();
    for (const auto& [id, _] : found.devices) diff.NeedSKDM.push_back(id);
    TRY_ERR_PREFIX("failed to delete old sender key", keys.DeleteSenderKey(lctx, own, info->DistributionID));
  }
  const int nextRetry = retryCount + 1;

  // One distribution message is built and sent to each member that needs it, sealed and with the
  // group ID. sharedWith is updated per member and saved before any retry, so a retry's diff no
  // longer lists members already served.
  if (!diff.NeedSKDM.empty()) {
    ctx.logger().debug().kv("devices_added_to", idsText(diff.NeedSKDM))
        .msg("Sending sender key distribution message to users with new devices");
    auto skdm = TRY_PREFIX("failed to create sender key distribution message",
                           sardeq::NewSenderKeyDistributionMessage(lctx, own, info->DistributionID, keys));
    auto serialized = TRY_PREFIX("failed to serialize sender key distribution message", skdm.Serialize());
    Content skdmContent;
    skdmContent.set_senderkeydistributionmessage(std::string(serialized.begin(), serialized.end()));
    bool again = false;
    for (const auto& id : diff.NeedSKDM) {
      const Context sctx = lctx.withLogger(lctx.logger().with("subaction", "skdm").with("recipient_id", id.String()));
      auto sent = sendContent(sctx, id, timestamp, skdmContent, 0, true, groupID, nullptr);
      // A changed device list or an unregistered member means the recipients are out of date. The
      // whole send is retried after the key info is saved.
      if (!sent && (brimsel::is(sent.error(), types::ErrDeviceListChanged) ||
                    brimsel::is(sent.error(), types::ErrUserUnregistered))) {
        sctx.logger().warn().err(sent.error())
            .msg("Failed to send sender key distribution message due to device changes, will retry");
        again = true;
      } else if (!sent) {
        sctx.logger().error().err(sent.error()).msg("Failed to send sender key distribution message");
        found.fallback.push_back(id);
        found.devices.erase(id);
        std::erase_if(found.tuples, [&](const sardeq::SessionAddressTuple& t) { return t.ServiceID == id; });
      } else {
        sctx.logger().debug().msg("Successfully sent sender key distribution message");
        sharedWith[id] = found.devices.at(id).DeviceIDs;
      }
    }
    TRY_ERR_PREFIX("failed to store updated sender key info", keys.PutSenderKeyInfo(lctx, groupID, *info));
    if (again) return tryAgain(nextRetry);
    // If no sender-key recipients remain, the rest are sent to one by one.
    if (found.tuples.empty()) return fallBack(found.fallback, std::move(result));
  }

  auto payload = encryptWithSenderKey(lctx, groupID, own, found.tuples, content, info->DistributionID);
  // A missing session while encrypting deletes the group's sender key info. The next attempt
  // therefore starts with a fresh key and distributes it to everyone.
  if (!payload && sardeq::Is(payload.error(), sardeq::ErrorCode::SessionNotFound)) {
    ctx.logger().warn().err(payload.error())
        .msg("The protocol library found no session for the sender key, resetting the key and retrying");
    TRY_ERR_PREFIX("failed to delete sender key info", keys.DeleteSenderKeyInfo(lctx, groupID));
    return tryAgain(nextRetry);
  }
  if (!payload) return std::unexpected(payload.error());

  std::map<std::string, std::vector<std::string>> headers{{"Content-Type", {"application/vnd.signal-messenger.mrm"}}};
  // With endorsements, the service admits the send through one token combined from the
  // endorsements of every member in found.devices; a member without one fails the send. Without
  // endorsements, the XOR of the access keys from diffRecipients is sent instead.
  if (endorsements.SendEndorsement) {
    std::vector<sardeq::GroupSendEndorsement> parts;
    for (const auto& [id, _] : found.devices) {
      auto it = endorsements.MemberEndorsements.find(id);
      if (it == endorsements.MemberEndorsements.end()) {
        return std::unexpected(brimsel::newError("missing group send endorsement for service ID {}", id.String()));
      }
      parts.push_back(it->second);
    }
    auto combined = TRY_PREFIX("failed to combine group send endorsements", sardeq::GroupSendEndorsementCombine(parts));
    auto token = TRY_PREFIX("failed to create group send full token",
                            combined.ToFullToken(endorsements.SecretParams, endorsements.Expiration));
    headers["Group-Send-Token"] = {brimsel::base64Encode(token.bytes)};
  } else {
    const auto& key = *diff.CombinedAccessKey;
    headers["Unidentified-Access-Key"] = {brimsel::base64Encode(brimsel::ByteView(key.bytes.data(), key.bytes.size()))};
  }
  // The timestamp and the urgent and online flags go in the query string, because the body is the
  // multi-recipient payload.
  const std::string path = fmt::format("/v1/messages/multi_recipient?ts={}&urgent={}&online={}", timestamp,
                                       isUrgentContent(content), content.has_typingmessage());
  ctx.logger().debug().kv("recipients", devicesText(sharedWith)).kv("fallback_recipients", idsText(found.fallback))
      .msg("Sending multi-recipient message with sender key");
  // Multi-recipient sends always go over the unauthenticated websocket.
  auto resp = web::SendRequest(UnauthedWS(), lctx, "PUT", path, &headers,
                               std::string(payload->begin(), payload->end()));
  if (!resp) return std::unexpected(resp.error());
  if (!*resp) return std::unexpected(Error::make("no response to a multi-recipient send"));
  const auto& r = **resp;
  const uint32_t status = r.status();
  switch (status) {
    // The body may list members the service does not know (uuids404) and a needsSync flag, which
    // is only logged. A malformed body or ID fails the call.
    case 200: {
      std::vector<ServiceID> unknown;
      bool needsSync = false;
      try {
        auto body = nlohmann::json::parse(r.body());
        if (body.contains("uuids404") && !body["uuids404"].is_null()) {
          for (const auto& u : body.at("uuids404")) {
            auto id = types::ServiceIDFromString(u.get<std::string>());
            if (!id) return std::unexpected(brimsel::wrap("failed to unmarshal 200 response", id.error()));
            unknown.push_back(*id);
          }
        }
        if (body.contains("needsSync") && body["needsSync"].is_boolean()) needsSync = body["needsSync"].get<bool>();
      } catch (const std::exception& e) {
        return std::unexpected(brimsel::wrap("failed to unmarshal 200 response", Error::make(e.what())));
      }
      ctx.logger().debug().kv("uuids404", idsText(unknown)).kv("needs_sync", needsSync)
          .msg("Got successful multi-recipient send response");
      // Members in uuids404 have their sessions removed, are marked unregistered and are recorded
      // as failed. Every other sender-key member is recorded as sent sealed. The fallback members
      // are then sent to one by one into the same result.
      for (const auto& [id, _] : found.devices) {
        if (std::find(unknown.begin(), unknown.end(), id) != unknown.end()) {
          if (Error err = Store->ACISessionStore->RemoveAllSessionsForServiceID(lctx, id)) {
            ctx.logger().error().err(err).kv("recipient_id", id.String()).msg("Failed to remove sessions after 404");
          }
          if (Store->RecipientStore) (void)Store->RecipientStore->MarkUnregistered(lctx, id, true);
          result.FailedToSendTo.push_back(types::FailedSendResult{
              id, brimsel::errorf(Error(types::ErrUserUnregistered), "{} (multi-recipient send returned 404)",
                                  types::ErrUserUnregistered.text)});
        } else {
          types::SuccessfulSendResult ok;
          ok.Recipient = id;
          ok.Unidentified = true;
          result.SuccessfullySentTo.push_back(std::move(ok));
        }
      }
      return fallBack(found.fallback, std::move(result));
    }
    // The sender-key attempt is abandoned entirely: every recipient is sent to one by one,
    // starting from an empty result.
    case 401:
    case 404:
      ctx.logger().warn().kv("status_code", status).msg("Multi-recipient send failed, falling back to normal send");
      return fallBack(recipients, GroupMessageSendResult{});
    // The handler repairs sessions from the response, and any error from it is returned. Otherwise
    // the send is tried again with the next count.
    case 409:
    case 410:
      ctx.logger().warn().kv("status_code", status)
          .msg("Multi-recipient send failed due to outdated device list, refreshing and retrying");
      TRY_ERR(handleMultiRecipient409410Response(lctx, r));
      return tryAgain(nextRetry);
    // 413, 428 and 429 all come back as ErrRateLimited with the status in the text, with no retry.
    case 413:
    case 428:
    case 429:
      return std::unexpected(brimsel::errorf(Error(types::ErrRateLimited), "{} (multi-recipient send returned {})",
                                             types::ErrRateLimited.text, status));
    // Server errors retry, bounded by kMaxSenderKeyRetries.
    case 500:
    case 503:
      ctx.logger().warn().kv("status_code", status).msg("Multi-recipient send failed with server error, retrying");
      return tryAgain(nextRetry);
    default:
      return std::unexpected(brimsel::newError("unexpected status code {} in multi-recipient send", status));
  }
}

// Builds the multi-recipient payload. The content is padded with version 3 and encrypted once with
// our sender key for the distribution ID. It is wrapped with a sender certificate that leaves out
// our phone number, plus the content hint and the group ID, then sealed in one message for every
// device in tuples.
brimsel::Result<Bytes> Client::encryptWithSenderKey(const Context& ctx, const sardeq::GroupIdentifier& groupID,
                                                    const sardeq::Address& own,
                                                    const std::vector<sardeq::SessionAddressTuple>& tuples,
                                                    const Content& content, const UUID& distributionID) {
  std::string encoded;
  if (!content.SerializeToString(&encoded)) return std::unexpected(Error::make("failed to marshal content"));
  auto padded = TRY_PREFIX("failed to add padding", addPadding(3, brimsel::view(encoded)));
  auto ciphertext = TRY_PREFIX("failed to encrypt group message",
                               sardeq::GroupEncrypt(ctx, padded, own, distributionID, *Store->SenderKeyStore));
  auto cert = TRY_PREFIX("failed to get sender certificate", senderCertificate(ctx, false));
  auto usmc = TRY_PREFIX("failed to create unidentified sender message content",
                         sardeq::NewUnidentifiedSenderMessageContent(ciphertext, cert, contentHintOf(content), groupID));
  return TRY_PREFIX("failed to create sealed sender multi-recipient message",
                    sardeq::SealedSenderMultiRecipientEncrypt(ctx, usmc, tuples, *Store->ACIIdentityStore));
}

}  // namespace talvex
