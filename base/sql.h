// The SQLite layer shared by the bridge's cache and the client store.
//
// A Database is a small pool of connections to one file. Each connection is opened with the
// pragmas of Options (WAL, busy timeout, synchronous NORMAL, foreign keys) and the initializers
// (application-defined functions). Values are always bound as parameters: never build SQL text
// from values.
//
// A transaction is BEGIN IMMEDIATE on one leased connection and travels in the Context:
//
//     db->transaction(ctx, [&](const Context& tx) -> Error {
//       TRY_ERR(db->exec(tx, "INSERT ...", a, b));     // runs on the transaction's connection
//       db->afterCommit(tx, [] { /* caches, callbacks */ });
//       return {};
//     });
//
// Every call made with a Context that carries a transaction of this Database runs on that
// transaction's connection; a transaction() inside one joins it. Work registered with
// afterCommit() runs once the outermost transaction has committed (at once without one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brimsel::sql {

inline const Sentinel ErrNoRows{"sql: no rows in result set"};
// A failure reported by SQLite; SqliteError is its payload.
struct SqliteError {
  int code;  // the extended result code
};

struct Blob {
  ByteView bytes;
};
// One bound value. Texts bind as TEXT, Blob/Bytes as BLOB (an empty blob stays an empty blob,
// not NULL), std::nullopt and nullptr as NULL.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string_view, Blob>;

namespace detail {
inline Value toValue(std::nullptr_t) { return nullptr; }
inline Value toValue(std::nullopt_t) { return nullptr; }
inline Value toValue(bool v) { return int64_t(v ? 1 : 0); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Value toValue(T v) {
  return static_cast<int64_t>(v);
}
inline Value toValue(double v) { return v; }
inline Value toValue(std::string_view v) { return v; }
inline Value toValue(const std::string& v) { return std::string_view(v); }
inline Value toValue(const char* v) { return std::string_view(v); }
inline Value toValue(const Bytes& v) { return Blob{ByteView(v)}; }
inline Value toValue(ByteView v) { return Blob{v}; }
inline Value toValue(Blob v) { return v; }
template <class T>
Value toValue(const std::optional<T>& v) {
  if (!v) return nullptr;
  return toValue(*v);
}
}  // namespace detail

// One result row, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int columns() const;
  bool isNull(int i) const;
  int64_t int64(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  Bytes blob(int i) const;
  bool boolean(int i) const { return int64(i) != 0; }
  std::optional<int64_t> optInt64(int i) const;
  std::optional<std::string> optText(int i) const;
  std::optional<Bytes> optBlob(int i) const;

 private:
  sqlite3_stmt* st_;
};

using RowFn = std::function<Error(const Row&)>;

struct ExecResult {
  int64_t changes = 0;
  int64_t lastInsertId = 0;
};

struct Options {
  std::string path;
  int poolSize = 8;
  std::chrono::milliseconds busyTimeout{15000};
  bool wal = true;
  std::string synchronous = "NORMAL";
  bool foreignKeys = true;
  // Run on every new connection (register functions, ...).
  std::vector<std::function<Error(sqlite3*)>> initializers;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  static Result<std::shared_ptr<Database>> open(Options options);
  ~Database();

  const std::string& path() const { return options_.path; }

  template <class... A>
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const A&... args) {
    return execValues(ctx, sql, {detail::toValue(args)...});
  }
  // Calls fn for every row; an error from fn stops and is returned.
  template <class... A>
  Error query(const Context& ctx, std::string_view sql, const RowFn& fn, const A&... args) {
    return queryValues(ctx, sql, {detail::toValue(args)...}, fn, false);
  }
  // Calls fn for the first row; ErrNoRows when there is none.
  template <class... A>
  Error queryRow(const Context& ctx, std::string_view sql, const RowFn& fn, const A&... args) {
    return queryValues(ctx, sql, {detail::toValue(args)...}, fn, true);
  }
  // Runs several statements without parameters (schema scripts).
  Error execScript(const Context& ctx, std::string_view sql);

  Result<ExecResult> execValues(const Context& ctx, std::string_view sql,
                                const std::vector<Value>& args);
  Error queryValues(const Context& ctx, std::string_view sql, const std::vector<Value>& args,
                    const RowFn& fn, bool firstOnly);

  // Runs fn inside a transaction (joining the one ctx already carries). Commits when fn returns
  // none, rolls back otherwise (and when fn throws).
  Error transaction(const Context& ctx, const std::function<Error(const Context&)>& fn);
  bool inTransaction(const Context& ctx) const;
  // Runs fn after the transaction in ctx commits; at once when ctx carries none.
  void afterCommit(const Context& ctx, std::function<void()> fn);

  // Closes every idle connection; later calls fail. Connections in use close when returned.
  void close();

  struct Conn;
  struct Tx;

 private:
  explicit Database(Options options);
  class Lease;
  Result<Lease> lease(const Context& ctx);
  Result<std::unique_ptr<Conn>> connect();
  void giveBack(std::unique_ptr<Conn> c);
  Conn* txConn(const Context& ctx) const;

  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

using DatabasePtr = std::shared_ptr<Database>;

// SQLite's error for a result code, as an Error with a SqliteError payload.
Error sqliteError(sqlite3* db, int code, std::string_view what);

}  // namespace brimsel::sql
