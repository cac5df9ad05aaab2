/*
 * Drives the contact-discovery client state through the library: construction checks the
 * attestation against the measurement at a given time, and each later step passes the state's
 * pointer and borrowed input buffers. Any bytes the library returns are copied and its buffer
 * freed, and failures come back as SignalErrors through wrapError. CompleteHandshake returns only
 * an error value, which is empty on success.
 */
#include "sardeq/contactdiscovery.h"

#include "sardeq/buffer.h"

namespace sardeq {

brimsel::Result<SGXClientState> NewCDS2ClientState(brimsel::ByteView mrenclave, brimsel::ByteView attestationMsg,
                                                   std::chrono::system_clock::time_point now) {
  // duration_cast truncates toward zero; a time before the epoch, e.g. -5 ms, is sent as 0 because
  // the library takes an unsigned count.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  SignalSgxClientState* out = nullptr;
  if (auto err = wrapError(signal_cds2_client_state_new(&out, BytesToBuffer(mrenclave), BytesToBuffer(attestationMsg),
                                                        ms < 0 ? 0 : static_cast<uint64_t>(ms))))
    return std::unexpected(err);
  // The state owns the native pointer from here on.
  return SGXClientState(out);
}

brimsel::Result<brimsel::Bytes> SGXClientState::InitialRequest() {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_sgx_client_state_initial_request(&out, ptr()))) return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Error SGXClientState::CompleteHandshake(brimsel::ByteView handshakeReceived) {
  // An empty error means the handshake was accepted and the state can send and receive.
  return wrapError(signal_sgx_client_state_complete_handshake(ptr(), BytesToBuffer(handshakeReceived)));
}

brimsel::Result<brimsel::Bytes> SGXClientState::EstablishedSend(brimsel::ByteView plaintext) {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_sgx_client_state_established_send(&out, ptr(), BytesToBuffer(plaintext))))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Result<brimsel::Bytes> SGXClientState::EstablishedReceive(brimsel::ByteView ciphertext) {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_sgx_client_state_established_recv(&out, ptr(), BytesToBuffer(ciphertext))))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

}  // namespace sardeq
