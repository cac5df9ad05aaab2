// The service's side of groups and zero-knowledge credentials, for tests: the server's secret and public
// parameters, issuing expiring profile key credentials and auth credentials (with a PNI, and without one
// for accounts that have none), checking their presentations as the group server does, issuing group send
// endorsements for a group's member ciphertexts, and checking group send full tokens as the chat service does.
//
// Values cross in their serialized forms; UUIDs as their 16 bytes; times in Unix seconds. Failures come back
// as the library's error kind and message.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "brimsel_native_server/server.h"

namespace brimsel::native::server {

using Uuid = std::array<uint8_t, 16>;

// What the group server learns from a valid auth credential presentation.
struct AuthPresentationContents {
  Bytes aci_ciphertext;  // 65 bytes
  Bytes pni_ciphertext;  // 65 bytes; empty for a credential of an account without a PNI
  uint64_t redemption_time = 0;
};

// What it learns from a valid expiring profile key credential presentation.
struct ProfileKeyPresentationContents {
  Bytes uid_ciphertext;          // 65 bytes
  Bytes profile_key_ciphertext;  // 65 bytes
  uint64_t expiration = 0;
};

class ZkServer {
 public:
  static ZkServer generate();
  static Outcome<ZkServer> deserialize(ByteView secret_params);

  Bytes secret_params() const;
  // 673 bytes: what clients are given as the service's public parameters.
  Bytes public_params() const;

  // Issues an expiring profile key credential response (497 bytes) for a request made by the account `aci`,
  // whose profile version stores `commitment` (97 bytes). VerificationFailure when the request does not prove
  // that it is for that account and commitment.
  Outcome<Bytes> issue_expiring_profile_key_credential(ByteView request, const Uuid& aci, ByteView commitment,
                                                       uint64_t expiration) const;
  // Auth credential responses (425 bytes).
  Outcome<Bytes> issue_auth_credential_with_pni(const Uuid& aci, const Uuid& pni, uint64_t redemption_time) const;
  Outcome<Bytes> issue_auth_credential_zkc(const Uuid& aci, ByteView salt, uint64_t redemption_time) const;

  // Checks a presentation for the group of `group_public_params` at `now`: an auth credential is good from a
  // day before its redemption time until two days after it; a profile key credential until its expiration.
  Outcome<AuthPresentationContents> verify_auth_presentation(ByteView group_public_params, ByteView presentation,
                                                             uint64_t now) const;
  Outcome<ProfileKeyPresentationContents> verify_profile_key_presentation(ByteView group_public_params,
                                                                          ByteView presentation, uint64_t now) const;

  // Endorses each member ciphertext (65 bytes each, as the group stores them), in order, for `expiration`.
  Outcome<Bytes> issue_group_send_endorsements(const std::vector<Bytes>& member_ciphertexts,
                                               uint64_t expiration) const;
  // Checks a full token for a message to `recipients` (17-byte fixed service ids, at least one) at `now`.
  Outcome<void> verify_group_send_full_token(ByteView full_token, const std::vector<Bytes>& recipients,
                                             uint64_t now) const;

 private:
  Bytes secret_;
};

}  // namespace brimsel::native::server
