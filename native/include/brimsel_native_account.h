/*
 * Account keys, the contact-discovery enclave client and username hashes (included by brimsel_native.h).
 *
 * Fixed-size values cross as pointers to arrays of their exact length: uint8_t (*)[N]. Service identifiers
 * cross in their fixed form (17 bytes: kind 0 ACI / 1 PNI, then the UUID). Texts are zero-terminated UTF-8.
 */
#ifndef BRIMSEL_NATIVE_ACCOUNT_H
#define BRIMSEL_NATIVE_ACCOUNT_H

#include "brimsel_native.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#define SIGNAL_ACCOUNT_ENTROPY_POOL_LENGTH 64
#define SIGNAL_BACKUP_KEY_LENGTH 32
#define SIGNAL_BACKUP_ID_LENGTH 16
#define SIGNAL_BACKUP_MEDIA_ID_LENGTH 15
#define SIGNAL_BACKUP_MEDIA_KEY_LENGTH 64
#define SIGNAL_USERNAME_HASH_LENGTH 32
#define SIGNAL_ENCLAVE_MEASUREMENT_LENGTH 32

/* ---- Account entropy pool: 64 characters of a-z and 0-9, else SignalErrorCodeInvalidEntropyPool ---- */

/* The secure-value-recovery key: the account's master key. */
SignalFfiError *signal_account_entropy_pool_derive_svr_key(uint8_t (*out)[32], const char *account_entropy);
SignalFfiError *signal_account_entropy_pool_derive_backup_key(uint8_t (*out)[32], const char *account_entropy);

/* ---- Backup key ---- */

/* aci: the fixed form of an ACI (a PNI is InvalidArgument). */
SignalFfiError *signal_backup_key_derive_backup_id(uint8_t (*out)[16], const uint8_t (*backup_key)[32],
                                                   const uint8_t (*aci)[17]);
SignalFfiError *signal_backup_key_derive_ec_key(SignalPrivateKey **out, const uint8_t (*backup_key)[32],
                                                const uint8_t (*aci)[17]);
SignalFfiError *signal_backup_key_derive_local_backup_metadata_key(uint8_t (*out)[32],
                                                                   const uint8_t (*backup_key)[32]);
SignalFfiError *signal_backup_key_derive_media_id(uint8_t (*out)[15], const uint8_t (*backup_key)[32],
                                                  const char *media_name);
SignalFfiError *signal_backup_key_derive_media_encryption_key(uint8_t (*out)[64], const uint8_t (*backup_key)[32],
                                                              const uint8_t (*media_id)[15]);
SignalFfiError *signal_backup_key_derive_thumbnail_transit_encryption_key(uint8_t (*out)[64],
                                                                          const uint8_t (*backup_key)[32],
                                                                          const uint8_t (*media_id)[15]);

/* ---- Contact-discovery enclave client (one per connection; destroy only, no clone) ---- */

typedef struct SignalSgxClientState SignalSgxClientState;

/* Checks the enclave's attestation (its first message) against the expected measurement (32 bytes) at the
 * given time: SignalErrorCodeInvalidAttestation when it is another enclave's, badly signed, not valid yet
 * or expired. */
SignalFfiError *signal_cds2_client_state_new(SignalSgxClientState **out, SignalBorrowedBuffer mrenclave,
                                             SignalBorrowedBuffer attestation_msg, uint64_t current_timestamp_ms);
SignalFfiError *signal_sgx_client_state_destroy(SignalSgxClientState *p);
/* The client's handshake message; once per state. */
SignalFfiError *signal_sgx_client_state_initial_request(SignalOwnedBuffer *out, SignalSgxClientState *p);
/* The enclave's answer; SignalErrorCodeInvalidHandshake when refused (the state is then unusable). */
SignalFfiError *signal_sgx_client_state_complete_handshake(SignalSgxClientState *p,
                                                           SignalBorrowedBuffer handshake_received);
SignalFfiError *signal_sgx_client_state_established_send(SignalOwnedBuffer *out, SignalSgxClientState *p,
                                                         SignalBorrowedBuffer plaintext);
/* SignalErrorCodeInvalidMessage when the ciphertext does not decrypt. */
SignalFfiError *signal_sgx_client_state_established_recv(SignalOwnedBuffer *out, SignalSgxClientState *p,
                                                         SignalBorrowedBuffer ciphertext);

/* ---- Usernames ---- */

/* The 32-byte hash of a username (nickname.discriminator); SignalErrorCodeInvalidUsername when the text is
 * not a username. */
SignalFfiError *signal_username_hash(uint8_t (*out)[32], const char *username);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* BRIMSEL_NATIVE_ACCOUNT_H */
