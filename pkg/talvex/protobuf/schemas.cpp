/*
 * Ties the ten schema paths in kSchemaFiles to the generated descriptors of their files, which
 * FileOf reaches through one message type per file. RegisterSchemas checks once that every
 * descriptor is registered under its listed path. CompressedDescriptor serves each file's
 * FileDescriptorProto gzip-compressed, built lazily and cached per file. Decode wraps the protobuf
 * parse with a recursive walk that rejects declared fields found among unknown fields. The index i
 * links kSchemaFiles, FileOf and the cache slots, so all three must keep the same order.
 */
#include "talvex/protobuf/schemas.h"

#include <array>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include "cds2pb/cds2.pb.h"
#include "org/signal/chat/account.pb.h"
#include "org/signal/chat/common.pb.h"
#include "org/signal/chat/errors.pb.h"
#include "signalpb/DeviceName.pb.h"
#include "signalpb/Groups.pb.h"
#include "signalpb/Provisioning.pb.h"
#include "signalpb/SignalService.pb.h"
#include "signalpb/StorageService.pb.h"
#include "signalpb/WebSocketResources.pb.h"

namespace signalpb {
namespace {

namespace gpb = google::protobuf;

// Entry i must name the file whose descriptor FileOf(i) returns, because RegisterSchemas compares
// the two by position.
constexpr std::array<std::string_view, 10> kSchemaFiles = {
    "signalpb/WebSocketResources.proto",
    "signalpb/SignalService.proto",
    "signalpb/Provisioning.proto",
    "signalpb/DeviceName.proto",
    "signalpb/Groups.proto",
    "signalpb/StorageService.proto",
    "cds2pb/cds2.proto",
    "org/signal/chat/common.proto",
    "org/signal/chat/errors.proto",
    "org/signal/chat/account.proto",
};

// One descriptor per file, in the order of kSchemaFiles. Asking for a descriptor builds
// its file (after the files it imports) in the generated pool, and referring to it here
// keeps every generated object in the link even when nothing else uses it.
const gpb::FileDescriptor* FileOf(size_t i) {
  // The case numbers are positions in kSchemaFiles. An index without a case yields null, which
  // RegisterSchemas treats as a mismatch.
  switch (i) {
    case 0: return signalservice::WebSocketMessage::descriptor()->file();
    case 1: return signalservice::Envelope::descriptor()->file();
    case 2: return signalservice::ProvisionMessage::descriptor()->file();
    case 3: return signalservice::DeviceName::descriptor()->file();
    case 4: return signalgroups::Group::descriptor()->file();
    case 5: return signalservice::StorageRecord::descriptor()->file();
    case 6: return org::signal::cdsi::ClientRequest::descriptor()->file();
    case 7: return org::signal::chat::common::ServiceIdentifier::descriptor()->file();
    case 8: return org::signal::chat::errors::NotFound::descriptor()->file();
    case 9: return org::signal::chat::account::LookupUsernameHashRequest::descriptor()->file();
  }
  return nullptr;
}

// One slot per schema file. The flag guards a single build of the bytes, so concurrent first
// requests compress the file once and every later reader sees the finished string.
struct Compressed {
  std::once_flag once;
  std::string bytes;
};

std::array<Compressed, kSchemaFiles.size()>& CompressedCache() {
  // A function-local static, so it is built on first use and lives until program exit. This is
  // what keeps the views handed out by CompressedDescriptor valid.
  static std::array<Compressed, kSchemaFiles.size()> cache;
  return cache;
}

std::string GzippedDescriptor(const gpb::FileDescriptor* file) {
  gpb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  std::string out;
  {
    // The inner scope ends the gzip stream before out is returned, so out holds the complete
    // compressed data including the trailer written by Close.
    gpb::io::StringOutputStream sink(&out);
    gpb::io::GzipOutputStream::Options options;
    options.format = gpb::io::GzipOutputStream::GZIP;
    gpb::io::GzipOutputStream gz(&sink, options);
    bool ok = proto.SerializeToZeroCopyStream(&gz);
    // Close runs even when serialization already failed, so the stream is always finished. Either
    // failure then stops the process through GOOGLE_CHECK.
    ok = gz.Close() && ok;
    GOOGLE_CHECK(ok) << "cannot compress the descriptor of " << file->name();
  }
  return out;
}

// A declared field of m, or of any message set inside it, that sits among the unknown
// fields: the runtime puts a declared field there when its wire type is wrong.
const gpb::FieldDescriptor* MisfitField(const gpb::Message& m) {
  // Unknown fields at this level come first. If the descriptor declares one of their numbers, the
  // parser met that field with a wire type it could not accept. For example, a string field 2 sent
  // as a varint is stored as unknown field 2 and reported here.
  const gpb::Reflection* r = m.GetReflection();
  const gpb::Descriptor* d = m.GetDescriptor();
  const gpb::UnknownFieldSet& unknown = r->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (const gpb::FieldDescriptor* f = d->FindFieldByNumber(unknown.field(i).number())) return f;
  }
  std::vector<const gpb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  // Next the walk descends into every present message field, singular or repeated. ListFields
  // lists only set fields, so absent submessages are never visited, and the first misfit found at
  // any depth is returned.
  for (const gpb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != gpb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        if (const gpb::FieldDescriptor* bad = MisfitField(r->GetRepeatedMessage(m, f, i))) return bad;
      }
    } else if (const gpb::FieldDescriptor* bad = MisfitField(r->GetMessage(m, f))) {
      return bad;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> SchemaFiles() { return kSchemaFiles; }

void RegisterSchemas() {
  static std::once_flag once;
  // call_once makes concurrent callers wait for the single run and later callers skip it. Asking
  // FileOf for each descriptor forces its file into the generated pool, and a missing or misnamed
  // file aborts the process.
  std::call_once(once, [] {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    for (size_t i = 0; i < kSchemaFiles.size(); ++i) {
      const gpb::FileDescriptor* file = FileOf(i);
      GOOGLE_CHECK(file != nullptr && file->name() == kSchemaFiles[i])
          << "schema file " << kSchemaFiles[i] << " is not registered under its path";
    }
  });
}

std::optional<std::string_view> CompressedDescriptor(std::string_view path) {
  for (size_t i = 0; i < kSchemaFiles.size(); ++i) {
    if (kSchemaFiles[i] != path) continue;
    Compressed& c = CompressedCache()[i];
    // Only the first caller for this path runs the lambda. Other callers block until bytes is set
    // and then share the same string.
    std::call_once(c.once, [&c, i] { c.bytes = GzippedDescriptor(FileOf(i)); });
    return std::string_view(c.bytes);
  }
  return std::nullopt;
}

brimsel::Error Decode(gpb::Message& msg, std::string_view bytes) {
  // ParseFromArray takes an int length, so input longer than INT_MAX is refused before parsing.
  // Clear still empties msg so its old content does not linger.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    msg.Clear();
    return brimsel::newError("proto: {} bytes are too many to decode a {}", bytes.size(), msg.GetTypeName());
  }
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return brimsel::newError("proto: cannot parse invalid wire-format data of {}", msg.GetTypeName());
  }
  // A successful parse can still have moved a declared field into the unknown fields. This check
  // turns that case into an error naming the first such field.
  if (const gpb::FieldDescriptor* bad = MisfitField(msg)) {
    return brimsel::newError("proto: field {} ({}) arrived with a wire type that does not fit its type",
                             bad->full_name(), bad->number());
  }
  return {};
}

}  // namespace signalpb
