// Registration under full names, embedded descriptors, and the enum name tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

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

// The pool of descriptors built into the binary; every lookup in these tests searches it.
const gpb::DescriptorPool* Pool() { return gpb::DescriptorPool::generated_pool(); }

// Expects exactly ten schema paths, each resolvable in the pool, listed so that every import
// appears before the file that imports it. It also expects nested, enum and cross-package names to
// be findable under their dotted full names.
TEST(Schemas, RegisteredUnderTheirPathsAndFullNames) {
  signalpb::RegisterSchemas();
  signalpb::RegisterSchemas();  // a second registration does nothing

  ASSERT_EQ(signalpb::SchemaFiles().size(), 10u);
  for (std::string_view path : signalpb::SchemaFiles()) {
    SCOPED_TRACE(std::string(path));
    const gpb::FileDescriptor* file = Pool()->FindFileByName(std::string(path));
    ASSERT_NE(file, nullptr);
    // Imports come before their importers.
    for (int i = 0; i < file->dependency_count(); ++i) {
      bool seen = false;
      for (std::string_view earlier : signalpb::SchemaFiles()) {
        if (earlier == path) break;
        if (earlier == file->dependency(i)->name()) seen = true;
      }
      EXPECT_TRUE(seen) << file->dependency(i)->name();
    }
  }

  // Nested names include every enclosing message, for example Payment.Amount.MobileCoin inside
  // DataMessage.
  for (const char* name : {"signalservice.WebSocketMessage", "signalservice.Envelope", "signalservice.Content",
                           "signalservice.TextAttachment.Gradient", "signalservice.DataMessage.Payment.Amount.MobileCoin",
                           "signalservice.SyncMessage.AttachmentBackfillResponse.AttachmentDataList",
                           "signalservice.ProvisionMessage", "signalservice.DeviceName", "signalservice.AccountRecord",
                           "signal.Group", "signal.GroupAttributeBlob", "org.signal.cdsi.ClientResponse",
                           "org.signal.chat.common.ServiceIdentifier", "org.signal.chat.errors.NotFound",
                           "org.signal.chat.account.LookupUsernameHashResponse"}) {
    EXPECT_NE(Pool()->FindMessageTypeByName(name), nullptr) << name;
  }
  for (const char* name : {"signalservice.WebSocketMessage.Type", "signalservice.Envelope.Type",
                           "signalservice.ProvisioningVersion", "signalservice.OptionalBool", "signal.Member.Role",
                           "org.signal.chat.common.IdentityType"}) {
    EXPECT_NE(Pool()->FindEnumTypeByName(name), nullptr) << name;
  }
  EXPECT_EQ(signalgroups::Group::descriptor()->full_name(), "signal.Group");
  // The descriptor's file name is the path under signalpb/, the same form SchemaFiles uses.
  EXPECT_EQ(ss::Envelope::descriptor()->file()->name(), "signalpb/SignalService.proto");
}

// A gRPC method path is "/" + service full name + "/" + method name; the test rebuilds it from the
// descriptors rather than writing it by hand.
TEST(Schemas, UsernameLookupMethodPath) {
  signalpb::RegisterSchemas();
  const gpb::ServiceDescriptor* service = Pool()->FindServiceByName("org.signal.chat.account.AccountsAnonymous");
  ASSERT_NE(service, nullptr);
  const gpb::MethodDescriptor* method = service->FindMethodByName("LookupUsernameHash");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
            "/org.signal.chat.account.AccountsAnonymous/LookupUsernameHash");
  EXPECT_EQ(method->input_type()->full_name(), "org.signal.chat.account.LookupUsernameHashRequest");
  EXPECT_EQ(method->output_type()->full_name(), "org.signal.chat.account.LookupUsernameHashResponse");
}

