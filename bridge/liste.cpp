// What the host is shown of the cache: the conversation list (and the 2-second loop that sends it
// again when it changed), pages of history, the contact and group search, and the host record of
// each cached message. Reads the maps under the lock; sorting and emitting happen after it.
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>

#include "base/task.h"
#include "base/utf8.h"
#include "bridge/emit.h"
#include "bridge/groupe_regles.h"
#include "bridge/orvane.h"

namespace brimsel::bridge {

using namespace std::chrono_literals;

namespace {

// The most search hits emitted; extra matches are cut off after sorting by name.
constexpr size_t kSearchItems = 50;
const char* const kNoteToSelf = "Note à moi-même";
const char* const kUnnamed = "Conversation Signal";
const char* const kUnknownReader = "inconnu";

// s in lower case, rune by rune (a byte that is not UTF-8 reads as U+FFFD).
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    // Each rune is lowered on its own with ICU's simple case mapping, so the output can differ in
    // byte length from the input.
    i += utf8::decode(s, i, r);
    utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

}  // namespace

// Any id of exactly 44 bytes is taken as a group; everything else is parsed as a service id.
bool isGroupID(std::string_view id) { return id.size() == 44; }

Result<ConvTarget> parseConv(const std::string& id) {
  ConvTarget t;
  if (isGroupID(id)) {
    t.group = true;
    t.groupID = id;
    return t;
  }
  // A malformed id that is not a group id fails with the parser's error.
  auto sid = talvex::types::ServiceIDFromString(id);
  if (!sid) return std::unexpected(sid.error());
  t.person = *sid;
  return t;
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<convState> Orvane::conv(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = convs.find(id);
  if (it == convs.end()) return std::nullopt;
  return it->second;
}

void Orvane::markDirty() {
  std::lock_guard lock(mu);
  listDirty = true;
}

Conversation Orvane::convOut(const std::string& id, const convState& st) {
  // Reads contacts and me without locking; sendList calls it with mu held.
  const std::string mine = me.String();
  auto contactName = [&](const std::string& key) -> std::string {
    auto it = contacts.find(key);
    return it == contacts.end() ? std::string() : it->second.Name;
  };

  std::vector<std::string> names;
  // Member names leave out the own account and members that have no contact name.
  for (const auto& m : st.Members) {
    if (m == mine) continue;
    std::string n = contactName(m);
    if (!n.empty()) names.push_back(std::move(n));
  }
  std::string name;
  if (st.Group) {
    name = st.Name;
  } else {
    name = contactName(id);
    if (name.empty()) name = st.Name;
    if (name.empty() && id == mine) name = kNoteToSelf;
    if (names.empty() && !name.empty()) names = {name};
  }
  // A conversation still without a name is titled from its member names joined with commas, e.g.
  // "A, B"; failing that, it gets the fixed unnamed label.
  if (name.empty() && !names.empty()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) name += ", ";
      name += names[i];
    }
  }
  if (name.empty()) name = kUnnamed;

  Conversation c;
  c.ID = id;
  c.Name = std::move(name);
  c.Preview = st.LastText;
  c.FromMe = st.LastFromMe;
  // The time shown is the later of the last activity and the last message, the same value sendList
  // sorts on.
  c.Time = std::max(st.LastActivity, st.LastTime);
  // Unread only when there is a last message, it came from someone else, and the read watermark is
  // older than it.
  c.Unread = st.LastTime > 0 && !st.LastFromMe && st.ReadWM < st.LastTime;
  c.Group = st.Group;
  c.Members = std::move(names);
  c.ReadOnly = st.ReadOnly;
  // Phone numbers are given only for direct chats with someone other than oneself.
  if (!st.Group && id != mine) {
    auto it = contacts.find(id);
    if (it != contacts.end()) c.Number = it->second.Number;
  }
  return c;
}

