// Decoding and re-encoding of the generated messages over small hex fixtures: presence,
// defaults, open enums, unknown and reserved fields, oneofs, packed and unpacked lists.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cds2pb/cds2.pb.h"
#include "hex.h"
#include "org/signal/chat/account.pb.h"
#include "org/signal/chat/common.pb.h"
#include "signalpb/Groups.pb.h"
#include "signalpb/Provisioning.pb.h"
#include "signalpb/SignalService.pb.h"
#include "signalpb/StorageService.pb.h"
#include "signalpb/WebSocketResources.pb.h"
#include "talvex/protobuf/enums.h"
#include "talvex/protobuf/schemas.h"

namespace {

namespace gpb = google::protobuf;
namespace ss = signalservice;
using talvex_test::FromHex;
using talvex_test::ToHex;

using Check = std::function<void(const gpb::Message&)>;

// Adapts a typed check to Check with a static_cast to M, which holds only because each case pairs
// On<M> with a prototype of type M, whose New() makes an M.
template <class M>
Check On(std::function<void(const M&)> f) {
  return [f](const gpb::Message& m) { f(static_cast<const M&>(m)); };
}

// One wire fixture: `wire` is decoded into a fresh message of the prototype's type, and
// `reencoded` is what serializing that message must give. The two differ where serializing
// reorders fields, drops proto3 zeros, keeps only a oneof's last arm or changes list packing.
struct RoundTrip {
  const char* name;
  const gpb::Message* prototype;
  const char* wire;       // what arrives
  const char* reencoded;  // what encoding the decoded message writes
  Check check;
};

int UnknownCount(const gpb::Message& m) { return m.GetReflection()->GetUnknownFields(m).field_count(); }

// Built once, on first call. Each tag byte is field number << 3 | wire type: 0x10 is field 2 as a
// varint and 0x1a is field 3 as length-delimited.
const std::vector<RoundTrip>& RoundTrips() {
  static const std::vector<RoundTrip> cases = {
      // Presence.
      {"proto2 zero values are present", &ss::WebSocketResponseMessage::default_instance(), "10 00 1a 00",
       "10 00 1a 00", On<ss::WebSocketResponseMessage>([](const auto& m) {
         // "10 00" sets status to 0 and "1a 00" sets an empty message; proto2 records both as
         // present, so both are written back.
         EXPECT_TRUE(m.has_status());
         EXPECT_EQ(m.status(), 0u);
         EXPECT_TRUE(m.has_message());
         EXPECT_FALSE(m.has_id());
       })},
      {"proto2 empty body is present", &ss::WebSocketRequestMessage::default_instance(), "1a 00", "1a 00",
       On<ss::WebSocketRequestMessage>([](const auto& m) {
         // The empty body is present, unlike in the StorageManifest case below, where plain proto3
         // zeros are dropped and nothing is written back.
         EXPECT_TRUE(m.has_body());
         EXPECT_TRUE(m.body().empty());
       })},
      {"proto3 zero values are not kept", &ss::StorageManifest::default_instance(), "08 00 12 00", "",
       On<ss::StorageManifest>([](const auto& m) { EXPECT_EQ(m.version(), 0u); })},
      {"proto3 optional keeps its zero value", &ss::ContactRecord::default_instance(), "c0 01 00", "c0 01 00",
       On<ss::ContactRecord>([](const auto& m) {
         // c0 01 is tag 192, which is field 24 as a varint. Because this field tracks presence,
         // its zero survives the round trip.
         EXPECT_TRUE(m.has_avatarcolor());
         EXPECT_EQ(m.avatarcolor(), ss::A100);
       })},
      {"proto2 bool false is present", &ss::Envelope::default_instance(), "70 00", "70 00",
       On<ss::Envelope>([](const auto& m) {
         // 0x70 is field 14 as a varint. false is written back even though urgent reads true when
         // absent.
         EXPECT_TRUE(m.has_urgent());
         EXPECT_FALSE(m.urgent());
       })},

      // Open enums.
      {"undeclared proto2 enum number stays the field's value", &ss::WebSocketMessage::default_instance(), "08 07",
       "08 07", On<ss::WebSocketMessage>([](const auto& m) {
         // 7 is not declared in WebSocketMessage.Type, yet it stays in the field rather than going
         // to unknown fields, so the debug string prints the bare number.
         EXPECT_TRUE(m.has_type());
         EXPECT_EQ(m.type(), 7);
         EXPECT_EQ(UnknownCount(m), 0);
         EXPECT_EQ(signalpb::EnumText<ss::WebSocketMessage_Type>(m.type()), "7");
         EXPECT_EQ(m.ShortDebugString(), "type: 7");
       })},
      {"negative enum number keeps its ten-byte form", &ss::Envelope::default_instance(),
       "08 ff ff ff ff ff ff ff ff ff 01", "08 ff ff ff ff ff ff ff ff ff 01",
       On<ss::Envelope>([](const auto& m) { EXPECT_EQ(m.type(), -1); })},
      {"reserved enum number of a proto2 enum stays the value", &ss::Envelope::default_instance(), "08 02", "08 02",
       On<ss::Envelope>([](const auto& m) {
         // 2 is a reserved Envelope.Type number, so IsValid is false, but the field still holds
         // it. In the case above, -1 is sign-extended to 64 bits, which takes nine ff bytes and a
         // final 01.
         EXPECT_EQ(m.type(), 2);
         EXPECT_FALSE(ss::Envelope_Type_IsValid(m.type()));
       })},
      {"undeclared proto3 enum number stays the field's value",
       &org::signal::chat::common::ServiceIdentifier::default_instance(), "08 07 12 01 aa", "08 07 12 01 aa",
       On<org::signal::chat::common::ServiceIdentifier>([](const auto& m) {
         EXPECT_EQ(static_cast<int>(m.identity_type()), 7);
         EXPECT_EQ(UnknownCount(m), 0);
       })},
      {"enum inside a proto2 oneof keeps an undeclared number", &ss::BodyRange::default_instance(), "20 09", "20 09",
       On<ss::BodyRange>([](const auto& m) {
         // 0x20 is field 4 as a varint; style is a oneof arm, so an undeclared number still
         // selects it.
         EXPECT_EQ(m.associatedValue_case(), ss::BodyRange::kStyle);
         EXPECT_EQ(m.style(), 9);
       })},

      // Unknown and reserved fields.
      {"unknown field is written after the known fields", &ss::WebSocketRequestMessage::default_instance(),
       "4a 01 78 0a 03 47 45 54", "0a 03 47 45 54 4a 01 78", On<ss::WebSocketRequestMessage>([](const auto& m) {
         // Field 9 (0x4a) arrives first, but serializing writes the known verb first and then the
         // unknown bytes as they came.
         EXPECT_EQ(m.verb(), "GET");
         EXPECT_EQ(UnknownCount(m), 1);
       })},
      {"reserved numbers of Envelope are kept as unknown fields", &ss::Envelope::default_instance(),
       "10 05 70 00 90 01 07 1a 00 32 01 ff", "70 00 10 05 90 01 07 1a 00 32 01 ff",
       On<ss::Envelope>([](const auto& m) {
         EXPECT_FALSE(m.urgent());
         EXPECT_EQ(UnknownCount(m), 4);
       })},
      {"unknown fields keep their order of arrival", &ss::SyncMessage::default_instance(), "88 01 01 18 02 42 01 00",
       "42 01 00 88 01 01 18 02", On<ss::SyncMessage>([](const auto& m) {
         // 88 01 is field 17 and 18 is field 3; they are written back 17 then 3, in order of
         // arrival, not sorted by number. 42 01 00 is field 8, the one-byte padding.
         EXPECT_EQ(m.padding(), std::string(1, '\0'));
         EXPECT_EQ(UnknownCount(m), 2);
       })},
      {"reserved number of an account record is kept", &ss::AccountRecord::default_instance(), "48 01 30 01",
       "30 01 48 01", On<ss::AccountRecord>([](const auto& m) {
         // 48 01 is field 9, which the schema does not declare; 30 01 is the known field 6.
         EXPECT_TRUE(m.readreceipts());
         EXPECT_EQ(UnknownCount(m), 1);
       })},
      {"unknown fields inside a nested message survive", &ss::Content::default_instance(), "0a 05 38 07 b8 06 01",
       "0a 05 38 07 b8 06 01", On<ss::Content>([](const auto& m) {
         // The nested message holds field 7 (38 07) and field 103 (b8 06 01); the unknown 103
         // stays on the DataMessage and comes back inside the same five-byte value.
         EXPECT_EQ(m.datamessage().timestamp(), 7u);
         EXPECT_EQ(UnknownCount(m.datamessage()), 1);
       })},
      {"undeclared record number of StorageRecord is kept", &ss::StorageRecord::default_instance(), "52 00", "52 00",
       On<ss::StorageRecord>([](const auto& m) {
         // No record arm is numbered 10, so 52 00 is an unknown field and no arm is selected.
         EXPECT_EQ(m.record_case(), ss::StorageRecord::RECORD_NOT_SET);
         EXPECT_EQ(UnknownCount(m), 1);
       })},

      // Oneofs.
      {"the oneof arm read last wins", &ss::Content::default_instance(), "0a 00 12 00", "12 00",
       On<ss::Content>([](const auto& m) {
         // "0a 00" selects arm 1 and "12 00" then selects arm 2, which clears arm 1, so only 12 00
         // is written back.
         EXPECT_EQ(m.content_case(), ss::Content::kSyncMessage);
         EXPECT_FALSE(m.has_datamessage());
       })},
      {"the sync arm read last wins", &ss::SyncMessage::default_instance(), "0a 00 12 00", "12 00",
       On<ss::SyncMessage>([](const auto& m) { EXPECT_EQ(m.content_case(), ss::SyncMessage::kContacts); })},
      {"scalar arms: the last one wins", &ss::AddressableMessage::default_instance(), "0a 01 61 12 01 62",
       "12 01 62", On<ss::AddressableMessage>([](const auto& m) {
         EXPECT_EQ(m.author_case(), ss::AddressableMessage::kAuthorE164);
         EXPECT_EQ(m.authore164(), "b");
       })},
      {"fixed64 identifier then text key: the key wins", &ss::AttachmentPointer::default_instance(),
       "09 2a 00 00 00 00 00 00 00 7a 01 6b", "7a 01 6b", On<ss::AttachmentPointer>([](const auto& m) {
         // 0x7a is field 15, the cdnKey arm; read after the fixed64 cdnId, it replaces it, so
         // cdnid reads 0. In the next case, the bytes 2a 01 00 … read little-endian give 0x12a.
         EXPECT_EQ(m.attachment_identifier_case(), ss::AttachmentPointer::kCdnKey);
         EXPECT_EQ(m.cdnid(), 0u);
       })},
      {"fixed64 identifier is eight little-endian bytes", &ss::AttachmentPointer::default_instance(),
       "09 2a 01 00 00 00 00 00 00", "09 2a 01 00 00 00 00 00 00",
       On<ss::AttachmentPointer>([](const auto& m) { EXPECT_EQ(m.cdnid(), 0x12aull); })},
      {"oneof enum arm holding its zero value is set", &ss::SyncMessage_AttachmentBackfillResponse::default_instance(),
       "20 00", "20 00", On<ss::SyncMessage_AttachmentBackfillResponse>([](const auto& m) {
         // A oneof arm holding zero is still selected, so 20 00 is written back where a plain
         // proto3 zero would vanish.
         EXPECT_EQ(m.data_case(), ss::SyncMessage_AttachmentBackfillResponse::kError);
         EXPECT_EQ(m.error(), ss::SyncMessage_AttachmentBackfillResponse_Error_MESSAGE_NOT_FOUND);
       })},
      {"oneof arm of an empty message is set", &ss::SyncMessage::default_instance(), "d2 01 00", "d2 01 00",
       On<ss::SyncMessage>([](const auto& m) { EXPECT_TRUE(m.has_usernamechange()); })},
      {"proto3 oneof arm of an empty message is set",
       &org::signal::chat::account::LookupUsernameHashResponse::default_instance(), "12 00", "12 00",
       On<org::signal::chat::account::LookupUsernameHashResponse>([](const auto& m) {
         // 12 00 is field 2 with an empty body, which is enough to select that arm.
         EXPECT_TRUE(m.has_not_found());
         EXPECT_FALSE(m.has_service_identifier());
       })},
      {"proto3 oneof arm holding zero is set", &signalgroups::GroupAttributeBlob::default_instance(), "18 00",
       "18 00", On<signalgroups::GroupAttributeBlob>([](const auto& m) {
         // 18 00 is field 3 holding 0; the arm is set, as in the proto2 case above.
         EXPECT_EQ(m.content_case(), signalgroups::GroupAttributeBlob::kDisappearingMessagesDuration);
       })},

      // Repeated singular fields.
      {"a scalar met twice keeps the last value", &ss::WebSocketResponseMessage::default_instance(), "10 01 10 02",
       "10 02", On<ss::WebSocketResponseMessage>([](const auto& m) { EXPECT_EQ(m.status(), 2u); })},
      {"a message met twice merges", &ss::DataMessage::default_instance(), "82 01 03 0a 01 41 82 01 02 28 05",
       "82 01 05 0a 01 41 28 05", On<ss::DataMessage>([](const auto& m) {
         // The scalar case above keeps the later status, 2. Here the two field-16 values, one
         // holding emoji "A" (0a 01 41) and one holding field 5 = 5 (28 05), merge into a single
         // five-byte reaction.
         EXPECT_EQ(m.reaction().emoji(), "A");
         EXPECT_EQ(m.reaction().targetsenttimestamp(), 5u);
       })},

      // Lists.
      {"proto2 list is written one key per element, packed input accepted", &ss::ReceiptMessage::default_instance(),
       "12 02 01 02 10 03", "10 01 10 02 10 03", On<ss::ReceiptMessage>([](const auto& m) {
         // 12 02 01 02 is field 2 packed as [1, 2], and 10 03 adds 3 unpacked. Both forms append
         // to the same list, which is written back one key per element.
         ASSERT_EQ(m.timestamp_size(), 3);
         EXPECT_EQ(m.timestamp(2), 3u);
       })},
      {"proto2 float list stays unpacked", &ss::TextAttachment_Gradient::default_instance(),
       "2a 08 00 00 80 3f 00 00 00 40", "2d 00 00 80 3f 2d 00 00 00 40",
       On<ss::TextAttachment_Gradient>([](const auto& m) {
         // 2a 08 carries two little-endian floats, 1.0 and 2.0, packed under field 5; they are
         // written back as separate fixed32 entries under key 2d.
         ASSERT_EQ(m.positions_size(), 2);
         EXPECT_EQ(m.positions(1), 2.0f);
       })},
      {"proto3 list is written packed, unpacked input accepted", &ss::NotificationProfile::default_instance(),
       "60 01 60 09", "62 02 01 09", On<ss::NotificationProfile>([](const auto& m) {
         // 60 is field 12 as a varint, read twice; it is written back packed as 62 with two bytes,
         // 01 09.
         ASSERT_EQ(m.scheduledaysenabled_size(), 2);
         EXPECT_EQ(static_cast<int>(m.scheduledaysenabled(1)), 9);
       })},
      {"proto3 list of bytes keeps empty elements", &ss::ReadOperation::default_instance(), "0a 00 0a 01 01",
       "0a 00 0a 01 01", On<ss::ReadOperation>([](const auto& m) { EXPECT_EQ(m.readkey_size(), 2); })},
  };
  // In the last case, the first readKey element is empty and is still kept as an element.
  return cases;
}

// Each case is decoded, checked, and re-serialized against `reencoded`; hex is compared so
// failures print readably. Then the written bytes must decode and serialize to the same bytes
// again.
TEST(Wire, RoundTripsKeepWhatArrived) {
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    // New() makes a fresh message of the prototype's concrete type, which the static_cast in On
    // relies on.
    std::unique_ptr<gpb::Message> m(c.prototype->New());
    // Decode returns an error object that tests false on success.
    ASSERT_FALSE(signalpb::Decode(*m, FromHex(c.wire))) << "decode failed";
    c.check(*m);
    EXPECT_EQ(ToHex(m->SerializeAsString()), ToHex(FromHex(c.reencoded)));

    // What the message writes decodes to the same message.
    std::unique_ptr<gpb::Message> again(c.prototype->New());
    ASSERT_FALSE(signalpb::Decode(*again, m->SerializeAsString()));
    EXPECT_EQ(again->SerializeAsString(), m->SerializeAsString());
  }
}

