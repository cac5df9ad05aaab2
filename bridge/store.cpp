/*
 * Keeps the bridge's own cache (conversations, contacts, messages and a key/value table) in the
 * same SQLite file as the talvex store, each row held as a JSON body. Orvane::openStore creates
 * and opens the file, runs the cache schema and talvex's upgrade, and only then installs db and sm
 * and loads conversations and contacts into memory. After that, writes are upserts keyed by id and
 * go through writeCtx(), while reads use ctx. Every Orvane method checks db first: those that
 * return nothing do nothing when it is null, and those that return an error report "database is
 * closed".
 */
#include "bridge/store.h"

#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/dirs.h"
#include "bridge/orvane.h"
#include "bridge/recherche.h"
#include "pkg/talvex/store/container.h"

namespace brimsel::bridge {

// The statements run in this order on each open; the index needs brimsel_msg to exist first. IF
// NOT EXISTS lets them run again on a file that already has the tables.
const char* const kCacheSchema[5] = {
    "CREATE TABLE IF NOT EXISTS brimsel_conv (id TEXT PRIMARY KEY, data BLOB NOT NULL);",
    "CREATE TABLE IF NOT EXISTS brimsel_contact (id TEXT PRIMARY KEY, data BLOB NOT NULL);",
    ("CREATE TABLE IF NOT EXISTS brimsel_msg (id TEXT PRIMARY KEY, conv TEXT NOT NULL, time INTEGER "
     "NOT NULL, data BLOB NOT NULL);"),  // one statement over two lines
    "CREATE INDEX IF NOT EXISTS brimsel_msg_conv_time ON brimsel_msg (conv, time);",
    "CREATE TABLE IF NOT EXISTS brimsel_kv (k TEXT PRIMARY KEY, v BLOB NOT NULL);",
};

// ---- row bodies ----

namespace {
// A false flag writes no key, so a reader has to treat a missing key as false.
void optBool(JsonWriter& w, std::string_view k, bool v) {
  if (v) w.field(k, v);
}
// Zero writes no key, so a missing number reads back as the field's default of 0.
template <class T>
void optNum(JsonWriter& w, std::string_view k, T v) {
  if (v != 0) w.field(k, v);
}
}  // namespace

// The key names here must match those in readValue(convState) below, or a saved field reads back
// as its default.
void writeJson(JsonWriter& w, const convState& c) {
  w.beginObject();
  optBool(w, "group", c.Group);
  w.fieldIfAny("name", c.Name);
  w.fieldIfAny("avatar", c.Avatar);
  optNum(w, "revision", c.Revision);
  w.fieldIfAny("members", c.Members);
  optBool(w, "read_only", c.ReadOnly);
  optNum(w, "last_activity", c.LastActivity);
  optNum(w, "read_wm", c.ReadWM);
  optNum(w, "receipt_wm", c.ReceiptWM);
  optBool(w, "hidden", c.Hidden);
  w.fieldIfAny("last_text", c.LastText);
  optBool(w, "last_from_me", c.LastFromMe);
  optNum(w, "last_time", c.LastTime);
  w.endObject();
}

void writeJson(JsonWriter& w, const contact& c) {
  w.beginObject();
  w.fieldIfAny("name", c.Name);
  w.fieldIfAny("number", c.Number);
  w.fieldIfAny("avatar", c.Avatar);
  w.fieldIfAny("avatar_hash", c.AvatarHash);
  w.endObject();
}

void writeJson(JsonWriter& w, const msgRow& m) {
  w.beginObject();
  // Writes the base Message fields first; the row's own sender_id and readers follow.
  writeMessageFields(w, m, false);
  w.fieldIfAny("sender_id", m.SenderID);
  w.fieldIfAny("readers", m.Readers);
  w.endObject();
}

Error readValue(const njson& v, convState& c) {
  return readObject(v, "convState",
                    {field("group", c.Group), field("name", c.Name), field("avatar", c.Avatar),
                     field("revision", c.Revision), field("members", c.Members),
                     field("read_only", c.ReadOnly), field("last_activity", c.LastActivity),
                     field("read_wm", c.ReadWM), field("receipt_wm", c.ReceiptWM),
                     field("hidden", c.Hidden), field("last_text", c.LastText),
                     field("last_from_me", c.LastFromMe), field("last_time", c.LastTime)});
}

Error readValue(const njson& v, contact& c) {
  return readObject(v, "contact",
                    {field("name", c.Name), field("number", c.Number), field("avatar", c.Avatar),
                     field("avatar_hash", c.AvatarHash)});
}

Error readValue(const njson& v, msgRow& m) {
  // Binding through a Message reference makes the first fields name the base record's members,
  // while sender_id and readers fill the row's own.
  Message& base = m;
  return readObject(
      v, "msgRow",
      {field("id", base.ID), field("conv", base.Conv), field("text", base.Text),
       field("system", base.System), field("media", base.Media), field("from_me", base.FromMe),
       field("sender", base.Sender), field("time", base.Time), field("status", base.Status),
       field("kind", base.Kind), field("tmp_id", base.TmpID),
       field("attachments", base.Attachments), field("reactions", base.Reactions),
       field("read_by", base.ReadBy), field("link_preview", base.LinkPreview),
       field("sender_id", m.SenderID), field("readers", m.Readers)});
}

// ---- the database file ----

std::string dbPath() { return joinPath(sgDir(), "signal.db"); }

void touchDatabaseFiles(const std::string& path) {
  // The empty suffix stands for the main file; the -wal and -shm files get the same treatment.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    // O_CREAT makes the file when it is missing; the descriptor is closed at once because only the
    // file's existence matters.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    ::chmod(p.c_str(), 0600);
  }
}

