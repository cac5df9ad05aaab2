/*
 * A websocket client over TLS built on Boost.Beast. OpenWebsocket parses a wss URL, resolves the
 * name on a detached thread, then runs a coroutine on the connection's strand that connects and
 * does the TLS and websocket handshakes, handing its outcome back through a one-slot channel.
 * WebsocketConn's read, write, ping and close each post work to that strand and block the calling
 * thread on a channel or condition variable until the asynchronous completion answers. Writes,
 * pings and the close frame share one queue, so only one write-side operation runs at a time. When
 * a caller's Context ends during a read, write or dial, the TCP connection is shut and the call
 * still waits for the pending completion before returning.
 */
#include "talvex/web/websocket_conn.h"

#include <deque>
#include <functional>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/utf8.h"

namespace talvex::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using brimsel::Channel;
using brimsel::newError;
using ErrorCode = boost::system::error_code;

// Falls back to a placeholder name for a value outside the two enum cases.
std::string_view messageTypeName(MessageType t) {
  switch (t) {
    case MessageType::Text: return "MessageText";
    case MessageType::Binary: return "MessageBinary";
  }
  return "MessageType(?)";
}

// Gives the close code of a CloseError payload (as read builds one when a close frame arrives) and
// -1 for any other error.
int CloseStatus(const Error& err) {
  if (const auto* ce = brimsel::as<CloseError>(err)) return ce->code;
  return -1;
}

std::string redactURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_userinfo()) {
    // Not a URL we can take apart: drop anything between "//" and an "@" before the path.
    std::string s(url);
    const auto start = s.find("//");
    if (start != std::string::npos) {
      const auto at = s.find('@', start + 2);
      const auto slash = s.find('/', start + 2);
      if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        s.erase(start + 2, at + 1 - (start + 2));
      }
    }
    return s;
  }
  boost::urls::url copy(*u);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

namespace {
// Errors of the two OpenSSL categories get a "TLS: " prefix; any other code keeps only its message
// text.
Error fromErrorCode(const ErrorCode& ec) {
  if (ec.category() == net::error::get_ssl_category() ||
      ec.category() == net::ssl::error::get_stream_category()) {
    // "certificate verify failed (SSL routines)", "unsupported protocol"...
    return Error::make(fmt::format("TLS: {}", ec.message()));
  }
  return Error::make(ec.message());
}
}  // namespace

using Strand = net::strand<net::io_context::executor_type>;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Shared state of one connection. Its strand is made from ioContext(), and ws and closeTimer are
// built on it, so their completions run one at a time there. abort posts a lambda holding
// shared_from_this(), keeping Impl alive after WebsocketConn is gone.
struct WebsocketConn::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<Transport> t, ssl::context& sslCtx)
      : transport(std::move(t)), strand(net::make_strand(ioContext())), ws(strand, sslCtx),
        closeTimer(strand) {}

  // Kept by shared pointer because dial and close read its limits() long after OpenWebsocket
  // returns.
  std::shared_ptr<Transport> transport;
  Strand strand;
  WsStream ws;
  // The URL's encoded host and port as set by OpenWebsocket; what host() returns.
  std::string hostPort;

  // Strand only, below.
  beast::flat_buffer readBuf;
  // Beast allows one outstanding write at a time, and ping and close count as writes, so their
  // starters wait here while writing is true.
  std::deque<std::function<void()>> writeQueue;
  bool writing = false;
  // Each ping's payload is the next number as text ("1", "2", ...), which is also its key in
  // pongWaiters.
  uint64_t pingSeq = 0;
  std::map<std::string, std::shared_ptr<Channel<Error>>> pongWaiters;
  net::steady_timer closeTimer;

  // The close: started once; every caller waits for its end.
  std::atomic<bool> closeStarted{false};
  std::mutex closeMu;
  std::condition_variable closeCv;
  bool closeDone = false;
  Error closeErr;

  // Strand only: starts a write-side operation once the previous one has finished. Each
  // operation calls writeFinished() from its completion.
  void enqueueWrite(std::function<void()> start) {
    // A starter that never calls writeFinished stalls every later write, ping and close.
    writeQueue.push_back(std::move(start));
    if (!writing) startNextWrite();
  }
  void writeFinished() {
    writing = false;
    startNextWrite();
  }
  void startNextWrite() {
    if (writeQueue.empty()) return;
    writing = true;
    // Moved out and popped before the call, so a starter that finishes synchronously (close does
    // when the connection is already gone) starts the next entry and not itself again.
    auto f = std::move(writeQueue.front());
    writeQueue.pop_front();
    f();
  }

  // Any thread: shuts the TCP connection; every pending operation ends with an error.
  void abort() {
    // The socket is only touched on the strand, hence the post. Shutdown errors are ignored; every
    // pending read, write or close then completes with an error, waking its waiting caller.
    net::post(strand, [self = shared_from_this()] {
      ErrorCode ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).close();
    });
  }

  // Beast runs this callback only while a read is in progress, so a ping is answered only if some
  // thread is reading. A pong whose payload matches no waiter (unsolicited, or for a ping already
  // given up) is ignored.
  void installControlCallback() {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      auto it = pongWaiters.find(std::string(payload));
      if (it == pongWaiters.end()) return;
      it->second->trySend(Error());
      pongWaiters.erase(it);
    });
  }
};

