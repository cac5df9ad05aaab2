#include "talvex/store/upgrades/upgrades.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>

namespace talvex::store::upgrades {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;
using brimsel::sql::Database;
using brimsel::sql::Row;

namespace {

// Splits on '\n' and drops a trailing '\r'. A final newline adds no empty line, so "a\r\nb\n"
// gives "a" and "b", while an empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size() || end + 1 == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// Only digits reach this function. A number too large for int leaves v at 0, so a target of
// "v99999999999" reads as 0, and the from/to check then rejects the header.
int toInt(const std::string& s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

const std::regex& headerRe() {
  // Capture groups: 1 is the optional start, 2 the target, 3 the optional compat and 4 the
  // description. "-- v3 -> v5 (compatible with v4+): Add x" gives 3, 5, 4 and "Add x".
  static const std::regex re(R"(^-- (?:v(\d+) -> )?v(\d+)(?: \(compatible with v(\d+)\+\))?: (.+)$)");
  return re;
}
const std::regex& txnRe() {
  static const std::regex re(R"(^-- transaction: (\S*)\s*$)");
  return re;
}
const std::regex& onlyRe() {
  static const std::regex re(R"(^\s*-- only: (postgres|sqlite)( until "end only")?\s*$)");
  return re;
}
const std::regex& endOnlyRe() {
  static const std::regex re(R"(^\s*-- end only (postgres|sqlite)\s*$)");
  return re;
}

// How many of the first lines are header lines (1, or 2 with a transaction line).
size_t headerLines(const std::vector<std::string_view>& lines) {
  if (lines.size() >= 2 && std::regex_match(lines[1].begin(), lines[1].end(), txnRe())) return 2;
  return 1;
}

Dialect dialectOf(const std::string& name) {
  return name == "postgres" ? Dialect::Postgres : Dialect::SQLite;
}

// Run puts the version table's name straight into SQL text with fmt::format, so only letters,
// digits and underscores pass.
bool validIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Result<Header> ParseHeader(std::string_view text) {
  const auto lines = splitLines(text);
  std::match_results<std::string_view::const_iterator> m;
  if (lines.empty() || !std::regex_match(lines[0].begin(), lines[0].end(), m, headerRe())) {
    return std::unexpected(brimsel::newError("invalid upgrade header"));
  }
  Header h;
  h.to = toInt(m[2].str());
  // Without "vN ->" a step starts one below its target, and without a compat clause compat equals
  // the target: "-- v7: x" gives from 6, to 7, compat 7.
  h.from = m[1].matched ? toInt(m[1].str()) : h.to - 1;
  h.compat = m[3].matched ? toInt(m[3].str()) : h.to;
  h.message = m[4].str();
  if (h.from < 0 || h.to <= h.from) {
    return std::unexpected(brimsel::newError("invalid upgrade header: v{} -> v{}", h.from, h.to));
  }
  if (lines.size() >= 2 && std::regex_match(lines[1].begin(), lines[1].end(), m, txnRe())) {
    const std::string mode = m[1].str();
    if (mode == "on") {
      h.txn = TxnMode::On;
    } else if (mode == "off") {
      h.txn = TxnMode::Off;
    } else if (mode == "sqlite-fkey-off") {
      h.txn = TxnMode::SQLiteFkeyOff;
    } else {
      return std::unexpected(brimsel::newError("invalid transaction mode {:?}", mode));
    }
  }
  return h;
}

std::string FilterDialect(std::string_view text, Dialect dialect, bool* skipWhole) {
  const auto lines = splitLines(text);
  const size_t first = headerLines(lines);
  *skipWhole = false;
  std::string out;
  bool skipNext = false;
  bool inBlock = false;  // inside an "until end only" block of blockDialect
  Dialect blockDialect = Dialect::SQLite;
  std::match_results<std::string_view::const_iterator> m;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (i >= first) {
      // Inside a block, only the matching end line is interpreted. Every other line, including
      // another "-- only:", is kept or dropped by the block's dialect.
      if (inBlock) {
        if (std::regex_match(line.begin(), line.end(), m, endOnlyRe()) &&
            dialectOf(m[1].str()) == blockDialect) {
          inBlock = false;
          continue;
        }
        if (blockDialect != dialect) continue;
      } else if (std::regex_match(line.begin(), line.end(), m, onlyRe())) {
        const Dialect d = dialectOf(m[1].str());
        if (m[2].matched) {
          inBlock = true;
          blockDialect = d;
        } else if (d != dialect) {
          // Only a bare directive right under the header skips the whole file. In a SQLite run,
          // "-- only: postgres" there sets *skipWhole and returns an empty script; further down it
          // drops just the next line.
          if (i == first) {
            *skipWhole = true;
            return {};
          }
          skipNext = true;
        }
        // The directive line itself is never copied. A bare directive for the running dialect
        // simply drops out, and the line after it is kept.
        continue;
      } else if (skipNext) {
        skipNext = false;
        continue;
      }
    }
    out.append(line);
    out += '\n';
  }
  return out;
}

Error Table::Register(int from, int to, int compat, std::string message, TxnMode txn,
                      UpgradeFunc fn) {
  // Negative arguments take their defaults before the check, so Register(-1, 16, 13, ...) stores
  // from 15, to 16, compat 13.
  if (from < 0) from = to - 1;
  if (compat < 0) compat = to;
  if (from < 0 || to <= from) return brimsel::newError("invalid upgrade v{} -> v{}", from, to);
  // Slots are indexed by starting version. Growing to from + 1 leaves any skipped slots empty, and
  // the slot count is what Latest reports.
  if (static_cast<int>(slots_.size()) < from + 1) slots_.resize(static_cast<size_t>(from) + 1);
  auto& slot = slots_[static_cast<size_t>(from)];
  // A second step from the same version is refused, whether it comes from a file or from code.
  if (slot) return brimsel::newError("tried to override upgrade at v{} ({:?})", from, message);
  slot = Step{from, to, compat, std::move(message), txn, std::move(fn)};
  return {};
}

Error Table::RegisterFiles(std::span<const File> files, Dialect dialect) {
  // Group the two dialect variants of a step under one name, keeping file-name order.
  struct Group {
    std::optional<File> generic, postgres, sqlite;
  };
  std::map<std::string, Group> groups;
  std::vector<File> sorted(files.begin(), files.end());
  // Sorting by name fixes the registration order whatever order the span holds. order then lists
  // each stem at the position of its first file.
  std::sort(sorted.begin(), sorted.end(), [](const File& a, const File& b) { return a.name < b.name; });
  std::vector<std::string> order;
  for (const File& f : sorted) {
    std::string name(f.name);
    Group* g = nullptr;
    auto groupOf = [&](const std::string& s) {
      auto [it, fresh] = groups.try_emplace(s);
      if (fresh) order.push_back(s);
      return &it->second;
    };
    // The dialect suffixes are tested before plain ".sql" because they also end in ".sql". 13 and
    // 11 are the lengths of those two suffixes.
    if (name.ends_with(".postgres.sql")) {
      g = groupOf(name.substr(0, name.size() - 13));
      g->postgres = f;
    } else if (name.ends_with(".sqlite.sql")) {
      g = groupOf(name.substr(0, name.size() - 11));
      g->sqlite = f;
    } else if (name.ends_with(".sql")) {
      g = groupOf(name.substr(0, name.size() - 4));
      g->generic = f;
    } else {
      continue;
    }
  }
  for (const std::string& stem : order) {
    const Group& g = groups[stem];
    // A stem has either one generic file or dialect variants, never both.
    if (g.generic && (g.postgres || g.sqlite)) {
      return brimsel::newError("upgrade {} has both a generic and a dialect file", stem);
    }
    std::optional<File> chosen;
    std::optional<Header> header;
    for (const auto* f : {&g.generic, &g.postgres, &g.sqlite}) {
      if (!*f) continue;
      auto h = ParseHeader((*f)->text);
      if (!h) return brimsel::wrap(fmt::format("failed to read header of {}", (*f)->name), h.error());
      // Header::operator== compares every field, so dialect variants must agree on versions,
      // compat, description and transaction mode.
      if (header && *header != *h) {
        return brimsel::newError("headers of the dialect files of {} differ", stem);
      }
      header = *h;
    }
    if (g.generic) {
      chosen = g.generic;
    } else if (dialect == Dialect::SQLite) {
      chosen = g.sqlite;
    } else {
      chosen = g.postgres;
    }
    UpgradeFunc fn;
    if (chosen) {
      bool skipWhole = false;
      std::string sql = FilterDialect(chosen->text, dialect, &skipWhole);
      if (!skipWhole) {
        fn = [sql = std::move(sql)](const Context& ctx, Database& db, const brimsel::Logger&) {
          return db.execScript(ctx, sql);
        };
      }
    }
    // A step with nothing to run, because it has no file for this dialect or its file is skipped
    // whole, still gets a do-nothing action. Its slot is then filled, and Run records its target
    // instead of stepping past it.
    if (!fn) {
      fn = [](const Context&, Database&, const brimsel::Logger&) { return Error(); };
    }
    TRY_ERR(Register(header->from, header->to, header->compat, header->message, header->txn,
                     std::move(fn)));
  }
  return {};
}

const Step* Table::At(int i) const {
  // Out-of-range and empty slots both give null, which Run treats as a version to step over.
  if (i < 0 || i >= static_cast<int>(slots_.size()) || !slots_[static_cast<size_t>(i)]) {
    return nullptr;
  }
  return &*slots_[static_cast<size_t>(i)];
}

namespace {

Result<bool> tableExists(const Context& ctx, Database& db, std::string_view table) {
  bool exists = false;
  TRY_ERR(db.queryRow(
      ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)",
      [&](const Row& r) {
        exists = r.boolean(0);
        return Error();
      },
      table));
  return exists;
}

Result<bool> columnExists(const Context& ctx, Database& db, std::string_view table,
                          std::string_view column) {
  bool exists = false;
  TRY_ERR(db.queryRow(
      ctx, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?) WHERE name = ?)",
      [&](const Row& r) {
        exists = r.boolean(0);
        return Error();
      },
      table, column));
  return exists;
}

