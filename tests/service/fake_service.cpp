#include "fake_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace brimsel::fakeservice {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Strand = net::strand<net::io_context::executor_type>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct WsSession;

struct FakeService::Impl {
  net::io_context io;
  ssl::context sslctx{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::vector<std::thread> ioThreads;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // Exact handlers keyed by method and path; they are tried before httpPrefixes and files.
  std::map<std::pair<std::string, std::string>, std::function<HTTPReply(const HTTPRequestInfo&)>> http;
  std::map<std::pair<std::string, std::string>, std::function<HTTPReply(const HTTPRequestInfo&)>> httpPrefixes;
  // Served only to GET requests that no handler matched, as application/octet-stream.
  std::map<std::string, std::string> files;
  std::function<UpgradeDecision(const HTTPRequestInfo&)> upgrade;
  std::map<std::pair<std::string, std::string>, std::function<WSReply(const WSRequest&)>> ws;
  // Fallback for websocket requests with no exact handler in ws; without a router, or when it
  // returns an empty optional, the reply is 404.
  std::function<std::optional<WSReply>(const WSRequest&, const WSConnection&)> router;
  std::function<void(const WSConnection&, bool)> observer;
  // When set, every incoming websocket message goes here as received, and request and response
  // handling is skipped.
  std::function<void(const WSConnection&, bool, std::string)> raw;
  // Connection ids start at 1 and are not reused within one service.
  uint64_t nextConnection = 1;
  std::vector<HTTPRequestInfo> httpSeen;
  std::vector<WSRequest> wsSeen;
  std::vector<int> closeCodes;
  // Weak, so each session is owned by its serve coroutine; expired entries count as closed, and
  // they are pruned whenever a session ends.
  std::list<std::weak_ptr<WsSession>> sessions;
  // Upgrades that completed the websocket accept, counting those dropped right after by
  // dropOnAccept.
  size_t accepted = 0;
  size_t openTcp = 0;  // TCP connections being served
  // False pauses every session's read loop, so the client's data stays in the socket buffer (see
  // unreadBytes).
  bool reading = true;
  bool dropOnAccept = false;
  // Makes newest() skip sessions whose upgrade had no Authorization header.
  bool pushToAuthenticated = false;
  // Threads of framed-request handlers; finished ones are joined as new ones start.
  struct HandlerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<HandlerThread> handlerThreads;

  std::shared_ptr<WsSession> newest();
  std::shared_ptr<WsSession> find(uint64_t id);
  // The callback is copied under the lock and called outside it, so an observer may call back into
  // the service without deadlocking on mu.
  void observe(const WSConnection& c, bool open) {
    std::function<void(const WSConnection&, bool)> o;
    {
      std::lock_guard lock(mu);
      o = observer;
    }
    if (o) o(c, open);
  }
  void runHandler(std::shared_ptr<WsSession> s, WSRequest req);
};

// One websocket connection of a client. Everything but the fields marked otherwise runs on its
// strand.
struct WsSession : std::enable_shared_from_this<WsSession> {
  WsSession(FakeService::Impl* svc, TlsStream&& stream) : svc(svc), ws(std::move(stream)) {}

  FakeService::Impl* svc;
  websocket::stream<TlsStream> ws;
  // Frames waiting to be written, as a binary flag and a payload; the shared_ptr keeps the payload
  // alive until its async write completes.
  std::deque<std::pair<bool, std::shared_ptr<std::string>>> queue;
  // Only one async_write may be in flight on a websocket stream; this flag makes writes wait their
  // turn.
  bool writing = false;
  uint64_t nextId = 1;
  // Callbacks of pushed requests by id, each called with its response, or with nullopt when the
  // read loop ends.
  std::map<uint64_t, PushAnswer> pending;
  // Cleared when the read loop ends; queued frames are then no longer written, and new pushes are
  // answered at once with nullopt.
  bool open = true;
  bool authenticated = false;  // the upgrade carried an Authorization header (set before listing)
  WSConnection conn;  // set before the session is shared

  net::any_io_executor executor() { return ws.get_executor(); }

