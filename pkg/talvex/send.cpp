// Sending one content to one account: the privacy rules of the account and of the recipient,
// one ciphertext per device (sealed sender when the recipient's access key is known), the PUT of
// the messages body, and the service's answers with device-list repair and bounded retries.
#include "talvex/send.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "sardeq/zkgroup.h"
#include "talvex/client.h"
#include "sardeq/sessioncipher.h"
#include "talvex/crypto.h"
#include "talvex/types/errors.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::Error;
using signalservice::Content;
using signalservice::ReceiptMessage;

namespace {

// Which payload a content carries, as payloadOf picks it; payloadOf never returns Other.
enum class Payload { None, Data, Edit, Typing, Story, Sync, DecryptionError, Receipt, Null, Call, Other };

// Checks the fields in a fixed order and returns the first that is set, so a content with both a
// data message and a sync message counts as Data. A content with only a sender key distribution or
// a PNI signature message comes back as None, and SendMessage handles it in its default branch.
Payload payloadOf(const Content& c) {
  if (c.has_datamessage()) return Payload::Data;
  if (c.has_editmessage()) return Payload::Edit;
  if (c.has_typingmessage()) return Payload::Typing;
  if (c.has_storymessage()) return Payload::Story;
  if (c.has_syncmessage()) return Payload::Sync;
  if (c.has_decryptionerrormessage()) return Payload::DecryptionError;
  if (c.has_receiptmessage()) return Payload::Receipt;
  if (c.has_nullmessage()) return Payload::Null;
  if (c.has_callmessage()) return Payload::Call;
  return Payload::None;
}

// True only for READ and VIEWED receipts. DELIVERY receipts are excluded, so the read-receipt
// setting and the held-receipt sync copy below never apply to them.
bool isReadOrViewed(const Content& c) {
  return c.has_receiptmessage() &&
         (c.receiptmessage().type() == ReceiptMessage::READ || c.receiptmessage().type() == ReceiptMessage::VIEWED);
}

// Matches only our own ACI. Our PNI has a different ID type and is refused separately by the
// own-PNI check in sendContent.
bool isOwnACI(const store::Device& d, const ServiceID& id) {
  return id.Type == sardeq::ServiceIDType::ACI && id.UUID == d.ACI;
}

// Maps the library's ciphertext kind to the numeric envelope type written into each MyMessage, and
// any kind not listed becomes 0. Sealed messages do not pass through here: buildMessageToSend
// types them 6.
int envelopeTypeOf(sardeq::CiphertextMessageType t) {
  switch (t) {
    case sardeq::CiphertextMessageType::Whisper: return 1;
    case sardeq::CiphertextMessageType::PreKey: return 3;
    case sardeq::CiphertextMessageType::Plaintext: return 8;
    default: return 0;
  }
}

}  // namespace

// Marks a context whose caller already holds Client::encryptionLock. std::mutex is not recursive,
// so code that may run inside a locked send checks this key instead of locking again.
const brimsel::ContextKey<bool> contextKeyEncryptionLock{"encryption lock"};

// A missing key reads as not held; only an explicit true counts.
bool holdsEncryptionLock(const Context& ctx) {
  const bool* held = ctx.value(contextKeyEncryptionLock);
  return held && *held;
}

// Sets the urgent flag of the one-recipient body and of the multi-recipient query string.
// Receipts, typing notices, null messages and decryption-error messages are not urgent. A sync
// message is urgent only when it carries a sent transcript or a request.
bool isUrgentContent(const Content& content) {
  return content.has_callmessage() || content.has_editmessage() || content.has_storymessage() ||
         content.has_datamessage() ||
         (content.has_syncmessage() && (content.syncmessage().has_sent() || content.syncmessage().has_request()));
}

// Picks the hint sealed into the envelope: Implicit for typing and receipts, Resendable for data
// and edit messages, Default for everything else. Typing and receipts are tested first, so a
// content carrying both a receipt and a data message gets Implicit.
sardeq::UnidentifiedSenderMessageContentHint contentHintOf(const Content& content) {
  if (content.has_typingmessage() || content.has_receiptmessage()) {
    return sardeq::UnidentifiedSenderMessageContentHint::Implicit;
  }
  if (content.has_datamessage() || content.has_editmessage()) {
    return sardeq::UnidentifiedSenderMessageContentHint::Resendable;
  }
  return sardeq::UnidentifiedSenderMessageContentHint::Default;
}

