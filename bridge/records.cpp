/*
 * Serializes the bridge's records to JSON through JsonWriter and reads three of them back from
 * njson. Each writer opens an object, writes its keys in a fixed order and closes it. field always
 * writes its key; fieldIfAny writes it only when the value is not empty; a present optional is
 * written as a nested record by its own writer. Message goes through writeMessageFields, so that
 * another writer can put the same keys inside an object of its own.
 */
#include "bridge/records.h"

namespace brimsel::bridge {

void writeJson(JsonWriter& w, const Conversation& c) {
  w.beginObject();
  w.field("id", c.ID);
  w.field("name", c.Name);
  w.field("preview", c.Preview);
  w.field("from_me", c.FromMe);
  w.field("time", c.Time);
  w.field("unread", c.Unread);
  w.field("group", c.Group);
  w.field("rcs", c.RCS);
  w.field("color", c.Color);
  // Written with field, so an empty member list still goes out as [].
  w.field("members", c.Members);
  w.field("read_only", c.ReadOnly);
  w.field("archived", c.Archived);
  w.field("e2ee", c.E2EE);
  w.fieldIfAny("number", c.Number);
  w.endObject();
}

void writeJson(JsonWriter& w, const Attachment& a) {
  w.beginObject();
  w.field("media_id", a.MediaID);
  w.field("key", a.Key);
  w.field("mime", a.Mime);
  w.field("name", a.Name);
  w.field("size", a.Size);
  w.field("w", a.W);
  w.field("h", a.H);
  w.endObject();
}

// Actor is written even when empty. withOwnReaction in the reaction code finds the account's own
// reaction by FromMe or by an Actor equal to the account's ACI.
void writeJson(JsonWriter& w, const Reaction& r) {
  w.beginObject();
  w.field("emoji", r.Emoji);
  w.field("sender", r.Sender);
  w.field("from_me", r.FromMe);
  w.field("actor", r.Actor);
  w.endObject();
}

void writeJson(JsonWriter& w, const LinkPreview& p) {
  w.beginObject();
  w.field("url", p.URL);
  w.fieldIfAny("title", p.Title);
  w.fieldIfAny("description", p.Description);
  w.fieldIfAny("site", p.Site);
  w.fieldIfAny("image", p.Image);
  w.fieldIfAny("image_url", p.ImageURL);
  // A set ImageMedia is written as a nested Attachment object; an unset one leaves the key out.
  if (p.ImageMedia) w.field("image_media", *p.ImageMedia);
  w.endObject();
}

void writeMessageFields(JsonWriter& w, const Message& m, bool senderID) {
  w.field("id", m.ID);
  w.field("conv", m.Conv);
  w.field("text", m.Text);
  w.fieldIfAny("system", m.System);
  w.fieldIfAny("media", m.Media);
  w.field("from_me", m.FromMe);
  w.field("sender", m.Sender);
  // With senderID false the key is skipped even when SenderID is set, leaving the caller to write
  // its own.
  if (senderID) w.fieldIfAny("sender_id", m.SenderID);
  w.field("time", m.Time);
  w.field("status", m.Status);
  w.field("kind", m.Kind);
  w.fieldIfAny("tmp_id", m.TmpID);
  w.fieldIfAny("attachments", m.Attachments);
  w.fieldIfAny("reactions", m.Reactions);
  w.fieldIfAny("read_by", m.ReadBy);
  if (m.LinkPreview) w.field("link_preview", *m.LinkPreview);
}

void writeJson(JsonWriter& w, const Message& m) {
  w.beginObject();
  writeMessageFields(w, m, true);
  w.endObject();
}

void writeJson(JsonWriter& w, const item& i) {
  w.beginObject();
  w.field("id", i.ID);
  w.field("name", i.Name);
  w.fieldIfAny("avatar", i.Avatar);
  w.endObject();
}

void writeJson(JsonWriter& w, const msgHit& h) {
  w.beginObject();
  w.field("conv", h.Conv);
  w.field("fromMe", h.FromMe);
  w.field("from_me", h.FromMe);
  w.field("id", h.ID);
  w.field("sender", h.Sender);
  w.field("text", h.Text);
  w.field("time", h.Time);
  w.endObject();
}

void writeJson(JsonWriter& w, const mosaicMember& m) {
  w.beginObject();
  w.field("color", m.Color);
  w.field("name", m.Name);
  w.field("path", m.Path);
  w.endObject();
}

// Each reader names the same keys as the matching writer and binds each to the member it fills, so
// a record written above reads back into the same fields.
Error readValue(const njson& v, Attachment& a) {
  return readObject(v, "Attachment",
                    {field("media_id", a.MediaID), field("key", a.Key), field("mime", a.Mime),
                     field("name", a.Name), field("size", a.Size), field("w", a.W),
                     field("h", a.H)});
}

Error readValue(const njson& v, Reaction& r) {
  return readObject(v, "Reaction",
                    {field("emoji", r.Emoji), field("sender", r.Sender), field("from_me", r.FromMe),
                     field("actor", r.Actor)});
}

Error readValue(const njson& v, LinkPreview& p) {
  return readObject(v, "LinkPreview",
                    {field("url", p.URL), field("title", p.Title),
                     field("description", p.Description), field("site", p.Site),
                     field("image", p.Image), field("image_url", p.ImageURL),
                     field("image_media", p.ImageMedia)});
}

}  // namespace brimsel::bridge