// The descriptors keep details of the schema source: an explicit default, reserved numbers and
// names, oneof arm order, field declaration order, presence tracking and packing.
TEST(Schemas, DescriptorsKeepSchemaDetails) {
  const gpb::Descriptor* envelope = ss::Envelope::descriptor();
  const gpb::FieldDescriptor* urgent = envelope->FindFieldByName("urgent");
  ASSERT_NE(urgent, nullptr);
  EXPECT_TRUE(urgent->has_default_value());
  // urgent declares a default of true, so an Envelope without it reads true (see
  // AbsentFieldsReadAsDefaults in wire_test).
  EXPECT_TRUE(urgent->default_value_bool());
  EXPECT_EQ(envelope->FindFieldByName("sourceServiceId")->number(), 11);
  // These numbers belong to no field, yet the descriptor remembers them as reserved; the wire
  // tests expect them kept as unknown fields.
  for (int reserved : {2, 3, 6, 18}) EXPECT_TRUE(envelope->IsReservedNumber(reserved)) << reserved;
  EXPECT_TRUE(ss::Envelope_Type_descriptor()->IsReservedName("KEY_EXCHANGE"));
  EXPECT_TRUE(ss::Envelope_Type_descriptor()->IsReservedNumber(7));

  // Oneof arms in declaration order.
  const gpb::OneofDescriptor* content = ss::Content::descriptor()->FindOneofByName("content");
  ASSERT_NE(content, nullptr);
  // Nine arms, with dataMessage declared first and editMessage last.
  ASSERT_EQ(content->field_count(), 9);
  EXPECT_EQ(content->field(0)->name(), "dataMessage");
  EXPECT_EQ(content->field(8)->name(), "editMessage");

  // Declaration order of the fields, which differs from the order of their numbers.
  const gpb::Descriptor* data = ss::DataMessage::descriptor();
  // field(i) follows declaration order: the third declared field, groupV2, has number 15.
  EXPECT_EQ(data->field(2)->name(), "groupV2");
  EXPECT_EQ(data->field(2)->number(), 15);

  // backupTier tracks presence and readReceipts does not, which decides whether a zero value is
  // written back.
  EXPECT_EQ(ss::AccountRecord::descriptor()->FindFieldByName("backupTier")->has_presence(), true);
  EXPECT_EQ(ss::AccountRecord::descriptor()->FindFieldByName("readReceipts")->has_presence(), false);
  // These two flags match the wire tests: the NotificationProfile list is written packed, and the
  // ReceiptMessage timestamps are written one key per element.
  EXPECT_EQ(ss::NotificationProfile::descriptor()->FindFieldByName("scheduleDaysEnabled")->is_packed(), true);
  EXPECT_EQ(ss::ReceiptMessage::descriptor()->FindFieldByName("timestamp")->is_packed(), false);
}

// GZIP mode expects a gzip header. Next hands out chunks until the end or an error, and an error
// just ends the loop, so broken input yields truncated bytes that then fail to parse.
std::string Gunzip(std::string_view gz) {
  gpb::io::ArrayInputStream raw(gz.data(), static_cast<int>(gz.size()));
  gpb::io::GzipInputStream in(&raw, gpb::io::GzipInputStream::GZIP);
  std::string out;
  const void* data;
  int size;
  while (in.Next(&data, &size)) out.append(static_cast<const char*>(data), static_cast<size_t>(size));
  return out;
}

// For every schema path, CompressedDescriptor must give the gzip of the file's serialized
// FileDescriptorProto, identical to the pool's copy. Repeated calls must point at the same bytes,
// and an unknown path must give nullopt.
TEST(Schemas, CompressedDescriptorIsMadeOnceAndDecodes) {
  for (std::string_view path : signalpb::SchemaFiles()) {
    SCOPED_TRACE(std::string(path));
    std::optional<std::string_view> first = signalpb::CompressedDescriptor(path);
    ASSERT_TRUE(first.has_value());
    std::optional<std::string_view> second = signalpb::CompressedDescriptor(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->data(), second->data());  // shared, not remade

    gpb::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(Gunzip(*first)));
    EXPECT_EQ(proto.name(), path);
    gpb::FileDescriptorProto expected;
    Pool()->FindFileByName(std::string(path))->CopyTo(&expected);
    // Comparing serializations checks the whole descriptor, not just the name checked above.
    EXPECT_EQ(proto.SerializeAsString(), expected.SerializeAsString());
  }
  EXPECT_EQ(signalpb::CompressedDescriptor("signalpb/Nope.proto"), std::nullopt);
}

