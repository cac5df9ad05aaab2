/*
 * brimsel_native: sealed sender and sender keys. Server and sender certificates, the inner content of a
 * sealed message, sealing for one device and for many at once, opening; sender-key records and distribution
 * messages, the sender-key store callback table, and the group cipher.
 *
 * Included by brimsel_native.h; the conventions of that header hold here, and those of the store callback
 * tables of brimsel_native_protocol.h (objects passed into a callback are fresh copies the callee owns; an
 * object a load writes into its result slot becomes the library's; a load that finds nothing leaves the slot
 * NULL and returns 0).
 */
#ifndef BRIMSEL_NATIVE_SEALED_H
#define BRIMSEL_NATIVE_SEALED_H

#include "brimsel_native.h"
#include "brimsel_native_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* A UUID passed by value: its 16 bytes in the order of its text form. */
typedef struct {
  uint8_t bytes[16];
} SignalUuid;

/* ------------------------------------------------------------------------------------------------------ */
/* Certificates                                                                                            */
/* ------------------------------------------------------------------------------------------------------ */

typedef struct SignalServerCertificate SignalServerCertificate;
typedef struct SignalSenderCertificate SignalSenderCertificate;

/* A server certificate: a key id and the server's key, signed by a trust root. */
SignalFfiError *signal_server_certificate_destroy(SignalServerCertificate *p);
SignalFfiError *signal_server_certificate_clone(SignalServerCertificate **out, const SignalServerCertificate *p);
SignalFfiError *signal_server_certificate_serialize(SignalOwnedBuffer *out, const SignalServerCertificate *p);
SignalFfiError *signal_server_certificate_deserialize(SignalServerCertificate **out, SignalBorrowedBuffer data);
SignalFfiError *signal_server_certificate_get_key_id(uint32_t *out, const SignalServerCertificate *p);
SignalFfiError *signal_server_certificate_get_key(SignalPublicKey **out, const SignalServerCertificate *p);
/* The signed part (everything before the signature) and the 64-byte signature. */
SignalFfiError *signal_server_certificate_get_certificate(SignalOwnedBuffer *out, const SignalServerCertificate *p);
SignalFfiError *signal_server_certificate_get_signature(SignalOwnedBuffer *out, const SignalServerCertificate *p);

/* A sender certificate: the sender's ACI, phone number (optional), device id, identity key and expiry, with the
 * server certificate whose key signed it. */
SignalFfiError *signal_sender_certificate_destroy(SignalSenderCertificate *p);
SignalFfiError *signal_sender_certificate_clone(SignalSenderCertificate **out, const SignalSenderCertificate *p);
SignalFfiError *signal_sender_certificate_serialize(SignalOwnedBuffer *out, const SignalSenderCertificate *p);
SignalFfiError *signal_sender_certificate_deserialize(SignalSenderCertificate **out, SignalBorrowedBuffer data);
/* The sender's ACI as UUID text (36 characters, lower case). */
SignalFfiError *signal_sender_certificate_get_sender_uuid(const char **out, const SignalSenderCertificate *p);
/* The phone number ("+" and digits), or NULL when the certificate has none. */
SignalFfiError *signal_sender_certificate_get_sender_e164(const char **out, const SignalSenderCertificate *p);
SignalFfiError *signal_sender_certificate_get_device_id(uint32_t *out, const SignalSenderCertificate *p);
SignalFfiError *signal_sender_certificate_get_key(SignalPublicKey **out, const SignalSenderCertificate *p);
/* ms since the Unix epoch. */
SignalFfiError *signal_sender_certificate_get_expiration(uint64_t *out, const SignalSenderCertificate *p);
SignalFfiError *signal_sender_certificate_get_server_certificate(SignalServerCertificate **out,
                                                                 const SignalSenderCertificate *p);
SignalFfiError *signal_sender_certificate_get_certificate(SignalOwnedBuffer *out, const SignalSenderCertificate *p);
SignalFfiError *signal_sender_certificate_get_signature(SignalOwnedBuffer *out, const SignalSenderCertificate *p);
/* Whether the certificate is valid at time_ms (ms since the Unix epoch): its server certificate is signed by one
 * of the trust_roots (trust_roots_len keys), it is signed by the server certificate's key, and its expiry is not
 * before time_ms. A certificate that is not valid is false, not an error. */
SignalFfiError *signal_sender_certificate_validate(bool *out, const SignalSenderCertificate *p,
                                                   const SignalPublicKey *const *trust_roots,
                                                   size_t trust_roots_len, uint64_t time_ms);

