// brimsel-signal as the host drives it, over a cache of 10,000 conversations and 100,000
// messages (all in one conversation, so that a history page reads from the largest one):
// start to "hello", idle resident memory, one conversation-list pass, a history page of 50 and a
// message search, each beside its target. The search is also shown beside a plain SQLite scan
// of the same texts, timed here on the same file.
//
//   bench_host <brimsel-signal> <scratch dir>
#include <sqlite3.h>

#include <cstdio>
#include <cctype>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

using namespace benchutil;
using namespace std::chrono_literals;

namespace {

constexpr int kConvs = 10000;
constexpr int kMessages = 100000;
// Some words carry accented or capital letters, so the seeded texts contain multi-byte UTF-8 and
// mixed case.
const char* const kWords[] = {"salut", "demain", "réunion", "café", "à", "plus", "tard", "merci", "beaucoup",
                              "ça", "marche", "on", "se", "voit", "où", "Été", "soirée", "photo", "train",
                              "retard", "bisous", "œuvre", "déjà", "vu", "appelle", "moi", "quand", "tu",
                              "peux", "super", "idée", "week-end", "pluie", "soleil", "maison", "travail"};

// The first field is 0xaaaa0000 plus i and the last is i in twelve hex digits. So i = 0 gives
// aaaa0000-0000-4000-8000-000000000000, and every i below kConvs gives a distinct 36-character id
// that fits the 40-byte buffer.
std::string uuidOf(int i) {
  char b[40];
  snprintf(b, sizeof b, "%08x-0000-4000-8000-%012x", 0xaaaa0000u + static_cast<unsigned>(i),
           static_cast<unsigned>(i));
  return b;
}

// Only quotes and backslashes are escaped, which covers every character the seeded names and word
// lists contain.
std::string quoteJson(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

// SQLITE_DONE and SQLITE_ROW pass as success, so step results go through the same check; any other
// code prints SQLite's message and ends the process.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

// Fills the cache tables the bridge created on its first run.
void seed(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  exec(db, "BEGIN");
  sqlite3_stmt* conv = nullptr;
  sqlite3_stmt* contact = nullptr;
  sqlite3_stmt* msg = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO brimsel_conv (id, data) VALUES (?, ?)", -1, &conv, nullptr), db, "conv");
  check(sqlite3_prepare_v2(db, "INSERT INTO brimsel_contact (id, data) VALUES (?, ?)", -1, &contact, nullptr), db,
        "contact");
  check(sqlite3_prepare_v2(db, "INSERT INTO brimsel_msg (id, conv, time, data) VALUES (?, ?, ?, ?)", -1, &msg,
                           nullptr),
        db, "msg");
  // A fixed seed makes every run insert the same texts, so timings compare across runs.
  std::mt19937 rng(7);
  auto text = [&](int words) {
    std::string t;
    for (int w = 0; w < words; ++w) {
      if (w) t += ' ';
      t += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    }
    return t;
  };
  auto run = [&](sqlite3_stmt* st) {
    check(sqlite3_step(st), db, "insert");
    // Resetting lets the one prepared statement be stepped again after its parameters are rebound
    // for the next row.
    sqlite3_reset(st);
  };
  const int64_t t0 = 1700000000000;
  for (int i = 0; i < kConvs; ++i) {
    // Every tenth conversation (i % 10 == 9) is a group. Its id is 43 copies of one letter
    // followed by i, so i = 9 gives 43 'J's then "9". Only the other conversations also get a
    // contact row.
    const std::string id = i % 10 == 9 ? std::string(43, static_cast<char>('A' + i % 26)) + std::to_string(i) : uuidOf(i);
    std::string body;
    if (i % 10 == 9) {
      std::string members;
      // Members are the uuids of i to i+4, wrapping modulo kConvs, so i = 9999 lists 9999, 0, 1, 2
      // and 3.
      for (int m = 0; m < 5; ++m) members += (m ? "," : "") + quoteJson(uuidOf((i + m) % kConvs));
      body = "{\"group\":true,\"name\":" + quoteJson("Groupe " + std::to_string(i)) + ",\"members\":[" + members +
             "],\"last_text\":" + quoteJson(text(6)) + ",\"last_time\":" + std::to_string(t0 + i * 1000) + "}";
    } else {
      body = "{\"members\":[" + quoteJson(id) + "],\"last_text\":" + quoteJson(text(6)) +
             ",\"last_time\":" + std::to_string(t0 + i * 1000) + ",\"read_wm\":" + std::to_string(t0) + "}";
      const std::string c = "{\"name\":" + quoteJson("Prénom " + std::to_string(i)) + ",\"number\":\"+336" +
                            std::to_string(10000000 + i) + "\"}";
      sqlite3_bind_text(contact, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(contact, 2, c.c_str(), -1, SQLITE_TRANSIENT);
      run(contact);
    }
    sqlite3_bind_text(conv, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(conv, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    run(conv);
  }
  const std::string big = uuidOf(0);
  for (int i = 0; i < kMessages; ++i) {
    const bool mine = i % 3 == 0;
    // Messages are one minute apart, so their times are all distinct. Every third one is the
    // account's own, and the id joins the sender part with the time, which keeps ids unique.
    const int64_t t = t0 + static_cast<int64_t>(i) * 60000;
    const std::string id = (mine ? std::string("moi") : big) + "|" + std::to_string(t);
    std::string words = text(4 + static_cast<int>(rng() % 12));
    // i % 997 == 0 holds for i = 0, 997, … up to 99,700, so 101 messages contain the searched
    // word.
    if (i % 997 == 0) words += " anniversaire";
    const std::string body = "{\"id\":" + quoteJson(id) + ",\"conv\":" + quoteJson(big) + ",\"text\":" +
                             quoteJson(words) + ",\"from_me\":" + (mine ? "true" : "false") +
                             ",\"sender\":\"Prénom 0\",\"sender_id\":" + quoteJson(mine ? "" : big) +
                             ",\"time\":" + std::to_string(t) + ",\"status\":\"INCOMING_COMPLETE\",\"kind\":\"signal\"}";
    sqlite3_bind_text(msg, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(msg, 2, big.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(msg, 3, t);
    sqlite3_bind_text(msg, 4, body.c_str(), -1, SQLITE_TRANSIENT);
    run(msg);
  }
  sqlite3_finalize(conv);
  sqlite3_finalize(contact);
  sqlite3_finalize(msg);
  // All 110,000-odd inserts share one transaction, committed once here.
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Lower-cases each byte with std::tolower, so "Anniversaire" becomes "anniversaire" for the LIKE
// pattern.
std::string plierAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A plain scan of the same texts by SQLite alone (its own LIKE, no folding): the floor any search
// that reads every row stands on.
double plainScanMs(const std::string& path, const std::string& pattern) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, conv, time, json_extract(CAST(data AS TEXT), '$.text') FROM brimsel_msg "
                           "WHERE json_extract(CAST(data AS TEXT), '$.text') LIKE ? ORDER BY time DESC LIMIT 50",
                           -1, &st, nullptr),
        db, "scan");
  std::vector<double> times;
  // Seven runs, reporting the median. Each run binds the pattern and steps through every result
  // row, so the whole query cost is timed.
  for (int r = 0; r < 7; ++r) {
    const auto t0 = Clock::now();
    sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    times.push_back(msSince(t0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return median(times);
}

// The time from sending a command to the event that answers it, median of `n` runs.
double answerMs(Bridge& b, const std::string& line, const std::string& ev, int n) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    // The time covers writing the command and waiting for the event named ev; if the event never
    // arrives, the benchmark stops with an error.
    b.send(line);
    if (!b.waitEvent(ev)) {
      fprintf(stderr, "no %s answer to %s\n", ev.c_str(), line.c_str());
      std::exit(1);
    }
    times.push_back(msSince(t0));
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_host <brimsel-signal> <scratch dir>\n");
    return 2;
  }
  const std::string program = argv[1];
  const std::filesystem::path dir = argv[2];
  // The scratch directory is wiped, so the first bridge run starts from an empty data directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::map<std::string, std::string> env{{"BRIMSEL_DATA", (dir / "data").string()}};
  const std::string log = (dir / "bridge.log").string();
  {
    // This first run only lets the bridge create its database and tables; it is stopped before
    // seed writes into the same file.
    Bridge first(program, env, log);
    first.waitEvent("state");
    first.stop();
  }
  const std::string db = (dir / "data" / "signal" / "signal.db").string();
  seed(db);

  // Start: launch to "hello", five times; the resident memory of the last, once idle.
  std::vector<double> starts;
  long rss = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    // Each of the five launches is a fresh process over the seeded cache. The start time runs from
    // construction to the "hello" event, and memory is read on the last launch after one idle
    // second.
    Bridge b(program, env, log);
    if (!b.waitEvent("hello")) return 1;
    starts.push_back(msSince(t0));
    b.waitEvent("state");
    if (i == 4) {
      std::this_thread::sleep_for(1s);
      rss = b.rssKB();
    }
    b.stop();
  }
  print({"start: launch to \"hello\" (10,000 conversations, 100,000 messages)", median(starts), "ms", 20, "target"});
  print({"start: idle resident memory", static_cast<double>(rss) / 1024.0, "MB", 25, "target"});

  Bridge b(program, env, log);
  b.waitEvent("state");
  // The host's page (50 listed) and the whole list.
  for (const int count : {50, kConvs}) {
    const double list = answerMs(b, R"({"cmd":"conversations","count":)" + std::to_string(count) + "}",
                                 "conversations", 9);
    print({"conversation list: one pass over 10,000 conversations, " + std::to_string(count) + " listed", list,
           "ms", 10, "target"});
  }
  const std::string big = uuidOf(0);
  // The conversation uuidOf(0) holds all 100,000 messages, so the page comes from the largest
  // history.
  const double page = answerMs(b, R"({"cmd":"messages","conv":")" + big + R"(","count":50})", "messages", 21);
  print({"history: one page of 50 from 100,000 messages", page, "ms", 5, "target"});
  // A word of about one row in a thousand, then one of no row at all (every row is read).
  for (const auto& [word, what] : {std::pair<std::string, std::string>{"Anniversaire", "a word of 100 rows"},
                                   {"Introuvable", "a word of no row"}}) {
    // The command's word is capitalised while the seeded word is lower case, so the search has to
    // match without regard to case.
    const double search = answerMs(
        b, R"({"cmd":"search_messages","text":")" + word + R"(","limit":50})", "search_messages", 7);
    // The scan's pattern is lowered and wrapped in %, for example "%anniversaire%", so it matches
    // the word anywhere in a text.
    const double scan = plainScanMs(db, "%" + plierAscii(word) + "%");
    char note[96];
    snprintf(note, sizeof note, "target; a plain SQLite scan of the texts: %.1f ms", scan);
    print({"search_messages over 100,000 messages, " + what, search, "ms", 150, note});
  }
  b.stop();
  return 0;
}
