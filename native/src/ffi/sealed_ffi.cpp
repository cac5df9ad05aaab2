// Certificates and sealed sender.
#include <algorithm>
#include <vector>

#include "ffi/protocol_handles.h"
#include "ffi/sealed_handles.h"
#include "protocol/stores.h"
#include "runtime/ffi.h"

using namespace brimsel::native;

namespace {

// Builds an owned Bytes from the view's begin-to-end range, so the new content holds its group id
// itself; an empty view gives an empty Bytes.
Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// The own identity key pair, which the sender certificate of the content must name.
IdentityKeyPair sender_identity(const IdentityStoreRef& identities, const UnidentifiedSenderContent& content) {
  // Reads the local key pair from the store and fails with InvalidArgument unless its public key
  // equals the key in the content's sender certificate, so both sealing calls refuse content
  // certified for another identity before any encryption.
  IdentityKeyPair own = identities.identity_key_pair();
  if (!(own.public_key == content.certificate.key()))
    fail(SignalErrorCodeInvalidArgument, "the sender certificate does not name our identity key");
  return own;
}

// Formats an address for error text as name, dot, device id: name abc with device 2 gives abc.2.
std::string device_text(const ProtocolAddress& a) { return a.name() + "." + std::to_string(a.device_id()); }

}  // namespace

// ---- server certificates ----

BRIMSEL_FFI_FAMILY(server_certificate, SignalServerCertificate)

extern "C" SignalFfiError* signal_server_certificate_get_key_id(uint32_t* out, const SignalServerCertificate* p) {
  // Every entry point below has this shape: the body runs inside ffi::run, whose SignalFfiError
  // pointer is what the caller gets back, and the output slot is bound before any input handle is
  // read.
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::get(p).value.key_id();
  });
}

extern "C" SignalFfiError* signal_server_certificate_get_key(SignalPublicKey** out, const SignalServerCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.key());
  });
}

extern "C" SignalFfiError* signal_server_certificate_get_certificate(SignalOwnedBuffer* out,
                                                                     const SignalServerCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Hands back the certificate bytes, and in the next getter the signature bytes, as a
    // SignalOwnedBuffer built by ffi::owned.
    o = ffi::owned(ffi::get(p).value.certificate());
  });
}

extern "C" SignalFfiError* signal_server_certificate_get_signature(SignalOwnedBuffer* out,
                                                                   const SignalServerCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(ffi::get(p).value.signature());
  });
}

// ---- sender certificates ----

BRIMSEL_FFI_FAMILY(sender_certificate, SignalSenderCertificate)

extern "C" SignalFfiError* signal_sender_certificate_get_sender_uuid(const char** out,
                                                                     const SignalSenderCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned_text(ffi::get(p).value.sender_uuid_text());
  });
}

extern "C" SignalFfiError* signal_sender_certificate_get_sender_e164(const char** out,
                                                                     const SignalSenderCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& phone = ffi::get(p).value.phone_number();
    // Only this getter can succeed without writing its slot: an empty phone number leaves o as
    // ffi::slot left it, while a non-empty one becomes owned text.
    if (!phone.empty()) o = ffi::owned_text(phone);
  });
}

extern "C" SignalFfiError* signal_sender_certificate_get_device_id(uint32_t* out, const SignalSenderCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::get(p).value.device_id();
  });
}

extern "C" SignalFfiError* signal_sender_certificate_get_key(SignalPublicKey** out, const SignalSenderCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::make<SignalPublicKey>(ffi::get(p).value.key());
  });
}

extern "C" SignalFfiError* signal_sender_certificate_get_expiration(uint64_t* out, const SignalSenderCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Returns expiration_ms unchanged, a 64-bit count in the millisecond unit that validate's
    // time_ms parameter is named for.
    o = ffi::get(p).value.expiration_ms();
  });
}

extern "C" SignalFfiError* signal_sender_certificate_get_server_certificate(SignalServerCertificate** out,
                                                                            const SignalSenderCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // The server certificate carried inside the sender certificate comes back as its own handle,
    // readable through the server getters above.
    o = ffi::make<SignalServerCertificate>(ffi::get(p).value.server());
  });
}

extern "C" SignalFfiError* signal_sender_certificate_get_certificate(SignalOwnedBuffer* out,
                                                                     const SignalSenderCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(ffi::get(p).value.certificate());
  });
}