// A moved-from object has no impl_; otherwise the connection is shut, while pending handlers keep
// Impl alive.
WebsocketConn::~WebsocketConn() {
  if (impl_) impl_->abort();
}

const std::string& WebsocketConn::host() const { return impl_->hostPort; }

// Each call posts one async_read; the one-slot channel carries its outcome from the strand back to
// this thread.
Result<MessageType> WebsocketConn::read(const Context& ctx, std::string& out) {
  struct Outcome {
    ErrorCode ec;
    bool text = false;
    int closeCode = 0;
    std::string closeReason;
  };
  if (auto err = ctx.err()) return std::unexpected(err);
  auto ch = std::make_shared<Channel<Outcome>>(1);
  auto impl = impl_;
  net::post(impl->strand, [impl, ch] {
    // Clears whatever a previous read left before reading the next message into the buffer.
    impl->readBuf.consume(impl->readBuf.size());
    impl->ws.async_read(impl->readBuf, [impl, ch](ErrorCode ec, size_t) {
      Outcome o;
      o.ec = ec;
      o.text = impl->ws.got_text();
      // Code and reason of the peer's close frame must be taken here on the strand, inside the
      // completion.
      if (ec == websocket::error::closed) {
        o.closeCode = impl->ws.reason().code;
        o.closeReason = std::string(impl->ws.reason().reason.c_str());
      }
      ch->trySend(std::move(o));
    });
  });
  auto r = ch->receive(ctx);
  if (!r) {
    // The connection is shut so the pending read completes, and its outcome is awaited so no read
    // is still running when this returns; the caller's Context error wins over the channel's.
    impl->abort();
    (void)ch->receive(Context::background());
    return std::unexpected(ctx.err() ? ctx.err() : r.error());
  }
  if (r->ec) {
    if (r->ec == websocket::error::closed) {
      return std::unexpected(Error::withPayload(
          fmt::format("websocket closed: status = {} and reason = {}", r->closeCode,
                      brimsel::utf8::quote(r->closeReason)),
          CloseError{r->closeCode, r->closeReason}));
    }
    return std::unexpected(fromErrorCode(r->ec));
  }
  // The outcome has arrived, so the read is complete; the message is copied out and the buffer
  // emptied.
  const auto data = impl->readBuf.data();
  out.assign(static_cast<const char*>(data.data()), data.size());
  impl->readBuf.consume(impl->readBuf.size());
  return r->text ? MessageType::Text : MessageType::Binary;
}

