/*
 * brimsel_native: groups and zero-knowledge credentials. Group master keys and secret/public parameters,
 * encryption of members' service identifiers, profile keys and blobs under a group, profile key
 * commitments, versions and access keys, the service's public parameters, expiring profile key credentials,
 * auth credentials with PNI (and without, for accounts that have none), their presentations, and group send
 * endorsements and tokens.
 *
 * Included by brimsel_native.h; its conventions hold. Values of fixed size cross as byte buffers of exactly
 * that size (checked: InvalidArgument or InvalidSerialization otherwise); the sizes are the macros below.
 * Service identifiers cross in their 17-byte fixed form (kind byte 0 ACI / 1 PNI, then the UUID); where an
 * ACI is meant, the kind byte must be 0. Times are Unix seconds. A check of a credential, a presentation,
 * an endorsement or a ciphertext that fails is SignalErrorCodeVerificationFailure (110); bytes that are not
 * one of these forms are SignalErrorCodeInvalidSerialization (20).
 */
#ifndef BRIMSEL_NATIVE_ZKGROUP_H
#define BRIMSEL_NATIVE_ZKGROUP_H

#include "brimsel_native.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#define SIGNAL_GROUP_MASTER_KEY_LEN 32
#define SIGNAL_GROUP_SECRET_PARAMS_LEN 289
#define SIGNAL_GROUP_PUBLIC_PARAMS_LEN 97
#define SIGNAL_GROUP_IDENTIFIER_LEN 32
#define SIGNAL_UUID_CIPHERTEXT_LEN 65
#define SIGNAL_PROFILE_KEY_CIPHERTEXT_LEN 65
#define SIGNAL_PROFILE_KEY_LEN 32
#define SIGNAL_PROFILE_KEY_COMMITMENT_LEN 97
#define SIGNAL_PROFILE_KEY_VERSION_LEN 64
#define SIGNAL_ACCESS_KEY_LEN 16
#define SIGNAL_PROFILE_KEY_CREDENTIAL_REQUEST_CONTEXT_LEN 473
#define SIGNAL_PROFILE_KEY_CREDENTIAL_REQUEST_LEN 329
#define SIGNAL_EXPIRING_PROFILE_KEY_CREDENTIAL_RESPONSE_LEN 497
#define SIGNAL_EXPIRING_PROFILE_KEY_CREDENTIAL_LEN 153
#define SIGNAL_AUTH_CREDENTIAL_WITH_PNI_RESPONSE_LEN 425
#define SIGNAL_AUTH_CREDENTIAL_WITH_PNI_LEN 265
#define SIGNAL_SERVER_PUBLIC_PARAMS_LEN 673
#define SIGNAL_RANDOMNESS_LEN 32
#define SIGNAL_SERVICE_ID_FIXED_LEN 17

/* ---- group parameters ---------------------------------------------------------------------------------- */

/* The 289-byte secret parameters of the group of a 32-byte master key. */
SignalFfiError *signal_group_secret_params_derive_from_master_key(SignalOwnedBuffer *out,
                                                                  SignalBorrowedBuffer master_key);
/* The 97-byte public parameters / the 32-byte master key of 289-byte secret parameters. */
SignalFfiError *signal_group_secret_params_get_public_params(SignalOwnedBuffer *out, SignalBorrowedBuffer params);
SignalFfiError *signal_group_secret_params_get_master_key(SignalOwnedBuffer *out, SignalBorrowedBuffer params);
/* The 32-byte identifier of the group of 97-byte public parameters. */
SignalFfiError *signal_group_public_params_get_group_identifier(SignalOwnedBuffer *out, SignalBorrowedBuffer params);

/* A service identifier (17-byte fixed form) encrypted under the group: 65 bytes, the same every time. */
SignalFfiError *signal_group_secret_params_encrypt_service_id(SignalOwnedBuffer *out, SignalBorrowedBuffer params,
                                                              SignalBorrowedBuffer service_id);
/* The fixed form (17 bytes) back; VerificationFailure for a ciphertext of another group. */
SignalFfiError *signal_group_secret_params_decrypt_service_id(SignalOwnedBuffer *out, SignalBorrowedBuffer params,
                                                              SignalBorrowedBuffer ciphertext);