  // Callable from any thread: the post moves the work onto the session's strand, which owns queue.
  void send(bool binary, std::string data) {
    net::post(executor(), [self = shared_from_this(), binary, d = std::make_shared<std::string>(std::move(data))] {
      self->queue.emplace_back(binary, d);
      self->writeNext();
    });
  }
  // Sends one frame at a time, and each completed write starts the next; after a write error the
  // remaining frames stay queued.
  void writeNext() {
    if (writing || queue.empty() || !open) return;
    writing = true;
    auto [binary, data] = queue.front();
    queue.pop_front();
    // Sets the frame type, binary or text, for the write that follows.
    ws.binary(binary);
    ws.async_write(net::buffer(*data), [self = shared_from_this(), data](ErrorCode ec, size_t) {
      self->writing = false;
      if (!ec) self->writeNext();
    });
  }
  void sendFrame(const signalservice::WebSocketMessage& m) { send(true, m.SerializeAsString()); }

  // Closes the TCP socket without a websocket close handshake, so the peer sees an abrupt end and
  // the pending read fails.
  void abort() {
    net::post(executor(), [self = shared_from_this()] {
      ErrorCode ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).close();
    });
  }

  // Starts the close handshake with the given code and reason; its completion is ignored.
  void closeWith(int code, std::string reason) {
    net::post(executor(), [self = shared_from_this(), code, reason] {
      self->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                           [self](ErrorCode) {});
    });
  }

  // The session's read loop returns when a read fails or the service stops. While reading is off
  // it checks the flag every 5 ms instead of reading, and a stop seen there returns at once.
  net::awaitable<void> run() {
    beast::flat_buffer buf;
    for (;;) {
      for (;;) {
        bool reading;
        {
          std::lock_guard lock(svc->mu);
          reading = svc->reading && !svc->stopped;
          if (svc->stopped) co_return;
        }
        if (reading) break;
        net::steady_timer t(ws.get_executor(), std::chrono::milliseconds(5));
        co_await t.async_wait(net::use_awaitable);
      }
      ErrorCode ec;
      // Emptied before each read so that data holds only this message.
      buf.consume(buf.size());
      co_await ws.async_read(buf, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        // Only a clean close frame records its code; any other error just ends the loop.
        if (ec == websocket::error::closed) {
          std::lock_guard lock(svc->mu);
          svc->closeCodes.push_back(ws.reason().code);
        }
        break;
      }
      const auto data = buf.data();
      std::function<void(const WSConnection&, bool, std::string)> raw;
      {
        std::lock_guard lock(svc->mu);
        raw = svc->raw;
      }
      if (raw) {
        raw(conn, ws.got_binary(), std::string(static_cast<const char*>(data.data()), data.size()));
        continue;
      }
      // Text frames and binary frames that fail to parse are ignored.
      if (!ws.got_binary()) continue;
      signalservice::WebSocketMessage m;
      if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) continue;
      if (m.type() == signalservice::WebSocketMessage::REQUEST && m.has_request()) {
        {
          std::lock_guard lock(svc->mu);
          svc->wsSeen.push_back(m.request());
        }
        // Logged before the handler runs, so wsRequests() includes requests whose reply is still
        // being computed.
        svc->runHandler(shared_from_this(), m.request());
      } else if (m.type() == signalservice::WebSocketMessage::RESPONSE && m.has_response()) {
        // A response with an unknown id is dropped.
        auto it = pending.find(m.response().id());
        if (it != pending.end()) {
          auto answer = std::move(it->second);
          pending.erase(it);
          answer(m.response());
        }
      }
    }
    open = false;
    // Every push still unanswered is completed with nullopt, so whoever waits on it is not left
    // hanging.
    auto unanswered = std::move(pending);
    pending.clear();
    for (auto& [id, answer] : unanswered) answer(std::nullopt);
  }

  // Frames a request of the service; runs on the strand.
  void pushRequest(const std::string& verb, const std::string& path, const std::optional<std::string>& body,
                   const std::vector<std::string>& headers, PushAnswer answer) {
    // A closed session answers at once with nullopt and sends nothing.
    if (!open) {
      answer(std::nullopt);
      return;
    }
    signalservice::WebSocketMessage m;
    m.set_type(signalservice::WebSocketMessage::REQUEST);
    auto* r = m.mutable_request();
    const uint64_t id = nextId++;
    r->set_id(id);
    r->set_verb(verb);
    r->set_path(path);
    if (body) r->set_body(*body);
    for (const auto& h : headers) r->add_headers(h);
    // The answer is registered before the frame is queued, and responses are handled on the same
    // strand, so a response never finds its id missing.
    pending[id] = std::move(answer);
    queue.emplace_back(true, std::make_shared<std::string>(m.SerializeAsString()));
    writeNext();
  }
};