Message Orvane::msgOut(const msgRow& row) {
  // Starts from a copy of the stored row and replaces ids with display names where contacts have
  // them.
  Message m = row;
  const std::string mine = me.String();
  if (!row.SenderID.empty() && !row.FromMe) {
    auto it = contacts.find(row.SenderID);
    if (it != contacts.end() && !it->second.Name.empty()) m.Sender = it->second.Name;
  }
  // Sender ids are kept only for incoming, non-admin messages in group conversations (a
  // conversation id of 44 bytes) from someone other than oneself; everywhere else the field is
  // cleared.
  m.SenderID.clear();
  if (!row.SenderID.empty() && !row.FromMe && isGroupID(row.Conv) && row.Kind != "admin" &&
      row.SenderID != mine) {
    m.SenderID = row.SenderID;
    // In messages() this hook is called while mu is held.
    if (hooks.noteAuthor) hooks.noteAuthor(row.SenderID);
  }
  for (auto& r : m.Reactions) {
    auto it = contacts.find(r.Actor);
    if (it != contacts.end() && !it->second.Name.empty()) r.Sender = it->second.Name;
  }
  m.ReadBy.clear();
  // Each reader id becomes a contact name or the unknown-reader label, so ReadBy has exactly one
  // entry per reader.
  for (const auto& reader : row.Readers) {
    auto it = contacts.find(reader);
    m.ReadBy.push_back(it != contacts.end() && !it->second.Name.empty() ? it->second.Name
                                                                         : kUnknownReader);
  }
  return m;
}

// ---- the list ----

void Orvane::listLoop(const std::weak_ptr<Orvane>& weak) {
  // The clock and context are copied out once, so the loop holds no strong reference while it
  // sleeps. The Orvane can be destroyed between ticks, and the loop then ends at the next lock
  // attempt.
  std::shared_ptr<Clock> clk;
  Context root;
  {
    auto self = weak.lock();
    if (!self) return;
    clk = self->clock;
    root = self->ctx;
  }
  for (;;) {
    if (clk->sleep(root, 2s)) return;
    auto o = weak.lock();
    if (!o) return;
    bool send = false;
    {
      std::lock_guard lock(o->mu);
      // The list is sent again every 2 seconds, and only when something has marked it dirty and
      // the account is ready.
      send = o->listDirty && o->ready;
    }
    if (send) o->emitList();
  }
}

void Orvane::emitList() {
  int64_t count = 0;
  bool archive = false;
  {
    std::lock_guard lock(mu);
    count = listCount;
    archive = archiveWanted;
    // Cleared before sending, so a change made while sendList runs marks the list dirty again and
    // goes out on the next tick.
    listDirty = false;
  }
  sendList(count, false, true);
  // The archive list is sent again only after the host has asked for it once, and it does not
  // start picture fetching.
  if (archive) sendList(count, true, false);
}

void Orvane::listConversations(int64_t count, bool archive) {
  {
    std::lock_guard lock(mu);
    // An archive request only sets the flag. The normal count only grows, so the periodic resend
    // uses the largest count ever asked for.
    if (archive) {
      archiveWanted = true;
    } else if (count > listCount) {
      listCount = count;
    }
  }
  // This reply uses the count just requested, even when it is smaller than the remembered one.
  sendList(count, archive, true);
}

void Orvane::sendList(int64_t count, bool archive, bool pictures) {
  // The list is chosen and ordered on the few fields that decide it (what convOut makes of
  // them: the time is the later of the activity and the preview, no conversation is archived),
  // and only the conversations listed are built.
  std::vector<Conversation> items;
  {
    std::lock_guard lock(mu);
    struct Entry {
      int64_t time;
      const std::string* id;
      const convState* st;
    };
    // Entries point into convs and are used only while mu is held.
    std::vector<Entry> chosen;
    // With archive set nothing is chosen, so the archive list goes out empty.
    if (!archive) {
      chosen.reserve(convs.size());
      for (const auto& [id, st] : convs) {
        if (st.Hidden) continue;
        const int64_t time = std::max(st.LastActivity, st.LastTime);
        // Conversations with neither a time nor preview text are left out.
        if (time != 0 || !st.LastText.empty()) chosen.push_back({time, &id, &st});
      }
    }
    // Newest first; stable_sort keeps the map's id order among equal times.
    std::stable_sort(chosen.begin(), chosen.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
    // A negative count means no limit. For example, a count of 20 with 35 conversations chosen
    // keeps the 20 newest.
    if (count >= 0 && chosen.size() > static_cast<size_t>(count)) chosen.resize(count);
    items.reserve(chosen.size());
    for (const auto& e : chosen) items.push_back(convOut(*e.id, *e.st));
  }

  // The ids are collected before the fields map takes the items, for the picture hook.
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& c : items) ids.push_back(c.ID);

  Fields fields{{"items", items}};
  if (archive) fields.emplace("folder", "archive");
  emit("conversations", std::move(fields));

  // Picture fetching runs as a task of its own, so emitting the list is not held up.
  if (pictures && hooks.listPictures) {
    auto hook = hooks.listPictures;
    spawn("images de la liste", [hook, ids = std::move(ids)] { hook(ids); }, log());
  }
}