/* A profile key encrypted for its ACI (fixed form) under the group: 65 bytes. */
SignalFfiError *signal_group_secret_params_encrypt_profile_key(SignalOwnedBuffer *out, SignalBorrowedBuffer params,
                                                               SignalBorrowedBuffer profile_key,
                                                               SignalBorrowedBuffer aci);
SignalFfiError *signal_group_secret_params_decrypt_profile_key(SignalOwnedBuffer *out, SignalBorrowedBuffer params,
                                                               SignalBorrowedBuffer ciphertext,
                                                               SignalBorrowedBuffer aci);
/* The plaintext with `padding` zero bytes added, encrypted with the caller's 32 random bytes. */
SignalFfiError *signal_group_secret_params_encrypt_blob_with_padding_deterministic(
    SignalOwnedBuffer *out, SignalBorrowedBuffer params, SignalBorrowedBuffer randomness,
    SignalBorrowedBuffer plaintext, uint32_t padding);
/* The plaintext, its padding removed. */
SignalFfiError *signal_group_secret_params_decrypt_blob_with_padding(SignalOwnedBuffer *out,
                                                                     SignalBorrowedBuffer params,
                                                                     SignalBorrowedBuffer ciphertext);

/* ---- profile keys -------------------------------------------------------------------------------------- */

/* The 97-byte commitment to a profile key of an ACI (fixed form). */
SignalFfiError *signal_profile_key_get_commitment(SignalOwnedBuffer *out, SignalBorrowedBuffer profile_key,
                                                  SignalBorrowedBuffer aci);
/* The version of a profile key for an ACI: 64 characters (lower-case hexadecimal). */
SignalFfiError *signal_profile_key_get_profile_key_version(SignalOwnedBuffer *out, SignalBorrowedBuffer profile_key,
                                                           SignalBorrowedBuffer aci);
/* The 16-byte unidentified-delivery access key of a profile key. */
SignalFfiError *signal_profile_key_derive_access_key(SignalOwnedBuffer *out, SignalBorrowedBuffer profile_key);

/* ---- the service's public parameters ------------------------------------------------------------------- */

typedef struct SignalServerPublicParams SignalServerPublicParams;

/* Exactly 673 bytes. */
SignalFfiError *signal_server_public_params_deserialize(SignalServerPublicParams **out, SignalBorrowedBuffer data);
SignalFfiError *signal_server_public_params_serialize(SignalOwnedBuffer *out, const SignalServerPublicParams *p);
SignalFfiError *signal_server_public_params_clone(SignalServerPublicParams **out, const SignalServerPublicParams *p);
SignalFfiError *signal_server_public_params_destroy(SignalServerPublicParams *p);

/* ---- expiring profile key credentials ------------------------------------------------------------------ */

/* The client's side of a request (473 bytes) for an ACI and its profile key, with 32 random bytes. */
SignalFfiError *signal_profile_key_credential_request_context_new_deterministic(
    SignalOwnedBuffer *out, const SignalServerPublicParams *params, SignalBorrowedBuffer randomness,
    SignalBorrowedBuffer aci, SignalBorrowedBuffer profile_key);
/* The 329-byte request inside a context. */
SignalFfiError *signal_profile_key_credential_request_context_get_request(SignalOwnedBuffer *out,
                                                                          SignalBorrowedBuffer context);
/* Checks the form of a 497-byte response. */
SignalFfiError *signal_expiring_profile_key_credential_response_check_valid_contents(SignalBorrowedBuffer response);
/* The 153-byte credential: the response must prove issuance with the service's key for this request, and
 * expire on a whole day after `now` and at most 7 days after it. */
SignalFfiError *signal_server_public_params_receive_expiring_profile_key_credential(
    SignalOwnedBuffer *out, const SignalServerPublicParams *params, SignalBorrowedBuffer context,
    SignalBorrowedBuffer response, uint64_t now);
/* A presentation of the credential for the group of the secret parameters, with 32 random bytes. */
SignalFfiError *signal_server_public_params_create_expiring_profile_key_credential_presentation_deterministic(
    SignalOwnedBuffer *out, const SignalServerPublicParams *params, SignalBorrowedBuffer randomness,
    SignalBorrowedBuffer group_secret_params, SignalBorrowedBuffer credential);
