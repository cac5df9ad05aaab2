// Shared set-up of the client tests: a test CA, a fake service on 127.0.0.1 with a transport
// that trusts only that CA, a client store in a temporary database, and a logger that keeps its
// lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/sql.h"
#include "fake_service.h"
#include "sardeq/uuid.h"
#include "talvex/store/container.h"
#include "talvex/web/transport.h"

namespace clienttest {

using namespace std::chrono_literals;
using brimsel::Context;
using brimsel::fakeservice::FakeService;
using brimsel::fakeservice::TestCA;
using brimsel::fakeservice::TestCertificate;

// Durations of a few milliseconds, so that the transport's timers run quickly in real time.
talvex::web::Limits fastLimits();

// A database file in a fresh temporary directory, removed with the object.
class TempDB {
 public:
  TempDB();
  ~TempDB();
  const brimsel::sql::DatabasePtr& db() const { return db_; }

 private:
  std::filesystem::path dir_;
  brimsel::sql::DatabasePtr db_;
};

struct Env {
  Env();
  TestCA ca;
  TestCertificate cert = ca.issueServer();
  std::unique_ptr<FakeService> svc = std::make_unique<FakeService>(cert);
  std::shared_ptr<brimsel::MemoryLogSink> sink = std::make_shared<brimsel::MemoryLogSink>();
  brimsel::Logger log{sink, brimsel::LogLevel::Trace};
  Context ctx = Context::background().withLogger(log);
  std::shared_ptr<talvex::web::Transport> transport;
  TempDB tmp;
  std::shared_ptr<talvex::store::Container> container;

  // Whether any log line holds the text.
  bool logged(std::string_view needle) const { return sink->contains(needle); }
  std::string allLog() const;
};

// Stores a linked device with fresh identity key pairs (a PNI one unless pni is nil) and loads it.
talvex::store::DevicePtr storeDevice(Env& env, const sardeq::UUID& aci, const sardeq::UUID& pni);

}  // namespace clienttest
