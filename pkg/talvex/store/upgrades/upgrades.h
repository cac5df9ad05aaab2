// Versioned schema upgrades of the client store's tables.
//
// The schema version lives in a version table of two columns (version, compat) and at most one
// row. An upgrade table holds one slot per starting version; its number of slots is the latest
// known version. The runner applies the steps from the stored version up to the latest, each
// step recording its target version in the same transaction as its changes.
//
// Upgrade files are SQL text with a header line:
//   -- [v<from> -> ]v<to>[ (compatible with v<compat>+)]: <description>
//   [-- transaction: on|off|sqlite-fkey-off]
// "-- only: <dialect>" keeps the next line for that dialect only; with ` until "end only"` it
// covers every line up to "-- end only <dialect>". A bare "-- only: <other dialect>" as the first
// line after the header makes the whole step a no-op. "<name>.postgres.sql" and
// "<name>.sqlite.sql" are one step in two dialects.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sql.h"

namespace talvex::store::upgrades {

enum class Dialect { Postgres, SQLite };

enum class TxnMode {
  On,             // the step and its version record in one transaction
  Off,            // the step outside any transaction, the version recorded afterwards
  SQLiteFkeyOff,  // like On, with foreign-key checks deferred to the end of the step
};

// The action of one step. ctx carries the step's transaction (mode On).
using UpgradeFunc = std::function<brimsel::Error(const brimsel::Context& ctx,
                                                 brimsel::sql::Database& db,
                                                 const brimsel::Logger& log)>;

struct Step {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string message;
  TxnMode txn = TxnMode::On;
  UpgradeFunc fn;
};

// One embedded upgrade file.
struct File {
  std::string_view name;
  std::string_view text;
};

struct Header {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string message;
  TxnMode txn = TxnMode::On;
  bool operator==(const Header&) const = default;
};

// Reads the header (first line, optional transaction line) of an upgrade file.
brimsel::Result<Header> ParseHeader(std::string_view text);

// The lines of an upgrade file that run under the dialect. Sets *skipWhole when a bare
// "-- only:" for another dialect opens the file.
std::string FilterDialect(std::string_view text, Dialect dialect, bool* skipWhole);

class Table {
 public:
  // Registers a step at the slot of its starting version; from < 0 means to - 1, compat < 0
  // means to. A slot that already holds a step is an error.
  brimsel::Error Register(int from, int to, int compat, std::string message, TxnMode txn,
                          UpgradeFunc fn);
  // Registers SQL files in file-name order, each at the slot of its starting version; only the
  // file (or the lines) of the dialect run.
  brimsel::Error RegisterFiles(std::span<const File> files, Dialect dialect);

  // The latest known version: the number of slots.
  int Latest() const { return static_cast<int>(slots_.size()); }
  // The step in slot i, or null for an empty slot.
  const Step* At(int i) const;

 private:
  std::vector<std::optional<Step>> slots_;
};

inline const brimsel::Sentinel ErrUnsupportedDatabaseVersion{"unsupported database schema version"};

// Brings the database up to the table's latest version (see the header comment).
brimsel::Error Run(const brimsel::Context& ctx, brimsel::sql::Database& db,
                   std::string_view versionTable, const Table& table, const brimsel::Logger& log);

// The version and compat recorded in the version table (0, 0 without a row).
struct Version {
  int version = 0;
  int compat = 0;
};
brimsel::Result<Version> ReadVersion(const brimsel::Context& ctx, brimsel::sql::Database& db,
                                     std::string_view versionTable);

// The store's upgrade files, embedded at build time, in file-name order.
std::span<const File> EmbeddedFiles();

// The client store's upgrade table: the embedded files and the two code steps. Built once; a
// table that cannot be built stops the program.
const Table& StoreTable();

// The name of the client store's version table.
inline constexpr std::string_view kVersionTable = "talvex_version";

}  // namespace talvex::store::upgrades