// A truncated or mis-typed fixture that Decode must reject with an error whose message contains
// "proto: ".
struct Malformed {
  const char* name;
  const gpb::Message* prototype;
  const char* wire;
};

TEST(Wire, MalformedInputFails) {
  // Examples: 0a 05 promises five bytes but two follow; 20 ff ends on a set continuation bit; 0e
  // has wire type 6 and 0c an unopened group end. 08 01 sends field 1, a declared string, as a
  // varint. 38 01 is a valid token_ack, and the following 1d sends field 3, a bytes field, as
  // fixed32.
  const std::vector<Malformed> cases = {
      {"length past the end", &ss::WebSocketRequestMessage::default_instance(), "0a 05 47 45"},
      {"ends inside a length-delimited value", &ss::Envelope::default_instance(), "42 03 01"},
      {"ends inside a varint", &ss::WebSocketRequestMessage::default_instance(), "20 ff"},
      {"ends inside a fixed64", &ss::AttachmentPointer::default_instance(), "09 01 02 03"},
      {"field number zero", &ss::WebSocketRequestMessage::default_instance(), "00 01"},
      {"invalid wire type", &ss::WebSocketRequestMessage::default_instance(), "0e"},
      {"end of group without a start", &ss::WebSocketRequestMessage::default_instance(), "0c"},
      {"declared text field as a varint", &ss::WebSocketRequestMessage::default_instance(), "08 01"},
      {"declared message field as a varint", &ss::Content::default_instance(), "08 01"},
      {"wrong wire type deep inside", &ss::Content::default_instance(), "0a 02 08 01"},
      {"wrong wire type in a list element", &ss::StorageItems::default_instance(), "0a 02 08 01"},
      {"wrong wire type of a proto3 field", &org::signal::cdsi::ClientRequest::default_instance(), "38 01 1d 00 00 00 00"},
      {"bad nested length", &ss::Content::default_instance(), "0a 02 0a 05"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<gpb::Message> m(c.prototype->New());
    brimsel::Error err = signalpb::Decode(*m, FromHex(c.wire));
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find("proto: "), std::string::npos) << err.message();
  }
}

