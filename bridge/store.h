// The bridge's cache: the rows it keeps in its own tables of the shared database, and the path
// of that database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/sql.h"
#include "bridge/records.h"

namespace brimsel::bridge {

// One conversation's state (every key omitted when empty).
struct convState {
  bool Group = false;                // "group"
  std::string Name;                  // "name": group title
  std::string Avatar;                // "avatar": group avatar path on the group server
  uint32_t Revision = 0;             // "revision": highest group revision seen
  std::vector<std::string> Members;  // "members": member ACI texts
  bool ReadOnly = false;             // "read_only"
  int64_t LastActivity = 0;          // "last_activity" (ms)
  int64_t ReadWM = 0;                // "read_wm": messages up to this time count as read
  int64_t ReceiptWM = 0;             // "receipt_wm": read receipts sent up to this time
  bool Hidden = false;               // "hidden": off the list until new activity
  std::string LastText;              // "last_text": preview line
  bool LastFromMe = false;           // "last_from_me"
  int64_t LastTime = 0;              // "last_time" (ms)
};

// One person (every key omitted when empty).
struct contact {
  std::string Name;        // "name"
  std::string Number;      // "number": E.164
  std::string Avatar;      // "avatar": profile avatar path on the service
  std::string AvatarHash;  // "avatar_hash": hash of the contact-sync avatar
};

// One cached message: the host record plus the sender's ACI and, for outgoing group messages,
// the members who read it. The row's own SenderID is what is stored under "sender_id"; the
// Message's SenderID is not stored.
struct msgRow : Message {
  std::string SenderID;              // "sender_id", omitted when empty
  std::vector<std::string> Readers;  // "readers", omitted when empty
};

void writeJson(JsonWriter& w, const convState& c);
void writeJson(JsonWriter& w, const contact& c);
void writeJson(JsonWriter& w, const msgRow& m);
Error readValue(const njson& v, convState& c);
Error readValue(const njson& v, contact& c);
Error readValue(const njson& v, msgRow& m);

// The statements that create the cache tables, in the order they run.
extern const char* const kCacheSchema[5];

// The database file: sgDir() joined with "signal.db".
std::string dbPath();

// Creates each of path, path-wal and path-shm when missing and gives it mode 0600; failures are
// ignored.
void touchDatabaseFiles(const std::string& path);

// Opens the database file with the bridge's connection options (write-ahead log, busy timeout
// 15000 ms, synchronous NORMAL, foreign keys, the brimsel_plier function on every connection)
// and creates the cache tables.
Result<sql::DatabasePtr> openCacheDatabase(const std::string& path);

// Decodes each row's "data" (column 0) into a msgRow; rows that do not decode are skipped.
std::vector<msgRow> scanRows(sql::Database& db, const Context& ctx, std::string_view query,
                             const std::vector<sql::Value>& args, Error* err = nullptr);

}  // namespace brimsel::bridge
