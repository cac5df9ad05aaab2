// Everything the Signal client delivers, turned into cached rows and host events: chat messages
// and their conversion, edits, deletions, reactions, receipts, reads on the account's other
// devices, typing notices, contact lists, identity and call notices, decryption failures and a
// phone-number conversation moving to the account's identity.
//
// Handlers answer an error only when a message row could not be stored: onEvent then answers
// false, so the client leaves the envelope unacknowledged and the service delivers it again.
// Message texts and decrypted contents are never logged.
#include "bridge/events.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <typeinfo>

#include <fmt/format.h>

#include "base/task.h"
#include "bridge/emit.h"
#include "bridge/orvane.h"
#include "bridge/text.h"
#include "talvex/types/group.h"

namespace brimsel::bridge {

using namespace std::chrono_literals;
using signalservice::AttachmentPointer;
using signalservice::DataMessage;
using talvex::types::UUID;

namespace {

// kLongTextLimit bounds a long-text download. kGroupLimit bounds the group fetch done for an admin
// deletion. kTypingLimit is how long a typing notice lasts without a newer one.
constexpr auto kLongTextLimit = 30s;
constexpr auto kGroupLimit = 30s;
constexpr auto kTypingLimit = 15s;
// Bit masks: the first is tested against DataMessage flags, the second against attachment flags.
constexpr uint32_t kExpirationTimerUpdate = 2;
constexpr uint32_t kVoiceMessage = 1;

// Order matters: the same reactions in another order count as different.
bool sameReactions(const std::vector<Reaction>& a, const std::vector<Reaction>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Emoji != b[i].Emoji || a[i].Actor != b[i].Actor || a[i].FromMe != b[i].FromMe) {
      return false;
    }
  }
  return true;
}

// Merges the lambdas into one visitor for std::visit.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

// ---- pure helpers ----

std::string msgID(uint64_t sentTime, const UUID& sender) {
  // A sent time of 1700 gives "<sender uuid>|1700". parseMsgID reverses this.
  return sender.String() + "|" + std::to_string(sentTime);
}

Result<ParsedMsgID> parseMsgID(std::string_view id) {
  // The split is at the first '|'. Everything after it must be the sent time.
  const size_t bar = id.find('|');
  if (bar == std::string_view::npos) {
    return std::unexpected(newError("identifiant de message invalide : {}", id));
  }
  ParsedMsgID out;
  auto sender = UUID::Parse(id.substr(0, bar));
  if (!sender) return std::unexpected(sender.error());
  out.sender = *sender;
  const std::string_view num = id.substr(bar + 1);
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), out.sentTime);
  // An overflowing number gets its own error. An empty number, a non-digit or trailing characters,
  // such as "12x", where end stops at 'x', are invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(newError("strconv.ParseUint: parsing \"{}\": value out of range", num));
  }
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) {
    return std::unexpected(newError("strconv.ParseUint: parsing \"{}\": invalid syntax", num));
  }
  return out;
}

// Only exact matches of the two notice texts get a system kind; anything else gets an empty one.
std::string systemKindOf(std::string_view text) {
  if (text == kSafetyNumberText) return "safety_number_changed";
  if (text == kDecryptFailedText) return "decrypt_failed";
  return {};
}

