// The pieces of incoming-event handling that need no bridge state: message ids, the French
// texts of system rows, attachment entries and the small formatting rules of converted messages.
// The handlers themselves are members of Orvane (events.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "bridge/records.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/types/ids.h"

namespace brimsel::bridge {

// Texts of the rows the bridge writes for content the host cannot show.
inline constexpr std::string_view kViewOnceText =
    "👁 Média à vue unique : ouvre Signal sur le téléphone pour le voir";
inline constexpr std::string_view kPaymentText = "💸 Paiement Signal : ouvre Signal sur le téléphone";
inline constexpr std::string_view kGiftBadgeText = "🎁 Badge cadeau : ouvre Signal sur le téléphone";
inline constexpr std::string_view kGroupCallText = "📞 Appel de groupe Signal";
inline constexpr std::string_view kTimerPrefix = "⏱ Messages éphémères : ";
inline constexpr std::string_view kTimerOffText = "⏱ Messages éphémères désactivés";
inline constexpr std::string_view kUnsupportedText = "(message non pris en charge : ouvre Signal)";
inline constexpr std::string_view kDeletedText = "🚫 Message supprimé";
inline constexpr std::string_view kSafetyNumberText =
    "🔐 Le numéro de sécurité de cette personne a changé";
inline constexpr std::string_view kDecryptFailedText =
    "⚠ Un message n'a pas pu être déchiffré : vérifie dans Signal sur le téléphone";
inline constexpr std::string_view kCallText = "📞 Appel Signal : réponds sur le téléphone";

// The content type of an attachment that holds the whole text of a long message.
inline constexpr std::string_view kLongTextType = "text/x-signal-plain";
// The largest long text fetched, in bytes of text as the sender's pointer announces them. A real
// long text is a few kilobytes; a pointer announcing more is not fetched (the message keeps its
// inline text), and the download of a smaller one never holds more than this size's encrypted
// blob, whatever the CDN sends.
inline constexpr uint64_t kLongTextMax = 1 << 20;
// The highest protocol version this bridge understands.
inline constexpr uint32_t kCurrentProtocolVersion = 8;

// Message statuses.
inline constexpr std::string_view kIncoming = "INCOMING_COMPLETE";
inline constexpr std::string_view kOutgoing = "OUTGOING_COMPLETE";
inline constexpr std::string_view kDelivered = "OUTGOING_DELIVERED";
inline constexpr std::string_view kRead = "OUTGOING_READ";

// A message id: the sender's ACI (lower case), "|", the sent time in ms in decimal.
std::string msgID(uint64_t sentTime, const talvex::types::UUID& sender);
// The sent time and sender of a message id. A system row's id ("admin|...") does not parse.
struct ParsedMsgID {
  uint64_t sentTime = 0;
  talvex::types::UUID sender;
};
Result<ParsedMsgID> parseMsgID(std::string_view id);

// The "system" value of a system row's text: "safety_number_changed", "decrypt_failed", or empty.
std::string systemKindOf(std::string_view text);

// A timer length as hours, minutes and seconds: 30s, 5m0s, 1m30s, 1h0m0s, 168h0m0s.
std::string formatTimer(uint32_t seconds);

// Adds a piece to a message text, two line feeds apart.
void appendPiece(std::string& text, std::string_view piece);

// The text of a shared contact card.
std::string contactPiece(const signalservice::DataMessage::Contact& c);
// The text of a poll.
std::string pollPiece(const signalservice::DataMessage::PollCreate& p);

// The media id of a received attachment: its CDN key, else its CDN id, else its place in the
// message.
std::string mediaIDOf(const std::string& messageID, int index,
                      const signalservice::AttachmentPointer& p);
// One attachment entry of a received message; a non-empty name override replaces the file name
// (a voice note is always named "message vocal").
Attachment attachmentOf(const std::string& messageID, int index,
                        const signalservice::AttachmentPointer& p, std::string_view nameOverride);

// The "media" of a row with files, from its first file: the file name, else the type, else
// "pièce jointe".
std::string mediaLabel(const Attachment& a);

// The preview line of a row without text: a label by the first attachment's type.
std::string attachmentLabel(const std::string& mime);

// An ACI given as text or, when the text is empty, as 16 bytes.
Result<talvex::types::UUID> parseStringOrBinaryUUID(std::string_view text, ByteView bytes);

}  // namespace brimsel::bridge
