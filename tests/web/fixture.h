// Shared set-up of the transport tests: a test CA, a fake service on 127.0.0.1, a transport that
// trusts only that CA, and a logger that keeps its lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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

}  // namespace webtest
