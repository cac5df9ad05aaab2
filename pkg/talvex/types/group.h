// A decrypted group as the client keeps it, and the parts a new group is made of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "talvex/types/ids.h"

namespace talvex::types {

// The identifier of a group: base64 of 32 bytes derived from its master key (44 characters).
using GroupIdentifier = std::string;
// The group's master key, serialized (base64 text of its 32 bytes).
using SerializedGroupMasterKey = std::string;

enum class GroupMemberRole : int32_t {
  UNKNOWN = 0,
  DEFAULT = 1,
  ADMINISTRATOR = 2,
};

// Who may do a thing in a group.
enum class AccessControl : int32_t {
  UNKNOWN = 0,
  ANY = 1,
  MEMBER = 2,
  ADMINISTRATOR = 3,
  UNSATISFIABLE = 4,
};

struct GroupMember {
  UUID ACI;
  GroupMemberRole Role = GroupMemberRole::DEFAULT;
  brimsel::Bytes ProfileKey;  // 32 bytes when known
  uint32_t JoinedAtRevision = 0;
};

// Someone invited who has not accepted yet.
struct PendingMember {
  types::ServiceID ServiceID;
  GroupMemberRole Role = GroupMemberRole::DEFAULT;
  UUID AddedByUserID;
  uint64_t Timestamp = 0;  // ms
};

// Someone who asked to join through the invite link.
struct RequestingMember {
  UUID ACI;
  brimsel::Bytes ProfileKey;
  uint64_t Timestamp = 0;  // ms
};

struct BannedMember {
  types::ServiceID ServiceID;
  uint64_t Timestamp = 0;  // ms
};

struct GroupAccessControl {
  AccessControl Members = AccessControl::UNKNOWN;
  AccessControl AddFromInviteLink = AccessControl::UNKNOWN;
  AccessControl Attributes = AccessControl::UNKNOWN;
};

struct Group {
  SerializedGroupMasterKey GroupMasterKey;
  types::GroupIdentifier GroupIdentifier;
  std::string Title;
  std::string AvatarPath;
  std::vector<GroupMember> Members;
  std::vector<PendingMember> PendingMembers;
  std::vector<RequestingMember> RequestingMembers;
  std::vector<BannedMember> BannedMembers;
  std::string Description;
  bool AnnouncementsOnly = false;
  bool Terminated = false;
  uint32_t Revision = 0;
  uint32_t DisappearingMessagesDuration = 0;  // seconds
  GroupAccessControl AccessControl;
  brimsel::Bytes InviteLinkPassword;
  // Full-member entries of the server's state left out because they do not decrypt.
  uint32_t SkippedMembers = 0;
};

}  // namespace talvex::types
