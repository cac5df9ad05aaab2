// The cache store over a real database file: opening, rows, paging, search.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "bridge/dirs.h"
#include "bridge/emit.h"
#include "bridge/orvane.h"
#include "bridge/recherche.h"

namespace brimsel::bridge {
namespace {

namespace fs = std::filesystem;

// Kind, Status and SenderID are set so that incomingSince counts the row as another sender's
// message.
msgRow row(std::string id, std::string conv, int64_t time, std::string text = "") {
  msgRow m;
  m.ID = std::move(id);
  m.Conv = std::move(conv);
  m.Time = time;
  m.Text = std::move(text);
  m.Kind = "signal";
  m.Status = "INCOMING_COMPLETE";
  m.SenderID = "aci";
  return m;
}

// Keeps the returned order, so tests check ordering too.
std::vector<std::string> ids(const std::vector<msgRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// Each test opens a real store in a directory named after the process and the test; events_ has no
// lock since these calls write events on the test thread.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("brimsel-bridge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ::setenv("BRIMSEL_DATA", dir_.c_str(), 1);
    // No clock or client factory: only the store is used.
    o_ = newOrvane(Context().withLogger(Logger(log_, LogLevel::Debug)));
    ASSERT_FALSE(o_->openStore());
    // Set after openStore, so no event from opening reaches events_.
    setEventCapture([this](std::string_view l) { events_.push_back(nlohmann::json::parse(l)); });
  }
  void TearDown() override {
    // The hook goes first, so shutdown writes nothing into a fixture being torn down.
    setEventCapture(nullptr);
    o_->shutdown();
    o_.reset();
    ::unsetenv("BRIMSEL_DATA");
    fs::remove_all(dir_);
  }
  void execSql(std::string_view sql) { ASSERT_TRUE(o_->db->exec(Context(), sql).has_value()) << sql; }
  // The "search_messages" event for text and limit.
  nlohmann::json search(const std::string& text, int64_t limit = 0) {
    // Cleared first so exactly one search_messages event is expected; its query echoes the text as
    // given, spaces included.
    events_.clear();
    o_->searchMessages(text, limit);
    EXPECT_EQ(events_.size(), 1u);
    if (events_.empty()) return {};
    EXPECT_EQ(events_[0]["ev"], "search_messages");
    EXPECT_EQ(events_[0]["query"], text);
    return events_[0]["items"];
  }
  std::set<std::string> searchIds(const std::string& text) {
    std::set<std::string> out;
    // A set of ids, so order does not matter.
    for (const auto& i : search(text)) out.insert(i["id"].get<std::string>());
    return out;
  }

