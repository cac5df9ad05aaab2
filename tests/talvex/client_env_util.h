// Shared set-up of the client tests on the fake service: the transport tests' environment (a test
// CA, a fake service on 127.0.0.1, a logger that keeps its lines) with a transport that trusts
// only that CA and a client store in a temporary database.
#pragma once

#include <memory>
#include <string>

#include "../store/testutil.h"
#include "../web/fixture.h"
#include "sardeq/uuid.h"
#include "talvex/store/container.h"
#include "talvex/web/transport.h"

namespace clienttest {

using namespace std::chrono_literals;
using brimsel::Context;
using brimsel::fakeservice::FakeService;
using talvex::store::testing::TempDB;
using webtest::fastLimits;

struct Env : webtest::Env {
  Env();
  std::shared_ptr<talvex::web::Transport> clientTransport = transport();
  TempDB tmp;
  std::shared_ptr<talvex::store::Container> container;

  // Whether any log line holds the text.
  bool logged(std::string_view needle) const { return sink->contains(needle); }
  std::string allLog() const;
};

// Stores a linked device with fresh identity key pairs (a PNI one unless pni is nil) and loads it.
talvex::store::DevicePtr storeDevice(Env& env, const sardeq::UUID& aci, const sardeq::UUID& pni);

}  // namespace clienttest
