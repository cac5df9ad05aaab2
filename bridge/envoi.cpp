// What the host sends to Signal: text messages (and the common path of files), read marks with
// their read receipts, and typing notices. Every send goes through sendContent, and every failure
// the host sees goes through explainSend.
//
// Signal calls, uploads and events run without the bridge lock; conversation states change only
// under it. Message texts are never logged.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/defer.h"
#include "bridge/emit.h"
#include "bridge/events.h"
#include "bridge/orvane.h"
#include "bridge/text.h"
#include "talvex/types/errors.h"

namespace brimsel::bridge {

using namespace std::chrono_literals;
using talvex::types::UUID;

namespace {

// Bounds the whole send, the file upload included, because the same context is passed to
// uploadMedia and to sendContent.
constexpr auto kSendLimit = 180s;
// Each author's read receipt gets a fresh context of this length, so one slow author does not eat
// into the others' time.
constexpr auto kReceiptLimit = 15s;
constexpr auto kTypingLimit = 15s;

// Returned when no uploadMedia hook is set; it reaches the host through fail like any other upload
// failure.
inline const Sentinel ErrNoMediaUpload{"envoi de fichiers indisponible"};

// The error of a failed one-to-one send: its own when it has one.
Error failureOf(const talvex::types::SendMessageResult& r) {
  // Uses the error the one-to-one result carries when it is set, and a generic send failure
  // otherwise.
  if (r.FailedSendResult.Error) return r.FailedSendResult.Error;
  return newError("échec de l'envoi");
}

}  // namespace

// An empty error stays empty. An unregistered recipient and a deadline get their own host text,
// with err kept as the cause. Anything else is prefixed with "Signal : ".
Error explainSend(const Error& err) {
  if (!err) return {};
  if (is(err, talvex::types::ErrUserUnregistered)) {
    return Error::withCause("cette personne n'est plus inscrite à Signal", err);
  }
  if (is(err, ErrDeadlineExceeded)) {
    return Error::withCause("Signal ne répond pas (délai dépassé)", err);
  }
  return errorf(err, "Signal : {}", err.message());
}

Error Orvane::sendContent(const Context& cctx, const SignalClientPtr& client,
                          const std::string& conv, const signalservice::Content& content) {
  // parseConv tells a group target from a person target. An unparsable conversation fails before
  // any Signal call.
  auto target = parseConv(conv);
  if (!target) return errorf(target.error(), "fil invalide : {}", target.error().message());
  if (target->group) {
    auto res = client->SendGroupMessage(cctx, target->groupID, content);
    if (!res) return res.error();
    const auto reached = static_cast<int64_t>(res->SuccessfullySentTo.size());
    const auto failed = static_cast<int64_t>(res->FailedToSendTo.size());
    if (failed > 0) {
      log().warn().kv("échecs", failed).kv("reçus", reached).msg("envoi au groupe incomplet");
    }
    // A group send counts as done when at least one member got it, or when nobody failed. Both
    // lists empty therefore succeeds; 0 reached with 3 failed returns an error.
    if (reached > 0 || failed == 0) return {};
    // The result may carry no error of its own, so a generic cause is used in that case.
    Error cause = res->FailureError();
    if (!cause) cause = newError("échec de l'envoi");
    return errorf(cause, "aucun membre du groupe n'a reçu le message : {}", cause.message());
  }
  auto res = client->SendMessage(cctx, target->person, content);
  if (res.WasSuccessful) return {};
  return failureOf(res);
}

void Orvane::send(const Cmd& cmd) {
  // Text made only of whitespace is dropped without any event, not even a failed "sent".
  const std::string text(trimSpace(cmd.Text));
  if (text.empty()) return;
  sendCommon(text, "", "", cmd);
}

void Orvane::sendCommon(const std::string& text, const std::string& path, const std::string& mime,
                        const Cmd& cmd) {
  // One timestamp serves as the data message's timestamp, the row's time and the row ID. Receipts
  // naming this timestamp therefore find the row. Without a TmpID from the host, the fallback is
  // "tmp_" followed by ts.
  const int64_t ts = sendMs();
  const std::string tmpID = cmd.TmpID.empty() ? "tmp_" + std::to_string(ts) : cmd.TmpID;
  // Every failure sends an "error" event and then a failed "sent" event with the same tmp_id, so
  // the host can settle its pending item.
  auto fail = [&](const Error& err) {
    log().warn().err(err).kv("fil", cmd.Conv).msg("envoi");
    emitErr("send", err);
    emit("sent", {{"conv", cmd.Conv}, {"ok", false}, {"tmp_id", tmpID}});
  };

  if (!conv(cmd.Conv)) {
    fail(newError("conversation inconnue : {}", cmd.Conv));
    return;
  }
  SignalClientPtr c = client();
  if (!c) {
    fail(newError("Signal n'est pas connecté"));
    return;
  }
  // The Defer releases the timeout context on every return below, including the failure paths.
  auto [sctx, release] = ctx.withTimeout(kSendLimit);
  Defer releaseAtEnd{release};

  signalservice::Content content;
  auto* dm = content.mutable_datamessage();
  dm->set_timestamp(static_cast<uint64_t>(ts));
  // A file-only send carries no body at all rather than an empty one.
  if (!text.empty()) dm->set_body(text);

  std::optional<Attachment> local;
  if (!path.empty()) {
    Result<UploadedMedia> up =
        hooks.uploadMedia ? hooks.uploadMedia(sctx, c, path, mime)
                          : Result<UploadedMedia>(std::unexpected(Error(ErrNoMediaUpload)));
    if (!up) {
      fail(errorf(up.error(), "envoi du fichier : {}", up.error().message()));
      return;
    }
    *dm->add_attachments() = up->pointer;
    // The upload's local record becomes the stored row's attachment, while the pointer goes on the
    // wire.
    local = std::move(up->record);
  }

  if (auto err = sendContent(sctx, c, cmd.Conv, content)) {
    fail(explainSend(err));
    return;
  }
  // "sent" goes out before the row is stored, so the host sees success even when storing fails
  // later.
  emit("sent", {{"conv", cmd.Conv}, {"ok", true}, {"tmp_id", tmpID}});

  // The ID is built from the account's own ACI and ts, the same form handleReceipt looks up with
  // msgID(sent, mine).
  const UUID mine = c->Store()->ACI;
  msgRow row;
  row.ID = msgID(static_cast<uint64_t>(ts), mine);
  row.Conv = cmd.Conv;
  row.Text = text;
  row.FromMe = true;
  row.Time = ts;
  row.Status = kOutgoing;
  row.Kind = "signal";
  row.TmpID = tmpID;
  row.SenderID = mine.String();
  if (local) {
    row.Media = mediaLabel(*local);
    row.Attachments.push_back(std::move(*local));
  }
  {
    // Sending counts as activity and as reading: LastActivity and ReadWM rise to ts and the
    // conversation is unhidden. A conversation removed meanwhile is left alone.
    std::lock_guard lock(mu);
    auto it = convs.find(cmd.Conv);
    if (it != convs.end()) {
      convState& st = it->second;
      st.LastActivity = std::max(st.LastActivity, ts);
      st.ReadWM = std::max(st.ReadWM, ts);
      st.Hidden = false;
      saveConv(cmd.Conv, st);
    }
  }
  // A failure is logged by putMsg. Receipts that overtook this send go on the row now.
  if (!putMsg(row) && takeEarlyReceipts(row)) (void)putMsg(row);
  // noteLast refreshes the list preview unless a newer row already holds it.
  noteLast(cmd.Conv, row);
  emitNow(row);
}

// The row is converted under mu, but emitted after the lock is released, keeping the output lock
// innermost.
void Orvane::emitNow(const msgRow& row) {
  Message m;
  {
    std::lock_guard lock(mu);
    m = msgOut(row);
  }
  emit("message", {{"item", m}});
}

void Orvane::markRead(const Cmd& cmd) {
  if (!conv(cmd.Conv)) return;
  SignalClientPtr c = client();
  int64_t receiptWM = 0;
  {
    std::lock_guard lock(mu);
    auto it = convs.find(cmd.Conv);
    if (it == convs.end()) return;
    convState& st = it->second;
    const int64_t now = nowMs();
    // The old ReceiptWM is captured before it is raised, so the receipts cover rows since the
    // previous mark.
    receiptWM = st.ReceiptWM;
    st.ReadWM = std::max({st.ReadWM, st.LastTime, now});
    // Without a client, ReceiptWM stays put, so a later markRead made while connected still sends
    // receipts for these rows.
    if (c) st.ReceiptWM = std::max({st.ReceiptWM, st.LastTime, now});
    saveConv(cmd.Conv, st);
    listDirty = true;
  }
  if (!c) return;
  const auto device = c->Store();
  // With read receipts turned off in the account record, only the local marks change. A missing
  // account record does not block the receipts.
  if (const auto account = device->GetAccountRecord(); account && !account->readreceipts()) return;

  // Sent times by author, authors in the order of their first row.
  std::vector<UUID> authors;
  std::map<UUID, std::vector<uint64_t>> times;
  // Rows whose ID does not parse, and rows written by this account, get no receipt.
  for (const auto& row : incomingSince(cmd.Conv, receiptWM)) {
    auto id = parseMsgID(row.ID);
    if (!id || id->sender == device->ACI) continue;
    // try_emplace groups the times by sender; authors keeps the order in which each sender first
    // appeared.
    auto [it, inserted] = times.try_emplace(id->sender);
    if (inserted) authors.push_back(id->sender);
    it->second.push_back(id->sentTime);
  }
  for (const auto& author : authors) {
    signalservice::Content content;
    auto* receipt = content.mutable_receiptmessage();
    receipt->set_type(signalservice::ReceiptMessage::READ);
    // One READ receipt per author carries all of that author's timestamps.
    for (uint64_t t : times[author]) receipt->add_timestamp(t);
    auto [rctx, release] = ctx.withTimeout(kReceiptLimit);
    auto res = c->SendMessage(rctx, talvex::types::NewACIServiceID(author), content);
    release();
    // A failed receipt is only logged; the read marks already saved stay raised.
    if (!res.WasSuccessful) {
      log().warn().err(failureOf(res)).kv("à", author.String()).msg("accusé de lecture");
    }
  }
}

void Orvane::sendTyping(const Cmd& cmd) {
  SignalClientPtr c = client();
  // Without a client or for an unknown conversation, the typing notice is silently skipped.
  if (!c || !conv(cmd.Conv)) return;
  auto [tctx, release] = ctx.withTimeout(kTypingLimit);
  const Error err =
      sendContent(tctx, c, cmd.Conv, TypingMessage(cmd.On, static_cast<uint64_t>(nowMs())));
  release();
  // Typing failures are logged only at debug level and never reach the host.
  if (err) log().debug().err(err).msg("saisie");
}

}  // namespace brimsel::bridge
