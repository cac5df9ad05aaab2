// The conversation list, history pages and the contact and group search, as the host sees them
// from brimsel-signal over a seeded cache.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace brimsel::testing {
namespace {

using nlohmann::json;

// start() expects this line and then kUnpaired as the first two lines of every bridge run, in that
// order.
const char* const kHello = R"({"ev":"hello","service":"signal","version":1})";
const char* const kUnpaired = R"({"ev":"state","state":"unpaired"})";

const std::string kNobody = "00000000-0000-0000-0000-000000000000";  // no account connected
const std::string kAlice = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kBob = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string kCarol = "aaaaaaaa-0000-4000-8000-000000000003";
const std::string kEloise = "aaaaaaaa-0000-4000-8000-000000000004";
const std::string kNameless = "aaaaaaaa-0000-4000-8000-000000000005";
const std::string kPaul = "aaaaaaaa-0000-4000-8000-000000000006";
// Group ids are 43 repeated letters plus "=", 44 characters in all, so they differ in form from
// the person UUIDs above.
const std::string kFamille = std::string(43, 'F') + "=";
const std::string kCachee = std::string(43, 'H') + "=";
const std::string kSansNom = std::string(43, 'U') + "=";

// Runs one or more SQL statements in a single sqlite3_exec call against a database that must
// already exist. A failed open stops only this helper. A failed statement is reported with
// SQLite's message and the SQL, and the test goes on.
void execSql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  // Without SQLITE_OPEN_CREATE the open fails if SetUp's first run did not leave signal.db behind.
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
  sqlite3_free(err);
  sqlite3_close(h);
}

// Wraps text in single quotes without escaping. Every id and JSON dump passed here therefore
// contains no single quote.
std::string q(const std::string& s) { return "'" + s + "'"; }

