/*
 * Wraps SQLite in a pool of connections to one file, with transactions carried in the Context.
 * lease() hands out a Lease that returns its Conn through giveBack when destroyed. connect() opens
 * connections on demand up to poolSize, and callers wait on the pool's condition variable while
 * all are busy. Each statement call first asks txConn for a transaction in the Context; otherwise
 * it leases a connection. runStatement prepares through the per-connection statement cache, binds,
 * steps, and interrupts SQLite when the context ends. transaction() puts a Tx in the Context,
 * commits or rolls back, and runs afterCommit hooks after a successful commit.
 */
#include "base/sql.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

namespace brimsel::sql {

// The connection's own message describes its last failure; without a connection, only the generic
// text for the code exists. A non-empty what becomes a prefix, e.g. "prepare: ...".
Error sqliteError(sqlite3* db, int code, std::string_view what) {
  std::string msg;
  if (db) {
    msg = sqlite3_errmsg(db);
  } else {
    msg = sqlite3_errstr(code);
  }
  if (!what.empty()) msg = fmt::format("{}: {}", what, msg);
  return Error::withPayload(std::move(msg), SqliteError{code});
}

// ---- Row ----

int Row::columns() const { return sqlite3_column_count(st_); }
bool Row::isNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
int64_t Row::int64(int i) const { return sqlite3_column_int64(st_, i); }
double Row::real(int i) const { return sqlite3_column_double(st_, i); }
std::string Row::text(int i) const {
  // The text is fetched before its length so that the length describes the converted text. A NULL
  // column gives an empty string here; optText tells NULL from empty.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  const int n = sqlite3_column_bytes(st_, i);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
Bytes Row::blob(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
  const int n = sqlite3_column_bytes(st_, i);
  return p ? Bytes(p, p + n) : Bytes();
}
// The NULL test comes first because int64 reads a NULL column as 0.
std::optional<int64_t> Row::optInt64(int i) const {
  if (isNull(i)) return std::nullopt;
  return int64(i);
}
std::optional<std::string> Row::optText(int i) const {
  if (isNull(i)) return std::nullopt;
  return text(i);
}
std::optional<Bytes> Row::optBlob(int i) const {
  if (isNull(i)) return std::nullopt;
  return blob(i);
}

// ---- connections and the pool ----

struct Database::Conn {
  sqlite3* db = nullptr;
  // Keyed by SQL text; std::less<> lets find() take a string_view without building a string.
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts;
  ~Conn() {
    // Statements are finalized first so that close_v2 can actually release the handle.
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }
  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    if (auto it = stmts.find(sql); it != stmts.end()) {
      // A cached statement is reset and unbound before reuse, so state from an earlier, abandoned
      // run cannot leak into this one.
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(db, rc, "prepare"));
    // Text holding only whitespace or comments prepares to a null statement.
    if (!st) return std::unexpected(newError("prepare: empty statement"));
    stmts.emplace(std::string(sql), st);
    return st;
  }
};

struct Database::Tx {
  Database* owner;
  Conn* conn;
  // Filled by afterCommit and run in order only after COMMIT succeeds; dropped on rollback.
  std::vector<std::function<void()>> hooks;
  // Cleared when the transaction ends: a context kept past that point (by a task, say) must not
  // reach a connection that went back to the pool.
  std::atomic<bool> active{true};
};

namespace {
const ContextKey<std::shared_ptr<Database::Tx>> kTxKey{"sql.tx"};
}

struct Database::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  // Counts connections that exist, whether idle or leased; lease() compares it with poolSize.
  int open = 0;
  bool closed = false;
};

class Database::Lease {
 public:
  Lease(Database* db, std::unique_ptr<Conn> c) : db_(db), c_(std::move(c)) {}
  Lease(Lease&&) = default;
  // A moved-from Lease has a null c_, so each connection goes back exactly once.
  ~Lease() {
    if (c_) db_->giveBack(std::move(c_));
  }
  Conn* get() const { return c_.get(); }

 private:
  Database* db_;
  std::unique_ptr<Conn> c_;
};

Database::Database(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

Database::~Database() { close(); }

Result<std::shared_ptr<Database>> Database::open(Options options) {
  std::shared_ptr<Database> db(new Database(std::move(options)));
  // Open one connection now so that a bad file fails here, not at first use.
  auto c = TRY(db->connect());
  // The probe connection becomes the first idle one and stays counted in open.
  db->giveBack(std::move(c));
  return db;
}

Result<std::unique_ptr<Database::Conn>> Database::connect() {
  auto c = std::make_unique<Conn>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(options_.path.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // open_v2 normally yields a handle even on failure, so errmsg has detail; the Conn destructor
    // closes it.
    auto err = sqliteError(c->db, rc, "open");
    return std::unexpected(err);
  }
  // Extended codes make SqliteError.code the extended result code.
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, static_cast<int>(options_.busyTimeout.count()));
  std::string pragmas;
  if (options_.wal) pragmas += "PRAGMA journal_mode=WAL;";
  pragmas += fmt::format("PRAGMA synchronous={};", options_.synchronous);
  pragmas += fmt::format("PRAGMA foreign_keys={};", options_.foreignKeys ? "ON" : "OFF");
  char* msg = nullptr;
  rc = sqlite3_exec(c->db, pragmas.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return std::unexpected(Error::withPayload("open: " + text, SqliteError{rc}));
  }
  for (const auto& init : options_.initializers) {
    if (auto err = init(c->db)) return std::unexpected(wrap("open", err));
  }
  // open grows only after every setup step succeeded; a failed Conn is destroyed without touching
  // the count.
  std::lock_guard lock(pool_->mu);
  ++pool_->open;
  return c;
}