Error ensureVersionTable(const Context& ctx, Database& db, std::string_view table) {
  // A present compat column means the table is current. A missing one covers both a missing table
  // and an older table with only a version column.
  auto upToDate = columnExists(ctx, db, table, "compat");
  if (!upToDate) {
    return brimsel::errorf(upToDate.error(), "failed to check if version table is up to date: {}",
                           upToDate.error().message());
  }
  if (*upToDate) return {};
  auto exists = tableExists(ctx, db, table);
  if (!exists) {
    return brimsel::errorf(exists.error(), "failed to check if version table exists: {}",
                           exists.error().message());
  }
  if (!*exists) {
    if (auto r = db.exec(ctx, fmt::format("CREATE TABLE {} (version INTEGER, compat INTEGER)", table));
        !r) {
      return brimsel::errorf(r.error(), "failed to create version table: {}", r.error().message());
    }
  } else {
    // Existing rows get NULL in the new column, which ReadVersion reads as compat equal to
    // version.
    if (auto r = db.exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN compat INTEGER", table)); !r) {
      return brimsel::errorf(r.error(), "failed to add compat column to version table: {}",
                             r.error().message());
    }
  }
  return {};
}

Error recordVersion(const Context& ctx, Database& db, std::string_view table, int version,
                    int compat) {
  // Deleting before inserting keeps the table at one row. Both statements use the context the
  // caller passes, which runStep makes a transaction.
  TRY_ERR(db.exec(ctx, fmt::format("DELETE FROM {}", table)));
  TRY_ERR(db.exec(ctx, fmt::format("INSERT INTO {} (version, compat) VALUES (?, ?)", table),
                  version, compat));
  return {};
}