// Builds the PUT body for one recipient, with one element of messages per MyMessage. Each content
// is already base64 text and is not encoded again. An empty Messages list still yields an empty
// array, not a missing key.
std::string EncodeMyMessages(const MyMessages& m) {
  // Ordered: the keys go out in the service's order.
  nlohmann::ordered_json body;
  body["timestamp"] = m.Timestamp;
  body["online"] = m.Online;
  body["urgent"] = m.Urgent;
  body["messages"] = nlohmann::ordered_json::array();
  for (const auto& one : m.Messages) {
    nlohmann::ordered_json o;
    o["type"] = one.Type;
    o["destinationDeviceId"] = one.DestinationDeviceID;
    o["destinationRegistrationId"] = one.DestinationRegistrationID;
    o["content"] = one.Content;
    body["messages"].push_back(std::move(o));
  }
  return body.dump();
}

// Versions below 2 are an error. For version 3 and a 100-byte message, (100 + 1 + 159) / 160 = 1,
// so the output is the 100 bytes, then 0x80, then 59 zero bytes: 160 in all. A 160-byte message
// still needs the marker byte, so it grows to 320.
brimsel::Result<brimsel::Bytes> addPadding(uint32_t version, brimsel::ByteView msg) {
  if (version < 2) return std::unexpected(brimsel::newError("Unknown version {}", version));
  brimsel::Bytes out(msg.begin(), msg.end());
  if (version == 2) return out;
  const size_t padded = ((msg.size() + 1 + 159) / 160) * 160;
  // The 0x80 byte marks where the message ends. resize then fills zeros up to the padded length,
  // and the +1 above guarantees room for the marker.
  out.push_back(0x80);
  out.resize(padded, 0);
  return out;
}

// Reads the shared system clock rather than a Client's clock(), so it can be called without a
// Client.
uint64_t currentMessageTimestamp() { return static_cast<uint64_t>(brimsel::systemClock().sendMillis()); }

