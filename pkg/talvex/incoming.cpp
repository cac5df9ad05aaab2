// The requests the service pushes on the authenticated websocket: each envelope is decoded,
// decrypted, dispatched by the kind of its content into events, and acknowledged (status 200)
// only once handled. Without an answer the service delivers the envelope again later; a decrypted
// envelope whose handling fails at every delivery is acknowledged all the same after a few.
#include "sardeq/groupcipher.h"
#include "sardeq/senderkeyrecord.h"
#include "talvex/client.h"
#include "talvex/identifiers.h"
#include "talvex/protobuf/enums.h"
#include "talvex/protobuf/schemas.h"

namespace talvex {

using brimsel::newError;
using brimsel::wrap;
using signalservice::Content;
using signalservice::Envelope;

namespace {

// Returned when every step ran but an event handler reported failure, so the envelope goes
// unanswered and its plaintext stays buffered.
inline const brimsel::Sentinel ErrHandlerFailed{"event handler returned non-success status"};

// Any parse failure, or neither form present, yields a default ServiceID rather than an error, so
// a malformed identifier never stops the envelope; later checks, such as the ACI test on receipts,
// then reject it.
ServiceID parseServiceID(const std::string& text, bool hasBytes, const std::string& bytes) {
  std::optional<Bytes> b;
  if (hasBytes) b = brimsel::toBytes(bytes);
  auto id = ParseStringOrBinaryServiceID(text, b);
  return id ? *id : ServiceID{};
}

// Finds through reflection which member of the oneof named "content" is set, so logs can name the
// kind without printing the content; "none" when there is no such oneof or nothing in it is set.
std::string contentKind(const Content& c) {
  const auto* field = c.GetDescriptor()->FindOneofByName("content");
  const auto* set = field ? c.GetReflection()->GetOneofFieldDescriptor(c, field) : nullptr;
  return set ? set->name() : "none";
}

}  // namespace

Result<std::optional<web::SimpleResponse>> Client::incomingRequestHandler(const Context& parent,
                                                                          const web::WebSocketRequestMessage& req) {
  // Every log line from this request and the handlers it reaches carries the verb, path and
  // request id.
  const Context ctx = parent.withLogger(parent.logger()
                                            .with("handler", "incoming request handler")
                                            .with("verb", req.verb())
                                            .with("path", req.path())
                                            .with("incoming_request_id", req.id()));
  if (req.verb() == "PUT" && req.path() == "/api/v1/message") return incomingAPIMessageHandler(ctx, req);
  // The QueueEmpty handler's result is ignored: this notice is always answered with 200.
  if (req.verb() == "PUT" && req.path() == "/api/v1/queue/empty") {
    ctx.logger().debug().msg("Received queue empty notice");
    (void)handleEvent(events::QueueEmpty{});
    return web::SimpleResponse{200, nullptr};
  }
  // Only what the request is, never its body (which could carry a message).
  ctx.logger().warn().kv("req_body_size", req.body().size()).kv("req_headers", req.headers_size())
      .msg("Unknown websocket request message");
  // Unknown requests are answered with 200 as well, so the service stops delivering a request this
  // client cannot use.
  return web::SimpleResponse{200, nullptr};
}

Result<std::optional<web::SimpleResponse>> Client::incomingAPIMessageHandler(const Context& parent,
                                                                             const web::WebSocketRequestMessage& req) {
  Envelope envelope;
  // A body that does not decode is returned as an error and so left unanswered, to be delivered
  // again.
  if (auto err = signalpb::Decode(envelope, req.body())) {
    parent.logger().error().err(err).msg("Unmarshal error");
    return std::unexpected(err);
  }
  const Context ctx = parent.withLogger(parent.logger()
                                            .with("envelope_timestamp", envelope.clienttimestamp())
                                            .with("server_timestamp", envelope.servertimestamp()));
  const ServiceID destination = parseServiceID(envelope.destinationserviceid(), envelope.has_destinationserviceidbinary(),
                                               envelope.destinationserviceidbinary());
  const ServiceID source =
      parseServiceID(envelope.sourceserviceid(), envelope.has_sourceserviceidbinary(), envelope.sourceserviceidbinary());
  ctx.logger().debug()
      .kv("raw_destination_service_id", envelope.destinationserviceid())
      .kv("destination_service_id", destination.String())
      .kv("raw_source_service_id", envelope.sourceserviceid())
      .kv("source_service_id", source.String())
      .kv("source_device_id", envelope.sourcedeviceid())
      .kv("envelope_type", envelope.type())
      .kv("envelope_type_name", signalpb::EnumText<Envelope::Type>(envelope.type()))
      .msg("Received envelope");

  // A SERVER_DELIVERY_RECEIPT envelope needs no decryption: for a non-nil ACI source it becomes a
  // DELIVERY receipt event from that source listing the envelope's client timestamp. Any other
  // source is answered with 200 and raises no event.
  if (envelope.type() == Envelope::SERVER_DELIVERY_RECEIPT) {
    if (source.Type == sardeq::ServiceIDType::ACI && !source.UUID.IsNil()) {
      events::Receipt receipt;
      receipt.Sender = source.UUID;
      receipt.Content.set_type(signalservice::ReceiptMessage::DELIVERY);
      receipt.Content.add_timestamp(envelope.clienttimestamp());
      if (!handleEvent(receipt)) return std::unexpected(brimsel::Error(ErrHandlerFailed));
    }
    return web::SimpleResponse{200, nullptr};
  }

  // Shared because the retry tasks spawned during handling capture the result and may outlive this
  // call.
  auto result = std::make_shared<DecryptionResult>(decryptEnvelope(ctx, envelope, source, destination));
  if (auto err = handleDecryptedResult(ctx, envelope, result, destination)) {
    ctx.logger().error().err(err).msg("Error handling decrypted result");
    return std::unexpected(err);
  }
  // The callback holds only a weak reference, so a response written after the client is destroyed
  // does nothing instead of touching it; writeCallback's result is dropped.
  std::weak_ptr<Client> weak = weak_from_this();
  return web::SimpleResponse{200, [weak](WallTime t) {
                               if (auto self = weak.lock()) (void)self->writeCallback(t);
                             }};
}

// Turns a decryption result into events and decides the envelope's fate: an empty Error lets the
// caller answer 200, any error leaves the envelope for redelivery. When the result has a
// ciphertext hash, the buffered plaintext is cleared on success and kept on failure, unless
// failures keep repeating.
Error Client::handleDecryptedResult(const Context& parent, const Envelope& envelope,
                                    std::shared_ptr<DecryptionResult> result, const ServiceID& destination) {
  // Cancellation and deadline errors return before any handling or buffer change, as does an
  // already finished context, so a shutdown never counts as a failed delivery.
  if (brimsel::is(result->Err, brimsel::ErrCanceled) || brimsel::is(result->Err, brimsel::ErrDeadlineExceeded)) {
    return result->Err;
  }
  if (parent.done()) return parent.err();

  Context ctx = parent;
  bool handlerSuccess = true;
  Error outcome;
  // dispatch returns an error only for failures that should keep the envelope; the outcome of
  // event handlers is tracked apart in handlerSuccess, and the two are merged after it returns.
  auto dispatch = [&]() -> Error {
    // Without a sender address nothing can be attributed, so the envelope is logged and treated as
    // handled.
    if (!result->SenderAddress) {
      ctx.logger().error().err(result->Err).kv("urgent", envelope.urgent())
          .kv("content_hint", static_cast<uint32_t>(result->ContentHint))
          .kv("server_ts", envelope.servertimestamp()).kv("client_ts", envelope.clienttimestamp())
          .msg("No sender address received");
      return {};
    }
    auto sender = result->SenderAddress->NameServiceID();
    if (!sender) {
      ctx.logger().warn().err(sender.error()).msg("Failed to get sender name as service ID");
      return wrap("failed to get sender name as service ID", sender.error());
    }
    const uint32_t senderDevice = result->SenderAddress->DeviceID().value_or(0);
    // Messages from a sender named by a non-ACI identifier are dropped but acknowledged.
    if (sender->Type != sardeq::ServiceIDType::ACI) {
      ctx.logger().warn().kv("their_service_id", sender->String()).msg("Dropping message from non-ACI sender");
      return {};
    }
    // The sender has just sent a message, so it is marked as not unregistered; a hook, when set,
    // replaces the store call, and the hook's error is only logged.
    if (Hooks.MarkUnregistered) {
      if (auto err = Hooks.MarkUnregistered(ctx, *sender, false)) {
        ctx.logger().warn().err(err).msg("Failed to mark sender as registered");
      }
    } else {
      Store->RecipientStore->MarkUnregistered(ctx, *sender, false);
    }

    // After a failed decryption dispatch returns no error; only the DecryptionError event's
    // result, when one is raised, can still keep the envelope through handlerSuccess.
    if (result->Err) {
      if (brimsel::is(result->Err, ErrEventAlreadyProcessed)) {
        ctx.logger().debug().err(result->Err).msg("Ignoring already processed event");
        return {};
      }
      ctx.logger().error().err(result->Err).kv("sender", sender->String()).kv("sender_device_id", senderDevice)
          .msg("Decryption error with known sender");
      // The event is raised only for an urgent envelope whose hint is not Implicit and whose error
      // text lacks "message with old counter"; for example an urgent envelope with an Implicit
      // hint raises nothing and leaves handlerSuccess true.
      if (envelope.urgent() &&
          result->ContentHint != sardeq::UnidentifiedSenderMessageContentHint::Implicit &&
          result->Err.message().find("message with old counter") == std::string::npos) {
        handlerSuccess = handleEvent(events::DecryptionError{sender->UUID, result->Err, envelope.clienttimestamp()});
      }
      // The retry request runs in the background with copies of the context, the timestamp and the
      // shared result, so it does not hold up the answer to this envelope.
      if (result->Retriable) {
        const uint64_t ts = envelope.clienttimestamp();
        auto self = shared_from_this();
        spawnRetryTask(ctx, "send retry request", [self, ctx, result, ts] {
          Error err = self->Hooks.SendRetryRequest ? self->Hooks.SendRetryRequest(ctx, *result, ts)
                                                   : self->sendRetryRequest(ctx, ts, *result);
          if (err) ctx.logger().error().err(err).msg("Failed to send retry request in background");
        });
      }
      return {};
    }
    if (!result->Content) {
      ctx.logger().warn().msg("Decrypted content is nil");
      return {};
    }
    const Content& content = *result->Content;
    // The kind and size only: the content can carry keys and message texts.
    ctx.logger().trace().kv("content_kind", contentKind(content)).kv("content_size", content.ByteSizeLong())
        .kv("sender", sender->String()).kv("sender_device_id", senderDevice).msg("Raw event data");
    // From here on every log line names the sender, its device and the destination.
    ctx = ctx.withLogger(ctx.logger()
                             .with("sender_name", sender->String())
                             .with("sender_device_id", senderDevice)
                             .with("destination_service_id", destination.String()));
    ctx.logger().debug()
        .kv("ciphertext_hash", result->CiphertextHash ? brimsel::hexEncode(*result->CiphertextHash) : std::string())
        .kv("unencrypted", result->Unencrypted)
        .msg("Decrypted message");

    // The primary device, heard from again while the service flagged it as idle.
    if (sender->UUID == Store->ACI && senderDevice == 1 && envelope.servertimestamp() != 0) {
      // Only a message from this account's device 1 whose server timestamp is less than 24 hours
      // (86,400,000 ms) old can clear the flag; one stored 25 hours ago is ignored. The event is
      // raised only when the authenticated socket exists and ClearPrimaryDeviceIdle returns true.
      const int64_t age = clock().unixMillis() - static_cast<int64_t>(envelope.servertimestamp());
      auto ws = AuthedWS();
      if (age < 24LL * 3600 * 1000 && ws && ws->ClearPrimaryDeviceIdle()) {
        ctx.logger().info().msg("Received message from primary device, clearing idle primary device warning");
        (void)handleEvent(events::PrimaryDeviceSeen{});
      }
    }

    // A decryption error message is handled in the background and ends dispatch, so nothing else
    // in the same content is processed and the envelope is acknowledged even when the message
    // cannot be deserialized.
    if (content.has_decryptionerrormessage()) {
      handlerSuccess = true;
      auto dem = sardeq::DeserializeDecryptionErrorMessage(brimsel::view(content.decryptionerrormessage()));
      if (!dem) {
        ctx.logger().warn().err(dem.error()).msg("Failed to unmarshal decryption error message");
      } else {
        auto self = shared_from_this();
        auto msg = std::make_shared<sardeq::DecryptionErrorMessage>(std::move(*dem));
        // Without the hook, tryHandleRetryRequest runs and nothing is reported here; with the
        // hook, its error is only logged.
        spawnRetryTask(ctx, "handle retry request", [self, ctx, msg, result] {
          if (!self->Hooks.HandleRetryRequest) return self->tryHandleRetryRequest(ctx, *msg, *result);
          if (Error err = self->Hooks.HandleRetryRequest(ctx, *msg, *result)) {
            ctx.logger().error().err(err).msg("Failed to handle decryption error message in background");
          }
        });
      }
      return {};
    }
    // Unencrypted content is accepted only for decryption error messages; anything else is dropped
    // and acknowledged.
    if (result->Unencrypted) {
      ctx.logger().warn().msg("Unexpected non-decryption-error content in unencrypted message");
      return {};
    }

    // A sender key distribution message is processed whatever kind the content is; a failure to
    // read or store it returns the error, which keeps the envelope for redelivery.
    if (content.has_senderkeydistributionmessage()) {
      ctx.logger().debug().msg("content includes sender key distribution message");
      auto skdm = sardeq::DeserializeSenderKeyDistributionMessage(brimsel::view(content.senderkeydistributionmessage()));
      if (!skdm) {
        ctx.logger().error().err(skdm.error()).msg("DeserializeSenderKeyDistributionMessage error");
        return skdm.error();
      }
      if (auto err = sardeq::ProcessSenderKeyDistributionMessage(ctx, *skdm, *result->SenderAddress, *Store->SenderKeyStore)) {
        ctx.logger().error().err(err).msg("ProcessSenderKeyDistributionMessage error");
        return err;
      }
    }

    // Runs only when a PNI is set and the envelope was addressed to this account's PNI identifier;
    // a failed recipient update is only logged.
    if (!Store->PNI.IsNil() && destination == Store->PNIServiceID()) {
      const Context logCtx = ctx;
      // Someone who writes to the phone number and was never accepted is a pending message
      // request (no typing notices or receipts go to them), and is owed the PNI signature.
      auto mark = [logCtx](types::Recipient& r) {
        bool changed = false;
        if (!r.Whitelisted) {
          logCtx.logger().debug().msg("Marking recipient as not whitelisted");
          r.Whitelisted = false;
          changed = true;
        }
        // The flag is set only when missing, so a recipient that already has it reports no change
        // from this step.
        if (!r.NeedsPNISignature) {
          logCtx.logger().debug().msg("Marking recipient as needing PNI signature");
          r.NeedsPNISignature = true;
          changed = true;
        }
        return changed;
      };
      Error err;
      // The hook takes the lambda directly; the store wants a callback returning Result<bool>, so
      // the lambda is wrapped for it.
      if (Hooks.LoadAndUpdateRecipient) {
        err = Hooks.LoadAndUpdateRecipient(ctx, sender->UUID, UUID{}, mark);
      } else {
        auto r = Store->RecipientStore->LoadAndUpdateRecipient(
            ctx, sender->UUID, UUID{}, [&mark](types::Recipient& rec) -> Result<bool> { return mark(rec); });
        if (!r) err = r.error();
      }
      if (err) {
        ctx.logger().error().err(err).msg("Failed to set needs_pni_signature flag after receiving message to PNI service ID");
      }
    }

    // A failed check of the PNI signature is logged with the raw PNI bytes and the sender's ACI,
    // and handling goes on.
    if (content.has_pnisignaturemessage()) {
      ctx.logger().debug().msg("Content includes PNI signature message");
      Error err = Hooks.HandlePNISignatureMessage ? Hooks.HandlePNISignatureMessage(ctx, content.pnisignaturemessage(), *sender)
                                                 : handlePNISignatureMessage(ctx, content.pnisignaturemessage(), *sender);
      if (err) {
        ctx.logger().error().err(err).kv("pni_raw", brimsel::hexEncode(brimsel::view(content.pnisignaturemessage().pni())))
            .kv("aci", sender->UUID.String()).msg("Failed to verify ACI-PNI mapping");
      }
    }

    // A failed blocked lookup is logged and the sender is treated as not blocked.
    bool blocked = false;
    {
      auto b = Hooks.IsBlocked ? Hooks.IsBlocked(ctx, sender->UUID) : Store->RecipientStore->IsBlocked(ctx, sender->UUID);
      if (!b) {
        ctx.logger().error().err(b.error()).msg("Failed to check if sender is blocked");
      } else {
        blocked = *b;
      }
    }

    // Set only for data and edit messages whose handling asks for a receipt; holds the message
    // timestamp the delivery receipt names.
    std::optional<uint64_t> receiptFor;
    switch (content.content_case()) {
      case Content::kCallMessage: {
        const auto& call = content.callmessage();
        // A hangup counts unless its type is HANGUP_ACCEPTED: an offer raises a ringing Call
        // event, another hangup a non-ringing one, an accepted hangup none. Calls from blocked
        // senders raise nothing.
        const bool hangup = call.has_hangup() && call.hangup().type() != signalservice::CallMessage::Hangup::HANGUP_ACCEPTED;
        if (!blocked && (call.has_offer() || hangup)) {
          events::Call evt;
          evt.Info.Sender = sender->UUID;
          evt.Info.ChatID = sender->String();
          evt.Info.ServerTimestamp = envelope.servertimestamp();
          evt.Timestamp = envelope.clienttimestamp();
          evt.IsRinging = call.has_offer();
          handlerSuccess = handleEvent(evt);
        }
        break;
      }
      case Content::kDecryptionErrorMessage:
        ctx.logger().warn().msg("Unexpected decryption error message content in decrypted message");
        break;
      case Content::kDataMessage: {
        auto [ok, receipt] = incomingDataMessage(ctx, content.datamessage(), envelope.servertimestamp(), blocked,
                                                 &envelope, sender->UUID, *sender);
        handlerSuccess = ok;
        if (receipt) receiptFor = content.datamessage().timestamp();
        break;
      }
      // Stories and null messages are acknowledged without any event.
      case Content::kStoryMessage:
      case Content::kNullMessage:
        break;
      case Content::kSyncMessage:
        // Sync messages count only from this account's own ACI; from anyone else they are ignored
        // without error.
        if (sender->UUID == Store->ACI) {
          handlerSuccess = Hooks.HandleSyncMessage ? Hooks.HandleSyncMessage(ctx, content.syncmessage(), envelope)
                                                   : handleSyncMessage(ctx, content.syncmessage(), envelope);
        }
        break;
      case Content::kTypingMessage: {
        const auto& typing = content.typingmessage();
        // A blocked sender's typing is still passed on inside a group, whose chat ID is the base64
        // group ID; the handler's result is ignored.
        if (!blocked || typing.has_groupid()) {
          events::ChatEvent evt;
          evt.Info.Sender = sender->UUID;
          evt.Info.ChatID = typing.has_groupid() ? brimsel::base64Encode(brimsel::view(typing.groupid())) : sender->String();
          evt.Info.ServerTimestamp = envelope.servertimestamp();
          evt.Event = typing;
          (void)handleEvent(evt);
        }
        break;
      }
      case Content::kReceiptMessage: {
        const auto& receipt = content.receiptmessage();
        // Every receipt raises an event except a DELIVERY receipt from this account's own ACI: a
        // READ receipt from the own account is passed on, a DELIVERY one is dropped.
        if (receipt.type() != signalservice::ReceiptMessage::DELIVERY || sender->UUID != Store->ACI) {
          handlerSuccess = handleEvent(events::Receipt{sender->UUID, receipt});
        }
        break;
      }
      case Content::kEditMessage: {
        auto [ok, receipt] =
            incomingEditMessage(ctx, content.editmessage(), envelope.servertimestamp(), blocked, sender->UUID, *sender);
        handlerSuccess = ok;
        if (receipt) receiptFor = content.editmessage().datamessage().timestamp();
        break;
      }
      default:
        // No warning when the content carried a PNI signature or a sender key distribution
        // message, both handled above.
        if (!content.has_pnisignaturemessage() && !content.has_senderkeydistributionmessage()) {
          ctx.logger().warn().kv("content_kind", contentKind(content)).msg("Unrecognized message content type");
        }
        break;
    }
    // The receipt goes out only after the handler succeeded; a failure to send it is logged and
    // does not keep the envelope.
    if (receiptFor && handlerSuccess) {
      if (auto err = sendDeliveryReceipts(ctx, {*receiptFor}, sender->UUID)) {
        ctx.logger().error().err(err).msg("sendDeliveryReceipts error");
      }
    }
    return {};
  };
  outcome = dispatch();

  // A handler failure becomes ErrHandlerFailed unless dispatch already returned its own error,
  // which takes precedence.
  if (!outcome && !handlerSuccess) outcome = brimsel::Error(ErrHandlerFailed);
  // Without a ciphertext hash there is nothing buffered to clear or count, so the outcome is
  // returned as is.
  if (!result->CiphertextHash) return outcome;
  const store::CiphertextHash& hash = *result->CiphertextHash;
  auto clearPlaintext = [&] {
    if (auto err = Store->EventBuffer->ClearBufferedEventPlaintext(ctx, hash)) {
      ctx.logger().error().err(err).msg("Failed to clear buffered event plaintext");
    } else {
      ctx.logger().debug().msg("Deleted event plaintext from buffer");
    }
  };
  if (!outcome) {
    clearPlaintext();
    return {};
  }
  // A failed handling keeps the plaintext for the next delivery. One that fails the same way at
  // every delivery would come back for ever: after a few deliveries it is acknowledged and its
  // content given up. A delivery cut short by the end of the run is not the envelope's failure.
  if (!ctx.done()) {
    // The returned count is compared with kMaxFailedDeliveries; if counting itself fails, the
    // error is logged and the envelope is kept as for any failure.
    auto failures = Store->EventBuffer->AddFailedDelivery(ctx, hash);
    if (!failures) {
      ctx.logger().error().err(failures.error()).msg("Failed to count the failed delivery of a buffered event");
    } else if (*failures >= kMaxFailedDeliveries) {
      std::string senderName;
      if (result->SenderAddress) senderName = result->SenderAddress->Name().value_or(std::string());
      // Who sent it and when, never what it says.
      ctx.logger().warn().err(outcome)
          .kv("sender", senderName)
          .kv("sender_device_id", result->SenderAddress ? result->SenderAddress->DeviceID().value_or(0) : 0)
          .kv("server_ts", envelope.servertimestamp())
          .kv("client_ts", envelope.clienttimestamp())
          .kv("failed_deliveries", *failures)
          .msg("Acknowledging envelope that failed at every delivery, its content is lost");
      clearPlaintext();
      return {};
    }
  }
  if (!handlerSuccess) {
    ctx.logger().warn().msg("Not clearing buffered event plaintext due to handler failure");
  } else {
    ctx.logger().warn().err(outcome).msg("Not clearing buffered event plaintext: the envelope could not be handled");
  }
  return outcome;
}

// std::nullopt means go on with chatID, and for groups revision, filled in; a value means stop,
// true as handled and false as failed. Group messages pass even from a blocked sender; only direct
// ones are dropped for blocking.
std::optional<bool> Client::chatOf(const Context& ctx, const signalservice::DataMessage& msg, bool blocked,
                                   const ServiceID& chatRecipient, std::string& chatID, uint32_t& revision) {
  if (msg.has_groupv2()) {
    const auto& group = msg.groupv2();
    // A master key of any length but 32 bytes drops the message as handled; a 16-byte key, for
    // example, returns true.
    if (group.masterkey().size() != 32) {
      ctx.logger().warn().kv("group_master_key_length", group.masterkey().size()).msg("Unexpected group master key length");
      return true;
    }
    const std::string key = brimsel::base64Encode(brimsel::view(group.masterkey()));
    // The base64 master key is stored, through the hook when set, and the ID that comes back is
    // the group's chat ID.
    auto id = Hooks.StoreMasterKey ? Hooks.StoreMasterKey(ctx, key) : StoreMasterKey(ctx, key);
    if (!id) {
      ctx.logger().error().err(id.error()).msg("StoreMasterKey error");
      return false;
    }
    chatID = *id;
    revision = group.revision();
    return std::nullopt;
  }
  if (blocked) {
    ctx.logger().debug().msg("Dropping direct message from blocked user");
    return true;
  }
  chatID = chatRecipient.String();
  return std::nullopt;
}

// Returns whether the event handler succeeded and whether a delivery receipt is due; a receipt is
// due only once an event was handed on.
std::pair<bool, bool> Client::incomingDataMessage(const Context& ctx, const signalservice::DataMessage& msg,
                                                  uint64_t serverTimestamp, bool blocked, const Envelope* envelope,
                                                  const UUID& sender, const ServiceID& chatRecipient) {
  // A 32-byte profile key is stored before anything else, and a storage error stops with no event
  // and no receipt; a key of any other length is only logged.
  if (msg.has_profilekey()) {
    if (msg.profilekey().size() == 32) {
      store::ProfileKey key{};
      std::copy(msg.profilekey().begin(), msg.profilekey().end(), key.begin());
      if (auto err = Store->RecipientStore->StoreProfileKey(ctx, sender, key)) {
        ctx.logger().error().err(err).msg("StoreProfileKey error");
        return {false, false};
      }
    } else {
      ctx.logger().warn().kv("profile_key_length", msg.profilekey().size()).msg("Unexpected profile key length");
    }
  }
  std::string chatID;
  uint32_t revision = 0;
  if (auto stop = chatOf(ctx, msg, blocked, chatRecipient, chatID, revision)) return {*stop, false};

  events::MessageInfo info;
  info.Sender = sender;
  info.ChatID = chatID;
  info.GroupRevision = revision;
  info.ServerTimestamp = serverTimestamp;
  // With no envelope the event has no server GUID or reporting token; the GUID is set only when it
  // parses and is not nil.
  if (envelope) {
    std::optional<Bytes> guidBytes;
    if (envelope->has_serverguidbinary()) guidBytes = brimsel::toBytes(envelope->serverguidbinary());
    if (auto guid = ParseStringOrBinaryUUID(envelope->serverguid(), guidBytes); guid && !guid->IsNil()) {
      info.ServerGUID = guid->String();
    }
    info.ReportingToken = brimsel::toBytes(envelope->report_spam_token());
  }
  if (msg.has_groupcallupdate()) {
    events::Call evt;
    evt.Info = std::move(info);
    evt.Timestamp = msg.timestamp();
    // A group call update becomes a Call event whose ringing state comes from UpdateActiveCall,
    // keyed by chat ID and era.
    evt.IsRinging = UpdateActiveCall(chatID, msg.groupcallupdate().eraid());
    return {handleEvent(evt), true};
  }
  events::ChatEvent evt;
  evt.Info = std::move(info);
  evt.Event = msg;
  return {handleEvent(evt), true};
}

// Works like incomingDataMessage on the edit's inner message, but without the profile key, the
// envelope fields or call handling.
std::pair<bool, bool> Client::incomingEditMessage(const Context& ctx, const signalservice::EditMessage& edit,
                                                  uint64_t serverTimestamp, bool blocked, const UUID& sender,
                                                  const ServiceID& chatRecipient) {
  const auto& msg = edit.datamessage();
  std::string chatID;
  uint32_t revision = 0;
  if (auto stop = chatOf(ctx, msg, blocked, chatRecipient, chatID, revision)) return {*stop, false};
  events::ChatEvent evt;
  evt.Info.Sender = sender;
  evt.Info.ChatID = chatID;
  evt.Info.GroupRevision = revision;
  evt.Info.ServerTimestamp = serverTimestamp;
  evt.Event = edit;
  return {handleEvent(evt), true};
}

// Sends one receipt message listing every timestamp; an empty list sends nothing and succeeds. The
// error wraps the failed send's error, or says "unsuccessful" when it has none.
Error Client::sendDeliveryReceipts(const Context& ctx, const std::vector<uint64_t>& timestamps, const UUID& sender) {
  if (timestamps.empty()) return {};
  Content content;
  auto* receipt = content.mutable_receiptmessage();
  receipt->set_type(signalservice::ReceiptMessage::DELIVERY);
  for (uint64_t ts : timestamps) receipt->add_timestamp(ts);
  auto result = SendMessage(ctx, types::NewACIServiceID(sender), content);
  if (!result.WasSuccessful) {
    return brimsel::errorf(result.FailedSendResult.Error, "failed to send delivery receipts: {}",
                           result.FailedSendResult.Error ? result.FailedSendResult.Error.message() : "unsuccessful");
  }
  return {};
}

// Toggles a group's call state under callsMu_: a new or different era is recorded and reports
// ringing, the same era again ends it. Eras "A", "A", "A" give true, false, true; "A" then "B"
// give true, true.
bool Client::UpdateActiveCall(const std::string& groupID, const std::string& eraID) {
  std::lock_guard lock(callsMu_);
  auto it = activeCalls_.find(groupID);
  if (it != activeCalls_.end() && it->second == eraID) {
    activeCalls_.erase(it);
    return false;
  }
  activeCalls_[groupID] = eraID;
  return true;
}

// fetch_add returns the count before this task, so when that count has already reached
// kMaxRetryTasks the increment is undone and the task is dropped.
void Client::spawnRetryTask(const Context& ctx, std::string name, std::function<void()> fn) {
  if (retryTasks_.fetch_add(1) >= kMaxRetryTasks) {
    retryTasks_.fetch_sub(1);
    ctx.logger().warn().kv("task", name).kv("running", kMaxRetryTasks).msg("Too many retry tasks running, dropping this one");
    return;
  }
  // The task keeps the client alive, and Done decrements the count when the task ends, even when
  // fn leaves by an exception.
  auto self = shared_from_this();
  tasksWg_.spawn(std::move(name), [self, fn = std::move(fn)] {
    struct Done {
      Client* c;
      ~Done() { c->retryTasks_.fetch_sub(1); }
    } done{self.get()};
    fn();
  }, ctx.logger());
}

}  // namespace talvex
