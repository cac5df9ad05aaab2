#include "talvex/store/container.h"

namespace talvex::store {

using brimsel::Context;
using brimsel::Error;

Container::Container(brimsel::sql::DatabasePtr db, brimsel::Logger log)
    : db_(std::move(db)), log_(std::move(log)) {}

std::shared_ptr<Container> NewStore(brimsel::sql::DatabasePtr db, brimsel::Logger log) {
  return std::make_shared<Container>(std::move(db), std::move(log));
}

Error Container::Upgrade(const Context& ctx) {
  return db_->execScript(
      ctx, "CREATE TABLE IF NOT EXISTS talvex_version (version INTEGER, compat INTEGER);");
}

}  // namespace talvex::store