// The payload is copied into a shared string so it lives until the asynchronous write completes.
Error WebsocketConn::write(const Context& ctx, MessageType type, std::string_view data) {
  if (auto err = ctx.err()) return err;
  auto ch = std::make_shared<Channel<ErrorCode>>(1);
  auto impl = impl_;
  auto payload = std::make_shared<std::string>(data);
  net::post(impl->strand, [impl, ch, payload, type] {
    impl->enqueueWrite([impl, ch, payload, type] {
      // Set inside the queued starter so the text/binary flag applies to this message only, with
      // no other write in between.
      impl->ws.binary(type == MessageType::Binary);
      impl->ws.async_write(net::buffer(*payload), [impl, ch, payload](ErrorCode ec, size_t) {
        ch->trySend(ec);
        impl->writeFinished();
      });
    });
  });
  auto r = ch->receive(ctx);
  if (!r) {
    // Same pattern as read: shut, wait for the completion, then report the Context's error first.
    impl->abort();
    (void)ch->receive(Context::background());
    return ctx.err() ? ctx.err() : r.error();
  }
  if (*r) return fromErrorCode(*r);
  return {};
}

// The waiter is registered on the strand before the ping is queued, so even a fast pong finds it.
// Success is the empty Error sent by the control callback; a failed ping removes the waiter and
// sends its error.
Error WebsocketConn::ping(const Context& ctx) {
  if (auto err = ctx.err()) return err;
  auto ch = std::make_shared<Channel<Error>>(2);
  auto impl = impl_;
  auto key = std::make_shared<std::string>();
  net::post(impl->strand, [impl, ch, key] {
    *key = std::to_string(++impl->pingSeq);
    impl->pongWaiters[*key] = ch;
    impl->enqueueWrite([impl, ch, key] {
      impl->ws.async_ping(websocket::ping_data(key->c_str()), [impl, ch, key](ErrorCode ec) {
        if (ec) {
          impl->pongWaiters.erase(*key);
          ch->trySend(fromErrorCode(ec));
        }
        impl->writeFinished();
      });
    });
  });
  auto r = ch->receive(ctx);
  if (!r) {
    // The pong did not come in time: forget the waiter, keep the connection.
    net::post(impl->strand, [impl, key] { impl->pongWaiters.erase(*key); });
    // Unlike read and write, the connection is left open.
    return ctx.err() ? ctx.err() : r.error();
  }
  return *r;
}