class ListHostTest : public ::testing::Test {
 protected:
  // Seeding needs the bridge's own tables, so the bridge runs once with no commands. That lets it
  // create the database before any rows are inserted.
  void SetUp() override {
    // A first run creates the database; the cache is then seeded from outside.
    BridgeProcess first(tmp_.path("data"));
    // Closing its input ends the run, so waitExit returns its status. A non-zero exit stops the
    // test before any seeding.
    first.closeInput();
    ASSERT_EQ(first.waitExit(), 0);
    db_ = tmp_.path("data") + "/signal/signal.db";
  }
  void conv(const std::string& id, const json& st) {
    execSql(db_, "INSERT INTO brimsel_conv (id, data) VALUES (" + q(id) + ", " + q(st.dump()) + ")");
  }
  void person(const std::string& id, const json& c) {
    execSql(db_,
            "INSERT INTO brimsel_contact (id, data) VALUES (" + q(id) + ", " + q(c.dump()) + ")");
  }
  // The id, conversation and time are written both into the JSON body and into their own columns.
  // "kind" defaults to "signal" unless the caller sets it, as the admin row does.
  void msg(const std::string& conv, const std::string& id, int64_t time, json body = json::object()) {
    body["id"] = id;
    body["conv"] = conv;
    body["time"] = time;
    if (!body.contains("kind")) body["kind"] = "signal";
    execSql(db_, "INSERT INTO brimsel_msg (id, conv, time, data) VALUES (" + q(id) + ", " +
                     q(conv) + ", " + std::to_string(time) + ", " + q(body.dump()) + ")");
  }
  // Must come after all seeding, since the bridge reads the cache that is already on disk. A
  // failed check here ends only this helper, not the calling test.
  void start() {
    bridge_ = std::make_unique<BridgeProcess>(tmp_.path("data"));
    ASSERT_EQ(bridge_->readLine(), kHello);
    ASSERT_EQ(bridge_->readLine(), kUnpaired);
  }
  // Sends a command and returns the raw line of the next event.
  std::string ask(const std::string& line) {
    EXPECT_TRUE(bridge_->send(line));
    auto l = bridge_->readLine();
    // On a missing line this records a failure and returns "". askJson would then throw on parsing
    // that empty text.
    EXPECT_TRUE(l) << line;
    return l.value_or("");
  }
  json askJson(const std::string& line) { return json::parse(ask(line)); }
  // Keeps the order of the items, so comparisons below check sorting as well as membership.
  std::vector<std::string> ids(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["id"]);
    return out;
  }

  TempDir tmp_;
  std::string db_;
  // Null until start() is called, so tests must call start() before ask, askJson or readLine.
  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(ListHostTest, ListIsSortedNamedAndLeavesOutHiddenAndEmptyConversations) {
  person(kBob, {{"name", "Bob"}, {"number", "+33600000002"}});
  person(kCarol, {{"name", "Carol"}});
  // read_wm 1000 is below last_time 3000, so the expected record says "unread":true. kSansNom,
  // whose last message is from_me, is expected with "unread":false.
  conv(kBob, {{"members", {kBob}}, {"last_text", "salut"}, {"last_time", 3000}, {"read_wm", 1000}});
  conv(kFamille, {{"group", true},
                  {"name", "Famille"},
                  {"members", {kAlice, kBob, kCarol}},
                  {"last_activity", 5000}});
  // Its time of 9000 would sort it first, but as a hidden conversation it is expected to be
  // absent.
  conv(kCachee, {{"group", true}, {"name", "Cachée"}, {"hidden", true}, {"last_time", 9000}});
  // Has only a name, with no text and no time, and is expected to be left out. kEloise, with only
  // a text, and kPaul, with only an activity time, stay in the list.
  conv("vide", {{"name", "vide"}});
  // A group with no name whose only member has no cached name. It is expected as "Conversation
  // Signal" with "members":[].
  conv(kSansNom, {{"group", true},
                  {"members", {kNameless}},
                  {"last_text", "moi"},
                  {"last_time", 4000},
                  {"last_from_me", true}});
  conv(kPaul, {{"name", "Nom gardé"}, {"last_activity", 2000}});
  conv(kEloise, {{"last_text", "brouillon"}});
  start();

  // Expected order by time: Famille 5000 (from last_activity), SansNom 4000, Bob 3000, Paul 2000,
  // then Eloise, which has no time. With "count" 0 all five are returned.
  const std::string line = ask(R"({"cmd":"conversations","count":0})");
  const json list = json::parse(line);
  EXPECT_EQ(list["ev"], "conversations");
  EXPECT_FALSE(list.contains("folder"));
  EXPECT_EQ(ids(list["items"]),
            (std::vector<std::string>{kFamille, kSansNom, kBob, kPaul, kEloise}));
  // Whole records, keys in the record's order.
  EXPECT_NE(line.find(R"({"id":")" + kBob +
                      R"(","name":"Bob","preview":"salut","from_me":false,"time":3000,)"
                      R"("unread":true,"group":false,"rcs":false,"color":"","members":["Bob"],)"
                      R"("read_only":false,"archived":false,"e2ee":true,"number":"+33600000002"})"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"({"id":")" + kSansNom +
                      R"(","name":"Conversation Signal","preview":"moi","from_me":true,)"
                      R"("time":4000,"unread":false,"group":true,"rcs":false,"color":"",)"
                      R"("members":[],"read_only":false,"archived":false,"e2ee":true})"),
            std::string::npos)
      << line;
  const json& famille = list["items"][0];
  EXPECT_EQ(famille["name"], "Famille");
  EXPECT_EQ(famille["members"], (json{"Bob", "Carol"}));  // Alice has no cached name
  // With no last_time, the listed time comes from last_activity.
  EXPECT_EQ(famille["time"], 5000);
  EXPECT_FALSE(famille.contains("number"));
  const json& paul = list["items"][3];
  EXPECT_EQ(paul["name"], "Nom gardé");
  // With no cached contact, the conversation's own name stands in as its single member.
  EXPECT_EQ(paul["members"], (json{"Nom gardé"}));
  EXPECT_FALSE(paul.contains("number"));
  EXPECT_EQ(list["items"][4]["name"], "Conversation Signal");

  // A shorter list, then the archive, which is always empty.
  EXPECT_EQ(ids(askJson(R"({"cmd":"conversations","count":2})")["items"]),
            (std::vector<std::string>{kFamille, kSansNom}));
  EXPECT_EQ(ask(R"({"cmd":"conversations","folder":"archive","count":5})"),
            R"({"ev":"conversations","folder":"archive","items":[]})");
}