// Sends one content to one account and reports the outcome in the result, not as an error. The
// steps run in order: derive the timestamp, update the recipient record, apply the recipient's and
// the account's privacy rules, and turn notes to self into a sync copy. Any other content is
// cached, sent with sealed sender preferred, and followed by a sync copy to our other devices.
// When Hooks.SendMessage is set, it replaces all of this.
types::SendMessageResult Client::SendMessage(const Context& ctx, const ServiceID& recipient, const Content& input) {
  if (Hooks.SendMessage) return Hooks.SendMessage(ctx, recipient, input);
  types::SendMessageResult res;
  // Fills the failure half of the result. Every early error return goes through this, so Recipient
  // is always set.
  auto fail = [&](Error err) {
    res.WasSuccessful = false;
    res.FailedSendResult.Recipient = recipient;
    res.FailedSendResult.Error = std::move(err);
    return res;
  };
  // The copy matters because the recipient-update callback below may add a PNI signature message
  // to it.
  Content content = input;  // the caller's content is never changed

  uint64_t ts = 0;
  // The timestamp identifies the message to the service, the send cache and the sync copy. Data,
  // edit and typing messages reuse the timestamp they already carry, stories send 0, and the other
  // kinds take the current time from the client's clock.
  switch (payloadOf(content)) {
    case Payload::Data: ts = content.datamessage().timestamp(); break;
    case Payload::Edit: ts = content.editmessage().datamessage().timestamp(); break;
    case Payload::Typing: ts = content.typingmessage().timestamp(); break;
    case Payload::Story: ts = 0; break;
    case Payload::Sync:
    case Payload::DecryptionError:
    case Payload::Receipt:
    case Payload::Null: ts = static_cast<uint64_t>(clock().sendMillis()); break;
    default:
      // A content that only distributes a sender key or carries a PNI signature has no payload
      // field of its own, so it is accepted here. Any other content falls through to the failure.
      if (content.has_senderkeydistributionmessage() || content.has_pnisignaturemessage()) {
        ts = static_cast<uint64_t>(clock().sendMillis());
        break;
      }
      return fail(Error::make("unsupported payload in SendMessage"));
  }
  // Typing notices and receipts share the privacy rules below: they are held back, not sent, while
  // the recipient is not accepted.
  const bool typingOrReceipt = content.has_typingmessage() || content.has_receiptmessage();

  // The recipient's record: whitelisting on a profile-key update, and the PNI signature it is owed.
  std::optional<types::Recipient> record;
  bool recordUnknown = false;
  // Without a recipient store, no record is loaded and recordUnknown stays false, so the
  // record-based holds below are skipped.
  if (Store->RecipientStore) {
    // The store call takes separate ACI and PNI fields. The field that does not match the
    // recipient's type is passed as an empty UUID.
    const UUID aci = recipient.Type == sardeq::ServiceIDType::ACI ? recipient.UUID : UUID{};
    const UUID pni = recipient.Type == sardeq::ServiceIDType::PNI ? recipient.UUID : UUID{};
    auto updated = Store->RecipientStore->LoadAndUpdateRecipient(
        ctx, aci, pni, [&](types::Recipient& r) -> brimsel::Result<bool> {
          bool changed = false;
          // A profile-key update marks the recipient as whitelisted, which lifts the hold on
          // typing notices and receipts below.
          if (content.has_datamessage() && content.datamessage().flags() == signalservice::DataMessage::PROFILE_KEY_UPDATE) {
            r.Whitelisted = true;
            changed = true;
          }
          // A PNI signature is owed only to an ACI recipient whose record asks for one, and only
          // when we have a PNI of our own.
          const bool due = recipient.Type == sardeq::ServiceIDType::ACI && r.NeedsPNISignature && !Store->PNI.IsNil();
          if (!due) return changed;
          // A content that already carries a PNI signature clears the flag without signing again.
          if (content.has_pnisignaturemessage()) {
            r.NeedsPNISignature = false;
            return true;
          }
          // Typing notices and receipts never carry the signature. While the flag stays set, they
          // are held back below.
          if (typingOrReceipt) return changed;
          ctx.logger().debug().kv("recipient", recipient.String()).msg("Including PNI identity in message");
          // Both key pairs are needed, because the PNI key signs the ACI identity key. Failing
          // here fails the update, which the code below treats as an unknown record.
          if (!Store->PNIIdentityKeyPair || !Store->ACIIdentityKeyPair) {
            return std::unexpected(Error::make("no identity key pair to sign the PNI identity with"));
          }
          auto aciKey = Store->ACIIdentityKeyPair->GetIdentityKey();
          if (!aciKey) return std::unexpected(aciKey.error());
          auto sig = Store->PNIIdentityKeyPair->SignAlternateIdentity(*aciKey);
          if (!sig) return std::unexpected(sig.error());
          r.NeedsPNISignature = false;
          // This writes into the local copy content, so the signature travels with this send, the
          // cached copy and the sync copy.
          auto* pniSig = content.mutable_pnisignaturemessage();
          pniSig->set_pni(std::string(reinterpret_cast<const char*>(Store->PNI.bytes.data()), Store->PNI.bytes.size()));
          pniSig->set_signature(std::string(sig->begin(), sig->end()));
          return true;
        });
    // A failed load or update is logged, not returned. The send goes on, but typing notices and
    // receipts are held below.
    if (!updated) {
      ctx.logger().error().err(updated.error()).msg("Failed to get message recipient data");
      recordUnknown = true;
    } else {
      record = std::move(*updated);
    }
  }

  // Reports success without sending anything to the recipient; used whenever a message is
  // deliberately held back.
  auto successOnly = [&] {
    res.WasSuccessful = true;
    res.SuccessfulSendResult.Recipient = recipient;
    return res;
  };
  // Held: the phone still learns of a read.
  auto held = [&] {
    // Only read and viewed receipts get a sync copy. Held typing notices and delivery receipts
    // leave no trace. The sync outcome is ignored, because the caller is told success either way.
    if (isReadOrViewed(content)) {
      types::SuccessfulSendResult r;
      r.Recipient = recipient;
      (void)sendSyncCopy(ctx, content, ts, r);
    }
    return successOnly();
  };
  // Holds typing notices and receipts while a PNI signature is still owed or while Whitelisted is
  // explicitly false. An unset Whitelisted value does not hold them.
  if (record && typingOrReceipt && (record->NeedsPNISignature || (record->Whitelisted && !*record->Whitelisted))) {
    ctx.logger().debug().msg("Not sending typing/receipt message to recipient as needs PNI signature flag is set");
    return held();
  }
  // Without the record nobody can tell whether the conversation was accepted: a stranger must not
  // learn that their message was read or is being answered.
  if (recordUnknown && typingOrReceipt) {
    ctx.logger().warn().kv("recipient", recipient.String())
        .msg("Not sending typing/receipt message to recipient whose data could not be loaded");
    return held();
  }
  // The account record may be absent. In that case neither setting below applies and the content
  // is sent.
  const auto account = Store->GetAccountRecord();
  if (content.has_typingmessage() && account && !account->typingindicators()) {
    ctx.logger().debug().msg("Not sending typing message as typing indicators are disabled");
    return successOnly();
  }
  // With read receipts disabled, the recipient gets nothing, but our other devices still get the
  // sync copy of the read.
  if (isReadOrViewed(content) && account && !account->readreceipts()) {
    ctx.logger().debug().msg("Not sending receipt message as read receipts are disabled");
    types::SuccessfulSendResult r;
    r.Recipient = recipient;
    (void)sendSyncCopy(ctx, content, ts, r);
    return successOnly();
  }

  // A note to our own ACI goes only to our other devices as a sync copy, and the result is the
  // sync outcome with Unidentified false. Delivery receipts to ourselves are excluded and take the
  // normal send path below.
  if (isOwnACI(*Store, recipient) &&
      !(content.has_receiptmessage() && content.receiptmessage().type() == ReceiptMessage::DELIVERY)) {
    types::SuccessfulSendResult r;
    r.Recipient = recipient;
    r.Unidentified = false;
    res.WasSuccessful = sendSyncCopy(ctx, content, ts, r);
    res.SuccessfulSendResult = r;
    return res;
  }

  // Cached before sending, keyed by the recipient, an empty group part and the timestamp, so the
  // ring holds the content whatever the send's outcome.
  sendCache.Put(sendCacheKey{recipient, "", ts}, content);
  // Starts at retry count 0 with sealed sender preferred, no group and no premade ciphertext. The
  // result tells whether the send ended up sealed.
  auto sent = sendContent(ctx, recipient, ts, content, 0, true, std::nullopt, nullptr);
  if (!sent) return fail(sent.error());

  types::SuccessfulSendResult ok;
  ok.Recipient = recipient;
  ok.Unidentified = *sent;
  // A send to a PNI adds the destination's identity key and stored phone number to the sync copy.
  // If either cannot be found, that is logged and the sync copy goes without it.
  if (recipient.Type == sardeq::ServiceIDType::PNI) {
    auto key = Store->IdentityKeyStore ? Store->IdentityKeyStore->GetIdentityKey(ctx, recipient)
                                       : brimsel::Result<std::optional<sardeq::IdentityKey>>(std::nullopt);
    if (!key) {
      ctx.logger().error().err(key.error()).msg("Failed to add PNI destination identity key to sync message");
    } else if (*key) {
      ok.DestinationPNIIdentityKey = (*key)->TrySerialize();
    }
    if (record && !record->E164.empty()) {
      ok.RecipientE164 = record->E164;
    } else {
      ctx.logger().warn().msg("No E164 number found for PNI sync message");
    }
  }
  (void)sendSyncCopy(ctx, content, ts, ok);
  res.WasSuccessful = true;
  res.SuccessfulSendResult = std::move(ok);
  return res;
}