// The second Decode does not merge: the verb and the unknown field from the first are gone, and
// only path "/" (12 01 2f) remains.
TEST(Wire, DecodeReplacesTheWholeContent) {
  ss::WebSocketRequestMessage m;
  ASSERT_FALSE(signalpb::Decode(m, FromHex("0a 03 47 45 54 4a 01 78")));
  ASSERT_FALSE(signalpb::Decode(m, FromHex("12 01 2f")));
  EXPECT_FALSE(m.has_verb());
  EXPECT_EQ(m.path(), "/");
  EXPECT_EQ(UnknownCount(m), 0);
}

// The copy constructor carries the unknown field b8 06 01, and clearing the original leaves the
// copy's bytes untouched.
TEST(Wire, DeepCopyKeepsUnknownFields) {
  ss::DataMessage original;
  ASSERT_FALSE(signalpb::Decode(original, FromHex("0a 02 68 69 b8 06 01")));
  ss::DataMessage copy(original);
  original.Clear();
  EXPECT_EQ(ToHex(copy.SerializeAsString()), "0a 02 68 69 b8 06 01");
  EXPECT_EQ(original.SerializeAsString(), "");
}

TEST(Wire, AbsentFieldsReadAsDefaults) {
  ss::Envelope envelope;
  // Absent urgent reads true but is not written; once set, either value is written as field 14.
  EXPECT_TRUE(envelope.urgent());
  EXPECT_FALSE(envelope.has_urgent());
  EXPECT_EQ(envelope.type(), ss::Envelope_Type_UNKNOWN);
  EXPECT_EQ(envelope.SerializeAsString(), "");
  envelope.set_urgent(false);
  EXPECT_EQ(ToHex(envelope.SerializeAsString()), "70 00");
  envelope.set_urgent(true);
  EXPECT_EQ(ToHex(envelope.SerializeAsString()), "70 01");

  ss::SyncMessage_Sent sent;
  EXPECT_FALSE(sent.isrecipientupdate());
  EXPECT_EQ(sent.SerializeAsString(), "");
  ss::SyncMessage_Contacts contacts;
  EXPECT_FALSE(contacts.complete());
  EXPECT_EQ(contacts.SerializeAsString(), "");

  // Enums whose first value is HOME (1) read as HOME when absent.
  EXPECT_EQ(ss::DataMessage_Contact_Phone().type(), ss::DataMessage_Contact_Phone_Type_HOME);
  EXPECT_EQ(ss::DataMessage_Contact_Email().type(), ss::DataMessage_Contact_Email_Type_HOME);
  EXPECT_EQ(ss::DataMessage_Contact_PostalAddress().type(), ss::DataMessage_Contact_PostalAddress_Type_HOME);
  EXPECT_EQ(ss::DataMessage_Contact_Phone().SerializeAsString(), "");
  ss::DataMessage_Contact_Phone phone;
  ASSERT_FALSE(signalpb::Decode(phone, FromHex("10 00")));
  EXPECT_EQ(phone.type(), 0);  // present zero is not HOME
  EXPECT_EQ(ToHex(phone.SerializeAsString()), "10 00");

  // These enum and numeric fields read the listed values when absent.
  EXPECT_EQ(ss::CallMessage_Hangup().type(), ss::CallMessage_Hangup_Type_HANGUP_NORMAL);
  EXPECT_EQ(ss::TypingMessage().action(), ss::TypingMessage_Action_STARTED);
  EXPECT_EQ(ss::ReceiptMessage().type(), ss::ReceiptMessage_Type_DELIVERY);
  EXPECT_EQ(ss::GroupContextV2().revision(), 0u);

  // Reading through absent messages yields what absent fields yield.
  ss::WebSocketMessage frame;
  // Reading an absent submessage gives its default values without making it present, so
  // has_response stays false.
  EXPECT_FALSE(frame.has_response());
  EXPECT_EQ(frame.response().id(), 0u);
  EXPECT_EQ(frame.type(), ss::WebSocketMessage_Type_UNKNOWN);
  EXPECT_FALSE(frame.response().has_status());
  ss::Content content;
  EXPECT_EQ(content.datamessage().groupv2().masterkey(), "");
}

