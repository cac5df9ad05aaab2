// The account's own reactions ("react"): an optimistic change of the cached row shown at once,
// the reaction sent to the row's conversation, and a roll-back when the send fails.
//
// Two reactions to the same message run one after the other, so that neither the optimistic
// change nor the roll-back of one overwrites the other's.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/emit.h"
#include "bridge/events.h"
#include "bridge/orvane.h"
#include "bridge/text.h"

namespace brimsel::bridge {

using namespace std::chrono_literals;

namespace {

constexpr auto kReactLimit = 60s;
constexpr uint32_t kReactionsVersion = 4;  // DataMessage.ProtocolVersion REACTIONS

// The messages a reaction is being sent to, by bridge object and message id.
struct ReactionLocks {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::pair<const Orvane*, std::string>> busy;
};

ReactionLocks& reactionLocks() {
  static ReactionLocks locks;
  return locks;
}

// Holds one message for the lifetime of the guard.
class MessageGuard {
 public:
  MessageGuard(const Orvane* o, std::string id) : key_(o, std::move(id)) {
    auto& l = reactionLocks();
    std::unique_lock lock(l.mu);
    l.cv.wait(lock, [&] { return !l.busy.contains(key_); });
    l.busy.insert(key_);
  }
  ~MessageGuard() {
    auto& l = reactionLocks();
    {
      std::lock_guard lock(l.mu);
      l.busy.erase(key_);
    }
    l.cv.notify_all();
  }
  MessageGuard(const MessageGuard&) = delete;
  MessageGuard& operator=(const MessageGuard&) = delete;

 private:
  std::pair<const Orvane*, std::string> key_;
};

// The row's reactions without the account's own, then the account's own with emoji (when any).
std::vector<Reaction> withOwnReaction(const std::vector<Reaction>& list, const std::string& mine,
                                      const std::string& emoji) {
  std::vector<Reaction> out;
  for (const auto& r : list) {
    if (!r.FromMe && r.Actor != mine) out.push_back(r);
  }
  if (!emoji.empty()) {
    Reaction own;
    own.Emoji = emoji;
    own.FromMe = true;
    own.Actor = mine;
    out.push_back(std::move(own));
  }
  return out;
}

}  // namespace

void Orvane::reactErr(const Error& err, const Cmd& cmd) {
  log().warn().err(err).kv("fil", cmd.Conv).kv("msg", cmd.ID).msg("réaction");
  emit("error", {{"conv", cmd.Conv}, {"id", cmd.ID}, {"text", err.message()}, {"where", "react"}});
}

void Orvane::sendReaction(const Cmd& cmd) {
  const std::string emoji(trimSpace(cmd.Emoji));
  SignalClientPtr c = client();
  if (!c) {
    reactErr(newError("Signal n'est pas connecté"), cmd);
    return;
  }
  MessageGuard guard(this, cmd.ID);
  auto found = getMsg(cmd.ID);
  if (!found) {
    reactErr(newError("message inconnu : {}", cmd.ID), cmd);
    return;
  }
  msgRow row = std::move(*found);
  if (!cmd.Conv.empty() && cmd.Conv != row.Conv) {
    reactErr(newError("le message n'est pas dans cette conversation"), cmd);
    return;
  }
  auto target = parseMsgID(row.ID);
  if (!target) {
    reactErr(newError("on ne peut pas réagir à ce message"), cmd);
    return;
  }

  std::string previous;
  for (const auto& r : row.Reactions) {
    if (r.FromMe) {
      previous = r.Emoji;
      break;
    }
  }
  if (emoji == previous) {
    emitNow(row);
    return;
  }

  const std::string mine = c->Store()->ACI.String();
  row.Reactions = withOwnReaction(row.Reactions, mine, emoji);
  (void)putMsg(row);  // a failure is logged by putMsg
  emitNow(row);

  signalservice::Content content;
  auto* dm = content.mutable_datamessage();
  dm->set_timestamp(static_cast<uint64_t>(sendMs()));
  dm->set_requiredprotocolversion(kReactionsVersion);
  auto* r = dm->mutable_reaction();
  r->set_emoji(emoji.empty() ? previous : emoji);
  r->set_remove(emoji.empty());
  r->set_targetauthoracibinary(
      std::string(target->sender.bytes.begin(), target->sender.bytes.end()));
  r->set_targetsenttimestamp(target->sentTime);

  auto [rctx, release] = ctx.withTimeout(kReactLimit);
  const Error err = sendContent(rctx, c, row.Conv, content);
  release();
  if (!err) return;

  if (auto again = getMsg(row.ID)) {
    again->Reactions = withOwnReaction(again->Reactions, mine, previous);
    (void)putMsg(*again);
    emitNow(*again);
  }
  reactErr(explainSend(err), cmd);
}

}  // namespace brimsel::bridge
