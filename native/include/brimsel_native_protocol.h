/*
 * brimsel_native: one-to-one sessions. Pre-key records and bundles, session records, the messages of the
 * one-to-one cipher, the store callback tables and the four store-using operations.
 *
 * Included by brimsel_native.h; the conventions of that header hold here.
 *
 * Store callback tables: a context word and function pointers that return 0 on success and -1 on failure;
 * a failure makes the operation fail with SignalErrorCodeCallbackError (100), and the caller reports the
 * error its callback kept. Objects passed INTO a callback (addresses, keys, records) are fresh copies that
 * the callee owns and releases. An object that a load callback writes into its result slot becomes the
 * library's. A load that finds nothing leaves its result slot NULL and returns 0. The callbacks are called
 * synchronously, on the calling thread, before the operation returns; `destroy` is never called by the
 * operations (the tables belong to the caller).
 *
 * Decryption computes first and writes after: the stores are asked to save an identity, store a session,
 * remove a one-time pre-key or mark a Kyber pre-key used only once the message has been decrypted and
 * authenticated.
 */
#ifndef BRIMSEL_NATIVE_PROTOCOL_H
#define BRIMSEL_NATIVE_PROTOCOL_H

#include "brimsel_native.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* The id said for "no one-time pre-key" and "no Kyber pre-key". */
#define SIGNAL_NO_KEY_ID 0xFFFFFFFFu

/* Kinds of ciphertext message. */
typedef enum {
  SignalCiphertextMessageTypeWhisper = 2,   /* double-ratchet message on an established session */
  SignalCiphertextMessageTypePreKey = 3,    /* message that also opens the session at the receiver */
  SignalCiphertextMessageTypeSenderKey = 7, /* group (sender-key) message */
  SignalCiphertextMessageTypePlaintext = 8, /* plaintext content (a retry request) */
} SignalCiphertextMessageType;

/* The direction passed to is_trusted_identity (a uint32_t). */
enum {
  SignalDirectionSending = 0,
  SignalDirectionReceiving = 1,
};

typedef struct SignalPreKeyRecord SignalPreKeyRecord;
typedef struct SignalSignedPreKeyRecord SignalSignedPreKeyRecord;
typedef struct SignalKyberPreKeyRecord SignalKyberPreKeyRecord;
typedef struct SignalPreKeyBundle SignalPreKeyBundle;
typedef struct SignalSessionRecord SignalSessionRecord;
typedef struct SignalMessage SignalMessage;
typedef struct SignalPreKeySignalMessage SignalPreKeySignalMessage;
typedef struct SignalCiphertextMessage SignalCiphertextMessage;
typedef struct SignalPlaintextContent SignalPlaintextContent;
typedef struct SignalDecryptionErrorMessage SignalDecryptionErrorMessage;

/* ---- One-time pre-key records ---- */
SignalFfiError *signal_pre_key_record_new(SignalPreKeyRecord **out, uint32_t id, const SignalPublicKey *public_key,
                                          const SignalPrivateKey *private_key);
SignalFfiError *signal_pre_key_record_destroy(SignalPreKeyRecord *p);
SignalFfiError *signal_pre_key_record_clone(SignalPreKeyRecord **out, const SignalPreKeyRecord *p);
SignalFfiError *signal_pre_key_record_serialize(SignalOwnedBuffer *out, const SignalPreKeyRecord *p);
SignalFfiError *signal_pre_key_record_deserialize(SignalPreKeyRecord **out, SignalBorrowedBuffer data);
SignalFfiError *signal_pre_key_record_get_id(uint32_t *out, const SignalPreKeyRecord *p);
SignalFfiError *signal_pre_key_record_get_public_key(SignalPublicKey **out, const SignalPreKeyRecord *p);
SignalFfiError *signal_pre_key_record_get_private_key(SignalPrivateKey **out, const SignalPreKeyRecord *p);

/* ---- Signed pre-key records (timestamp: creation time, ms since the Unix epoch; signature 64 bytes) ---- */
SignalFfiError *signal_signed_pre_key_record_new(SignalSignedPreKeyRecord **out, uint32_t id, uint64_t timestamp,
                                                 const SignalPublicKey *public_key,
                                                 const SignalPrivateKey *private_key, SignalBorrowedBuffer signature);
