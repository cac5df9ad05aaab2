// Sender-key records (the stored sender-key state of one sender for one distribution id) and the
// distribution messages that hand a sender's state to the members of a group.
#pragma once

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"

namespace sardeq {

class Address;
class SenderKeyStore;

class SenderKeyRecord : public Handle<SignalSenderKeyRecord, signal_sender_key_record_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<SenderKeyRecord> Clone() const;
  // The bytes the store keeps.
  brimsel::Result<brimsel::Bytes> Serialize() const;
};

brimsel::Result<SenderKeyRecord> DeserializeSenderKeyRecord(brimsel::ByteView data);
// Owns a record the library handed over (the store callback of a record to keep).
inline SenderKeyRecord wrapSenderKeyRecord(SignalSenderKeyRecord* p) { return SenderKeyRecord(p); }

class SenderKeyDistributionMessage
    : public Handle<SignalSenderKeyDistributionMessage, signal_sender_key_distribution_message_destroy> {
 public:
  using Handle::Handle;

  // The bytes that go into the content field carrying a sender-key distribution message.
  brimsel::Result<brimsel::Bytes> Serialize() const;
  // The same as ProcessSenderKeyDistributionMessage of this message.
  brimsel::Error Process(const brimsel::Context& ctx, const Address& sender, SenderKeyStore& store) const;
};

brimsel::Result<SenderKeyDistributionMessage> DeserializeSenderKeyDistributionMessage(brimsel::ByteView data);

}  // namespace sardeq
