// Interface of addresses and keys.
#include "brimsel_native.h"
#include "ffi/handles.h"

using namespace brimsel::native;

// ---- Protocol addresses ----

BRIMSEL_FFI_FAMILY(address, SignalProtocolAddress)

extern "C" SignalFfiError* signal_address_new(SignalProtocolAddress** out, const char* name, uint32_t device_id) {
  // The name is copied out of the C string by ffi::text, and the device id is stored as given.
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::make<SignalProtocolAddress>(ProtocolAddress(ffi::text(name, "address name"), device_id));
  });
}

extern "C" SignalFfiError* signal_address_get_name(const char** out, const SignalProtocolAddress* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // owned_text returns text the caller receives separately from the address handle.
    o = ffi::owned_text(ffi::get(p).value.name());
  });
}

extern "C" SignalFfiError* signal_address_get_device_id(uint32_t* out, const SignalProtocolAddress* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Plain value getter: the device id is written straight into the caller's slot.
    o = ffi::get(p).value.device_id();
  });
}

// ---- Curve25519 keys ----

BRIMSEL_FFI_FAMILY(privatekey, SignalPrivateKey)
BRIMSEL_FFI_FAMILY(publickey, SignalPublicKey)

extern "C" SignalFfiError* signal_privatekey_generate(SignalPrivateKey** out) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Generation runs inside ffi::run, so a failure from the random source comes back as the
    // returned error.
    o = ffi::make<SignalPrivateKey>(PrivateKey::generate());
  });
}

extern "C" SignalFfiError* signal_privatekey_get_public_key(SignalPublicKey** out, const SignalPrivateKey* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The public key is derived from the private key and placed in a new public-key handle.
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.public_key());
  });
}

extern "C" SignalFfiError* signal_privatekey_sign(SignalOwnedBuffer* out, const SignalPrivateKey* p,
                                                  SignalBorrowedBuffer message) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The message is read as a borrowed span, and the signature comes back as an owned buffer.
    o = ffi::owned(ffi::get(p).value.sign(ffi::span(message)));
  });
}

extern "C" SignalFfiError* signal_privatekey_agree(SignalOwnedBuffer* out, const SignalPrivateKey* p,
                                                   const SignalPublicKey* their_key) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Both keys are read through their handles, and the agreement result is returned as an owned
    // buffer.
    o = ffi::owned(ffi::get(p).value.agree(ffi::get(their_key).value));
  });
}

extern "C" SignalFfiError* signal_publickey_get_public_key_bytes(SignalOwnedBuffer* out, const SignalPublicKey* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(ffi::get(p).value.u());
  });
}

extern "C" SignalFfiError* signal_publickey_equals(bool* out, const SignalPublicKey* lhs, const SignalPublicKey* rhs) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Compares the key values held by the two handles, not the handle pointers.
    o = ffi::get(lhs).value == ffi::get(rhs).value;
  });
}

extern "C" SignalFfiError* signal_publickey_compare(int32_t* out, const SignalPublicKey* lhs,
                                                    const SignalPublicKey* rhs) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto c = ffi::get(lhs).value <=> ffi::get(rhs).value;
    // Reduces the three-way comparison to -1, 0 or 1, so C callers get a plain integer.
    o = c < 0 ? -1 : (c > 0 ? 1 : 0);
  });
}

extern "C" SignalFfiError* signal_publickey_verify(bool* out, const SignalPublicKey* key, SignalBorrowedBuffer message,
                                                   SignalBorrowedBuffer signature) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The verification outcome is written to the slot as a bool. The returned error only carries
    // failures raised inside ffi::run.
    o = ffi::get(key).value.verify(ffi::span(message), ffi::span(signature));
  });
}

// ---- Identity keys ----

