#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log.h"
#include "talvex/store/container.h"
#include "talvex/store/upgrades/upgrades.h"
#include "testutil.h"

namespace talvex::store {
namespace {

using brimsel::Context;
using brimsel::Error;
using brimsel::sql::DatabasePtr;
using brimsel::sql::Row;
using testing::Exec;
using testing::Int;
using testing::Rows;
using testing::TempDB;
using upgrades::Table;

// Highest version the store's step table reaches; StoreTableHasEveryStep pins Table::Latest() to
// it, and the loop over older versions stops below it.
constexpr int kLatest = 29;

// The oldest schema a store database can be at: version 1.
constexpr std::string_view kSchemaV1 = R"(
CREATE TABLE talvex_version (version INTEGER, compat INTEGER);
INSERT INTO talvex_version (version, compat) VALUES (1, 1);
CREATE TABLE talvex_device (
  aci_uuid TEXT PRIMARY KEY,
  aci_identity_key_pair bytea NOT NULL,
  registration_id INTEGER NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  pni_uuid TEXT NOT NULL,
  pni_identity_key_pair bytea NOT NULL,
  pni_registration_id INTEGER NOT NULL CHECK ( pni_registration_id >= 0 AND pni_registration_id < 4294967296 ),
  device_id INTEGER NOT NULL,
  number TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT ''
);
CREATE TABLE talvex_pre_keys (
  aci_uuid TEXT NOT NULL,
  key_id INTEGER NOT NULL,
  uuid_kind TEXT NOT NULL,
  is_signed BOOLEAN NOT NULL,
  key_pair bytea NOT NULL,
  PRIMARY KEY (aci_uuid, uuid_kind, key_id, is_signed),
  FOREIGN KEY (aci_uuid) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE talvex_identity_keys (
  our_aci_uuid TEXT NOT NULL,
  their_aci_uuid TEXT NOT NULL,
  their_device_id INTEGER NOT NULL,
  key bytea NOT NULL,
  trust_level TEXT NOT NULL,
  PRIMARY KEY (our_aci_uuid, their_aci_uuid, their_device_id),
  FOREIGN KEY (our_aci_uuid) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE talvex_sessions (
  our_aci_uuid TEXT NOT NULL,
  their_aci_uuid TEXT NOT NULL,
  their_device_id INTEGER NOT NULL,
  record bytea NOT NULL,
  PRIMARY KEY (our_aci_uuid, their_aci_uuid, their_device_id),
  FOREIGN KEY (our_aci_uuid) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE talvex_profile_keys (
  our_aci_uuid TEXT NOT NULL,
  their_aci_uuid TEXT NOT NULL,
  key bytea NOT NULL,
  PRIMARY KEY (our_aci_uuid, their_aci_uuid),
  FOREIGN KEY (our_aci_uuid) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE talvex_sender_keys (
  our_aci_uuid TEXT NOT NULL,
  sender_uuid TEXT NOT NULL,
  sender_device_id INTEGER NOT NULL,
  distribution_id TEXT NOT NULL,
  key_record bytea NOT NULL,
  PRIMARY KEY (our_aci_uuid, sender_uuid, sender_device_id, distribution_id),
  FOREIGN KEY (our_aci_uuid) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

// Fixed UUID text used as the account's ACI, its PNI and a remote party in the data tests; only
// their distinct values and sort order matter, and the ACI text sorts before any 'PNI:' service
// id.
constexpr std::string_view kACI = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kPNI = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kOther = "33333333-3333-4333-8333-333333333333";

// The store's table cut off after the steps that end at or below `upTo`.
Table tableUpTo(int upTo) {
  // Slot 0 holds the step that builds a new database in one go (v0 to v29), so the loop starts at
  // 1 to copy only the step-by-step chain.
  const Table& full = upgrades::StoreTable();
  Table t;
  for (int i = 1; i < full.Latest(); ++i) {
    const auto* s = full.At(i);
    // A step is kept when it ends at or below upTo; e.g. upTo = 6 keeps slots 1 to 5 (targets 2 to
    // 6) and drops slot 6, whose target is 8. The null check covers slots that hold no step.
    if (s && s->to <= upTo) {
      // Register returns an error on a clash; each copied step keeps its own slot, so none is
      // expected.
      EXPECT_FALSE(t.Register(s->from, s->to, s->compat, s->message, s->txn, s->fn));
    }
  }
  return t;
}

// A version-1 database brought to `version` by the store's own steps.
void buildAt(const DatabasePtr& db, int version) {
  // The version-1 script also writes the row (1, 1) into talvex_version, which gives the runner
  // its starting version.
  Exec(db, kSchemaV1);
  // Version 1 needs no steps; for higher targets the runner walks the cut table from 1.
  if (version > 1) {
    auto err = upgrades::Run(Context(), *db, "talvex_version", tableUpTo(version), brimsel::Logger());
    ASSERT_FALSE(err) << err.message();
  }
  // Checked because a target that no step ends at leaves the database lower: for 7 the chain goes
  // from 6 to 8, so it would stop at 6.
  ASSERT_EQ(Int(db, "SELECT version FROM talvex_version"), version);
}

upgrades::Version versionOf(const DatabasePtr& db) {
  // Reads version and compat from the same table name the store's upgrade uses.
  return upgrades::ReadVersion(Context(), *db, "talvex_version").value();
}

// A comparable description of the store's tables: columns, keys, foreign keys and indexes.
std::map<std::string, std::set<std::string>> describe(const DatabasePtr& db) {
  std::map<std::string, std::set<std::string>> out;
  // ESCAPE makes the underscore in the pattern literal, so only tables whose names start with
  // 'talvex_' are described; the version table is left out.
  for (const auto& table : Rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                    "AND name LIKE 'talvex\\_%' ESCAPE '\\' AND name <> 'talvex_version'")) {
    auto& d = out[table];
    // pk > 0 reduces the primary-key position to 0 or 1, so keys listing the same columns in
    // another order still compare equal; Rows joins each row's values with '|', e.g. "column
    // aci_uuid|uuid|0|NULL|1".
    std::string q = "SELECT name, type, \"notnull\", dflt_value, pk > 0 FROM pragma_table_info('" + table + "')";
    for (const auto& c : Rows(db, q)) d.insert("column " + c);
    q = "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" + table + "')";
    for (const auto& f : Rows(db, q)) d.insert("fk " + f);
    q = "SELECT name, \"unique\", origin FROM pragma_index_list('" + table + "')";
    // Each index row reads "name|unique|origin"; the part before the first '|' is the name used to
    // look up the index's columns.
    for (const auto& idx : Rows(db, q)) {
      auto name = idx.substr(0, idx.find('|'));
      std::set<std::string> cols;
      for (const auto& c : Rows(db, "SELECT name FROM pragma_index_info('" + name + "')")) cols.insert(c);
      // SQLite-generated names of the form sqlite_autoindex_<table>_<n> become "auto", so the
      // generated suffix is not compared; columns come from a set, so their order inside the index
      // is not compared either.
      std::string desc = "index " + (name.starts_with("sqlite_autoindex") ? std::string("auto") : name) +
                         idx.substr(idx.find('|')) + " (";
      for (const auto& c : cols) desc += c + ",";
      d.insert(desc + ")");
    }
  }
  // Keyed by table name with sets of lines, so two databases compare equal whatever order their
  // tables, columns or constraints were created in.
  return out;
}

// Gives each test its own temporary database and a default context.
class UpgradeTest : public ::testing::Test {
 protected:
  TempDB tmp;
  // tmp is declared above db, so it is constructed first; db binds to the database tmp owns and
  // stays valid for the whole test.
  const DatabasePtr& db = tmp.db();
  Context ctx;
};

TEST_F(UpgradeTest, StoreTableHasEveryStep) {
  const Table& t = upgrades::StoreTable();
  // Slot 0 is the direct step to 29, so Latest() is also the version a new database lands on.
  ASSERT_EQ(t.Latest(), kLatest);
  EXPECT_EQ(upgrades::EmbeddedFiles().size(), 31u);
  // slot -> (target, compat)
  const std::map<int, std::pair<int, int>> want = {
      {0, {29, 13}},  {1, {2, 2}},    {2, {3, 3}},    {3, {4, 4}},    {4, {5, 5}},
      {5, {6, 5}},    {6, {8, 8}},    {7, {8, 8}},    {8, {9, 9}},    {9, {10, 10}},
      {10, {11, 11}}, {11, {12, 12}}, {12, {13, 13}}, {13, {14, 13}}, {14, {15, 13}},
      {15, {16, 13}}, {16, {17, 13}}, {17, {18, 13}}, {18, {19, 13}}, {19, {20, 13}},
      {20, {21, 13}}, {21, {22, 13}}, {22, {23, 13}}, {23, {24, 13}}, {24, {25, 13}},
      {25, {26, 13}}, {26, {27, 13}}, {27, {28, 13}}, {28, {29, 13}},
  };
  // Each slot i must start at version i; slot 6 jumps from 6 to 8 and slot 7 also ends at 8. From
  // slot 13 on, compat stays at 13, which VersionTableRules shows a program whose latest known
  // version is at least 13 accepts.
  int steps = 0;
  for (int i = 0; i < t.Latest(); ++i) {
    const auto* s = t.At(i);
    ASSERT_NE(s, nullptr) << "slot " << i;
    ++steps;
    EXPECT_EQ(s->from, i);
    EXPECT_EQ(std::make_pair(s->to, s->compat), want.at(i)) << "slot " << i;
    // Every store step runs inside a transaction.
    EXPECT_EQ(s->txn, upgrades::TxnMode::On);
  }
  EXPECT_EQ(steps, 29);
  // Two messages are pinned because later tests rely on those slots: slot 15 trims pre-keys and
  // slot 19 repairs the backup chat table.
  EXPECT_EQ(t.At(15)->message, "Remove extra prekeys");
  EXPECT_EQ(t.At(19)->message, "Add missing columns for backup chat table");
}

TEST_F(UpgradeTest, NewDatabaseGetsWholeSchemaInOneStep) {
  // A memory sink at Debug level captures the runner's log lines so the steps taken can be
  // counted.
  auto sink = std::make_shared<brimsel::MemoryLogSink>();
  auto c = NewStore(db, brimsel::Logger(sink, brimsel::LogLevel::Debug));
  ASSERT_FALSE(c->Upgrade(ctx));
  auto v = versionOf(db);
  EXPECT_EQ(v.version, 29);
  EXPECT_EQ(v.compat, 13);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_version"), 1);
  int steps = 0;
  // A single 'Upgrading database schema' line means only the v0 to v29 slot ran, not the
  // step-by-step chain.
  for (const auto& l : sink->lines()) steps += l.find("Upgrading database schema") != std::string::npos;
  EXPECT_EQ(steps, 1);

  // The exact set of store tables a new database has, talvex_profile_keys among them; describe
  // leaves out the version table.
  const std::set<std::string> tables = {
      "talvex_device", "talvex_pre_keys", "talvex_kyber_pre_keys", "talvex_identity_keys",
      "talvex_sessions", "talvex_event_buffer", "talvex_profile_keys", "talvex_sender_keys",
      "talvex_outbound_sender_key_info", "talvex_groups", "talvex_recipients",
      "talvex_unregistered_users", "talvex_backup_recipient", "talvex_backup_chat",
      "talvex_backup_message"};
  auto d = describe(db);
  std::set<std::string> got;
  for (const auto& [name, _] : d) got.insert(name);
  EXPECT_EQ(got, tables);
  // The four backup indexes are looked up by name in sqlite_master.
  for (const auto& idx : {"talvex_backup_recipient_group_idx", "talvex_backup_recipient_aci_idx",
                          "talvex_backup_chat_recipient_id_idx", "talvex_backup_message_chat_id_idx"}) {
    EXPECT_EQ(Int(db, fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '{}'", idx)), 1)
        << idx;
  }
  // Every account table cascades from the device row.
  for (const auto& t : tables) {
    // talvex_device is the parent itself and talvex_unregistered_users is not expected to carry
    // the key, so both are skipped.
    if (t == "talvex_device" || t == "talvex_unregistered_users") continue;
    EXPECT_TRUE(d[t].contains("fk talvex_device|account_id|aci_uuid|CASCADE|CASCADE")) << t;
  }
  // Column lines read name|type|notnull|default|in-key: the unregistered users table is keyed on a
  // nullable uuid column, and a new database has needs_pni_signature NOT NULL with default false.
  EXPECT_TRUE(d["talvex_unregistered_users"].contains("column aci_uuid|uuid|0|NULL|1"));
  EXPECT_TRUE(d["talvex_recipients"].contains("column needs_pni_signature|BOOLEAN|1|false|0"));
  for (const auto& name : {"talvex_outbound_sender_key_info_device_fkey", "talvex_groups_device_fkey",
                           "talvex_contacts_account_id_fkey", "talvex_contacts_aci_unique",
                           "talvex_contacts_pni_unique", "talvex_backup_chat_recipient_fkey",
                           "talvex_backup_message_sender_fkey"}) {
    // SQLite keeps each CREATE statement as written in sqlite_master.sql, so named constraints can
    // be found there; the space after the name stops a longer name with the same prefix from
    // matching, and a count of 1 means one table carries it.
    EXPECT_EQ(Int(db, fmt::format("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%CONSTRAINT {} %'", name)), 1)
        << name;
  }

  // A second start runs nothing.
  sink = std::make_shared<brimsel::MemoryLogSink>();
  // A fresh sink keeps the second start's log lines apart from the first.
  c = NewStore(db, brimsel::Logger(sink, brimsel::LogLevel::Debug));
  ASSERT_FALSE(c->Upgrade(ctx));
  EXPECT_FALSE(sink->contains("Upgrading database"));
  EXPECT_EQ(versionOf(db).version, 29);
}

TEST_F(UpgradeTest, BridgeTablesAreLeftAlone) {
  // A non-talvex table with one row; after the store builds its schema, that row must read back
  // unchanged.
  Exec(db, "CREATE TABLE brimsel_kv (k TEXT PRIMARY KEY, v TEXT); INSERT INTO brimsel_kv VALUES ('a', 'b');");
  // An empty logger is passed since no log output is checked.
  ASSERT_FALSE(NewStore(db, {})->Upgrade(ctx));
  EXPECT_EQ(Rows(db, "SELECT k, v FROM brimsel_kv"), std::vector<std::string>{"a|b"});
}

TEST_F(UpgradeTest, VersionTableRules) {
  // Each case seeds only a version table and says whether Upgrade accepts it and what version and
  // compat read back afterwards.
  struct Case {
    const char* name;
    const char* setup;
    std::string wantErr;  // empty: accepted
    int wantVersion;
    int wantCompat;
  };
  // The cases trace one rule: a database is accepted when its compat is at most 29, the latest
  // known version. (30, 13) passes and stays at 30; (31, 30) fails. A compat of 0 and a missing
  // compat column both fall back to the version itself, so 30 and 31 fail while 29 passes.
  const Case cases[] = {
      {"newer but compatible", "CREATE TABLE talvex_version (version INTEGER, compat INTEGER);"
                               "INSERT INTO talvex_version VALUES (30, 13);",
       "", 30, 13},
      {"newer and incompatible", "CREATE TABLE talvex_version (version INTEGER, compat INTEGER);"
                                 "INSERT INTO talvex_version VALUES (31, 30);",
       "unsupported database schema version: currently on v31 (compatible down to v30), latest known: v29", 31, 30},
      {"compat zero counts as version", "CREATE TABLE talvex_version (version INTEGER, compat INTEGER);"
                                        "INSERT INTO talvex_version VALUES (30, 0);",
       "unsupported database schema version: currently on v30 (compatible down to v30), latest known: v29", 30, 30},
      {"no compat column", "CREATE TABLE talvex_version (version INTEGER);"
                           "INSERT INTO talvex_version VALUES (29);",
       "", 29, 29},
      {"no compat column, newer", "CREATE TABLE talvex_version (version INTEGER);"
                                  "INSERT INTO talvex_version VALUES (31);",
       "unsupported database schema version: currently on v31 (compatible down to v31), latest known: v29", 31, 31},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A separate database per case, since each seeds its own version table.
    TempDB t;
    Exec(t.db(), tc.setup);
    auto err = NewStore(t.db(), {})->Upgrade(ctx);
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.wantErr);
      // Besides the text, the error must be identified as ErrUnsupportedDatabaseVersion through
      // brimsel::is.
      EXPECT_TRUE(brimsel::is(err, upgrades::ErrUnsupportedDatabaseVersion));
    }
    auto v = versionOf(t.db());
    EXPECT_EQ(v.version, tc.wantVersion);
    EXPECT_EQ(v.compat, tc.wantCompat);
    // The compat column is present after every case, refused or not, even where the setup created
    // the table without it.
    EXPECT_EQ(Int(t.db(), "SELECT count(*) FROM pragma_table_info('talvex_version') WHERE name = 'compat'"), 1);
    // No store table was created or changed.
    EXPECT_EQ(Int(t.db(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'talvex_%' AND name <> 'talvex_version'"), 0);
  }
}

// The buffered envelopes of a version-28 database keep their rows and start with no failed delivery;
// what a program that knows only version 28 writes to and reads from the buffer still works.
TEST_F(UpgradeTest, EventBufferRowsGainACountOfFailedDeliveries) {
  // Version 28 is one step below the latest, so the upgrade below runs only slot 28.
  buildAt(db, 28);
  // The buffer row is inserted without column names, so it must fit the five columns version 28
  // has: account, ciphertext hash, plaintext and two timestamps.
  Exec(db, fmt::format(R"(
    INSERT INTO talvex_device (aci_uuid, aci_identity_key_pair, registration_id, pni_uuid, pni_identity_key_pair,
                               pni_registration_id, device_id) VALUES ('{0}', x'01', 1, '{1}', x'02', 2, 3);
    INSERT INTO talvex_event_buffer VALUES ('{0}', x'aa', x'bb', 5, 6);
  )", kACI, kPNI));
  ASSERT_FALSE(NewStore(db, {})->Upgrade(ctx));
  EXPECT_EQ(versionOf(db).version, 29);
  EXPECT_EQ(versionOf(db).compat, 13);
  // The existing row gains failed_deliveries set to 0 and keeps its other values.
  EXPECT_EQ(Rows(db, "SELECT hex(ciphertext_hash), hex(plaintext), server_timestamp, insert_timestamp, failed_deliveries "
                     "FROM talvex_event_buffer"),
            std::vector<std::string>{"AA|BB|5|6|0"});
  // Naming only the version-28 columns works only if failed_deliveries has a default, and setting
  // plaintext to NULL only if that column is nullable.
  Exec(db, fmt::format("INSERT INTO talvex_event_buffer (account_id, ciphertext_hash, plaintext, server_timestamp, "
                       "insert_timestamp) VALUES ('{}', x'cc', x'dd', 7, 8);"
                       "UPDATE talvex_event_buffer SET plaintext = NULL WHERE ciphertext_hash = x'aa';",
                       kACI));
  // hex(NULL) yields an empty string, so the cleared plaintext shows as 'AA||5|6'.
  EXPECT_EQ(Rows(db, "SELECT hex(ciphertext_hash), hex(plaintext), server_timestamp, insert_timestamp "
                     "FROM talvex_event_buffer ORDER BY ciphertext_hash"),
            (std::vector<std::string>{"AA||5|6", "CC|DD|7|8"}));
}

// Upgraded databases end with the schema of a new one, apart from what the history leaves
// behind: no profile-key table, and a nullable needs_pni_signature.
TEST_F(UpgradeTest, EveryOlderVersionUpgradesToTheCurrentSchema) {
  // A new database defines the target schema; the edits below turn it into what an upgraded
  // database must look like.
  TempDB fresh;
  ASSERT_FALSE(NewStore(fresh.db(), {})->Upgrade(ctx));
  auto want = describe(fresh.db());
  // Upgraded databases no longer have the profile-key table, whose keys move into
  // talvex_recipients (see ProfileKeysWithoutContactBecomeRecipients).
  want.erase("talvex_profile_keys");
  // Only the notnull flag changes, from 1 to 0; type and default stay the same.
  want["talvex_recipients"].erase("column needs_pni_signature|BOOLEAN|1|false|0");
  want["talvex_recipients"].insert("column needs_pni_signature|BOOLEAN|0|false|0");

  // Each version from 1 to 28 gets its own database, built by the store's own steps and then
  // upgraded the rest of the way.
  for (int v = 1; v < kLatest; ++v) {
    if (v == 7) continue;  // only reachable from another schema line; see below
    SCOPED_TRACE("from v" + std::to_string(v));
    TempDB t;
    buildAt(t.db(), v);
    auto err = NewStore(t.db(), {})->Upgrade(ctx);
    ASSERT_FALSE(err) << err.message();
    auto got = versionOf(t.db());
    EXPECT_EQ(got.version, 29);
    EXPECT_EQ(got.compat, 13);
    EXPECT_EQ(describe(t.db()), want);
    EXPECT_EQ(Int(t.db(), "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  }
}

TEST_F(UpgradeTest, DataSurvivesTheWholeChain) {
  // Rows are inserted at versions 1, 3 and 4, each time into the tables that exist at that point,
  // before the rest of the chain runs over them.
  Exec(db, kSchemaV1);
  // The device row fills all nine version-1 columns; the pre-keys are an unsigned ACI key, an
  // unsigned PNI key and a signed ACI key, and the two identity keys differ only in device id.
  Exec(db, fmt::format(R"(
    INSERT INTO talvex_device VALUES ('{0}', x'0102', 7, '{1}', x'0304', 8, 2, '+33600000000', 'pw');
    INSERT INTO talvex_pre_keys VALUES ('{0}', 1, 'aci', false, x'aa');
    INSERT INTO talvex_pre_keys VALUES ('{0}', 1, 'pni', false, x'bb');
    INSERT INTO talvex_pre_keys VALUES ('{0}', 1, 'aci', true, x'cc');
    INSERT INTO talvex_sessions VALUES ('{0}', '{2}', 1, x'dd');
    INSERT INTO talvex_identity_keys VALUES ('{0}', '{2}', 1, x'05ee', 'TRUSTED_VERIFIED');
    INSERT INTO talvex_identity_keys VALUES ('{0}', '{2}', 2, x'05ff', 'TRUSTED_UNVERIFIED');
    INSERT INTO talvex_profile_keys VALUES ('{0}', '{2}', x'0101');
    INSERT INTO talvex_sender_keys VALUES ('{0}', '{2}', 1, 'dist', x'5e');
  )", kACI, kPNI, kOther));
  // Rows that later versions' tables receive before the chain moves on.
  auto err = upgrades::Run(ctx, *db, "talvex_version", tableUpTo(3), {});
  ASSERT_FALSE(err) << err.message();
  // At version 3 the contact table still names its account column our_aci_uuid, where version 12
  // uses account_id; the second group belongs to kOther, which has no device row.
  Exec(db, fmt::format(R"(
    INSERT INTO talvex_groups VALUES ('{0}', 'group-a', 'key-a');
    INSERT INTO talvex_groups VALUES ('{2}', 'group-orphan', 'key-b');
    INSERT INTO talvex_contacts (our_aci_uuid, aci_uuid, e164_number, contact_name, profile_name, profile_avatar_hash)
      VALUES ('{0}', '{2}', '+33611111111', NULL, 'Zoé', 'hash');
  )", kACI, kPNI, kOther));
  // One more step adds the Kyber pre-key table, whose row is inserted with uuid kind 'pni'.
  err = upgrades::Run(ctx, *db, "talvex_version", tableUpTo(4), {});
  ASSERT_FALSE(err) << err.message();
  Exec(db, fmt::format("INSERT INTO talvex_kyber_pre_keys VALUES ('{0}', 9, 'pni', x'99', true);", kACI));

  ASSERT_FALSE(NewStore(db, {})->Upgrade(ctx));
  // The remaining chain runs from version 4 to 29.
  EXPECT_EQ(versionOf(db).version, 29);

  // Columns added to the device table later read NULL for an account that existed before them.
  EXPECT_EQ(Rows(db, "SELECT aci_uuid, registration_id, pni_uuid, device_id, number, password, master_key, "
                     "account_record, account_entropy_pool, auth_credential_salt FROM talvex_device"),
            std::vector<std::string>{fmt::format("{}|7|{}|2|+33600000000|pw|NULL|NULL|NULL|NULL", kACI, kPNI)});
  // uuid_kind becomes service_id: 'aci' rows take the account's ACI and 'pni' rows take 'PNI:'
  // plus the PNI. The ACI text sorts before 'PNI:', which fixes the expected order.
  EXPECT_EQ(Rows(db, "SELECT account_id, service_id, key_id, is_signed, hex(key_pair) FROM talvex_pre_keys "
                     "ORDER BY is_signed, service_id"),
            (std::vector<std::string>{fmt::format("{0}|{0}|1|0|AA", kACI), fmt::format("{0}|PNI:{1}|1|0|BB", kACI, kPNI),
                                      fmt::format("{0}|{0}|1|1|CC", kACI)}));
  // The Kyber key keeps its 'pni' kind as a PNI service id, and is_last_resort, given as true,
  // reads back as 1.
  EXPECT_EQ(Rows(db, "SELECT account_id, service_id, key_id, is_last_resort FROM talvex_kyber_pre_keys"),
            std::vector<std::string>{fmt::format("{}|PNI:{}|9|1", kACI, kPNI)});
  EXPECT_EQ(Rows(db, "SELECT account_id, service_id, their_service_id, their_device_id, hex(record) FROM talvex_sessions"),
            std::vector<std::string>{fmt::format("{0}|{0}|{1}|1|DD", kACI, kOther)});
  // Only the identity key of device 1 is kept.
  EXPECT_EQ(Rows(db, "SELECT account_id, their_service_id, hex(key), trust_level FROM talvex_identity_keys"),
            std::vector<std::string>{fmt::format("{}|{}|05EE|TRUSTED_VERIFIED", kACI, kOther)});
  // The sender key keeps its values, now keyed by account_id instead of our_aci_uuid.
  EXPECT_EQ(Rows(db, "SELECT account_id, sender_uuid, sender_device_id, distribution_id FROM talvex_sender_keys"),
            std::vector<std::string>{fmt::format("{}|{}|1|dist", kACI, kOther)});
  // The group of an account without a device row is gone.
  EXPECT_EQ(Rows(db, "SELECT account_id, group_identifier, master_key FROM talvex_groups"),
            std::vector<std::string>{fmt::format("{}|group-a|key-a", kACI)});
  // The contact became a recipient, with the profile key merged in.
  EXPECT_EQ(Rows(db, "SELECT account_id, aci_uuid, pni_uuid, e164_number, contact_name, hex(profile_key), "
                     "profile_name, profile_avatar_path, profile_fetched_at, needs_pni_signature, nickname, "
                     "blocked, whitelisted FROM talvex_recipients"),
            std::vector<std::string>{fmt::format("{}|{}|NULL|+33611111111||0101|Zoé||NULL|0||0|NULL", kACI, kOther)});
}

TEST_F(UpgradeTest, ProfileKeysWithoutContactBecomeRecipients) {
  // Version 12 still has both talvex_contacts and talvex_profile_keys, so the step that merges
  // them into recipients comes after it.
  buildAt(db, 12);
  // kOther has a contact and a separate profile-key row with another key; kPNI has only a
  // profile-key row.
  Exec(db, fmt::format(R"(
    INSERT INTO talvex_device VALUES ('{0}', x'01', 1, '{1}', x'02', 2, 1, '', '');
    INSERT INTO talvex_contacts (account_id, aci_uuid, contact_name, profile_key) VALUES ('{0}', '{2}', 'Ana', x'00');
    INSERT INTO talvex_profile_keys VALUES ('{0}', '{2}', x'0a0b');
    INSERT INTO talvex_profile_keys VALUES ('{0}', '{1}', x'0c0d');
  )", kACI, kPNI, kOther));
  ASSERT_FALSE(NewStore(db, {})->Upgrade(ctx));
  // kOther's row keeps the contact name and takes 0A0B over the contact's 00; kPNI becomes a
  // recipient with an empty name, and its text sorts first.
  EXPECT_EQ(Rows(db, "SELECT aci_uuid, contact_name, hex(profile_key) FROM talvex_recipients ORDER BY aci_uuid"),
            (std::vector<std::string>{fmt::format("{}||0C0D", kPNI), fmt::format("{}|Ana|0A0B", kOther)}));
  EXPECT_EQ(Int(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('talvex_contacts', 'talvex_profile_keys')"), 0);
}

TEST_F(UpgradeTest, ExtraPreKeysAreRemoved) {
  // Slot 15 is 'Remove extra prekeys', so upgrading from 15 runs that trim and the steps after it.
  buildAt(db, 15);
  Exec(db, fmt::format("INSERT INTO talvex_device (aci_uuid, aci_identity_key_pair, registration_id, pni_uuid, "
                       "pni_identity_key_pair, pni_registration_id, device_id) VALUES ('{}', x'01', 1, '{}', x'02', 2, 1)",
                       kACI, kPNI));
  const std::string aci(kACI), pni = "PNI:" + std::string(kPNI);
  // Binds each argument to a placeholder and fails the test on any insert error; the lambda
  // returns void, so ASSERT_TRUE can be used inside it.
  auto insert = [&](std::string_view sql, auto... args) {
    auto r = db->exec(ctx, sql, args...);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  // Per id: one unsigned and one signed EC key for the ACI, and one Kyber key that is last-resort
  // only for ids 291 to 300, which leaves 290 normal ones.
  for (int id = 1; id <= 300; ++id) {
    insert("INSERT INTO talvex_pre_keys VALUES (?, ?, ?, false, x'00')", aci, aci, id);
    insert("INSERT INTO talvex_pre_keys VALUES (?, ?, ?, true, x'00')", aci, aci, id);
    insert("INSERT INTO talvex_kyber_pre_keys VALUES (?, ?, ?, x'00', ?)", aci, aci, id, id > 290);
  }
  // The PNI gets exactly 250 unsigned keys, a count the trim leaves alone.
  for (int id = 1; id <= 250; ++id) insert("INSERT INTO talvex_pre_keys VALUES (?, ?, ?, false, x'00')", aci, pni, id);

  auto sink = std::make_shared<brimsel::MemoryLogSink>();
  // The expectations below fit keeping the 96 keys with the highest ids when a list is trimmed:
  // 300 − 96 = 204 leaves 205 to 300, and 290 − 96 = 194 leaves 195 to 290.
  ASSERT_FALSE(NewStore(db, brimsel::Logger(sink, brimsel::LogLevel::Debug))->Upgrade(ctx));
  // 300 unsigned EC keys: 205 to 300 stay.
  EXPECT_EQ(Rows(db, fmt::format("SELECT count(*), min(key_id), max(key_id) FROM talvex_pre_keys "
                                 "WHERE service_id = '{}' AND is_signed = false", aci)),
            std::vector<std::string>{"96|205|300"});
  // Exactly 250: untouched. Signed keys: untouched.
  EXPECT_EQ(Int(db, fmt::format("SELECT count(*) FROM talvex_pre_keys WHERE service_id = '{}'", pni)), 250);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_pre_keys WHERE is_signed = true"), 300);
  // 290 normal Kyber keys (1 to 290): 195 to 290 stay; the 10 last-resort keys stay.
  EXPECT_EQ(Rows(db, "SELECT count(*), min(key_id), max(key_id) FROM talvex_kyber_pre_keys WHERE is_last_resort = false"),
            std::vector<std::string>{"96|195|290"});
  // The last-resort Kyber keys, ids 291 to 300, are all kept.
  EXPECT_EQ(Int(db, "SELECT count(*) FROM talvex_kyber_pre_keys WHERE is_last_resort = true"), 10);
  // One log line must carry the ACI's service id together with the highest id and the key count
  // before the trim, 300 each.
  bool logged = false;
  for (const auto& l : sink->lines()) {
    logged |= l.find("max_id=300") != std::string::npos && l.find("count=300") != std::string::npos &&
              l.find("service_id=" + aci) != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(UpgradeTest, BackupChatColumnsAreAddedOnlyWhenMissing) {
  // Slot 19 must succeed whether or not talvex_backup_chat already has the two counter columns.
  for (bool hasColumns : {false, true}) {
    SCOPED_TRACE(hasColumns ? "with columns" : "without columns");
    TempDB t;
    // A database built to 19 already has the counter columns, which makes it the 'with columns'
    // case as it stands.
    buildAt(t.db(), 19);
    // For the other case the chat table is rebuilt in its earlier form; the message table, which
    // references it, is dropped first and recreated after.
    if (!hasColumns) {
      // The first form of the backup chat table, without the two counters.
      Exec(t.db(), R"(
        DROP TABLE talvex_backup_message;
        DROP TABLE talvex_backup_chat;
        CREATE TABLE talvex_backup_chat (
          account_id TEXT NOT NULL, chat_id BIGINT NOT NULL, recipient_id BIGINT NOT NULL, data bytea NOT NULL,
          PRIMARY KEY (account_id, chat_id),
          CONSTRAINT talvex_backup_chat_device_fkey FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid)
            ON DELETE CASCADE ON UPDATE CASCADE,
          CONSTRAINT talvex_backup_chat_recipient_fkey FOREIGN KEY (account_id, recipient_id)
            REFERENCES talvex_backup_recipient (account_id, recipient_id) ON DELETE CASCADE ON UPDATE CASCADE);
        CREATE INDEX talvex_backup_chat_recipient_id_idx ON talvex_backup_chat (account_id, recipient_id);
        CREATE TABLE talvex_backup_message (
          account_id TEXT NOT NULL, chat_id BIGINT NOT NULL, sender_id BIGINT NOT NULL, message_id BIGINT NOT NULL,
          data bytea NOT NULL, PRIMARY KEY (account_id, sender_id, message_id),
          CONSTRAINT talvex_backup_message_chat_fkey FOREIGN KEY (account_id, chat_id)
            REFERENCES talvex_backup_chat (account_id, chat_id) ON DELETE CASCADE ON UPDATE CASCADE,
          CONSTRAINT talvex_backup_message_sender_fkey FOREIGN KEY (account_id, sender_id)
            REFERENCES talvex_backup_recipient (account_id, recipient_id) ON DELETE CASCADE ON UPDATE CASCADE,
          CONSTRAINT talvex_backup_message_device_fkey FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid)
            ON DELETE CASCADE ON UPDATE CASCADE);
        CREATE INDEX talvex_backup_message_chat_id_idx ON talvex_backup_message (account_id, chat_id);
      )");
    }
    auto err = NewStore(t.db(), {})->Upgrade(ctx);
    ASSERT_FALSE(err) << err.message();
    // Both runs end with the two columns, with these declared types.
    EXPECT_EQ(Rows(t.db(), "SELECT name, type FROM pragma_table_info('talvex_backup_chat') "
                           "WHERE name IN ('latest_message_id', 'total_message_count') ORDER BY name"),
              (std::vector<std::string>{"latest_message_id|BIGINT", "total_message_count|INTEGER"}));
  }
}

TEST_F(UpgradeTest, PostgresOnlyStepDoesNothingButAdvances) {
  // Slot 4 (v4 to v5, compat 5) is the step that has nothing to run on SQLite.
  buildAt(db, 4);
  auto before = describe(db);
  // Running only up to 5 isolates that step.
  auto err = upgrades::Run(ctx, *db, "talvex_version", tableUpTo(5), {});
  ASSERT_FALSE(err) << err.message();
  auto v = versionOf(db);
  EXPECT_EQ(v.version, 5);
  EXPECT_EQ(v.compat, 5);
  // The described schema is unchanged while version and compat both move to 5.
  EXPECT_EQ(describe(db), before);
}

// A database at v7 comes from another schema line whose column changes only PostgreSQL can
// make: the step fails, and the database stays as it was.
TEST_F(UpgradeTest, VersionSevenIsRefusedAndLeftUnchanged) {
  buildAt(db, 6);
  // Adds a column and sets version and compat to 7, so Upgrade starts at slot 7, the step from 7
  // to 8.
  Exec(db, R"(
    ALTER TABLE talvex_contacts ADD COLUMN profile_fetch_ts BIGINT NOT NULL DEFAULT 0;
    UPDATE talvex_version SET version = 7, compat = 7;
  )");
  auto before = describe(db);
  auto err = NewStore(db, {})->Upgrade(ctx);
  // The message names the step as v7->v8 and is followed by the database's own error.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to run upgrade v7->v8: ")) << err.message();
  EXPECT_EQ(versionOf(db).version, 7);
  // Version and schema match their state before the call, so the failed step left nothing behind.
  EXPECT_EQ(describe(db), before);
}

// ---- the runner, with tables of its own ----

upgrades::UpgradeFunc sql(std::string text) {
  // text is captured by value, so the script lives as long as the returned function; the logger
  // argument is ignored.
  return [text](const Context& c, brimsel::sql::Database& d, const brimsel::Logger&) {
    return d.execScript(c, text);
  };
}

TEST_F(UpgradeTest, FailedStepRollsBackAndStopsTheChain) {
  Table t;
  // A compat of -1 makes the stored compat equal the step's target, as the '1|1' row below shows.
  ASSERT_FALSE(t.Register(0, 1, -1, "one", upgrades::TxnMode::On, sql("CREATE TABLE a (x);")));
  ASSERT_FALSE(t.Register(1, 2, -1, "two", upgrades::TxnMode::On,
                          sql("CREATE TABLE b (x); INSERT INTO a VALUES (1); SELECT * FROM missing;")));
  ASSERT_FALSE(t.Register(2, 3, -1, "three", upgrades::TxnMode::On, sql("CREATE TABLE c (x);")));
  auto err = upgrades::Run(ctx, *db, "test_version", t, {});
  ASSERT_TRUE(err);
  // The runner creates test_version itself on an empty database; its error names the step and
  // carries the SQLite message.
  EXPECT_EQ(err.message(), "failed to run upgrade v1->v2: no such table: missing");
  // Step one committed on its own, so the version stays at 1 and step three never ran.
  EXPECT_EQ(Rows(db, "SELECT version, compat FROM test_version"), std::vector<std::string>{"1|1"});
  // a remains from step one, while b and the row inserted into a were rolled back with step two.
  EXPECT_EQ(Rows(db, "SELECT name FROM sqlite_master WHERE name IN ('a', 'b', 'c')"), std::vector<std::string>{"a"});
  EXPECT_EQ(Int(db, "SELECT count(*) FROM a"), 0);
}

TEST_F(UpgradeTest, EmptySlotsAreSkippedAndStepsJump) {
  Table t;
  // Registered out of slot order: slot 1 jumps to 3 with compat 2, slot 3 runs without a
  // transaction, slot 2 is never reached, and from = -1 puts the last step in slot 5, from 5 to 6.
  ASSERT_FALSE(t.Register(1, 3, 2, "jump", upgrades::TxnMode::On, sql("CREATE TABLE j (x);")));
  ASSERT_FALSE(t.Register(3, 4, -1, "off", upgrades::TxnMode::Off, sql("CREATE TABLE k (x);")));
  ASSERT_FALSE(t.Register(2, 3, -1, "never", upgrades::TxnMode::On, sql("CREATE TABLE never (x);")));
  ASSERT_FALSE(t.Register(-1, 6, -1, "last", upgrades::TxnMode::On, sql("CREATE TABLE l (x);")));
  // Latest() is the highest target registered, 6.
  EXPECT_EQ(t.Latest(), 6);
  EXPECT_EQ(t.At(5)->from, 5);
  auto err = upgrades::Run(ctx, *db, "test_version", t, {});
  ASSERT_FALSE(err) << err.message();
  // Slot 0 is empty, 1 jumps over 2, 4 is empty.
  EXPECT_EQ(Rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'test_version' ORDER BY name"),
            (std::vector<std::string>{"j", "k", "l"}));
  // The last step had compat -1, so compat ends at its target, 6.
  EXPECT_EQ(Rows(db, "SELECT version, compat FROM test_version"), std::vector<std::string>{"6|6"});
}

TEST_F(UpgradeTest, RegisteringTwiceIntoOneSlotFails) {
  Table t;
  // An empty script; only the slot matters here.
  ASSERT_FALSE(t.Register(3, 4, -1, "a", upgrades::TxnMode::On, sql("")));
  // from = -1 derives 3 from the target 4, which is the slot already taken, so Register returns an
  // error.
  EXPECT_TRUE(t.Register(-1, 4, -1, "b", upgrades::TxnMode::On, sql("")));
}

TEST(UpgradeFiles, Headers) {
  struct Case {
    std::string text;
    bool ok;
    upgrades::Header want;
  };
  using upgrades::TxnMode;
  // A header reads '-- vFROM -> vTO (compatible with vC+): message', optionally followed by '--
  // transaction: mode'. A single 'vN' means from N-1, a missing compat clause makes compat equal
  // the target, and the mode defaults to On. An unknown mode, a missing header, from equal to to
  // and a missing colon are each rejected.
  const Case cases[] = {
      {"-- v0 -> v28 (compatible with v13+): Latest revision\nCREATE TABLE x (y);", true,
       {0, 28, 13, "Latest revision", TxnMode::On}},
      {"-- v5: Add thing\n", true, {4, 5, 5, "Add thing", TxnMode::On}},
      {"-- v6 -> v8: Skip one\n-- transaction: off\n", true, {6, 8, 8, "Skip one", TxnMode::Off}},
      {"-- v9 (compatible with v3+): Floor\n-- transaction: sqlite-fkey-off\n", true,
       {8, 9, 3, "Floor", TxnMode::SQLiteFkeyOff}},
      {"-- v2 -> v3: Bad mode\n-- transaction: maybe\n", false, {}},
      {"CREATE TABLE x (y);\n", false, {}},
      {"-- v3 -> v3: Nowhere\n", false, {}},
      {"-- v4 -> v5 Missing colon\n", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // has_value() tells success from failure; want is compared only on success.
    auto h = upgrades::ParseHeader(tc.text);
    ASSERT_EQ(h.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*h, tc.want);
    }
  }
}

TEST(UpgradeFiles, DialectLines) {
  struct Case {
    const char* text;
    const char* wantSQLite;
    bool skipWhole;
  };
  // Filtering for SQLite: '-- only: postgres' drops the single line after it and '-- only: sqlite'
  // keeps it, and the marker lines themselves are removed. With until "end only" the marker covers
  // every line up to the closing '-- end only ...' line. A postgres marker right after the header
  // lines, a transaction line included, marks the whole file as skipped.
  const Case cases[] = {
      {"-- v2: x\nA;\n-- only: postgres\nB;\nC;\n", "-- v2: x\nA;\nC;\n", false},
      {"-- v2: x\n-- only: sqlite\nA;\nB;\n", "-- v2: x\nA;\nB;\n", false},
      {"-- v2: x\nA;\n-- only: postgres until \"end only\"\nB;\nC;\n-- end only postgres\nD;\n",
       "-- v2: x\nA;\nD;\n", false},
      {"-- v2: x\n-- only: sqlite until \"end only\"\nB;\n-- end only sqlite\n-- only: postgres\nC;\n",
       "-- v2: x\nB;\n", false},
      {"-- v2: x\n-- only: postgres\nA;\nB;\n", "", true},
      {"-- v2: x\n-- transaction: off\n-- only: postgres\nA;\n", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    bool skip = false;
    auto out = upgrades::FilterDialect(tc.text, upgrades::Dialect::SQLite, &skip);
    EXPECT_EQ(skip, tc.skipWhole);
    // When the whole file is skipped, the returned text is not checked.
    if (!tc.skipWhole) {
      EXPECT_EQ(out, tc.wantSQLite);
    }
  }
}

TEST(UpgradeFiles, DialectPairsAreOneStep) {
  TempDB tmp;
  // Files are listed out of name order; the .sqlite.sql and .postgres.sql files sharing the name
  // 02-b and the same header make one step, of which the SQLite file's SQL runs.
  const upgrades::File files[] = {
      {"02-b.sqlite.sql", "-- v1 -> v2: Pair\nCREATE TABLE lite (x);\n"},
      {"01-a.sql", "-- v0 -> v1: Plain\nCREATE TABLE plain (x);\n"},
      {"02-b.postgres.sql", "-- v1 -> v2: Pair\nCREATE TABLE pg (x);\n"},
      {"03-c.sql", "-- v3: Postgres only\n-- only: postgres\nCREATE TABLE pgonly (x);\n"},
  };
  Table t;
  ASSERT_FALSE(t.RegisterFiles(files, upgrades::Dialect::SQLite));
  // 03-c still registers a step to 3 even though all its SQL is for PostgreSQL, so Latest() is 3.
  EXPECT_EQ(t.Latest(), 3);
  ASSERT_FALSE(upgrades::Run(Context(), *tmp.db(), "v", t, {}));
  // Only the plain file and the SQLite file of the pair created tables, yet the version still
  // reaches 3.
  EXPECT_EQ(Rows(tmp.db(), "SELECT name FROM sqlite_master WHERE name <> 'v' ORDER BY name"),
            (std::vector<std::string>{"lite", "plain"}));
  EXPECT_EQ(Int(tmp.db(), "SELECT version FROM v"), 3);

  // The two files of a pair differ in compat, so RegisterFiles returns an error.
  const upgrades::File disagree[] = {
      {"02-b.sqlite.sql", "-- v1 -> v2: Pair\n"},
      {"02-b.postgres.sql", "-- v1 -> v2 (compatible with v1+): Pair\n"},
  };
  Table t2;
  EXPECT_TRUE(t2.RegisterFiles(disagree, upgrades::Dialect::SQLite));
  // A file with no header line is refused as well.
  const upgrades::File badHeader[] = {{"01-x.sql", "CREATE TABLE x (y);\n"}};
  Table t3;
  EXPECT_TRUE(t3.RegisterFiles(badHeader, upgrades::Dialect::SQLite));
}

}  // namespace
}  // namespace talvex::store
