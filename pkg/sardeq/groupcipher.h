// The group cipher: sender-key distribution messages and group encryption and decryption, through the
// sender-key store.
//
// A sender keeps, per distribution id, a sender-key state of its own and hands it to the members in a
// distribution message over their one-to-one sessions; members process it and can then decrypt the sender's
// group messages. Each operation takes the operation's context first and reaches the store through a callback
// context of its own: a failing store call fails the operation with the store's own error.
#pragma once

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "sardeq/address.h"
#include "sardeq/message.h"
#include "sardeq/senderkeyrecord.h"
#include "sardeq/senderkeystore.h"
#include "sardeq/uuid.h"

namespace sardeq {

// Describes our state for the distribution id, creating and storing a new one when none is stored.
brimsel::Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessage(const brimsel::Context& ctx,
                                                                              const Address& sender,
                                                                              const UUID& distributionID,
                                                                              SenderKeyStore& store);

// Stores the state the message describes as the sender's; GroupDecrypt can then read its group messages.
brimsel::Error ProcessSenderKeyDistributionMessage(const brimsel::Context& ctx,
                                                   const SenderKeyDistributionMessage& message, const Address& sender,
                                                   SenderKeyStore& store);

// A CiphertextMessage of type 7; our state is stored advanced. No state for the distribution id: code 80.
brimsel::Result<CiphertextMessage> GroupEncrypt(const brimsel::Context& ctx, brimsel::ByteView plaintext,
                                                const Address& sender, const UUID& distributionID,
                                                SenderKeyStore& store);

// The plaintext of a sender's group message. No state for it: code 80.
brimsel::Result<brimsel::Bytes> GroupDecrypt(const brimsel::Context& ctx, brimsel::ByteView message,
                                             const Address& sender, SenderKeyStore& store);

}  // namespace sardeq
