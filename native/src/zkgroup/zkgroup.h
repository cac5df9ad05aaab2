// Groups and zero-knowledge credentials.
//
// A group's master key gives its secret parameters: two secret scalars a1 (members' identifiers) and b1
// (their profile keys), three symmetric keys, and the public parameters A = a1 * G_a, B = b1 * G_b whose
// hash is the group identifier. A member's service identifier, carried by the group element M whose
// encoding holds it, is encrypted deterministically as the tag T = a1 * M and the masked half
// X = a1 * T + M, so that every member writes the same ciphertext for one identifier and the group server
// can compare them; a profile key as b1 * H(aci, key) with the key beside it under a key stream.
//
// Credentials are algebraic MACs over ristretto255 (keyed-verification anonymous credentials): the
// service issues them with a proof that it used its published keys, the client shows them to the group
// server as a presentation that proves, without revealing the credential, that the ciphertexts it carries
// encrypt the credential's attributes under the group's public parameters (both halves of a service id
// ciphertext; the tag of a profile key ciphertext). Group send endorsements are
// k_e * (member tag), checked by the client with a Chaum-Pedersen proof; with a1 removed they become
// tokens that the chat service verifies on plain service identifiers. See native/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "protocol/wire.h"
#include "sealed/service_id.h"
#include "zkgroup/proof.h"
#include "zkgroup/ristretto.h"

namespace brimsel::native::zk {

// Fixed sizes of the serialized forms.
inline constexpr size_t kMasterKeyLen = 32;
inline constexpr size_t kGroupSecretParamsLen = 289;
inline constexpr size_t kGroupPublicParamsLen = 97;
inline constexpr size_t kGroupIdentifierLen = 32;
inline constexpr size_t kCiphertextLen = 65;
inline constexpr size_t kProfileKeyLen = 32;
inline constexpr size_t kCommitmentLen = 97;
inline constexpr size_t kProfileKeyVersionLen = 64;
inline constexpr size_t kAccessKeyLen = 16;
inline constexpr size_t kRequestContextLen = 473;
inline constexpr size_t kRequestLen = 329;
inline constexpr size_t kExpiringResponseLen = 497;
inline constexpr size_t kExpiringCredentialLen = 153;
inline constexpr size_t kAuthResponseLen = 425;
inline constexpr size_t kAuthCredentialLen = 265;
inline constexpr size_t kServerPublicParamsLen = 673;
inline constexpr size_t kRandomnessLen = 32;
inline constexpr uint64_t kDay = 86400;

// Format bytes.
enum Format : uint8_t {
  kFmtGroupSecretParams = 0x50,
  kFmtGroupPublicParams = 0x51,
  kFmtServiceIdCiphertext = 0x52,
  kFmtProfileKeyCiphertext = 0x53,
  kFmtCommitment = 0x54,
  kFmtServerSecretParams = 0x55,
  kFmtServerPublicParams = 0x56,
  kFmtRequest = 0x57,
  kFmtRequestContext = 0x58,
  kFmtExpiringResponse = 0x59,
  kFmtExpiringCredential = 0x5a,
  kFmtAuthPniResponse = 0x5b,
  kFmtAuthZkcResponse = 0x5c,
  kFmtAuthPniCredential = 0x5d,
  kFmtAuthZkcCredential = 0x5e,
  kFmtAuthPniPresentation = 0x5f,
  kFmtAuthZkcPresentation = 0x60,
  kFmtProfileKeyPresentation = 0x61,
  kFmtEndorsementsResponse = 0x62,
  kFmtEndorsement = 0x63,
  kFmtToken = 0x64,
  kFmtFullToken = 0x65,
  kFmtBlob = 0x66,
};

using Uuid = Array<16>;

// ---- group parameters and encryption ----

struct GroupPublicParams {
  Point A, B;
  Array<32> id{};

  static GroupPublicParams from_points(const Point& a, const Point& b);
  static GroupPublicParams deserialize(ByteView b);
  Bytes serialize() const;
};

struct GroupSecretParams {
  SecretArray<32> master;
  Scalar a1, b1;
  // uid_key: derived and kept for the fixed form of the parameters; service ids no longer use a key stream.
  SecretArray<32> uid_key, profile_key_key, blob_key;
  GroupPublicParams pub;

  static GroupSecretParams derive(ByteView master_key);
  // Strict: every field must be the one the master key gives.
  static GroupSecretParams deserialize(ByteView b);
  Bytes serialize() const;