SignalFfiError *signal_profile_key_credential_presentation_check_valid_contents(SignalBorrowedBuffer presentation);
/* The 65-byte service id / profile key ciphertexts the presentation carries. */
SignalFfiError *signal_profile_key_credential_presentation_get_uuid_ciphertext(SignalOwnedBuffer *out,
                                                                               SignalBorrowedBuffer presentation);
SignalFfiError *signal_profile_key_credential_presentation_get_profile_key_ciphertext(
    SignalOwnedBuffer *out, SignalBorrowedBuffer presentation);

/* ---- auth credentials ---------------------------------------------------------------------------------- */

/* Checks the form of a 425-byte response. */
SignalFfiError *signal_auth_credential_with_pni_response_check_valid_contents(SignalBorrowedBuffer response);
/* The 265-byte credential for an ACI and a PNI (fixed forms) and a redemption time. */
SignalFfiError *signal_server_public_params_receive_auth_credential_with_pni_as_service_id(
    SignalOwnedBuffer *out, const SignalServerPublicParams *params, SignalBorrowedBuffer aci, SignalBorrowedBuffer pni,
    uint64_t redemption_time, SignalBorrowedBuffer response);
/* The same for an account without a PNI, named by its ACI and its auth credential salt. */
SignalFfiError *signal_server_public_params_receive_auth_credential_zkc(SignalOwnedBuffer *out,
                                                                        const SignalServerPublicParams *params,
                                                                        SignalBorrowedBuffer aci,
                                                                        SignalBorrowedBuffer salt,
                                                                        uint64_t redemption_time,
                                                                        SignalBorrowedBuffer response);
/* A presentation of the credential for the group of the secret parameters, with 32 random bytes. */
SignalFfiError *signal_server_public_params_create_auth_credential_with_pni_presentation_deterministic(
    SignalOwnedBuffer *out, const SignalServerPublicParams *params, SignalBorrowedBuffer randomness,
    SignalBorrowedBuffer group_secret_params, SignalBorrowedBuffer credential);

/* ---- group send endorsements --------------------------------------------------------------------------- */

/* The expiration (Unix seconds) of an endorsements response. */
SignalFfiError *signal_group_send_endorsements_response_get_expiration(uint64_t *out, SignalBorrowedBuffer response);
/* The members' endorsements in the order of `members` (17-byte fixed forms back to back; NULL for none),
 * followed by the combination of every member's endorsement except the local user's. The response must
 * prove that the service endorsed exactly these members of this group with its key, and expire on a whole
 * day after `now` and at most 7 days after it. */
SignalFfiError *signal_group_send_endorsements_response_receive_and_combine_with_service_ids(
    SignalBytestringArray *out, SignalBorrowedBuffer response, SignalBorrowedBuffer members,
    SignalBorrowedBuffer local_user, uint64_t now, SignalBorrowedBuffer group_secret_params,
    const SignalServerPublicParams *params);
SignalFfiError *signal_group_send_endorsement_combine(SignalOwnedBuffer *out, SignalBorrowedSliceOfBuffers endorsements);
/* The endorsement without the other's share. */
SignalFfiError *signal_group_send_endorsement_remove(SignalOwnedBuffer *out, SignalBorrowedBuffer endorsement,
                                                     SignalBorrowedBuffer other);
SignalFfiError *signal_group_send_endorsement_to_token(SignalOwnedBuffer *out, SignalBorrowedBuffer endorsement,
                                                       SignalBorrowedBuffer group_secret_params);
SignalFfiError *signal_group_send_endorsement_check_valid_contents(SignalBorrowedBuffer endorsement);
SignalFfiError *signal_group_send_token_to_full_token(SignalOwnedBuffer *out, SignalBorrowedBuffer token,
                                                      uint64_t expiration);
SignalFfiError *signal_group_send_token_check_valid_contents(SignalBorrowedBuffer token);
SignalFfiError *signal_group_send_full_token_get_expiration(uint64_t *out, SignalBorrowedBuffer full_token);
SignalFfiError *signal_group_send_full_token_check_valid_contents(SignalBorrowedBuffer full_token);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* BRIMSEL_NATIVE_ZKGROUP_H */
