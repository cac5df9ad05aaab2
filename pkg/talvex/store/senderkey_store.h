// Sender keys in the client store: the sender-key records the protocol library loads and stores (ours and
// the other members'), and per group our outbound sender-key state (SenderKeyInfo). Both are account-wide.
//
//   talvex_sender_keys                 (account_id, sender_uuid, sender_device_id, distribution_id) ->
//                                      key_record (the serialized record, opaque here)
//   talvex_outbound_sender_key_info    (account_id, group_id) -> distribution_id, shared_with (the JSON of
//                                      the whole SenderKeyInfo)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sardeq/fixedarray.h"
#include "sardeq/serviceid.h"
#include "sardeq/uuid.h"

namespace talvex::store {

// Our outbound sender-key state in one group.
struct SenderKeyInfo {
  // The distribution id of our current sender key in the group.          JSON "distribution_id"
  sardeq::UUID DistributionID;
  // The member devices that have received our distribution message;      JSON "shared_with"
  // none is written as null.
  std::optional<std::map<sardeq::ServiceID, std::vector<uint32_t>>> SharedWith;
  // When this sender key was started.                                     JSON "created_at" (RFC 3339)
  std::chrono::system_clock::time_point CreatedAt;

  bool operator==(const SenderKeyInfo&) const = default;
};

// The JSON form kept in the shared_with column: exactly the three keys above, in that order; member names
// are ServiceID texts in ascending order; created_at in RFC 3339 in UTC with up to nine fraction digits.
std::string MarshalSenderKeyInfo(const SenderKeyInfo& info);
// Applies the JSON onto `info` (keys that are absent leave their field as it was); the decoder's error for
// text that is not such an object.
brimsel::Error UnmarshalSenderKeyInfo(std::string_view json, SenderKeyInfo& info);

// The database form of a group identifier: standard base64 with padding (44 characters).
std::string GroupIDText(const sardeq::GroupIdentifier& group);

}  // namespace talvex::store
