/*
 * Wraps sealed-sender content and the sealed-sender ciphers. Content is built from a
 * CiphertextMessage, a sender certificate, a hint and an optional group, and read back through
 * accessors. Each cipher function makes a CallbackContext from the caller's context and registers
 * the identity store with it. That context and the wrapped store have to stay alive while the
 * library runs the native call, which may call back into the store. The returned buffer or handle
 * is then copied or adopted.
 */
#include "sardeq/sealedsender.h"

#include <algorithm>

#include <fmt/format.h>

#include "sardeq/buffer.h"
#include "sardeq/calls.h"
#include "sardeq/storeutil.h"

namespace sardeq {

using brimsel::Bytes;
using brimsel::Result;
using detail::Native;

std::string String(UnidentifiedSenderMessageContentHint hint) {
  switch (hint) {
    case UnidentifiedSenderMessageContentHint::Default:
      return "Default";
    case UnidentifiedSenderMessageContentHint::Resendable:
      return "Resendable";
    case UnidentifiedSenderMessageContentHint::Implicit:
      return "Implicit";
  }
  // A hint outside the three named members is formatted with its number, so a raw value of 5 gives
  // "Unknown(5)".
  return fmt::format("Unknown({})", static_cast<uint32_t>(hint));
}

Result<UnidentifiedSenderMessageContent> NewUnidentifiedSenderMessageContent(
    const CiphertextMessage& message, const SenderCertificate& senderCertificate,
    UnidentifiedSenderMessageContentHint contentHint, const std::optional<GroupIdentifier>& groupID) {
  // No group ID is passed as an empty view, and an empty buffer is also what GetGroupID reads back
  // as none.
  const brimsel::ByteView group = groupID ? brimsel::ByteView(*groupID) : brimsel::ByteView();
  return detail::callHandle<UnidentifiedSenderMessageContent>([&](auto* out) {
    return signal_unidentified_sender_message_content_new(out, Native::get(message), Native::get(senderCertificate),
                                                          static_cast<uint32_t>(contentHint), BytesToBuffer(group));
  });
}

Result<Bytes> UnidentifiedSenderMessageContent::GetContents() const {
  return detail::callBytes([&](auto* out) { return signal_unidentified_sender_message_content_get_contents(out, ptr()); });
}

Result<CiphertextMessageType> UnidentifiedSenderMessageContent::GetMessageType() const {
  auto t = detail::callValue<uint8_t>(
      [&](auto* out) { return signal_unidentified_sender_message_content_get_msg_type(out, ptr()); });
  if (!t) return std::unexpected(t.error());
  return static_cast<CiphertextMessageType>(*t);
}

Result<UnidentifiedSenderMessageContentHint> UnidentifiedSenderMessageContent::GetContentHint() const {
  auto h = detail::callValue<uint32_t>(
      [&](auto* out) { return signal_unidentified_sender_message_content_get_content_hint(out, ptr()); });
  if (!h) return std::unexpected(h.error());
  return static_cast<UnidentifiedSenderMessageContentHint>(*h);
}

Result<SenderCertificate> UnidentifiedSenderMessageContent::GetSenderCertificate() const {
  return detail::callHandle<SenderCertificate>(
      [&](auto* out) { return signal_unidentified_sender_message_content_get_sender_cert(out, ptr()); });
}

Result<std::optional<GroupIdentifier>> UnidentifiedSenderMessageContent::GetGroupID() const {
  // Group IDs come back as bytes of any length and are checked against GroupIdentifier's fixed
  // size before being copied.
  auto b = detail::callBytes([&](auto* out) { return signal_unidentified_sender_message_content_get_group_id(out, ptr()); });
  if (!b) return std::unexpected(b.error());
  // An empty buffer means the content belongs to no group.
  if (b->empty()) return std::optional<GroupIdentifier>();
  // Any other length, for example 5 bytes, is an error that reports 5.
  if (b->size() != GroupIdentifier().size())
    return std::unexpected(brimsel::newError("unexpected group ID length: {}", b->size()));
  GroupIdentifier id{};
  std::copy(b->begin(), b->end(), id.begin());
  return std::optional<GroupIdentifier>(id);
}

Result<Bytes> UnidentifiedSenderMessageContent::Serialize() const {
  return detail::callBytes([&](auto* out) { return signal_unidentified_sender_message_content_serialize(out, ptr()); });
}

Result<Bytes> SealedSenderEncrypt(const brimsel::Context& ctx, const UnidentifiedSenderMessageContent& content,
                                  const Address& to, IdentityKeyStore& identityStore) {
  // The CallbackContext lives until this function returns, so the store stays reachable for the
  // whole native encrypt call.
  CallbackContext cb(ctx);
  const SignalIdentityKeyStore identities = cb.wrapIdentityKeyStore(identityStore);
  SignalOwnedBuffer out{};
  // The status goes through the callback context's wrapError rather than the free function, so
  // errors are converted through the context that ran the store callbacks.
  if (auto err = cb.wrapError(
          signal_sealed_session_cipher_encrypt(&out, Native::get(to), Native::get(content), &identities)))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

Result<Bytes> SealedSenderMultiRecipientEncrypt(const brimsel::Context& ctx,
                                                const UnidentifiedSenderMessageContent& content,
                                                const std::vector<SessionAddressTuple>& recipients,
                                                IdentityKeyStore& identityStore) {
  // The two arrays are filled in parallel, so index i of each belongs to recipients[i]. The
  // pointers are borrowed from recipients, which has to outlive the call.
  std::vector<const SignalProtocolAddress*> addresses;
  std::vector<const SignalSessionRecord*> records;
  addresses.reserve(recipients.size());
  records.reserve(recipients.size());
  for (const auto& r : recipients) {
    addresses.push_back(Native::get(r.Address));
    records.push_back(Native::get(r.Record));
  }
  CallbackContext cb(ctx);
  const SignalIdentityKeyStore identities = cb.wrapIdentityKeyStore(identityStore);
  SignalOwnedBuffer out{};
  // No excluded recipients: every member the message is for is listed with its devices.
  if (auto err = cb.wrapError(signal_sealed_sender_multi_recipient_encrypt(
          &out, addresses.data(), addresses.size(), records.data(), records.size(), SignalBorrowedBuffer{nullptr, 0},
          Native::get(content), &identities)))
    return std::unexpected(err);
  // The output is the single multi-recipient payload, copied out of the library's buffer.
  return CopySignalOwnedBufferToBytes(out);
}

Result<UnidentifiedSenderMessageContent> SealedSenderDecryptToUSMC(const brimsel::Context& ctx,
                                                                   brimsel::ByteView ciphertext,
                                                                   IdentityKeyStore& identityStore) {
  CallbackContext cb(ctx);
  const SignalIdentityKeyStore identities = cb.wrapIdentityKeyStore(identityStore);
  // The decrypted content pointer is adopted below only if the call succeeded. On failure it is
  // left null and not wrapped.
  SignalUnidentifiedSenderMessageContent* out = nullptr;
  if (auto err = cb.wrapError(signal_sealed_session_cipher_decrypt_to_usmc(&out, BytesToBuffer(ciphertext), &identities)))
    return std::unexpected(err);
  return UnidentifiedSenderMessageContent(out);
}

}  // namespace sardeq
