/*
 * Server side of the zero-knowledge group credentials: it issues expiring profile-key credentials,
 * auth credentials and group-send endorsements, and it verifies auth presentations, profile-key
 * presentations and full group-send tokens. The only state is the serialized server secret params,
 * and each method that needs them deserializes them again. Every method that returns an Outcome
 * runs its work inside guarded, so failures come back as a failed Outcome and are not thrown to
 * the caller. A proof or token that does not hold fails with VerificationFailure, while malformed
 * input fails with InvalidSerialization or InvalidArgument.
 */
#include "brimsel_native_server/zkgroup_server.h"

#include "crypto/random.h"
#include "outcome.h"
#include "runtime/error.h"
#include "zkgroup/zkgroup.h"

namespace brimsel::native::server {

namespace {

// Used for every check that fails on the cryptography or on time, keeping the VerificationFailure
// code apart from the codes for malformed input.
[[noreturn]] void refuse(const char* what) { fail(SignalErrorCodeVerificationFailure, what); }

// Each proof gets its own fresh random bytes of kRandomnessLen.
Bytes randomness() { return random_bytes(zk::kRandomnessLen); }

}  // namespace

// The new object holds only the serialized form of freshly generated secret params.
ZkServer ZkServer::generate() {
  ZkServer s;
  s.secret_ = zk::ServerSecretParams::generate().serialize();
  return s;
}

// Parsing the input before storing it means malformed params fail here, inside guarded, and not in
// a later issue or verify call.
Outcome<ZkServer> ZkServer::deserialize(ByteView secret_params) {
  return guarded([&] {
    ZkServer s;
    s.secret_ = zk::ServerSecretParams::deserialize(secret_params).serialize();
    return s;
  });
}

Bytes ZkServer::secret_params() const { return secret_; }

// Derived again from the secret on each call, so it always matches the stored secret.
Bytes ZkServer::public_params() const {
  return zk::ServerSecretParams::deserialize(secret_).public_params().serialize();
}

// The commitment must have its fixed length and format byte, and the bytes after the format byte
// must equal the request's J1, J2 and J3. Only then is the request's proof checked, against a
// message built from aci. A request made for another commitment or another ACI is therefore
// refused before any credential is computed.
Outcome<Bytes> ZkServer::issue_expiring_profile_key_credential(ByteView request, const Uuid& aci, ByteView commitment,
                                                               uint64_t expiration) const {
  return guarded([&] {
    const auto sk = zk::ServerSecretParams::deserialize(secret_);
    const auto q = zk::ProfileKeyRequest::deserialize(request);
    if (commitment.size() != zk::kCommitmentLen || commitment[0] != zk::kFmtCommitment)
      fail(SignalErrorCodeInvalidSerialization, "profile key commitment: wrong form");
    const Bytes stored(commitment.begin() + 1, commitment.end());
    const Bytes requested = concat(q.J1.bytes(), q.J2.bytes(), q.J3.bytes());
    if (stored != requested) refuse("the request is for another profile key commitment");
    if (!zk::verify(zk::request_statement(q), q.proof, zk::request_message(aci)))
      refuse("the request's proof does not hold");

    const zk::CredentialSystem& sys = zk::CredentialSystem::profile_key();
    const zk::MacKey& key = sk.profile;
    const zk::Point G = zk::Point::base();
    // M1 carries the ACI and M3 the expiration time. The middle attribute is never seen in the
    // clear: it enters only through the request's D1 and D2, weighted by y[1].
    const zk::Point M1 = zk::service_id_point(zk::aci_fixed(aci));
    const zk::Point M3 = zk::time_point(sys, expiration);
    // rho masks the response: R1 and R2 form an encryption under the request's key Y, so only the
    // requester can recover the MAC value.
    const zk::Scalar rho = zk::Scalar::random();
    zk::ExpiringResponse e;
    e.expiration = expiration;
    e.t = zk::Scalar::random();
    e.U = zk::Point::base_mul(zk::Scalar::random());
    e.R1 = G * rho + q.D1 * key.y[1];
    e.R2 = q.Y * rho + key.W(sys) + e.U * (key.x0 + key.x1 * e.t) + M1 * key.y[0] + q.D2 * key.y[1] + M3 * key.y[2];
    const auto pub = sk.public_params();
    // The witnesses are the key's secret scalars used in R2, plus rho. The proof is bound to the
    // raw request bytes and to the expiration.
    e.proof = zk::prove(zk::expiring_issuance_statement(pub.profile, q, M1, e),
                        {key.w, key.wp, key.x0, key.x1, key.y[0], key.y[1], key.y[2], rho},
                        zk::expiring_issuance_message(request, expiration), randomness());
    return e.serialize();
  });
}

namespace {

// Shared by both auth issuers. zkc selects both the credential system and the MAC key, and the
// response records zkc and redemption_time so that verify_auth_presentation can pick the same key
// later. V is computed in the clear because the server knows all three attributes.
Bytes issue_auth(const zk::ServerSecretParams& sk, bool zkc, const zk::Uuid& aci, const zk::Point& second,
                 uint64_t redemption_time) {
  const zk::CredentialSystem& sys = zkc ? zk::CredentialSystem::auth_zkc() : zk::CredentialSystem::auth_pni();
  const zk::MacKey& key = zkc ? sk.auth_zkc : sk.auth_pni;
  const auto M = zk::auth_attributes(sys, aci, second, redemption_time);
  zk::AuthResponse a;
  a.zkc = zkc;
  a.redemption_time = redemption_time;
  a.t = zk::Scalar::random();
  a.U = zk::Point::base_mul(zk::Scalar::random());
  a.V = key.W(sys) + a.U * (key.x0 + key.x1 * a.t) + M[0] * key.y[0] + M[1] * key.y[1] + M[2] * key.y[2];
  a.proof = zk::prove(zk::auth_issuance_statement(sys, key.public_key(sys), M, a.t, a.U, a.V),
                      {key.w, key.wp, key.x0, key.x1, key.y[0], key.y[1], key.y[2]},
                      zk::auth_issuance_message(zkc, aci, second, redemption_time), randomness());
  return a.serialize();
}

}  // namespace

Outcome<Bytes> ZkServer::issue_auth_credential_with_pni(const Uuid& aci, const Uuid& pni,
                                                        uint64_t redemption_time) const {
  return guarded([&] {
    // The second attribute is the PNI's point, and zkc is false.
    return issue_auth(zk::ServerSecretParams::deserialize(secret_), false, aci,
                      zk::service_id_point(zk::pni_fixed(pni)), redemption_time);
  });
}

Outcome<Bytes> ZkServer::issue_auth_credential_zkc(const Uuid& aci, ByteView salt, uint64_t redemption_time) const {
  return guarded([&] {
    // The second attribute is derived from the ACI and the salt, and zkc is true.
    return issue_auth(zk::ServerSecretParams::deserialize(secret_), true, aci, zk::zkc_point(aci, salt),
                      redemption_time);
  });
}

Outcome<AuthPresentationContents> ZkServer::verify_auth_presentation(ByteView group_public_params,
                                                                     ByteView presentation, uint64_t now) const {
  return guarded([&] {
    const auto sk = zk::ServerSecretParams::deserialize(secret_);
    const auto group = zk::GroupPublicParams::deserialize(group_public_params);
    const auto p = zk::AuthPresentation::deserialize(presentation);
    // The credential is accepted from one kDay before redemption_time up to, but not including,
    // two kDay after it. For example, with redemption_time T, now = T - kDay passes, because T is
    // not less than T, while now = T + 2*kDay is refused.
    if (now + zk::kDay < p.redemption_time) refuse("auth credential not yet valid");
    if (now >= p.redemption_time + 2 * zk::kDay) refuse("auth credential expired");
    // The presentation's own zkc flag selects the key, mirroring the choice made in issue_auth.
    const zk::CredentialSystem& sys = p.zkc ? zk::CredentialSystem::auth_zkc() : zk::CredentialSystem::auth_pni();
    const zk::MacKey& key = p.zkc ? sk.auth_zkc : sk.auth_pni;
    const zk::Point Z = zk::server_Z(sys, key, p.c);
    // The proof is checked against both the group's public params and the serialized body, so a
    // presentation made for another group fails.
    if (!zk::verify(zk::auth_presentation_statement(sys, key.public_key(sys), group, p, Z), p.proof,
                    zk::presentation_message(group, p.serialize_body())))
      refuse("the presentation does not hold for this group");
    return AuthPresentationContents{p.aci_ciphertext, p.pni_ciphertext, p.redemption_time};
  });
}

Outcome<ProfileKeyPresentationContents> ZkServer::verify_profile_key_presentation(ByteView group_public_params,
                                                                                  ByteView presentation,
                                                                                  uint64_t now) const {
  return guarded([&] {
    const auto sk = zk::ServerSecretParams::deserialize(secret_);
    const auto group = zk::GroupPublicParams::deserialize(group_public_params);
    const auto p = zk::ProfileKeyPresentation::deserialize(presentation);
    // A presentation whose expiration equals now already counts as expired.
    if (p.expiration <= now) refuse("profile key credential expired");
    const zk::CredentialSystem& sys = zk::CredentialSystem::profile_key();
    const zk::Point Z = zk::server_Z(sys, sk.profile, p.c);
    if (!zk::verify(zk::profile_presentation_statement(sys, sk.profile.public_key(sys), group, p, Z), p.proof,
                    zk::presentation_message(group, p.serialize_body())))
      refuse("the presentation does not hold for this group");
    return ProfileKeyPresentationContents{p.uid_ciphertext, p.profile_key_ciphertext, p.expiration};
  });
}

Outcome<Bytes> ZkServer::issue_group_send_endorsements(const std::vector<Bytes>& member_ciphertexts,
                                                       uint64_t expiration) const {
  return guarded([&] {
    const auto sk = zk::ServerSecretParams::deserialize(secret_);
    // k depends only on the secret and the expiration. verify_group_send_full_token derives it
    // again from the token's expiration and needs nothing else stored.
    const zk::Scalar k = sk.endorsement_key(expiration);
    std::vector<zk::Point> tags;
    zk::EndorsementsResponse e;
    e.expiration = expiration;
    // Endorsements come out in the same order as member_ciphertexts, each one equal to that
    // ciphertext's tag times k.
    for (const auto& c : member_ciphertexts) {
      tags.push_back(zk::ciphertext_tag(c));
      e.endorsements.push_back(tags.back() * k);
    }
    // One proof covers every endorsement at once, against the public point G*k.
    e.proof = zk::prove(zk::endorsements_statement(zk::Point::base_mul(k), tags, e.endorsements), {k},
                        zk::endorsements_message(expiration), randomness());
    return e.serialize();
  });
}

Outcome<void> ZkServer::verify_group_send_full_token(ByteView full_token, const std::vector<Bytes>& recipients,
                                                     uint64_t now) const {
  return guarded([&] {
    const auto sk = zk::ServerSecretParams::deserialize(secret_);
    const auto t = zk::FullToken::deserialize(full_token);
    if (t.expiration <= now) refuse("group send token expired");
    // The token of no recipient is that of the identity point, which anyone can compute without an
    // endorsement: it admits nothing.
    if (recipients.empty()) refuse("a group send token needs at least one recipient");
    zk::Point sum;
    for (const auto& r : recipients) {
      // A malformed recipient is an argument error rather than a refusal: it must be 17 bytes with
      // a kind byte of 0 or 1.
      if (r.size() != 17 || r[0] > 1) fail(SignalErrorCodeInvalidArgument, "recipients must be 17-byte service ids");
      ServiceIdBytes id{};
      std::copy(r.begin(), r.end(), id.begin());
      // Points are added, so the order of recipients does not matter, and a recipient listed twice
      // counts twice.
      sum = sum + zk::service_id_point(id);
    }
    const auto expected = zk::token_of_point(sum * sk.endorsement_key(t.expiration));
    // The comparison runs in constant time.
    if (!ct_equal(expected, t.token)) refuse("the token is not for these recipients");
  });
}

}  // namespace brimsel::native::server
