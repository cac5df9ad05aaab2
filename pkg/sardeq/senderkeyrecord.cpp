/*
 * Thin wrappers over the native sender-key record and distribution-message calls. Each
 * deserializer passes the bytes through BytesToBuffer to a native constructor and wraps the handle
 * it returns. Clone and Serialize act on the held pointer, and the detail helpers turn each native
 * status into a Result.
 */
#include "sardeq/senderkeyrecord.h"

#include "sardeq/buffer.h"
#include "sardeq/calls.h"

namespace sardeq {

using brimsel::Bytes;
using brimsel::Result;

Result<SenderKeyRecord> DeserializeSenderKeyRecord(brimsel::ByteView data) {
  return detail::callHandle<SenderKeyRecord>(
      [&](auto* out) { return signal_sender_key_record_deserialize(out, BytesToBuffer(data)); });
}

Result<SenderKeyRecord> SenderKeyRecord::Clone() const {
  return detail::callHandle<SenderKeyRecord>([&](auto* out) { return signal_sender_key_record_clone(out, ptr()); });
}

Result<Bytes> SenderKeyRecord::Serialize() const {
  return detail::callBytes([&](auto* out) { return signal_sender_key_record_serialize(out, ptr()); });
}

Result<SenderKeyDistributionMessage> DeserializeSenderKeyDistributionMessage(brimsel::ByteView data) {
  return detail::callHandle<SenderKeyDistributionMessage>(
      [&](auto* out) { return signal_sender_key_distribution_message_deserialize(out, BytesToBuffer(data)); });
}

Result<Bytes> SenderKeyDistributionMessage::Serialize() const {
  return detail::callBytes([&](auto* out) { return signal_sender_key_distribution_message_serialize(out, ptr()); });
}

}  // namespace sardeq