TEST(Wire, EncodersWriteWhatTheReadersExpect) {
  // A creation-request member carries only its presentation and role.
  signalgroups::Member member;
  member.set_presentation("p");
  member.set_role(signalgroups::Member_Role_ADMINISTRATOR);
  // 10 02 is role 2 (ADMINISTRATOR) and 22 01 70 is field 4, the presentation "p"; no other field
  // is written.
  EXPECT_EQ(ToHex(member.SerializeAsString()), "10 02 22 01 70");

  // Two phone numbers make 16 bytes, most significant byte first.
  auto big_endian = [](uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
    return out;
  };
  org::signal::cdsi::ClientRequest request;
  // Each value becomes eight bytes, most significant first: 14155550100 is 0x34bbc8d94, so 00 00
  // 00 03 4b bc 8d 94. The two values are concatenated into one 16-byte field 3 (1a 10).
  request.set_new_e164s(big_endian(14155550100ull) + big_endian(33612345678ull));
  EXPECT_EQ(ToHex(request.SerializeAsString()),
            "1a 10 00 00 00 03 4b bc 8d 94 00 00 00 07 d3 73 b1 4e");
  org::signal::cdsi::ClientRequest ack;
  ack.set_token_ack(true);
  // token_ack is field 7 as a varint, the same key the malformed ClientRequest case starts with.
  EXPECT_EQ(ToHex(ack.SerializeAsString()), "38 01");

  // A blob holds at most one attribute; with none it is empty.
  signalgroups::GroupAttributeBlob blob;
  EXPECT_EQ(blob.SerializeAsString(), "");
  blob.set_title("t");
  blob.set_avatar("a");
  // Setting avatar after title replaces the arm, so only field 2, "a", is written.
  EXPECT_EQ(blob.content_case(), signalgroups::GroupAttributeBlob::kAvatar);
  EXPECT_EQ(ToHex(blob.SerializeAsString()), "12 01 61");

  // Setting one arm of a oneof clears the other.
  ss::Content content;
  content.mutable_datamessage()->set_timestamp(1);
  content.mutable_typingmessage();
  EXPECT_FALSE(content.has_datamessage());
  // Selecting typingMessage drops the data message already built; only field 6 with an empty body
  // remains.
  EXPECT_EQ(ToHex(content.SerializeAsString()), "32 00");

  // Known fields go out in ascending number whatever the declaration order.
  ss::WebSocketRequestMessage req;
  req.set_id(1);
  req.add_headers("content-type:application/json");
  req.set_verb("PUT");
  // The first five bytes are field 1, "PUT", so the verb is written first even though it was set
  // last.
  EXPECT_EQ(ToHex(req.SerializeAsString()).substr(0, 15), "0a 03 50 55 54 ");
  ss::WebSocketRequestMessage back;
  ASSERT_FALSE(signalpb::Decode(back, req.SerializeAsString()));
  EXPECT_EQ(back.id(), 1u);
  EXPECT_EQ(back.headers(0), "content-type:application/json");
}

}  // namespace