std::string formatTimer(uint32_t seconds) {
  // For example, 3725 gives h=1, m=2, s=5 and so "1h2m5s"; 65 gives "1m5s"; 3600 gives "1h0m0s"; 0
  // gives "0s".
  const uint32_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// Pieces are separated by a blank line. The first piece replaces an empty text without a
// separator.
void appendPiece(std::string& text, std::string_view piece) {
  if (text.empty()) {
    text = piece;
  } else {
    text += "\n\n";
    text += piece;
  }
}

std::string contactPiece(const DataMessage::Contact& c) {
  const std::string name(
      trimSpace(c.name().givenname() + " " + c.name().familyname()));
  std::string label = name;
  if (label.empty()) label = c.organization();
  if (label.empty()) label = "Contact";
  std::string piece = "👤 " + label;
  if (c.number_size() > 0) {
    piece += " : ";
    for (int i = 0; i < c.number_size(); ++i) {
      if (i) piece += ", ";
      piece += c.number(i).value();
    }
  }
  return piece;
}

// Each option gets its own bullet line. With no options, a lone empty bullet remains under the
// question.
std::string pollPiece(const DataMessage::PollCreate& p) {
  std::string piece = "📊 Sondage : " + p.question() + "\n• ";
  for (int i = 0; i < p.options_size(); ++i) {
    if (i) piece += "\n• ";
    piece += p.options(i);
  }
  piece += "\n(vote dans Signal)";
  return piece;
}

// The ID prefers the CDN key, then a non-zero CDN id. Otherwise it is the message ID plus the
// attachment's index, e.g. "sg:<id>:2".
std::string mediaIDOf(const std::string& messageID, int index, const AttachmentPointer& p) {
  if (p.has_cdnkey() && !p.cdnkey().empty()) return "sg:" + p.cdnkey();
  if (p.has_cdnid() && p.cdnid() != 0) return "sg:" + std::to_string(p.cdnid());
  return "sg:" + messageID + ":" + std::to_string(index);
}

Attachment attachmentOf(const std::string& messageID, int index, const AttachmentPointer& p,
                        std::string_view nameOverride) {
  Attachment a;
  // Key holds the whole serialized pointer, which is everything needed to fetch the file later.
  a.Key = toBytes(p.SerializeAsString());
  a.MediaID = mediaIDOf(messageID, index, p);
  a.Mime = p.contenttype();
  // A voice-message flag wins over nameOverride, which wins over the sender's file name.
  if (p.flags() & kVoiceMessage) {
    a.Name = "message vocal";
  } else if (!nameOverride.empty()) {
    a.Name = nameOverride;
  } else {
    a.Name = p.filename();
  }
  a.Size = p.size();
  a.W = p.width();
  a.H = p.height();
  return a;
}

// The label is the file name, then the MIME type, then a generic word.
std::string mediaLabel(const Attachment& a) {
  if (!a.Name.empty()) return a.Name;
  if (!a.Mime.empty()) return a.Mime;
  return "pièce jointe";
}

std::string attachmentLabel(const std::string& mime) {
  if (mime.starts_with("image/")) return "📷 Photo";
  if (mime.starts_with("video/")) return "🎬 Vidéo";
  if (mime.starts_with("audio/")) return "🎤 Message vocal";
  return "📎 Pièce jointe";
}

// Text wins when present. Otherwise the bytes must be exactly 16, and an empty pair is an error.
Result<UUID> parseStringOrBinaryUUID(std::string_view text, ByteView bytes) {
  if (!text.empty()) return UUID::Parse(text);
  if (bytes.empty()) return std::unexpected(newError("both input variables are empty"));
  if (bytes.size() != 16) {
    return std::unexpected(newError("invalid UUID length {} (expected 16)", bytes.size()));
  }
  return UUID::FromBytes(bytes);
}

// ---- dispatch ----

bool Orvane::onEvent(const SignalEvent& ev) {
  namespace e = talvex::events;
  // Only handlers that return an Error can make onEvent answer false. All the others always yield
  // an empty error.
  const Error err = std::visit(
      overloaded{
          [&](const e::ChatEvent& c) { return handleChat(c); },
          [&](const e::Receipt& r) { return handleReceipt(r); },
          [&](const e::ReadSelf& r) {
            handleReadSelf(r);
            return Error();
          },
          [&](const e::ContactList& c) {
            handleContactList(c);
            return Error();
          },
          [&](const e::ACIFound& a) {
            handleACIFound(a);
            return Error();
          },
          [&](const e::DecryptionError& d) { return handleDecryptionError(d); },
          [&](const e::IdentityChange& i) { return handleIdentityChange(i); },
          [&](const e::Call& c) { return handleCall(c); },
          [&](const e::LoggedOut& l) {
            log().warn().err(l.Error).msg("Signal : déconnecté");
            // shared_from_this keeps the object alive for the spawned unlinking task, which runs
            // off the client's delivery path.
            auto self = shared_from_this();
            spawn("déliaison", [self] { self->loggedOut(); }, log());
            return Error();
          },
          [&](const e::QueueEmpty&) {
            log().info().msg("file d'attente de Signal vidée");
            return Error();
          },
          [&](const e::PrimaryDeviceSeen&) { return Error(); },
          [&](const e::DeleteForMe&) { return Error(); },
          [&](const e::MessageRequestResponse&) { return Error(); },
          [&](const e::ViewOnceOpen&) { return Error(); },
          [&](const auto& other) {
            // Any event type without its own handler is logged by its type name and acknowledged.
            log().debug().kv("type", typeid(other).name()).msg("événement talvex ignoré");
            return Error();
          },
      },
      ev);
  if (err) {
    log().warn().err(err).msg("événement non enregistré : Signal le renverra");
    return false;
  }
  return true;
}

// ---- chat events ----

Error Orvane::handleChat(const talvex::events::ChatEvent& ev) {
  const std::string& conv = ev.Info.ChatID;
  // An event without a chat ID is acknowledged and ignored.
  if (conv.empty()) return {};
  const UUID sender = ev.Info.Sender;
  const UUID mine = myACI();
  // fromMe stays false while the account's own ACI is unknown.
  const bool fromMe = !mine.IsNil() && sender == mine;

  // Typing notices from the account's own devices are ignored. A notice without an action counts
  // as started.
  if (const auto* typing = signalpb::TypingMessageOf(ev.Event)) {
    if (fromMe) return {};
    handleTyping(conv, !typing->has_action() ||
                           typing->action() == signalservice::TypingMessage::STARTED);
    return {};
  }
  if (const auto* edit = signalpb::EditMessageOf(ev.Event)) {
    // The target is looked up with the editor as author, so only the editor's own messages can be
    // edited. A lookup error is returned so the edit is delivered again.
    auto found = findMsg(msgID(edit->targetsenttimestamp(), sender));
    if (!found) return found.error();
    // A target that is unknown here, or an edit without data, is dropped without error.
    if (!*found || !edit->has_datamessage()) return {};
    msgRow stored = std::move(**found);
    auto row = convertData(conv, edit->datamessage(), sender);
    // Only the text changes, plus the attachments when the edit brings some. Status, reactions and
    // readers stay as stored.
    if (!row) return {};
    stored.Text = row->Text;
    if (!row->Attachments.empty()) {
      stored.Attachments = row->Attachments;
      stored.Media = row->Media;
    }
    // The row is still noted and emitted when putMsg fails; its error is returned afterwards.
    const Error err = putMsg(stored);
    noteLastIfLatest(stored.Conv, stored);
    // force=false: emitted only when the host has this conversation loaded and the row is not
    // older than what it loaded.
    emitMsg(stored, false);
    return err;
  }
  if (const auto* data = signalpb::DataMessageOf(ev.Event)) {
    return handleData(ev, conv, *data, fromMe);
  }
  return {};
}

Error Orvane::handleData(const talvex::events::ChatEvent& ev, const std::string& conv,
                         const DataMessage& dm, bool fromMe) {
  const UUID sender = ev.Info.Sender;
  if (dm.has_groupv2() && isGroupID(conv)) {
    SignalClientPtr c;
    bool refresh = false;
    {
      std::lock_guard lock(mu);
      auto it = convs.find(conv);
      // A refresh is needed when the group is not cached, is cached at an older revision, or has
      // no name. cli is read under mu and used after the lock is released.
      refresh = it == convs.end() || it->second.Revision < dm.groupv2().revision() ||
                it->second.Name.empty();
      c = cli;
    }
    if (refresh && c) {
      // At least the message's revision: a group cached at an older one is fetched again.
      auto self = shared_from_this();
      const uint32_t revision = dm.groupv2().revision();
      spawn("groupe", [self, c, conv, revision] { self->refreshGroup(self->ctx, c, conv, revision); }, log());
    }
  }

  // Reactions, deletions and admin deletions are handled before any conversion, so they never
  // become message rows.
  if (dm.has_reaction()) return handleReaction(conv, dm.reaction(), sender);
  if (dm.has_delete_()) {
    // A plain deletion names its target with the deleter as author, so a sender can only delete
    // their own messages.
    return handleDelete(conv, msgID(dm.delete_().targetsenttimestamp(), sender));
  }
  if (dm.has_admindelete()) {
    const auto& ad = dm.admindelete();
    UUID author = sender;
    // The target author comes from the binary ACI only when it is 16 bytes and parses; otherwise
    // the sender is used.
    if (ad.targetauthoracibinary().size() == 16) {
      if (auto u = UUID::FromBytes(view(ad.targetauthoracibinary()))) author = *u;
    }
    return handleAdminDelete(conv, msgID(ad.targetsenttimestamp(), author), sender,
                             ev.Info.GroupRevision);
  }
  auto row = convertData(conv, dm, sender);
  // A message with nothing to show is acknowledged without storing anything.
  if (!row) return {};
  if (fromMe) row->Status = kOutgoing;
  return liveMessage(conv, std::move(*row));
}

std::optional<msgRow> Orvane::convertData(const std::string& conv, const DataMessage& dm,
                                          const UUID& sender) {
  const UUID mine = myACI();
  // A message without a timestamp is dated now, which also sets its ID.
  const uint64_t sent = dm.timestamp() != 0 ? dm.timestamp() : static_cast<uint64_t>(nowMs());
  msgRow row;
  row.ID = msgID(sent, sender);
  row.Conv = conv;
  row.FromMe = !mine.IsNil() && sender == mine;
  row.Time = static_cast<int64_t>(sent);
  row.Kind = "signal";
  row.Status = row.FromMe ? kOutgoing : kIncoming;
  row.SenderID = sender.String();
  row.Text = dm.body();

  // A view-once message is stored only as a notice, with its body and attachments left out.
  if (dm.isviewonce()) {
    row.Text = kViewOnceText;
    return row;
  }

  for (int i = 0; i < dm.attachments_size(); ++i) {
    const AttachmentPointer& p = dm.attachments(i);
    // A long-text attachment replaces the body when its download gives text. A failed download
    // keeps the short body.
    if (p.contenttype() == kLongTextType) {
      std::string text = longText(p);
      if (!text.empty()) row.Text = std::move(text);
      continue;
    }
    // The index is the position among all attachments, long text included, so media IDs follow the
    // message's own numbering.
    row.Attachments.push_back(attachmentOf(row.ID, i, p, ""));
  }

  if (dm.has_sticker() && dm.sticker().has_data()) {
    Attachment a = attachmentOf(row.ID, 0, dm.sticker().data(), "autocollant");
    // A sticker with no MIME type, or only the generic one, is taken as WebP.
    if (a.Mime.empty() || a.Mime == "application/octet-stream") a.Mime = "image/webp";
    row.Attachments.push_back(std::move(a));
  }

  for (const auto& c : dm.contact()) appendPiece(row.Text, contactPiece(c));
  if (dm.has_pollcreate()) appendPiece(row.Text, pollPiece(dm.pollcreate()));
  if (dm.has_payment()) appendPiece(row.Text, kPaymentText);
  if (dm.has_giftbadge()) appendPiece(row.Text, kGiftBadgeText);

  // The group-call, timer and unsupported-version notices apply only when nothing else is shown. A
  // call notice also turns the row into an admin row.
  if (dm.has_groupcallupdate() && row.Text.empty()) {
    row.Kind = "admin";
    row.Text = kGroupCallText;
  }
  if ((dm.flags() & kExpirationTimerUpdate) && row.Text.empty() && row.Attachments.empty()) {
    row.Kind = "admin";
    // A timer of 0 means disappearing messages were turned off.
    row.Text = dm.expiretimer() != 0 ? std::string(kTimerPrefix) + formatTimer(dm.expiretimer())
                                     : std::string(kTimerOffText);
  }
  if (dm.requiredprotocolversion() > kCurrentProtocolVersion && row.Text.empty() &&
      row.Attachments.empty()) {
    row.Text = kUnsupportedText;
  }

  if (!row.Text.empty() && hooks.linkPreview) row.LinkPreview = hooks.linkPreview(dm);
  if (!row.Attachments.empty()) {
    row.Media = mediaLabel(row.Attachments.front());
  }
  // A message left with no text and no attachments yields no row.
  if (row.Text.empty() && row.Attachments.empty()) return std::nullopt;
  return row;
}

// Every failure is logged and gives an empty string, which makes convertData keep the short body.
// The download is capped at kLongTextMax.
std::string Orvane::longText(const AttachmentPointer& p) {
  const SignalClientPtr c = client();
  if (!c) {
    log().warn().err(Error(ErrNoSignalClient)).msg("texte long");
    return {};
  }
  auto [lctx, cancel] = ctx.withTimeout(kLongTextLimit);
  auto got = c->DownloadAttachmentWithPointer(lctx, p, kLongTextMax);
  cancel();
  if (!got) {
    log().warn().err(got.error()).msg("texte long");
    return {};
  }
  return toString(*got);
}

// ---- rows ----

Error Orvane::adminMessage(const std::string& conv, uint64_t time, std::string_view text,
                           const UUID& person) {
  if (conv.empty()) return {};
  msgRow row;
  // The "admin|" prefix keeps a notice's ID apart from a chat message with the same time and
  // person.
  row.ID = "admin|" + msgID(time, person);
  row.Conv = conv;
  row.Text = text;
  row.System = systemKindOf(text);
  row.Time = static_cast<int64_t>(time);
  row.Kind = "admin";
  row.Status = kIncoming;
  row.FromMe = false;
  return liveMessage(conv, std::move(row));
}

Error Orvane::liveMessage(const std::string& conv, msgRow row) {
  SignalClientPtr c;
  bool unnamedGroup = false;
  bool unknownSender = false;
  {
    std::lock_guard lock(mu);
    // The first message creates the conversation state. A one-to-one conversation has itself as
    // its only member.
    auto [it, inserted] = convs.try_emplace(conv);
    convState& st = it->second;
    if (inserted) {
      st.Group = isGroupID(conv);
      if (!st.Group) st.Members = {conv};
      saveConv(conv, st);
    }
    unnamedGroup = st.Group && st.Name.empty();
    if (!row.SenderID.empty()) {
      auto ct = contacts.find(row.SenderID);
      // Rows without a sender ID, such as notices, trigger no name lookup. A contact known without
      // a name counts as unknown.
      unknownSender = ct == contacts.end() || ct->second.Name.empty();
    }
    c = cli;
  }
  auto self = shared_from_this();
  // Group refresh and name lookup are spawned after mu is released, so neither runs under the
  // bridge lock.
  if (unnamedGroup && c) {
    spawn("groupe", [self, c, conv] { self->refreshGroup(self->ctx, c, conv, 0); }, log());
  }
  if (unknownSender) {
    spawn("noms inconnus", [self, id = row.SenderID] { self->fetchUnknownNames({id}); }, log());
  }
  // A one-to-one conversation whose member list was emptied meanwhile gets itself back as member.
  if (!isGroupID(conv)) {
    std::lock_guard lock(mu);
    auto it = convs.find(conv);
    if (it != convs.end() && it->second.Members.empty()) {
      it->second.Members = {conv};
      saveConv(conv, it->second);
    }
  }
  // A row that could not be stored changes nothing the host sees: Signal delivers it again.
  Error err;
  const bool show = storeRow(row, &err);
  // When storing fails, the conversation state, the typing notice and the host all stay untouched.
  if (err) return err;
  {
    std::lock_guard lock(mu);
    auto it = convs.find(conv);
    if (it != convs.end()) {
      convState& st = it->second;
      // listTime keeps a sender's future clock from pushing the conversation to the top of the
      // list.
      st.LastActivity = std::max(st.LastActivity, listTime(row.Time));
      st.Hidden = false;
      if (row.FromMe) st.ReadWM = std::max(st.ReadWM, row.Time);
      saveConv(conv, st);
      listDirty = true;
    }
  }
  // Only new or visibly changed rows reach the host. Any message clears the conversation's typing
  // notice.
  if (show) emitMsg(row, true);
  stopTyping(conv);
  return {};
}

// Merges the incoming row with the stored one before writing. It answers true when the row is new
// or its text, attachment count, tmp ID or reactions changed.
bool Orvane::storeRow(const msgRow& incoming, Error* err) {
  auto found = findMsg(incoming.ID);
  if (!found) {
    // Without the stored row the merge could lose a status or reactions: store nothing.
    if (err) *err = found.error();
    return false;
  }
  msgRow row = incoming;
  const std::optional<msgRow>& old = *found;
  if (old) {
    if (!old->TmpID.empty() && row.TmpID.empty()) row.TmpID = old->TmpID;
    // A stored status beginning with OUTGOING_ survives a redelivery that carries plain kOutgoing.
    if (row.Status == kOutgoing && old->Status.starts_with("OUTGOING_")) row.Status = old->Status;
    if (row.Reactions.empty()) row.Reactions = old->Reactions;
    if (row.Readers.empty()) row.Readers = old->Readers;
    // Stored attachments whose first media ID starts with "local:" are kept, but only when the
    // attachment count is unchanged.
    if (!old->Attachments.empty() && old->Attachments.front().MediaID.starts_with("local:") &&
        old->Attachments.size() == row.Attachments.size()) {
      row.Attachments = old->Attachments;
      row.Media = old->Media;
    }
  }
  if (Error put = putMsg(row)) {
    if (err) *err = put;
    return false;
  }
  // Receipts that arrived before this row existed are applied now, then the row is written again.
  if (takeEarlyReceipts(row)) (void)putMsg(row);  // a failure is logged by putMsg
  noteLast(row.Conv, row);
  if (!old) return true;
  return old->Text != row.Text || old->Attachments.size() != row.Attachments.size() ||
         old->TmpID != row.TmpID || !sameReactions(old->Reactions, row.Reactions);
}

int64_t Orvane::listTime(int64_t sent) const {
  const int64_t now = nowMs();
  // For example, a sent time an hour ahead is listed as now once it exceeds the allowance. Times
  // within the allowance pass unchanged.
  return sent > now + kSenderClockAllowance.count() ? now : sent;
}

void Orvane::noteLast(const std::string& conv, const msgRow& row) {
  const int64_t shown = listTime(row.Time);
  std::lock_guard lock(mu);
  auto it = convs.find(conv);
  // A row older than the current preview leaves it alone; a row at the same time replaces it.
  if (it == convs.end() || shown < it->second.LastTime) return;
  convState& st = it->second;
  if (!row.Text.empty()) {
    st.LastText = row.Text;
  } else if (!row.Attachments.empty()) {
    // Without text, the preview shows a label for the first attachment's kind; with neither, it is
    // cleared.
    st.LastText = attachmentLabel(row.Attachments.front().Mime);
  } else {
    st.LastText.clear();
  }
  st.LastFromMe = row.FromMe;
  st.LastTime = shown;
  if (row.FromMe) st.ReadWM = std::max(st.ReadWM, row.Time);
  listDirty = true;
  saveConv(conv, st);
}

// Checks under its own lock first. noteLast checks again when it retakes mu, so a row overtaken
// meanwhile is still skipped.
void Orvane::noteLastIfLatest(const std::string& conv, const msgRow& row) {
  {
    const int64_t shown = listTime(row.Time);
    std::lock_guard lock(mu);
    auto it = convs.find(conv);
    if (it == convs.end() || shown < it->second.LastTime) return;
  }
  noteLast(conv, row);
}

void Orvane::emitMsg(const msgRow& row, bool force) {
  Message m;
  {
    std::lock_guard lock(mu);
    // The time kept in loaded is the oldest the host has for this conversation; earlier rows are
    // not pushed. force skips the check.
    if (!force) {
      auto it = loaded.find(row.Conv);
      if (it == loaded.end() || row.Time < it->second) return;
    }
    m = msgOut(row);
  }
  emit("message", {{"item", m}});
}

// ---- reactions and deletions ----

Error Orvane::handleReaction(const std::string& conv, const DataMessage::Reaction& r,
                             const UUID& sender) {
  UUID author = sender;
  // A missing, unparsable or nil target author falls back to the reactor.
  if (auto a = parseStringOrBinaryUUID(r.targetauthoraci(), view(r.targetauthoracibinary()));
      a && !a->IsNil()) {
    author = *a;
  }
  auto found = findMsg(msgID(r.targetsenttimestamp(), author));
  if (!found) return found.error();
  if (!*found) {
    log().debug().kv("fil", conv).msg("réaction à un message inconnu");
    return {};
  }
  msgRow row = std::move(**found);
  const std::string emoji = r.remove() ? std::string() : r.emoji();
  const std::string actor = sender.String();
  const UUID mine = myACI();
  std::vector<Reaction> list;
  // Each actor keeps at most one reaction. Any earlier one is dropped, and a removal, or an empty
  // emoji, leaves none.
  for (auto& x : row.Reactions) {
    if (x.Actor != actor) list.push_back(std::move(x));
  }
  if (!emoji.empty()) {
    Reaction n;
    n.Emoji = emoji;
    n.Actor = actor;
    n.FromMe = !mine.IsNil() && sender == mine;
    list.push_back(std::move(n));
  }
  row.Reactions = std::move(list);
  const Error err = putMsg(row);
  emitMsg(row, false);
  return err;
}

Error Orvane::deleteRow(msgRow row) {
  // The row stays in place, with its ID and time, as a deletion notice; its content and reactions
  // are cleared.
  row.Text = kDeletedText;
  row.System = "deleted";
  row.Attachments.clear();
  row.Media.clear();
  row.Reactions.clear();
  const Error err = putMsg(row);
  noteLastIfLatest(row.Conv, row);
  emitMsg(row, false);
  return err;
}

Error Orvane::handleDelete(const std::string&, const std::string& id) {
  auto found = findMsg(id);
  if (!found) return found.error();
  // A deletion of an unknown row is acknowledged without error.
  if (!*found) return {};
  return deleteRow(std::move(**found));
}

Error Orvane::handleAdminDelete(const std::string& conv, const std::string& id, const UUID& sender,
                                uint32_t revision) {
  auto found = findMsg(id);
  if (!found) return found.error();
  if (!*found) return {};
  auto refuse = [&](std::string_view why) {
    log().info().kv("fil", conv).kv("de", sender.String()).kv("raison", why)
        .msg("suppression par un administrateur ignorée");
    return Error();
  };
  // Every refusal is logged and returns no error, so the envelope is acknowledged and not
  // delivered again.
  if (!isGroupID(conv) || (*found)->Conv != conv) return refuse("message d'un autre fil");
  const SignalClientPtr c = client();
  if (!c) return refuse("pas de client Signal");
  auto [gctx, cancel] = ctx.withTimeout(kGroupLimit);
  // Admin rights are checked in the group as fetched at the event's revision.
  auto group = c->RetrieveGroupByID(gctx, conv, revision);
  cancel();
  if (!group || !*group) return refuse("groupe illisible");
  const auto& members = (*group)->Members;
  const bool admin = std::any_of(members.begin(), members.end(), [&](const auto& m) {
    return m.ACI == sender && m.Role == talvex::types::GroupMemberRole::ADMINISTRATOR;
  });
  if (!admin) return refuse("l'auteur n'est pas administrateur");
  return deleteRow(std::move(**found));
}

// ---- typing ----

void Orvane::handleTyping(const std::string& conv, bool on) {
  // The previous timer is taken out under mu but stopped after the lock is released. Each call
  // emits a typing event, repeats included.
  std::shared_ptr<Timer> old;
  {
    std::lock_guard lock(mu);
    auto it = typing.find(conv);
    if (it != typing.end()) {
      old = std::move(it->second);
      typing.erase(it);
    }
    if (on) {
      // The timer removes only itself: one that fires while a newer notice replaces it finds
      // the newer timer in the map and leaves it alone.
      auto self = std::make_shared<std::weak_ptr<Timer>>();
      // A weak pointer keeps a pending timer from holding the object alive.
      std::weak_ptr<Orvane> weak = weak_from_this();
      auto t = clock->afterFunc(kTypingLimit, [weak, conv, self] {
        if (auto o = weak.lock()) o->typingExpired(conv, self->lock().get());
      });
      *self = t;
      typing[conv] = std::move(t);
    }
  }
  if (old) old->stop();
  emit("typing", {{"conv", conv}, {"on", on}});
}

void Orvane::typingExpired(const std::string& conv, const Timer* timer) {
  {
    std::lock_guard lock(mu);
    auto it = typing.find(conv);
    // Only the timer still in the map for this conversation may clear it, so a replaced timer does
    // nothing.
    if (it == typing.end() || it->second.get() != timer || timer == nullptr) return;
    typing.erase(it);
  }
  emit("typing", {{"conv", conv}, {"on", false}});
}

void Orvane::stopTyping(const std::string& conv) {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard lock(mu);
    auto it = typing.find(conv);
    // The off event is sent only when a typing notice was active.
    if (it == typing.end()) return;
    t = std::move(it->second);
    typing.erase(it);
  }
  if (t) t->stop();
  emit("typing", {{"conv", conv}, {"on", false}});
}