extern "C" SignalFfiError* signal_sender_certificate_get_signature(SignalOwnedBuffer* out,
                                                                   const SignalSenderCertificate* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(ffi::get(p).value.signature());
  });
}

extern "C" SignalFfiError* signal_sender_certificate_validate(bool* out, const SignalSenderCertificate* p,
                                                              const SignalPublicKey* const* trust_roots,
                                                              size_t trust_roots_len, uint64_t time_ms) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& cert = ffi::get(p).value;
    // A null root list passes only with length zero, and then validate runs with an empty roots
    // vector; length 2 with a null list fails with NullParameter.
    if (trust_roots_len > 0 && trust_roots == nullptr) fail(SignalErrorCodeNullParameter, "null trust root list");
    std::vector<PublicKey> roots;
    roots.reserve(trust_roots_len);
    for (size_t i = 0; i < trust_roots_len; ++i) roots.push_back(ffi::get(trust_roots[i]).value);
    // The outcome of validate is written to the bool; this wrapper raises no error of its own for
    // a certificate that does not validate.
    o = cert.validate(roots, time_ms);
  });
}

// ---- inner content ----

extern "C" SignalFfiError* signal_unidentified_sender_message_content_new(
    SignalUnidentifiedSenderMessageContent** out, const SignalCiphertextMessage* message,
    const SignalSenderCertificate* sender, uint32_t content_hint, SignalBorrowedBuffer group_id) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& m = ffi::get(message).value;
    const auto& cert = ffi::get(sender).value;
    // The content stores the ciphertext message's type narrowed to uint8_t, the sender
    // certificate, the message's serialized bytes, the hint unchanged and the group id; an empty
    // group_id buffer gives an empty group id.
    o = ffi::make<SignalUnidentifiedSenderMessageContent>(UnidentifiedSenderContent::make(
        static_cast<uint8_t>(m.type), cert, m.serialize(), content_hint, to_bytes(ffi::span(group_id))));
  });
}

BRIMSEL_FFI_FAMILY(unidentified_sender_message_content, SignalUnidentifiedSenderMessageContent)

extern "C" SignalFfiError* signal_unidentified_sender_message_content_get_contents(
    SignalOwnedBuffer* out, const SignalUnidentifiedSenderMessageContent* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(ffi::get(p).value.contents);
  });
}

extern "C" SignalFfiError* signal_unidentified_sender_message_content_get_msg_type(
    uint8_t* out, const SignalUnidentifiedSenderMessageContent* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // For content made by the constructor above this is m.type cast to uint8_t; for content from
    // the decrypt call it is whatever open_sealed produced.
    o = ffi::get(p).value.message_type;
  });
}

extern "C" SignalFfiError* signal_unidentified_sender_message_content_get_content_hint(
    uint32_t* out, const SignalUnidentifiedSenderMessageContent* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::get(p).value.content_hint;
  });
}

extern "C" SignalFfiError* signal_unidentified_sender_message_content_get_sender_cert(
    SignalSenderCertificate** out, const SignalUnidentifiedSenderMessageContent* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // Returns the embedded sender certificate as a new handle, so its getters and validate can be
    // applied to received content.
    o = ffi::make<SignalSenderCertificate>(ffi::get(p).value.certificate);
  });
}

extern "C" SignalFfiError* signal_unidentified_sender_message_content_get_group_id(
    SignalOwnedBuffer* out, const SignalUnidentifiedSenderMessageContent* p) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    o = ffi::owned(ffi::get(p).value.group_id);
  });
}

// ---- sealing and opening ----

extern "C" SignalFfiError* signal_sealed_session_cipher_encrypt(SignalOwnedBuffer* out,
                                                                const SignalProtocolAddress* destination,
                                                                const SignalUnidentifiedSenderMessageContent* content,
                                                                const SignalIdentityKeyStore* identity_store) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto& dest = ffi::get(destination).value;
    const auto& usmc = ffi::get(content).value;
    const IdentityStoreRef identities(identity_store);
    // The content's certificate must name our identity; the sealed message is built under this key
    // pair.
    const IdentityKeyPair own = sender_identity(identities, usmc);
    auto their = identities.identity(dest);
    // A missing identity key for the destination fails with SessionNotFound, though no session
    // record is read on this single-recipient path.
    if (!their) fail(SignalErrorCodeSessionNotFound, "no identity key for " + device_text(dest));
    // Seals to a one-element recipient list, so shares.front() below is the only share.
    const Sealed sealed = seal(own, {*their}, usmc.serialize());
    // Packs that share, the ephemeral key and the ciphertext into the single-recipient message
    // returned to the caller.
    o = ffi::owned(sealed_message(sealed.shares.front(), sealed.ephemeral, sealed.ciphertext));
  });
}

