// A client in a process of its own, for the tests that kill it: it runs the stored device of the
// database given as first argument (its ACI as second argument) against the service that the
// BRIMSEL_SIGNAL_* variables name, prints "connected" once both sockets are up and "event <body>"
// for each chat message, and never answers a chat message: its handler holds it until the process
// is killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/sql.h"
#include "talvex/client.h"
#include "talvex/protobuf/schemas.h"
#include "talvex/store/container.h"

namespace {

void say(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATABASE ACI\n", argv[0]);
    return 2;
  }
  signalpb::RegisterSchemas();
  const brimsel::Logger log = brimsel::Logger::console(brimsel::LogLevel::Debug);
  const brimsel::Context ctx = brimsel::Context::background().withLogger(log);
  brimsel::sql::Options o;
  o.path = argv[1];
  auto db = brimsel::sql::Database::open(o);
  if (!db) return say("error " + db.error().message()), 1;
  auto container = talvex::store::NewStore(*db, log);
  auto aci = sardeq::UUID::Parse(argv[2]);
  if (!aci) return say("error " + aci.error().message()), 1;
  auto device = container->DeviceByACI(ctx, *aci);
  if (!device || !*device) return say("error no device"), 1;
  auto client = talvex::NewClient(*device, [](const talvex::events::SignalEvent& e) {
    if (const auto* chat = std::get_if<talvex::events::ChatEvent>(&e)) {
      const auto* dm = signalpb::DataMessageOf(chat->Event);
      say("event " + (dm ? dm->body() : std::string()));
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return true;
  }, log);
  auto statuses = client->StartReceiveLoops(ctx);
  if (!statuses) return say("error " + statuses.error().message()), 1;
  for (;;) {
    auto s = (*statuses)->receive(ctx);
    if (!s) return 1;
    if (s->Event == talvex::events::SignalConnectionEvent::Connected) say("connected");
  }
}