/* ------------------------------------------------------------------------------------------------------ */
/* Sealed sender                                                                                           */
/* ------------------------------------------------------------------------------------------------------ */

typedef struct SignalUnidentifiedSenderMessageContent SignalUnidentifiedSenderMessageContent;

/* Content hints. */
typedef enum {
  SignalContentHintDefault = 0,
  SignalContentHintResendable = 1,
  SignalContentHintImplicit = 2,
} SignalContentHint;

/* The inner content of a sealed message: the inner message (of type 2, 3, 7 or 8), the sender certificate, a
 * content hint (any value) and a group id (empty: none; at most 255 bytes). */
SignalFfiError *signal_unidentified_sender_message_content_new(SignalUnidentifiedSenderMessageContent **out,
                                                               const SignalCiphertextMessage *message,
                                                               const SignalSenderCertificate *sender,
                                                               uint32_t content_hint, SignalBorrowedBuffer group_id);
SignalFfiError *signal_unidentified_sender_message_content_destroy(SignalUnidentifiedSenderMessageContent *p);
SignalFfiError *signal_unidentified_sender_message_content_clone(SignalUnidentifiedSenderMessageContent **out,
                                                                 const SignalUnidentifiedSenderMessageContent *p);
SignalFfiError *signal_unidentified_sender_message_content_serialize(SignalOwnedBuffer *out,
                                                                     const SignalUnidentifiedSenderMessageContent *p);
SignalFfiError *signal_unidentified_sender_message_content_deserialize(SignalUnidentifiedSenderMessageContent **out,
                                                                       SignalBorrowedBuffer data);
/* The inner message's bytes. */
SignalFfiError *signal_unidentified_sender_message_content_get_contents(
    SignalOwnedBuffer *out, const SignalUnidentifiedSenderMessageContent *p);
/* One of SignalCiphertextMessageType. */
SignalFfiError *signal_unidentified_sender_message_content_get_msg_type(
    uint8_t *out, const SignalUnidentifiedSenderMessageContent *p);
SignalFfiError *signal_unidentified_sender_message_content_get_content_hint(
    uint32_t *out, const SignalUnidentifiedSenderMessageContent *p);
SignalFfiError *signal_unidentified_sender_message_content_get_sender_cert(
    SignalSenderCertificate **out, const SignalUnidentifiedSenderMessageContent *p);
/* The group id, or an empty buffer when there is none. */
SignalFfiError *signal_unidentified_sender_message_content_get_group_id(
    SignalOwnedBuffer *out, const SignalUnidentifiedSenderMessageContent *p);

/* Seals the content for one device: the sealed message to send as that device's envelope content. The
 * identity store gives the own identity key pair and the destination's identity key (none: SessionNotFound).
 * The sender certificate must name the own identity key (InvalidArgument otherwise). */
SignalFfiError *signal_sealed_session_cipher_encrypt(SignalOwnedBuffer *out, const SignalProtocolAddress *destination,
                                                     const SignalUnidentifiedSenderMessageContent *content,
                                                     const SignalIdentityKeyStore *identity_store);

/* Seals the content once for many devices: recipients[i] with its session sessions[i] (both lists of the same
 * length). Each session must have a current state (SessionNotFound otherwise), whose remote registration id is
 * written for the service; each device's identity key comes from the identity store (none: SessionNotFound; one
 * that differs from the session's: UntrustedIdentity). Each address name must be a service identifier's text.
 * excluded_recipients: service identifiers in their 17-byte fixed form, back to back, named in the message with
 * no devices. The result is the multi-recipient message; the service gives each listed device its sealed
 * message. */
SignalFfiError *signal_sealed_sender_multi_recipient_encrypt(
    SignalOwnedBuffer *out, const SignalProtocolAddress *const *recipients, size_t recipients_len,
    const SignalSessionRecord *const *recipient_sessions, size_t recipient_sessions_len,
    SignalBorrowedBuffer excluded_recipients, const SignalUnidentifiedSenderMessageContent *content,
    const SignalIdentityKeyStore *identity_store);

/* Opens a sealed message with the own identity key pair (from the identity store) and checks that the sender
 * named in its certificate sealed it. The certificate itself is not validated: the caller does that against its
 * trust roots with the message's time. Anything that does not open: InvalidMessage. */