void Database::giveBack(std::unique_ptr<Conn> c) {
  std::lock_guard lock(pool_->mu);
  // After close(), a returned connection is destroyed and uncounted instead of pooled.
  if (pool_->closed) {
    --pool_->open;
    c.reset();
  } else {
    pool_->idle.push_back(std::move(c));
  }
  pool_->cv.notify_all();
}

Result<Database::Lease> Database::lease(const Context& ctx) {
  // Wakes waiters when ctx ends so a blocked lease sees cancellation. Taking the mutex keeps the
  // notify from slipping between a waiter's done() check and its wait.
  auto reg = ctx.onDone([this] {
    std::lock_guard lock(pool_->mu);
    pool_->cv.notify_all();
  });
  std::unique_lock lock(pool_->mu);
  for (;;) {
    if (pool_->closed) return std::unexpected(newError("sql: database is closed"));
    if (ctx.done()) return std::unexpected(ctx.err());
    if (!pool_->idle.empty()) {
      auto c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return Lease(this, std::move(c));
    }
    // Example: with poolSize 8, open 7 and no idle connection, a new one is opened; at open 8 the
    // caller waits. The lock is dropped because connect does file I/O and locks the mutex itself.
    if (pool_->open < options_.poolSize) {
      lock.unlock();
      auto c = TRY(connect());
      return Lease(this, std::move(c));
    }
    pool_->cv.wait(lock);
  }
}

// Idle connections are moved out under the lock and destroyed outside it when idle leaves scope;
// leased ones close in giveBack.
void Database::close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
    pool_->cv.notify_all();
  }
}

Database::Conn* Database::txConn(const Context& ctx) const {
  // Only an active Tx of this Database counts; a context kept past its transaction falls back to
  // the pool.
  if (const auto* tx = ctx.value(kTxKey); tx && *tx && (*tx)->owner == this && (*tx)->active) {
    return (*tx)->conn;
  }
  return nullptr;
}

bool Database::inTransaction(const Context& ctx) const { return txConn(ctx) != nullptr; }

// ---- statements ----

namespace {
Error bindAll(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  const int want = sqlite3_bind_parameter_count(st);
  if (want != static_cast<int>(args.size())) {
    return newError("sql: statement takes {} parameters, got {}", want, args.size());
  }
  static const uint8_t kEmpty = 0;
  // SQLite parameters are numbered from 1, hence i + 1.
  for (int i = 0; i < static_cast<int>(args.size()); ++i) {
    int rc = SQLITE_OK;
    const Value& v = args[static_cast<size_t>(i)];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(st, i + 1);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, i + 1, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st, i + 1, *d);
    } else if (auto* s = std::get_if<std::string_view>(&v)) {
      // An empty view may have null data, which would bind NULL; "" keeps it an empty TEXT.
      // SQLITE_TRANSIENT makes SQLite copy the bytes.
      rc = sqlite3_bind_text64(st, i + 1, s->data() ? s->data() : "", s->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      // A null pointer would bind NULL: an empty blob must stay an empty blob.
      const void* p = b->bytes.empty() ? &kEmpty : b->bytes.data();
      rc = sqlite3_bind_blob64(st, i + 1, p, b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return sqliteError(db, rc, "bind");
  }
  return {};
}

// Interrupts the connection's running statement when ctx ends.
DoneRegistration interruptOnDone(const Context& ctx, sqlite3* db) {
  return ctx.onDone([db] { sqlite3_interrupt(db); });
}

// Runs one prepared statement on c; rowFn (may be empty) sees each row.
Error runStatement(const Context& ctx, Database::Conn* c, std::string_view sql,
                   const std::vector<Value>& args, const RowFn& rowFn, bool firstOnly,
                   bool* sawRow, ExecResult* result);
}  // namespace

namespace {
Error runStatement(const Context& ctx, Database::Conn* c, std::string_view sql,
                   const std::vector<Value>& args, const RowFn& rowFn, bool firstOnly,
                   bool* sawRow, ExecResult* result) {
  if (ctx.done()) return ctx.err();
  auto st = TRY(c->prepare(sql));
  // On every exit, success or failure, the cached statement is reset and its bindings released.
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{st};
  TRY_ERR(bindAll(c->db, st, args));
  auto reg = interruptOnDone(ctx, c->db);
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      if (sawRow) *sawRow = true;
      if (rowFn) {
        Row row(st);
        if (auto err = rowFn(row)) return err;
      }
      // With firstOnly, stepping stops after the first row, and the Reset guard ends the
      // statement.
      if (firstOnly) break;
      continue;
    }
    if (rc == SQLITE_DONE) break;
    // An interrupt caused by the context is reported as the context's error; any other result
    // becomes a SQLite error.
    if (rc == SQLITE_INTERRUPT && ctx.done()) return ctx.err();
    return sqliteError(c->db, rc, "");
  }
  if (result) {
    // Both values come from the connection, so they reflect the statement just completed on it.
    result->changes = sqlite3_changes64(c->db);
    result->lastInsertId = sqlite3_last_insert_rowid(c->db);
  }
  return {};
}
}  // namespace

