// Sync messages from the account's own devices (transcripts of what they sent, read markers,
// view-once openings, deletions, answers to message requests, the contact list, the account keys,
// hints to fetch the storage service) and PNI signature messages, which prove that a contact's
// phone-number identity and its ACI belong together.
//
// The keys sync carries the account entropy pool: neither it nor the master key derived from it is
// ever logged.
#include "sardeq/accountkeys.h"
#include "sardeq/identitykey.h"
#include "talvex/attachments.h"
#include "talvex/client.h"
#include "talvex/contact_stream.h"
#include "talvex/identifiers.h"
#include "talvex/protobuf/enums.h"

namespace talvex {

using brimsel::errorf;
using brimsel::newError;
using signalservice::Envelope;
using signalservice::SyncMessage;

namespace {

// Returns nothing when the field is unset, so an unset field and one set to empty bytes reach the
// parsers differently.
std::optional<Bytes> bytesIf(bool has, const std::string& bytes) {
  if (!has) return std::nullopt;
  return brimsel::toBytes(bytes);
}

}  // namespace

// Dispatches on the content case. Cases that raise an event return what handleEvent returns. The
// others return true, except a failed blocked-state update, which returns false. Read markers are
// looked at only when the content case is none of those handled here.
bool Client::handleSyncMessage(const Context& ctx, const SyncMessage& msg, const Envelope& envelope) {
  switch (msg.content_case()) {
    case SyncMessage::kViewOnceOpen:
      return handleEvent(events::ViewOnceOpen{msg.viewonceopen()});

    case SyncMessage::kContacts: {
      ctx.logger().debug().msg("Recieved sync message contacts");
      const auto& contacts = msg.contacts();
      if (!contacts.has_blob()) return true;
      Bytes data;
      // A hook, when set, replaces the download. Otherwise the blob is fetched through its
      // attachment pointer.
      auto blob = Hooks.DownloadContactSync ? Hooks.DownloadContactSync(ctx, contacts.blob())
                                            : DownloadAttachmentWithPointer(ctx, *this, contacts.blob());
      // A failed download or parse is only logged. The stream then stays empty, nothing is stored,
      // and an empty contact list event is still raised.
      if (!blob) {
        ctx.logger().error().err(blob.error()).msg("Contacts Sync DownloadAttachment error");
      } else {
        data = std::move(*blob);
      }
      ContactDetailsStream stream;
      if (auto parsed = unmarshalContactDetailsMessages(data); !parsed) {
        ctx.logger().error().err(parsed.error()).msg("Contacts Sync unmarshalContactDetailsMessages error");
      } else {
        stream = std::move(*parsed);
      }
      ctx.logger().debug().kv("contact_count", stream.Contacts.size()).msg("Contacts Sync received contacts");
      std::vector<types::Recipient> stored;
      Error err = Store->DoContactTxn(ctx, [&](const Context& txCtx) -> Error {
        // The list is rebuilt from scratch each time the callback runs, so it holds only the
        // contacts of the last run.
        stored.clear();
        for (size_t i = 0; i < stream.Contacts.size(); ++i) {
          const auto& record = stream.Contacts[i];
          // A record needs either a string ACI or a 16-byte binary ACI. One with neither is
          // skipped, and the rest are still stored.
          if (record.aci().empty() && record.acibinary().size() != 16) {
            // The record itself is not logged: it carries the contact's name and number.
            ctx.logger().info().kv("index", i).msg("Signal Contact UUID is nil, skipping");
            continue;
          }
          auto r = Hooks.StoreContactDetailsAsContact
                       ? Hooks.StoreContactDetailsAsContact(txCtx, record, stream.Avatars[i])
                       : StoreContactDetailsAsContact(txCtx, record, stream.Avatars[i]);
          // One failing contact ends the callback with its error. The contacts are then not
          // reported, though the message still counts as handled.
          if (!r) return r.error();
          stored.push_back(std::move(*r));
        }
        return {};
      });
      if (err) {
        ctx.logger().error().err(err).msg("Error storing contacts");
        return true;
      }
      return handleEvent(events::ContactList{std::move(stored), false});
    }

    case SyncMessage::kFetchLatest: {
      const int32_t type = msg.fetchlatest().type();
      // Only a storage-manifest notice does any work: it queues a storage sync, through the hook
      // when one is set. Any other type is logged by name and ignored.
      if (type == SyncMessage::FetchLatest::STORAGE_MANIFEST) {
        ctx.logger().debug().msg("Received storage manifest fetch latest notice");
        Hooks.QueueStorageSync ? Hooks.QueueStorageSync(ctx) : QueueStorageSync(ctx);
      } else {
        ctx.logger().debug().kv("fetch_latest_type", signalpb::EnumText<SyncMessage::FetchLatest::Type>(type))
            .msg("Received unknown fetch latest notice");
      }
      return true;
    }

    case SyncMessage::kMessageRequestResponse: {
      const auto& answer = msg.messagerequestresponse();
      using MRR = SyncMessage::MessageRequestResponse;
      UUID thread;
      // An ACI that is absent or fails to parse leaves thread nil. That skips both recipient
      // updates, but the event is still raised.
      if (auto id = ParseStringOrBinaryUUID(answer.threadaci(), bytesIf(answer.has_threadacibinary(), answer.threadacibinary()))) {
        thread = *id;
      }
      const int32_t type = answer.type();
      if (type == MRR::ACCEPT && !thread.IsNil()) {
        // Accepting whitelists the contact and clears NeedsPNISignature. The callback reports
        // whether anything changed, for example false for a contact already whitelisted and not
        // flagged.
        auto r = Store->RecipientStore->LoadAndUpdateRecipient(ctx, thread, UUID{}, [](types::Recipient& rec) -> Result<bool> {
          const bool changed = rec.Whitelisted != std::optional<bool>(true) || rec.NeedsPNISignature;
          rec.Whitelisted = true;
          rec.NeedsPNISignature = false;
          return changed;
        });
        // A failure here is only logged, and the blocked update below still runs.
        if (!r) ctx.logger().error().err(r.error()).msg("Failed to clear needs_pni_signature flag after message request accept");
      }
      // Accept unblocks, and the three block types block. Any other type leaves Blocked alone.
      if ((type == MRR::ACCEPT || type == MRR::BLOCK || type == MRR::BLOCK_AND_DELETE || type == MRR::BLOCK_AND_SPAM) &&
          !thread.IsNil()) {
        const bool blocked = type != MRR::ACCEPT;
        auto r = Store->RecipientStore->LoadAndUpdateRecipient(ctx, thread, UUID{}, [blocked](types::Recipient& rec) -> Result<bool> {
          if (rec.Blocked == blocked) return false;
          rec.Blocked = blocked;
          return true;
        });
        if (!r) {
          ctx.logger().error().err(r.error()).msg("Failed to update blocked state from message request response");
          // Unlike the first update, a failure here returns false and raises no event.
          return false;
        }
      }
      events::MessageRequestResponse evt;
      evt.Timestamp = envelope.clienttimestamp();
      evt.ThreadACI = thread;
      // Only a group ID of exactly 32 bytes is passed on. Any other length leaves GroupID unset.
      if (answer.groupid().size() == 32) {
        std::array<uint8_t, 32> group{};
        std::copy(answer.groupid().begin(), answer.groupid().end(), group.begin());
        evt.GroupID = group;
      }
      evt.Type = static_cast<MRR::Type>(type);
      evt.Raw = answer;
      return handleEvent(evt);
    }

    case SyncMessage::kKeys: {
      const auto& keys = msg.keys();
      std::optional<Bytes> derivedKey;
      // An empty pool or a failed derivation gives no derived key, so the update below changes
      // nothing. A storage sync is still queued when the save succeeds.
      if (!keys.accountentropypool().empty()) {
        auto derived = sardeq::AccountEntropyPool(keys.accountentropypool()).DeriveSVRKey();
        if (!derived) {
          ctx.logger().error().err(derived.error()).msg("Failed to derive master key from account entropy pool");
        } else {
          derivedKey = Bytes(derived->begin(), derived->end());
        }
      } else {
        ctx.logger().debug().msg("No account entropy pool in sync message");
      }
      // The known key is read and the derived one set in one step, under the device's lock.
      const Error err = Store->Update(ctx, [&](store::DeviceData& d) {
        if (!derivedKey) return;
        // A derived key is stored only when the device has no key or an empty one. A different
        // stored key is kept, and only a warning is logged.
        if (!d.MasterKey || d.MasterKey->empty()) {
          d.MasterKey = std::move(*derivedKey);
          ctx.logger().debug().msg("Derived master key from account entropy pool (no master key in sync message)");
        } else if (*d.MasterKey == *derivedKey) {
          ctx.logger().debug().msg("Derived master key matches one in sync message");
        } else {
          ctx.logger().warn().msg("Derived master key doesn't match one in sync message");
        }
      });
      if (err) {
        ctx.logger().error().err(err).msg("Failed to save device after receiving master key");
      } else {
        ctx.logger().info().msg("Received master key");
        Hooks.QueueStorageSync ? Hooks.QueueStorageSync(ctx) : QueueStorageSync(ctx);
      }
      return true;
    }

    case SyncMessage::kDeleteForMe:
      return handleEvent(events::DeleteForMe{envelope.clienttimestamp(), msg.deleteforme()});

    case SyncMessage::kSent: {
      const auto& sent = msg.sent();
      // A transcript with neither a message nor an edit has nothing to replay.
      if (!sent.has_message() && !sent.has_editmessage()) return true;
      ServiceID destination;
      if (auto id = ParseStringOrBinaryServiceID(sent.destinationserviceid(),
                                                 bytesIf(sent.has_destinationserviceidbinary(), sent.destinationserviceidbinary()))) {
        destination = *id;
      } else if (!brimsel::is(id.error(), ErrBothInputsEmpty)) {
        ctx.logger().error().err(id.error()).msg("Sync message destination parse error");
      }
      // The number is attached by ACI or by PNI according to the destination's type, with the
      // other ID passed as nil. A failure is only logged.
      if (!sent.destinatione164().empty() && !destination.UUID.IsNil()) {
        const bool isACI = destination.Type == sardeq::ServiceIDType::ACI;
        auto r = Store->RecipientStore->UpdateRecipientE164(ctx, isACI ? destination.UUID : UUID{},
                                                            isACI ? UUID{} : destination.UUID, sent.destinatione164());
        if (!r) ctx.logger().error().err(r.error()).msg("Failed to update recipient E164 after receiving sync message");
      }
      // Each unidentified recipient may carry a PNI identity key. A destination that fails to
      // parse is logged with both raw forms and skipped.
      for (const auto& status : sent.unidentifiedstatus()) {
        auto id = ParseStringOrBinaryServiceID(status.destinationserviceid(),
                                               bytesIf(status.has_destinationserviceidbinary(), status.destinationserviceidbinary()));
        if (!id) {
          ctx.logger().error().err(id.error()).kv("raw_destination", status.destinationserviceid())
              .kv("raw_destination_binary", brimsel::hexEncode(brimsel::view(status.destinationserviceidbinary())))
              .msg("Failed to parse destination service ID of unidentified send");
          continue;
        }
        auto changed = saveSyncPNIIdentityKey(
            ctx, bytesIf(status.has_destinationpniidentitykey(), status.destinationpniidentitykey()), *id);
        if (!changed) {
          ctx.logger().error().err(changed.error()).msg("Failed to save PNI identity key from sync message");
        } else if (*changed) {
          ctx.logger().debug().kv("destination", id->String()).msg("Saved new PNI identity key from sync message");
        }
      }
      // A group message, plain or edited, needs no destination, so a nil destination ends handling
      // only for one-to-one transcripts.
      const bool group = (sent.has_message() && sent.message().has_groupv2()) ||
                         (sent.has_editmessage() && sent.editmessage().datamessage().has_groupv2());
      if (destination.UUID.IsNil() && !group) {
        ctx.logger().warn().msg("sync message sent destination is nil");
        return true;
      }
      // The account's own message: whatever the handler answers, the transcript counts as handled.
      if (sent.has_message()) {
        (void)incomingDataMessage(ctx, sent.message(), envelope.servertimestamp(), false, nullptr, Store->ACI,
                                  destination);
      } else {
        (void)incomingEditMessage(ctx, sent.editmessage(), envelope.servertimestamp(), false, Store->ACI, destination);
      }
      return true;
    }

    default:
      break;
  }
  // Reached only for content cases not handled above. All read entries become one ReadSelf event
  // stamped with the envelope's client time.
  if (msg.read_size() > 0) {
    events::ReadSelf evt;
    evt.Timestamp = envelope.clienttimestamp();
    evt.Messages.assign(msg.read().begin(), msg.read().end());
    return handleEvent(evt);
  }
  return true;
}

Result<bool> Client::saveSyncPNIIdentityKey(const Context& ctx, const std::optional<Bytes>& key,
                                            const ServiceID& destination) {
  // Nothing is saved, and false is returned, when no key came with the status or the destination
  // is not a PNI.
  if (!key || destination.Type != sardeq::ServiceIDType::PNI) return false;
  auto identity = sardeq::DeserializeIdentityKey(*key);
  if (!identity) {
    return std::unexpected(errorf(identity.error(), "failed to deserialize PNI identity key: {}", identity.error().message()));
  }
  auto replaced = Store->IdentityKeyStore->SaveIdentityKey(ctx, destination, *identity);
  if (!replaced) {
    return std::unexpected(errorf(replaced.error(), "failed to save PNI identity key: {}", replaced.error().message()));
  }
  // The flag from SaveIdentityKey is passed through. The caller logs a new key when it is true.
  return *replaced;
}

Error Client::handlePNISignatureMessage(const Context& ctx, const signalservice::PniSignatureMessage& msg,
                                        const ServiceID& sender) {
  // The sender must be an ACI, and the PNI field must be exactly 16 bytes, before any lookup.
  if (sender.Type != sardeq::ServiceIDType::ACI) return newError("PNI signature message sender is not an ACI");
  if (msg.pni().size() != 16) return newError("unexpected PNI length {} (expected 16)", msg.pni().size());
  auto pniUUID = UUID::FromBytes(brimsel::view(msg.pni()));
  if (!pniUUID) return pniUUID.error();
  const ServiceID pni = types::NewPNIServiceID(*pniUUID);

  // The outer result carries the lookup's error, and the inner optional says whether the store has
  // the key.
  auto pniIdentity = Store->IdentityKeyStore->GetIdentityKey(ctx, pni);
  if (!pniIdentity) {
    return errorf(pniIdentity.error(), "failed to get identity for PNI {}: {}", pniUUID->String(), pniIdentity.error().message());
  }
  // A PNI unknown to the store gets one prekey fetch, after which the second lookup expects its
  // identity key in the store. A key still missing after that is an error.
  if (!*pniIdentity) {
    ctx.logger().debug().kv("aci", sender.UUID.String()).kv("pni", pniUUID->String())
        .msg("Fetching PNI identity for signature verification as it wasn't found in store");
    Error err = Hooks.FetchAndProcessPreKey ? Hooks.FetchAndProcessPreKey(ctx, pni, 1) : FetchAndProcessPreKey(ctx, pni, 1);
    if (err) {
      return errorf(err, "failed to fetch prekey for PNI {} after identity wasn't found in store: {}", pniUUID->String(),
                    err.message());
    }
    pniIdentity = Store->IdentityKeyStore->GetIdentityKey(ctx, pni);
    if (!pniIdentity) {
      return errorf(pniIdentity.error(), "failed to get identity for PNI {} after fetching: {}", pniUUID->String(),
                    pniIdentity.error().message());
    }
    if (!*pniIdentity) return newError("identity not found for PNI {} even after fetching", pniUUID->String());
  }

  auto aciIdentity = Store->IdentityKeyStore->GetIdentityKey(ctx, sender);
  if (!aciIdentity) {
    return errorf(aciIdentity.error(), "failed to get identity for ACI {}: {}", sender.String(), aciIdentity.error().message());
  }
  // The sender's ACI key is never fetched: without it in the store, the message is rejected.
  if (!*aciIdentity) return newError("identity not found for ACI {}", sender.String());

  // The check runs on the PNI identity key, with the ACI identity key and the message's signature.
  // An error and a false result are reported separately.
  auto valid = (*pniIdentity)->VerifyAlternateIdentity(**aciIdentity, brimsel::view(msg.signature()));
  if (!valid) return errorf(valid.error(), "signature validation failed: {}", valid.error().message());
  if (!*valid) return newError("signature is invalid");

  ctx.logger().debug().kv("aci", sender.UUID.String()).kv("pni", pniUUID->String()).msg("Verified ACI-PNI mapping");
  // A failure to link ACI and PNI in the store is only logged. The ACIFound event is raised and
  // success returned either way.
  if (auto r = Store->RecipientStore->LoadAndUpdateRecipient(ctx, sender.UUID, *pniUUID, nullptr); !r) {
    ctx.logger().error().err(r.error()).msg("Failed to update aci/pni mapping in store");
  }
  (void)handleEvent(events::ACIFound{pni, sender});
  return {};
}

}  // namespace talvex