std::shared_ptr<WsSession> FakeService::Impl::find(uint64_t id) {
  std::lock_guard lock(mu);
  for (const auto& w : sessions) {
    // Linear scan over live sessions; an expired entry or an unknown id gives nullptr.
    if (auto s = w.lock(); s && s->conn.id == id) return s;
  }
  return nullptr;
}

std::shared_ptr<WsSession> FakeService::Impl::newest() {
  std::lock_guard lock(mu);
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    // Walks from the most recently accepted session; with pushToAuthenticated it returns the
    // latest one whose upgrade had an Authorization header.
    if (auto s = it->lock(); s && (!pushToAuthenticated || s->authenticated)) return s;
  }
  return nullptr;
}

// Runs each request's handler on a new thread so a slow handler never stalls the session's strand.
// Threads already marked done are moved out and joined after the lock is released, so
// handlerThreads does not keep growing and no join holds mu.
void FakeService::Impl::runHandler(std::shared_ptr<WsSession> s, WSRequest req) {
  std::function<WSReply(const WSRequest&)> handler;
  std::function<std::optional<WSReply>(const WSRequest&, const WSConnection&)> route;
  {
    std::lock_guard lock(mu);
    auto it = ws.find({req.verb(), req.path()});
    if (it != ws.end()) handler = it->second;
    route = router;
  }
  std::vector<HandlerThread> finished;
  std::unique_lock lock(mu);
  // After stop() no thread is started, and the request gets no reply.
  if (stopped) return;
  for (auto it = handlerThreads.begin(); it != handlerThreads.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = handlerThreads.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([s, req = std::move(req), handler, route, done] {
    // Sets the done flag on every way out of the thread, including the noAnswer return, so the
    // thread can be reaped.
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true); }
    } mark{*done};
    std::optional<WSReply> answer;
    // An exact handler wins over the router; with neither, or a router that returns nullopt, the
    // reply is 404 Not Found.
    if (handler) {
      answer = handler(req);
    } else if (route) {
      answer = route(req, s->conn);
    }
    WSReply reply;
    if (answer) {
      reply = std::move(*answer);
    } else {
      reply.status = 404;
      reply.message = "Not Found";
    }
    if (reply.noAnswer) return;
    signalservice::WebSocketMessage m;
    m.set_type(signalservice::WebSocketMessage::RESPONSE);
    auto* r = m.mutable_response();
    r->set_id(req.id());
    r->set_status(reply.status);
    r->set_message(reply.message);
    for (const auto& h : reply.headers) r->add_headers(h);
    if (reply.body) r->set_body(*reply.body);
    // sendFrame posts to the strand, so this thread never touches the stream.
    s->sendFrame(m);
  });
  handlerThreads.push_back(HandlerThread{std::move(t), std::move(done)});
  lock.unlock();
  for (auto& f : finished) f.thread.join();
}

