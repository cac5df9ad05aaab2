// The service's side of the account part, for tests: the contact-discovery enclave (its measurement, the
// attestation it sends first on every connection, the handshake and the encrypted channel both ways), the
// username hashes under which the service keeps usernames, and fresh account entropy pools as a primary
// device makes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brimsel_native_server/server.h"

namespace brimsel::native::server {

// The enclave's side of one connection, after the handshake.
class EnclaveConnection {
 public:
  EnclaveConnection(EnclaveConnection&&) noexcept;
  EnclaveConnection& operator=(EnclaveConnection&&) noexcept;
  ~EnclaveConnection();

  // The handshake answer to send back to the client.
  const Bytes& handshake_answer() const;
  // One encrypted message for the client.
  Outcome<Bytes> send(ByteView plaintext);
  // One message from the client; InvalidMessage when it does not decrypt.
  Outcome<Bytes> receive(ByteView ciphertext);

 private:
  friend class ContactDiscoveryEnclave;
  struct State;
  explicit EnclaveConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ContactDiscoveryEnclave {
 public:
  // An enclave with fresh signing and handshake keys.
  static ContactDiscoveryEnclave generate();

  // The 32 bytes that name this enclave (what clients keep as their setting).
  const Bytes& measurement() const { return measurement_; }
  // An attestation valid from not_before_ms to not_after_ms (Unix milliseconds, both inclusive).
  Outcome<Bytes> attest(uint64_t not_before_ms, uint64_t not_after_ms) const;
  // Answers a client's initial request on a connection that began with `attestation` (one of this
  // enclave's); InvalidHandshake when the request is not one.
  Outcome<EnclaveConnection> accept(ByteView attestation, ByteView initial_request) const;

 private:
  KeyPair signing_key_;
  KeyPair handshake_key_;
  Bytes measurement_;
};

// The 32-byte hash under which the service keeps a username; InvalidUsername for a text the service
// refuses as a username.
Outcome<Bytes> username_hash(std::string_view username);

// A fresh account entropy pool: 64 characters of a-z and 0-9.
std::string generate_account_entropy_pool();

}  // namespace brimsel::native::server
