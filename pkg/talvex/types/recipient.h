// The client's record of a Signal contact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "talvex/types/ids.h"

namespace talvex::types {

// The picture a contact has in the phone's address book (from contact sync).
struct ContactAvatar {
  brimsel::Bytes Image;
  std::string ContentType;
  std::string Hash;
};

// The profile the person published on the service.
struct Profile {
  std::string Name;
  std::string About;
  std::string AboutEmoji;
  // The avatar's path on the service: empty when the person has no picture, "clear" when it was
  // removed.
  std::string AvatarPath;
  // The 32-byte profile key, when known.
  std::optional<brimsel::Bytes> Key;
  // When the profile was last fetched (ms since the epoch; 0: never).
  int64_t FetchedAt = 0;
  // The serialized expiring profile-key credential, empty when none.
  brimsel::Bytes Credential;
};

struct Recipient {
  UUID ACI;
  UUID PNI;
  std::string E164;
  std::string ContactName;
  types::ContactAvatar ContactAvatar;
  std::string Nickname;
  types::Profile Profile;
  bool NeedsPNISignature = false;
  bool Blocked = false;
  // Whether the user accepted the conversation: none = never decided, false = a message request is
  // pending, true = accepted.
  std::optional<bool> Whitelisted;
};

}  // namespace talvex::types