namespace {

// Splits the target at the first '?': "/v1/x?a=1" gives path "/v1/x" and query "a=1"; with no '?',
// the query keeps its default.
HTTPRequestInfo toInfo(const http::request<http::string_body>& req) {
  HTTPRequestInfo info;
  info.method = std::string(req.method_string());
  info.target = std::string(req.target());
  const auto q = info.target.find('?');
  info.path = info.target.substr(0, q);
  if (q != std::string::npos) info.query = info.target.substr(q + 1);
  for (const auto& f : req) info.headers.add(std::string(f.name_string()), std::string(f.value()));
  info.body = req.body();
  info.upgrade = websocket::is_upgrade(req);
  return info;
}

http::response<http::string_body> toResponse(const HTTPReply& reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  for (const auto& [k, v] : reply.headers.entries()) res.insert(k, v);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  // Sets Content-Length from the body.
  res.prepare_payload();
  return res;
}

// Serves one TCP connection on its strand: a TLS handshake, then HTTP requests one after another
// until one upgrades to websocket, fails, or does not ask for keep-alive.
net::awaitable<void> serve(FakeService::Impl* svc, tcp::socket socket) {
  // Counts this coroutine in openTcp for its whole life, a failed handshake included; stop() waits
  // for the count to reach zero.
  struct Count {
    FakeService::Impl* svc;
    explicit Count(FakeService::Impl* s) : svc(s) {
      std::lock_guard lock(svc->mu);
      ++svc->openTcp;
    }
    ~Count() {
      std::lock_guard lock(svc->mu);
      --svc->openTcp;
      svc->cv.notify_all();
    }
  } count(svc);

  TlsStream stream(std::move(socket), svc->sslctx);
  ErrorCode ec;
  co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1ULL << 30);  // attachment uploads
    co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    HTTPRequestInfo info = toInfo(req);
    {
      std::lock_guard lock(svc->mu);
      svc->httpSeen.push_back(info);
    }
    if (info.upgrade) {
      std::function<UpgradeDecision(const HTTPRequestInfo&)> decide;
      {
        std::lock_guard lock(svc->mu);
        decide = svc->upgrade;
      }
      UpgradeDecision decision;
      // With no callback set, a default UpgradeDecision is used.
      if (decide) decision = decide(info);
      const HTTPReply& reply = decision.reply;
      // Any status other than 101 refuses the upgrade: the reply is sent, and the connection ends.
      if (reply.status != 101) {
        auto res = toResponse(reply, req.version(), false);
        co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
        co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
        co_return;
      }
      auto session = std::make_shared<WsSession>(svc, std::move(stream));
      // Records only whether the header is present, not its value.
      session->authenticated = info.headers.has("Authorization");
      session->conn.tag = decision.tag;
      {
        std::lock_guard lock(svc->mu);
        // The id is set before the session is listed, so conn is complete whenever others can see
        // it.
        session->conn.id = svc->nextConnection++;
      }
      // The headers of the 101 reply are added to the handshake response through the decorator.
      session->ws.set_option(websocket::stream_base::decorator([headers = reply.headers](websocket::response_type& res) {
        for (const auto& [k, v] : headers.entries()) res.insert(k, v);
      }));
      session->ws.read_message_max(64 << 20);
      // The upgrade request already read is passed in, so the handshake reads nothing more.
      co_await session->ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      bool drop;
      {
        std::lock_guard lock(svc->mu);
        ++svc->accepted;
        svc->sessions.push_back(session);
        // The session is counted and listed even when it is about to be dropped, so awaitAccepted
        // sees it.
        drop = svc->dropOnAccept;
        svc->cv.notify_all();
      }
      if (drop) {
        beast::get_lowest_layer(session->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(session->ws).close();
      } else {
        svc->observe(session->conn, true);
        // observe(true) and observe(false) bracket run(), so each session that opened reports its
        // end once run returns.
        co_await session->run();
        svc->observe(session->conn, false);
      }
      {
        std::lock_guard lock(svc->mu);
        // Removes this session along with any expired entries.
        svc->sessions.remove_if([&](const std::weak_ptr<WsSession>& w) {
          auto s = w.lock();
          return !s || s == session;
        });
        svc->cv.notify_all();
      }
      // The websocket now owns the stream, so the connection ends with the session.
      co_return;
    }

    HTTPReply reply{404, {}, "not found"};
    std::function<HTTPReply(const HTTPRequestInfo&)> handler;
    {
      std::lock_guard lock(svc->mu);
      auto it = svc->http.find({info.method, info.path});
      if (it != svc->http.end()) handler = it->second;
      // Reverse order: a longer prefix comes after the shorter ones it extends.
      for (auto p = svc->httpPrefixes.rbegin(); !handler && p != svc->httpPrefixes.rend(); ++p) {
        if (p->first.first == info.method && info.path.starts_with(p->first.second)) handler = p->second;
      }
      // Files are a last resort, used only for GET.
      if (!handler && info.method == "GET") {
        auto f = svc->files.find(info.path);
        if (f != svc->files.end()) {
          reply = HTTPReply{200, {}, f->second};
          reply.headers.add("Content-Type", "application/octet-stream");
        }
      }
    }
    // The handler runs outside the lock.
    if (handler) reply = handler(info);
    // Serializes the whole response but sends only the head and the first cutAfter body bytes,
    // then closes without a TLS shutdown. A 100-byte body with cutAfter 10 sends the head and 10
    // bytes; a cutAfter beyond the body sends it all.
    if (reply.cutAfter) {
      auto res = toResponse(reply, req.version(), false);
      std::ostringstream whole;
      whole << res;
      std::string raw = whole.str();
      // The body comes last in the serialized form, so the head length is the total length minus
      // the body length.
      const size_t headLength = raw.size() - res.body().size();
      raw.resize(headLength + std::min(*reply.cutAfter, res.body().size()));
      co_await net::async_write(stream, net::buffer(raw), net::redirect_error(net::use_awaitable, ec));
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(stream).socket().close(ec);
      co_return;
    }
    auto res = toResponse(reply, req.version(), req.keep_alive());
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    // A write error or a request without keep-alive ends the loop with a TLS shutdown.
    if (ec || !req.keep_alive()) break;
  }
  co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
}