// Only the first caller runs the close; later ones block until it has ended and then get
// ErrAlreadyClosed, whatever its result.
Error WebsocketConn::close(int code, std::string_view reason) {
  auto impl = impl_;
  if (impl->closeStarted.exchange(true)) {
    std::unique_lock lock(impl->closeMu);
    impl->closeCv.wait(lock, [&] { return impl->closeDone; });
    return Error(ErrAlreadyClosed);
  }
  // Strand: ends the close once, shutting the connection in any case.
  auto finish = [impl](Error err) {
    {
      std::lock_guard lock(impl->closeMu);
      if (impl->closeDone) return;
    }
    // Cancelling makes the pending timer wait end with an error, which its handler ignores.
    impl->closeTimer.cancel();
    ErrorCode ignored;
    // Shutting the socket also makes a still-pending async_close complete, whose handler then
    // calls finish again (a no-op) and writeFinished.
    beast::get_lowest_layer(impl->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl->ws).close();
    std::lock_guard lock(impl->closeMu);
    impl->closeDone = true;
    impl->closeErr = std::move(err);
    impl->closeCv.notify_all();
  };
  net::post(impl->strand, [impl, code, reason = std::string(reason), finish] {
    // The time limit covers the whole close: the wait for a write ahead of the close frame (a
    // peer that stops reading never lets it finish), the close frame and the peer's answer.
    const auto limit = impl->transport->limits().closeTimeout;
    // A limit of 5s would give the message "no end within 5000ms".
    impl->closeTimer.expires_after(limit);
    impl->closeTimer.async_wait([finish, limit](ErrorCode ec) {
      if (!ec) finish(newError("websocket close: no end within {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    });
    // Queued like any write, so the close frame never interleaves with a message still being
    // written.
    impl->enqueueWrite([impl, code, reason, finish] {
      bool done;
      {
        std::lock_guard lock(impl->closeMu);
        done = impl->closeDone;
      }
      // The timer or abort already shut the connection; writeFinished is still needed to keep the
      // queue moving.
      if (done || !impl->ws.is_open()) {
        finish(Error(ErrAlreadyClosed));
        impl->writeFinished();
        return;
      }
      websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
      impl->ws.async_close(cr, [impl, finish](ErrorCode ec) {
        Error err;
        // A close frame answered by the peer, end of stream, or TLS dropped without close_notify
        // all count as a normal end. operation_aborted means the socket was shut under the close;
        // if the timer did that, finish has already stored the timeout error and this one is
        // dropped.
        if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted &&
            ec != net::ssl::error::stream_truncated && ec != net::error::eof) {
          err = fromErrorCode(ec);
        } else if (ec == net::error::operation_aborted) {
          err = Error(ErrAlreadyClosed);
        }
        finish(std::move(err));
        impl->writeFinished();
      });
    });
  });
  // Blocks until finish has run on the strand.
  std::unique_lock lock(impl->closeMu);
  impl->closeCv.wait(lock, [&] { return impl->closeDone; });
  return impl->closeErr;
}

namespace {

struct DialTarget {
  std::string host;      // name or address (no brackets)
  std::string port;      // "443" by default
  std::string hostHeader;
  std::string target;    // path and query
  std::optional<std::pair<std::string, std::string>> userinfo;
};

Result<DialTarget> parseDialURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::unexpected(newError("bad websocket URL {}", redactURL(url)));
  if (u->scheme() != "wss") {
    return std::unexpected(newError("websocket URL {} is not wss://", redactURL(url)));
  }
  DialTarget t;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6:
      t.host = u->host_ipv6_address().to_string();
      break;
    default:
      t.host = u->host();
  }
  if (t.host.empty()) return std::unexpected(newError("websocket URL {} has no host", redactURL(url)));
  t.port = u->has_port() ? std::string(u->port()) : "443";
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) t.userinfo = std::make_pair(std::string(u->user()), std::string(u->password()));
  return t;
}

struct DialOutcome {
  Error err;
  std::optional<UpgradeResponse> response;
};

// An empty reason phrase is filled with the standard one, so a bare 403 reads "403 Forbidden".
UpgradeResponse toUpgradeResponse(const websocket::response_type& res) {
  UpgradeResponse r;
  r.StatusCode = static_cast<int>(res.result_int());
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  r.Status = fmt::format("{} {}", r.StatusCode, reason);
  for (const auto& f : res) r.Header.add(std::string(f.name_string()), std::string(f.value()));
  r.Body = res.body();
  return r;
}

std::mutex gResolveHookMu;
// When set, called with the host name on the resolver thread before each resolution.
std::function<void(const std::string& host)> gResolveHook;

// Resolves a name on a thread of its own: a resolution that takes long (a name server that does
// not answer) never holds up the dial, which stops waiting when its Context ends; the late result
// is then dropped.
Result<tcp::resolver::results_type> resolveName(const Context& ctx, const std::string& host, const std::string& port) {
  struct Outcome {
    ErrorCode ec;
    tcp::resolver::results_type results;
  };
  // Copied under the lock so setResolveHook can replace it while a resolution runs.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(gResolveHookMu);
    hook = gResolveHook;
  }
  // One slot, so the thread's trySend never waits even after the caller has stopped receiving.
  auto ch = std::make_shared<Channel<Outcome>>(1);
  try {
    // Starting a thread can throw std::system_error, which becomes the error here.
    std::thread([ch, host, port, hook] {
      if (hook) hook(host);
      net::io_context io;
      tcp::resolver resolver(io);
      Outcome o;
      o.results = resolver.resolve(host, port, o.ec);
      ch->trySend(std::move(o));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(newError("cannot resolve {}: {}", host, e.what()));
  }
  auto r = ch->receive(ctx);
  if (!r) return std::unexpected(ctx.err() ? ctx.err() : r.error());
  if (r->ec) return std::unexpected(fromErrorCode(r->ec));
  return std::move(r->results);
}

// Runs as a coroutine on the connection's strand. stage names the step that failed in the error
// text.
net::awaitable<void> dial(std::shared_ptr<WebsocketConn::Impl> impl, DialTarget t,
                          tcp::resolver::results_type endpoints,
                          HTTPHeaders headers, std::string printable,
                          std::shared_ptr<Channel<DialOutcome>> done) {
  DialOutcome out;
  websocket::response_type res;
  const char* stage = "dial";
  try {
    // Each stage has a time limit of its own: a server that accepts the connection and then
    // says nothing fails the dial in time.
    const auto stageLimit = impl->transport->limits().handshakeTimeout;
    auto& tcpStream = beast::get_lowest_layer(impl->ws);
    tcpStream.expires_after(stageLimit);
    co_await tcpStream.async_connect(endpoints, net::use_awaitable);
    stage = "TLS handshake";
    tcpStream.expires_after(stageLimit);
    // Given the native TLS handle and the host before the handshake; its error ends the dial
    // without one.
    if (auto err = impl->transport->tls().configureConnection(impl->ws.next_layer().native_handle(), t.host)) {
      out.err = err;
      done->trySend(std::move(out));
      co_return;
    }
    co_await impl->ws.next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
    stage = "websocket handshake";
    // The fixed headers are set first and the caller's are then inserted, which adds fields rather
    // than replacing them.
    impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, UserAgent());
      req.set("X-Signal-Agent", kAgentHeaderValue);
      for (const auto& [k, v] : headers.entries()) req.insert(k, v);
    }));
    impl->ws.read_message_max(impl->transport->limits().maxMessageSize);
    // Each outgoing message goes out as a single frame.
    impl->ws.auto_fragment(false);
    tcpStream.expires_after(stageLimit);
    co_await impl->ws.async_handshake(res, t.hostHeader, t.target, net::use_awaitable);
    // No deadline once connected; the connection has no idle timeout from the TCP stream.
    tcpStream.expires_never();
    impl->installControlCallback();
    out.response = toUpgradeResponse(res);
  } catch (const boost::system::system_error& e) {
    // A websocket error of the handshake comes after the server's answer was read.
    const bool answered = std::string_view(stage) == "websocket handshake" &&
                          e.code().category() == websocket::make_error_code(websocket::error::closed).category();
    if (answered) out.response = toUpgradeResponse(res);
    // The TCP stream's deadline fired; with a 10s limit the text ends "TLS handshake: timed out
    // after 10000ms".
    if (e.code() == beast::error::timeout) {
      out.err = Error::withCause(
          fmt::format("failed to WebSocket dial {}: {}: timed out after {}ms", printable, stage,
                      std::chrono::duration_cast<std::chrono::milliseconds>(impl->transport->limits().handshakeTimeout).count()),
          fromErrorCode(e.code()));
    } else if (e.code() == websocket::error::upgrade_declined && out.response) {
      out.err = newError("failed to WebSocket dial: expected handshake response status code 101 but got {}",
                         out.response->StatusCode);
    } else {
      out.err = Error::withCause(
          fmt::format("failed to WebSocket dial {}: {}: {}", printable, stage, fromErrorCode(e.code()).message()),
          fromErrorCode(e.code()));
    }
  } catch (const std::exception& e) {
    out.err = newError("failed to WebSocket dial {}: {}", printable, e.what());
  }
  done->trySend(std::move(out));
}

}  // namespace

