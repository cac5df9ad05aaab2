#include "base/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "base/task.h"

namespace brimsel::sql {
namespace {

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("brimsel-sql-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Options o;
    o.path = (dir_ / "t.db").string();
    db_ = Database::open(o).value();
    ASSERT_FALSE(db_->execScript(ctx_, "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB, n INTEGER);"));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  int64_t count() {
    int64_t n = -1;
    EXPECT_FALSE(db_->queryRow(ctx_, "SELECT count(*) FROM t", [&](const Row& r) {
      n = r.int64(0);
      return Error();
    }));
    return n;
  }

  std::filesystem::path dir_;
  Context ctx_;
  DatabasePtr db_;
};

TEST_F(SqlTest, ConnectionOptionsAreSet) {
  std::string mode;
  int64_t fk = 0, timeout = 0;
  ASSERT_FALSE(db_->queryRow(ctx_, "PRAGMA journal_mode", [&](const Row& r) {
    mode = r.text(0);
    return Error();
  }));
  ASSERT_FALSE(db_->queryRow(ctx_, "PRAGMA foreign_keys", [&](const Row& r) {
    fk = r.int64(0);
    return Error();
  }));
  ASSERT_FALSE(db_->queryRow(ctx_, "PRAGMA busy_timeout", [&](const Row& r) {
    timeout = r.int64(0);
    return Error();
  }));
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(timeout, 15000);
}

TEST_F(SqlTest, EmptyBlobStaysEmptyNotNull) {
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?)", "e", Bytes{}).has_value());
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?)", "n", std::optional<Bytes>()).has_value());
  std::map<std::string, std::optional<Bytes>> got;
  ASSERT_FALSE(db_->query(ctx_, "SELECT k, v FROM t", [&](const Row& r) {
    got[r.text(0)] = r.optBlob(1);
    return Error();
  }));
  ASSERT_TRUE(got["e"].has_value());
  EXPECT_TRUE(got["e"]->empty());
  EXPECT_FALSE(got["n"].has_value());
}

TEST_F(SqlTest, ParametersAreNeverSqlText) {
  const std::string nasty = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO t (k) VALUES (?)", nasty).has_value());
  std::string k;
  ASSERT_FALSE(db_->queryRow(ctx_, "SELECT k FROM t", [&](const Row& r) {
    k = r.text(0);
    return Error();
  }));
  EXPECT_EQ(k, nasty);
  EXPECT_TRUE(db_->exec(ctx_, "INSERT INTO t (k) VALUES (?)").error().message().find("parameters") !=
              std::string::npos);
}

TEST_F(SqlTest, QueryRowWithoutRowsIsErrNoRows) {
  auto err = db_->queryRow(ctx_, "SELECT k FROM t WHERE k = ?", [](const Row&) { return Error(); }, "none");
  EXPECT_TRUE(is(err, ErrNoRows));
}

TEST_F(SqlTest, TransactionRollsBackEverythingOnErrorAndSkipsHooks) {
  bool hookRan = false;
  auto err = db_->transaction(ctx_, [&](const Context& tx) -> Error {
    TRY_ERR(db_->exec(tx, "INSERT INTO t (k) VALUES ('a')"));
    // A nested transaction joins the outer one.
    TRY_ERR(db_->transaction(tx, [&](const Context& inner) -> Error {
      TRY_ERR(db_->exec(inner, "INSERT INTO t (k) VALUES ('b')"));
      db_->afterCommit(inner, [&] { hookRan = true; });
      return {};
    }));
    EXPECT_TRUE(db_->inTransaction(tx));
    return newError("changed my mind");
  });
  EXPECT_EQ(err.message(), "changed my mind");
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(hookRan);
}

TEST_F(SqlTest, CommitRunsHooksAfterwards) {
  int64_t seenInHook = -1;
  ASSERT_FALSE(db_->transaction(ctx_, [&](const Context& tx) -> Error {
    TRY_ERR(db_->exec(tx, "INSERT INTO t (k) VALUES ('a')"));
    db_->afterCommit(tx, [&] { seenInHook = count(); });
    return {};
  }));
  EXPECT_EQ(seenInHook, 1);
  bool direct = false;
  db_->afterCommit(ctx_, [&] { direct = true; });
  EXPECT_TRUE(direct) << "without a transaction the hook runs at once";
}

TEST_F(SqlTest, ContextKeptPastItsTransactionUsesAFreshConnection) {
  Context kept;
  ASSERT_FALSE(db_->transaction(ctx_, [&](const Context& tx) -> Error {
    kept = tx;
    return {};
  }));
  EXPECT_FALSE(db_->inTransaction(kept));
  ASSERT_TRUE(db_->exec(kept, "INSERT INTO t (k) VALUES ('late')").has_value());
  bool ran = false;
  db_->afterCommit(kept, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(count(), 1);
}

TEST_F(SqlTest, ConcurrentWritersAreSerialisedWithoutLockErrors) {
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  TaskGroup g;
  for (int t = 0; t < kThreads; ++t) {
    g.spawn("writer", [&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto err = db_->transaction(ctx_, [&](const Context& tx) -> Error {
          int64_t n = 0;
          TRY_ERR(db_->queryRow(tx, "SELECT count(*) FROM t", [&](const Row& r) {
            n = r.int64(0);
            return Error();
          }));
          TRY_ERR(db_->exec(tx, "INSERT INTO t (k, n) VALUES (?, ?)", fmt::format("{}-{}", t, i), n));
          return {};
        });
        if (err) {
          ADD_FAILURE() << err.message();
          ++failures;
        }
      }
    });
  }
  g.wait();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(), kThreads * kEach);
  // Each transaction saw every earlier one: the counts are 0..N-1 exactly once.
  int64_t distinct = 0;
  ASSERT_FALSE(db_->queryRow(ctx_, "SELECT count(DISTINCT n) FROM t", [&](const Row& r) {
    distinct = r.int64(0);
    return Error();
  }));
  EXPECT_EQ(distinct, kThreads * kEach);
}

TEST_F(SqlTest, CancelledContextFailsFast) {
  auto [ctx, cancel] = Context().withCancel();
  cancel();
  EXPECT_TRUE(is(db_->exec(ctx, "INSERT INTO t (k) VALUES ('x')").error(), ErrCanceled));
  EXPECT_EQ(count(), 0);
}

TEST_F(SqlTest, InitializersRegisterFunctions) {
  Options o;
  o.path = (dir_ / "f.db").string();
  o.initializers.push_back([](sqlite3* db) -> Error {
    auto twice = [](sqlite3_context* c, int, sqlite3_value** v) {
      sqlite3_result_int64(c, 2 * sqlite3_value_int64(v[0]));
    };
    if (sqlite3_create_function_v2(db, "twice", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, twice,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
      return newError("register twice");
    }
    return {};
  });
  auto db = Database::open(o).value();
  int64_t v = 0;
  ASSERT_FALSE(db->queryRow(ctx_, "SELECT twice(?)", [&](const Row& r) {
    v = r.int64(0);
    return Error();
  }, 21));
  EXPECT_EQ(v, 42);
}

TEST(SqlOpen, UnopenablePathIsAnError) {
  Options o;
  o.path = "/nonexistent-dir-brimsel/x.db";
  auto r = Database::open(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(as<SqliteError>(r.error()), nullptr);
}

}  // namespace
}  // namespace brimsel::sql