net::awaitable<void> acceptLoop(FakeService::Impl* svc) {
  for (;;) {
    ErrorCode ec;
    // Each connection runs on a strand of its own.
    auto strand = net::make_strand(svc->io);
    tcp::socket socket = co_await svc->acceptor.async_accept(strand, net::redirect_error(net::use_awaitable, ec));
    // Ends when accept fails, which stop() causes by closing the acceptor.
    if (ec) co_return;
    // The socket's executor is the new strand, so the whole connection is served on it.
    net::co_spawn(socket.get_executor(), serve(svc, std::move(socket)), net::detached);
  }
}

}  // namespace

FakeService::FakeService(const TestCertificate& cert, FakeServiceOptions opts) : impl_(std::make_shared<Impl>()) {
  auto& ctx = impl_->sslctx;
  impl_->pushToAuthenticated = opts.pushToAuthenticated;
  // By default only TLS 1.3 and later are allowed; tls12Only pins the version to exactly 1.2.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), opts.tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION);
  if (opts.tls12Only) SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.use_certificate_chain(net::buffer(cert.certPEM));
  ctx.use_private_key(net::buffer(cert.keyPEM), ssl::context::pem);

  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (opts.smallReceiveBuffer) impl_->acceptor.set_option(net::socket_base::receive_buffer_size(64 << 10));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  net::co_spawn(impl_->io, acceptLoop(impl_.get()), net::detached);
  // Two threads run the io_context; each connection's strand keeps that connection's handlers from
  // running at the same time.
  for (int i = 0; i < 2; ++i) {
    impl_->ioThreads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

FakeService::~FakeService() { stop(); }

uint16_t FakeService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeService::host() const { return "127.0.0.1:" + std::to_string(port()); }

// Only the first call does anything. Steps, in order: close the acceptor, abort every websocket,
// wait up to 5 s for all TCP connections to end, join the handler threads while I/O still runs,
// then stop the io_context and join its threads.
void FakeService::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // The acceptor is closed on the io_context so that it is not used from two threads at once.
  net::post(impl_->io, [impl = impl_.get()] {
    ErrorCode ec;
    impl->acceptor.close(ec);
  });
  dropConnections();
  {
    // Let the connections end by themselves before the I/O threads stop.
    std::unique_lock lock(impl_->mu);
    // Connections still open after 5 seconds are abandoned when io.stop() runs.
    impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->openTcp == 0; });
  }
  std::vector<Impl::HandlerThread> handlers;
  {
    std::lock_guard lock(impl_->mu);
    // runHandler starts no thread once stopped is set, so this list cannot grow after the swap.
    handlers.swap(impl_->handlerThreads);
  }
  for (auto& h : handlers) h.thread.join();
  impl_->io.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->ioThreads.clear();
}