Error runStep(const Context& ctx, Database& db, std::string_view table, const Step& step,
              const brimsel::Logger& log) {
  switch (step.txn) {
    case TxnMode::Off:
      // The step runs outside any transaction. If it fails, its version is not recorded, and the
      // next Run starts this step again.
      TRY_ERR(step.fn(ctx, db, log));
      return db.transaction(ctx, [&](const Context& tx) {
        return recordVersion(tx, db, table, step.to, step.compat);
      });
    case TxnMode::SQLiteFkeyOff:
      return db.transaction(ctx, [&](const Context& tx) -> Error {
        TRY_ERR(db.exec(tx, "PRAGMA defer_foreign_keys = ON"));
        TRY_ERR(step.fn(tx, db, log));
        bool violated = false;
        TRY_ERR(db.query(tx, "PRAGMA foreign_key_check", [&](const Row&) {
          violated = true;
          return Error();
        }));
        if (violated) return brimsel::newError("foreign key violations after upgrade");
        return recordVersion(tx, db, table, step.to, step.compat);
      });
    case TxnMode::On:
    default:
      return db.transaction(ctx, [&](const Context& tx) -> Error {
        TRY_ERR(step.fn(tx, db, log));
        return recordVersion(tx, db, table, step.to, step.compat);
      });
  }
}

}  // namespace

