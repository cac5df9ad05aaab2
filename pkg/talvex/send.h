// Sending to one account: the messages body of "PUT /v1/messages/{id}", the padding of every
// outgoing content, and the ring of recently sent contents that answers retry requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/types/ids.h"

namespace talvex {

// One ciphertext for one device of the recipient.
struct MyMessage {
  int Type = 0;  // the envelope type: 1, 3, 6 or 8 (0 for anything else)
  uint32_t DestinationDeviceID = 0;
  uint32_t DestinationRegistrationID = 0;
  std::string Content;  // standard base64 of the ciphertext
};

// The body of one send, with its keys in the service's order.
struct MyMessages {
  uint64_t Timestamp = 0;
  bool Online = false;
  bool Urgent = false;
  std::vector<MyMessage> Messages;
};
std::string EncodeMyMessages(const MyMessages& m);

// The padding of every outgoing content: version 2 leaves the bytes as they are; version 3 and
// later append 0x80 and zero bytes up to the next multiple of 160 above the length.
brimsel::Result<brimsel::Bytes> addPadding(uint32_t version, brimsel::ByteView msg);

// The timestamp of a new message: wall-clock milliseconds.
uint64_t currentMessageTimestamp();

// The answer of the service to a one-recipient send refused with 409 or 410.
struct SingleRecipient409410Response {
  std::optional<std::vector<uint32_t>> MissingDevices;
  std::optional<std::vector<uint32_t>> ExtraDevices;
  std::optional<std::vector<uint32_t>> StaleDevices;
};
void from_json(const nlohmann::json& j, SingleRecipient409410Response& r);

// Standard base64 whose trailing "=" padding may be missing.
brimsel::Result<brimsel::Bytes> addBase64PaddingAndDecode(std::string_view text);

// A sync message wrapped in a content, with 1 to 511 random bytes of padding of its own.
signalservice::Content WrapSyncMessage(signalservice::SyncMessage msg);
// The transcript wrapped in a sync message; a view-once message is copied without attachments.
signalservice::Content syncSentMessage(signalservice::SyncMessage::Sent sent);
// The copy of a receipt sent to an ACI: a read list for READ, a view-once open for VIEWED of one
// message; none otherwise.
std::optional<signalservice::Content> syncMessageFromReadReceiptMessage(const signalservice::ReceiptMessage& receipt,
                                                                        const types::ServiceID& recipient);

}  // namespace talvex