SignalFfiError *signal_signed_pre_key_record_destroy(SignalSignedPreKeyRecord *p);
SignalFfiError *signal_signed_pre_key_record_clone(SignalSignedPreKeyRecord **out, const SignalSignedPreKeyRecord *p);
SignalFfiError *signal_signed_pre_key_record_serialize(SignalOwnedBuffer *out, const SignalSignedPreKeyRecord *p);
SignalFfiError *signal_signed_pre_key_record_deserialize(SignalSignedPreKeyRecord **out, SignalBorrowedBuffer data);
SignalFfiError *signal_signed_pre_key_record_get_id(uint32_t *out, const SignalSignedPreKeyRecord *p);
SignalFfiError *signal_signed_pre_key_record_get_timestamp(uint64_t *out, const SignalSignedPreKeyRecord *p);
SignalFfiError *signal_signed_pre_key_record_get_public_key(SignalPublicKey **out, const SignalSignedPreKeyRecord *p);
SignalFfiError *signal_signed_pre_key_record_get_private_key(SignalPrivateKey **out,
                                                             const SignalSignedPreKeyRecord *p);
SignalFfiError *signal_signed_pre_key_record_get_signature(SignalOwnedBuffer *out, const SignalSignedPreKeyRecord *p);

/* ---- Kyber pre-key records ---- */
SignalFfiError *signal_kyber_pre_key_record_new(SignalKyberPreKeyRecord **out, uint32_t id, uint64_t timestamp,
                                                const SignalKyberKeyPair *key_pair, SignalBorrowedBuffer signature);
SignalFfiError *signal_kyber_pre_key_record_destroy(SignalKyberPreKeyRecord *p);
SignalFfiError *signal_kyber_pre_key_record_clone(SignalKyberPreKeyRecord **out, const SignalKyberPreKeyRecord *p);
SignalFfiError *signal_kyber_pre_key_record_serialize(SignalOwnedBuffer *out, const SignalKyberPreKeyRecord *p);
SignalFfiError *signal_kyber_pre_key_record_deserialize(SignalKyberPreKeyRecord **out, SignalBorrowedBuffer data);
SignalFfiError *signal_kyber_pre_key_record_get_id(uint32_t *out, const SignalKyberPreKeyRecord *p);
SignalFfiError *signal_kyber_pre_key_record_get_timestamp(uint64_t *out, const SignalKyberPreKeyRecord *p);
SignalFfiError *signal_kyber_pre_key_record_get_public_key(SignalKyberPublicKey **out,
                                                           const SignalKyberPreKeyRecord *p);
SignalFfiError *signal_kyber_pre_key_record_get_secret_key(SignalKyberSecretKey **out,
                                                           const SignalKyberPreKeyRecord *p);
SignalFfiError *signal_kyber_pre_key_record_get_key_pair(SignalKyberKeyPair **out, const SignalKyberPreKeyRecord *p);
SignalFfiError *signal_kyber_pre_key_record_get_signature(SignalOwnedBuffer *out, const SignalKyberPreKeyRecord *p);

/* ---- Pre-key bundles ----
 * pre_key NULL: no one-time pre-key (pre_key_id is then not used and reads SIGNAL_NO_KEY_ID).
 * kyber_pre_key NULL: no Kyber pre-key (kyber_pre_key_id and kyber_pre_key_signature are not used).
 * Signatures are checked by signal_process_prekey_bundle, which refuses a bundle without a Kyber pre-key. */
SignalFfiError *signal_pre_key_bundle_new(SignalPreKeyBundle **out, uint32_t registration_id, uint32_t device_id,
                                          uint32_t pre_key_id, const SignalPublicKey *pre_key,
                                          uint32_t signed_pre_key_id, const SignalPublicKey *signed_pre_key,
                                          SignalBorrowedBuffer signed_pre_key_signature, uint32_t kyber_pre_key_id,
                                          const SignalKyberPublicKey *kyber_pre_key,
                                          SignalBorrowedBuffer kyber_pre_key_signature,
                                          const SignalPublicKey *identity_key);
