// What the bridge refreshes once a client is connected: the account, its own profile, the
// storage-service sync, the names and numbers of known contacts, and the groups (at once, then on
// a widening schedule, then every six hours). Network calls are made with the lock released.
#include <algorithm>
#include <chrono>

#include "base/task.h"
#include "bridge/emit.h"
#include "bridge/orvane.h"
#include "bridge/text.h"

namespace brimsel::bridge {

using namespace std::chrono_literals;

namespace {
// Waits before each of the first group syncs, taken one after the other. With syncs that take no
// time, they run about 0, 20, 80 and 260 seconds after the contacts are loaded.
constexpr Duration kEarlyGroupWaits[] = {0s, 20s, 60s, 180s};
constexpr Duration kGroupPeriod = 6h;
// Limit for one request on the own profile or on one group; kProfileLimit bounds each lookup of an
// unknown member's name.
constexpr auto kRequestLimit = 30s;
constexpr auto kProfileLimit = 20s;
}  // namespace

// Returns the first non-empty of nickname, contact name, profile name and number, trimmed.
// Emptiness is tested before trimming, so a nickname of only spaces gives an empty name and the
// later fields are not read.
std::string contactNameOf(const talvex::types::Recipient& r) {
  for (const std::string* s : {&r.Nickname, &r.ContactName, &r.Profile.Name, &r.E164}) {
    if (!s->empty()) return std::string(trimSpace(*s));
  }
  return {};
}

// Runs for one client: the own profile in a task of its own, a storage sync only when the device
// has a non-empty master key, all known contacts, then the group schedule. Both group loops stop
// when a sleep returns true or the context is done; the early loop also stops once this is no
// longer the current client.
void Orvane::afterConnect(const Context& cctx, const SignalClientPtr& client) {
  {
    auto self = shared_from_this();
    spawn("mon profil", [self, cctx, client] { self->refreshMe(cctx, client); }, log());
  }
  const auto device = client->Store();
  if (const auto key = device ? device->GetMasterKey() : std::nullopt; key && !key->empty()) client->StorageSync(cctx);
  refreshKnownContacts(cctx, client);

  for (const Duration wait : kEarlyGroupWaits) {
    if (clock->sleep(cctx, wait)) return;
    if (cctx.done() || this->client() != client) return;
    // Only the first pass, with its zero wait, refreshes every known group; the later ones skip
    // groups that already have a conversation.
    syncGroups(cctx, client, wait != 0s);
  }
  // A ticker: every six hours from here, whatever each sync takes; ticks missed while a sync
  // ran are dropped.
  WallTime next = clock->now() + kGroupPeriod;
  for (;;) {
    const WallTime now = clock->now();
    if (clock->sleep(cctx, next > now ? next - now : Duration::zero())) return;
    if (cctx.done()) return;
    syncGroups(cctx, client, false);
    next += kGroupPeriod;
    // Moves next past the present on the six-hour grid. A sync started at T+6h that ends at T+19h
    // gives T+12h, then T+18h, then T+24h for the next tick.
    for (const WallTime after = clock->now(); next <= after;) next += kGroupPeriod;
  }
}

// Reads the client and name under mu and the device without it. The name falls back to the device
// number, then to "Signal"; without a client or a device nothing is emitted.
void Orvane::emitAccount() {
  SignalClientPtr c;
  std::string name;
  {
    std::lock_guard lock(mu);
    c = cli;
    name = myName;
  }
  if (!c) return;
  const auto device = c->Store();
  if (!device) return;
  if (name.empty()) name = device->Number;
  if (name.empty()) name = "Signal";
  emit("account",
       {{"service", "signal"}, {"name", name}, {"id", device->ACI.String()}, {"email", ""}});
}

void Orvane::refreshMe(const Context& cctx, const SignalClientPtr& client) {
  const auto device = client->Store();
  if (!device) return;
  auto [rctx, cancel] = cctx.withTimeout(kRequestLimit);
  auto rec = client->ContactByACI(rctx, device->ACI);
  cancel();
  // A failed or empty lookup still emits the account, with whatever name is already known.
  if (!rec || !*rec) {
    log().debug().err(rec ? Error() : rec.error()).msg("mon profil");
    emitAccount();
    return;
  }
  const talvex::types::Recipient& r = **rec;
  {
    std::lock_guard lock(mu);
    if (cli != client) return;  // dropped meanwhile: what it read is not kept
    if (!r.Profile.Name.empty()) {
      myName = r.Profile.Name;
    } else if (!r.E164.empty()) {
      myName = r.E164;
    } else {
      myName = device->Number;
    }
  }
  updateContact(r, client);
  emitAccount();
  // The hook gets the connection's context, since the request context was released above.
  if (hooks.ownAvatar) hooks.ownAvatar(cctx, client, r);
}

void Orvane::refreshKnownContacts(const Context& cctx, const SignalClientPtr& client) {
  auto all = client->LoadAllContacts(cctx);
  if (!all) {
    log().debug().err(all.error()).msg("contacts");
    return;
  }
  for (const auto& r : *all) updateContact(r, client);
  markDirty();
}

// Merges one recipient into contacts under mu. A non-null from that is not the current client
// drops the record. A field is overwritten only by a non-empty value that differs, so a missing
// name never erases a known one; the avatar path "clear" is the one value that empties a field. An
// entry is made even when nothing changes, but it is saved and the list marked only on a change.
void Orvane::updateContact(const talvex::types::Recipient& r, const SignalClientPtr& from) {
  if (r.ACI.IsNil()) return;
  const std::string key = r.ACI.String();
  std::lock_guard lock(mu);
  if (from && cli != from) return;
  contact& c = contacts[key];
  bool changed = false;
  const std::string name = contactNameOf(r);
  if (!name.empty() && name != c.Name) {
    c.Name = name;
    changed = true;
  }
  if (!r.E164.empty() && r.E164 != c.Number) {
    c.Number = r.E164;
    changed = true;
  }
  const std::string& avatar = r.Profile.AvatarPath;
  if (!avatar.empty()) {
    if (avatar == "clear") {
      if (!c.Avatar.empty()) {
        c.Avatar.clear();
        changed = true;
      }
    } else if (avatar != c.Avatar) {
      c.Avatar = avatar;
      changed = true;
    }
  }
  if (!r.ContactAvatar.Hash.empty() && r.ContactAvatar.Hash != c.AvatarHash) {
    c.AvatarHash = r.ContactAvatar.Hash;
    changed = true;
  }
  if (changed) {
    saveContact(key, c);
    listDirty = true;
  }
}

// Refreshes the account's known groups one by one and emits the list only when at least one
// refresh succeeded. It stops midway when the context is done or the client changed.
void Orvane::syncGroups(const Context& cctx, const SignalClientPtr& client, bool onlyNew) {
  const auto device = client->Store();
  if (!device) return;
  const auto ids = knownGroups(device->ACI.String());
  int64_t count = 0;
  for (const auto& id : ids) {
    if (cctx.done() || this->client() != client) return;
    if (onlyNew && conv(id)) continue;
    if (refreshGroup(cctx, client, id, 0)) ++count;
  }
  if (count > 0) {
    log().info().kv("groupes", count).msg("groupes synchronisés");
    markDirty();
    emitList();
  }
}

bool Orvane::refreshGroup(const Context& ctx, const SignalClientPtr& client,
                          const std::string& groupID, uint32_t revision) {
  auto [gctx, cancel] = ctx.withTimeout(kRequestLimit);
  auto got = client->RetrieveGroupByID(gctx, groupID, revision);
  cancel();
  if (!got || !*got) {
    log().debug().err(got ? Error() : got.error()).kv("groupe", groupID).msg("lecture du groupe");
    return false;
  }
  const talvex::types::Group& g = **got;
  const auto device = client->Store();
  const std::string mine = device ? device->ACI.String() : myACI().String();
  std::vector<std::string> members;
  members.reserve(g.Members.size());
  bool isMember = false;
  for (const auto& m : g.Members) {
    members.push_back(m.ACI.String());
    if (members.back() == mine) isMember = true;
  }
  const int64_t now = nowMs();
  {
    std::lock_guard lock(mu);
    // A client dropped meanwhile (an unpairing wipes the cache) has nothing more to keep.
    if (cli != client) return false;
    // A group seen for the first time starts with its last activity and read mark at the refresh
    // time.
    auto [it, inserted] = convs.try_emplace(groupID);
    convState& st = it->second;
    if (inserted) {
      st.LastActivity = now;
      st.ReadWM = now;
    }
    st.Group = true;
    st.Name = g.Title;
    if (g.AvatarPath != st.Avatar) {
      st.Avatar = g.AvatarPath;
      if (hooks.removeAvatar) hooks.removeAvatar("fil:" + groupID);
    }
    st.Revision = std::max(st.Revision, g.Revision);
    st.Members = members;
    // Read-only when the group is terminated or the account's ACI is not among the members.
    st.ReadOnly = g.Terminated || !isMember;
    saveConv(groupID, st);
    listDirty = true;
  }
  auto self = shared_from_this();
  // Names are looked up after the lock is released, in a task holding a copy of the member list.
  spawn("noms inconnus", [self, members] { self->fetchUnknownNames(members); }, log());
  return true;
}

// Uses the client that is current when it starts. It skips members that already have a name or
// whose ACI does not parse, and passes each found record with that client, so updateContact drops
// records read after a client change.
void Orvane::fetchUnknownNames(const std::vector<std::string>& acis) {
  const auto c = client();
  if (!c) return;
  for (const auto& aci : acis) {
    {
      std::lock_guard lock(mu);
      auto it = contacts.find(aci);
      if (it != contacts.end() && !it->second.Name.empty()) continue;
    }
    auto uuid = talvex::types::UUID::Parse(aci);
    if (!uuid) continue;
    auto [fctx, cancel] = ctx.withTimeout(kProfileLimit);
    auto rec = c->ContactByACI(fctx, *uuid);
    cancel();
    if (!rec) {
      log().debug().err(rec.error()).kv("aci", aci).msg("profil");
      continue;
    }
    if (*rec) updateContact(**rec, c);
  }
}

}  // namespace brimsel::bridge
