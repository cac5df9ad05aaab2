// Errors of the protocol library as brimsel errors.
//
// A failure of the library is a SignalError (its numeric kind and its message), carried as the typed
// payload of a brimsel::Error: as<SignalError>(err) and Is(err, ErrorCode::...) find it through any depth
// of wrapping. An ErrorCode can also stand alone as an error ("sardeq.ErrorCode(80)").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "brimsel_native.h"

namespace sardeq {

// The library's error kinds (the numbers of SignalErrorCode). Codes the system acts on:
// 80, no session for the address, and 100, a store callback failed.
enum class ErrorCode : int64_t {
  UnknownError = SignalErrorCodeUnknownError,
  InvalidState = SignalErrorCodeInvalidState,
  InternalError = SignalErrorCodeInternalError,
  NullParameter = SignalErrorCodeNullParameter,
  InvalidArgument = SignalErrorCodeInvalidArgument,
  InvalidType = SignalErrorCodeInvalidType,
  InvalidUtf8String = SignalErrorCodeInvalidUtf8String,
  InvalidHandle = SignalErrorCodeInvalidHandle,
  OutOfMemory = SignalErrorCodeOutOfMemory,
  RandomnessFailure = SignalErrorCodeRandomnessFailure,
  InvalidSerialization = SignalErrorCodeInvalidSerialization,
  InvalidMessage = SignalErrorCodeInvalidMessage,
  LegacyCiphertextVersion = SignalErrorCodeLegacyCiphertextVersion,
  UnknownCiphertextVersion = SignalErrorCodeUnknownCiphertextVersion,
  UnrecognizedMessageVersion = SignalErrorCodeUnrecognizedMessageVersion,
  DuplicatedMessage = SignalErrorCodeDuplicatedMessage,
  InvalidProtocolAddress = SignalErrorCodeInvalidProtocolAddress,
  InvalidKey = SignalErrorCodeInvalidKey,
  InvalidSignature = SignalErrorCodeInvalidSignature,
  BadKeyType = SignalErrorCodeBadKeyType,
  KeyAgreementFailed = SignalErrorCodeKeyAgreementFailed,
  UntrustedIdentity = SignalErrorCodeUntrustedIdentity,
  InvalidKeyIdentifier = SignalErrorCodeInvalidKeyIdentifier,
  SessionNotFound = SignalErrorCodeSessionNotFound,
  InvalidRegistrationId = SignalErrorCodeInvalidRegistrationId,
  InvalidSession = SignalErrorCodeInvalidSession,
  InvalidSenderKeySession = SignalErrorCodeInvalidSenderKeySession,
  SealedSenderSelfSend = SignalErrorCodeSealedSenderSelfSend,
  InvalidCertificate = SignalErrorCodeInvalidCertificate,
  CallbackError = SignalErrorCodeCallbackError,
  VerificationFailure = SignalErrorCodeVerificationFailure,
  InvalidUsername = SignalErrorCodeInvalidUsername,
  InvalidEntropyPool = SignalErrorCodeInvalidEntropyPool,
  InvalidAttestation = SignalErrorCodeInvalidAttestation,
  InvalidHandshake = SignalErrorCodeInvalidHandshake,
};

// "sardeq.ErrorCode(%d)".
std::string ErrorCodeText(ErrorCode code);
// The code alone as an error value.
brimsel::Error MakeErrorCode(ErrorCode code);

// An error of the library: its kind and its message. Its text is "%d: %s" (code, message).
struct SignalError {
  ErrorCode Code = ErrorCode::UnknownError;
  std::string Message;

  std::string Error() const;
};

// A brimsel::Error carrying the SignalError as its payload.
brimsel::Error MakeSignalError(ErrorCode code, std::string message);

// Whether err is, or wraps at any depth, an error of that code (a SignalError or a bare ErrorCode).
bool Is(const brimsel::Error& err, ErrorCode code);
// The code of the first SignalError or ErrorCode that err is or wraps, if any.
std::optional<ErrorCode> CodeOf(const brimsel::Error& err);

// Converting native error objects (binding internals). Each releases the error object.
//   wrapError: none for null, otherwise the SignalError of the object.
//   wrapSignalError: the SignalError of a non-null object whose code the caller already read.
//   wrapCallbackError: like wrapError, but code 100 (a callback failed) gives `callbackError`, the
//   error the failing callback stored, instead of a SignalError.
brimsel::Error wrapError(SignalFfiError* err);
brimsel::Error wrapSignalError(SignalFfiError* err, uint32_t code);
brimsel::Error wrapCallbackError(SignalFfiError* err, const brimsel::Error& callbackError);

}  // namespace sardeq
