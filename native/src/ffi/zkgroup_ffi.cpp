// Groups and zero-knowledge credentials.
#include "ffi/handles.h"
#include "runtime/ffi.h"
#include "zkgroup/zkgroup.h"

using namespace brimsel::native;
using namespace brimsel::native::zk;

// The server public parameters are this file's only handle type. Every other input arrives as a
// borrowed byte buffer and is parsed again on each call.
BRIMSEL_DEFINE_HANDLE(SignalServerPublicParams, ::brimsel::native::zk::ServerPublicParams, 0x5a4b5031u);

namespace {

// Returns the buffer's bytes only when their count is exactly n; otherwise it fails with
// InvalidArgument and names what. For example, n = 17 with a 16-byte buffer fails with "a service
// id must be 17 bytes".
ByteView fixed(SignalBorrowedBuffer b, size_t n, const char* what) {
  auto v = ffi::span(b);
  if (v.size() != n) fail(SignalErrorCodeInvalidArgument, std::string(what) + " must be " + std::to_string(n) + " bytes");
  return v;
}

// A service id is 17 bytes: a kind byte of 0 or 1, then 16 UUID bytes. All 17 bytes are kept, the
// kind byte included.
ServiceIdBytes service_id(SignalBorrowedBuffer b) {
  auto v = fixed(b, 17, "a service id");
  if (v[0] > 1) fail(SignalErrorCodeInvalidArgument, "unknown service id kind");
  ServiceIdBytes id{};
  std::copy(v.begin(), v.end(), id.begin());
  return id;
}

// Checks that the first byte equals kind, then returns only the 16 bytes after it. A buffer
// starting with 1, passed where kind is 0, fails as "of the wrong kind".
Uuid uuid_of(SignalBorrowedBuffer b, uint8_t kind, const char* what) {
  auto v = fixed(b, 17, what);
  if (v[0] != kind) fail(SignalErrorCodeInvalidArgument, std::string(what) + " of the wrong kind");
  Uuid u{};
  std::copy(v.begin() + 1, v.end(), u.begin());
  return u;
}

// ACIs are kind 0; the PNI check further down asks for kind 1.
Uuid aci_of(SignalBorrowedBuffer b) { return uuid_of(b, 0, "an ACI"); }

// Deserializes the group secret parameters afresh on every call that takes them.
GroupSecretParams group(SignalBorrowedBuffer b) { return GroupSecretParams::deserialize(ffi::span(b)); }

// Hands out a serialized secret (group secret parameters, a request context, a credential) and wipes the
// library's own copy.
SignalOwnedBuffer owned_secret(Bytes&& b) {
  // b is moved into s, and the output is made from s's view, so the serialized secret passes
  // through SecretBytes on its way out.
  const SecretBytes s(std::move(b));
  return ffi::owned(s.view());
}

}  // namespace

// ---- group parameters ----

extern "C" SignalFfiError* signal_group_secret_params_derive_from_master_key(SignalOwnedBuffer* out,
                                                                             SignalBorrowedBuffer master_key) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The master key must be exactly kMasterKeyLen bytes. The derived parameters are serialized
    // and leave through owned_secret.
    o = owned_secret(GroupSecretParams::derive(fixed(master_key, kMasterKeyLen, "a group master key")).serialize());
  });
}

extern "C" SignalFfiError* signal_group_secret_params_get_public_params(SignalOwnedBuffer* out,
                                                                        SignalBorrowedBuffer params) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Only the public half, pub, is serialized and returned.
    o = ffi::owned(group(params).pub.serialize());
  });
}

extern "C" SignalFfiError* signal_group_secret_params_get_master_key(SignalOwnedBuffer* out,
                                                                     SignalBorrowedBuffer params) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Returns the master field of the parsed secret parameters.
    o = ffi::owned(group(params).master);
  });
}

extern "C" SignalFfiError* signal_group_public_params_get_group_identifier(SignalOwnedBuffer* out,
                                                                           SignalBorrowedBuffer params) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Reads the group identifier from the public parameters, not the secret ones.
    o = ffi::owned(GroupPublicParams::deserialize(ffi::span(params)).id);
  });
}

extern "C" SignalFfiError* signal_group_secret_params_encrypt_service_id(SignalOwnedBuffer* out,
                                                                         SignalBorrowedBuffer params,
                                                                         SignalBorrowedBuffer sid) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // service_id keeps the kind byte, so both kinds are accepted and any kind above 1 is rejected.
    o = ffi::owned(group(params).encrypt_service_id(service_id(sid)));
  });
}