Result<Version> ReadVersion(const Context& ctx, Database& db, std::string_view table) {
  Version v;
  auto err = db.queryRow(ctx, fmt::format("SELECT version, compat FROM {} LIMIT 1", table),
                         [&](const Row& r) {
                           v.version = static_cast<int>(r.int64(0));
                           v.compat = static_cast<int>(r.isNull(1) ? 0 : r.int64(1));
                           return Error();
                         });
  // A missing row is not an error: version and compat stay 0, as for a fresh database. A stored
  // row (12, NULL) gives version 12 and compat 12.
  if (err && !brimsel::is(err, brimsel::sql::ErrNoRows)) return std::unexpected(err);
  if (v.compat == 0) v.compat = v.version;
  return v;
}

Error Run(const Context& ctx, Database& db, std::string_view versionTable, const Table& table,
          const brimsel::Logger& log) {
  if (!validIdentifier(versionTable)) {
    return brimsel::newError("invalid version table name {:?}", versionTable);
  }
  TRY_ERR(ensureVersionTable(ctx, db, versionTable));
  auto current = ReadVersion(ctx, db, versionTable);
  if (!current) {
    return brimsel::errorf(current.error(), "failed to get current database schema version: {}",
                           current.error().message());
  }
  const int latest = table.Latest();
  // compat is the oldest table version that can use the database. With version 25 and compat 22, a
  // table whose latest is 23 passes here and finds nothing to run, while a latest of 21 gets
  // ErrUnsupportedDatabaseVersion.
  if (latest < current->compat) {
    return Error::sentinel(
        ErrUnsupportedDatabaseVersion,
        fmt::format("{}: currently on v{} (compatible down to v{}), latest known: v{}",
                    ErrUnsupportedDatabaseVersion.text, current->version, current->compat, latest));
  }
  if (current->version >= latest) {
    log.debug().kv("version", current->version).msg("Database schema is up to date");
    return {};
  }
  log.info().kv("from", current->version).kv("to", latest).msg("Upgrading database");
  int i = current->version;
  while (i < latest) {
    const Step* step = table.At(i);
    // An empty slot moves on one version without running or recording anything.
    if (!step) {
      ++i;
      continue;
    }
    log.info().kv("from", i).kv("to", step->to).kv("description", step->message)
        .msg("Upgrading database schema");
    if (auto err = runStep(ctx, db, versionTable, *step, log)) {
      return brimsel::errorf(err, "failed to run upgrade v{}->v{}: {}", i, step->to, err.message());
    }
    // Steps may skip versions: a step from 5 to 7 continues the walk at slot 7.
    i = step->to;
  }
  log.info().kv("version", i).msg("Database upgrade complete");
  return {};
}

}  // namespace talvex::store::upgrades
