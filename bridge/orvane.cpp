// The bridge object's construction and the ends of its life cycle. For now the bridge has no
// Signal client: start reports "unpaired" and shutdown closes the database.
#include "bridge/orvane.h"

#include "bridge/emit.h"

namespace brimsel::bridge {

std::shared_ptr<Orvane> newOrvane(const Context& ctx) {
  auto o = std::make_shared<Orvane>();
  o->ctx = ctx;
  return o;
}

void Orvane::start() { emit("state", {{"state", "unpaired"}}); }

void Orvane::shutdown() {
  // Tasks still running keep their connection until they give it back; later calls fail.
  if (db) db->close();
}

}  // namespace brimsel::bridge