// ---- receipts and reads ----

namespace {

// How long, and how many, receipts are kept for rows not stored yet.
constexpr int64_t kEarlyReceiptMs = 5 * 60 * 1000;
// New row IDs are kept only below this count. An ID already held may always add more receipts.
constexpr size_t kEarlyReceiptMax = 4096;

// A delivery or read receipt on a row of ours; true when the row changed.
bool applyReceipt(msgRow& row, std::string_view status, const std::string& reader) {
  // A group read also adds the reader, once. A status never moves back from read: a delivery after
  // a read changes nothing.
  bool added = false;
  if (status == kRead && isGroupID(row.Conv) && !reader.empty()) {
    if (std::find(row.Readers.begin(), row.Readers.end(), reader) == row.Readers.end()) {
      row.Readers.push_back(reader);
      added = true;
    }
  }
  if (row.Status != kRead && row.Status != status) {
    row.Status = status;
    return true;
  }
  return added;
}

}  // namespace

Error Orvane::handleReceipt(const talvex::events::Receipt& ev) {
  std::string_view status;
  switch (ev.Content.type()) {
    case signalservice::ReceiptMessage::DELIVERY:
      status = kDelivered;
      break;
    case signalservice::ReceiptMessage::READ:
    case signalservice::ReceiptMessage::VIEWED:
      status = kRead;
      break;
    default:
      return {};
  }
  const UUID mine = myACI();
  const std::string reader = ev.Sender.IsNil() ? std::string() : ev.Sender.String();
  std::vector<Error> errs;
  // Every timestamp names one of our own messages. Errors are gathered, so one failed lookup does
  // not skip the rest.
  for (const uint64_t sent : ev.Content.timestamp()) {
    const std::string id = msgID(sent, mine);
    std::optional<msgRow> stored;
    {
      // Looked up and kept under one lock: a row stored meanwhile takes what is kept here.
      std::lock_guard lock(receiptMu);
      auto found = findMsg(id);
      if (!found) {
        errs.push_back(found.error());
        continue;
      }
      if (!*found) {
        const int64_t now = nowMs();
        // An entry goes stale once its most recent receipt is older than kEarlyReceiptMs.
        std::erase_if(earlyReceipts, [&](const auto& kv) { return now - kv.second.back().at > kEarlyReceiptMs; });
        if (earlyReceipts.size() < kEarlyReceiptMax || earlyReceipts.contains(id)) {
          earlyReceipts[id].push_back(EarlyReceipt{std::string(status), reader, now});
        }
        continue;
      }
      stored = std::move(*found);
    }
    // A receipt naming a row not written by this account is ignored.
    if (!stored->FromMe) continue;
    msgRow row = std::move(*stored);
    if (!applyReceipt(row, status, reader)) continue;
    if (auto err = putMsg(row)) errs.push_back(err);
    emitMsg(row, false);
  }
  return Error::join(std::move(errs));
}

