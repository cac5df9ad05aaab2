// Sealed sender: the sender of a message hidden from the service. The sender wraps its encrypted message and
// the sender certificate the service issued to it in an UnidentifiedSenderMessageContent and seals it for one
// device or for many at once; the recipient opens the outer layer with its identity key, validates the
// certificate against the trust roots, and decrypts the inner message by its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/address.h"
#include "sardeq/fixedarray.h"
#include "sardeq/handle.h"
#include "sardeq/identitykeystore.h"
#include "sardeq/message.h"
#include "sardeq/sendercertificate.h"
#include "sardeq/sessionrecord.h"

namespace sardeq {

// What the recipient may do when the inner message cannot be decrypted.
enum class UnidentifiedSenderMessageContentHint : uint32_t {
  Default = 0,
  Resendable = 1,  // ask the sender for the message again
  Implicit = 2,    // nothing to show (typing notices, receipts)
};
// "Default", "Resendable", "Implicit", or "Unknown(%d)".
std::string String(UnidentifiedSenderMessageContentHint hint);

class UnidentifiedSenderMessageContent
    : public Handle<SignalUnidentifiedSenderMessageContent, signal_unidentified_sender_message_content_destroy> {
 public:
  using Handle::Handle;

  // The inner message's bytes.
  brimsel::Result<brimsel::Bytes> GetContents() const;
  brimsel::Result<CiphertextMessageType> GetMessageType() const;
  brimsel::Result<UnidentifiedSenderMessageContentHint> GetContentHint() const;
  brimsel::Result<SenderCertificate> GetSenderCertificate() const;
  // None when the content names no group; a length other than 0 or 32 is the error
  // "unexpected group ID length: %d".
  brimsel::Result<std::optional<GroupIdentifier>> GetGroupID() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
};

brimsel::Result<UnidentifiedSenderMessageContent> NewUnidentifiedSenderMessageContent(
    const CiphertextMessage& message, const SenderCertificate& senderCertificate,
    UnidentifiedSenderMessageContentHint contentHint, const std::optional<GroupIdentifier>& groupID);

// Seals the content for one device: the bytes to send as that device's envelope content (unidentified sender).
brimsel::Result<brimsel::Bytes> SealedSenderEncrypt(const brimsel::Context& ctx,
                                                    const UnidentifiedSenderMessageContent& content,
                                                    const Address& to, IdentityKeyStore& identityStore);

// Seals the content once for every listed device (each entry's Address and current session Record): one
// multi-recipient message for the service, which hands each device its own sealed message. A device without a
// current session fails with code 80.
brimsel::Result<brimsel::Bytes> SealedSenderMultiRecipientEncrypt(const brimsel::Context& ctx,
                                                                  const UnidentifiedSenderMessageContent& content,
                                                                  const std::vector<SessionAddressTuple>& recipients,
                                                                  IdentityKeyStore& identityStore);

// Opens the outer layer with the own identity key. The sender certificate is not validated here: the caller
// validates it against its trust roots with the envelope's server timestamp.
brimsel::Result<UnidentifiedSenderMessageContent> SealedSenderDecryptToUSMC(const brimsel::Context& ctx,
                                                                            brimsel::ByteView ciphertext,
                                                                            IdentityKeyStore& identityStore);

}  // namespace sardeq
