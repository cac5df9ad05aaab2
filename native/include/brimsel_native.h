/*
 * brimsel_native: our Signal Protocol library, flat C interface.
 *
 * Conventions (the same for every function of this header):
 *  - Every operation returns a SignalFfiError* : NULL on success, otherwise an error object that the caller
 *    releases with signal_error_free. Results are written through the result slots given as the first
 *    arguments; on failure the slots hold NULL / empty values and nothing has to be released.
 *  - Bytes given to the library are borrowed for the duration of the call (SignalBorrowedBuffer; an empty
 *    byte string is NULL with length 0). Bytes returned by the library (SignalOwnedBuffer) belong to the
 *    caller and go back to signal_free_buffer; byte-string lists to signal_free_bytestring_array; texts to
 *    signal_free_string.
 *  - Objects are opaque pointers. Each kind has signal_<kind>_destroy (NULL is accepted and ignored), and
 *    most kinds have _clone, _serialize and _deserialize. An object must not be used after its destroy.
 *  - No C++ exception ever leaves this interface; a callback table member that returns a non-zero value
 *    makes the operation fail with SignalErrorCodeCallbackError (100).
 *  - Truth values are one byte (bool); ids are uint32_t, time stamps uint64_t milliseconds.
 *
 * Interface version 0.106.1 (see signal_interface_version_0_106_1).
 */
#ifndef BRIMSEL_NATIVE_H
#define BRIMSEL_NATIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#define SIGNAL_INTERFACE_VERSION "0.106.1"

/* ------------------------------------------------------------------------------------------------------ */
/* Errors                                                                                                  */
/* ------------------------------------------------------------------------------------------------------ */

/* Error kinds. The numbers are stable: callers compare with them. */
typedef enum {
  SignalErrorCodeUnknownError = 1,
  SignalErrorCodeInvalidState = 2,
  SignalErrorCodeInternalError = 3,
  SignalErrorCodeNullParameter = 4,
  SignalErrorCodeInvalidArgument = 5,
  SignalErrorCodeInvalidType = 6,
  SignalErrorCodeInvalidUtf8String = 7,
  SignalErrorCodeInvalidHandle = 8,
  SignalErrorCodeOutOfMemory = 9,
  SignalErrorCodeRandomnessFailure = 10,

  /* Bytes that are not one of our serialized forms (unknown format byte, wrong length, bad contents). */
  SignalErrorCodeInvalidSerialization = 20,

  /* Messages and protocol state. */
  SignalErrorCodeInvalidMessage = 30,
  SignalErrorCodeLegacyCiphertextVersion = 31,
  SignalErrorCodeUnknownCiphertextVersion = 32,
  SignalErrorCodeUnrecognizedMessageVersion = 33,
  SignalErrorCodeDuplicatedMessage = 34,
  SignalErrorCodeInvalidProtocolAddress = 35,

  /* Keys. */
  SignalErrorCodeInvalidKey = 40,
  SignalErrorCodeInvalidSignature = 41,
  SignalErrorCodeBadKeyType = 42,
  SignalErrorCodeKeyAgreementFailed = 43,

  SignalErrorCodeUntrustedIdentity = 60,
  SignalErrorCodeInvalidKeyIdentifier = 70,

  /* Sessions. */
  SignalErrorCodeSessionNotFound = 80,
  SignalErrorCodeInvalidRegistrationId = 81,
  SignalErrorCodeInvalidSession = 82,
  SignalErrorCodeInvalidSenderKeySession = 83,

  /* Sealed sender. */
  SignalErrorCodeSealedSenderSelfSend = 90,
  SignalErrorCodeInvalidCertificate = 91,

  /* A member of a callback table returned non-zero; the caller holds the callback's own error. */
  SignalErrorCodeCallbackError = 100,

  /* Zero-knowledge groups and credentials. */
  SignalErrorCodeVerificationFailure = 110,

  /* Usernames, account keys and the contact-discovery client. */
  SignalErrorCodeInvalidUsername = 120,
  SignalErrorCodeInvalidEntropyPool = 125,
  SignalErrorCodeInvalidAttestation = 130,
  SignalErrorCodeInvalidHandshake = 131,
} SignalErrorCode;