bool Orvane::takeEarlyReceipts(msgRow& row) {
  if (!row.FromMe) return false;
  std::vector<EarlyReceipt> kept;
  {
    std::lock_guard lock(receiptMu);
    auto it = earlyReceipts.find(row.ID);
    if (it == earlyReceipts.end()) return false;
    kept = std::move(it->second);
    // The entry is removed under receiptMu, so the same receipts are not applied twice.
    earlyReceipts.erase(it);
  }
  bool changed = false;
  // applyReceipt is called first, so that every kept receipt is applied even after one has changed
  // the row.
  for (const auto& r : kept) changed = applyReceipt(row, r.status, r.reader) || changed;
  return changed;
}

// A read on another device of the account raises both marks to the row's time. ReceiptWM is where
// markRead's receipts start, so they skip rows already read there.
void Orvane::handleReadSelf(const talvex::events::ReadSelf& ev) {
  for (const auto& entry : ev.Messages) {
    auto sender = parseStringOrBinaryUUID(entry.senderaci(), view(entry.senderacibinary()));
    if (!sender) continue;
    auto found = findMsg(msgID(entry.timestamp(), *sender));
    // Unknown rows and failed lookups are skipped without error.
    if (!found || !*found) continue;
    const msgRow& row = **found;
    std::lock_guard lock(mu);
    auto it = convs.find(row.Conv);
    if (it == convs.end()) continue;
    convState& st = it->second;
    if (st.ReadWM < row.Time || st.ReceiptWM < row.Time) {
      st.ReadWM = std::max(st.ReadWM, row.Time);
      st.ReceiptWM = std::max(st.ReceiptWM, row.Time);
      saveConv(row.Conv, st);
      listDirty = true;
    }
  }
}

