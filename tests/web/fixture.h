// Shared set-up of the transport tests: a test CA, a fake service on 127.0.0.1, a transport that
// trusts only that CA, and a logger that keeps its lines.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/channel.h"

#include "base/context.h"
#include "base/log.h"
#include "fake_service.h"
#include "talvex/web/transport.h"

namespace webtest {

using namespace std::chrono_literals;
using brimsel::Context;
using brimsel::fakeservice::FakeService;
using brimsel::fakeservice::TestCA;
using brimsel::fakeservice::TestCertificate;
using talvex::web::Limits;
using talvex::web::ServiceSettings;
using talvex::web::Transport;

// Durations of a few milliseconds, so that the loops' timers run quickly in real time.
inline Limits fastLimits() {
  Limits l;
  l.pingInterval = 20ms;
  l.pingTimeout = 2s;  // generous: slow runs (sanitizers) must not lose pings
  l.backoffStart = 10ms;
  l.backoffStep = 5ms;
  l.backoffMax = 60ms;
  l.reconnectWait = 10ms;
  l.longConnection = 60s;
  l.statusOfferTimeout = 2s;
  l.closeTimeout = 200ms;
  l.dialTimeout = 5s;
  return l;
}

struct Env {
  TestCA ca;
  TestCertificate cert = ca.issueServer();
  std::unique_ptr<FakeService> svc = std::make_unique<FakeService>(cert);
  std::shared_ptr<brimsel::MemoryLogSink> sink = std::make_shared<brimsel::MemoryLogSink>();
  brimsel::Logger log{sink, brimsel::LogLevel::Trace};
  Context ctx = Context::background().withLogger(log);

  ServiceSettings settings() const {
    ServiceSettings s;
    s.chatHost = svc->host();
    s.storageHost = svc->host();
    s.cdnHosts = {svc->host(), svc->host(), svc->host(), svc->host()};
    s.grpcHost = svc->host();
    s.cdsiHost = svc->host();
    s.tlsRoots = {ca.rootDER()};
    return s;
  }

  std::shared_ptr<Transport> transport(Limits limits = fastLimits(),
                                       const std::function<void(ServiceSettings&)>& edit = nullptr) const {
    ServiceSettings s = settings();
    if (edit) edit(s);
    auto t = Transport::create(std::move(s), limits);
    if (!t) return nullptr;
    return *t;
  }

  size_t countLines(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : sink->lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

// Runs fn on a thread; done() waits (up to a generous limit) for its end.
struct Background {
  explicit Background(std::function<void()> fn)
      : thread([this, fn = std::move(fn)] {
          fn();
          ended.trySend(true);
        }) {}
  ~Background() { thread.join(); }
  bool done(std::chrono::milliseconds limit = 10s) { return ended.receiveFor(Context::background(), limit).has_value(); }

  brimsel::Channel<bool> ended{1};
  std::thread thread;
};

// A server on 127.0.0.1 that accepts TCP connections and never says a word: a TLS handshake with
// it never ends. release() closes every connection it holds.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 16);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
        accepted_.store(accepted_.load() + 1);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    acceptor_.join();
    ::close(fd_);
    release();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits (real time) until n connections were accepted.
  bool awaitAccepted(size_t n, std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (accepted_.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void release() {
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread acceptor_;
};

}  // namespace webtest
