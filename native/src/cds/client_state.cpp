/*
 * Client side of one enclave connection, driven by step_. create accepts only a verified
 * attestation. initial_request starts a Noise initiator whose prologue is the attestation,
 * complete_handshake turns the answer into a pair of transport ciphers, and send and receive then
 * use those ciphers with empty associated data.
 */
#include "cds/client_state.h"

#include "runtime/error.h"

namespace brimsel::native::cds {

ClientState::ClientState(Attestation a) : attestation_(std::move(a)) {}

ClientState ClientState::create(ByteView measurement, ByteView attestation, uint64_t now_ms) {
  Attestation a = Attestation::deserialize(attestation);
  a.verify(measurement, now_ms);
  return ClientState(std::move(a));
}

void ClientState::expect(Step step, const char* what) const {
  // Failed is checked first, so every call after a refused handshake reports that failure rather
  // than a step mismatch.
  if (step_ == Step::Failed) fail(SignalErrorCodeInvalidState, "the enclave connection has failed");
  if (step_ != step) fail(SignalErrorCodeInvalidState, what);
}

Bytes ClientState::initial_request() {
  expect(Step::Attested, "initial request already made");
  // Using the whole attestation as the prologue binds the handshake to exactly the attestation
  // that was verified.
  handshake_ = std::make_unique<noise::Initiator>(attestation_.serialize(), attestation_.handshake_key().u());
  Bytes out = handshake_->write_message({});
  step_ = Step::RequestSent;
  return out;
}

void ClientState::complete_handshake(ByteView answer) {
  expect(Step::RequestSent, "handshake answer without an initial request");
  auto payload = handshake_->read_message(answer);
  // The answer must decrypt and carry an empty payload. Otherwise the state becomes Failed for
  // good and the initiator is dropped, so no retry is possible.
  if (!payload || !payload->empty()) {
    step_ = Step::Failed;
    handshake_.reset();
    fail(SignalErrorCodeInvalidHandshake, "enclave handshake answer refused");
  }
  transport_ = handshake_->transport();
  handshake_.reset();
  step_ = Step::Established;
}

Bytes ClientState::established_send(ByteView plaintext) {
  expect(Step::Established, "enclave channel not established");
  return transport_.send.encrypt_with_ad({}, plaintext);
}

Bytes ClientState::established_receive(ByteView ciphertext) {
  expect(Step::Established, "enclave channel not established");
  // A failed decryption leaves step_ unchanged, and the receive counter advances only on success,
  // so a bad message does not desynchronize the channel.
  auto plaintext = transport_.receive.decrypt_with_ad({}, ciphertext);
  if (!plaintext) fail(SignalErrorCodeInvalidMessage, "enclave message does not decrypt");
  return std::move(*plaintext);
}

}  // namespace brimsel::native::cds