typedef struct SignalFfiError SignalFfiError;

/* The error's kind (one of SignalErrorCode). NULL gives 0. */
uint32_t signal_error_get_type(const SignalFfiError *err);
/* A copy of the error's message (release with signal_free_string). */
SignalFfiError *signal_error_get_message(const char **out, const SignalFfiError *err);
void signal_error_free(SignalFfiError *err);

/* ------------------------------------------------------------------------------------------------------ */
/* Buffers, lists and texts                                                                                */
/* ------------------------------------------------------------------------------------------------------ */

typedef struct {
  const unsigned char *base;
  size_t length;
} SignalBorrowedBuffer;

typedef struct {
  unsigned char *base;
  size_t length;
} SignalOwnedBuffer;

/* A list of byte strings given to the library, one borrowed buffer per item, in order. */
typedef struct {
  const SignalBorrowedBuffer *base;
  size_t length;
} SignalBorrowedSliceOfBuffers;

typedef struct {
  uint64_t *base;
  size_t length;
} SignalOwnedLengths;

/* A list of byte strings returned by the library: all items back to back in `bytes`, and the length of
 * each item, in order, in `lengths`. */
typedef struct {
  SignalOwnedBuffer bytes;
  SignalOwnedLengths lengths;
} SignalBytestringArray;

void signal_free_buffer(const unsigned char *buf, size_t len);
void signal_free_string(const char *text);
void signal_free_bytestring_array(SignalBytestringArray array);

/* ------------------------------------------------------------------------------------------------------ */
/* Version and logging                                                                                     */
/* ------------------------------------------------------------------------------------------------------ */

/* Exists only in interface version 0.106.1: calling it makes a program link only against that version. */
void signal_interface_version_0_106_1(void);
/* "0.106.1" (static text, not to be released). */
const char *signal_interface_version(void);

typedef enum {
  SignalLogLevelError = 1,
  SignalLogLevelWarn = 2,
  SignalLogLevelInfo = 3,
  SignalLogLevelDebug = 4,
  SignalLogLevelTrace = 5,
} SignalLogLevel;

/* The library's log hook. `log` receives texts that the library allocated for it: the callee owns `file`
 * and `message` and gives each back to signal_free_string. The members may be called from any thread.
 * `log` and `flush` return 0 (other values are ignored). */
typedef struct {
  void *ctx;
  int32_t (*log)(void *ctx, uint32_t level, const char *file, uint32_t line, const char *message);
  int32_t (*flush)(void *ctx);
  void (*destroy)(void *ctx);
} SignalFfiLogger;

/* Installs the logger once per process; lines above max_level (1 error ... 5 trace) are not sent.
 * Returns false, and keeps the first logger, when a logger is already installed. */
bool signal_init_logger(uint32_t max_level, SignalFfiLogger logger);

/* ------------------------------------------------------------------------------------------------------ */
/* Protocol addresses                                                                                      */
/* ------------------------------------------------------------------------------------------------------ */

typedef struct SignalProtocolAddress SignalProtocolAddress;

/* name: valid UTF-8; device_id: any 32-bit value. */
SignalFfiError *signal_address_new(SignalProtocolAddress **out, const char *name, uint32_t device_id);
SignalFfiError *signal_address_destroy(SignalProtocolAddress *p);
SignalFfiError *signal_address_clone(SignalProtocolAddress **out, const SignalProtocolAddress *p);
SignalFfiError *signal_address_get_name(const char **out, const SignalProtocolAddress *p);
SignalFfiError *signal_address_get_device_id(uint32_t *out, const SignalProtocolAddress *p);
SignalFfiError *signal_address_serialize(SignalOwnedBuffer *out, const SignalProtocolAddress *p);
SignalFfiError *signal_address_deserialize(SignalProtocolAddress **out, SignalBorrowedBuffer data);

/* ------------------------------------------------------------------------------------------------------ */
/* Curve25519 keys (X25519 agreement, XEdDSA signatures)                                                   */
/* ------------------------------------------------------------------------------------------------------ */