  Bytes encrypt_service_id(const ServiceIdBytes& id) const;
  ServiceIdBytes decrypt_service_id(ByteView ciphertext) const;
  Bytes encrypt_profile_key(ByteView profile_key, const Uuid& aci) const;
  Array<32> decrypt_profile_key(ByteView ciphertext, const Uuid& aci) const;
  Bytes encrypt_blob(ByteView randomness, ByteView plaintext, uint32_t padding) const;
  Bytes decrypt_blob(ByteView ciphertext) const;
};

// The group element that carries an identifier (its encoding holds the 17 bytes), and back: none for a
// point that carries no identifier.
Point service_id_point(const ServiceIdBytes& id);
std::optional<ServiceIdBytes> service_id_of_point(const Point& p);
Point profile_key_point(const Uuid& aci, ByteView profile_key);
ServiceIdBytes aci_fixed(const Uuid& aci);
ServiceIdBytes pni_fixed(const Uuid& pni);
// The two points of a serialized service-identifier ciphertext: the tag T = a1 * M and the masked half
// X = a1 * T + M, M the identifier's point (checks their form, not that they decrypt).
struct CiphertextPoints {
  Point tag, masked;
};
CiphertextPoints service_id_ciphertext_points(ByteView ciphertext);
// The tag alone, all that an endorsement needs: the masked half is not read.
Point ciphertext_tag(ByteView ciphertext);

// ---- profile keys ----

Bytes profile_key_commitment(ByteView profile_key, const Uuid& aci);
std::string profile_key_version(ByteView profile_key, const Uuid& aci);
Array<16> access_key(ByteView profile_key);

// ---- server parameters ----

// One credential system: its generators (fixed by its name) and three point attributes.
struct CredentialSystem {
  std::string name;
  Point Gw, Gwp, Gx0, Gx1, GV;
  Point Gy[3];
  static const CredentialSystem& auth_pni();
  static const CredentialSystem& auth_zkc();
  static const CredentialSystem& profile_key();
};

struct MacPublic {
  Point CW, I;
};

struct MacKey {
  Scalar w, wp, x0, x1;
  Scalar y[3];
  static MacKey generate();
  MacPublic public_key(const CredentialSystem& sys) const;
  Point W(const CredentialSystem& sys) const { return sys.Gw * w; }
};

struct ServerPublicParams {
  MacPublic auth_pni, auth_zkc, profile;
  Point K0, K1;

  static ServerPublicParams deserialize(ByteView b);
  Bytes serialize() const;
  // The public key of the endorsements that expire at `expiration`.
  Point endorsement_key(uint64_t expiration) const;
};

struct ServerSecretParams {
  MacKey auth_pni, auth_zkc, profile;
  Scalar k0, k1;

