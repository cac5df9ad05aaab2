// Incoming envelopes as the chat service pushes them, and decrypted contents as a peer or the
// account's own devices send them, through decryption and dispatch.
//
// First byte: 0 -> the rest is the body of a "PUT /api/v1/message" request (an Envelope);
// 1 -> the rest is a Content from another person; 2 -> a Content from the account's primary
// device (sync messages); anything else -> the whole input is a request's verb, path and body.
#include <cstddef>
#include <cstdint>

#include "fuzz_device.h"
#include "signalpb/SignalService.pb.h"

namespace {

fuzzing::FuzzDevice& device() {
  static fuzzing::FuzzDevice d("envelope");
  return d;
}

void dispatchContent(fuzzing::FuzzDevice& d, const uint8_t* data, size_t size, bool fromSelf) {
  signalservice::Content content;
  if (!content.ParseFromArray(data, static_cast<int>(size))) return;
  const auto sender = fromSelf ? fuzzing::kOwnACI : fuzzing::kPeerACI;
  const auto senderID = talvex::types::NewACIServiceID(sender);
  const auto own = d.dev->ACIServiceID();
  signalservice::Envelope env;
  env.set_type(signalservice::Envelope::DOUBLE_RATCHET);
  env.set_sourceserviceid(senderID.String());
  env.set_sourcedeviceid(1);
  env.set_destinationserviceid(own.String());
  env.set_clienttimestamp(1700000000000);
  env.set_servertimestamp(1700000000001);
  env.set_serverguid("6f1c1f3e-4b1a-4c55-9d43-2c6d4b1f0a01");
  auto result = std::make_shared<talvex::DecryptionResult>();
  auto address = senderID.Address(1);
  if (!address) return;
  result->SenderAddress = std::make_shared<sardeq::Address>(std::move(*address));
  result->Content = std::move(content);
  (void)d.client->handleDecryptedResult(d.ctx, env, result, own);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& d = device();
  const fuzzing::SettleAtEnd settle{d};
  if (size == 0) return 0;
  switch (data[0]) {
    case 0: {
      signalservice::WebSocketRequestMessage req;
      req.set_verb("PUT");
      req.set_path("/api/v1/message");
      req.set_id(1);
      req.set_body(reinterpret_cast<const char*>(data + 1), size - 1);
      (void)d.client->incomingRequestHandler(d.ctx, req);
      break;
    }
    case 1:
    case 2:
      dispatchContent(d, data + 1, size - 1, data[0] == 2);
      break;
    default: {
      signalservice::WebSocketRequestMessage req;
      if (!req.ParseFromArray(data, static_cast<int>(size))) return 0;
      (void)d.client->incomingRequestHandler(d.ctx, req);
      break;
    }
  }
  return 0;
}