// A failure after the open closes the database before returning, so the caller never receives or
// leaks a half-prepared handle.
Result<sql::DatabasePtr> openCacheDatabase(const std::string& path) {
  sql::Options o;
  o.path = path;
  o.busyTimeout = std::chrono::milliseconds(15000);
  o.wal = true;
  o.synchronous = "NORMAL";
  o.foreignKeys = true;
  o.initializers.push_back(registerPlier);
  auto db = TRY(sql::Database::open(std::move(o)));
  // Schema creation runs under a fresh default Context, not one from a caller.
  const Context ctx;
  for (const char* stmt : kCacheSchema) {
    if (auto r = db->exec(ctx, stmt); !r) {
      db->close();
      return std::unexpected(r.error());
    }
  }
  if (auto err = prepareSearchTable(*db, ctx)) {
    db->close();
    return std::unexpected(err);
  }
  return db;
}

std::vector<msgRow> scanRows(sql::Database& db, const Context& ctx, std::string_view query,
                             const std::vector<sql::Value>& args, Error* err) {
  std::vector<msgRow> rows;
  // The callback always returns no error, so a row that fails to decode is skipped and the scan
  // goes on.
  Error e = db.queryValues(
      ctx, query, args,
      [&](const sql::Row& r) -> Error {
        msgRow m;
        if (decodeJson(r.text(0), m)) rows.push_back(std::move(m));
        return {};
      },
      false);
  // A query failure is reported only through err when the caller passes it. Rows gathered before
  // the failure are still returned.
  if (err) *err = e;
  return rows;
}

// ---- Orvane's cache operations ----

Error Orvane::openStore() {
  const std::string path = dbPath();
  // The files are created and given mode 0600 before the open, so the database never starts from a
  // file with wider permissions.
  touchDatabaseFiles(path);
  auto opened = openCacheDatabase(path);
  if (!opened) return opened.error();
  auto database = *opened;
  auto container = talvex::store::NewStore(database, log().with("c", "talvex-db"));
  // If talvex's upgrade fails, the new handle is closed and db and sm keep their earlier values.
  if (auto err = container->Upgrade(ctx)) {
    database->close();
    return err;
  }
  db = std::move(database);
  sm = std::move(container);
  // loadCache reads through db, so it has to run after db is assigned.
  loadCache();
  return {};
}

void Orvane::loadCache() {
  // Shared by both tables: it takes the map's mapped_type as the row type, skips rows with a null
  // id or a body that does not decode, and ignores a failure of the query itself.
  auto load = [&](std::string_view query, auto& into) {
    (void)db->query(ctx, query, [&](const sql::Row& r) -> Error {
      if (r.isNull(0)) return {};
      typename std::remove_reference_t<decltype(into)>::mapped_type v{};
      if (decodeJson(r.text(1), v)) into[r.text(0)] = std::move(v);
      return {};
    });
  };
  load("SELECT id, data FROM brimsel_conv", convs);
  load("SELECT id, data FROM brimsel_contact", contacts);
  log().info().kv("fils", static_cast<int64_t>(convs.size()))
      .kv("contacts", static_cast<int64_t>(contacts.size()))
      .msg("cache chargé");
}

