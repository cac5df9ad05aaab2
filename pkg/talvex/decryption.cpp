// Decryption of incoming envelopes: by envelope type, with the account's stores of the envelope's
// destination, each ciphertext at most once through the event buffer, and the sealed-sender outer
// layer with its certificate check.
#include <openssl/sha.h>

#include <ctime>

#include "sardeq/groupcipher.h"
#include "sardeq/sessioncipher.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/client.h"
#include "talvex/protobuf/schemas.h"
#include "talvex/web/transport.h"

namespace talvex {

using brimsel::errorf;
using brimsel::newError;
using brimsel::wrap;
using sardeq::CiphertextMessageType;

namespace {

// "2006-01-02 15:04:05.000 +0100" in local time.
std::string localTimeText(int64_t unixMs) {
  // Seconds come from truncating division. A negative remainder, which only happens before 1970,
  // prints as .000.
  const time_t secs = static_cast<time_t>(unixMs / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  char zone[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  return fmt::format("{}.{:03d} {}", buf, static_cast<int>(unixMs % 1000 < 0 ? 0 : unixMs % 1000), zone);
}

Error decodeContent(ByteView plaintext, signalservice::Content& out) {
  return signalpb::Decode(out, std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
}

// The padding removed, the content decoded.
Result<signalservice::Content> unpaddedContent(ByteView plaintext, std::string_view decodeFailure) {
  // Removes the ISO 7816 padding, then decodes the rest as a Content message.
  auto unpadded = stripPadding(plaintext);
  if (!unpadded) return std::unexpected(wrap("failed to strip padding", unpadded.error()));
  signalservice::Content content;
  if (auto e = decodeContent(*unpadded, content)) return std::unexpected(wrap(decodeFailure, e));
  return content;
}

}  // namespace

// Turns a plaintext from bufferedDecryptTxn into a DecryptionResult with a copy of the sender.
// hash is the buffer row the plaintext came from.
Result<DecryptionResult> Client::decodeBuffered(const Context& ctx, ByteView plaintext,
                                                const store::CiphertextHash& hash, const sardeq::Address& sender,
                                                std::string_view decodeFailure) {
  auto content = unpaddedContent(plaintext, decodeFailure);
  if (!content) {
    // Kept, it would stay on disk for good: the janitor only removes handled rows.
    if (auto err = Store->EventBuffer->ClearBufferedEventPlaintext(ctx, hash)) {
      ctx.logger().error().err(err).msg("Failed to clear buffered event plaintext");
    } else {
      ctx.logger().warn().err(content.error()).kv("ciphertext_hash", brimsel::hexEncode(hash))
          .msg("Cleared buffered event plaintext that does not decode");
    }
    return std::unexpected(content.error());
  }
  DecryptionResult result;
  result.Content = std::move(*content);
  result.SenderAddress = std::make_shared<sardeq::Address>(TRY(sender.Clone()));
  result.CiphertextHash = hash;
  return result;
}

// Scans back from the end over zero bytes to the 0x80 marker and returns everything before it. For
// example, [41 42 80 00 00] gives [41 42]. Any other last non-zero byte is an error, as is an
// empty or all-zero input.
Result<ByteView> stripPadding(ByteView padded) {
  for (size_t i = padded.size(); i > 0; --i) {
    const uint8_t b = padded[i - 1];
    if (b == 0) continue;
    if (b == 0x80) return padded.first(i - 1);
    return std::unexpected(newError("invalid ISO7816 padding"));
  }
  return std::unexpected(newError("invalid ISO7816 padding (length {})", padded.size()));
}

// Decrypts a ciphertext at most once per buffer row, keyed by its SHA-256. The hash is written to
// the out-parameter hash for the caller's later clean-up. A row with plaintext returns that
// plaintext without decrypting again. A row without plaintext is reported as already processed.
Result<Bytes> Client::bufferedDecryptTxn(const Context& ctx, ByteView ciphertext, uint64_t serverTimestamp,
                                         const std::function<Result<Bytes>(const Context&)>& decrypt,
                                         store::CiphertextHash& hash) {
  SHA256(ciphertext.data(), ciphertext.size(), hash.data());
  const std::string hashHex = brimsel::hexEncode(hash);
  auto buffered = Store->EventBuffer->GetBufferedEvent(ctx, hash);
  if (!buffered) return std::unexpected(wrap("failed to get buffered event", buffered.error()));
  if (*buffered) {
    const auto& row = **buffered;
    const std::string inserted = localTimeText(row.InsertTimestamp);
    if (row.Plaintext) {
      ctx.logger().debug().kv("ciphertext_hash", hashHex).kv("insertion_time", inserted)
          .msg("Returning previously decrypted plaintext");
      return *row.Plaintext;
    }
    ctx.logger().debug().kv("ciphertext_hash", hashHex).kv("insertion_time", inserted)
        .msg("Returning event already processed error");
    return std::unexpected(brimsel::Error::sentinel(
        ErrEventAlreadyProcessed, fmt::format("{} at {}", ErrEventAlreadyProcessed.text, inserted)));
  }
  Bytes plaintext;
  // The decryption and the buffered plaintext are written in one decryption transaction. Either
  // both the session state change and the saved plaintext commit, or neither does. A failed save
  // therefore cannot leave a spent message key with no stored result.
  Error err = Store->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
    auto pt = decrypt(tx);
    if (!pt) return pt.error();
    plaintext = std::move(*pt);
    if (auto e = Store->EventBuffer->PutBufferedEvent(tx, hash, plaintext, serverTimestamp)) {
      return wrap("failed to save decrypted event to buffer", e);
    }
    return {};
  });
  if (err) return std::unexpected(err);
  ctx.logger().trace().kv("ciphertext_hash", hashHex).msg("Successfully decrypted and saved event");
  return plaintext;
}

// Decrypts a prekey message with the prekey, session and identity stores of the destination
// service ID. The local address pairs the destination with this client's device ID.
Result<DecryptionResult> Client::prekeyDecrypt(const Context& ctx, const sardeq::Address& sender, ByteView ciphertext,
                                               uint64_t serverTimestamp, const ServiceID& destination) {
  auto msg = sardeq::DeserializePreKeyMessage(ciphertext);
  if (!msg) return std::unexpected(wrap("failed to deserialize prekey message", msg.error()));
  // A successful deserialization that holds no native object is still treated as a failure.
  if (!msg->Owns()) return std::unexpected(newError("deserializing prekey message returned nil"));
  auto preKeys = Store->PreKeyStore(destination);
  if (!preKeys) return std::unexpected(newError("no prekey store found for {}", destination.String()));
  auto sessions = Store->SessionStore(destination);
  if (!sessions) return std::unexpected(newError("no session store found for {}", destination.String()));
  auto identities = Store->IdentityStore(destination);
  if (!identities) return std::unexpected(newError("no identity store found for {}", destination.String()));
  auto local = destination.Address(static_cast<uint64_t>(Store->DeviceID));
  if (!local) return std::unexpected(wrap("failed to get own/destination address", local.error()));
  store::CiphertextHash hash{};
  auto plaintext = bufferedDecryptTxn(ctx, ciphertext, serverTimestamp, [&](const Context& tx) {
    // The one prekey store is passed for all three of DecryptPreKey's key-store parameters.
    return sardeq::DecryptPreKey(tx, *msg, sender, *local, *sessions, *identities, *preKeys, *preKeys, *preKeys);
  }, hash);
  if (!plaintext) return std::unexpected(wrap("failed to decrypt prekey message", plaintext.error()));
  return decodeBuffered(ctx, *plaintext, hash, sender, "failed to unmarshal decrypted prekey message");
}

Result<DecryptionResult> Client::decryptCiphertextEnvelope(const Context& ctx, const sardeq::Address& sender,
                                                           ByteView ciphertext, uint64_t serverTimestamp,
                                                           const ServiceID& destination) {
  // Deserialization is logged at error level here as well as returned, unlike the store lookups
  // below.
  auto msg = sardeq::DeserializeMessage(ciphertext);
  if (!msg) {
    ctx.logger().error().err(msg.error()).msg("Failed to deserialize ciphertext message");
    return std::unexpected(wrap("failed to deserialize message", msg.error()));
  }
  auto sessions = Store->SessionStore(destination);
  if (!sessions) return std::unexpected(newError("no session store for destination service ID {}", destination.String()));
  auto identities = Store->IdentityStore(destination);
  if (!identities) return std::unexpected(newError("no identity store for destination service ID {}", destination.String()));
  auto local = destination.Address(static_cast<uint64_t>(Store->DeviceID));
  if (!local) return std::unexpected(wrap("failed to get own address", local.error()));
  store::CiphertextHash hash{};
  auto plaintext = bufferedDecryptTxn(ctx, ciphertext, serverTimestamp, [&](const Context& tx) {
    return sardeq::Decrypt(tx, *msg, sender, *local, *sessions, *identities);
  }, hash);
  if (!plaintext) return std::unexpected(wrap("failed to decrypt ciphertext message", plaintext.error()));
  return decodeBuffered(ctx, *plaintext, hash, sender, "failed to unmarshal decrypted message");
}

// Sender-key messages use the single shared sender-key store, whatever the destination.
Result<DecryptionResult> Client::decryptSenderKeyMessage(const Context& ctx, const sardeq::Address& sender,
                                                         ByteView ciphertext, uint64_t serverTimestamp) {
  store::CiphertextHash hash{};
  auto plaintext = bufferedDecryptTxn(ctx, ciphertext, serverTimestamp, [&](const Context& tx) {
    return sardeq::GroupDecrypt(tx, ciphertext, sender, *Store->SenderKeyStore);
  }, hash);
  if (!plaintext) return std::unexpected(wrap("failed to decrypt sender key message", plaintext.error()));
  return decodeBuffered(ctx, *plaintext, hash, sender, "failed to unmarshal decrypted sender key message");
}

// Dispatches on envelope type and never throws an error upward: each failure is reported in
// result.Err.
DecryptionResult Client::decryptEnvelope(const Context& ctx, const signalservice::Envelope& envelope,
                                         const ServiceID& source, const ServiceID& destination) {
  DecryptionResult result;
  if (destination.UUID.IsNil()) {
    result.Err = newError("envelope missing destination service ID");
    return result;
  }
  const uint64_t serverTimestamp = envelope.servertimestamp();
  const ByteView content = brimsel::view(envelope.content());
  // Built only for the envelope types that carry a source device.
  auto senderAddress = [&]() -> Result<sardeq::Address> {
    auto a = source.Address(envelope.sourcedeviceid());
    if (!a) return std::unexpected(newError("failed to wrap address: {}", a.error().message()));
    return a;
  };
  switch (envelope.type()) {
    case signalservice::Envelope::UNKNOWN:
      result.Err = newError("unknown envelope type");
      return result;
    case signalservice::Envelope::DOUBLE_RATCHET:
    case signalservice::Envelope::PREKEY_MESSAGE: {
      auto sender = senderAddress();
      if (!sender) {
        result.Err = sender.error();
        return result;
      }
      const bool prekey = envelope.type() == signalservice::Envelope::PREKEY_MESSAGE;
      auto r = prekey ? prekeyDecrypt(ctx, *sender, content, serverTimestamp, destination)
                      : decryptCiphertextEnvelope(ctx, *sender, content, serverTimestamp, destination);
      if (r) return std::move(*r);
      result.Err = errorf(r.error(), "failed to decrypt {} envelope: {}", prekey ? "prekey bundle" : "ciphertext",
                          r.error().message());
      // A failed double-ratchet or prekey decryption is marked retriable. It keeps the raw
      // ciphertext, its message type and the sender, so the caller has the failed message in hand.
      result.Retriable = true;
      result.Ciphertext = Bytes(content.begin(), content.end());
      result.CiphertextType = static_cast<uint8_t>(prekey ? CiphertextMessageType::PreKey : CiphertextMessageType::Whisper);
      result.SenderAddress = std::make_shared<sardeq::Address>(std::move(*sender));
      return result;
    }
    case signalservice::Envelope::UNIDENTIFIED_SENDER:
      if (auto err = decryptUnidentifiedSenderEnvelope(ctx, envelope, destination, result)) {
        result.Err = wrap("failed to decrypt unidentified sender envelope", err);
      }
      return result;
    // The unpadded bytes are stored, unparsed, as the content's decryption-error message, and
    // flagged as unencrypted.
    case signalservice::Envelope::PLAINTEXT_CONTENT: {
      auto sender = senderAddress();
      if (!sender) {
        result.Err = sender.error();
        return result;
      }
      auto stripped = stripPadding(content);
      if (!stripped) {
        result.Err = wrap("failed to strip padding", stripped.error());
        return result;
      }
      result.Content.emplace();
      result.Content->set_decryptionerrormessage(std::string(stripped->begin(), stripped->end()));
      result.Unencrypted = true;
      result.SenderAddress = std::make_shared<sardeq::Address>(std::move(*sender));
      return result;
    }
    default:
      result.Err = newError("unrecognized envelope type {}", envelope.type());
      return result;
  }
}

// Built on the first call only, from the transport's sealed-sender roots encoded as base64. When
// no transport is available then, the roots are built from an empty list, and call_once keeps that
// set for every later call on this Client.
sardeq::TrustRoots& Client::trustRoots() {
  std::call_once(rootsOnce_, [this] {
    std::vector<std::string> encoded;
    if (auto t = transport(); t && *t) {
      for (const auto& root : (*t)->settings().sealedSenderTrustRoots) encoded.push_back(brimsel::base64Encode(root));
    }
    roots_ = std::make_unique<sardeq::TrustRoots>(std::move(encoded));
  });
  return *roots_;
}

Error Client::decryptUnidentifiedSenderEnvelope(const Context& parent, const signalservice::Envelope& envelope,
                                                const ServiceID& destination, DecryptionResult& result) {
  // Only envelopes addressed to the account's ACI are opened. Any other destination is refused
  // before decryption.
  if (destination != Store->ACIServiceID()) {
    parent.logger().warn().kv("destination_service_id", destination.String())
        .msg("Received UNIDENTIFIED_SENDER envelope for non-ACI destination");
    return newError("received unidentified sender envelope for non-ACI destination");
  }
  // Opens the outer sealed-sender layer with the ACI identity store. This yields the sender
  // certificate, message type, content hint, group ID and inner ciphertext.
  auto usmc = sardeq::SealedSenderDecryptToUSMC(parent, brimsel::view(envelope.content()), *Store->ACIIdentityStore);
  if (!usmc) return wrap("failed to decrypt to USMC", usmc.error());
  if (!usmc->Owns()) return newError("decrypting to USMC returned nil");
  auto cert = usmc->GetSenderCertificate();
  if (!cert) return wrap("failed to get sender certificate", cert.error());
  // At the time the service received the message; now when it gave none (never at time 0).
  const uint64_t validationTime = envelope.servertimestamp() != 0 ? envelope.servertimestamp()
                                                                  : static_cast<uint64_t>(clock().unixMillis());
  auto valid = cert->Validate(trustRoots(), validationTime);
  if (!valid) return wrap("failed to validate sender certificate", valid.error());
  // Validate separates failure to check (an error) from a certificate that checked out invalid
  // (false). Both stop here.
  if (!*valid) return newError("sender certificate is not valid");
  auto type = usmc->GetMessageType();
  if (!type) return wrap("failed to get message type", type.error());
  auto hint = usmc->GetContentHint();
  if (!hint) return wrap("failed to get content hint", hint.error());
  auto groupID = usmc->GetGroupID();
  if (!groupID) return wrap("failed to get group ID", groupID.error());
  result.GroupID = *groupID;
  result.ContentHint = *hint;
  auto senderUUID = cert->GetSenderUUID();
  if (!senderUUID) return wrap("failed to get sender UUID", senderUUID.error());
  auto senderDevice = cert->GetDeviceID();
  if (!senderDevice) return wrap("failed to get sender device ID", senderDevice.error());
  // A message from this very device, with the same ACI and device ID, is rejected. Other devices
  // of the same account pass.
  if (*senderUUID == Store->ACI && *senderDevice == static_cast<uint32_t>(Store->DeviceID)) {
    return newError("received unidentified sender envelope from self");
  }
  auto senderAddress = types::NewACIServiceID(*senderUUID).Address(*senderDevice);
  if (!senderAddress) return wrap("failed to create sender address", senderAddress.error());
  result.SenderAddress = std::make_shared<sardeq::Address>(std::move(*senderAddress));
  auto e164 = cert->GetSenderE164();
  if (!e164) return wrap("failed to get sender E164", e164.error());
  auto contents = usmc->GetContents();
  if (!contents) return wrap("failed to get USMC contents", contents.error());
  result.Ciphertext = *contents;
  result.CiphertextType = static_cast<uint8_t>(*type);

  // A message without a group logs an empty group ID.
  const std::string groupText = *groupID ? brimsel::base64Encode(**groupID) : std::string();
  // The phone number is not logged: it is the sender's, and the sender chose to stay hidden.
  const Context ctx = parent.withLogger(parent.logger()
                                            .with("sender_uuid", senderUUID->String())
                                            .with("group_id", groupText)
                                            .with("sender_device_id", *senderDevice)
                                            .with("sealed_sender_type", static_cast<int>(*type)));
  ctx.logger().trace().msg("Received SealedSender message");
  if (!e164->empty()) {
    Error err;
    // When a hook is set it replaces the recipient-store update entirely. Either failure is only
    // logged and does not stop decryption.
    if (Hooks.UpdateRecipientE164) {
      err = Hooks.UpdateRecipientE164(ctx, *senderUUID, UUID{}, *e164);
    } else if (auto r = Store->RecipientStore->UpdateRecipientE164(ctx, *senderUUID, UUID{}, *e164); !r) {
      err = r.error();
    }
    if (err) ctx.logger().warn().err(err).msg("Failed to update sender E164 in recipient store");
  }

  // A placeholder: every case below either assigns inner or returns.
  Result<DecryptionResult> inner = std::unexpected(Error());
  switch (*type) {
    case CiphertextMessageType::Whisper:
      inner = decryptCiphertextEnvelope(ctx, *result.SenderAddress, result.Ciphertext, envelope.servertimestamp(), destination);
      break;
    case CiphertextMessageType::PreKey:
      inner = prekeyDecrypt(ctx, *result.SenderAddress, result.Ciphertext, envelope.servertimestamp(), destination);
      break;
    case CiphertextMessageType::SenderKey:
      inner = decryptSenderKeyMessage(ctx, *result.SenderAddress, result.Ciphertext, envelope.servertimestamp());
      break;
    // Like a PLAINTEXT_CONTENT envelope, the unpadded bytes become the decryption-error message
    // without parsing.
    case CiphertextMessageType::Plaintext: {
      result.Unencrypted = true;
      result.Content.emplace();
      auto stripped = stripPadding(result.Ciphertext);
      if (!stripped) return wrap("failed to strip padding", stripped.error());
      result.Content->set_decryptionerrormessage(std::string(stripped->begin(), stripped->end()));
      return {};
    }
    default:
      return newError("unsupported sealed sender message type {}", static_cast<int>(*type));
  }
  if (!inner) {
    // An inner failure is retriable only when the sender marked the content resendable. result
    // already holds the sender, ciphertext and type from the outer layer.
    result.Retriable = result.ContentHint == sardeq::UnidentifiedSenderMessageContentHint::Resendable;
    return inner.error();
  }
  // The inner result replaces everything set so far. Only the group ID, which the inner decryptors
  // do not fill in, is carried over.
  const auto group = result.GroupID;
  result = std::move(*inner);
  result.GroupID = group;
  return {};
}

}  // namespace talvex