typedef struct SignalPrivateKey SignalPrivateKey;
typedef struct SignalPublicKey SignalPublicKey;

#define SIGNAL_CURVE25519_KEY_TYPE 0x05
#define SIGNAL_PUBLIC_KEY_LENGTH 33
#define SIGNAL_PRIVATE_KEY_LENGTH 32
#define SIGNAL_SIGNATURE_LENGTH 64

SignalFfiError *signal_privatekey_generate(SignalPrivateKey **out);
SignalFfiError *signal_privatekey_destroy(SignalPrivateKey *p);
SignalFfiError *signal_privatekey_clone(SignalPrivateKey **out, const SignalPrivateKey *p);
/* 32 bytes. */
SignalFfiError *signal_privatekey_serialize(SignalOwnedBuffer *out, const SignalPrivateKey *p);
SignalFfiError *signal_privatekey_deserialize(SignalPrivateKey **out, SignalBorrowedBuffer data);
SignalFfiError *signal_privatekey_get_public_key(SignalPublicKey **out, const SignalPrivateKey *p);
/* XEdDSA signature (64 bytes) over message, with fresh randomness. */
SignalFfiError *signal_privatekey_sign(SignalOwnedBuffer *out, const SignalPrivateKey *p,
                                       SignalBorrowedBuffer message);
/* X25519 shared secret (32 bytes); fails with InvalidKey for a low-order public key. */
SignalFfiError *signal_privatekey_agree(SignalOwnedBuffer *out, const SignalPrivateKey *p,
                                        const SignalPublicKey *their_key);

SignalFfiError *signal_publickey_destroy(SignalPublicKey *p);
SignalFfiError *signal_publickey_clone(SignalPublicKey **out, const SignalPublicKey *p);
/* 33 bytes: the key type 0x05, then the 32-byte X25519 u-coordinate. */
SignalFfiError *signal_publickey_serialize(SignalOwnedBuffer *out, const SignalPublicKey *p);
SignalFfiError *signal_publickey_deserialize(SignalPublicKey **out, SignalBorrowedBuffer data);
/* The 32-byte key without its type byte. */
SignalFfiError *signal_publickey_get_public_key_bytes(SignalOwnedBuffer *out, const SignalPublicKey *p);
SignalFfiError *signal_publickey_equals(bool *out, const SignalPublicKey *lhs, const SignalPublicKey *rhs);
/* Orders keys by their serialized bytes: -1, 0 or 1. */
SignalFfiError *signal_publickey_compare(int32_t *out, const SignalPublicKey *lhs, const SignalPublicKey *rhs);
/* Whether signature is a valid XEdDSA signature of message under key; an invalid one is false, not an error. */
SignalFfiError *signal_publickey_verify(bool *out, const SignalPublicKey *key, SignalBorrowedBuffer message,
                                        SignalBorrowedBuffer signature);

/* Identity keys: an identity key is serialized as its public key; a pair as our identity-pair record. */
SignalFfiError *signal_identitykeypair_serialize(SignalOwnedBuffer *out, const SignalPublicKey *public_key,
                                                 const SignalPrivateKey *private_key);
SignalFfiError *signal_identitykeypair_deserialize(SignalPublicKey **out_public, SignalPrivateKey **out_private,
                                                   SignalBorrowedBuffer data);
/* Signature by this pair over the other identity's serialized public key. */
SignalFfiError *signal_identitykeypair_sign_alternate_identity(SignalOwnedBuffer *out,
                                                               const SignalPublicKey *public_key,
                                                               const SignalPrivateKey *private_key,
                                                               const SignalPublicKey *other_identity);
SignalFfiError *signal_identitykey_verify_alternate_identity(bool *out, const SignalPublicKey *public_key,
                                                             const SignalPublicKey *other_identity,
                                                             SignalBorrowedBuffer signature);

/* ------------------------------------------------------------------------------------------------------ */
/* Kyber keys (ML-KEM-1024)                                                                                */
/* ------------------------------------------------------------------------------------------------------ */

typedef struct SignalKyberKeyPair SignalKyberKeyPair;
typedef struct SignalKyberPublicKey SignalKyberPublicKey;
typedef struct SignalKyberSecretKey SignalKyberSecretKey;

