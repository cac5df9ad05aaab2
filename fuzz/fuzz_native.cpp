// The protocol library's deserializers, through its flat interface: every kind of record, key,
// message and certificate that comes from a peer, the service or the store. The first byte picks
// the kind; what deserializes is serialized again where the kind can be, and released.
#include <cstddef>
#include <cstdint>

#include "brimsel_native.h"
#include "brimsel_native_account.h"
#include "brimsel_native_protocol.h"
#include "brimsel_native_sealed.h"
#include "brimsel_native_zkgroup.h"

namespace {

// Deserializes into a fresh object, serializes it again when `serialize` is given, and frees all.
template <class T, class D, class F>
void one(D deserialize, F destroy, SignalBorrowedBuffer in,
         SignalFfiError* (*serialize)(SignalOwnedBuffer*, const T*) = nullptr) {
  // Starts as NULL so that `destroy` never receives an indeterminate pointer.
  T* obj = nullptr;
  // On failure the header promises the slot holds NULL and nothing needs releasing, so only the
  // error object is freed before returning.
  if (SignalFfiError* err = deserialize(&obj, in)) {
    signal_error_free(err);
    return;
  }
  // `serialize` is NULL for the kinds this harness only deserializes: sender key distribution
  // message, decryption error message, address, Kyber key pair and unidentified sender content.
  if (serialize) {
    // Zero-initialised, so on a failed serialize the slot stays empty and nothing needs freeing.
    SignalOwnedBuffer out{};
    if (SignalFfiError* err = serialize(&out, obj)) {
      signal_error_free(err);
    } else {
      // On success the caller owns the returned bytes, and they go back to signal_free_buffer with
      // their exact length.
      signal_free_buffer(out.base, out.length);
    }
  }
  // `destroy` also reports failure through an error object, and that object must be freed like
  // every other one.
  if (SignalFfiError* err = destroy(obj)) signal_error_free(err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, so there is nothing to feed.
  if (size == 0) return 0;
  // The remainder after the selector byte; an empty remainder is passed as NULL with length 0, as
  // the header defines an empty byte string. For example, size 1 gives {nullptr, 0}.
  const SignalBorrowedBuffer in{size > 1 ? data + 1 : nullptr, size - 1};
  // The selector is taken modulo 20, so any byte reaches a kind. Byte 20 gives 0 (session record),
  // and byte 39 gives 19, which only the default handles.
  switch (data[0] % 20) {
    case 0: one<SignalSessionRecord>(signal_session_record_deserialize, signal_session_record_destroy, in, signal_session_record_serialize); break;
    case 1: one<SignalMessage>(signal_message_deserialize, signal_message_destroy, in, signal_message_serialize); break;
    case 2: one<SignalSenderKeyRecord>(signal_sender_key_record_deserialize, signal_sender_key_record_destroy, in, signal_sender_key_record_serialize); break;
    case 3: one<SignalSenderKeyDistributionMessage>(signal_sender_key_distribution_message_deserialize, signal_sender_key_distribution_message_destroy, in); break;
    case 4: one<SignalPreKeySignalMessage>(signal_pre_key_signal_message_deserialize, signal_pre_key_signal_message_destroy, in, signal_pre_key_signal_message_serialize); break;
    case 5: one<SignalDecryptionErrorMessage>(signal_decryption_error_message_deserialize, signal_decryption_error_message_destroy, in); break;
    case 6: one<SignalProtocolAddress>(signal_address_deserialize, signal_address_destroy, in); break;
    case 7: one<SignalPrivateKey>(signal_privatekey_deserialize, signal_privatekey_destroy, in, signal_privatekey_serialize); break;
    case 8: one<SignalPublicKey>(signal_publickey_deserialize, signal_publickey_destroy, in, signal_publickey_serialize); break;
    // An identity key pair deserializes into two result slots, a public key and a private key, and
    // each is destroyed on its own. This pair is not serialized again.
    case 9: {
      SignalPublicKey* pub = nullptr;
      SignalPrivateKey* priv = nullptr;
      if (SignalFfiError* err = signal_identitykeypair_deserialize(&pub, &priv, in)) {
        signal_error_free(err);
        break;
      }
      if (SignalFfiError* err = signal_publickey_destroy(pub)) signal_error_free(err);
      if (SignalFfiError* err = signal_privatekey_destroy(priv)) signal_error_free(err);
      break;
    }
    case 10: one<SignalKyberKeyPair>(signal_kyber_key_pair_deserialize, signal_kyber_key_pair_destroy, in); break;
    case 11: one<SignalKyberPublicKey>(signal_kyber_public_key_deserialize, signal_kyber_public_key_destroy, in, signal_kyber_public_key_serialize); break;
    case 12: one<SignalKyberSecretKey>(signal_kyber_secret_key_deserialize, signal_kyber_secret_key_destroy, in, signal_kyber_secret_key_serialize); break;
    case 13: one<SignalServerCertificate>(signal_server_certificate_deserialize, signal_server_certificate_destroy, in, signal_server_certificate_serialize); break;
    case 14: one<SignalSenderCertificate>(signal_sender_certificate_deserialize, signal_sender_certificate_destroy, in, signal_sender_certificate_serialize); break;
    case 15: one<SignalPreKeyRecord>(signal_pre_key_record_deserialize, signal_pre_key_record_destroy, in, signal_pre_key_record_serialize); break;
    case 16: one<SignalSignedPreKeyRecord>(signal_signed_pre_key_record_deserialize, signal_signed_pre_key_record_destroy, in, signal_signed_pre_key_record_serialize); break;
    case 17: one<SignalKyberPreKeyRecord>(signal_kyber_pre_key_record_deserialize, signal_kyber_pre_key_record_destroy, in, signal_kyber_pre_key_record_serialize); break;
    case 18: one<SignalServerPublicParams>(signal_server_public_params_deserialize, signal_server_public_params_destroy, in, signal_server_public_params_serialize); break;
    // Reached only for remainder 19.
    default: one<SignalUnidentifiedSenderMessageContent>(signal_unidentified_sender_message_content_deserialize, signal_unidentified_sender_message_content_destroy, in); break;
  }
  // Every input returns 0, as libFuzzer requires.
  return 0;
}
