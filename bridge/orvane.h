// Orvane: the one bridge object of the process. It holds the database, the client store, the
// in-memory cache of conversations and contacts, all under one lock (mu).
//
// Lock order: mu, then the author-photo lock, then the output lock of emit (innermost).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sql.h"
#include "bridge/json.h"
#include "bridge/jsonread.h"
#include "bridge/store.h"

namespace talvex::store {
class Container;
}

namespace brimsel::bridge {

struct Orvane : std::enable_shared_from_this<Orvane> {
  Context ctx;                                      // root context (carries the logger)
  sql::DatabasePtr db;                              // set once by openStore; null when it failed
  std::shared_ptr<talvex::store::Container> sm;     // client store, set once by openStore
  std::mutex mu;                                    // the bridge lock
  std::map<std::string, convState> convs;           // by conversation id (mu)
  std::map<std::string, contact> contacts;          // by ACI text (mu)

  // ---- life cycle ----
  // Connects the stored device, or reports "unpaired".
  void start();
  // Orderly stop: cancels a linking, drops the client, closes the database.
  void shutdown();

  // ---- cache store ----
  // Opens the database, creates the cache tables, runs the client store's upgrade, loads the
  // cache. On failure nothing is kept open.
  Error openStore();
  // Fills convs and contacts from the tables (before any task uses them).
  void loadCache();
  void saveConv(const std::string& id, const convState& st);
  void delConv(const std::string& id);
  void saveContact(const std::string& aci, const contact& c);
  // Stores any value as JSON under the entry name.
  void saveKV(std::string_view k, const JVal& v);
  // The entry decoded into dst; false when missing or when it does not decode.
  template <class T>
  bool loadKV(std::string_view k, T& dst) {
    auto raw = loadKVText(k);
    return raw && decodeJson(*raw, dst);
  }
  std::optional<std::string> loadKVText(std::string_view k);
  void putMsg(const msgRow& m);
  std::optional<msgRow> getMsg(const std::string& id);
  // At most `limit` rows of the conversation, oldest first: the newest rows when beforeTime <= 0,
  // else the newest rows strictly before the row (beforeTime, beforeID) in (time, id) order (with
  // an empty beforeID: the rows at or before beforeTime).
  std::vector<msgRow> queryMsgs(const std::string& conv, int64_t beforeTime,
                                const std::string& beforeID, int64_t limit);
  // Up to 500 rows after `time` from others (not the account, not "admin", with a sender id).
  std::vector<msgRow> incomingSince(const std::string& conv, int64_t time);
  // Files every row of oldConv under newConv.
  void moveMsgs(const std::string& oldConv, const std::string& newConv);
  // Empties the four cache tables; every failure is reported.
  Error wipeStore();
  // Group ids of the account in the client store's group table.
  std::vector<std::string> knownGroups(const std::string& aci);

  // ---- message search ----
  // Answers "search_messages" for the host's text and limit.
  void searchMessages(const std::string& text, int64_t limit);

  Logger log() const { return ctx.logger(); }
  // The context of cache writes: the root's values, never cancelled.
  Context writeCtx() const { return ctx.withoutCancel(); }
};

std::shared_ptr<Orvane> newOrvane(const Context& ctx);

}  // namespace brimsel::bridge
