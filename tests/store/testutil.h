// Temporary databases and small helpers for the store's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sql.h"
#include "sardeq/uuid.h"

namespace talvex::store::testing {

// A database file in a fresh temporary directory, removed with the object.
class TempDB {
 public:
  TempDB() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("talvex-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    brimsel::sql::Options o;
    o.path = (dir_ / "signal.db").string();
    db_ = brimsel::sql::Database::open(o).value();
  }
  ~TempDB() {
    db_->close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  const brimsel::sql::DatabasePtr& db() const { return db_; }

 private:
  std::filesystem::path dir_;
  brimsel::sql::DatabasePtr db_;
};

// A fixed UUID of a test, from its text.
inline sardeq::UUID uuid(std::string_view s) { return sardeq::UUID::Parse(s).value(); }

inline void Exec(const brimsel::sql::DatabasePtr& db, std::string_view script) {
  auto err = db->execScript(brimsel::Context(), script);
  ASSERT_FALSE(err) << err.message() << "\n" << script;
}

inline int64_t Int(const brimsel::sql::DatabasePtr& db, std::string_view query) {
  int64_t v = -1;
  auto err = db->queryRow(brimsel::Context(), query, [&](const brimsel::sql::Row& r) {
    v = r.int64(0);
    return brimsel::Error();
  });
  EXPECT_FALSE(err) << err.message() << ": " << query;
  return v;
}

// Every row of a query, each as its columns' text joined by '|' (NULL as "NULL", blobs as hex).
std::vector<std::string> Rows(const brimsel::sql::DatabasePtr& db, std::string_view query);

}  // namespace talvex::store::testing
