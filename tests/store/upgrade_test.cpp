#include <gtest/gtest.h>

#include <filesystem>

#include "talvex/store/container.h"

namespace talvex::store {
namespace {

TEST(StoreUpgrade, NewDatabaseGetsVersionTable) {
  auto dir = std::filesystem::temp_directory_path() / ("talvex-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    brimsel::sql::Options o;
    o.path = (dir / "s.db").string();
    auto db = brimsel::sql::Database::open(o).value();
    auto c = NewStore(db, brimsel::Logger());
    brimsel::Context ctx;
    ASSERT_FALSE(c->Upgrade(ctx));
    ASSERT_FALSE(db->queryRow(ctx, "SELECT count(*) FROM talvex_version", [](const auto&) {
      return brimsel::Error();
    }));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvex::store