// Encrypts the content for every device of the recipient, PUTs it, and returns whether it went out
// sealed. Answers that call for repair or another try lead to a recursive call with retryCount +
// 1: 409/410 after repair, 500/503, and 401 on a sealed try. Every other failure comes back as an
// error.
brimsel::Result<bool> Client::sendContent(const Context& parent, const ServiceID& recipient, uint64_t timestamp,
                                          const Content& input, int retryCount, bool useSealedSender,
                                          const std::optional<sardeq::GroupIdentifier>& groupID,
                                          const sardeq::CiphertextMessage* premade) {
  // The logger fields are added to parent, and retries restart from parent, so the fields are not
  // repeated on every attempt.
  const Context ctx = parent.withLogger(parent.logger()
                                            .with("action", "send content")
                                            .with("recipient", recipient.String())
                                            .with("timestamp", timestamp));
  Content content = input;
  // A data message without a profile key gets ours, on this call's copy only. A failure to read
  // the key is logged, and the message goes without it.
  if (content.has_datamessage() && content.datamessage().profilekey().empty() && Store->RecipientStore) {
    auto key = Store->RecipientStore->MyProfileKey(ctx);
    if (!key) {
      ctx.logger().error().err(key.error()).msg("Error getting profile key, not adding to outgoing message");
    } else if (*key && std::any_of((*key)->begin(), (*key)->end(), [](uint8_t b) { return b != 0; })) {
      content.mutable_datamessage()->set_profilekey(std::string((*key)->begin(), (*key)->end()));
    }
  }
  // The content itself is never logged: it holds the message and may hold keys.
  ctx.logger().trace().kv("size", content.ByteSizeLong()).msg("Outgoing message");

  // Retry counts 0 to 3 are allowed, four attempts in all; the fifth call fails.
  if (retryCount > 3) {
    ctx.logger().error().kv("retry_count", retryCount).msg("sendContent too many retries");
    return std::unexpected(Error::make("too many retries"));
  }
  // Our own PNI is refused outright. Our own ACI is allowed and reaches our other devices.
  if (recipient.Type == sardeq::ServiceIDType::PNI && recipient.UUID == Store->PNI) {
    return std::unexpected(Error::make("can't send to own PNI"));
  }
  // Sealed sender is never used for our own ACI or for any PNI recipient. Every other sealed send
  // needs the recipient's profile key to derive the access key.
  if (isOwnACI(*Store, recipient) || recipient.Type == sardeq::ServiceIDType::PNI) useSealedSender = false;
  std::optional<sardeq::AccessKey> accessKey;
  if (useSealedSender) {
    auto key = Store->RecipientStore ? Store->RecipientStore->LoadProfileKey(ctx, recipient.UUID)
                                     : brimsel::Result<std::optional<store::ProfileKey>>(std::nullopt);
    if (!key) return std::unexpected(brimsel::wrap("failed to get profile key", key.error()));
    // A missing profile key or a failed derivation downgrades the send to an authenticated one
    // instead of failing it. A store error, by contrast, fails the send.
    if (!*key) {
      ctx.logger().warn().msg("Profile key not found");
      useSealedSender = false;
    } else {
      sardeq::ProfileKey pk;
      std::copy((*key)->begin(), (*key)->end(), pk.bytes.begin());
      auto ak = pk.DeriveAccessKey();
      if (!ak) {
        ctx.logger().error().err(ak.error()).msg("Error deriving access key");
        useSealedSender = false;
      } else {
        accessKey = *ak;
      }
    }
  }
  // Sender key distribution must go sealed. This also catches a downgrade just above, so the call
  // fails rather than sending the distribution identified.
  if (content.has_senderkeydistributionmessage() && !useSealedSender) {
    return std::unexpected(Error::make("won't send sender key distribution message without sealed sender"));
  }

  // On SessionNotFound, the build runs once more with refetch true, which fetches pre-keys again
  // before encrypting. Any other error, or a second failure, is returned.
  auto built = buildMessagesToSend(ctx, recipient, content, useSealedSender, groupID, premade, false);
  if (!built && sardeq::Is(built.error(), sardeq::ErrorCode::SessionNotFound)) {
    ctx.logger().error().err(built.error()).msg("No session for a device, fetching pre-keys again");
    built = buildMessagesToSend(ctx, recipient, content, useSealedSender, groupID, premade, true);
  }
  if (!built) {
    ctx.logger().error().err(built.error()).msg("Error building messages to send");
    return std::unexpected(built.error());
  }

  MyMessages body;
  body.Timestamp = timestamp;
  // Online is set only for typing notices.
  body.Online = content.has_typingmessage();
  body.Urgent = isUrgentContent(content);
  body.Messages = std::move(*built);
  const std::string path = "/v1/messages/" + recipient.String();
  std::map<std::string, std::vector<std::string>> headers{{"Content-Type", {"application/json"}}};
  // Only sealed sends carry the access key. They go over the unauthenticated websocket; unsealed
  // sends go over the authenticated one.
  if (useSealedSender) {
    headers["Unidentified-Access-Key"] = {brimsel::base64Encode(brimsel::ByteView(accessKey->bytes.data(), accessKey->bytes.size()))};
  }
  std::shared_ptr<web::SignalWebsocket> ws;
  if (useSealedSender) {
    ctx.logger().trace().msg("Sending message over unidentified WS");
    ws = UnauthedWS();
  } else {
    ctx.logger().trace().msg("Sending message over authed WS");
    ws = AuthedWS();
  }
  auto resp = web::SendRequest(ws, ctx, "PUT", path, &headers, EncodeMyMessages(body));
  if (!resp) return std::unexpected(resp.error());
  // A request that returns neither an error nor a response is still a failure.
  if (!*resp) return std::unexpected(Error::make("no response to a message send"));
  const auto& r = **resp;
  const Context rctx = ctx.withLogger(ctx.logger().with("response_id", r.id()).with("response_status", r.status()));
  rctx.logger().debug().kv("response_size", r.body().size()).msg("DEBUG: message send response data");
  rctx.logger().trace().msg("Received a response to a message send");

  // Each retry restarts from parent and the caller's input, so the profile key and logger fields
  // are added afresh. The raised counter bounds the recursion.
  auto retry = [&](bool sealed) -> brimsel::Result<bool> {
    auto again = sendContent(parent, recipient, timestamp, input, retryCount + 1, sealed, groupID, premade);
    if (!again) rctx.logger().error().err(again.error()).msg("2nd try sendMessage error");
    return again;
  };
  const uint32_t status = r.status();
  switch (status) {
    // The handler repairs the recipient's sessions from the response, then the send is tried
    // again. A sender key distribution is not retried here; it returns the handler's error, or
    // ErrDeviceListChanged when the repair succeeded, so the group sender can rebuild its
    // recipients and start over.
    case 409:
    case 410: {
      Error err = handleSingleRecipient409410Response(rctx, r, recipient);
      if (content.has_senderkeydistributionmessage()) {
        return std::unexpected(err ? err : Error(types::ErrDeviceListChanged));
      }
      if (err) return std::unexpected(err);
      return retry(useSealedSender);
    }
    // 428 is always an error, built by handle428 from the response.
    case 428: return std::unexpected(handle428(rctx, r, recipient));
    // Server errors retry with the same sealed choice, bounded by retryCount.
    case 500:
    case 503: return retry(useSealedSender);
    // Returns whether this attempt was sealed, which SendMessage stores as Unidentified.
    case 200: return useSealedSender;
    // The recipient's sessions are dropped and the recipient is marked unregistered, then
    // ErrUserUnregistered is returned so callers can tell this case apart. A failure to drop
    // sessions is only logged.
    case 404: {
      if (auto err = Store->ACISessionStore->RemoveAllSessionsForServiceID(rctx, recipient)) {
        rctx.logger().error().err(err).msg("Failed to remove sessions after 404");
      }
      if (Store->RecipientStore) Store->RecipientStore->MarkUnregistered(rctx, recipient, true);
      return std::unexpected(brimsel::errorf(Error(types::ErrUserUnregistered), "{} (send returned 404)",
                                             types::ErrUserUnregistered.text));
    }
    // 413 and 429 both come back as ErrRateLimited with the status in the text, with no retry.
    case 413:
    case 429:
      return std::unexpected(brimsel::errorf(Error(types::ErrRateLimited), "{} (send returned {})",
                                             types::ErrRateLimited.text, status));
    // When a sealed send gets 401, it retries identified, except for sender key distribution,
    // which must stay sealed. An unsealed 401 falls through to the generic error.
    case 401:
      if (useSealedSender) {
        if (content.has_senderkeydistributionmessage()) {
          return std::unexpected(Error::make("unauthorized to send sender key distribution message via sealed sender"));
        }
        rctx.logger().debug().msg("Retrying send without sealed sender");
        return retry(false);
      }
      [[fallthrough]];
    default: return std::unexpected(brimsel::newError("unexpected status code while sending: {}", status));
  }
}

