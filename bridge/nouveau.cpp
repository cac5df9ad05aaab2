// "new": what the user typed (a service id, a username, a phone number or a group id) becomes a
// conversation that the host opens at once; anything else runs the contact search.
#include <charconv>
#include <chrono>

#include "base/defer.h"
#include "base/task.h"
#include "bridge/emit.h"
#include "bridge/groupe_regles.h"
#include "bridge/orvane.h"
#include "bridge/text.h"

namespace brimsel::bridge {

using namespace std::chrono_literals;
using talvex::types::ServiceID;

namespace {
constexpr auto kNewChatLimit = 30s;
constexpr const char* kWhere = "new";
}  // namespace

// Number wins over Text, and input that is empty after trimming does nothing. A group id already
// in convs opens at once; any other input is tried in order as a service id, a username and a
// phone number, and falls back to the contact search.
void Orvane::newChat(const Cmd& cmd) {
  std::string target(trimSpace(cmd.Number));
  if (target.empty()) target = std::string(trimSpace(cmd.Text));
  if (target.empty()) return;
  const auto c = client();
  if (!c) {
    emitErr(kWhere, newError("Signal n'est pas connecté"));
    return;
  }
  // Every network call of this command shares nctx, so together they stop after kNewChatLimit; the
  // Defer cancels it on every return path.
  auto [nctx, cancel] = ctx.withTimeout(kNewChatLimit);
  Defer cancelAtEnd{cancel};

  // Taken from the input as typed, before target is rewritten; it serves both the phone check and
  // the name given to a PNI conversation.
  const std::string cleaned = cleanNumber(target);
  bool cachedGroup = false;
  if (isGroupID(target)) {
    std::lock_guard lock(mu);
    cachedGroup = convs.contains(target);
  }
  bool byNumber = false;
  if (!cachedGroup) {
    if (looksLikeServiceID(target)) {
      auto sid = talvex::types::ServiceIDFromString(target);
      if (!sid) {
        emitErr(kWhere, errorf(sid.error(), "identifiant invalide : {}", sid.error().message()));
        return;
      }
      if (sid->IsEmpty()) {
        // The all-zero id names nobody.
        emitErr(kWhere, newError("identifiant invalide : {}", target));
        return;
      }
      // Rewritten to the parsed id's own string form, so the conversation key is the same however
      // the id was typed.
      target = sid->String();
    } else if (isUsername(target)) {
      std::string_view name = target;
      // "@alice" is resolved as "alice".
      if (name.starts_with('@')) name.remove_prefix(1);
      auto sid = c->ResolveUsername(nctx, std::string(name));
      // A failed lookup and an empty id give the user the same message; only a real error is
      // logged, at debug level.
      if (!sid || sid->IsEmpty()) {
        Error cause = sid ? Error() : sid.error();
        if (cause) log().debug().err(cause).msg("recherche du nom d'utilisateur");
        emitErr(kWhere, newError("nom d'utilisateur Signal introuvable : {}", target));
        return;
      }
      target = sid->String();
    } else if (isPhoneNumber(cleaned)) {
      auto sid = resolvePhone(nctx, c, cleaned);
      if (!sid) {
        emitErr(kWhere, sid.error());
        return;
      }
      target = sid->String();
      byNumber = true;
    } else {
      // The search replaces opening a conversation.
      search(target);
      return;
    }

    // A person known by an ACI: refresh the contact; a failure changes nothing.
    auto sid = talvex::types::ServiceIDFromString(target);
    if (sid && sid->Type == sardeq::ServiceIDType::ACI) {
      auto rec = c->ContactByACI(nctx, sid->UUID);
      if (!rec) {
        log().debug().err(rec.error()).kv("aci", target).msg("profil");
      } else if (*rec) {
        updateContact(**rec);
      }
    }
  }
  openConv(target, byNumber ? cleaned : std::string());
}

// Creates or reuses the state under mu, saves it, and emits it with "open" after the lock is
// released.
void Orvane::openConv(const std::string& id, const std::string& pniName) {
  const int64_t now = nowMs();
  Conversation item;
  {
    std::lock_guard lock(mu);
    auto [it, inserted] = convs.try_emplace(id);
    convState& st = it->second;
    if (inserted) {
      st.Group = isGroupID(id);
      if (!st.Group) st.Members = {id};
    }
    // Only a conversation with no activity yet gets now as its activity time and read watermark;
    // an existing one keeps both.
    if (st.LastActivity == 0) {
      st.LastActivity = now;
      st.ReadWM = now;
    }
    // A name already set is kept, and an empty pniName leaves the name empty.
    if (!st.Group && id.starts_with("PNI:") && st.Name.empty()) st.Name = pniName;
    st.Hidden = false;
    saveConv(id, st);
    item = convOut(id, st);
    listDirty = true;
  }
  emit("conversation", {{"item", item}, {"open", true}});
  // The hook is copied so the spawned task holds its own copy.
  if (hooks.listPictures) {
    auto hook = hooks.listPictures;
    spawn("avatar", [hook, id] { hook({id}); }, log());
  }
}

// A stored contact with an ACI answers without any network call; otherwise the number is looked up
// at Signal.
Result<ServiceID> Orvane::resolvePhone(const Context& rctx, const SignalClientPtr& c,
                                       const std::string& number) {
  const std::string e164 = e164Form(number);
  auto known = c->ContactByE164(rctx, e164);
  if (known && *known && !(*known)->ACI.IsNil()) return talvex::types::NewACIServiceID((*known)->ACI);
  // A failed local lookup is only logged and the network lookup still runs.
  if (!known) log().debug().err(known.error()).msg("contact par numéro");

  uint64_t n = 0;
  // Skips the first character (the "+"), so "+33612345678" parses to 33612345678; any other
  // character or an empty rest is rejected.
  const std::string_view digits = std::string_view(e164).substr(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::unexpected(newError("numéro invalide : {}", e164));
  }
  auto found = c->LookupPhone(rctx, {n});
  if (!found) {
    return std::unexpected(
        errorf(found.error(), "recherche du numéro chez Signal : {}", found.error().message()));
  }
  talvex::types::CDSResponseEntry entry;
  // A number missing from the reply leaves both ids nil and ends as "not on Signal".
  if (auto it = found->find(n); it != found->end()) entry = it->second;
  if (entry.ACI.IsNil() && entry.PNI.IsNil()) {
    return std::unexpected(newError("{} n'est pas sur Signal", e164));
  }
  // A failure to store the number is only a warning; the id is still returned.
  auto rec = c->UpdateRecipientE164(rctx, entry.ACI, entry.PNI, e164);
  if (rec) {
    updateContact(*rec);
  } else {
    log().warn().err(rec.error()).msg("enregistrement du numéro");
  }
  // The ACI is preferred; the PNI is used only when no ACI came back.
  if (!entry.ACI.IsNil()) return talvex::types::NewACIServiceID(entry.ACI);
  return talvex::types::NewPNIServiceID(entry.PNI);
}

}  // namespace brimsel::bridge
