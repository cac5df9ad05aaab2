// One websocket connection to a service host, over TLS.
//
// The connection's reads, writes, pings and close run on one strand of the transport's I/O
// threads; the calls below block their caller (never an I/O thread) until the operation ends or
// the caller's Context does. A read or a write whose Context ends first closes the connection,
// so that no half-done frame is left behind. At most one read at a time; writes, pings and the
// close may come from any task and go out one after the other.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "talvex/web/headers.h"
#include "talvex/web/transport.h"

namespace talvex::web {

using brimsel::Context;

// Standard websocket close statuses used here.
inline constexpr int kStatusNormalClosure = 1000;
inline constexpr int kStatusGoingAway = 1001;
inline constexpr int kStatusUnsupportedData = 1003;
inline constexpr int kStatusInvalidFramePayloadData = 1007;

enum class MessageType { Text = 1, Binary = 2 };
std::string_view messageTypeName(MessageType t);

// The payload of a read error caused by the peer's close frame.
struct CloseError {
  int code = 0;
  std::string reason;
};
// The close status of a read error caused by a close frame of the peer, or -1.
int CloseStatus(const Error& err);

// The HTTP answer to an upgrade request (present whenever the server answered).
struct UpgradeResponse {
  int StatusCode = 0;
  std::string Status;  // "101 Switching Protocols", "403 Forbidden"...
  HTTPHeaders Header;
  std::string Body;
};

class WebsocketConn : public std::enable_shared_from_this<WebsocketConn> {
 public:
  ~WebsocketConn();
  WebsocketConn(const WebsocketConn&) = delete;
  WebsocketConn& operator=(const WebsocketConn&) = delete;

  // Reads one whole message into `out` (replacing its content) and returns its kind.
  Result<MessageType> read(const Context& ctx, std::string& out);
  // Writes one whole message.
  Error write(const Context& ctx, MessageType type, std::string_view data);
  // Sends a ping and waits for its pong; the Context bounds the wait. A ping that times out
  // leaves the connection as it is.
  Error ping(const Context& ctx);
  // Closes with a status and a reason: sends the close frame after the writes ahead of it, waits
  // for the peer's, and shuts the connection down in any case. The close timeout bounds the
  // whole: a write that the peer never drains is cut off then, and the call fails with a timeout.
  // A second call returns ErrAlreadyClosed once the first has finished.
  Error close(int code, std::string_view reason);

  // The host (and port) dialled, for log lines.
  const std::string& host() const;

  // Internal: made by OpenWebsocket.
  struct Impl;
  explicit WebsocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

inline const brimsel::Sentinel ErrAlreadyClosed{"websocket already closed"};

struct OpenResult {
  std::shared_ptr<WebsocketConn> conn;
  // The upgrade answer: present whenever the server answered, also when it refused.
  std::optional<UpgradeResponse> response;
  Error err;
};

// Dials a "wss://" URL with the headers "User-Agent", "X-Signal-Agent" and the extra ones.
// User information in the URL is sent as HTTP basic authentication and never appears in an
// error text. Incoming messages are limited to the transport's maximum message size.
OpenResult OpenWebsocket(const Context& ctx, Transport& transport, std::string_view url,
                         const HTTPHeaders& extraHeaders = {});
// The same through the default transport.
OpenResult OpenWebsocket(const Context& ctx, std::string_view url, const HTTPHeaders& extraHeaders = {});

// "https://user:pass@host/p" -> "https://host/p": a URL fit for a log line or an error text.
std::string redactURL(std::string_view url);

namespace detail {
// Tests only: called on the resolving thread before each name resolution of a dial, with the host
// name (a hook may hold the resolution to show a dial stalled there). None: no hook.
void setResolveHook(std::function<void(const std::string& host)> hook);
}  // namespace detail

}  // namespace talvex::web