// ---- contacts and identities ----

void Orvane::handleContactList(const talvex::events::ContactList& ev) {
  const SignalClientPtr c = client();
  for (const auto& entry : ev.Contacts) {
    if (entry.ACI.IsNil()) continue;
    talvex::types::Recipient rec = entry;
    // A live list, not one from the database, is refreshed through the client. The list's own
    // avatar is kept over the loaded one.
    if (!ev.IsFromDB && c) {
      if (auto loadedRec = c->LoadAndUpdateRecipient(ctx, entry.ACI, UUID())) {
        rec = std::move(*loadedRec);
        rec.ContactAvatar = entry.ContactAvatar;
      }
    }
    updateContact(rec);
    // Avatars are saved under "contact:" plus the ACI. A failure is only logged.
    if (!rec.ContactAvatar.Image.empty() && hooks.saveAvatarPath) {
      auto saved = hooks.saveAvatarPath("contact:" + rec.ACI.String(), rec.ContactAvatar.Image);
      if (!saved) log().debug().err(saved.error()).kv("aci", rec.ACI.String()).msg("avatar");
    }
  }
  markDirty();
  log().info().kv("contacts", static_cast<int64_t>(ev.Contacts.size()))
      .kv("base", ev.IsFromDB).msg("contacts reçus");
}