// Builds one MyMessage per session of the recipient while holding the encryption lock. With
// refetch true, or with no sessions at all, it first fetches pre-keys and reloads the list.
// Sending to our own ACI skips the device we run on; every other session gets the padded content
// encrypted to it.
brimsel::Result<std::vector<MyMessage>> Client::buildMessagesToSend(
    const Context& parent, const ServiceID& recipient, const Content& content, bool sealed,
    const std::optional<sardeq::GroupIdentifier>& groupID, const sardeq::CiphertextMessage* premade, bool refetch) {
  // Locks only when the context does not already mark the lock as held. Sender-key group sends
  // hold it and pass a marked context, and locking a std::mutex twice from one thread would
  // deadlock.
  std::unique_lock<std::mutex> lock(encryptionLock, std::defer_lock);
  Context ctx = parent;
  if (!holdsEncryptionLock(parent)) {
    lock.lock();
    ctx = parent.with(contextKeyEncryptionLock, true);
  }
  auto& sessions = *Store->ACISessionStore;
  auto list = sessions.AllSessionsForServiceID(ctx, recipient);
  // A store error skips the fetch and is returned just below.
  if (list && (list->empty() || refetch)) {
    TRY_ERR(FetchAndProcessPreKey(ctx, recipient, -1));
    list = sessions.AllSessionsForServiceID(ctx, recipient);
  }
  if (!list) return std::unexpected(list.error());
  // A list still empty after fetching means no device can be reached.
  if (list->empty()) return std::unexpected(brimsel::newError("no sessions found for recipient {}", recipient.String()));
  auto own = TRY_PREFIX("failed to get own address", Store->ACIServiceID().Address(Store->DeviceID));

  const auto account = Store->GetAccountRecord();
  // The sender certificate includes our phone number only for one-to-one sends, and only when the
  // account shares it with everybody. A missing account record leaves the number out.
  const bool includeE164 =
      !groupID && account && account->phonenumbersharingmode() == signalservice::AccountRecord::EVERYBODY;
  std::vector<MyMessage> out;
  for (auto& s : *list) {
    // Sessions are kept per device, so a send to our own ACI would otherwise encrypt to this
    // device as well.
    if (isOwnACI(*Store, recipient) && s.DeviceID == Store->DeviceID) {
      ctx.logger().debug().kv("recipient_device_id", s.DeviceID).msg("Not sending to the device I'm sending from");
      continue;
    }
    std::string encoded;
    // The content is encoded and padded with version 3 for each device, which rounds it up to a
    // multiple of 160 bytes.
    if (!content.SerializeToString(&encoded)) return std::unexpected(Error::make("failed to encode content"));
    auto padded = TRY(addPadding(3, brimsel::ByteView(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size())));
    const auto hint = contentHintOf(content);
    auto [type, bytes] = TRY(buildMessageToSend(ctx, s.Address, own, padded, hint, premade, groupID, includeE164, sealed));
    // Each message carries the device ID and the registration ID stored in that device's session.
    // A failure to read the registration ID fails the whole build.
    auto regID = TRY(s.Record.GetRemoteRegistrationID());
    out.push_back(MyMessage{type, static_cast<uint32_t>(s.DeviceID), regID, brimsel::base64Encode(bytes)});
  }
  return out;
}

