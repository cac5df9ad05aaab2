// The group send endorsements received with a group: what lets a sender-key send to the group be
// admitted by the service without the members' access keys.
#pragma once

#include <optional>
#include <unordered_map>

#include "sardeq/zkgroup.h"
#include "talvex/types/ids.h"

namespace talvex::types {

struct SendEndorsementCache {
  // The group's combined endorsement as received; a sender-key send only asks whether it is there.
  std::optional<sardeq::GroupSendEndorsement> SendEndorsement;
  // Each member's own endorsement (members without one are absent).
  std::unordered_map<ServiceID, sardeq::GroupSendEndorsement> MemberEndorsements;
  sardeq::UnixTime Expiration{};
  sardeq::GroupSecretParams SecretParams{};
};

}  // namespace talvex::types
