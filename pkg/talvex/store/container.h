// The client store's entry point: the linked devices stored in talvex_device and the schema
// upgrade of the store's tables.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sql.h"

namespace talvex::store {

class Container : public std::enable_shared_from_this<Container> {
 public:
  Container(brimsel::sql::DatabasePtr db, brimsel::Logger log);

  // Brings the store's tables up to the current schema version.
  brimsel::Error Upgrade(const brimsel::Context& ctx);

  const brimsel::sql::DatabasePtr& db() const { return db_; }
  const brimsel::Logger& log() const { return log_; }

 private:
  brimsel::sql::DatabasePtr db_;
  brimsel::Logger log_;
};

// Builds the store over the shared database; the store logs through log. No database access yet.
std::shared_ptr<Container> NewStore(brimsel::sql::DatabasePtr db, brimsel::Logger log);

}  // namespace talvex::store