// The steps run in order: Context, URL, trust roots, credentials, shared ownership of the
// transport, then name resolution and the dial under one shared time limit.
OpenResult OpenWebsocket(const Context& ctx, Transport& transport, std::string_view url,
                         const HTTPHeaders& extraHeaders) {
  OpenResult result;
  if (auto err = ctx.err()) {
    result.err = err;
    return result;
  }
  auto target = parseDialURL(url);
  if (!target) {
    result.err = target.error();
    return result;
  }
  if (!transport.sslContext()) {
    result.err = Error(ErrNoTrustRoots);
    return result;
  }
  HTTPHeaders headers = extraHeaders;
  // Userinfo becomes a Basic header that replaces any Authorization in extraHeaders; "u:p" gives
  // "Basic dTpw".
  if (target->userinfo) {
    const auto creds = target->userinfo->first + ":" + target->userinfo->second;
    headers.set("Authorization", "Basic " + brimsel::base64Encode(brimsel::view(creds)));
  }
  std::shared_ptr<Transport> tp;
  try {
    // shared_from_this throws std::bad_weak_ptr when the transport is not owned by a shared
    // pointer.
    tp = transport.shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    result.err = newError("transport not owned by a shared pointer");
    return result;
  }
  auto impl = std::make_shared<WebsocketConn::Impl>(tp, *transport.sslContext());
  impl->hostPort = target->hostHeader;

  // One deadline covers both the name resolution and the dial.
  auto [dctx, dcancel] = ctx.withTimeout(transport.limits().dialTimeout);
  auto endpoints = resolveName(dctx, target->host, target->port);
  if (!endpoints) {
    // The caller's Context error comes first, then the dial time limit, then the resolver's own
    // error.
    if (auto err = ctx.err()) {
      result.err = err;
    } else if (auto derr = dctx.err()) {
      result.err = Error::withCause(fmt::format("failed to WebSocket dial {}: {}", redactURL(url), derr.message()), derr);
    } else {
      result.err = Error::withCause(
          fmt::format("failed to WebSocket dial {}: dial: {}", redactURL(url), endpoints.error().message()),
          endpoints.error());
    }
    dcancel();
    return result;
  }
  auto done = std::make_shared<Channel<DialOutcome>>(1);
  net::co_spawn(impl->strand, dial(impl, *target, std::move(*endpoints), std::move(headers), redactURL(url), done),
                net::detached);
  auto r = done->receive(dctx);
  if (!r) {
    // The coroutine is stopped by shutting the socket, then awaited, so a server answer already
    // read is still returned with the error.
    impl->abort();
    r = done->receive(Context::background());
    if (auto err = ctx.err()) {
      result.err = err;
    } else {
      result.err = Error::withCause(
          fmt::format("failed to WebSocket dial {}: {}", redactURL(url), dctx.err().message()), dctx.err());
    }
    if (r) result.response = std::move(r->response);
    dcancel();
    return result;
  }
  dcancel();
  result.response = std::move(r->response);
  // On a failed handshake the connection is shut, but the server's status, headers and body are
  // still handed back with the error.
  if (r->err) {
    impl->abort();
    result.err = r->err;
    return result;
  }
  result.conn = std::make_shared<WebsocketConn>(impl);
  return result;
}

namespace detail {
// Replaces the hook for later resolutions; an empty function turns it off.
void setResolveHook(std::function<void(const std::string& host)> hook) {
  std::lock_guard lock(gResolveHookMu);
  gResolveHook = std::move(hook);
}
}  // namespace detail

// A failure to get the default transport is returned as the result's error.
OpenResult OpenWebsocket(const Context& ctx, std::string_view url, const HTTPHeaders& extraHeaders) {
  auto t = DefaultTransport();
  if (!t) {
    OpenResult r;
    r.err = t.error();
    return r;
  }
  return OpenWebsocket(ctx, **t, url, extraHeaders);
}

}  // namespace talvex::web
