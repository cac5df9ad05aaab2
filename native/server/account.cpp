/*
 * Serves as the test enclave for contact discovery and provides two account helpers. `generate`
 * makes a signing key pair and a handshake key pair, and derives the measurement from the signing
 * public key alone. `attest` signs an attestation naming the handshake key. `accept` takes an
 * attestation, checks that it names both of this enclave's keys, runs the responder side of the
 * handshake, and moves the finished transport into an `EnclaveConnection`, whose `send` and
 * `receive` then use its two directions.
 */
#include "brimsel_native_server/account.h"

#include "account/account_keys.h"
#include "account/username.h"
#include "cds/attestation.h"
#include "cds/noise.h"
#include "crypto/random.h"
#include "keys/keys.h"
#include "outcome.h"

namespace brimsel::native::server {

// Holds the handshake answer written during `accept` and the transport with its separate send and
// receive sides.
struct EnclaveConnection::State {
  Bytes answer;
  noise::Transport transport;
};

EnclaveConnection::EnclaveConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here because `State` is complete only in this file, and destroying the
// `unique_ptr` needs it.
EnclaveConnection::EnclaveConnection(EnclaveConnection&&) noexcept = default;
EnclaveConnection& EnclaveConnection::operator=(EnclaveConnection&&) noexcept = default;
EnclaveConnection::~EnclaveConnection() = default;

const Bytes& EnclaveConnection::handshake_answer() const { return state_->answer; }

Outcome<Bytes> EnclaveConnection::send(ByteView plaintext) {
  // Both directions use empty associated data.
  return guarded([&] { return state_->transport.send.encrypt_with_ad({}, plaintext); });
}

Outcome<Bytes> EnclaveConnection::receive(ByteView ciphertext) {
  return guarded([&] {
    auto plaintext = state_->transport.receive.decrypt_with_ad({}, ciphertext);
    // A failed decryption becomes an `InvalidMessage` failure through `fail`, which `guarded`
    // catches.
    if (!plaintext) fail(SignalErrorCodeInvalidMessage, "client message does not decrypt");
    return std::move(*plaintext);
  });
}

ContactDiscoveryEnclave ContactDiscoveryEnclave::generate() {
  ContactDiscoveryEnclave e;
  e.signing_key_ = generate_key_pair();
  e.handshake_key_ = generate_key_pair();
  // The measurement depends only on the signing public key, so the handshake key does not change
  // it.
  const Array<32> m = cds::enclave_measurement(PublicKey::deserialize(e.signing_key_.public_key));
  e.measurement_.assign(m.begin(), m.end());
  return e;
}

Outcome<Bytes> ContactDiscoveryEnclave::attest(uint64_t not_before_ms, uint64_t not_after_ms) const {
  return guarded([&] {
    return cds::Attestation::issue(PrivateKey::deserialize(signing_key_.private_key),
                                   PublicKey::deserialize(handshake_key_.public_key), not_before_ms, not_after_ms)
        .serialize();
  });
}

Outcome<EnclaveConnection> ContactDiscoveryEnclave::accept(ByteView attestation, ByteView initial_request) const {
  return guarded([&] {
    const cds::Attestation a = cds::Attestation::deserialize(attestation);
    // Both serialized keys must equal this enclave's public keys; a mismatch in either one rejects
    // the attestation.
    if (a.signing_key().serialize() != signing_key_.public_key ||
        a.handshake_key().serialize() != handshake_key_.public_key)
      fail(SignalErrorCodeInvalidArgument, "attestation of another enclave");
    // The responder gets the attestation bytes as given and the handshake private key that the
    // attestation names.
    noise::Responder responder(attestation, ByteView(handshake_key_.private_key));
    auto payload = responder.read_message(initial_request);
    // The request must both read successfully and carry an empty payload; otherwise it is refused.
    if (!payload || !payload->empty()) fail(SignalErrorCodeInvalidHandshake, "initial request refused");
    auto state = std::make_unique<EnclaveConnection::State>();
    // The answer is written before `transport()` is taken, so the handshake is complete when the
    // connection starts.
    state->answer = responder.write_message({});
    state->transport = responder.transport();
    return EnclaveConnection(std::move(state));
  });
}

Outcome<Bytes> username_hash(std::string_view username) {
  return guarded([&] {
    const Array<32> h = account::hash_username(username);
    return Bytes(h.begin(), h.end());
  });
}

std::string generate_account_entropy_pool() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string pool;
  pool.reserve(account::kEntropyPoolLength);
  // Rejection sampling keeps every character equally likely: 252 = 7 * 36.
  while (pool.size() < account::kEntropyPoolLength) {
    // Each round draws a batch of random bytes and drops those of 252 or more, so it can take
    // several rounds; the size check stops partway through a batch once the pool is full. For
    // example, byte 40 gives 40 % 36 = 4, which is 'e', and byte 251 gives 35, which is '9'.
    for (uint8_t b : random_bytes(account::kEntropyPoolLength)) {
      if (b < 252 && pool.size() < account::kEntropyPoolLength) pool.push_back(kAlphabet[b % 36]);
    }
  }
  return pool;
}

}  // namespace brimsel::native::server
