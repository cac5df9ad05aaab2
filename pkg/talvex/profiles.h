// Signal profiles: the name, "about" text and emoji, and avatar that a person publishes, stored by
// the service encrypted under that person's profile key. A Client fetches the profile of an ACI
// whose profile key it knows (with an access key derived from it, on the anonymous socket),
// decrypts it, keeps recent results and refusals in a ProfileCache, downloads avatars from CDN 0
// and obtains the expiring profile-key credentials that adding someone to a group needs.
//
// Profile fields and avatar files share one format: a 12-byte nonce, the AES-256-GCM ciphertext
// and its 16-byte tag, under the 32-byte profile key, without associated data.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "talvex/types/recipient.h"

namespace talvex {

// Errors of a profile fetch, recognised with is() through any wrapping.
inline const brimsel::Sentinel ErrProfileKeyNotFound{"profile key not found"};
inline const brimsel::Sentinel ErrProfileCachedError{"cached error"};
inline const brimsel::Sentinel ErrProfile401{"profile get returned 401"};
inline const brimsel::Sentinel ErrProfile404{"profile get returned 404"};
// A status of 500 or above: "profile get returned 503".
inline const brimsel::Sentinel ErrProfileServerFailure{"profile get returned"};

// The profiles a Client fetched and the refusals it remembers, by ACI text. Entries are only ever
// overwritten.
struct ProfileCache {
  std::map<std::string, types::Profile> profiles;
  std::map<std::string, brimsel::Error> errors;
  std::map<std::string, brimsel::WallTime> lastFetched;
  mutable std::shared_mutex lock;
};

// AES-GCM with a 16-byte tag appended to the ciphertext (or given apart in `tag`), no associated
// data. The key's length chooses the variant. Errors of the cipher come back as they are.
brimsel::Result<brimsel::Bytes> AesgcmDecrypt(brimsel::ByteView key, brimsel::ByteView nonce,
                                              brimsel::ByteView ciphertext, brimsel::ByteView tag);
// Nonce, ciphertext and tag; 28 bytes or fewer fail with "invalid encryptedBytes length".
brimsel::Result<brimsel::Bytes> decryptBytes(brimsel::ByteView key, brimsel::ByteView data);
// decryptBytes without the NUL padding at the end.
brimsel::Result<std::string> decryptString(brimsel::ByteView key, brimsel::ByteView data);

}  // namespace talvex
