// The JSON records that travel inside events, with their writers (keys in the order below; the
// keys marked "omitted when empty" are left out for empty text, zero, false, an empty list or an
// absent value) and, for those the cache stores, their readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "bridge/json.h"
#include "bridge/jsonread.h"

namespace brimsel::bridge {

// One entry of a conversation list.
struct Conversation {
  std::string ID;                    // "id"
  std::string Name;                  // "name"
  std::string Preview;               // "preview"
  bool FromMe = false;               // "from_me"
  int64_t Time = 0;                  // "time" (ms)
  bool Unread = false;               // "unread"
  bool Group = false;                // "group"
  bool RCS = false;                  // "rcs": always false
  std::string Color;                 // "color": always empty
  std::vector<std::string> Members;  // "members": [] when none, never null
  bool ReadOnly = false;             // "read_only"
  bool Archived = false;             // "archived": always false
  bool E2EE = true;                  // "e2ee": always true
  std::string Number;                // "number", omitted when empty
};

struct Attachment {
  std::string MediaID;       // "media_id"
  std::optional<Bytes> Key;  // "key": base64, null when absent
  std::string Mime;          // "mime"
  std::string Name;          // "name"
  int64_t Size = 0;          // "size"
  int64_t W = 0;             // "w"
  int64_t H = 0;             // "h"
};

struct Reaction {
  std::string Emoji;   // "emoji"
  std::string Sender;  // "sender"
  bool FromMe = false; // "from_me"
  std::string Actor;   // "actor": the reacting account's ACI text
};

struct LinkPreview {
  std::string URL;                        // "url"
  std::string Title;                      // "title", omitted when empty
  std::string Description;                // "description", omitted when empty
  std::string Site;                       // "site", omitted when empty
  std::string Image;                      // "image", omitted when empty
  std::string ImageURL;                   // "image_url", omitted when empty
  std::optional<Attachment> ImageMedia;   // "image_media", omitted when absent
};

// One message as the host sees it.
struct Message {
  std::string ID;                          // "id"
  std::string Conv;                        // "conv"
  std::string Text;                        // "text"
  std::string System;                      // "system", omitted when empty
  std::string Media;                       // "media", omitted when empty
  bool FromMe = false;                     // "from_me"
  std::string Sender;                      // "sender"
  std::string SenderID;                    // "sender_id", omitted when empty
  int64_t Time = 0;                        // "time" (ms)
  std::string Status;                      // "status"
  std::string Kind;                        // "kind": "signal" or "admin"
  std::string TmpID;                       // "tmp_id", omitted when empty
  std::vector<Attachment> Attachments;     // "attachments", omitted when empty
  std::vector<Reaction> Reactions;         // "reactions", omitted when empty
  std::vector<std::string> ReadBy;         // "read_by", omitted when empty
  std::optional<::brimsel::bridge::LinkPreview> LinkPreview;  // "link_preview", omitted when absent
};

// A contact or group search result.
struct item {
  std::string ID;      // "id"
  std::string Name;    // "name"
  std::string Avatar;  // "avatar", omitted when empty
};

// A message search result; its keys are written in ascending byte order, with "fromMe" and
// "from_me" both carrying FromMe.
struct msgHit {
  std::string Conv;
  bool FromMe = false;
  std::string ID;
  std::string Sender;
  std::string Text;
  int64_t Time = 0;
};

// One member picture of a group mosaic.
struct mosaicMember {
  std::string Color;  // "color": always empty
  std::string Name;   // "name"
  std::string Path;   // "path"
};

void writeJson(JsonWriter& w, const Conversation& c);
void writeJson(JsonWriter& w, const Attachment& a);
void writeJson(JsonWriter& w, const Reaction& r);
void writeJson(JsonWriter& w, const LinkPreview& p);
void writeJson(JsonWriter& w, const Message& m);
void writeJson(JsonWriter& w, const item& i);
void writeJson(JsonWriter& w, const msgHit& h);
void writeJson(JsonWriter& w, const mosaicMember& m);

// The fields of a Message in their order, without the enclosing braces; `senderID` says whether
// the record's own "sender_id" is written (the stored row writes its own instead).
void writeMessageFields(JsonWriter& w, const Message& m, bool senderID);

Error readValue(const njson& v, Attachment& a);
Error readValue(const njson& v, Reaction& r);
Error readValue(const njson& v, LinkPreview& p);

}  // namespace brimsel::bridge
