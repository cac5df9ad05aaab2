// Outcomes of sends to one person and to a group.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

#include "base/error.h"
#include "talvex/types/ids.h"

namespace talvex::types {

struct SuccessfulSendResult {
  ServiceID Recipient;
  // Only for a recipient of kind PNI: its stored phone number and identity key (serialized).
  std::optional<std::string> RecipientE164;
  bool Unidentified = false;  // sent with sealed sender
  std::optional<brimsel::Bytes> DestinationPNIIdentityKey;
};

struct FailedSendResult {
  ServiceID Recipient;
  brimsel::Error Error;  // may be none
};

struct SendMessageResult {
  bool WasSuccessful = false;
  types::SuccessfulSendResult SuccessfulSendResult;
  types::FailedSendResult FailedSendResult;
};

struct GroupMessageSendResult {
  std::vector<types::SuccessfulSendResult> SuccessfullySentTo;
  std::vector<types::FailedSendResult> FailedToSendTo;

  // None when nothing failed; else the error of the first failure that is not
  // ErrUserUnregistered, else the error of the last failure.
  brimsel::Error FailureError() const;
};

}  // namespace talvex::types