Result<ExecResult> Database::execValues(const Context& ctx, std::string_view sql,
                                        const std::vector<Value>& args) {
  ExecResult res;
  if (Conn* c = txConn(ctx)) {
    TRY_ERR(runStatement(ctx, c, sql, args, {}, false, nullptr, &res));
    return res;
  }
  auto l = TRY(lease(ctx));
  TRY_ERR(runStatement(ctx, l.get(), sql, args, {}, false, nullptr, &res));
  return res;
}

Error Database::queryValues(const Context& ctx, std::string_view sql,
                            const std::vector<Value>& args, const RowFn& fn, bool firstOnly) {
  bool saw = false;
  if (Conn* c = txConn(ctx)) {
    TRY_ERR(runStatement(ctx, c, sql, args, fn, firstOnly, &saw, nullptr));
  } else {
    auto l = TRY(lease(ctx));
    TRY_ERR(runStatement(ctx, l.get(), sql, args, fn, firstOnly, &saw, nullptr));
  }
  // ErrNoRows applies only to firstOnly; an error from fn has already been returned above.
  if (firstOnly && !saw) return Error(ErrNoRows);
  return {};
}

Error Database::execScript(const Context& ctx, std::string_view sql) {
  auto run = [&](Conn* c) -> Error {
    if (ctx.done()) return ctx.err();
    auto reg = interruptOnDone(ctx, c->db);
    char* msg = nullptr;
    // sqlite3_exec needs NUL-terminated text, which a string_view does not promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(c->db, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      std::string m = msg ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
      return Error::withPayload(std::move(m), SqliteError{rc});
    }
    return {};
  };
  if (Conn* c = txConn(ctx)) return run(c);
  auto l = TRY(lease(ctx));
  return run(l.get());
}

Error Database::transaction(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  // A nested call joins the outer transaction; its error goes back to the outer fn, which decides
  // whether to roll back.
  if (txConn(ctx)) return fn(ctx);
  auto l = TRY(lease(ctx));
  Conn* c = l.get();
  // BEGIN, COMMIT and ROLLBACK run without cancellation so a cancelled ctx cannot leave the
  // transaction half-ended; fn still gets a cancellable txCtx.
  const Context quiet = ctx.withoutCancel();
  // IMMEDIATE takes the write lock up front, so any busy wait happens here rather than at a later
  // write.
  TRY_ERR(runStatement(quiet, c, "BEGIN IMMEDIATE", {}, {}, false, nullptr, nullptr));
  auto tx = std::make_shared<Tx>();
  tx->owner = this;
  tx->conn = c;
  // Declared after the Lease, so the Tx is marked inactive on every exit before the connection
  // returns to the pool.
  struct End {
    Tx* tx;
    ~End() { tx->active = false; }
  } end{tx.get()};
  const Context txCtx = ctx.with(kTxKey, tx);
  Error err;
  // Exceptions become errors so the rollback below still runs.
  try {
    err = fn(txCtx);
  } catch (const std::exception& e) {
    err = newError("transaction aborted: {}", e.what());
  } catch (...) {
    err = newError("transaction aborted");
  }
  if (!err) {
    err = runStatement(quiet, c, "COMMIT", {}, {}, false, nullptr, nullptr);
    if (!err) {
      // Cleared before the hooks run, so the Database calls they make use the pool, and an
      // afterCommit among them runs at once.
      tx->active = false;
      for (auto& hook : tx->hooks) hook();
      return {};
    }
  }
  // Rolls back only if a transaction is still open; SQLite may already have ended it. A ROLLBACK
  // failure is ignored so the first error is returned.
  if (!sqlite3_get_autocommit(c->db)) {
    (void)runStatement(quiet, c, "ROLLBACK", {}, {}, false, nullptr, nullptr);
  }
  return err;
}

void Database::afterCommit(const Context& ctx, std::function<void()> fn) {
  // Without an active transaction of this Database, fn runs at once on the caller's thread.
  if (const auto* tx = ctx.value(kTxKey); tx && *tx && (*tx)->owner == this && (*tx)->active) {
    (*tx)->hooks.push_back(std::move(fn));
    return;
  }
  fn();
}

}  // namespace brimsel::sql
