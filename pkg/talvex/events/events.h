// The events the Signal client hands to its event handler, and the connection statuses it
// reports.
//
// A SignalEvent holds exactly one kind of event; handlers tell them apart with std::get_if or
// std::visit. The handler's answer true lets the client acknowledge the envelope the event came
// from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/protobuf/chat_event_content.h"
#include "talvex/types/ids.h"
#include "talvex/types/recipient.h"

namespace talvex::events {

using types::ServiceID;
using types::UUID;

// The header of a chat event.
struct MessageInfo {
  UUID Sender;                // the sender's ACI
  std::string ChatID;         // the group id (44 characters) or the other party's service id text
  uint32_t GroupRevision = 0; // 0 outside groups
  uint64_t ServerTimestamp = 0;
  std::string ServerGUID;     // 36-character UUID text; empty when missing
  brimsel::Bytes ReportingToken;
};

// A data message, an edit or a typing notice.
struct ChatEvent {
  MessageInfo Info;
  signalpb::ChatEventContent Event;
};

struct Receipt {
  UUID Sender;
  signalservice::ReceiptMessage Content;
};

// Messages the account read on another of its devices.
struct ReadSelf {
  uint64_t Timestamp = 0;  // the sync message's envelope timestamp, ms
  std::vector<signalservice::SyncMessage::Read> Messages;
};

struct ContactList {
  std::vector<types::Recipient> Contacts;
  bool IsFromDB = false;  // read from the client's database rather than received
};

struct DecryptionError {
  UUID Sender;
  brimsel::Error Err;
  uint64_t Timestamp = 0;  // ms
};

// Someone's identity key changed.
struct IdentityChange {
  types::ServiceID ServiceID;
};

// The ACI behind a phone-number identity became known.
struct ACIFound {
  ServiceID PNI;
  ServiceID ACI;
};

struct Call {
  MessageInfo Info;
  uint64_t Timestamp = 0;  // ms
  bool IsRinging = false;
};

// The service logged this device out.
struct LoggedOut {
  brimsel::Error Error;
};

// The service has delivered every queued envelope.
struct QueueEmpty {};

// The account's primary device was heard from again after being idle.
struct PrimaryDeviceSeen {};

struct DeleteForMe {
  uint64_t Timestamp = 0;  // the sync message's envelope timestamp, ms
  signalservice::SyncMessage::DeleteForMe Content;
};

// Another own device answered a message request of a contact or a group.
struct MessageRequestResponse {
  uint64_t Timestamp = 0;  // the sync message's envelope timestamp, ms
  UUID ThreadACI;          // nil for a group only, or when it did not parse
  std::optional<std::array<uint8_t, 32>> GroupID;  // only for a 32-byte group identifier
  signalservice::SyncMessage::MessageRequestResponse::Type Type =
      signalservice::SyncMessage::MessageRequestResponse::UNKNOWN;
  signalservice::SyncMessage::MessageRequestResponse Raw;
};

struct ViewOnceOpen {
  signalservice::SyncMessage::ViewOnceOpen Content;
};

using SignalEvent = std::variant<ChatEvent, Call, Receipt, ReadSelf, ViewOnceOpen, DeleteForMe,
                                 MessageRequestResponse, ContactList, DecryptionError,
                                 IdentityChange, ACIFound, LoggedOut, QueueEmpty,
                                 PrimaryDeviceSeen>;

// One change of the merged connection state.
enum class SignalConnectionEvent : int {
  None = 0,  // never sent
  Connected = 1,
  Disconnected = 2,
  LoggedOut = 3,
  Error = 4,
  FatalError = 5,
  CleanShutdown = 6,
};

struct SignalConnectionStatus {
  SignalConnectionEvent Event = SignalConnectionEvent::None;
  brimsel::Error Err;
};

}  // namespace talvex::events
