// The contact-sync stream, read from bytes written here by hand: varint lengths, ContactDetails
// fields by their numbers (number 1, name 2, avatar 3 with contentType 1 and length 2, aci 9,
// aciBinary 13) and raw picture bytes.
#include <gtest/gtest.h>

#include "../protobuf/wire_writer.h"
#include "talvex/contact_stream.h"

namespace talvex {
namespace {

using brimsel::Bytes;

using talvex_test::Varint;

// Encodes `number` as a length-delimited field, so it serves both for string fields and for nested
// messages such as the avatar below.
std::string text(int number, std::string_view s) { return talvex_test::FieldBytes(number, s); }
// Builds avatar field 3 around a nested message whose two parts are each optional, so a case can
// leave out the content type or the length; avatar(std::nullopt, 10) is field 3 holding only field
// 2 = 10.
std::string avatar(std::optional<std::string_view> type, std::optional<uint32_t> length) {
  std::string body;
  if (type) body += text(1, *type);
  if (length) body += talvex_test::FieldVarint(2, *length);
  return text(3, body);
}
// One record: its length, then the message.
std::string record(const std::string& message) { return Varint(message.size()) + message; }

// Every test reads through this one call, so each case is only a byte string in and a result out.
brimsel::Result<ContactDetailsStream> read(const std::string& s) {
  return unmarshalContactDetailsMessages(brimsel::view(s));
}

const std::string kAciText = "a1a1a1a1-0000-4000-8000-000000000001";
const std::string kAciBinary = "\xb2\xb2\xb2\xb2\x00\x00\x40\x00\x80\x00\x00\x00\x00\x00\x00\x02";

// Picture bytes sit in the stream right after the record that declares their length, and Avatars
// keeps one slot per contact, index for index with Contacts.
TEST(ContactStream, RecordsAndTheirPictures) {
  const std::string png = "\x89PNG";
  // The declared length of 4 matches the four png bytes, so the reader takes exactly those bytes
  // as the picture and then finds the second record's length varint.
  std::string first = text(1, "+33612345678") + text(2, "Zoé") + avatar("image/png", 4) + text(9, kAciText);
  std::string second = text(13, std::string(kAciBinary.data(), 16)) + text(2, "Bea");
  std::string third = text(1, "+331") + avatar("image/jpeg", 0);  // declared, but no bytes
  std::string stream = record(first) + png + record(second) + record(third) + record(text(2, "Cleo"));

  auto r = read(stream);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Contacts.size(), 4u);
  // Four pictures for four contacts: records without an avatar still get a slot.
  ASSERT_EQ(r->Avatars.size(), 4u);
  EXPECT_EQ(r->Contacts[0].number(), "+33612345678");
  EXPECT_EQ(r->Contacts[0].name(), "Zoé");
  EXPECT_EQ(r->Contacts[0].aci(), kAciText);
  EXPECT_EQ(r->Contacts[0].avatar().contenttype(), "image/png");
  EXPECT_EQ(r->Avatars[0], std::optional<Bytes>(brimsel::toBytes(png)));
  EXPECT_EQ(r->Contacts[1].acibinary(), std::string(kAciBinary.data(), 16));
  // The second record carries no field 1, so has_number() is false rather than an empty number.
  EXPECT_FALSE(r->Contacts[1].has_number());
  EXPECT_EQ(r->Avatars[1], std::nullopt);
  EXPECT_EQ(r->Contacts[2].number(), "+331");
  // A declared length of 0 gives no picture at all, unlike a nonzero length with no bytes left,
  // which gives an empty picture in the next test.
  EXPECT_EQ(r->Avatars[2], std::nullopt);
  EXPECT_EQ(r->Contacts[3].name(), "Cleo");
}

// The end of the stream is read leniently: a lone length adds no record, and a message or picture
// cut short is taken from whatever bytes remain.
TEST(ContactStream, EndsAndShortPieces) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> avatars;
  };
  // The cut-short message declares 50 bytes but only the five of text(2, "Bea") follow, and they
  // still parse as a full record. The zero-length record decodes to a contact with an empty name
  // that still counts.
  const std::vector<Case> cases = {
      {"an empty stream", "", {}, {}},
      {"a length with nothing after it", record(text(2, "Ana")) + Varint(12), {"Ana"}, {std::nullopt}},
      {"a message cut short is read from what remains",
       record(text(2, "Ana")) + Varint(50) + text(2, "Bea"), {"Ana", "Bea"}, {std::nullopt, std::nullopt}},
      {"a picture cut short takes what remains",
       record(text(2, "Ana") + avatar(std::nullopt, 10)) + "abc", {"Ana"}, {"abc"}},
      {"a picture declared with nothing after it", record(text(2, "Ana") + avatar("image/png", 3)), {"Ana"},
       {""}},
      {"a zero length is an empty record", Varint(0) + record(text(2, "Ana")), {"", "Ana"},
       {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.stream);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> names;
    for (const auto& d : r->Contacts) names.push_back(d.name());
    EXPECT_EQ(names, c.names);
    std::vector<std::optional<std::string>> avatars;
    // Pictures are turned into strings so they compare with the expected text, keeping "no
    // picture" (nullopt) apart from an empty one.
    for (const auto& a : r->Avatars) avatars.push_back(a ? std::optional(brimsel::toString(*a)) : std::nullopt);
    EXPECT_EQ(avatars, c.avatars);
  }
}

// Any decode error fails the whole call, so records already read before the bad one are not
// returned either. The message prefix tells whether the length or the message body failed.
TEST(ContactStream, MalformedStreamsYieldNoRecords) {
  struct Case {
    const char* name;
    std::string stream;
    std::string prefix;
  };
  // The last case declares field 2 with 5 bytes but gives only 2 inside a complete record. So a
  // field cut short fails, even though a record cut short at the stream's end is accepted.
  const std::vector<Case> cases = {
      {"a length cut inside its varint", record(text(2, "Ana")) + "\x80", "Failed to read message length: "},
      {"a length past 64 bits", std::string(10, '\xff') + "\x01", "Failed to read message length: "},
      // number (1) sent as a varint instead of text
      {"a field of the wrong wire type", record(text(2, "Ana")) + record("\x08\x01"),
       "Failed to unmarshal ContactDetails: "},
      {"a truncated field inside the message", record(text(2, "Ana")) + record("\x12\x05" "ab"),
       "Failed to unmarshal ContactDetails: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.stream);
    // No partial result: the call reports an error instead of the records it had read.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

}  // namespace
}  // namespace talvex