TEST_F(ListHostTest, HistoryPagesGoBackInTimeWithoutRepeatingRows) {
  conv(kBob, {{"members", {kBob}}, {"last_time", 400}});
  msg(kBob, "b|100", 100, {{"text", "un"}});
  msg(kBob, "b|200a", 200, {{"text", "deux a"}});
  msg(kBob, "b|200b", 200, {{"text", "deux b"}});
  msg(kBob, "b|300", 300, {{"text", "trois"}});
  msg(kBob, "b|400", 400, {{"text", "quatre"}, {"from_me", true}});
  start();

  // The newest two rows come back with the oldest first. "older" is false without a "before", and
  // "more" is true because exactly "count" rows were returned.
  json page = askJson(R"({"cmd":"messages","conv":")" + kBob + R"(","count":2})");
  EXPECT_EQ(page["ev"], "messages");
  EXPECT_EQ(page["conv"], kBob);
  EXPECT_EQ(ids(page["items"]), (std::vector<std::string>{"b|300", "b|400"}));  // oldest first
  EXPECT_EQ(page["older"], false);
  EXPECT_EQ(page["more"], true);

  page = askJson(R"({"cmd":"messages","conv":")" + kBob +
                 R"(","count":2,"before":"b|300","before_time":300})");
  EXPECT_EQ(ids(page["items"]), (std::vector<std::string>{"b|200a", "b|200b"}));
  EXPECT_EQ(page["older"], true);
  EXPECT_EQ(page["more"], true);

  // Bounded by the older of two rows of one millisecond: only what lies strictly before it.
  page = askJson(R"({"cmd":"messages","conv":")" + kBob +
                 R"(","count":2,"before":"b|200a","before_time":200})");
  EXPECT_EQ(ids(page["items"]), (std::vector<std::string>{"b|100"}));
  EXPECT_EQ(page["more"], false);

  // A time alone bounds the page at that time, and does not make it "older".
  page = askJson(R"({"cmd":"messages","conv":")" + kBob + R"(","count":10,"before_time":200})");
  EXPECT_EQ(ids(page["items"]), (std::vector<std::string>{"b|100", "b|200a", "b|200b"}));
  EXPECT_EQ(page["older"], false);
  EXPECT_EQ(page["more"], false);

  // "count" 0 means 50; exactly "count" rows says there may be more.
  page = askJson(R"({"cmd":"messages","conv":")" + kBob + R"(","count":0})");
  EXPECT_EQ(page["items"].size(), 5u);
  EXPECT_EQ(page["more"], false);
  // All five rows exist, yet returning exactly five still sets "more" even though nothing older
  // remains.
  page = askJson(R"({"cmd":"messages","conv":")" + kBob + R"(","count":5})");
  EXPECT_EQ(page["items"].size(), 5u);
  EXPECT_EQ(page["more"], true);
  EXPECT_EQ(page["items"][4]["from_me"], true);
}

TEST_F(ListHostTest, HistoryOfAnUnknownConversationIsAnError) {
  start();
  // The error comes first and an empty page follows it. Unlike list records, the page's keys are
  // in alphabetical order.
  EXPECT_EQ(ask(R"({"cmd":"messages","conv":"nope","count":3})"),
            R"({"ev":"error","text":"conversation inconnue : nope","where":"messages"})");
  EXPECT_EQ(bridge_->readLine(),
            R"({"conv":"nope","ev":"messages","items":[],"more":false,"older":false})");
  // The returned error line is skipped. A "before" id with no "before_time" is enough to mark the
  // empty page as "older".
  ask(R"({"cmd":"messages","conv":"nope","before":"x|1"})");
  EXPECT_EQ(bridge_->readLine(),
            R"({"conv":"nope","ev":"messages","items":[],"more":false,"older":true})");
}

TEST_F(ListHostTest, HistoryRecordsCarryCurrentNames) {
  person(kCarol, {{"name", "Carol"}});
  person(kBob, {{"name", "Bob"}});
  conv(kFamille, {{"group", true}, {"name", "Famille"}, {"last_time", 10}});
  // The stored sender "ancien nom" and the reaction sender "?" are expected to be replaced by the
  // current cached names of sender_id and actor: Carol and Bob.
  msg(kFamille, kCarol + "|10", 10,
      {{"text", "coucou"},
       {"sender", "ancien nom"},
       {"sender_id", kCarol},
       {"status", "INCOMING_COMPLETE"},
       {"reactions", {{{"emoji", "👍"}, {"sender", "?"}, {"from_me", false}, {"actor", kBob}}}}});
  // Readers become names in "read_by". kEloise has no cached contact and is expected as "inconnu".
  msg(kFamille, "moi|11", 11,
      {{"text", "réponse"}, {"from_me", true}, {"readers", {kBob, kEloise}}});
  msg(kFamille, "admin|x|12", 12, {{"kind", "admin"}, {"sender_id", kCarol}, {"sender", "s"}});
  start();

  const std::string line =
      ask(R"({"cmd":"messages","conv":")" + kFamille + R"(","count":10})");
  const json page = json::parse(line);
  // Stops here on a wrong row count, because the indexed checks below would otherwise read missing
  // items.
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_NE(line.find(R"({"id":")" + kCarol + R"(|10","conv":")" + kFamille +
                      R"(","text":"coucou","from_me":false,"sender":"Carol","sender_id":")" +
                      kCarol +
                      R"(","time":10,"status":"INCOMING_COMPLETE","kind":"signal",)"
                      R"("reactions":[{"emoji":"👍","sender":"Bob","from_me":false,"actor":")" +
                      kBob + R"("}]})"),
            std::string::npos)
      << line;
  EXPECT_EQ(page["items"][1]["read_by"], (json{"Bob", "inconnu"}));
  EXPECT_FALSE(page["items"][1].contains("readers"));
  EXPECT_FALSE(page["items"][2].contains("sender_id"));  // system rows have none
}