  static ServerSecretParams generate();
  static ServerSecretParams deserialize(ByteView b);
  Bytes serialize() const;
  ServerPublicParams public_params() const;
  Scalar endorsement_key(uint64_t expiration) const;
};

Scalar endorsement_expiration_scalar(uint64_t expiration);
// The attribute point of a time (redemption time, expiration).
Point time_point(const CredentialSystem& sys, uint64_t seconds);
// The second attribute of a credential for an account without a PNI.
Point zkc_point(const Uuid& aci, ByteView salt);

// ---- wire helpers ----

Point read_point(wire::Reader& r);
Scalar read_scalar(wire::Reader& r);
// Reads `n` bytes that must all be zero (room the fixed sizes keep).
void read_zeros(wire::Reader& r, size_t n);

// ---- profile key credentials ----

struct ProfileKeyRequest {
  Point Y, D1, D2;
  Point J1, J2, J3;
  Bytes proof;
  static ProfileKeyRequest deserialize(ByteView b);
  Bytes serialize() const;
};
Statement request_statement(const ProfileKeyRequest& req);
Bytes request_message(const Uuid& aci);

struct ExpiringResponse {
  uint64_t expiration = 0;
  Scalar t;
  Point U, R1, R2;
  Bytes proof;
  static ExpiringResponse deserialize(ByteView b);
  Bytes serialize() const;
};
Statement expiring_issuance_statement(const MacPublic& key, const ProfileKeyRequest& req, const Point& M1,
                                      const ExpiringResponse& resp);
Bytes expiring_issuance_message(ByteView request, uint64_t expiration);

Bytes create_request_context(const ServerPublicParams& spp, const Uuid& aci, ByteView profile_key,
                             ByteView randomness);
Bytes request_of_context(ByteView context);
void check_expiring_response(ByteView response);
Bytes receive_expiring_credential(const ServerPublicParams& spp, ByteView context, ByteView response, uint64_t now);

struct ExpiringCredential {
  Uuid aci{};
  Array<32> profile_key{};
  uint64_t expiration = 0;
  Scalar t;
  Point U, V;
  static ExpiringCredential deserialize(ByteView b);
  Bytes serialize() const;
};

// ---- auth credentials ----

struct AuthResponse {
  bool zkc = false;
  uint64_t redemption_time = 0;
  Scalar t;
  Point U, V;
  Bytes proof;
  static AuthResponse deserialize(ByteView b);
  Bytes serialize() const;
};
// The attribute points of an auth credential.
std::array<Point, 3> auth_attributes(const CredentialSystem& sys, const Uuid& aci, const Point& second,
                                     uint64_t redemption_time);
Statement auth_issuance_statement(const CredentialSystem& sys, const MacPublic& key,
                                  const std::array<Point, 3>& M, const Scalar& t, const Point& U, const Point& V);
Bytes auth_issuance_message(bool zkc, const Uuid& aci, const Point& second, uint64_t redemption_time);

void check_auth_response(ByteView response);
Bytes receive_auth_credential_pni(const ServerPublicParams& spp, const Uuid& aci, const Uuid& pni,
                                  uint64_t redemption_time, ByteView response);
Bytes receive_auth_credential_zkc(const ServerPublicParams& spp, const Uuid& aci, ByteView salt,
                                  uint64_t redemption_time, ByteView response);

struct AuthCredential {
  bool zkc = false;
  Uuid aci{};
  Uuid pni{};        // with a PNI
  Point zkc_second;  // without
  uint64_t redemption_time = 0;
  Scalar t;
  Point U, V;
  static AuthCredential deserialize(ByteView b);
  Bytes serialize() const;
};

// ---- presentations ----

// What a presentation carries besides its proof: the commitments to the credential (C_x0, C_x1, C_V and
// one per attribute).
struct Commitments {
  Point Cx0, Cx1, CV;
  Point Cy[3];
};

struct AuthPresentation {
  bool zkc = false;
  uint64_t redemption_time = 0;
  Bytes aci_ciphertext;
  Bytes pni_ciphertext;  // empty without a PNI
  Commitments c;
  Bytes proof;
  static AuthPresentation deserialize(ByteView b);
  Bytes serialize_body() const;  // everything before the proof
  Bytes serialize() const;
};

struct ProfileKeyPresentation {
  uint64_t expiration = 0;
  Bytes uid_ciphertext;
  Bytes profile_key_ciphertext;
  Commitments c;
  Bytes proof;
  static ProfileKeyPresentation deserialize(ByteView b);
  Bytes serialize_body() const;
  Bytes serialize() const;
};

// Z is z * I on the client's side, and what the MAC key gives on the service's side.
Statement auth_presentation_statement(const CredentialSystem& sys, const MacPublic& key,
                                      const GroupPublicParams& group, const AuthPresentation& p, const Point& Z);
Statement profile_presentation_statement(const CredentialSystem& sys, const MacPublic& key,
                                         const GroupPublicParams& group, const ProfileKeyPresentation& p,
                                         const Point& Z);
// The service's Z of a presentation's commitments.
Point server_Z(const CredentialSystem& sys, const MacKey& key, const Commitments& c);
Bytes presentation_message(const GroupPublicParams& group, ByteView body);

Bytes create_auth_presentation(const ServerPublicParams& spp, ByteView randomness, const GroupSecretParams& group,
                               ByteView credential);
Bytes create_profile_key_presentation(const ServerPublicParams& spp, ByteView randomness,
                                      const GroupSecretParams& group, ByteView credential);

// ---- group send endorsements ----

struct EndorsementsResponse {
  uint64_t expiration = 0;
  std::vector<Point> endorsements;
  Bytes proof;
  static EndorsementsResponse deserialize(ByteView b);
  Bytes serialize() const;
};
Statement endorsements_statement(const Point& key, const std::vector<Point>& tags,
                                 const std::vector<Point>& endorsements);
Bytes endorsements_message(uint64_t expiration);

// The members' endorsements in order, then the combination of all but the local user's.
std::vector<Bytes> receive_endorsements(ByteView response, const std::vector<ServiceIdBytes>& members,
                                        const ServiceIdBytes& local_user, uint64_t now,
                                        const GroupSecretParams& group, const ServerPublicParams& spp);
Point endorsement_point(ByteView endorsement);
Bytes serialize_endorsement(const Point& p);
Bytes combine_endorsements(const std::vector<Bytes>& endorsements);
Bytes remove_endorsement(ByteView endorsement, ByteView other);
Bytes endorsement_to_token(ByteView endorsement, const GroupSecretParams& group);
// The token of k_e * (sum of H(id)): what the chat service recomputes.
Array<32> token_of_point(const Point& p);
void check_token(ByteView token);
Bytes token_to_full_token(ByteView token, uint64_t expiration);
struct FullToken {
  Array<32> token{};
  uint64_t expiration = 0;
  static FullToken deserialize(ByteView b);
};

}  // namespace brimsel::native::zk