extern "C" SignalFfiError* signal_identitykeypair_serialize(SignalOwnedBuffer* out, const SignalPublicKey* public_key,
                                                            const SignalPrivateKey* private_key) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& pub = ffi::get(public_key).value;
    const auto& priv = ffi::get(private_key).value;
    // Refuses a public key that does not belong to the private key, failing with InvalidKey before
    // anything is serialized.
    if (!(priv.public_key() == pub)) fail(SignalErrorCodeInvalidKey, "public key is not the private key's");
    Bytes b = IdentityKeyPair::serialize(pub, priv);
    o = ffi::owned(b);
    // The local buffer holds the private key's bytes, so it is wiped once it has been handed to
    // ffi::owned.
    secure_zero(b.data(), b.size());
  });
}

extern "C" SignalFfiError* signal_identitykeypair_deserialize(SignalPublicKey** out_public,
                                                              SignalPrivateKey** out_private,
                                                              SignalBorrowedBuffer data) {
  return ffi::run([&] {
    auto& op = ffi::slot(out_public);
    auto& os = ffi::slot(out_private);
    // Parsing happens first, so a malformed buffer fails before any handle is created.
    auto pair = IdentityKeyPair::deserialize(ffi::span(data));
    // pub is held in a raw pointer until the private-key handle exists. If that step throws, pub
    // is deleted and the exception rethrown, so no handle leaks.
    auto* pub = ffi::make<SignalPublicKey>(std::move(pair.public_key));
    try {
      os = ffi::make<SignalPrivateKey>(std::move(pair.private_key));
    } catch (...) {
      delete pub;
      throw;
    }
    // The public slot is written last. On failure neither slot is written; on success both are.
    op = pub;
  });
}

extern "C" SignalFfiError* signal_identitykeypair_sign_alternate_identity(SignalOwnedBuffer* out,
                                                                          const SignalPublicKey* public_key,
                                                                          const SignalPrivateKey* private_key,
                                                                          const SignalPublicKey* other_identity) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // All three keys are read through their handles. The private key is passed alongside its
    // public half, and the result is an owned buffer.
    o = ffi::owned(IdentityKeyPair::sign_alternate_identity(ffi::get(public_key).value, ffi::get(private_key).value,
                                                            ffi::get(other_identity).value));
  });
}

extern "C" SignalFfiError* signal_identitykey_verify_alternate_identity(bool* out, const SignalPublicKey* public_key,
                                                                        const SignalPublicKey* other_identity,
                                                                        SignalBorrowedBuffer signature) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Checks the signature over other_identity against public_key and writes the outcome as a
    // bool.
    o = IdentityKeyPair::verify_alternate_identity(ffi::get(public_key).value, ffi::get(other_identity).value,
                                                   ffi::span(signature));
  });
}

// ---- Kyber keys ----

BRIMSEL_FFI_FAMILY(kyber_key_pair, SignalKyberKeyPair)
BRIMSEL_FFI_FAMILY(kyber_public_key, SignalKyberPublicKey)
BRIMSEL_FFI_FAMILY(kyber_secret_key, SignalKyberSecretKey)

extern "C" SignalFfiError* signal_kyber_key_pair_generate(SignalKyberKeyPair** out) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Kyber key generation also runs inside ffi::run, so any failure comes back as the returned
    // error.
    o = ffi::make<SignalKyberKeyPair>(KyberKeyPair::generate());
  });
}

extern "C" SignalFfiError* signal_kyber_key_pair_get_public_key(SignalKyberPublicKey** out,
                                                                const SignalKyberKeyPair* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Wraps the pair's public key in a new handle, separate from the pair handle.
    o = ffi::make<SignalKyberPublicKey>(ffi::get(p).value.public_key());
  });
}

extern "C" SignalFfiError* signal_kyber_key_pair_get_secret_key(SignalKyberSecretKey** out,
                                                                const SignalKyberKeyPair* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Wraps the pair's secret key in a new handle, so the secret then also lives outside the pair
    // handle.
    o = ffi::make<SignalKyberSecretKey>(ffi::get(p).value.secret_key());
  });
}

extern "C" SignalFfiError* signal_kyber_public_key_equals(bool* out, const SignalKyberPublicKey* lhs,
                                                          const SignalKyberPublicKey* rhs) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Compares the key values, not the handle addresses.
    o = ffi::get(lhs).value == ffi::get(rhs).value;
  });
}