  fs::path dir_;
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  std::shared_ptr<Orvane> o_;
  std::vector<nlohmann::json> events_;
};

TEST_F(StoreTest, OpeningMakesPrivateFilesAndTheCacheTables) {
  // The path follows BRIMSEL_DATA: the data directory, then signal, then signal.db.
  const std::string path = dbPath();
  EXPECT_EQ(path, (dir_ / "signal" / "signal.db").string());
  // The directory must be 0700, and the database with its WAL and shared-memory files 0600.
  for (const auto& p : {dir_ / "signal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // The -wal and -shm files exist only in WAL mode, which is checked next.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  std::string mode;
  int64_t fk = 0, timeout = 0;
  Context ctx;
  ASSERT_FALSE(o_->db->queryRow(ctx, "PRAGMA journal_mode", [&](const sql::Row& r) {
    mode = r.text(0);
    return Error();
  }));
  ASSERT_FALSE(o_->db->queryRow(ctx, "PRAGMA foreign_keys", [&](const sql::Row& r) {
    fk = r.int64(0);
    return Error();
  }));
  ASSERT_FALSE(o_->db->queryRow(ctx, "PRAGMA busy_timeout", [&](const sql::Row& r) {
    timeout = r.int64(0);
    return Error();
  }));
  // WAL journal, foreign keys on, and a 15000 ms busy timeout.
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(timeout, 15000);
  // Four cache tables and the index, counted by name in sqlite_master.
  int64_t tables = 0;
  ASSERT_FALSE(o_->db->queryRow(ctx,
                                "SELECT count(*) FROM sqlite_master WHERE name IN ('brimsel_conv', "
                                "'brimsel_contact', 'brimsel_msg', 'brimsel_kv', "
                                "'brimsel_msg_conv_time')",
                                [&](const sql::Row& r) {
                                  tables = r.int64(0);
                                  return Error();
                                }));
  EXPECT_EQ(tables, 5);
  // The folding function exists on every connection of the pool, also inside a transaction.
  std::string folded;
  // Inside the transaction the query runs on the connection the transaction holds, so the function
  // must be registered there as well.
  ASSERT_FALSE(o_->db->transaction(ctx, [&](const Context& tx) {
    return o_->db->queryRow(tx, "SELECT brimsel_plier('CŒUR'), brimsel_plier(x'c389'), brimsel_plier(3)",
                            [&](const sql::Row& r) {
                              folded = r.text(0) + "|" + r.text(1) + "|" + (r.isNull(2) ? "null" : "?");
                              return Error();
                            });
  }));
  // A number gives NULL; the two texts are folded.
  EXPECT_EQ(folded, "coeur|e|null");
}

TEST_F(StoreTest, ConversationsAndContactsSurviveAReloadAndBadBodiesAreSkipped) {
  convState g;
  g.Group = true;
  g.Name = "Les amis";
  g.Members = {"a", "b"};
  o_->saveConv("g1", g);
  o_->saveConv("c1", convState{});
  g.Name = "Renommé";
  // Same id: the row is replaced, not added.
  o_->saveConv("g1", g);  // an upsert
  o_->saveConv("gone", g);
  o_->delConv("gone");
  // Two bodies that fail to load: bytes that are not JSON, and a revision of the wrong type;
  // loadCache skips both.
  execSql("INSERT INTO brimsel_conv (id, data) VALUES ('bad', x'7b7b')");
  execSql("INSERT INTO brimsel_conv (id, data) VALUES ('bad2', '{\"revision\":\"x\"}')");
  o_->saveContact("aci1", contact{"Ana", "+33", "", ""});

  // A second bridge over the same database shows what was persisted rather than what o_ holds in
  // memory.
  auto again = newOrvane(o_->ctx);
  again->db = o_->db;
  again->loadCache();
  ASSERT_EQ(again->convs.size(), 2u);
  EXPECT_EQ(again->convs["g1"].Name, "Renommé");
  EXPECT_EQ(again->convs["g1"].Members, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(again->convs.contains("c1"));
  ASSERT_EQ(again->contacts.size(), 1u);
  EXPECT_EQ(again->contacts["aci1"].Number, "+33");
  // The log counts only the conversations that loaded: g1 and c1.
  EXPECT_TRUE(log_->contains("cache chargé fils=2 contacts=1"));
}

TEST_F(StoreTest, KeyValueEntries) {
  std::string acct;
  // A missing key gives false and leaves acct untouched.
  EXPECT_FALSE(o_->loadKV("account", acct));
  o_->saveKV("account", "0d3c1f6a-1111-4222-8333-444455556666");
  ASSERT_TRUE(o_->loadKV("account", acct));
  EXPECT_EQ(acct, "0d3c1f6a-1111-4222-8333-444455556666");
  o_->saveKV("account", "autre");
  ASSERT_TRUE(o_->loadKV("account", acct));
  EXPECT_EQ(acct, "autre");
  // Values are stored as JSON text, hence the quotes.
  EXPECT_EQ(o_->loadKVText("account"), "\"autre\"");
  int64_t n = 0;
  // A type mismatch fails instead of converting.
  EXPECT_FALSE(o_->loadKV("account", n));  // not a number
  o_->saveKV("n", int64_t{42});
  ASSERT_TRUE(o_->loadKV("n", n));
  EXPECT_EQ(n, 42);
}

TEST_F(StoreTest, MessagesAreStoredWholeAndUpserted) {
  msgRow m = row("a|1", "c1", 100, "bonjour");
  m.Reactions = {Reaction{"👍", "Bo", false, "b"}};
  o_->putMsg(m);
  auto got = o_->getMsg("a|1");
  ASSERT_TRUE(got);
  // Compared as JSON, so every field, reactions included, round-trips.
  EXPECT_EQ(toJson(*got), toJson(m));
  EXPECT_FALSE(o_->getMsg("nope"));

  // Stored without the empty keys.
  std::string data;
  ASSERT_FALSE(o_->db->queryRow(Context(), "SELECT data FROM brimsel_msg WHERE id='a|1'",
                                [&](const sql::Row& r) {
                                  data = r.text(0);
                                  return Error();
                                }));
  // Empty lists are left out of the stored body, while set fields appear under their JSON names.
  EXPECT_EQ(data.find("readers"), std::string::npos);
  EXPECT_EQ(data.find("attachments"), std::string::npos);
  EXPECT_NE(data.find(R"("sender_id":"aci")"), std::string::npos);

  m.Conv = "c2";
  m.Time = 200;
  // Same id: the upsert moves the row to c2 at time 200.
  o_->putMsg(m);
  EXPECT_EQ(ids(o_->queryMsgs("c1", 0, "", 10)).size(), 0u);
  EXPECT_EQ(ids(o_->queryMsgs("c2", 0, "", 10)), std::vector<std::string>{"a|1"});

  // A body that is not JSON: getMsg misses it and queryMsgs leaves it out instead of failing the
  // page.
  execSql("INSERT INTO brimsel_msg (id, conv, time, data) VALUES ('bad', 'c2', 150, 'nope')");
  EXPECT_FALSE(o_->getMsg("bad"));
  EXPECT_EQ(ids(o_->queryMsgs("c2", 0, "", 10)), std::vector<std::string>{"a|1"});
}

TEST_F(StoreTest, HistoryPagesComeOldestFirst) {
  for (int i = 1; i <= 5; ++i) o_->putMsg(row("m" + std::to_string(i), "c", i * 10));
  o_->putMsg(row("other", "d", 15));
  // With no bound, the newest count rows come back oldest first: m3, m4, m5.
  EXPECT_EQ(ids(o_->queryMsgs("c", 0, "", 3)), (std::vector<std::string>{"m3", "m4", "m5"}));
  // The bound (30, "m3") excludes m3 itself and everything after it, leaving m1 and m2.
  EXPECT_EQ(ids(o_->queryMsgs("c", 30, "m3", 3)), (std::vector<std::string>{"m1", "m2"}));
  // A time alone keeps the rows at that time.
  EXPECT_EQ(ids(o_->queryMsgs("c", 30, "", 10)), (std::vector<std::string>{"m1", "m2", "m3"}));
  // Nothing is older than (10, "m1"), so the page is empty.
  EXPECT_TRUE(o_->queryMsgs("c", 10, "m1", 3).empty());
}

// Rows that share one millisecond: paging by the oldest row of each page walks every row
// exactly once and ends, even when more rows than a page share the bound's time.
TEST_F(StoreTest, PagingThroughRowsOfTheSameMillisecondEnds) {
  std::set<std::string> all;
  // Seven rows share time 500, more than most page sizes tried; three earlier and one later row
  // make eleven.
  for (int i = 0; i < 7; ++i) {
    const std::string id = "s|" + std::to_string(i);
    o_->putMsg(row(id, "c", 500));
    all.insert(id);
  }
  for (int i = 0; i < 3; ++i) {
    const std::string id = "t|" + std::to_string(i);
    o_->putMsg(row(id, "c", 400 + i));
    all.insert(id);
  }
  o_->putMsg(row("u|0", "c", 600));
  all.insert("u|0");

  for (int64_t count : {1, 2, 3, 4, 7, 20}) {
    std::vector<std::string> seen;
    auto page = o_->queryMsgs("c", 0, "", count);
    int pages = 0;
    while (!page.empty()) {
      ASSERT_LT(++pages, 100) << "paging does not end with count " << count;
      // Pages come oldest first; pushing each in reverse builds the walk newest first.
      for (auto it = page.rbegin(); it != page.rend(); ++it) seen.push_back(it->ID);
      // Within a page: oldest first by (time, id).
      for (size_t i = 1; i < page.size(); ++i) {
        EXPECT_TRUE(std::make_pair(page[i - 1].Time, page[i - 1].ID) <
                    std::make_pair(page[i].Time, page[i].ID));
      }
      // A page shorter than count is the last one.
      if (static_cast<int64_t>(page.size()) < count) break;  // "more" is false
      // The next bound is this page's oldest row by time and id, so rows at the same time with
      // smaller ids still follow.
      page = o_->queryMsgs("c", page.front().Time, page.front().ID, count);
    }
    // Equal size and equal set together mean each row was seen exactly once.
    EXPECT_EQ(seen.size(), all.size()) << "count " << count;
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all) << "count " << count;
  }
}

TEST_F(StoreTest, IncomingSinceKeepsOnlyOthersMessages) {
  o_->putMsg(row("a", "c", 10));
  o_->putMsg(row("b", "c", 20));
  msgRow mine = row("m", "c", 30);
  mine.FromMe = true;
  o_->putMsg(mine);
  msgRow admin = row("admin|x", "c", 40);
  admin.Kind = "admin";
  o_->putMsg(admin);
  msgRow anon = row("n", "c", 50);
  anon.SenderID = "";
  o_->putMsg(anon);
  o_->putMsg(row("z", "c", 60));
  o_->putMsg(row("elsewhere", "d", 70));
  // The bound is exclusive, so time 10 drops "a"; own, admin, sender-less and other-conversation
  // rows are left out.
  EXPECT_EQ(ids(o_->incomingSince("c", 10)), (std::vector<std::string>{"b", "z"}));
  EXPECT_EQ(ids(o_->incomingSince("c", 0)), (std::vector<std::string>{"a", "b", "z"}));
}

TEST_F(StoreTest, MoveMessagesToAnotherConversation) {
  o_->putMsg(row("a", "old", 1));
  o_->putMsg(row("b", "old", 2));
  o_->putMsg(row("c", "keep", 3));
  // Only rows of "old" move, and their stored body's Conv changes as well.
  o_->moveMsgs("old", "new");
  EXPECT_TRUE(o_->queryMsgs("old", 0, "", 10).empty());
  auto moved = o_->queryMsgs("new", 0, "", 10);
  EXPECT_EQ(ids(moved), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(moved[0].Conv, "new");
  EXPECT_EQ(ids(o_->queryMsgs("keep", 0, "", 10)), std::vector<std::string>{"c"});
}

TEST_F(StoreTest, WipeEmptiesEveryTableAndReportsEachFailure) {
  // One row in each of the four tables.
  auto fill = [&] {
    o_->putMsg(row("a", "c", 1));
    o_->saveConv("c", convState{});
    o_->saveContact("x", contact{"X", "", "", ""});
    o_->saveKV("account", "x");
  };
  auto count = [&](const char* table) {
    int64_t n = -1;
    EXPECT_FALSE(o_->db->queryRow(Context(), std::string("SELECT count(*) FROM ") + table,
                                  [&](const sql::Row& r) {
                                    n = r.int64(0);
                                    return Error();
                                  }));
    return n;
  };
  fill();
  EXPECT_FALSE(o_->wipeStore());
  for (const char* t : {"brimsel_msg", "brimsel_conv", "brimsel_contact", "brimsel_kv"}) {
    EXPECT_EQ(count(t), 0) << t;
  }

  fill();
  // The trigger aborts every delete on brimsel_msg, so that one table fails to empty.
  execSql("CREATE TRIGGER keep_msgs BEFORE DELETE ON brimsel_msg BEGIN SELECT RAISE(ABORT, 'messages gardés'); END");
  auto err = o_->wipeStore();
  // The error carries the trigger's message, brimsel_msg keeps its row, and the other three tables
  // are still emptied: one failure does not stop the rest.
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("messages gardés"), std::string::npos) << err.message();
  EXPECT_EQ(count("brimsel_msg"), 1);
  for (const char* t : {"brimsel_conv", "brimsel_contact", "brimsel_kv"}) EXPECT_EQ(count(t), 0) << t;
}

TEST_F(StoreTest, KnownGroupsReadTheClientStoreTable) {
  // The rows go in through a connection of our own, without the foreign key to the device table.
  sqlite3* h = nullptr;
  // In a plain SQLite connection foreign_keys is off by default, unlike the store's connections
  // checked above.
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &h), SQLITE_OK);
  char* msg = nullptr;
  const int rc = sqlite3_exec(h,
                              "INSERT INTO talvex_groups (account_id, group_identifier, master_key) "
                              "VALUES ('me', 'g1', 'k1'), ('me', '', 'k2'), ('other', 'g2', 'k3')",
                              nullptr, nullptr, &msg);
  // sqlite3_exec sets msg only on failure; it is copied before sqlite3_free.
  const std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << text;
  // Only the account's rows with a non-empty identifier count: g1, not the empty one nor the other
  // account's g2.
  EXPECT_EQ(o_->knownGroups("me"), std::vector<std::string>{"g1"});
  EXPECT_TRUE(o_->knownGroups("nobody").empty());

  // Without the table the answer is empty and the failure is only logged.
  execSql("ALTER TABLE talvex_groups RENAME TO talvex_groups_away");
  EXPECT_TRUE(o_->knownGroups("me").empty());
  EXPECT_TRUE(log_->contains("liste des groupes"));
}

TEST_F(StoreTest, SearchFoldsCaseAndAccents) {
  o_->putMsg(row("1", "c", 1, "un elan"));
  o_->putMsg(row("2", "c", 2, "ÉLAN !"));
  o_->putMsg(row("3", "c", 3, "son élan"));
  o_->putMsg(row("4", "c", 4, "cœur"));
  o_->putMsg(row("5", "c", 5, "rien"));
  msgRow noText = row("6", "c", 6);
  noText.Text = "";
  o_->putMsg(noText);
  // Both sides are folded, so "Élan" and "ELAN" match the same three rows; "rien" and the empty
  // text never do.
  EXPECT_EQ(searchIds("Élan"), (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(searchIds("ELAN"), (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(searchIds("coeur"), std::set<std::string>{"4"});
  EXPECT_EQ(searchIds("CŒUR"), std::set<std::string>{"4"});
}

TEST_F(StoreTest, SearchTakesLikeCharactersLiterally) {
  o_->putMsg(row("1", "c", 1, "50% de remise"));
  o_->putMsg(row("2", "c", 2, "50 euros"));
  o_->putMsg(row("3", "c", 3, "a_b"));
  o_->putMsg(row("4", "c", 4, "axb"));
  o_->putMsg(row("5", "c", 5, "c:\\temp"));
  o_->putMsg(row("6", "c", 6, "c:temp"));
  // motifLike escapes %, _ and the backslash, so "50 euros", "axb" and "c:temp" are not matched.
  EXPECT_EQ(searchIds("50%"), std::set<std::string>{"1"});
  EXPECT_EQ(searchIds("a_b"), std::set<std::string>{"3"});
  EXPECT_EQ(searchIds("c:\\t"), std::set<std::string>{"5"});
  // A lone "%" matches only a literal percent.
  EXPECT_EQ(searchIds("%"), std::set<std::string>{"1"});
}

// The search matches with brimsel_contient; it must answer what SQLite's own LIKE answers for the
// folded text and the pattern of motifLike, on every text and every search.
TEST_F(StoreTest, SearchMatchesAsTheLikeOfTheFoldedText) {
  // Case, ligatures, LIKE characters, raw byte escapes, an empty text and one with an embedded
  // NUL.
  const std::vector<std::string> texts = {
      "Un élan", "ÉLAN", "cœur", "50% de remise", "a_b", "axb", "c:\\temp", "c:temp", "ΣΑΣ",
      "a\xFF" "b", "\xC3", "😀 sourire", "", "Straße", "aaa", std::string("ab\0cd", 5), "İstanbul",
  };
  const std::vector<std::string> searches = {
      "elan", "ÉLAN", "coeur", "Œ", "50%", "%", "_", "a_b", "c:\\t", "\\", "σα", "\xEF\xBF\xBD", "b",
      "😀", "sse", "ß", "aa", "cd", "ab", "i̇", "istanbul", "x",
  };
  for (const auto& t : texts) {
    for (const auto& s : searches) {
      const std::string folded = plier(s);
      int64_t like = -1, contient = -1;
      // $1 is the text, $2 the escaped pattern of the folded search, $3 the folded search itself.
      ASSERT_FALSE(o_->db->queryRow(
          Context(), "SELECT brimsel_plier($1) LIKE $2 ESCAPE '\\', brimsel_contient($1, $3)",
          [&](const sql::Row& r) {
            like = r.int64(0);
            contient = r.int64(1);
            return Error();
          },
          t, motifLike(folded), folded));
      EXPECT_EQ(contient, like) << "text " << t << " search " << s;
    }
  }
  int64_t nulls = -1;
  // NULL or a number on either side gives NULL.
  ASSERT_FALSE(o_->db->queryRow(Context(),
                                "SELECT brimsel_contient(NULL, 'a') IS NULL AND brimsel_contient(12, '1') IS NULL "
                                "AND brimsel_contient('a', NULL) IS NULL",
                                [&](const sql::Row& r) {
                                  nulls = r.int64(0);
                                  return Error();
                                }));
  EXPECT_EQ(nulls, 1);
  // A NUL in the search matches nothing, where LIKE would have ended the pattern there.
  int64_t withNul = -1;
  ASSERT_FALSE(o_->db->queryRow(
      Context(), "SELECT brimsel_contient('abc', $1)",
      [&](const sql::Row& r) {
        withNul = r.int64(0);
        return Error();
      },
      std::string("ab\0", 3)));
  EXPECT_EQ(withNul, 0);
}

TEST_F(StoreTest, SearchResultsAndTheirShape) {
  msgRow a = row("a|1", "c1", 1, "Bonjour <toi>");
  // The angle brackets come back unchanged in the item.
  a.Sender = "Ana";
  a.FromMe = true;
  o_->putMsg(a);
  o_->putMsg(row("b|2", "c2", 2, "bonjour aussi"));
  // Spaces around the query are trimmed before matching, while the event echoes it untrimmed.
  auto items = search("  bonjour  ", 10);
  ASSERT_EQ(items.size(), 2u);
  // Newest first.
  EXPECT_EQ(items[0].dump(),
            R"({"conv":"c2","fromMe":false,"from_me":false,"id":"b|2","sender":"","text":"bonjour aussi","time":2})");
  // Keys are in sorted order in dump(); fromMe and from_me both carry the same flag.
  EXPECT_EQ(items[1].dump(),
            R"({"conv":"c1","fromMe":true,"from_me":true,"id":"a|1","sender":"Ana","text":"Bonjour <toi>","time":1})");
}

TEST_F(StoreTest, SearchNeverShowsTemporaryRows) {
  // Ids starting with "tmp_" are left out; "tmpx" and a bare "tmp" are not.
  o_->putMsg(row("tmp_123", "c", 1, "envoi"));
  o_->putMsg(row("tmpx", "c", 2, "envoi"));
  o_->putMsg(row("tmp", "c", 3, "envoi"));
  o_->putMsg(row("a|4", "c", 4, "envoi"));
  EXPECT_EQ(searchIds("envoi"), (std::set<std::string>{"tmp", "a|4"}));
}

// The search reads a copy of the texts that the database keeps in step with the rows, whoever
// writes them: it must find exactly what a reading of the rows themselves finds.
TEST_F(StoreTest, SearchFollowsEveryChangeOfTheRows) {
  o_->putMsg(row("a|1", "c", 10, "avant"));
  o_->putMsg(row("b|2", "c", 20, "gardé"));
  o_->putMsg(row("d|4", "c", 40, "effacé"));
  ASSERT_EQ(searchIds("avant"), std::set<std::string>{"a|1"});

  msgRow edited = row("a|1", "c", 10, "après");  // an edit of the same row
  o_->putMsg(edited);
  msgRow moved = row("b|2", "c", 25, "gardé encore");  // a new time for the same id
  o_->putMsg(moved);
  // Moving c to c2 must move the searched copies too.
  o_->moveMsgs("c", "c2");
  // Deleted through SQL, not through a bridge call.
  execSql("DELETE FROM brimsel_msg WHERE id = 'd|4'");
  // Written from outside the bridge's own calls: a body that is not JSON, a text that is a
  // number, a text that is not there.
  execSql("INSERT INTO brimsel_msg (id, conv, time, data) VALUES ('bad', 'c', 50, 'nope avant')");
  execSql(R"(INSERT INTO brimsel_msg (id, conv, time, data) VALUES ('num', 'c', 60, '{"text":12}'))");
  execSql(R"(INSERT INTO brimsel_msg (id, conv, time, data) VALUES ('none', 'c', 70, '{"sender":"après"}'))");

  // The edit replaced "avant", the deleted row is gone, and the body that is not JSON is never
  // found.
  EXPECT_EQ(searchIds("avant"), std::set<std::string>{});
  EXPECT_EQ(searchIds("après"), std::set<std::string>{"a|1"});
  EXPECT_EQ(searchIds("effacé"), std::set<std::string>{});
  // A text that is a JSON number is not searchable.
  EXPECT_EQ(searchIds("12"), std::set<std::string>{});
  auto items = search("garde");
  ASSERT_EQ(items.size(), 1u);
  // The moved row shows its new time and conversation.
  EXPECT_EQ(items[0]["time"], 25);
  EXPECT_EQ(items[0]["conv"], "c2");

  ASSERT_FALSE(o_->wipeStore());
  EXPECT_TRUE(search("après").empty());
  int64_t copies = -1;
  // brimsel_msg_texte holds the copies, and wipeStore empties it as well.
  ASSERT_FALSE(o_->db->queryRow(Context(), "SELECT count(*) FROM brimsel_msg_texte", [&](const sql::Row& r) {
    copies = r.int64(0);
    return Error();
  }));
  EXPECT_EQ(copies, 0);
}

TEST_F(StoreTest, SearchFindsRowsCachedBeforeItsCopyExisted) {
  o_->putMsg(row("a|1", "c", 1, "ancien message"));
  // The copy table and its insert trigger are dropped; reopening must recreate them and fill the
  // copy from rows already there.
  execSql("DROP TABLE brimsel_msg_texte");
  execSql("DROP TRIGGER brimsel_msg_texte_ins");
  o_->shutdown();
  o_ = newOrvane(Context().withLogger(Logger(log_, LogLevel::Debug)));
  ASSERT_FALSE(o_->openStore());
  EXPECT_EQ(searchIds("ANCIEN"), std::set<std::string>{"a|1"});
  o_->putMsg(row("b|2", "c", 2, "nouveau message"));
  EXPECT_EQ(searchIds("message"), (std::set<std::string>{"a|1", "b|2"}));
}

TEST_F(StoreTest, SearchLimitBounds) {
  // 250 rows written in one transaction straight through SQL, without putMsg.
  ASSERT_FALSE(o_->db->transaction(Context(), [&](const Context& tx) -> Error {
    for (int i = 0; i < 250; ++i) {
      const msgRow m = row("m" + std::to_string(i), "c", i, "pareil");
      TRY_ERR(o_->db->exec(tx, "INSERT INTO brimsel_msg (id, conv, time, data) VALUES ($1, $2, $3, $4)",
                           m.ID, m.Conv, m.Time, toBytes(toJson(m))));
    }
    return {};
  }));
  // A limit of 0, negative or over 200 gives 50; 1 and 200 are kept as given.
  for (int64_t limit : {0, -3, 500, 201}) EXPECT_EQ(search("pareil", limit).size(), 50u) << limit;
  EXPECT_EQ(search("pareil", 1).size(), 1u);
  auto top = search("pareil", 200);
  ASSERT_EQ(top.size(), 200u);
  // Newest first: m249 has the largest time.
  EXPECT_EQ(top[0]["id"], "m249");
}

TEST_F(StoreTest, BlankSearchOrNoDatabaseAnswersWithNoItems) {
  o_->putMsg(row("1", "c", 1, "   "));
  // putMsg writes no event.
  EXPECT_EQ(events_.size(), 0u);
  auto items = search(" \t ");
  EXPECT_TRUE(items.is_array());
  EXPECT_TRUE(items.empty());
  auto db = o_->db;
  // With no database the search still answers, with an empty list.
  o_->db = nullptr;
  EXPECT_TRUE(search("x").empty());
  o_->db = db;
}

TEST_F(StoreTest, WritesFinishAfterTheRootContextEnds) {
  auto [root, cancel] = Context().withCancel();
  auto o = newOrvane(root);
  o->db = o_->db;
  // The root is cancelled before the write, yet the row is stored.
  cancel();
  o->putMsg(row("late", "c", 1, "x"));
  EXPECT_TRUE(o_->getMsg("late"));
}

TEST(StoreOpenTest, FailureClosesEverythingAndReportsTheCause) {
  const fs::path dir = fs::temp_directory_path() / ("brimsel-bridge-open-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Opening fails because a directory stands where the database file goes.
  fs::create_directories(dir / "signal" / "signal.db");  // a directory where the file should be
  ::setenv("BRIMSEL_DATA", dir.c_str(), 1);
  auto o = newOrvane(Context().withLogger(Logger()));
  auto err = o->openStore();
  EXPECT_TRUE(err);
  // On failure both db and sm are reset.
  EXPECT_FALSE(o->db);
  EXPECT_FALSE(o->sm);
  ::unsetenv("BRIMSEL_DATA");
  fs::remove_all(dir);
}

TEST(DirsTest, DataAndMediaDirectories) {
  // The four variables are saved and restored, so later tests see the environment unchanged.
  const char* saved[] = {"BRIMSEL_DATA", "XDG_DATA_HOME", "BRIMSEL_MEDIA", "HOME"};
  std::map<std::string, std::optional<std::string>> old;
  for (const char* k : saved) {
    const char* v = std::getenv(k);
    old[k] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(k);
  }
  ::setenv("HOME", "/home/ana", 1);
  // Without XDG_DATA_HOME the path is under HOME; an empty HOME gives a relative path.
  EXPECT_EQ(dataDir(), "/home/ana/.local/share/brimsel");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(dataDir(), ".local/share/brimsel");
  ::setenv("XDG_DATA_HOME", "/x//y/", 1);
  // Repeated and trailing slashes are collapsed.
  EXPECT_EQ(dataDir(), "/x/y/brimsel");
  EXPECT_EQ(mediaDir(), "/x/y/brimsel/media");
  ::setenv("BRIMSEL_DATA", "rel/data/", 1);
  // BRIMSEL_DATA is taken as given, trailing slash included.
  EXPECT_EQ(dataDir(), "rel/data/");
  ::setenv("BRIMSEL_MEDIA", "/m", 1);
  EXPECT_EQ(mediaDir(), "/m");

  const fs::path tmp = fs::temp_directory_path() / ("brimsel-dirs-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  ::setenv("BRIMSEL_DATA", (tmp / "a" / "b").c_str(), 1);
  // sgDir creates each missing level with mode 0700.
  EXPECT_EQ(sgDir(), (tmp / "a" / "b" / "signal").string());
  for (const auto& p : {tmp / "a", tmp / "a" / "b", tmp / "a" / "b" / "signal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ::chmod((tmp / "a" / "b" / "signal").c_str(), 0755);
  // Called on an existing directory with a looser mode, sgDir resets it to 0700.
  sgDir();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a" / "b" / "signal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(tmp);

  for (const auto& [k, v] : old) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

}  // namespace
}  // namespace brimsel::bridge