SignalFfiError *signal_pre_key_bundle_destroy(SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_clone(SignalPreKeyBundle **out, const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_registration_id(uint32_t *out, const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_device_id(uint32_t *out, const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_pre_key_id(uint32_t *out, const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_pre_key_public(SignalPublicKey **out, const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_signed_pre_key_id(uint32_t *out, const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_signed_pre_key_public(SignalPublicKey **out, const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_signed_pre_key_signature(SignalOwnedBuffer *out,
                                                                   const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_kyber_pre_key_id(uint32_t *out, const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_kyber_pre_key_public(SignalKyberPublicKey **out,
                                                               const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_kyber_pre_key_signature(SignalOwnedBuffer *out,
                                                                  const SignalPreKeyBundle *p);
SignalFfiError *signal_pre_key_bundle_get_identity_key(SignalPublicKey **out, const SignalPreKeyBundle *p);

/* ---- Session records ---- */
SignalFfiError *signal_session_record_destroy(SignalSessionRecord *p);
SignalFfiError *signal_session_record_clone(SignalSessionRecord **out, const SignalSessionRecord *p);
SignalFfiError *signal_session_record_serialize(SignalOwnedBuffer *out, const SignalSessionRecord *p);
SignalFfiError *signal_session_record_deserialize(SignalSessionRecord **out, SignalBorrowedBuffer data);
/* Moves the current state to the archived states, in place (nothing happens without a current state). */
SignalFfiError *signal_session_record_archive_current_state(SignalSessionRecord *p);
/* Whether the record has a current state that can send at now_ms. */
SignalFfiError *signal_session_record_has_usable_sender_chain(bool *out, const SignalSessionRecord *p, uint64_t now_ms);
/* Whether the current state's own ratchet key (the one our messages carry) is key. */
SignalFfiError *signal_session_record_current_ratchet_key_matches(bool *out, const SignalSessionRecord *p,
                                                                  const SignalPublicKey *key);
/* Of the current state; InvalidState without one. */
SignalFfiError *signal_session_record_get_local_registration_id(uint32_t *out, const SignalSessionRecord *p);
SignalFfiError *signal_session_record_get_remote_registration_id(uint32_t *out, const SignalSessionRecord *p);

/* ---- Signal (double-ratchet) messages ---- */
SignalFfiError *signal_message_destroy(SignalMessage *p);
SignalFfiError *signal_message_clone(SignalMessage **out, const SignalMessage *p);
SignalFfiError *signal_message_serialize(SignalOwnedBuffer *out, const SignalMessage *p);
SignalFfiError *signal_message_deserialize(SignalMessage **out, SignalBorrowedBuffer data);
/* The encrypted body (without header and MAC). */
SignalFfiError *signal_message_get_body(SignalOwnedBuffer *out, const SignalMessage *p);
SignalFfiError *signal_message_get_message_version(uint32_t *out, const SignalMessage *p);
SignalFfiError *signal_message_get_counter(uint32_t *out, const SignalMessage *p);
SignalFfiError *signal_message_get_sender_ratchet_key(SignalPublicKey **out, const SignalMessage *p);

/* ---- Pre-key messages ---- */
SignalFfiError *signal_pre_key_signal_message_destroy(SignalPreKeySignalMessage *p);
SignalFfiError *signal_pre_key_signal_message_clone(SignalPreKeySignalMessage **out,
                                                    const SignalPreKeySignalMessage *p);
SignalFfiError *signal_pre_key_signal_message_serialize(SignalOwnedBuffer *out, const SignalPreKeySignalMessage *p);
SignalFfiError *signal_pre_key_signal_message_deserialize(SignalPreKeySignalMessage **out, SignalBorrowedBuffer data);
SignalFfiError *signal_pre_key_signal_message_get_version(uint32_t *out, const SignalPreKeySignalMessage *p);
/* The sender's registration id. */
SignalFfiError *signal_pre_key_signal_message_get_registration_id(uint32_t *out, const SignalPreKeySignalMessage *p);
/* SIGNAL_NO_KEY_ID when the message names no one-time pre-key. */
SignalFfiError *signal_pre_key_signal_message_get_pre_key_id(uint32_t *out, const SignalPreKeySignalMessage *p);
SignalFfiError *signal_pre_key_signal_message_get_signed_pre_key_id(uint32_t *out,
                                                                    const SignalPreKeySignalMessage *p);
SignalFfiError *signal_pre_key_signal_message_get_kyber_pre_key_id(uint32_t *out, const SignalPreKeySignalMessage *p);
SignalFfiError *signal_pre_key_signal_message_get_base_key(SignalPublicKey **out, const SignalPreKeySignalMessage *p);
SignalFfiError *signal_pre_key_signal_message_get_identity_key(SignalPublicKey **out,
                                                               const SignalPreKeySignalMessage *p);
SignalFfiError *signal_pre_key_signal_message_get_signal_message(SignalMessage **out,
                                                                 const SignalPreKeySignalMessage *p);

/* ---- Retry requests ---- */
SignalFfiError *signal_decryption_error_message_destroy(SignalDecryptionErrorMessage *p);
SignalFfiError *signal_decryption_error_message_clone(SignalDecryptionErrorMessage **out,
                                                      const SignalDecryptionErrorMessage *p);
SignalFfiError *signal_decryption_error_message_serialize(SignalOwnedBuffer *out,
                                                          const SignalDecryptionErrorMessage *p);
SignalFfiError *signal_decryption_error_message_deserialize(SignalDecryptionErrorMessage **out,
                                                            SignalBorrowedBuffer data);
/* For a message of type 2, 3 or 7 that could not be decrypted (other types: InvalidArgument). The ratchet key
 * is that of a type 2 or 3 message that parses; none otherwise. */
SignalFfiError *signal_decryption_error_message_for_original_message(SignalDecryptionErrorMessage **out,
                                                                     SignalBorrowedBuffer original_bytes,
                                                                     uint8_t original_type, uint64_t timestamp,
                                                                     uint32_t original_sender_device_id);
SignalFfiError *signal_decryption_error_message_get_timestamp(uint64_t *out, const SignalDecryptionErrorMessage *p);
SignalFfiError *signal_decryption_error_message_get_device_id(uint32_t *out, const SignalDecryptionErrorMessage *p);
/* NULL when the request carries no ratchet key. */
SignalFfiError *signal_decryption_error_message_get_ratchet_key(SignalPublicKey **out,
                                                                const SignalDecryptionErrorMessage *p);

SignalFfiError *signal_plaintext_content_destroy(SignalPlaintextContent *p);
SignalFfiError *signal_plaintext_content_clone(SignalPlaintextContent **out, const SignalPlaintextContent *p);
/* The body followed by the byte 0x80. */
SignalFfiError *signal_plaintext_content_serialize(SignalOwnedBuffer *out, const SignalPlaintextContent *p);
/* The serialized decryption error message. */
SignalFfiError *signal_plaintext_content_get_body(SignalOwnedBuffer *out, const SignalPlaintextContent *p);
SignalFfiError *signal_plaintext_content_from_decryption_error_message(SignalPlaintextContent **out,
                                                                       const SignalDecryptionErrorMessage *m);

/* ---- Ciphertext messages ---- */
SignalFfiError *signal_ciphertext_message_destroy(SignalCiphertextMessage *p);
SignalFfiError *signal_ciphertext_message_clone(SignalCiphertextMessage **out, const SignalCiphertextMessage *p);
SignalFfiError *signal_ciphertext_message_serialize(SignalOwnedBuffer *out, const SignalCiphertextMessage *p);
/* One of SignalCiphertextMessageType. */
SignalFfiError *signal_ciphertext_message_type(uint8_t *out, const SignalCiphertextMessage *p);
SignalFfiError *signal_ciphertext_message_from_plaintext_content(SignalCiphertextMessage **out,
                                                                 const SignalPlaintextContent *p);

/* ---- Store callback tables ---- */

typedef struct {
  void *ctx;
  /* *out: the record of address, or left NULL for none. */
  int32_t (*load_session)(void *ctx, SignalSessionRecord **out, SignalProtocolAddress *address);
  int32_t (*store_session)(void *ctx, SignalProtocolAddress *address, SignalSessionRecord *record);
  void (*destroy)(void *ctx);
} SignalSessionStore;

/* The own identity key pair, as two objects. */
typedef struct {
  SignalPrivateKey *private_key;
  SignalPublicKey *public_key;
} SignalIdentityKeyPairSlot;

typedef struct {
  void *ctx;
  /* Both members set, or both left NULL when there is no pair (the operation then fails). */
  int32_t (*get_identity_key_pair)(void *ctx, SignalIdentityKeyPairSlot *out);
  int32_t (*get_local_registration_id)(void *ctx, uint32_t *out);
  /* *out: the stored identity key of address, or left NULL for none. */
  int32_t (*get_identity_key)(void *ctx, SignalPublicKey **out, SignalProtocolAddress *address);
  /* *out_replaced: 1 when a different key was stored before, else 0. */
  int32_t (*save_identity_key)(void *ctx, uint8_t *out_replaced, SignalProtocolAddress *address,
                               SignalPublicKey *key);
  /* direction: SignalDirectionSending or SignalDirectionReceiving. */
  int32_t (*is_trusted_identity)(void *ctx, uint8_t *out, SignalProtocolAddress *address, SignalPublicKey *key,
                                 uint32_t direction);
  void (*destroy)(void *ctx);
} SignalIdentityKeyStore;

typedef struct {
  void *ctx;
  int32_t (*load_pre_key)(void *ctx, SignalPreKeyRecord **out, uint32_t id);
  int32_t (*store_pre_key)(void *ctx, uint32_t id, SignalPreKeyRecord *record);
  int32_t (*remove_pre_key)(void *ctx, uint32_t id);
  void (*destroy)(void *ctx);
} SignalPreKeyStore;

typedef struct {
  void *ctx;
  int32_t (*load_signed_pre_key)(void *ctx, SignalSignedPreKeyRecord **out, uint32_t id);
  int32_t (*store_signed_pre_key)(void *ctx, uint32_t id, SignalSignedPreKeyRecord *record);
  void (*destroy)(void *ctx);
} SignalSignedPreKeyStore;

typedef struct {
  void *ctx;
  int32_t (*load_kyber_pre_key)(void *ctx, SignalKyberPreKeyRecord **out, uint32_t id);
  int32_t (*store_kyber_pre_key)(void *ctx, uint32_t id, SignalKyberPreKeyRecord *record);
  /* After a pre-key message that used the Kyber pre-key kyber_id (with the signed pre-key signed_id and the
   * sender's base key) was decrypted. */
  int32_t (*mark_kyber_pre_key_used)(void *ctx, uint32_t kyber_id, uint32_t signed_id, SignalPublicKey *base_key);
  void (*destroy)(void *ctx);
} SignalKyberPreKeyStore;

/* ---- The one-to-one cipher ----
 * remote: the peer device (the recipient when sending, the sender when receiving); local: this device (its own
 * service identifier and device id). now_ms: the current time, ms since the Unix epoch. */

/* Verifies the bundle (signatures of the signed and Kyber pre-keys, a Kyber pre-key present), checks the remote
 * identity, and stores a new session (the old current state is archived). Writes: save_identity_key, then
 * store_session. */
SignalFfiError *signal_process_prekey_bundle(const SignalPreKeyBundle *bundle, const SignalProtocolAddress *remote,
                                             const SignalProtocolAddress *local,
                                             const SignalSessionStore *session_store,
                                             const SignalIdentityKeyStore *identity_store, uint64_t now_ms);

/* A message of type 3 until the remote side has answered, then of type 2. No usable session:
 * SessionNotFound (80). Writes: store_session. */
SignalFfiError *signal_encrypt_message(SignalCiphertextMessage **out, SignalBorrowedBuffer plaintext,
                                       const SignalProtocolAddress *remote, const SignalProtocolAddress *local,
                                       const SignalSessionStore *session_store,
                                       const SignalIdentityKeyStore *identity_store, uint64_t now_ms);

/* No session: SessionNotFound (80). A message whose key was already used or dropped: DuplicatedMessage (34),
 * "message with old counter". Writes after success: save_identity_key, store_session. */
SignalFfiError *signal_decrypt_message(SignalOwnedBuffer *out, const SignalMessage *message,
                                       const SignalProtocolAddress *remote, const SignalProtocolAddress *local,
                                       const SignalSessionStore *session_store,
                                       const SignalIdentityKeyStore *identity_store);

/* Opens the session (or reuses the one this message already opened) and decrypts. Writes after success:
 * save_identity_key, store_session, remove_pre_key (one-time pre-key used), mark_kyber_pre_key_used. */
SignalFfiError *signal_decrypt_pre_key_message(SignalOwnedBuffer *out, const SignalPreKeySignalMessage *message,
                                               const SignalProtocolAddress *remote,
                                               const SignalProtocolAddress *local,
                                               const SignalSessionStore *session_store,
                                               const SignalIdentityKeyStore *identity_store,
                                               const SignalPreKeyStore *pre_key_store,
                                               const SignalSignedPreKeyStore *signed_pre_key_store,
                                               const SignalKyberPreKeyStore *kyber_pre_key_store);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* BRIMSEL_NATIVE_PROTOCOL_H */
