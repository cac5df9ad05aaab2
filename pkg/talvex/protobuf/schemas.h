// Registration of the Signal schema files, their embedded descriptors, and strict decoding.
//
// The generated messages are included by schema path from the generated directory that
// talvex_protobuf exports ("signalpb/SignalService.pb.h", "org/signal/chat/account.pb.h", ...).
// The C++ code of signalpb/Groups.proto (package signal) lives in the namespace
// signalgroups; every other file keeps its package as namespace (signalservice,
// org::signal::cdsi, org::signal::chat::{account,common,errors}).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"

namespace signalpb {

// The schema files by the path under which each is registered, imports before importers.
std::span<const std::string_view> SchemaFiles();

// Registers every schema file in the process-wide generated descriptor pool, each after
// the files it imports, with all its messages, nested messages, enums and services under
// their full names (signalservice.WebSocketMessage, signal.Group, ...). Called once at
// program start before any other component; later calls do nothing. Thread-safe.
void RegisterSchemas();

// The gzip-compressed serialized descriptor (a FileDescriptorProto) of one schema file,
// made on the first request and shared afterwards; nothing for a path that is not one of
// SchemaFiles(). The view stays valid for the life of the program.
std::optional<std::string_view> CompressedDescriptor(std::string_view path);

// Decodes bytes into msg, replacing its whole content (unknown fields included). Fails on
// malformed input: a truncated value, a bad key, a length past the end, or a declared
// field that arrives with a wire type that does not fit its type (which the runtime alone
// would keep among the unknown fields), at any depth. After a failure the content of msg
// is not to be used.
[[nodiscard]] brimsel::Error Decode(google::protobuf::Message& msg, std::string_view bytes);

}  // namespace signalpb
