// Groups and zero-knowledge credentials: a group's master key and parameters, members' identifiers and
// profile keys encrypted under them, profile keys and their access keys, the service's zero-knowledge public
// parameters, expiring profile key credentials, group auth credentials, and group send endorsements.
//
// Fixed-size values are held by value (their sizes in fixedarray.h and below); presentations, endorsements
// and tokens are byte strings. Service identifiers go to the library in their 17-byte fixed form; where a
// bare UUID is taken it is an ACI's. Every time value is Unix seconds. Randomness: the profile key credential
// request context and the expiring credential presentation draw 32 bytes from the system's secure source
// themselves (a failure of that source stops the program); the auth credential presentation and blob
// encryption take the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/fixedarray.h"
#include "sardeq/handle.h"
#include "sardeq/serviceid.h"
#include "sardeq/uuid.h"

namespace sardeq {

using GroupMasterKey = fixedArray32;
using GroupSecretParams = FixedArray<289>;
using GroupPublicParams = fixedArray97;
using UUIDCiphertext = fixedArray65;
using ProfileKeyCiphertext = fixedArray65;
using ProfileKeyCommitment = fixedArray97;
using ProfileKeyCredentialRequestContext = FixedArray<473>;
using ProfileKeyCredentialRequest = fixedArray329;
using ExpiringProfileKeyCredentialResponse = fixedArray497;
using ExpiringProfileKeyCredential = fixedArray153;
using AuthCredentialWithPniResponse = FixedArray<425>;
using AuthCredentialWithPni = FixedArray<265>;
using Randomness = fixedArray32;

using AuthCredentialPresentation = brimsel::Bytes;
using ProfileKeyCredentialPresentation = brimsel::Bytes;
using GroupSendEndorsementsResponse = brimsel::Bytes;

using UnixTime = std::chrono::system_clock::time_point;

// ---- group master key and parameters ----

brimsel::Result<GroupSecretParams> DeriveGroupSecretParamsFromMasterKey(const GroupMasterKey& key);
// The same derivation, as a method of the master key.
brimsel::Result<GroupSecretParams> SecretParams(const GroupMasterKey& key);
// Master key -> secret parameters -> public parameters -> identifier; each step's failure is wrapped as
// "DeriveGroupSecretParamsFromMasterKey error: ...", "GetPublicParams error: ..." and
// "GetGroupIdentifier error: ...".
brimsel::Result<GroupIdentifier> GroupIdentifierOf(const GroupMasterKey& key);

brimsel::Result<GroupPublicParams> GetPublicParams(const GroupSecretParams& params);
brimsel::Result<GroupMasterKey> GetMasterKey(const GroupSecretParams& params);
brimsel::Result<GroupIdentifier> GetGroupIdentifier(const GroupPublicParams& params);
// Standard base64 with padding (44 characters); the empty text for an absent identifier.
std::string String(const GroupIdentifier* id);

brimsel::Result<UUIDCiphertext> EncryptServiceID(const GroupSecretParams& params, const ServiceID& id);
// The empty ServiceID with the error on failure.
brimsel::Result<ServiceID> DecryptServiceID(const GroupSecretParams& params, const UUIDCiphertext& ciphertext);

// ---- profile keys ----

struct ProfileKey {
  fixedArray32 bytes{};

  // True for 32 zero bytes (an absent key is IsEmpty(nullptr)).
  bool IsEmpty() const;
  // The 32 bytes, or an empty byte string when IsEmpty.
  brimsel::Bytes Slice() const;
  brimsel::Result<ProfileKeyCommitment> GetCommitment(const UUID& aci) const;
  // 64 characters: the version of this key for the ACI.
  brimsel::Result<std::string> GetProfileKeyVersion(const UUID& aci) const;
  brimsel::Result<struct AccessKey> DeriveAccessKey() const;