void FakeService::handleHTTP(std::string method, std::string path,
                             std::function<HTTPReply(const HTTPRequestInfo&)> handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces any handler for the same method and path.
  impl_->http[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeService::handleHTTPPrefix(std::string method, std::string prefix,
                                   std::function<HTTPReply(const HTTPRequestInfo&)> handler) {
  std::lock_guard lock(impl_->mu);
  // Prefixes are tried in reverse key order, so for the same method "/v1/a" is tried before "/v1".
  impl_->httpPrefixes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void FakeService::putFile(std::string path, std::string content) {
  std::lock_guard lock(impl_->mu);
  impl_->files[std::move(path)] = std::move(content);
}

void FakeService::onUpgrade(std::function<HTTPReply(const HTTPRequestInfo&)> decide) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade = [decide = std::move(decide)](const HTTPRequestInfo& info) {
    // The reply comes with an empty tag.
    return UpgradeDecision{decide(info), {}};
  };
}

void FakeService::onUpgradeTagged(std::function<UpgradeDecision(const HTTPRequestInfo&)> decide) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade = std::move(decide);
}

void FakeService::routeWS(std::function<std::optional<WSReply>(const WSRequest&, const WSConnection&)> router) {
  std::lock_guard lock(impl_->mu);
  impl_->router = std::move(router);
}

void FakeService::onConnection(std::function<void(const WSConnection&, bool open)> observer) {
  std::lock_guard lock(impl_->mu);
  // Called on an I/O thread: with true once a session opens and with false after it ends; sessions
  // dropped on accept are not reported.
  impl_->observer = std::move(observer);
}

void FakeService::pushTo(uint64_t connection, const std::string& verb, const std::string& path,
                         std::optional<std::string> body, std::vector<std::string> headers, PushAnswer onAnswer) {
  // An unknown or ended connection is answered with nullopt at once, on the calling thread;
  // otherwise the answer comes later, on the session's strand.
  auto s = impl_->find(connection);
  if (!s) {
    onAnswer(std::nullopt);
    return;
  }
  net::post(s->executor(), [s, verb, path, body = std::move(body), headers = std::move(headers),
                            onAnswer = std::move(onAnswer)]() mutable {
    s->pushRequest(verb, path, body, headers, std::move(onAnswer));
  });
}

void FakeService::dropConnection(uint64_t connection) {
  if (auto s = impl_->find(connection)) s->abort();
}

void FakeService::closeConnection(uint64_t connection, int code, std::string reason) {
  if (auto s = impl_->find(connection)) s->closeWith(code, std::move(reason));
}

std::vector<WSConnection> FakeService::connections() const {
  std::lock_guard lock(impl_->mu);
  std::vector<WSConnection> out;
  for (const auto& w : impl_->sessions) {
    // Only live sessions, in accept order.
    if (auto s = w.lock()) out.push_back(s->conn);
  }
  return out;
}

void FakeService::handleWS(std::string verb, std::string path, std::function<WSReply(const WSRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->ws[{std::move(verb), std::move(path)}] = std::move(handler);
}

size_t FakeService::acceptedConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

size_t FakeService::openConnections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& w : impl_->sessions) n += w.expired() ? 0 : 1;
  return n;
}

bool FakeService::awaitAccepted(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // Woken by the notify in serve; returns false if n accepts have not happened within limit.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted >= n; });
}