#define SIGNAL_KYBER_KEY_TYPE 0x08
#define SIGNAL_KYBER_PUBLIC_KEY_LENGTH 1569 /* type byte + 1568-byte encapsulation key */
#define SIGNAL_KYBER_SECRET_KEY_LENGTH 3169 /* type byte + 3168-byte decapsulation key */
#define SIGNAL_KYBER_CIPHERTEXT_LENGTH 1569 /* type byte + 1568-byte ciphertext */

SignalFfiError *signal_kyber_key_pair_generate(SignalKyberKeyPair **out);
SignalFfiError *signal_kyber_key_pair_destroy(SignalKyberKeyPair *p);
SignalFfiError *signal_kyber_key_pair_clone(SignalKyberKeyPair **out, const SignalKyberKeyPair *p);
SignalFfiError *signal_kyber_key_pair_get_public_key(SignalKyberPublicKey **out, const SignalKyberKeyPair *p);
SignalFfiError *signal_kyber_key_pair_get_secret_key(SignalKyberSecretKey **out, const SignalKyberKeyPair *p);
/* A key pair is serialized as its secret key (which holds the public key). */
SignalFfiError *signal_kyber_key_pair_serialize(SignalOwnedBuffer *out, const SignalKyberKeyPair *p);
SignalFfiError *signal_kyber_key_pair_deserialize(SignalKyberKeyPair **out, SignalBorrowedBuffer data);

SignalFfiError *signal_kyber_public_key_destroy(SignalKyberPublicKey *p);
SignalFfiError *signal_kyber_public_key_clone(SignalKyberPublicKey **out, const SignalKyberPublicKey *p);
SignalFfiError *signal_kyber_public_key_serialize(SignalOwnedBuffer *out, const SignalKyberPublicKey *p);
SignalFfiError *signal_kyber_public_key_deserialize(SignalKyberPublicKey **out, SignalBorrowedBuffer data);
SignalFfiError *signal_kyber_public_key_equals(bool *out, const SignalKyberPublicKey *lhs,
                                               const SignalKyberPublicKey *rhs);

SignalFfiError *signal_kyber_secret_key_destroy(SignalKyberSecretKey *p);
SignalFfiError *signal_kyber_secret_key_clone(SignalKyberSecretKey **out, const SignalKyberSecretKey *p);
SignalFfiError *signal_kyber_secret_key_serialize(SignalOwnedBuffer *out, const SignalKyberSecretKey *p);
SignalFfiError *signal_kyber_secret_key_deserialize(SignalKyberSecretKey **out, SignalBorrowedBuffer data);

/* ------------------------------------------------------------------------------------------------------ */
/* Testing hooks: let a binding exercise its error, list and callback paths without a protocol operation.   */
/* ------------------------------------------------------------------------------------------------------ */

/* Returns a new error of the given kind and message (message may be NULL: empty). */
SignalFfiError *signal_testing_error(uint32_t code, const char *message);
/* Returns the items back as a library byte-string list. */
SignalFfiError *signal_testing_bytestring_array(SignalBytestringArray *out, SignalBorrowedSliceOfBuffers items);
/* Calls callback(ctx) once; a non-zero result fails with SignalErrorCodeCallbackError. */
SignalFfiError *signal_testing_run_callback(int32_t (*callback)(void *ctx), void *ctx);
/* Sends one line through the installed logger (if any and if level is enabled). */
void signal_testing_log(uint32_t level, const char *message);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

/* One-to-one sessions: pre-keys, session records, the cipher and its store callback tables. */
#include "brimsel_native_protocol.h"
/* Sealed sender and sender keys: certificates, sealing, the sender-key store table and the group cipher. */
#include "brimsel_native_sealed.h"
/* Account keys, the contact-discovery enclave client and username hashes. */
#include "brimsel_native_account.h"
/* Groups and zero-knowledge credentials: group parameters, profile key credentials, auth credentials and group
 * send endorsements. */
#include "brimsel_native_zkgroup.h"

#endif /* BRIMSEL_NATIVE_H */