void Orvane::handleACIFound(const talvex::events::ACIFound& ev) {
  // A conversation keyed by the PNI service ID is rekeyed to the ACI.
  if (ev.PNI.IsEmpty() || ev.ACI.IsEmpty()) return;
  const std::string oldKey = talvex::types::NewPNIServiceID(ev.PNI.UUID).String();
  const std::string newKey = ev.ACI.UUID.String();
  {
    std::lock_guard lock(mu);
    auto it = convs.find(oldKey);
    if (it == convs.end()) return;
    convState moved = std::move(it->second);
    convs.erase(it);
    auto cur = convs.find(newKey);
    // When the ACI conversation already exists, its state wins. Only activity, the read mark and a
    // newer preview come from the PNI one.
    if (cur != convs.end()) {
      convState& st = cur->second;
      st.LastActivity = std::max(st.LastActivity, moved.LastActivity);
      st.ReadWM = std::max(st.ReadWM, moved.ReadWM);
      if (moved.LastTime > st.LastTime) {
        st.LastText = moved.LastText;
        st.LastFromMe = moved.LastFromMe;
        st.LastTime = moved.LastTime;
      }
      moved = st;
    }
    moved.Members = {newKey};
    convs[newKey] = moved;
    saveConv(newKey, moved);
    delConv(oldKey);
    listDirty = true;
  }
  // Messages are moved after mu is released.
  moveMsgs(oldKey, newKey);
  log().info().kv("de", oldKey).kv("vers", newKey).msg("fil renommé (ACI trouvé)");
}

