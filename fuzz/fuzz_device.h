// A linked device in a throw-away database and its client, shared by the fuzz targets that drive
// incoming envelopes and service answers. Nothing here reaches the network: the client has no
// socket, and the sends it would make are answered by a stub.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/sql.h"
#include "base/task.h"
#include "sardeq/identitykey.h"
#include "talvex/client.h"
#include "talvex/store/container.h"

namespace fuzzing {

// Ends the run loudly: a fuzz target whose set-up fails must not fuzz nothing in silence.
[[noreturn]] inline void fail(const std::string& what) {
  fprintf(stderr, "fuzz set-up failed: %s\n", what.c_str());
  std::abort();
}

template <class T>
T need(brimsel::Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// A fresh directory under the temporary directory, removed at exit.
inline std::string scratchDir(const char* name) {
  static std::string dir;
  dir = (std::filesystem::temp_directory_path() /
         (std::string("brimsel-fuzz-") + name + "-" + std::to_string(::getpid())))
            .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::atexit([] { std::filesystem::remove_all(dir); });
  return dir;
}

inline const talvex::types::UUID kOwnACI =
    talvex::types::UUID::Parse("11111111-1111-4111-8111-111111111111").value();
inline const talvex::types::UUID kOwnPNI =
    talvex::types::UUID::Parse("22222222-2222-4222-8222-222222222222").value();
inline const talvex::types::UUID kPeerACI =
    talvex::types::UUID::Parse("a1a1a1a1-0000-4000-8000-000000000001").value();

struct FuzzDevice {
  brimsel::Context ctx;
  brimsel::sql::DatabasePtr db;
  std::shared_ptr<talvex::store::Container> container;
  talvex::store::DevicePtr dev;
  talvex::ClientPtr client;
  size_t baseTasks = 0;  // tasks running once the device is set up

  explicit FuzzDevice(const char* name) {
    brimsel::sql::Options o;
    o.path = scratchDir(name) + "/signal.db";
    o.synchronous = "OFF";
    db = need(brimsel::sql::Database::open(o), "open database");
    container = talvex::store::NewStore(db, brimsel::Logger());
    if (auto err = container->Upgrade(ctx)) fail("upgrade: " + err.message());
    talvex::store::DeviceData d;
    d.ACI = kOwnACI;
    d.PNI = kOwnPNI;
    d.ACIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(
        need(sardeq::GenerateIdentityKeyPair(), "ACI identity"));
    d.PNIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(
        need(sardeq::GenerateIdentityKeyPair(), "PNI identity"));
    d.ACIRegistrationID = 4242;
    d.PNIRegistrationID = 4243;
    d.DeviceID = 2;
    d.Password = "pw";
    if (auto err = container->PutDevice(ctx, d)) fail("device: " + err.message());
    dev = need(container->DeviceByACI(ctx, kOwnACI), "device by ACI");
    client = talvex::NewClient(dev, [](const talvex::events::SignalEvent&) { return true; },
                               brimsel::Logger());
    client->Hooks.SendMessage = [](const brimsel::Context&, const talvex::types::ServiceID& to,
                                   const signalservice::Content&) {
      talvex::types::SendMessageResult r;
      r.WasSuccessful = true;
      r.SuccessfulSendResult.Recipient = to;
      return r;
    };
    baseTasks = brimsel::liveTasks();
  }

  // Waits, for a bounded while, for the tasks an input started (a retry request sent in the
  // background): none runs on into the next input, where it would read as a leak, or past the end
  // of the process.
  void settle() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (brimsel::liveTasks() > baseTasks && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
};

// Settles the device's tasks at the end of an input, whichever way it ends.
struct SettleAtEnd {
  const FuzzDevice& d;
  ~SettleAtEnd() { d.settle(); }
};

}  // namespace fuzzing
