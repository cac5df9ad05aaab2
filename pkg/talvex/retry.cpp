// Retry receipts: asking the sender of a message we could not decrypt to send it again, and
// answering such a request from a peer with the content kept in the send cache (with a fresh
// sender-key distribution message in a group), after archiving a session the peer could not use.
#include <exception>
#include <mutex>
#include <typeinfo>

#include "sardeq/groupcipher.h"
#include "sardeq/message.h"
#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/store/senderkey_store.h"

namespace talvex {

using brimsel::Error;
using signalservice::Content;

namespace {

// A requested message younger than this is looked up in the send cache.
constexpr int64_t kRetryCacheWindowMs = 30LL * 24 * 3600 * 1000;

std::string groupText(const std::optional<sardeq::GroupIdentifier>& group) {
  // Gives empty text for a message outside a group. handleRetryRequest also uses this text inside
  // the send-cache key.
  return group ? store::GroupIDText(*group) : std::string();
}

std::string devicesText(const std::vector<uint32_t>& devices) {
  std::string out = "[";
  // Joins device IDs with commas for logs; for example, devices 1 and 3 give "[1,3]".
  for (size_t i = 0; i < devices.size(); ++i) out += (i ? "," : "") + std::to_string(devices[i]);
  return out + "]";
}

// 1 to 511, uniformly, from the secure random source.
size_t nullMessagePaddingLength() {
  // Two random bytes give v from 0 to 65535, and only v below 65408 (511 × 128) is kept so each
  // remainder modulo 511 is equally likely. For example, v = 600 gives 1 + 89 = 90.
  for (;;) {
    const Bytes r = crypto::secureRandom(2);
    const unsigned v = static_cast<unsigned>(r[0]) << 8 | r[1];
    if (v < 511u * 128u) return 1 + v % 511;  // the draws above the last whole 511 are thrown away
  }
}

}  // namespace

// Builds a decryption error message from the undecryptable ciphertext, its type, the original
// timestamp and the sender's device. The serialized message goes into the content field, and a
// premade plaintext-content ciphertext is also handed to sendContent.
Error Client::sendRetryRequest(const Context& ctx, uint64_t timestamp, const DecryptionResult& result) {
  if (!result.SenderAddress) return Error::make("failed to get sender name as service ID: no sender");
  auto sender = TRY_PREFIX("failed to get sender name as service ID", result.SenderAddress->NameServiceID());
  auto senderDevice = TRY_PREFIX("failed to get sender device ID", result.SenderAddress->DeviceID());
  auto request = TRY_PREFIX("failed to create decryption error message",
                            sardeq::DecryptionErrorMessageForOriginalMessage(
                                result.Ciphertext, static_cast<sardeq::CiphertextMessageType>(result.CiphertextType),
                                timestamp, senderDevice));
  auto serialized = TRY_PREFIX("failed to serialize decryption error message", request.Serialize());
  auto plaintext = TRY_PREFIX("failed to create plaintext content from decryption error message",
                              sardeq::PlaintextContentFromDecryptionErrorMessage(request));
  auto premade = TRY_PREFIX("failed to create ciphertext message from plaintext content",
                            sardeq::NewCiphertextMessage(plaintext));
  Content content;
  content.set_decryptionerrormessage(std::string(serialized.begin(), serialized.end()));
  // The receipt is sent under the current time. The failed message's timestamp travels inside the
  // error message itself.
  auto sent = sendContent(ctx, sender, static_cast<uint64_t>(clock().unixMillis()), content, 0, true, result.GroupID,
                          &premade);
  if (!sent) return brimsel::wrap("failed to send decryption error message", sent.error());
  ctx.logger().debug().kv("sender_service_id", sender.String()).kv("sender_device_id", senderDevice)
      .kv("group_id", groupText(result.GroupID)).msg("Sent retry receipt");
  return {};
}

// Runs handleRetryRequest and only logs the outcome: both returned errors and thrown exceptions
// are recorded, and nothing propagates to the caller.
void Client::tryHandleRetryRequest(const Context& ctx, const sardeq::DecryptionErrorMessage& msg,
                                   const DecryptionResult& result) {
  try {
    if (Error err = handleRetryRequest(ctx, msg, result)) {
      ctx.logger().error().err(err).msg("Failed to handle decryption error message in background");
    }
  } catch (const std::exception& e) {
    ctx.logger().error().err(Error::make(e.what())).kv("stack", typeid(e).name()).msg("Panic in retry request handler");
  } catch (...) {
    ctx.logger().error().err(Error::make("unknown fault")).kv("stack", "").msg("Panic in retry request handler");
  }
}

Error Client::handleRetryRequest(const Context& parent, const sardeq::DecryptionErrorMessage& msg,
                                 const DecryptionResult& result) {
  auto destDevice = TRY_PREFIX("failed to get device ID from decryption error message", msg.GetDeviceID());
  // A request naming a device ID other than Store->DeviceID is ignored without error.
  if (destDevice != static_cast<uint32_t>(Store->DeviceID)) {
    parent.logger().debug().kv("dest_device_id", destDevice).msg("Ignoring decryption error message for another device");
    return {};
  }
  if (!result.SenderAddress) return Error::make("failed to get sender name as service ID: no sender");
  auto requester = TRY_PREFIX("failed to get sender name as service ID", result.SenderAddress->NameServiceID());
  auto requesterDevice = TRY_PREFIX("failed to get sender device ID", result.SenderAddress->DeviceID());
  auto requested = TRY_PREFIX("failed to get timestamp", msg.GetTimestamp());
  const std::string group = groupText(result.GroupID);

  // Session archiving, sender-key work and sending all happen under encryptionLock. The derived
  // context sets contextKeyEncryptionLock to true for the calls made with it.
  std::lock_guard<std::mutex> lock(encryptionLock);
  const Context ctx = parent.with(contextKeyEncryptionLock, true);

  bool archived = false;
  auto ratchetKey = TRY_PREFIX("failed to get ratchet key", msg.GetRatchetKey());
  // When the request carries a ratchet key that matches the current state of the stored session
  // with the requester, that state is archived and stored. archived then permits the null-message
  // reply below.
  if (ratchetKey) {
    auto& sessions = *Store->ACISessionStore;
    auto record = TRY_PREFIX("failed to load session for sender", sessions.LoadSession(ctx, *result.SenderAddress));
    auto matches = TRY_PREFIX("failed to check ratchet key match",
                              sardeq::CurrentRatchetKeyMatches(record ? &*record : nullptr, ratchetKey));
    if (matches) {
      TRY_ERR_PREFIX("failed to archive current session state", record->ArchiveCurrentState());
      TRY_ERR_PREFIX("failed to store archived session", sessions.StoreSession(ctx, *result.SenderAddress, *record));
      archived = true;
    }
  }

  std::optional<Bytes> skdm;
  // In a group, a new sender key distribution message is built only when the stored info lists the
  // requester's device among those the key was shared with. Otherwise a warning is logged when
  // info exists, or a debug line when none exists, and no SKDM is attached.
  if (result.GroupID) {
    auto info = Store->SenderKeyStore->GetSenderKeyInfo(ctx, *result.GroupID);
    if (!info) {
      return brimsel::errorf(info.error(), "failed to get sender key info for group {}: {}", group, info.error().message());
    }
    auto own = TRY_PREFIX("failed to get own address", Store->ACIServiceID().Address(Store->DeviceID));
    std::vector<uint32_t> shared;
    if (*info && (*info)->SharedWith) {
      auto it = (*info)->SharedWith->find(requester);
      if (it != (*info)->SharedWith->end()) shared = it->second;
    }
    if (*info && std::find(shared.begin(), shared.end(), requesterDevice) != shared.end()) {
      auto made = TRY_PREFIX("failed to create sender key distribution message",
                             sardeq::NewSenderKeyDistributionMessage(ctx, own, (*info)->DistributionID,
                                                                    *Store->SenderKeyStore));
      skdm = TRY_PREFIX("failed to serialize sender key distribution message", made.Serialize());
    } else if (*info) {
      ctx.logger().warn().kv("group_id", group).kv("sender_service_id", requester.String())
          .kv("distribution_id", (*info)->DistributionID.String()).kv("sender_device_id", requesterDevice)
          .kv("shared_with", devicesText(shared))
          .msg("Sender key distribution list doesn't contain retry receipt sender");
    } else {
      ctx.logger().debug().kv("group_id", group).kv("sender_service_id", requester.String())
          .kv("sender_device_id", requesterDevice).msg("No sender key info for group for retry receipt");
    }
  }

  const int64_t nowMs = clock().unixMillis();
  std::optional<Content> cached;
  // Only messages younger than 30 days are looked up in the send cache, keyed by requester, group
  // text and original timestamp.
  if (nowMs - static_cast<int64_t>(requested) < kRetryCacheWindowMs) {
    cached = sendCache.Get(sendCacheKey{requester, group, requested});
  }
  const bool found = cached.has_value();
  Content content = found ? std::move(*cached) : Content{};
  // The SKDM field is set or cleared, so the reply carries only the SKDM built here and never one
  // stored with the cached content.
  if (skdm) {
    content.set_senderkeydistributionmessage(std::string(skdm->begin(), skdm->end()));
  } else {
    content.clear_senderkeydistributionmessage();
  }
  // With no cached content and no SKDM, a reply is sent only if a session was archived. That reply
  // is a null message with 1 to 511 random padding bytes.
  if (!found && !skdm) {
    if (!archived) {
      ctx.logger().debug().kv("msg_timestamp", requested).kv("sender_service_id", requester.String())
          .kv("sender_device_id", requesterDevice).kv("group_id", group).msg("Not responding to decryption error message");
      return {};
    }
    const Bytes padding = crypto::secureRandom(nullMessagePaddingLength());
    content.mutable_nullmessage()->set_padding(std::string(padding.begin(), padding.end()));
  }
  // A cached message is resent under its original timestamp. A fresh null message or an SKDM-only
  // reply uses the current time.
  const uint64_t timestamp = found ? requested : static_cast<uint64_t>(nowMs);
  ctx.logger().debug().kv("dest_device_id", destDevice).kv("requested_msg_timestamp", requested)
      .kv("sender_service_id", requester.String()).kv("sender_device_id", requesterDevice).kv("group_id", group)
      .kv("did_archive_session", archived).kv("found_message_in_cache", found).kv("including_skdm", skdm.has_value())
      .msg("Responding to decryption error message");
  auto sent = sendContent(ctx, requester, timestamp, content, 0, true, result.GroupID, nullptr);
  if (!sent) return brimsel::wrap("failed to send response", sent.error());
  return {};
}

}  // namespace talvex
