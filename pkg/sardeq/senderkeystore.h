// The sender-key store the library calls during the group cipher: records kept by sender address and
// distribution id.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/address.h"
#include "sardeq/senderkeyrecord.h"
#include "sardeq/uuid.h"

namespace sardeq {

class CallbackContext;

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  // The record of that sender and distribution id, or none; a fresh object (it is handed to the library).
  virtual brimsel::Result<std::optional<SenderKeyRecord>> LoadSenderKey(const brimsel::Context& ctx,
                                                                        const Address& sender,
                                                                        const UUID& distributionID) = 0;
  virtual brimsel::Error StoreSenderKey(const brimsel::Context& ctx, const Address& sender, const UUID& distributionID,
                                        const SenderKeyRecord& record) = 0;
};

// The callback table of `store` for one operation: registered in the operation's CallbackContext, whose
// handle is the table's context word, until the CallbackContext goes away.
SignalSenderKeyStore wrapSenderKeyStore(CallbackContext& cb, SenderKeyStore& store);

}  // namespace sardeq