// An upsert: an existing id gets its body replaced, and a failure is only logged.
void Orvane::saveConv(const std::string& id, const convState& st) {
  if (!db) return;
  auto r = db->exec(writeCtx(),
                    "INSERT INTO brimsel_conv (id, data) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE "
                    "SET data=excluded.data",
                    id, toBytes(toJson(st)));
  if (!r) log().warn().err(r.error()).msg("cache : fil");
}

void Orvane::delConv(const std::string& id) {
  // Failures are ignored, and deleting an unknown id is not an error.
  if (!db) return;
  (void)db->exec(writeCtx(), "DELETE FROM brimsel_conv WHERE id=$1", id);
}

void Orvane::saveContact(const std::string& aci, const contact& c) {
  if (!db) return;
  auto r = db->exec(writeCtx(),
                    "INSERT INTO brimsel_contact (id, data) VALUES ($1, $2) ON CONFLICT (id) DO "
                    "UPDATE SET data=excluded.data",
                    aci, toBytes(toJson(c)));
  if (!r) log().warn().err(r.error()).msg("cache : contact");
}

void Orvane::saveKV(std::string_view k, const JVal& v) {
  if (!db) return;
  auto r = db->exec(writeCtx(),
                    "INSERT INTO brimsel_kv (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET "
                    "v=excluded.v",
                    k, toBytes(v.json()));
  if (!r) log().warn().err(r.error()).msg("cache : kv");
}

std::optional<std::string> Orvane::loadKVText(std::string_view k) {
  if (!db) return std::nullopt;
  std::optional<std::string> out;
  (void)db->queryRow(ctx, "SELECT v FROM brimsel_kv WHERE k=$1", [&](const sql::Row& r) -> Error {
    out = r.text(0);
    return {};
  }, k);
  return out;
}

Error Orvane::putMsg(const msgRow& m) {
  if (!db) return newError("sql: database is closed");
  // On conflict the conv and time columns are rewritten too, so saving a row under a new conv
  // really moves it (moveMsgs relies on this). This is the only cache write that returns its
  // error.
  auto r = db->exec(writeCtx(),
                    "INSERT INTO brimsel_msg (id, conv, time, data) VALUES ($1, $2, $3, $4) ON "
                    "CONFLICT (id) DO UPDATE SET conv=excluded.conv, time=excluded.time, "
                    "data=excluded.data",
                    m.ID, m.Conv, m.Time, toBytes(toJson(m)));
  if (!r) {
    log().warn().err(r.error()).msg("cache : message");
    return r.error();
  }
  return {};
}

std::optional<msgRow> Orvane::getMsg(const std::string& id) {
  auto found = findMsg(id);
  // Collapses findMsg's three outcomes (error, missing, undecodable) into nullopt.
  return found ? std::move(*found) : std::nullopt;
}

Result<std::optional<msgRow>> Orvane::findMsg(const std::string& id) {
  if (!db) return std::unexpected(newError("sql: database is closed"));
  std::optional<msgRow> out;
  const Error err = db->queryRow(ctx, "SELECT data FROM brimsel_msg WHERE id=$1",
                                 [&](const sql::Row& r) -> Error {
                                   msgRow m;
                                   if (decodeJson(r.text(0), m)) out = std::move(m);
                                   return {};
                                 },
                                 id);
  // ErrNoRows means the id is unknown and gives nullopt without an error; a stored body that does
  // not decode also gives nullopt.
  if (err && !is(err, sql::ErrNoRows)) return std::unexpected(err);
  return out;
}

