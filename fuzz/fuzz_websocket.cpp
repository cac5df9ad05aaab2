// Websocket frames from the chat service after the upgrade, read the way the client's connection
// reads them (client side, the same message size limit, no automatic fragmenting), and each whole
// message taken as the service's framing: a binary WebSocketMessage whose requests go to the
// client's request handler and whose responses are decoded as JSON answers.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_device.h"
#include "signalpb/WebSocketResources.pb.h"
#include "talvex/web/settings.h"
#include "talvex/web/web.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

fuzzing::FuzzDevice& device() {
  static fuzzing::FuzzDevice d("websocket");
  return d;
}

void route(fuzzing::FuzzDevice& d, const std::string& payload) {
  signalservice::WebSocketMessage msg;
  if (!msg.ParseFromString(payload)) return;
  if (msg.type() == signalservice::WebSocketMessage::REQUEST && msg.has_request()) {
    (void)d.client->incomingRequestHandler(d.ctx, msg.request());
  } else if (msg.type() == signalservice::WebSocketMessage::RESPONSE && msg.has_response()) {
    nlohmann::json body;
    (void)talvex::web::DecodeWSResponseBody(d.ctx, &body, &msg.response());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& d = device();
  const fuzzing::SettleAtEnd settle{d};
  net::io_context ioc;
  beast::test::stream local(ioc), remote(ioc);
  local.connect(remote);
  websocket::stream<beast::test::stream&> ws(local);
  ws.read_message_max(talvex::web::Limits{}.maxMessageSize);
  ws.auto_fragment(false);

  // The upgrade, answered as the service answers it; then the fuzzed bytes as the stream.
  beast::error_code handshake = net::error::would_block;
  websocket::response_type res;
  ws.async_handshake(res, "chat.example", "/v1/websocket/", [&](beast::error_code ec) { handshake = ec; });
  ioc.poll();
  const std::string request(remote.str());
  const size_t k = request.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) std::abort();
  const size_t e = request.find("\r\n", k);
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, request.substr(k + 19, e - k - 19));
  std::string stream =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n";
  stream.append(reinterpret_cast<const char*>(data), size);
  net::write(remote, net::buffer(stream));
  remote.close();
  ioc.restart();
  ioc.poll();
  if (handshake) std::abort();

  for (;;) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) break;
    if (ws.got_text()) continue;  // refused by the client: closes with 1003
    route(d, beast::buffers_to_string(buf.data()));
  }
  return 0;
}