// Turns padded content into one device's envelope type and bytes. A premade ciphertext is used as
// it stands for every device; otherwise the content is encrypted with that device's session.
// Unsealed, the result is the serialized ciphertext under its own type. Sealed, the ciphertext is
// wrapped with our sender certificate, the content hint and the group ID, sealed to the device's
// identity, and typed 6.
brimsel::Result<std::pair<int, brimsel::Bytes>> Client::buildMessageToSend(
    const Context& ctx, const sardeq::Address& device, const sardeq::Address& own, brimsel::ByteView padded,
    sardeq::UnidentifiedSenderMessageContentHint hint, const sardeq::CiphertextMessage* premade,
    const std::optional<sardeq::GroupIdentifier>& groupID, bool includeE164, bool sealed) {
  std::optional<sardeq::CiphertextMessage> made;
  if (!premade) {
    made = TRY(sardeq::Encrypt(ctx, padded, device, own, *Store->ACISessionStore, *Store->ACIIdentityStore));
  }
  const sardeq::CiphertextMessage& ct = premade ? *premade : *made;
  const int type = envelopeTypeOf(TRY(ct.MessageType()));
  if (!sealed) return std::pair{type, TRY(ct.Serialize())};
  auto cert = TRY(senderCertificate(ctx, includeE164));
  auto usmc = TRY(sardeq::NewUnidentifiedSenderMessageContent(ct, cert, hint, groupID));
  auto bytes = TRY(sardeq::SealedSenderEncrypt(ctx, usmc, device, *Store->ACIIdentityStore));
  return std::pair{6, std::move(bytes)};
}

}  // namespace talvex
