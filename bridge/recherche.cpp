#include "bridge/recherche.h"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <optional>

#include "base/sql.h"
#include "base/utf8.h"
#include "bridge/emit.h"
#include "bridge/orvane.h"
#include "bridge/records.h"
#include "bridge/text.h"

namespace brimsel::bridge {

namespace {
// What a lower-case rune is written as, or null to keep it.
const char* foldOf(char32_t r) {
  if (r >= 0xE0 && r <= 0xE5) return "a";
  if (r >= 0xE8 && r <= 0xEB) return "e";
  if (r >= 0xEC && r <= 0xEF) return "i";
  if (r >= 0xF2 && r <= 0xF6) return "o";
  if (r >= 0xF9 && r <= 0xFC) return "u";
  switch (r) {
    case 0xE6: return "ae";
    case 0xE7: return "c";
    case 0xF1: return "n";
    case 0xFD: case 0xFF: return "y";
    case 0x153: return "oe";
    default: return nullptr;
  }
}

// The text of a TEXT or BLOB value, or nullopt for any other value.
std::optional<std::string_view> textOf(sqlite3_value* v) {
  const int type = sqlite3_value_type(v);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
  const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
  const int n = sqlite3_value_bytes(v);
  if (!p) return std::string_view();
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

void plierFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto text = textOf(argv[0]);
  if (!text) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string out = plier(*text);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// brimsel_contient(x, folded): whether brimsel_plier(x) LIKE motifLike(folded) ESCAPE '\', without
// building the pattern or a new value per row. LIKE reads a text up to its first NUL, and so
// does this; the folded copy lives in a buffer of the thread that runs the statement.
void contientFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto text = textOf(argv[0]);
  const auto needle = textOf(argv[1]);
  if (!text || !needle) {
    sqlite3_result_null(ctx);
    return;
  }
  if (const size_t nul = text->find('\0'); nul != std::string_view::npos) text = text->substr(0, nul);
  thread_local std::string folded;
  plierInto(folded, *text);
  sqlite3_result_int(ctx, std::string_view(folded).find(*needle) != std::string_view::npos ? 1 : 0);
}

// A row whose body is not JSON has no text there (the row can still be written, and it is found
// by no search instead of making every search fail).
//
// The search reads the texts from brimsel_msg_texte, a copy of each row's "text" value kept by
// triggers (which use only SQLite's own functions, so that any connection writing the cache
// keeps it), ordered by time: the newest rows are read first and the scan stops at the limit,
// without parsing a row's JSON body. The rule is the one of a scan of brimsel_msg: the same
// value, folded by the same function, matched as the LIKE of motifLike would match it
// (brimsel_contient, which looks for the folded text in place). Only a copy whose time and id
// are those of a current row counts (a row replaced with another time leaves its old copy
// behind until the row is deleted).
constexpr std::string_view kSearch =
    "SELECT m.id, m.conv, m.time, t.texte, "
    "json_extract(CAST(m.data AS TEXT), '$.sender'), json_extract(CAST(m.data AS TEXT), '$.from_me') "
    "FROM brimsel_msg_texte AS t JOIN brimsel_msg AS m ON m.id = t.id AND m.time = t.time "
    "WHERE t.id NOT LIKE 'tmp_%' AND brimsel_contient(t.texte, $1) "
    "ORDER BY t.time DESC LIMIT $2";

// The column has no declared type: the value is kept as json_extract gives it (a number stays
// a number, which folding then leaves out as a scan would).
constexpr std::string_view kSearchTable =
    "CREATE TABLE brimsel_msg_texte (time INTEGER NOT NULL, id TEXT NOT NULL, texte, "
    "PRIMARY KEY (time, id)) WITHOUT ROWID;"
    "INSERT OR REPLACE INTO brimsel_msg_texte (time, id, texte) "
    "SELECT time, id, CASE WHEN json_valid(CAST(data AS TEXT)) "
    "THEN json_extract(CAST(data AS TEXT), '$.text') END FROM brimsel_msg;";

constexpr std::string_view kSearchTriggers =
    "CREATE TRIGGER IF NOT EXISTS brimsel_msg_texte_ins AFTER INSERT ON brimsel_msg BEGIN "
    "INSERT OR REPLACE INTO brimsel_msg_texte (time, id, texte) "
    "VALUES (new.time, new.id, CASE WHEN json_valid(CAST(new.data AS TEXT)) "
    "THEN json_extract(CAST(new.data AS TEXT), '$.text') END); END;"
    "CREATE TRIGGER IF NOT EXISTS brimsel_msg_texte_upd AFTER UPDATE ON brimsel_msg BEGIN "
    "DELETE FROM brimsel_msg_texte WHERE time = old.time AND id = old.id; "
    "INSERT OR REPLACE INTO brimsel_msg_texte (time, id, texte) "
    "VALUES (new.time, new.id, CASE WHEN json_valid(CAST(new.data AS TEXT)) "
    "THEN json_extract(CAST(new.data AS TEXT), '$.text') END); END;"
    "CREATE TRIGGER IF NOT EXISTS brimsel_msg_texte_del AFTER DELETE ON brimsel_msg BEGIN "
    "DELETE FROM brimsel_msg_texte WHERE time = old.time AND id = old.id; END;";
}  // namespace

Error prepareSearchTable(sql::Database& db, const Context& ctx) {
  return db.transaction(ctx, [&](const Context& tx) -> Error {
    bool exists = false;
    TRY_ERR(db.query(
        tx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'brimsel_msg_texte'",
        [&](const sql::Row&) -> Error {
          exists = true;
          return {};
        }));
    // Made once, from the rows already cached.
    if (!exists) TRY_ERR(db.execScript(tx, kSearchTable));
    return db.execScript(tx, kSearchTriggers);
  });
}

void plierInto(std::string& out, std::string_view s) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t r;
    i += utf8::decode(s, i, r);
    r = static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
    if (const char* f = foldOf(r)) {
      out += f;
    } else {
      utf8::append(out, r);
    }
  }
}

std::string plier(std::string_view s) {
  std::string out;
  plierInto(out, s);
  return out;
}

std::string motifLike(std::string_view folded) {
  std::string out;
  out.reserve(folded.size() + 8);
  out.push_back('%');
  for (char c : folded) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

Error registerPlier(sqlite3* db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "brimsel_plier", 1, kFlags, nullptr, plierFunc, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sql::sqliteError(db, rc, "brimsel_plier");
  rc = sqlite3_create_function_v2(db, "brimsel_contient", 2, kFlags, nullptr, contientFunc, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sql::sqliteError(db, rc, "brimsel_contient");
  return {};
}

void Orvane::searchMessages(const std::string& text, int64_t limit) {
  std::vector<msgHit> items;
  const std::string folded = plier(trimSpace(text));
  if (!folded.empty() && db) {
    if (limit < 1 || limit > 200) limit = 50;
    auto err = db->query(
        ctx, kSearch,
        [&](const sql::Row& r) -> Error {
          if (r.isNull(0) || r.isNull(1) || r.isNull(2)) return {};
          msgHit h;
          h.ID = r.text(0);
          h.Conv = r.text(1);
          h.Time = r.int64(2);
          h.Text = r.text(3);
          h.Sender = r.text(4);
          h.FromMe = !r.isNull(5) && r.int64(5) == 1;
          items.push_back(std::move(h));
          return {};
        },
        folded, limit);
    if (err) {
      log().warn().err(err).msg("recherche dans les messages");
      items.clear();
    }
  }
  emit("search_messages", {{"query", text}, {"items", items}});
}

}  // namespace brimsel::bridge