extern "C" SignalFfiError* signal_sealed_sender_multi_recipient_encrypt(
    SignalOwnedBuffer* out, const SignalProtocolAddress* const* recipients, size_t recipients_len,
    const SignalSessionRecord* const* recipient_sessions, size_t recipient_sessions_len,
    SignalBorrowedBuffer excluded_recipients, const SignalUnidentifiedSenderMessageContent* content,
    const SignalIdentityKeyStore* identity_store) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    // recipients and recipient_sessions are parallel, entry i of one pairing with entry i of the
    // other, so differing lengths are rejected before anything is read.
    if (recipients_len != recipient_sessions_len)
      fail(SignalErrorCodeInvalidArgument, "recipient and session lists differ in length");
    // Null lists are accepted only when both lengths are zero, which seals to no listed
    // recipients.
    if (recipients_len > 0 && (recipients == nullptr || recipient_sessions == nullptr))
      fail(SignalErrorCodeNullParameter, "null recipient list");
    const auto& usmc = ffi::get(content).value;
    const auto excluded_bytes = ffi::span(excluded_recipients);
    // The excluded buffer is a packed run of 17-byte service identifiers: 34 bytes give two
    // entries, 35 bytes fail, and an empty buffer excludes nobody.
    if (excluded_bytes.size() % 17 != 0)
      fail(SignalErrorCodeInvalidArgument, "excluded recipients are not whole 17-byte service identifiers");
    std::vector<ServiceIdBytes> excluded(excluded_bytes.size() / 17);
    for (size_t i = 0; i < excluded.size(); ++i)
      std::copy_n(excluded_bytes.begin() + static_cast<ptrdiff_t>(i * 17), 17, excluded[i].begin());

    const IdentityStoreRef identities(identity_store);
    const IdentityKeyPair own = sender_identity(identities, usmc);
    std::vector<SealedDestination> destinations;
    destinations.reserve(recipients_len);
    for (size_t i = 0; i < recipients_len; ++i) {
      const auto& address = ffi::get(recipients[i]).value;
      const auto& record = ffi::get(recipient_sessions[i]).value;
      // The address name must parse as a service identifier, since that identifier, not the name,
      // goes into the destination.
      auto service_id = parse_service_id(address.name());
      if (!service_id)
        fail(SignalErrorCodeInvalidProtocolAddress, "address name is not a service identifier: " + address.name());
      // Only the record's current session is used; a record without one fails the whole call.
      if (!record.current) fail(SignalErrorCodeSessionNotFound, "no session for " + device_text(address));
      auto their = identities.identity(address);
      if (!their) fail(SignalErrorCodeSessionNotFound, "no identity key for " + device_text(address));
      // The stored identity key must equal the key the current session was made with, else the
      // call fails with UntrustedIdentity.
      if (!(*their == record.current->remote_identity))
        fail(SignalErrorCodeUntrustedIdentity, "identity key of " + device_text(address) + " differs from its session's");
      // Each destination carries the service id, device id, the session's remote registration id
      // and the identity key to seal to.
      destinations.push_back(
          SealedDestination{*service_id, address.device_id(), record.current->remote_registration_id, *their});
    }
    // Every check runs in the loop before seal_multi, so one bad recipient fails the call with no
    // sealed output; the result is serialized into one owned buffer.
    o = ffi::owned(seal_multi(own, destinations, excluded, usmc.serialize()).serialize());
  });
}

extern "C" SignalFfiError* signal_sealed_session_cipher_decrypt_to_usmc(SignalUnidentifiedSenderMessageContent** out,
                                                                        SignalBorrowedBuffer ctext,
                                                                        const SignalIdentityKeyStore* identity_store) {
  return ffi::run([&] {
    auto& o = ffi::slot(out);
    const auto message = ffi::span(ctext);
    const IdentityStoreRef identities(identity_store);
    // Opens with the local key pair alone: unlike the sealing paths there is no certificate check,
    // and no trust roots or time reach open_sealed, so this call does not validate the returned
    // content's sender certificate.
    const IdentityKeyPair own = identities.identity_key_pair();
    o = ffi::make<SignalUnidentifiedSenderMessageContent>(open_sealed(own, message));
  });
}