// ---- history ----

void Orvane::messages(const Cmd& cmd) {
  const int64_t count = wantedCount(cmd.Count);
  const bool older = !cmd.Before.empty();
  // An unknown conversation still gets an empty messages event after the error, so the host's
  // request is answered.
  if (!conv(cmd.Conv)) {
    emit("error", {{"where", "messages"}, {"text", "conversation inconnue : " + cmd.Conv}});
    emit("messages", {{"conv", cmd.Conv},
                      {"items", std::vector<Message>{}},
                      {"older", older},
                      {"more", false}});
    return;
  }
  const auto rows = queryMsgs(cmd.Conv, cmd.BeforeT, cmd.Before, count);
  const int64_t now = nowMs();
  std::vector<Message> items;
  items.reserve(rows.size());
  {
    std::lock_guard lock(mu);
    for (const auto& r : rows) items.push_back(msgOut(r));
    // loaded keeps, per conversation, the oldest message time loaded so far, and only moves it
    // back in time. A first request that finds no rows records the current time.
    auto it = loaded.find(cmd.Conv);
    if (!rows.empty()) {
      const int64_t oldest = rows.front().Time;
      if (it == loaded.end() || it->second > oldest) loaded[cmd.Conv] = oldest;
    } else if (it == loaded.end()) {
      loaded[cmd.Conv] = now;
    }
  }
  emit("messages", {{"conv", cmd.Conv},
                    {"items", items},
                    {"older", older},
                    {"more", static_cast<int64_t>(rows.size()) >= count}});
}

// ---- contact and group search ----

void Orvane::search(const std::string& text) {
  // An empty query is answered with no items, without scanning.
  if (text.empty()) {
    emit("search", {{"query", ""}, {"items", std::vector<item>{}}});
    return;
  }
  const std::string lower = lowerText(text);
  // cleanNumber decides whether the text reads as a phone number. A leading + is dropped so the
  // digits match stored numbers whether or not those carry one.
  std::string digits = cleanNumber(text);
  const bool numberSearch = !digits.empty();
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);

  struct Hit {
    item it;
    std::string key;
  };
  std::vector<Hit> hits;
  {
    std::lock_guard lock(mu);
    const std::string mine = me.String();
    for (const auto& [id, c] : contacts) {
      if (id == mine || c.Name.empty()) continue;
      // A contact matches when its lower-cased name contains the lower-cased query, or when its
      // number contains the digits.
      const bool match = lowerText(c.Name).find(lower) != std::string::npos ||
                         (numberSearch && c.Number.find(digits) != std::string::npos);
      if (!match) continue;
      item it{id, c.Name, ""};
      // Shown as "name (number)" unless the number is empty or the same as the name.
      if (!c.Number.empty() && c.Number != c.Name) it.Name = c.Name + " (" + c.Number + ")";
      hits.push_back({std::move(it), {}});
    }
    // Groups match by name only.
    for (const auto& [id, st] : convs) {
      if (!st.Group) continue;
      if (lowerText(st.Name).find(lower) == std::string::npos) continue;
      hits.push_back({item{id, st.Name, ""}, {}});
    }
  }
  // Sort keys are computed after the lock is released, once per hit. Hits are then ordered by
  // lower-cased display name and cut to kSearchItems.
  for (auto& h : hits) h.key = lowerText(h.it.Name);
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.key < b.key; });
  if (hits.size() > kSearchItems) hits.resize(kSearchItems);
  std::vector<item> items;
  items.reserve(hits.size());
  for (auto& h : hits) items.push_back(std::move(h.it));
  emit("search", {{"query", text}, {"items", items}});
}

}  // namespace brimsel::bridge
