// Sealed-sender certificates. A trust root (a key the service keeps offline) signs server certificates;
// a server certificate's key signs the short-lived sender certificates the service hands to its users.
// A receiver accepts a sealed message only when its sender certificate chains to one of its trust roots
// and has not expired at the message's time.
//
//   server certificate   0x30 || key id (4) || server key (33) || signature (64)                 102 bytes
//   sender certificate   0x31 || sender UUID (16) || device id (4) || expiration ms (8) ||
//                        sender key (33) || phone number length (1) || phone number ||
//                        server certificate (102) || signature (64)
//
// Each signature is XEdDSA over a context text followed by every byte before the signature (the
// "certificate" part), so that neither kind can pass for the other or for any other signed value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keys/keys.h"

namespace brimsel::native {

inline constexpr uint8_t kServerCertificateFormat = 0x30;
inline constexpr uint8_t kSenderCertificateFormat = 0x31;
inline constexpr size_t kServerCertificateLength = 1 + 4 + 33 + 64;
inline constexpr size_t kMaxPhoneNumberLength = 20;  // "+" and at most 19 digits

class ServerCertificate {
 public:
  // Signs a certificate for `key` with the trust root's private key.
  static ServerCertificate issue(const PrivateKey& trust_root, uint32_t key_id, const PublicKey& key);
  static ServerCertificate deserialize(ByteView data);

  uint32_t key_id() const { return key_id_; }
  const PublicKey& key() const { return key_; }
  const Array<64>& signature() const { return signature_; }
  // The signed part: everything before the signature.
  Bytes certificate() const;
  Bytes serialize() const;
  // Whether the trust root signed this certificate.
  bool signed_by(const PublicKey& trust_root) const;

 private:
  ServerCertificate(uint32_t key_id, PublicKey key, const Array<64>& signature)
      : key_id_(key_id), key_(std::move(key)), signature_(signature) {}
  uint32_t key_id_;
  PublicKey key_;
  Array<64> signature_;
};

class SenderCertificate {
 public:
  struct Fields {
    Array<16> sender_uuid;
    std::string phone_number;  // empty: none
    uint32_t device_id;
    uint64_t expiration_ms;
    PublicKey key;
  };

  // Signs a certificate with the server key of `server`; `server_key` must be that certificate's key.
  static SenderCertificate issue(const PrivateKey& server_key, const ServerCertificate& server, Fields fields);
  static SenderCertificate deserialize(ByteView data);

  const Array<16>& sender_uuid() const { return f_.sender_uuid; }
  // The UUID in its standard text form, lower case.
  std::string sender_uuid_text() const;
  const std::string& phone_number() const { return f_.phone_number; }
  uint32_t device_id() const { return f_.device_id; }
  uint64_t expiration_ms() const { return f_.expiration_ms; }
  const PublicKey& key() const { return f_.key; }
  const ServerCertificate& server() const { return server_; }
  const Array<64>& signature() const { return signature_; }

  Bytes certificate() const;
  Bytes serialize() const;

  // Valid at `now_ms`: the server certificate is signed by one of the trust roots, this certificate is
  // signed by the server certificate's key, and it has not expired (expiration >= now).
  bool validate(const std::vector<PublicKey>& trust_roots, uint64_t now_ms) const;

 private:
  SenderCertificate(Fields f, ServerCertificate server, const Array<64>& signature)
      : f_(std::move(f)), server_(std::move(server)), signature_(signature) {}
  Fields f_;
  ServerCertificate server_;
  Array<64> signature_;
};

// Empty, or "+" followed by 1 to 19 ASCII digits.
bool valid_phone_number(std::string_view text);

}  // namespace brimsel::native