extern "C" SignalFfiError* signal_group_secret_params_decrypt_service_id(SignalOwnedBuffer* out,
                                                                         SignalBorrowedBuffer params,
                                                                         SignalBorrowedBuffer ciphertext) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The ciphertext is not length-checked here; it goes to decrypt_service_id as given.
    o = ffi::owned(group(params).decrypt_service_id(ffi::span(ciphertext)));
  });
}

extern "C" SignalFfiError* signal_group_secret_params_encrypt_profile_key(SignalOwnedBuffer* out,
                                                                          SignalBorrowedBuffer params,
                                                                          SignalBorrowedBuffer profile_key,
                                                                          SignalBorrowedBuffer aci) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The profile key must be kProfileKeyLen bytes and aci must be a kind-0 service id. Both
    // checks run before encrypt_profile_key is called.
    o = ffi::owned(group(params).encrypt_profile_key(fixed(profile_key, kProfileKeyLen, "a profile key"), aci_of(aci)));
  });
}

extern "C" SignalFfiError* signal_group_secret_params_decrypt_profile_key(SignalOwnedBuffer* out,
                                                                          SignalBorrowedBuffer params,
                                                                          SignalBorrowedBuffer ciphertext,
                                                                          SignalBorrowedBuffer aci) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The decrypted key is held in a SecretArray<32> and written out from there.
    SecretArray<32> key;
    key.bytes = group(params).decrypt_profile_key(ffi::span(ciphertext), aci_of(aci));
    o = ffi::owned(key);
  });
}

extern "C" SignalFfiError* signal_group_secret_params_encrypt_blob_with_padding_deterministic(
    SignalOwnedBuffer* out, SignalBorrowedBuffer params, SignalBorrowedBuffer randomness,
    SignalBorrowedBuffer plaintext, uint32_t padding) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Randomness comes from the caller and must be kRandomnessLen bytes. padding goes to
    // encrypt_blob as given, with no bound checked here.
    o = ffi::owned(group(params).encrypt_blob(fixed(randomness, kRandomnessLen, "randomness"), ffi::span(plaintext),
                                              padding));
  });
}

extern "C" SignalFfiError* signal_group_secret_params_decrypt_blob_with_padding(SignalOwnedBuffer* out,
                                                                                SignalBorrowedBuffer params,
                                                                                SignalBorrowedBuffer ciphertext) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(group(params).decrypt_blob(ffi::span(ciphertext)));
  });
}

// ---- profile keys ----

extern "C" SignalFfiError* signal_profile_key_get_commitment(SignalOwnedBuffer* out, SignalBorrowedBuffer profile_key,
                                                             SignalBorrowedBuffer aci) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The profile key length and the ACI kind are both checked before the commitment is computed.
    o = ffi::owned(profile_key_commitment(fixed(profile_key, kProfileKeyLen, "a profile key"), aci_of(aci)));
  });
}

extern "C" SignalFfiError* signal_profile_key_get_profile_key_version(SignalOwnedBuffer* out,
                                                                      SignalBorrowedBuffer profile_key,
                                                                      SignalBorrowedBuffer aci) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The version comes back as a std::string. It is handed to ffi::owned as a byte view of size()
    // bytes, which leaves out the terminating zero.
    const std::string v = profile_key_version(fixed(profile_key, kProfileKeyLen, "a profile key"), aci_of(aci));
    o = ffi::owned(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  });
}

extern "C" SignalFfiError* signal_profile_key_derive_access_key(SignalOwnedBuffer* out,
                                                                SignalBorrowedBuffer profile_key) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Only the profile key is needed, and its length is checked first.
    o = ffi::owned(access_key(fixed(profile_key, kProfileKeyLen, "a profile key")));
  });
}

// ---- server public parameters ----

BRIMSEL_FFI_FAMILY(server_public_params, SignalServerPublicParams)

// ---- expiring profile key credentials ----

extern "C" SignalFfiError* signal_profile_key_credential_request_context_new_deterministic(
    SignalOwnedBuffer* out, const SignalServerPublicParams* params, SignalBorrowedBuffer randomness,
    SignalBorrowedBuffer aci, SignalBorrowedBuffer profile_key) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // create_request_context takes randomness last, although the C signature lists it first. The
    // context is a secret and leaves through owned_secret.
    o = owned_secret(create_request_context(ffi::get(params).value, aci_of(aci),
                                            fixed(profile_key, kProfileKeyLen, "a profile key"),
                                            fixed(randomness, kRandomnessLen, "randomness")));
  });
}

extern "C" SignalFfiError* signal_profile_key_credential_request_context_get_request(SignalOwnedBuffer* out,
                                                                                     SignalBorrowedBuffer context) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Extracts the request from a serialized context; the context itself is not returned.
    o = ffi::owned(request_of_context(ffi::span(context)));
  });
}

