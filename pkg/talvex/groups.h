// Groups: the daily group auth credentials, the authorization for one group, the cache of decrypted
// groups with their send endorsements, the decryption and retrieval of a group from the group
// server, its creation, and the helpers around master keys.
//
// How other parts of the client get a group (members, master key, endorsements):
//
//   auto got = client->RetrieveGroupByID(ctx, groupID, 0);     // 0: any cached revision
//   if (!got) ...;                                              // is(err, ErrGroupNotFound): no key stored
//   const types::Group& g = *got->Group;                        // read-only, shared with the cache
//   for (const auto& m : g.Members) m.ACI ...;                  // full members, own ACI included
//   sardeq::GroupMasterKey key = masterKeyToBytes(g.GroupMasterKey);
//   if (got->Endorsements) got->Endorsements->MemberEndorsements ...;  // none when not cached
//   types::GroupIdentifier id = ...; auto bytes = groupIdentifierBytes(id);
//
// The group server lives on the storage host: "GET /v2/groups" (fetch) and "PUT /v2/groups/"
// (creation), authorized with basic authentication of the group's public parameters (hex) and a
// presentation of today's auth credential (hex).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sardeq/zkgroup.h"
#include "signalpb/Groups.pb.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/types/group.h"
#include "talvex/types/ids.h"
#include "talvex/types/send_endorsements.h"

namespace talvex {

// A group identifier whose master key is not in the client store.
inline const brimsel::Sentinel ErrGroupNotFound{"group master key not found in store"};

// One day's auth credential as the chat service hands it out.
struct GroupCredential {
  brimsel::Bytes Credential;   // serialized auth credential response
  int64_t RedemptionTime = 0;  // Unix seconds of 00:00 UTC of its day
};

// The chat service's answer to a credential request.
struct GroupCredentials {
  std::vector<GroupCredential> Credentials;
  types::UUID PNI;
};
// Keys of a credential object are matched without regard to letter case ("credential",
// "redemptionTime"); the credential is standard base64.
void from_json(const nlohmann::json& j, GroupCredential& c);
void from_json(const nlohmann::json& j, GroupCredentials& c);

// Basic authentication for one group on the current day.
struct GroupAuth {
  std::string Username;  // the group's public parameters, lower-case hex
  std::string Password;  // the auth credential presentation, lower-case hex
};

// The send endorsements of a cached group (shared with the sender-key send).
using types::SendEndorsementCache;

// A group with its endorsements (none when the group could not be cached).
struct RetrievedGroup {
  std::shared_ptr<const types::Group> Group;
  std::shared_ptr<const SendEndorsementCache> Endorsements;
};

// The groups and credentials a client shares between its tasks. Entries are never evicted; a
// group counts as cached while its endorsements are valid for five more minutes.
class GroupCache {
 public:
  using FetchFunc = std::function<brimsel::Result<GroupCredentials>(const brimsel::Context&, brimsel::WallTime day)>;

  GroupCache(types::ServiceID self, brimsel::Clock& clock) : serviceID_(self), clock_(clock) {}

  // Today's credential from the stored set, or from a new set fetched once for all waiting tasks;
  // "no credentials for today after fetch" when the new set has none for today either.
  brimsel::Result<GroupCredential> GetCredentials(const brimsel::Context& ctx, const FetchFunc& fetch);

  // The cached group, when its endorsements stay valid for at least five more minutes.
  std::optional<RetrievedGroup> Get(const types::GroupIdentifier& id) const;
  // Receives the endorsements for the group's full members and stores the group, unless a higher
  // revision is cached already. Nothing is stored on a failure. A group with member entries left
  // out (they do not decrypt) is stored without endorsements: they cannot be checked without them.
  brimsel::Error Put(const types::Group& group, brimsel::ByteView endorsementsResponse,
                     const sardeq::ServerPublicParams& spp);

 private:
  struct Entry {
    std::shared_ptr<const types::Group> group;
    std::shared_ptr<const SendEndorsementCache> endorsements;
    brimsel::WallTime fetchedAt{}, updatedAt{};
  };
  std::optional<GroupCredential> findToday(int64_t day) const;

  const types::ServiceID serviceID_;
  brimsel::Clock& clock_;
  mutable std::shared_mutex credentialsLock_;
  std::optional<GroupCredentials> credentials_;
  mutable std::shared_mutex lock_;
  std::map<types::GroupIdentifier, Entry> data_;
};

// ---- master keys and identifiers ----

// The 32 bytes of a serialized master key. A text that is not base64 of at least 32 bytes is a
// programming error and ends the program.
sardeq::GroupMasterKey masterKeyToBytes(const types::SerializedGroupMasterKey& key);
brimsel::Result<types::GroupIdentifier> groupIdentifierFromMasterKey(const types::SerializedGroupMasterKey& key);
// The 32 bytes of a group identifier text ("invalid group identifier" unless base64 of 32 bytes).
brimsel::Result<sardeq::GroupIdentifier> groupIdentifierBytes(const types::GroupIdentifier& id);
// The group context of an outgoing message: master key and revision.
signalservice::GroupContextV2 groupMetadataForDataMessage(const types::Group& group);

// ---- decryption ----

// Every character outside letters, marks, numbers, punctuation, symbols and space separators is
// dropped; then surrounding white space is trimmed.
std::string cleanupStringProperty(std::string_view text);
brimsel::Result<signalgroups::GroupAttributeBlob> decryptGroupPropertyIntoBlob(brimsel::ByteView encrypted,
                                                                              const sardeq::GroupSecretParams& params);
brimsel::Result<brimsel::Bytes> encryptBlobIntoGroupProperty(const signalgroups::GroupAttributeBlob& blob,
                                                            const sardeq::GroupSecretParams& params);
// The decrypted group. The title and the timer must decrypt; a description that does not is
// left empty, and a member, invited, requesting or banned entry that does not is left out and
// logged (a member whose profile key alone does not decrypt stays, without a profile key).
brimsel::Result<types::Group> decryptGroup(const brimsel::Context& ctx, const signalgroups::Group& encrypted,
                                           const types::SerializedGroupMasterKey& key);

// ---- creation ----

// An error answer of the group server to a creation; two with the same text compare equal.
struct RespError {
  std::string Err;
  const std::string& Error() const { return Err; }
  bool operator==(const RespError&) const = default;
};
// The error value of a RespError (its text; found again with brimsel::as<RespError>).
brimsel::Error MakeRespError(std::string text);

// Gives the group a random master key when it has none and its identifier when it has none;
// answers the 32-byte key. Calling it again changes nothing.
brimsel::Result<sardeq::GroupMasterKey> PrepareGroupCreation(types::Group& group);

}  // namespace talvex
