// JSON answers of the chat service as the client reads them: the generic answer decoding, the
// pre-key bundles that start sessions, and the device lists of 409 and 410 answers (for one
// recipient and for several). The first byte picks the answer; the rest is its body.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_device.h"
#include "signalpb/WebSocketResources.pb.h"
#include "talvex/web/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::FuzzDevice d("service-json");
  const fuzzing::SettleAtEnd settle{d};
  if (size == 0) return 0;
  signalservice::WebSocketResponseMessage resp;
  resp.set_id(1);
  resp.set_status(200);
  resp.set_body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto peer = talvex::types::NewACIServiceID(fuzzing::kPeerACI);
  switch (data[0] % 4) {
    case 0: {
      nlohmann::json body;
      (void)talvex::web::DecodeWSResponseBody(d.ctx, &body, &resp);
      break;
    }
    case 1: {
      nlohmann::json body;
      if (talvex::web::DecodeWSResponseBody(d.ctx, &body, &resp)) break;
      (void)d.client->ProcessPreKeyAnswer(d.ctx, peer, body);
      break;
    }
    case 2:
      resp.set_status(409);
      (void)d.client->handleSingleRecipient409410Response(d.ctx, resp, peer);
      break;
    default:
      resp.set_status(409);
      (void)d.client->handleMultiRecipient409410Response(d.ctx, resp);
      break;
  }
  return 0;
}