extern "C" SignalFfiError* signal_expiring_profile_key_credential_response_check_valid_contents(
    SignalBorrowedBuffer response) {
  // Reports only success or failure. A response that fails check_expiring_response yields an
  // error, and nothing else is written.
  return ffi::run([&] { check_expiring_response(ffi::span(response)); });
}

extern "C" SignalFfiError* signal_server_public_params_receive_expiring_profile_key_credential(
    SignalOwnedBuffer* out, const SignalServerPublicParams* params, SignalBorrowedBuffer context,
    SignalBorrowedBuffer response, uint64_t now) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // now is passed unchanged to receive_expiring_credential, and the received credential leaves
    // as a secret.
    o = owned_secret(
        receive_expiring_credential(ffi::get(params).value, ffi::span(context), ffi::span(response), now));
  });
}

extern "C" SignalFfiError* signal_server_public_params_create_expiring_profile_key_credential_presentation_deterministic(
    SignalOwnedBuffer* out, const SignalServerPublicParams* params, SignalBorrowedBuffer randomness,
    SignalBorrowedBuffer group_secret_params, SignalBorrowedBuffer credential) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The presentation is built from the server parameters, caller randomness of kRandomnessLen
    // bytes, the parsed group secret parameters and the serialized credential.
    o = ffi::owned(create_profile_key_presentation(ffi::get(params).value,
                                                   fixed(randomness, kRandomnessLen, "randomness"),
                                                   group(group_secret_params), ffi::span(credential)));
  });
}

extern "C" SignalFfiError* signal_profile_key_credential_presentation_check_valid_contents(
    SignalBorrowedBuffer presentation) {
  // The parsed presentation is discarded; a successful parse is the whole check.
  return ffi::run([&] { (void)ProfileKeyPresentation::deserialize(ffi::span(presentation)); });
}

// This getter and the next parse the whole presentation on each call and return one ciphertext
// field from it.
extern "C" SignalFfiError* signal_profile_key_credential_presentation_get_uuid_ciphertext(
    SignalOwnedBuffer* out, SignalBorrowedBuffer presentation) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(ProfileKeyPresentation::deserialize(ffi::span(presentation)).uid_ciphertext);
  });
}

extern "C" SignalFfiError* signal_profile_key_credential_presentation_get_profile_key_ciphertext(
    SignalOwnedBuffer* out, SignalBorrowedBuffer presentation) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(ProfileKeyPresentation::deserialize(ffi::span(presentation)).profile_key_ciphertext);
  });
}

// ---- auth credentials ----

extern "C" SignalFfiError* signal_auth_credential_with_pni_response_check_valid_contents(
    SignalBorrowedBuffer response) {
  // Like the other check functions here, this writes nothing and only reports whether the contents
  // pass.
  return ffi::run([&] { check_auth_response(ffi::span(response)); });
}

extern "C" SignalFfiError* signal_server_public_params_receive_auth_credential_with_pni_as_service_id(
    SignalOwnedBuffer* out, const SignalServerPublicParams* params, SignalBorrowedBuffer aci, SignalBorrowedBuffer pni,
    uint64_t redemption_time, SignalBorrowedBuffer response) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // aci must be kind 0 and pni must be kind 1, so swapping the two buffers fails with "of the
    // wrong kind".
    o = owned_secret(receive_auth_credential_pni(ffi::get(params).value, aci_of(aci), uuid_of(pni, 1, "a PNI"),
                                                 redemption_time, ffi::span(response)));
  });
}

extern "C" SignalFfiError* signal_server_public_params_receive_auth_credential_zkc(
    SignalOwnedBuffer* out, const SignalServerPublicParams* params, SignalBorrowedBuffer aci, SignalBorrowedBuffer salt,
    uint64_t redemption_time, SignalBorrowedBuffer response) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The salt's length is not checked here; it goes through as given.
    o = owned_secret(receive_auth_credential_zkc(ffi::get(params).value, aci_of(aci), ffi::span(salt),
                                                 redemption_time, ffi::span(response)));
  });
}

extern "C" SignalFfiError* signal_server_public_params_create_auth_credential_with_pni_presentation_deterministic(
    SignalOwnedBuffer* out, const SignalServerPublicParams* params, SignalBorrowedBuffer randomness,
    SignalBorrowedBuffer group_secret_params, SignalBorrowedBuffer credential) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Same shape as the profile-key presentation: randomness is fixed-length, the group parameters
    // are parsed, and the credential bytes pass through as they are.
    o = ffi::owned(create_auth_presentation(ffi::get(params).value, fixed(randomness, kRandomnessLen, "randomness"),
                                            group(group_secret_params), ffi::span(credential)));
  });
}

