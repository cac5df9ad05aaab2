// "create_group": a new Signal group with the account as administrator, the members named by
// service id or phone number; the host opens it once the group server and the members have it.
#include <chrono>

#include "base/defer.h"
#include "bridge/emit.h"
#include "bridge/groupe_regles.h"
#include "bridge/orvane.h"

namespace brimsel::bridge {

using namespace std::chrono_literals;
using talvex::types::ServiceID;

namespace {
constexpr auto kCreateGroupLimit = 60s;
constexpr const char* kWhere = "create_group";
}  // namespace

Result<ServiceID> Orvane::sidMembre(const Context& rctx, const SignalClientPtr& c,
                                    const std::string& text) {
  if (isGroupID(text)) {
    return std::unexpected(newError("un groupe ne peut pas être membre d'un groupe"));
  }
  if (looksLikeServiceID(text)) {
    auto sid = talvex::types::ServiceIDFromString(text);
    // The all-zero id names nobody.
    if (!sid || sid->IsEmpty()) {
      return std::unexpected(newError("identifiant Signal invalide : {}", text));
    }
    return *sid;
  }
  const std::string cleaned = cleanNumber(text);
  if (isPhoneNumber(cleaned)) return resolvePhone(rctx, c, cleaned);
  return std::unexpected(newError("identifiant Signal invalide : {}", text));
}

void Orvane::createGroup(const Cmd& cmd) {
  auto members = membresGroupe(cmd.Members);
  if (!members) {
    emitErr(kWhere, members.error());
    return;
  }
  const auto c = client();
  if (!c) {
    emitErr(kWhere, newError("Signal n'est pas connecté"));
    return;
  }
  auto [gctx, cancel] = ctx.withTimeout(kCreateGroupLimit);
  Defer cancelAtEnd{cancel};

  const auto device = c->Store();
  const talvex::types::UUID self = device ? device->ACI : myACI();
  using talvex::types::AccessControl;
  using talvex::types::GroupMemberRole;
  talvex::types::Group g;
  g.Members.push_back({.ACI = self, .Role = GroupMemberRole::ADMINISTRATOR});
  g.AccessControl.Members = AccessControl::MEMBER;
  g.AccessControl.AddFromInviteLink = AccessControl::UNSATISFIABLE;
  g.AccessControl.Attributes = AccessControl::ADMINISTRATOR;
  const auto created = static_cast<uint64_t>(sendMs());

  std::vector<std::string> firstNames;
  for (const auto& text : *members) {
    auto sid = sidMembre(gctx, c, text);
    if (!sid) {
      emitErr(kWhere, sid.error());
      return;
    }
    {
      std::lock_guard lock(mu);
      auto it = contacts.find(sid->String());
      firstNames.push_back(it == contacts.end() ? std::string() : firstWord(it->second.Name));
    }
    if (sid->Type == sardeq::ServiceIDType::PNI) {
      g.PendingMembers.push_back({.ServiceID = *sid,
                                  .Role = GroupMemberRole::DEFAULT,
                                  .AddedByUserID = self,
                                  .Timestamp = created});
    } else {
      g.Members.push_back({.ACI = sid->UUID, .Role = GroupMemberRole::DEFAULT});
    }
  }
  g.Title = nomGroupe(cmd.Name, firstNames, kGroupTitleMax);

  if (auto key = c->PrepareGroupCreation(g); !key) {
    emitErr(kWhere, errorf(key.error(), "nouveau groupe : {}", key.error().message()));
    return;
  }
  auto made = c->CreateGroup(gctx, g);
  if (!made) {
    emitErr(kWhere, errorf(made.error(), "nouveau groupe : {}", made.error().message()));
    return;
  }
  const std::string id =
      made->GroupIdentifier.empty() ? g.GroupIdentifier : made->GroupIdentifier;
  if (!refreshGroup(gctx, c, id, 0)) {
    // The group exists on the server: keep it under the title it was created with.
    std::lock_guard lock(mu);
    convState& st = convs[id];
    st.Group = true;
    st.Name = made->Title.empty() ? g.Title : made->Title;
    saveConv(id, st);
  }
  openConv(id, std::string());
}

}  // namespace brimsel::bridge
