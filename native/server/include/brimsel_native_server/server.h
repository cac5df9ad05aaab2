// The service's side of sealed sender, for tests: a certificate authority made from a test trust root, and
// the split of a multi-recipient sealed message into the sealed message of each listed device.
//
// Keys and certificates cross this interface in their serialized forms (public keys 33 bytes, private keys
// 32 bytes); failures come back as the library's error kind and message, never as exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimsel::native::server {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct Failure {
  uint32_t code;  // one of SignalErrorCode
  std::string message;
};
template <class T>
using Outcome = std::expected<T, Failure>;

struct KeyPair {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 33 bytes
};
KeyPair generate_key_pair();

// A server certificate for server_public_key, signed by the trust root's private key.
Outcome<Bytes> issue_server_certificate(ByteView trust_root_private_key, uint32_t key_id,
                                        ByteView server_public_key);

struct SenderCertificateRequest {
  std::string sender_uuid;   // the sender's ACI as UUID text
  std::string phone_number;  // empty: none
  uint32_t device_id = 1;
  Bytes sender_key;          // the sender's identity public key (33 bytes)
  uint64_t expiration_ms = 0;
};
// A sender certificate signed with the server key of the server certificate.
Outcome<Bytes> issue_sender_certificate(ByteView server_private_key, ByteView server_certificate,
                                        const SenderCertificateRequest& request);

// A trust root, one server key and its certificate: what the service keeps to issue sender certificates.
class CertificateAuthority {
 public:
  static CertificateAuthority generate(uint32_t key_id = 1);

  const Bytes& trust_root_public_key() const { return trust_root_.public_key; }
  const Bytes& trust_root_private_key() const { return trust_root_.private_key; }
  const Bytes& server_certificate() const { return server_certificate_; }
  Outcome<Bytes> issue(const SenderCertificateRequest& request) const;

 private:
  KeyPair trust_root_;
  KeyPair server_key_;
  Bytes server_certificate_;
};

// One device's delivery of a multi-recipient message.
struct Delivery {
  std::string service_id;  // text form: the UUID, or "PNI:" and the UUID
  Bytes service_id_fixed;  // 17 bytes: kind byte and UUID
  uint32_t device_id;
  uint32_t registration_id;
  Bytes sealed_message;    // what the device receives as its envelope content
};

struct Split {
  std::vector<Delivery> deliveries;   // in the order of the message's recipient list
  std::vector<std::string> excluded;  // recipients named without devices
};

// Reads the recipient list of a multi-recipient message and cuts the sealed message of every listed device.
Outcome<Split> split_multi_recipient(ByteView message);

}  // namespace brimsel::native::server