bool FakeService::awaitOpen(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // Counts live sessions each time it is woken; returns false if n are not open within limit.
  return impl_->cv.wait_for(lock, limit, [&] {
    size_t open = 0;
    for (const auto& w : impl_->sessions) open += w.expired() ? 0 : 1;
    return open >= n;
  });
}

Result<ChannelPtr<WSResponse>> FakeService::pushAsync(const std::string& verb, const std::string& path,
                                                      std::optional<std::string> body,
                                                      std::vector<std::string> headers) {
  // Targets the newest session. The channel of capacity 1 gets the response if one comes and is
  // closed in any case, so a receiver sees the channel end when the session ends without an
  // answer.
  auto s = impl_->newest();
  if (!s) return std::unexpected(newError("no open websocket connection"));
  auto ch = makeChannel<WSResponse>(1);
  net::post(s->executor(), [s, ch, verb, path, body = std::move(body), headers = std::move(headers)] {
    s->pushRequest(verb, path, body, headers, [ch](std::optional<WSResponse> answer) {
      if (answer) ch->trySend(std::move(*answer));
      ch->close();
    });
  });
  return ch;
}

Result<WSResponse> FakeService::push(const std::string& verb, const std::string& path,
                                     std::optional<std::string> body, std::chrono::milliseconds limit) {
  auto ch = pushAsync(verb, path, std::move(body));
  if (!ch) return std::unexpected(ch.error());
  // The result on timeout or on a closed channel is whatever receiveFor gives.
  return (*ch)->receiveFor(Context::background(), limit);
}

Error FakeService::sendRaw(bool binary, std::string data) {
  auto s = impl_->newest();
  if (!s) return newError("no open websocket connection");
  // Queues the bytes as one frame, binary or text, with no protobuf framing.
  s->send(binary, std::move(data));
  return {};
}

void FakeService::onRawMessage(std::function<void(const WSConnection&, bool binary, std::string data)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->raw = std::move(handler);
}

void FakeService::sendRawTo(uint64_t connection, bool binary, std::string data) {
  if (auto s = impl_->find(connection)) s->send(binary, std::move(data));
}

Error FakeService::sendFrame(const signalservice::WebSocketMessage& msg) {
  auto s = impl_->newest();
  if (!s) return newError("no open websocket connection");
  s->sendFrame(msg);
  return {};
}

void FakeService::dropConnections() {
  // Sessions are collected under the lock and aborted after it, since abort only posts to each
  // strand.
  std::vector<std::shared_ptr<WsSession>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->sessions) {
      if (auto s = w.lock()) all.push_back(s);
    }
  }
  for (auto& s : all) s->abort();
}

void FakeService::closeConnections(int code, std::string reason) {
  std::vector<std::shared_ptr<WsSession>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->sessions) {
      if (auto s = w.lock()) all.push_back(s);
    }
  }
  for (auto& s : all) s->closeWith(code, reason);
}

void FakeService::setDropOnAccept(bool on) {
  std::lock_guard lock(impl_->mu);
  // Applies to upgrades accepted after the call.
  impl_->dropOnAccept = on;
}

void FakeService::setReading(bool on) {
  std::lock_guard lock(impl_->mu);
  // Takes effect before each session's next read; a read already waiting still completes.
  impl_->reading = on;
}

// FIONREAD gives the bytes waiting in the kernel receive buffer of the newest session, still
// TLS-encrypted. With setReading(false) this shows how much the client sent that the service has
// not read.
size_t FakeService::unreadBytes() const {
  auto s = impl_->newest();
  if (!s) return 0;
  int n = 0;
  // The descriptor is set once, when the connection was accepted.
  if (::ioctl(beast::get_lowest_layer(s->ws).socket().native_handle(), FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

std::vector<HTTPRequestInfo> FakeService::httpRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->httpSeen;
}

std::vector<WSRequest> FakeService::wsRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wsSeen;
}

std::vector<int> FakeService::closeCodesReceived() const {
  std::lock_guard lock(impl_->mu);
  // Codes of clean close frames from clients, in arrival order.
  return impl_->closeCodes;
}

}  // namespace brimsel::fakeservice
