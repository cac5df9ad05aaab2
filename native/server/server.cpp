/*
 * Implements sealed sender's service side for tests. Raw key bytes are parsed into library keys,
 * certificates are signed and serialized, and `guarded` turns library errors into a `Failure`. The
 * `CertificateAuthority` creates a trust root and a server key, certifies the server key once at
 * generation, and every later issue signs sender certificates with that same key and certificate.
 * `split_multi_recipient` parses a multi-recipient message and builds a separate sealed message
 * for each listed device.
 */
#include "brimsel_native_server/server.h"

#include "keys/keys.h"
#include "outcome.h"
#include "runtime/error.h"
#include "sealed/certificates.h"
#include "sealed/sealed_sender.h"
#include "sealed/service_id.h"

namespace brimsel::native::server {

namespace {

// Copies the secret bytes into the plain `Bytes` form that `KeyPair` stores.
Bytes bytes_of(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

}  // namespace

KeyPair generate_key_pair() {
  const PrivateKey k = PrivateKey::generate();
  // The public key is derived from the same freshly generated private key, so both halves always
  // match.
  return KeyPair{bytes_of(k.serialize()), k.public_key().serialize()};
}

Outcome<Bytes> issue_server_certificate(ByteView trust_root_private_key, uint32_t key_id,
                                        ByteView server_public_key) {
  return guarded([&] {
    const PrivateKey root = PrivateKey::deserialize(trust_root_private_key);
    return ServerCertificate::issue(root, key_id, PublicKey::deserialize(server_public_key)).serialize();
  });
}

Outcome<Bytes> issue_sender_certificate(ByteView server_private_key, ByteView server_certificate,
                                        const SenderCertificateRequest& request) {
  return guarded([&] {
    const PrivateKey key = PrivateKey::deserialize(server_private_key);
    const ServerCertificate server = ServerCertificate::deserialize(server_certificate);
    // UUID text that does not parse becomes `InvalidArgument`; a bad sender key makes
    // `PublicKey::deserialize` throw, and `guarded` catches that as well.
    auto uuid = parse_uuid(request.sender_uuid);
    if (!uuid) fail(SignalErrorCodeInvalidArgument, "sender UUID is not a UUID text");
    return SenderCertificate::issue(key, server,
                                    SenderCertificate::Fields{*uuid, request.phone_number, request.device_id,
                                                              request.expiration_ms,
                                                              PublicKey::deserialize(request.sender_key)})
        .serialize();
  });
}

CertificateAuthority CertificateAuthority::generate(uint32_t key_id) {
  CertificateAuthority ca;
  ca.trust_root_ = generate_key_pair();
  ca.server_key_ = generate_key_pair();
  // Fresh, well-formed keys: issuing cannot fail.
  ca.server_certificate_ = *issue_server_certificate(ca.trust_root_.private_key, key_id, ca.server_key_.public_key);
  return ca;
}

Outcome<Bytes> CertificateAuthority::issue(const SenderCertificateRequest& request) const {
  // Every request is signed with the server key and certificate fixed when the authority was
  // generated.
  return issue_sender_certificate(server_key_.private_key, server_certificate_, request);
}

Outcome<Split> split_multi_recipient(ByteView message) {
  return guarded([&] {
    const MultiRecipientMessage m = MultiRecipientMessage::deserialize(message);
    Split split;
    for (const auto& r : m.recipients) {
      // The text form is computed once per recipient and shared by its exclusion entry or by each
      // of its deliveries.
      const std::string text = service_id_text(r.service_id);
      // A recipient with no devices is recorded only as excluded; the device loop below runs zero
      // times for it.
      if (r.devices.empty()) split.excluded.push_back(text);
      for (const auto& d : r.devices) {
        // Each device's sealed message combines its own share with the message-wide ephemeral
        // value and ciphertext, and deliveries follow the recipient order, then the device order
        // within each recipient.
        split.deliveries.push_back(Delivery{text, Bytes(r.service_id.begin(), r.service_id.end()), d.device_id,
                                            d.registration_id, sealed_message(d.share, m.ephemeral, m.ciphertext)});
      }
    }
    return split;
  });
}

}  // namespace brimsel::native::server
