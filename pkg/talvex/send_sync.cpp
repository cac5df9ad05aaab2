// Copies of what this device sent, for the account's other devices, and the two requests it
// makes of the phone (contacts, keys). They go to the own ACI, which reaches every device of the
// account but this one.
#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/prekeys.h"
#include "talvex/send.h"

namespace talvex {

using brimsel::Error;
using signalservice::Content;
using signalservice::SyncMessage;

namespace {

// Copies the bytes into a std::string, as the protobuf bytes fields require.
std::string bytesOf(const brimsel::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string uuidText(const UUID& u) { return types::NewACIServiceID(u).String(); }

// Group transcripts pass a null destination and so carry no destination fields. Every reached
// recipient gets one unidentified-status entry. One-to-one transcripts also set the recipient's
// PNI identity key, using an empty string when the result has none. The expiration start is the
// nowMs passed in.
SyncMessage::Sent transcriptFor(const ServiceID* destination, const std::optional<std::string>& e164,
                                const std::vector<types::SuccessfulSendResult>& reached, bool oneToOne,
                                int64_t nowMs) {
  SyncMessage::Sent sent;
  if (destination) {
    if (e164) sent.set_destinatione164(*e164);
    sent.set_destinationserviceidbinary(bytesOf(destination->Bytes()));
  }
  sent.set_expirationstarttimestamp(static_cast<uint64_t>(nowMs));
  for (const auto& r : reached) {
    auto* st = sent.add_unidentifiedstatus();
    st->set_destinationserviceidbinary(bytesOf(r.Recipient.Bytes()));
    st->set_unidentified(r.Unidentified);
    if (oneToOne) {
      st->set_destinationpniidentitykey(r.DestinationPNIIdentityKey ? bytesOf(*r.DestinationPNIIdentityKey) : "");
    }
  }
  return sent;
}

}  // namespace

Content WrapSyncMessage(SyncMessage msg) {
  // The padding length is one more than pseudoRandomBelow(511), so it is never empty. The padding
  // bytes come from crypto::secureRandom.
  const size_t n = 1 + static_cast<size_t>(pseudoRandomBelow(511));
  msg.set_padding(bytesOf(crypto::secureRandom(n)));
  Content c;
  *c.mutable_syncmessage() = std::move(msg);
  return c;
}

Content syncSentMessage(SyncMessage::Sent sent) {
  // A view-once message is copied to the account's own devices without its attachments.
  if (sent.has_message() && sent.message().isviewonce()) sent.mutable_message()->clear_attachments();
  SyncMessage msg;
  *msg.mutable_sent() = std::move(sent);
  return WrapSyncMessage(std::move(msg));
}

Content Client::syncMessageFromSoloDataMessage(const signalservice::DataMessage& dm,
                                               const types::SuccessfulSendResult& result) {
  // The single result becomes a one-entry list. The copy's timestamp comes from the data message,
  // not from the clock.
  auto sent = transcriptFor(&result.Recipient, result.RecipientE164, {result}, true, clock().unixMillis());
  *sent.mutable_message() = dm;
  sent.set_timestamp(dm.timestamp());
  return syncSentMessage(std::move(sent));
}

Content Client::syncMessageFromSoloEditMessage(const signalservice::EditMessage& em,
                                               const types::SuccessfulSendResult& result) {
  auto sent = transcriptFor(&result.Recipient, result.RecipientE164, {result}, true, clock().unixMillis());
  *sent.mutable_editmessage() = em;
  // For edits, the timestamp is that of the edit's inner data message.
  sent.set_timestamp(em.datamessage().timestamp());
  return syncSentMessage(std::move(sent));
}

Content Client::syncMessageFromGroupDataMessage(const signalservice::DataMessage& dm,
                                                const std::vector<types::SuccessfulSendResult>& reached) {
  auto sent = transcriptFor(nullptr, std::nullopt, reached, false, clock().unixMillis());
  *sent.mutable_message() = dm;
  sent.set_timestamp(dm.timestamp());
  return syncSentMessage(std::move(sent));
}

Content Client::syncMessageFromGroupEditMessage(const signalservice::EditMessage& em,
                                                const std::vector<types::SuccessfulSendResult>& reached) {
  auto sent = transcriptFor(nullptr, std::nullopt, reached, false, clock().unixMillis());
  *sent.mutable_editmessage() = em;
  sent.set_timestamp(em.datamessage().timestamp());
  return syncSentMessage(std::move(sent));
}

std::optional<Content> syncMessageFromReadReceiptMessage(const signalservice::ReceiptMessage& receipt,
                                                         const ServiceID& recipient) {
  // Only ACI recipients produce a copy. A read receipt gives one read entry per timestamp. A
  // viewed receipt gives a view-once-open entry only when it has exactly one timestamp. Every
  // other case gives nullopt.
  if (recipient.Type != sardeq::ServiceIDType::ACI) return std::nullopt;
  if (receipt.type() == signalservice::ReceiptMessage::READ) {
    SyncMessage msg;
    for (uint64_t ts : receipt.timestamp()) {
      auto* r = msg.add_read();
      r->set_senderaci(uuidText(recipient.UUID));
      r->set_timestamp(ts);
    }
    return WrapSyncMessage(std::move(msg));
  }
  if (receipt.type() == signalservice::ReceiptMessage::VIEWED && receipt.timestamp_size() == 1) {
    SyncMessage msg;
    auto* v = msg.mutable_viewonceopen();
    v->set_senderacibinary(std::string(recipient.UUID.bytes.begin(), recipient.UUID.bytes.end()));
    v->set_timestamp(receipt.timestamp(0));
    return WrapSyncMessage(std::move(msg));
  }
  return std::nullopt;
}

// Content is matched in this order: an existing sync message is sent as it is, then an edit, then
// a data message, then a receipt. Any other kind returns false without sending. A send error is
// logged, not returned; true means the copy went out.
bool Client::sendSyncCopy(const Context& ctx, const Content& content, uint64_t timestamp,
                          const types::SuccessfulSendResult& result) {
  std::optional<Content> copy;
  if (content.has_syncmessage()) {
    copy = content;
  } else if (content.has_editmessage()) {
    copy = syncMessageFromSoloEditMessage(content.editmessage(), result);
  } else if (content.has_datamessage()) {
    copy = syncMessageFromSoloDataMessage(content.datamessage(), result);
  } else if (content.has_receiptmessage()) {
    copy = syncMessageFromReadReceiptMessage(content.receiptmessage(), result.Recipient);
  }
  if (!copy) return false;
  // The copy goes to the own ACI with the original message's timestamp, not the clock's.
  auto sent = sendContent(ctx, Store->ACIServiceID(), timestamp, *copy, 0, true, std::nullopt, nullptr);
  if (!sent) {
    ctx.logger().error().err(sent.error()).msg("Failed to send sync message to myself");
    return false;
  }
  return true;
}

void Client::sendGroupSyncCopy(const Context& ctx, const Content& content, uint64_t timestamp,
                               const types::GroupMessageSendResult& result, const sardeq::GroupIdentifier& groupID) {
  std::optional<Content> copy;
  // Group copies are built only for edits and data messages. Other content returns silently. The
  // group id goes along with the send.
  if (content.has_editmessage()) {
    copy = syncMessageFromGroupEditMessage(content.editmessage(), result.SuccessfullySentTo);
  } else if (content.has_datamessage()) {
    copy = syncMessageFromGroupDataMessage(content.datamessage(), result.SuccessfullySentTo);
  }
  if (!copy) return;
  auto sent = sendContent(ctx, Store->ACIServiceID(), timestamp, *copy, 0, true, groupID, nullptr);
  if (!sent) ctx.logger().error().err(sent.error()).msg("Failed to send sync message to myself");
}

Error Client::SendContactSyncRequest(const Context& parent) {
  // The contact request goes out at most once per 60000 ms. For example, a last request at
  // 1,000,000 ms and a call at 1,050,000 ms gives 50,000, which is under the limit, so the call is
  // skipped and still reports success.
  const int64_t last = LastContactRequestTimeMs.load();
  const Context ctx = parent.withLogger(
      parent.logger().with("action", "send contact sync request").with("last_request_time", last));
  const int64_t now = clock().unixMillis();
  if (now - last < 60000) {
    ctx.logger().warn().msg("Not sending contact sync request because we already requested it in the past minute");
    return {};
  }
  // The time is stored before sending, so a failed send also blocks retries for a minute.
  LastContactRequestTimeMs = now;
  ctx.logger().info().msg("Sending contact sync request");
  SyncMessage msg;
  msg.mutable_request()->set_type(SyncMessage::Request::CONTACTS);
  auto sent = sendContent(ctx, Store->ACIServiceID(), static_cast<uint64_t>(clock().sendMillis()),
                          WrapSyncMessage(std::move(msg)), 0, false, std::nullopt, nullptr);
  if (!sent) {
    ctx.logger().error().err(sent.error()).msg("Failed to send contact sync request message to myself");
    return sent.error();
  }
  return {};
}

// Unlike the contact request, this request has no time limit; every call sends, and a send error
// is returned to the caller.
Error Client::SendStorageMasterKeyRequest(const Context& parent) {
  const Context ctx = parent.withLogger(parent.logger().with("action", "send key sync request"));
  SyncMessage msg;
  msg.mutable_request()->set_type(SyncMessage::Request::KEYS);
  auto sent = sendContent(ctx, Store->ACIServiceID(), static_cast<uint64_t>(clock().sendMillis()),
                          WrapSyncMessage(std::move(msg)), 0, false, std::nullopt, nullptr);
  if (!sent) {
    ctx.logger().error().err(sent.error()).msg("Failed to send key sync request message to myself");
    return sent.error();
  }
  ctx.logger().info().msg("Sent key sync request to self");
  return {};
}

}  // namespace talvex
