// The client's side of one connection to the contact-discovery enclave: the enclave's attestation checked
// against the expected measurement, the Noise NK handshake against the attested handshake key, then the
// encrypted channel. Used in this order only: create, initial_request, complete_handshake, then any number
// of established_send / established_receive. Anything out of order fails with InvalidState; a state whose
// handshake was refused stays unusable.
#pragma once

#include <memory>

#include "cds/attestation.h"
#include "cds/noise.h"

namespace brimsel::native::cds {

class ClientState {
 public:
  // InvalidAttestation when the attestation is not the measured enclave's or not valid at now_ms.
  static ClientState create(ByteView measurement, ByteView attestation, uint64_t now_ms);

  // The first handshake message (48 bytes).
  Bytes initial_request();
  // The enclave's answer; InvalidHandshake when it does not complete the handshake.
  void complete_handshake(ByteView answer);
  Bytes established_send(ByteView plaintext);
  // InvalidMessage when the ciphertext does not decrypt.
  Bytes established_receive(ByteView ciphertext);

 private:
  enum class Step { Attested, RequestSent, Established, Failed };
  explicit ClientState(Attestation a);
  void expect(Step step, const char* what) const;

  Attestation attestation_;
  Step step_ = Step::Attested;
  std::unique_ptr<noise::Initiator> handshake_;
  noise::Transport transport_;
};

}  // namespace brimsel::native::cds