std::vector<msgRow> Orvane::queryMsgs(const std::string& conv, int64_t beforeTime,
                                      const std::string& beforeID, int64_t limit) {
  if (!db) return {};
  // Rows sharing one millisecond are ordered by id, so that a page bounded by its oldest row
  // never repeats or skips a row of that millisecond.
  Error err;
  std::vector<msgRow> rows;
  // Three ways to page. With no time bound you get the newest `limit` rows. With a time but no id
  // the bound is inclusive: time<=beforeTime. With both, the result starts strictly before the
  // pair. Example: rows (5,a), (5,b), (4,c) with limit 2 give (5,b), (5,a); the next call with
  // beforeTime 5 and beforeID a gives (4,c).
  if (beforeTime <= 0) {
    rows = scanRows(*db, ctx,
                    "SELECT data FROM brimsel_msg WHERE conv=$1 ORDER BY time DESC, id DESC LIMIT $2",
                    {sql::Value(std::string_view(conv)), sql::Value(limit)}, &err);
  } else if (beforeID.empty()) {
    rows = scanRows(*db, ctx,
                    "SELECT data FROM brimsel_msg WHERE conv=$1 AND time<=$2 ORDER BY time DESC, "
                    "id DESC LIMIT $3",
                    {sql::Value(std::string_view(conv)), sql::Value(beforeTime), sql::Value(limit)},
                    &err);
  } else {
    rows = scanRows(*db, ctx,
                    "SELECT data FROM brimsel_msg WHERE conv=$1 AND (time<$2 OR (time=$2 AND "
                    "id<$3)) ORDER BY time DESC, id DESC LIMIT $4",
                    {sql::Value(std::string_view(conv)), sql::Value(beforeTime),
                     sql::Value(std::string_view(beforeID)), sql::Value(limit)},
                    &err);
  }
  if (err) {
    log().warn().err(err).msg("cache : lecture");
    return {};
  }
  // The query reads newest first so LIMIT keeps the latest rows; reversing hands them back oldest
  // first.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<msgRow> Orvane::incomingSince(const std::string& conv, int64_t time) {
  if (!db) return {};
  Error err;
  // The newest 500, oldest first: after a long silence the receipts go to what was read last.
  auto rows = scanRows(*db, ctx,
                       "SELECT data FROM (SELECT data, time, id FROM brimsel_msg WHERE conv=$1 AND "
                       "time>$2 ORDER BY time DESC, id DESC LIMIT 500) ORDER BY time ASC, id ASC",
                       {sql::Value(std::string_view(conv)), sql::Value(time)}, &err);
  // On a query failure it returns an empty list and logs nothing.
  if (err) return {};
  std::vector<msgRow> out;
  for (auto& m : rows) {
    // Filtering happens after the 500-row limit, so fewer than 500 may come back. Outgoing rows,
    // admin rows and rows with no sender ACI are dropped.
    if (!m.FromMe && m.Kind != "admin" && !m.SenderID.empty()) out.push_back(std::move(m));
  }
  return out;
}

void Orvane::moveMsgs(const std::string& oldConv, const std::string& newConv) {
  if (!db) return;
  Error err;
  auto rows = scanRows(*db, ctx, "SELECT data FROM brimsel_msg WHERE conv=$1",
                       {sql::Value(std::string_view(oldConv))}, &err);
  if (err) return;
  // Each row is rewritten with its own upsert. A failing row is logged by putMsg and the loop goes
  // on with the rest.
  for (auto& m : rows) {
    m.Conv = newConv;
    putMsg(m);
  }
}

Error Orvane::wipeStore() {
  if (!db) return newError("sql: database is closed");
  std::vector<Error> errs;
  // The search's copy of the texts goes too, with any copy a replaced row left behind.
  for (const char* stmt : {"DELETE FROM brimsel_msg", "DELETE FROM brimsel_msg_texte", "DELETE FROM brimsel_conv",
                           "DELETE FROM brimsel_contact", "DELETE FROM brimsel_kv"}) {
    // Every statement runs even after one fails; the failures are joined into a single error.
    if (auto r = db->exec(writeCtx(), stmt); !r) errs.push_back(r.error());
  }
  return Error::join(std::move(errs));
}

std::vector<std::string> Orvane::knownGroups(const std::string& aci) {
  std::vector<std::string> out;
  if (!db) return out;
  // This reads talvex's own groups table directly. Empty identifiers are skipped, and a failed
  // query gives an empty list after a debug log.
  auto err = db->query(ctx, "SELECT group_identifier FROM talvex_groups WHERE account_id=$1",
                       [&](const sql::Row& r) -> Error {
                         auto id = r.text(0);
                         if (!id.empty()) out.push_back(std::move(id));
                         return {};
                       },
                       aci);
  if (err) {
    log().debug().err(err).msg("liste des groupes");
    return {};
  }
  return out;
}

}  // namespace brimsel::bridge