SignalFfiError *signal_sealed_session_cipher_decrypt_to_usmc(SignalUnidentifiedSenderMessageContent **out,
                                                             SignalBorrowedBuffer ctext,
                                                             const SignalIdentityKeyStore *identity_store);

/* ------------------------------------------------------------------------------------------------------ */
/* Sender keys and the group cipher                                                                        */
/* ------------------------------------------------------------------------------------------------------ */

typedef struct SignalSenderKeyRecord SignalSenderKeyRecord;
typedef struct SignalSenderKeyDistributionMessage SignalSenderKeyDistributionMessage;

SignalFfiError *signal_sender_key_record_destroy(SignalSenderKeyRecord *p);
SignalFfiError *signal_sender_key_record_clone(SignalSenderKeyRecord **out, const SignalSenderKeyRecord *p);
SignalFfiError *signal_sender_key_record_serialize(SignalOwnedBuffer *out, const SignalSenderKeyRecord *p);
SignalFfiError *signal_sender_key_record_deserialize(SignalSenderKeyRecord **out, SignalBorrowedBuffer data);

SignalFfiError *signal_sender_key_distribution_message_destroy(SignalSenderKeyDistributionMessage *p);
SignalFfiError *signal_sender_key_distribution_message_clone(SignalSenderKeyDistributionMessage **out,
                                                             const SignalSenderKeyDistributionMessage *p);
SignalFfiError *signal_sender_key_distribution_message_serialize(SignalOwnedBuffer *out,
                                                                 const SignalSenderKeyDistributionMessage *p);
SignalFfiError *signal_sender_key_distribution_message_deserialize(SignalSenderKeyDistributionMessage **out,
                                                                   SignalBorrowedBuffer data);
SignalFfiError *signal_sender_key_distribution_message_get_distribution_id(
    SignalUuid *out, const SignalSenderKeyDistributionMessage *p);
SignalFfiError *signal_sender_key_distribution_message_get_chain_id(uint32_t *out,
                                                                    const SignalSenderKeyDistributionMessage *p);
SignalFfiError *signal_sender_key_distribution_message_get_iteration(uint32_t *out,
                                                                     const SignalSenderKeyDistributionMessage *p);
SignalFfiError *signal_sender_key_distribution_message_get_signature_key(
    SignalPublicKey **out, const SignalSenderKeyDistributionMessage *p);

/* Records are kept by (sender address, distribution id). */
typedef struct {
  void *ctx;
  /* *out: the record, or left NULL for none. */
  int32_t (*load_sender_key)(void *ctx, SignalSenderKeyRecord **out, SignalProtocolAddress *sender,
                             SignalUuid distribution_id);
  int32_t (*store_sender_key)(void *ctx, SignalProtocolAddress *sender, SignalUuid distribution_id,
                              SignalSenderKeyRecord *record);
  void (*destroy)(void *ctx);
} SignalSenderKeyStore;

/* Describes the sender's (our own) state for the distribution id; when none is stored, a new one is made and
 * stored first. Writes: store_sender_key (only when a state was made). */
SignalFfiError *signal_sender_key_distribution_message_create(SignalSenderKeyDistributionMessage **out,
                                                              const SignalProtocolAddress *sender,
                                                              SignalUuid distribution_id,
                                                              const SignalSenderKeyStore *store);
/* Stores the state a member's distribution message describes as that sender's most recent one for its
 * distribution id (a state of the same chain and signing key already stored is kept as it is). */
SignalFfiError *signal_process_sender_key_distribution_message(const SignalProtocolAddress *sender,
                                                               const SignalSenderKeyDistributionMessage *message,
                                                               const SignalSenderKeyStore *store);
/* A ciphertext message of type 7, signed with the chain's signing key; the state is stored advanced. No state:
 * SessionNotFound (80). */
SignalFfiError *signal_group_encrypt_message(SignalCiphertextMessage **out, const SignalProtocolAddress *sender,
                                             SignalUuid distribution_id, SignalBorrowedBuffer plaintext,
                                             const SignalSenderKeyStore *store);
/* Decrypts a sender-key message from sender. No state for its distribution id and chain: SessionNotFound (80);
 * a bad signature or ciphertext: InvalidMessage (30); a key already used: DuplicatedMessage (34). Writes after
 * success: store_sender_key. */
SignalFfiError *signal_group_decrypt_message(SignalOwnedBuffer *out, const SignalProtocolAddress *sender,
                                             SignalBorrowedBuffer message, const SignalSenderKeyStore *store);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* BRIMSEL_NATIVE_SEALED_H */