TEST_F(ListHostTest, SearchFindsContactsByNameOrNumberAndGroupsByTitle) {
  person(kBob, {{"name", "Bob"}, {"number", "+33600000002"}});
  person(kCarol, {{"name", "Carol"}});
  person(kEloise, {{"name", "Éloïse"}, {"number", "Éloïse"}});
  person(kNameless, {{"number", "+33699999999"}});
  person(kNobody, {{"name", "Moi Bob"}});  // the account's own entry is never listed
  conv(kFamille, {{"group", true}, {"name", "Famille"}});
  conv(kCachee, {{"group", true}, {"name", "Famille cachée"}, {"hidden", true}});
  // The search is expected to return kBob once, through the contact, since non-group conversations
  // are not searched by title.
  conv(kBob, {{"name", "Bob conv"}});  // not a group: found through its contact only
  start();

  // The query is trimmed to "BO" and matched without regard to case. The contact's number is shown
  // after the name.
  EXPECT_EQ(ask(R"({"cmd":"search","text":"  BO "})"),
            R"({"ev":"search","items":[{"id":")" + kBob +
                R"x(","name":"Bob (+33600000002)"}],"query":"BO"})x");
  // Digits with separators are compared with numbers without them.
  EXPECT_EQ(ids(askJson(R"x({"cmd":"search","text":"6 00 00-00.(02)"})x")["items"]),
            std::vector<std::string>{kBob});
  EXPECT_EQ(ids(askJson(R"({"cmd":"search","text":"+33699"})")["items"]),
            std::vector<std::string>{});  // contacts without a name are never found
  // "+" alone leaves no digits: every named contact matches, ordered by lower-case name.
  const json plus = askJson(R"({"cmd":"search","text":"+"})");
  EXPECT_EQ(ids(plus["items"]), (std::vector<std::string>{kBob, kCarol, kEloise}));
  EXPECT_EQ(plus["items"][2]["name"], "Éloïse");  // number equal to the name: not repeated
  const json fam = askJson(R"({"cmd":"search","text":"famille"})");
  // Group search by title includes the hidden group, unlike the conversation list.
  EXPECT_EQ(ids(fam["items"]), (std::vector<std::string>{kFamille, kCachee}));
  EXPECT_EQ(ask(R"({"cmd":"search","text":"   "})"), R"({"ev":"search","items":[],"query":""})");
  // Case folding reaches accented letters: "éLoÏ" matches "Éloïse", and the trimmed query is
  // echoed as typed.
  EXPECT_EQ(ask(R"({"cmd":"search","text":"éLoÏ"})"),
            R"({"ev":"search","items":[{"id":")" + kEloise +
                R"(","name":"Éloïse"}],"query":"éLoÏ"})");
}

TEST_F(ListHostTest, SearchReturnsTheFirstFiftyByName) {
  std::string sql;
  // Contacts are inserted from 59 down to 0, so the expected name order cannot come from insertion
  // order.
  for (int i = 59; i >= 0; --i) {
    char id[64], name[16];
    // %012d pads the number to twelve digits, keeping the id the same length as the UUIDs above.
    std::snprintf(id, sizeof id, "bbbbbbbb-0000-4000-8000-%012d", i);
    std::snprintf(name, sizeof name, "Zed %02d", i);
    sql += "INSERT INTO brimsel_contact (id, data) VALUES ('" + std::string(id) +
           "', '{\"name\":\"" + name + "\"}');";
  }
  // All sixty INSERT statements go through one exec call.
  execSql(db_, sql);
  start();
  const json r = askJson(R"({"cmd":"search","text":"zed"})");
  ASSERT_EQ(r["items"].size(), 50u);
  EXPECT_EQ(r["items"][0]["name"], "Zed 00");
  // Of the sixty matches, only the fifty lowest names by sort order are returned.
  EXPECT_EQ(r["items"][49]["name"], "Zed 49");
}

TEST_F(ListHostTest, PairingWithoutTheServicesTrustRootsReportsAnError) {
  start();
  // Pairing first reports "pairing". With no TLS root configured, it then reports an error and
  // falls back to "unpaired".
  EXPECT_EQ(ask(R"({"cmd":"pair"})"), R"({"ev":"state","state":"pairing"})");
  const json err = json::parse(bridge_->readLine().value_or("{}"));
  EXPECT_EQ(err["ev"], "error");
  EXPECT_EQ(err["where"], "pair");
  EXPECT_EQ(err["text"], "liaison Signal : no TLS root certificate configured for the Signal service");
  EXPECT_EQ(bridge_->readLine(), kUnpaired);
  // Unlinking with nothing linked still answers.
  EXPECT_EQ(ask(R"({"cmd":"logout"})"), kUnpaired);
}

}  // namespace
}  // namespace brimsel::testing