  auto operator<=>(const ProfileKey&) const = default;
};
bool IsEmpty(const ProfileKey* key);

// Empty bytes give none and no error; exactly 32 bytes give the key; any other length fails with
// "invalid profile key length".
brimsel::Result<std::optional<ProfileKey>> DeserializeProfileKey(brimsel::ByteView b);

brimsel::Result<ProfileKeyCiphertext> EncryptProfileKey(const GroupSecretParams& params, const ProfileKey& key,
                                                        const UUID& aci);
brimsel::Result<ProfileKey> DecryptProfileKey(const GroupSecretParams& params, const ProfileKeyCiphertext& ciphertext,
                                              const UUID& aci);

// The unidentified-delivery access key (16 bytes).
struct AccessKey {
  FixedArray<16> bytes{};
  // Standard base64 (24 characters).
  std::string String() const;
  auto operator<=>(const AccessKey&) const = default;
};
// The bytewise exclusive or in a new value; when either key is absent the other one is returned (absent when
// both are).
std::optional<AccessKey> Xor(const AccessKey* a, const AccessKey* b);

// ---- blobs ----

// The plaintext padded with `padding` extra bytes and encrypted with the caller's fresh random bytes.
brimsel::Result<brimsel::Bytes> EncryptBlobWithPaddingDeterministic(const GroupSecretParams& params,
                                                                    const Randomness& randomness,
                                                                    brimsel::ByteView plaintext, uint32_t padding);
brimsel::Result<brimsel::Bytes> DecryptBlobWithPadding(const GroupSecretParams& params, brimsel::ByteView ciphertext);

// ---- the service's public parameters ----

class ServerPublicParams : public Handle<SignalServerPublicParams, signal_server_public_params_destroy> {
 public:
  using Handle::Handle;
  brimsel::Result<brimsel::Bytes> Serialize() const;
};
// A length other than 673 fails with "invalid server public params length: %d (expected %d)" before the
// library is asked.
brimsel::Result<ServerPublicParams> DeserializeServerPublicParams(brimsel::ByteView b);

// ---- expiring profile key credentials ----

brimsel::Result<ProfileKeyCredentialRequestContext> CreateProfileKeyCredentialRequestContext(
    const ServerPublicParams& spp, const UUID& aci, const ProfileKey& key);
brimsel::Result<ProfileKeyCredentialRequest> ProfileKeyCredentialRequestContextGetRequest(
    const ProfileKeyCredentialRequestContext& context);
// A length other than 497 fails with "invalid expiring profile key credential response length %d (expected
// %d)"; then the library checks the contents.
brimsel::Result<ExpiringProfileKeyCredentialResponse> NewExpiringProfileKeyCredentialResponse(brimsel::ByteView b);
brimsel::Result<ExpiringProfileKeyCredential> ReceiveExpiringProfileKeyCredential(
    const ServerPublicParams& spp, const ProfileKeyCredentialRequestContext& context,
    const ExpiringProfileKeyCredentialResponse& response, int64_t now);
brimsel::Result<ProfileKeyCredentialPresentation> CreateExpiringProfileKeyCredentialPresentation(
    const GroupSecretParams& params, const ServerPublicParams& spp, const ExpiringProfileKeyCredential& credential);

brimsel::Error CheckValidContents(const ProfileKeyCredentialPresentation& presentation);
// All zero with the error on failure.
brimsel::Result<UUIDCiphertext> UUIDCiphertextOf(const ProfileKeyCredentialPresentation& presentation);
brimsel::Result<ProfileKeyCiphertext> ProfileKeyCiphertextOf(const ProfileKeyCredentialPresentation& presentation);

// ---- group auth credentials ----

// A length other than 425 fails with "invalid auth credential with pni response length %d (expected %d)".
brimsel::Result<AuthCredentialWithPniResponse> NewAuthCredentialWithPniResponse(brimsel::ByteView b);
// Both fail with "invalid response length %d (expected %d)" when the library's result is not 265 bytes.
brimsel::Result<AuthCredentialWithPni> ReceiveAuthCredentialWithPni(const ServerPublicParams& spp, const UUID& aci,
                                                                   const UUID& pni, int64_t redemptionTime,
                                                                   const AuthCredentialWithPniResponse& response);
brimsel::Result<AuthCredentialWithPni> ReceiveAuthCredentialZKC(const ServerPublicParams& spp, const UUID& aci,
                                                               brimsel::ByteView salt, int64_t redemptionTime,
                                                               const AuthCredentialWithPniResponse& response);
brimsel::Result<AuthCredentialPresentation> CreateAuthCredentialWithPniPresentation(
    const ServerPublicParams& spp, const Randomness& randomness, const GroupSecretParams& params,
    const AuthCredentialWithPni& credential);

// ---- group send endorsements ----

struct GroupSendEndorsement {
  brimsel::Bytes bytes;

  brimsel::Result<struct GroupSendToken> ToToken(const GroupSecretParams& params) const;
  // ToToken, then ToFullToken of the token; the first error stops.
  brimsel::Result<struct GroupSendFullToken> ToFullToken(const GroupSecretParams& params, UnixTime expiration) const;
  // The endorsement without the other's share.
  brimsel::Result<GroupSendEndorsement> Remove(const GroupSendEndorsement& other) const;
  brimsel::Error CheckValidContents() const;
  bool operator==(const GroupSendEndorsement&) const = default;
};

struct GroupSendToken {
  brimsel::Bytes bytes;
  // The expiration is passed as whole Unix seconds (any fraction of a second dropped).
  brimsel::Result<struct GroupSendFullToken> ToFullToken(UnixTime expiration) const;
  brimsel::Error CheckValidContents() const;
};

struct GroupSendFullToken {
  brimsel::Bytes bytes;
  brimsel::Result<UnixTime> GetExpiration() const;
  brimsel::Error CheckValidContents() const;
  // Standard base64.
  std::string String() const;
};

brimsel::Result<GroupSendEndorsement> GroupSendEndorsementCombine(const std::vector<GroupSendEndorsement>& list);

// The expiration of a response (the library's Unix seconds).
brimsel::Result<UnixTime> GetExpiration(const GroupSendEndorsementsResponse& response);

struct ReceivedEndorsements {
  // The library's own combination of every member's endorsement except the local user's, unchanged
  // (combining it again with the members' items would count them twice).
  GroupSendEndorsement Combined;
  std::unordered_map<ServiceID, GroupSendEndorsement> Endorsements;
};
// Receives and checks the endorsements for the members (in order) against the current time. Members whose
// item is empty are left out of the map. When the library fails, nothing is returned but the error; when
// only the combined endorsement cannot be formed, the map is returned with the error.
std::pair<ReceivedEndorsements, brimsel::Error> ReceiveWithServiceIDs(const GroupSendEndorsementsResponse& response,
                                                                      const std::vector<ServiceID>& members,
                                                                      const ServiceID& localUser,
                                                                      const GroupSecretParams& params,
                                                                      const ServerPublicParams& spp);

namespace detail {
// Steps 4 and 5 of ReceiveWithServiceIDs over the library's list: the members' items (the empty ones left
// out) and the last item as the combined endorsement.
std::pair<ReceivedEndorsements, brimsel::Error> endorsementsFromList(std::vector<brimsel::Bytes> items,
                                                                     const std::vector<ServiceID>& members);
}  // namespace detail

}  // namespace sardeq