// ---- notices ----

Error Orvane::handleDecryptionError(const talvex::events::DecryptionError& ev) {
  log().warn().err(ev.Err).kv("de", ev.Sender.String()).msg("message indéchiffrable");
  // A failure without a known sender is only logged. Otherwise a notice goes into that sender's
  // one-to-one conversation.
  if (ev.Sender.IsNil()) return {};
  const uint64_t at = ev.Timestamp != 0 ? ev.Timestamp : static_cast<uint64_t>(nowMs());
  return adminMessage(ev.Sender.String(), at, kDecryptFailedText, ev.Sender);
}

Error Orvane::handleIdentityChange(const talvex::events::IdentityChange& ev) {
  const auto& sid = ev.ServiceID;
  // A change of the account's own identity makes no notice; others get a notice dated now.
  if (sid.IsEmpty() || sid.UUID == myACI()) return {};
  return adminMessage(sid.String(), static_cast<uint64_t>(nowMs()), kSafetyNumberText, sid.UUID);
}

Error Orvane::handleCall(const talvex::events::Call& ev) {
  // Only a ringing call makes a notice; a missing timestamp falls back to now.
  if (!ev.IsRinging) return {};
  const uint64_t at = ev.Timestamp != 0 ? ev.Timestamp : static_cast<uint64_t>(nowMs());
  return adminMessage(ev.Info.ChatID, at, kCallText, ev.Info.Sender);
}

}  // namespace brimsel::bridge
