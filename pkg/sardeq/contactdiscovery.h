// The client's side of one attested, encrypted connection to the contact-discovery enclave.
//
// Order of use, on one connection: NewCDS2ClientState with the expected enclave measurement (32 bytes) and
// the enclave's first message (its attestation); InitialRequest, whose bytes the caller sends;
// CompleteHandshake with the enclave's answer; then any number of EstablishedSend / EstablishedReceive.
// A refused attestation, handshake answer or ciphertext is the library's error (InvalidAttestation,
// InvalidHandshake, InvalidMessage), after which the caller abandons the connection. A state is never
// reused for another connection.
#pragma once

#include <chrono>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"

namespace sardeq {

class SGXClientState : public Handle<SignalSgxClientState, signal_sgx_client_state_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<brimsel::Bytes> InitialRequest();
  brimsel::Error CompleteHandshake(brimsel::ByteView handshakeReceived);
  brimsel::Result<brimsel::Bytes> EstablishedSend(brimsel::ByteView plaintext);
  brimsel::Result<brimsel::Bytes> EstablishedReceive(brimsel::ByteView ciphertext);
};

// Checks the attestation against the measurement at `now` (passed to the library as Unix milliseconds).
brimsel::Result<SGXClientState> NewCDS2ClientState(brimsel::ByteView mrenclave, brimsel::ByteView attestationMsg,
                                                   std::chrono::system_clock::time_point now);

}  // namespace sardeq