// EnumText gives the declared name, or else the number in decimal. EnumNameOf gives a name only
// for a declared number. Reserved, negative or out-of-range numbers are all undeclared.
TEST(EnumNames, NumberToText) {
  struct Case {
    const gpb::EnumDescriptor* e;
    int32_t number;
    const char* text;
    bool declared;
  };
  // ProvisioningVersion names number 1 twice, as TABLET_SUPPORT and CURRENT (see NameToNumber);
  // the number maps to TABLET_SUPPORT, the first.
  const std::vector<Case> cases = {
      {ss::Envelope_Type_descriptor(), 1, "DOUBLE_RATCHET", true},
      {ss::Envelope_Type_descriptor(), 8, "PLAINTEXT_CONTENT", true},
      {ss::Envelope_Type_descriptor(), 2, "2", false},  // reserved, never declared
      {ss::Envelope_Type_descriptor(), -3, "-3", false},
      {ss::WebSocketMessage_Type_descriptor(), 7, "7", false},
      {ss::ProvisioningVersion_descriptor(), 1, "TABLET_SUPPORT", true},  // first of two names
      {ss::DataMessage_ProtocolVersion_descriptor(), 8, "POLLS", true},
      {ss::DataMessage_Contact_Phone_Type_descriptor(), 1, "HOME", true},
      {ss::DataMessage_Contact_Phone_Type_descriptor(), 0, "0", false},
      {ss::SyncMessage_FetchLatest_Type_descriptor(), 2, "STORAGE_MANIFEST", true},
      {signalgroups::Member_Role_descriptor(), 2, "ADMINISTRATOR", true},
      {org::signal::chat::common::IdentityType_descriptor(), 2, "IDENTITY_TYPE_PNI", true},
      {ss::ManifestRecord_Identifier_Type_descriptor(), 10, "10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(signalpb::EnumText(c.e, c.number), c.text);
    std::optional<std::string_view> name = signalpb::EnumNameOf(c.e, c.number);
    EXPECT_EQ(name.has_value(), c.declared);
    if (c.declared) {
      EXPECT_EQ(*name, c.text);
    }
  }
  // The template and value overloads find the enum's descriptor from its type, so no descriptor is
  // passed.
  EXPECT_EQ(signalpb::EnumText<ss::Envelope_Type>(6), "UNIDENTIFIED_SENDER");
  EXPECT_EQ(signalpb::EnumText(ss::ReceiptMessage_Type_VIEWED), "VIEWED");
  EXPECT_EQ(signalpb::EnumText(signalgroups::AccessControl_AccessRequired_UNSATISFIABLE), "UNSATISFIABLE");
}

// Lookup is by exact name: both names of an alias map to its number, while a reserved name, a
// different letter case or an empty name give nullopt.
TEST(EnumNames, NameToNumber) {
  struct Case {
    const gpb::EnumDescriptor* e;
    const char* name;
    std::optional<int32_t> number;
  };
  const std::vector<Case> cases = {
      {ss::ProvisioningVersion_descriptor(), "TABLET_SUPPORT", 1},
      {ss::ProvisioningVersion_descriptor(), "CURRENT", 1},
      {ss::DataMessage_ProtocolVersion_descriptor(), "CURRENT", 8},
      {ss::DataMessage_ProtocolVersion_descriptor(), "REACTIONS", 4},
      {ss::Envelope_Type_descriptor(), "KEY_EXCHANGE", std::nullopt},  // reserved name
      {ss::Envelope_Type_descriptor(), "double_ratchet", std::nullopt},
      {ss::Envelope_Type_descriptor(), "", std::nullopt},
      {ss::AttachmentPointer_Flags_descriptor(), "GIF", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signalpb::EnumNumberOf(c.e, c.name), c.number);
  }
  EXPECT_EQ(signalpb::EnumNumberOf<ss::SyncMessage_Request_Type>("KEYS"), 5);
}

// EnumFromJson accepts a JSON string holding a declared name, with escapes decoded and surrounding
// whitespace allowed, or a JSON integer within int32, declared or not. Fractions, booleans, null,
// an unterminated string, empty text and arrays give nullopt.
TEST(EnumNames, FromJson) {
  struct Case {
    const char* json;
    std::optional<int32_t> number;
  };
  // 2147483647 is the largest int32, and one more is rejected; -2147483649 is one below the
  // smallest.
  const std::vector<Case> cases = {
      {"\"DOUBLE_RATCHET\"", 1},
      {" \"PREKEY_MESSAGE\" ", 3},
      {"\"\\u0044OUBLE_RATCHET\"", 1},  // escapes are JSON text
      {"6", 6},
      {"9", 9},  // a number the enum does not declare is kept
      {"-1", -1},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"\"NOPE\"", std::nullopt},
      {"1.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"\"DOUBLE_RATCHET", std::nullopt},
      {"", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(signalpb::EnumFromJson<ss::Envelope_Type>(c.json), c.number);
  }
}

}  // namespace