// ---- group send endorsements ----

extern "C" SignalFfiError* signal_group_send_endorsements_response_get_expiration(uint64_t* out,
                                                                                  SignalBorrowedBuffer response) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Parses the whole response only to read its expiration.
    o = EndorsementsResponse::deserialize(ffi::span(response)).expiration;
  });
}

extern "C" SignalFfiError* signal_group_send_endorsements_response_receive_and_combine_with_service_ids(
    SignalBytestringArray* out, SignalBorrowedBuffer response, SignalBorrowedBuffer members,
    SignalBorrowedBuffer local_user, uint64_t now, SignalBorrowedBuffer group_secret_params,
    const SignalServerPublicParams* params) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const ByteView all = ffi::span(members);
    // Members arrive as 17-byte service ids back to back, so the total must be a multiple of 17.
    // For example, 51 bytes give three ids, 50 bytes fail, and 0 bytes give an empty list.
    if (all.size() % 17 != 0) fail(SignalErrorCodeInvalidArgument, "members must be 17-byte service ids back to back");
    std::vector<ServiceIdBytes> list;
    for (size_t at = 0; at < all.size(); at += 17) {
      ServiceIdBytes id{};
      // Each 17-byte slice is copied whole, kind byte included.
      std::copy(all.begin() + at, all.begin() + at + 17, id.begin());
      list.push_back(id);
    }
    // local_user goes through service_id and so gets the length and kind checks. The result goes
    // out as a list of byte strings.
    o = ffi::owned_list(receive_endorsements(ffi::span(response), list, service_id(local_user), now,
                                             group(group_secret_params), ffi::get(params).value));
  });
}

extern "C" SignalFfiError* signal_group_send_endorsement_combine(SignalOwnedBuffer* out,
                                                                 SignalBorrowedSliceOfBuffers endorsements) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // A null base is allowed only with length zero. In that case the loop does not run and
    // combine_endorsements receives an empty vector.
    if (endorsements.length != 0 && endorsements.base == nullptr)
      fail(SignalErrorCodeNullParameter, "null list with a non-zero length");
    std::vector<Bytes> items;
    for (size_t i = 0; i < endorsements.length; ++i) {
      auto v = ffi::span(endorsements.base[i]);
      // Each borrowed buffer is copied into its own Bytes before the endorsements are combined.
      items.emplace_back(v.begin(), v.end());
    }
    o = ffi::owned(combine_endorsements(items));
  });
}

extern "C" SignalFfiError* signal_group_send_endorsement_remove(SignalOwnedBuffer* out,
                                                                SignalBorrowedBuffer endorsement,
                                                                SignalBorrowedBuffer other) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(remove_endorsement(ffi::span(endorsement), ffi::span(other)));
  });
}

extern "C" SignalFfiError* signal_group_send_endorsement_to_token(SignalOwnedBuffer* out,
                                                                  SignalBorrowedBuffer endorsement,
                                                                  SignalBorrowedBuffer group_secret_params) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Turning an endorsement into a token needs the group's secret parameters, which are parsed
    // here from their serialized form.
    o = ffi::owned(endorsement_to_token(ffi::span(endorsement), group(group_secret_params)));
  });
}

extern "C" SignalFfiError* signal_group_send_endorsement_check_valid_contents(SignalBorrowedBuffer endorsement) {
  // The endorsement is valid when endorsement_point accepts the bytes; the point itself is
  // discarded.
  return ffi::run([&] { (void)endorsement_point(ffi::span(endorsement)); });
}

extern "C" SignalFfiError* signal_group_send_token_to_full_token(SignalOwnedBuffer* out, SignalBorrowedBuffer token,
                                                                 uint64_t expiration) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The caller supplies expiration; this export only passes it on, together with the token
    // bytes.
    o = ffi::owned(token_to_full_token(ffi::span(token), expiration));
  });
}

extern "C" SignalFfiError* signal_group_send_token_check_valid_contents(SignalBorrowedBuffer token) {
  return ffi::run([&] { check_token(ffi::span(token)); });
}

extern "C" SignalFfiError* signal_group_send_full_token_get_expiration(uint64_t* out,
                                                                       SignalBorrowedBuffer full_token) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = FullToken::deserialize(ffi::span(full_token)).expiration;
  });
}

extern "C" SignalFfiError* signal_group_send_full_token_check_valid_contents(SignalBorrowedBuffer full_token) {
  // As with the other check functions, the parsed token is thrown away and only success or failure
  // is reported.
  return ffi::run([&] { (void)FullToken::deserialize(ffi::span(full_token)); });
}
