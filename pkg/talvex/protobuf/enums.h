// Names of enum values for every enum of the schema files.
//
// Enum-typed fields of the proto2 files are declared as int32 (so that an undeclared number
// stays the field's value); their enum types are still declared and give the names:
//   signalpb::EnumText<signalservice::Envelope_Type>(envelope.type())
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace signalpb {

// The text name of a number: the name of the first value declared with it, or the
// number's decimal digits when the enum declares none ("7").
std::string EnumText(const google::protobuf::EnumDescriptor* e, int32_t number);

// Number-to-name lookup: the first name declared with the number; nothing when the enum
// declares no such number (the caller then uses the empty text).
std::optional<std::string_view> EnumNameOf(const google::protobuf::EnumDescriptor* e, int32_t number);

// Name-to-number lookup, aliases included; nothing for a name that the enum lacks.
std::optional<int32_t> EnumNumberOf(const google::protobuf::EnumDescriptor* e, std::string_view name);

// Decodes the JSON form of a proto2 enum value: the value's name in double quotes, or a
// number (any signed 32-bit number, declared or not). Nothing for anything else.
std::optional<int32_t> EnumFromJson(const google::protobuf::EnumDescriptor* e, std::string_view json);

template <class E>
const google::protobuf::EnumDescriptor* EnumDescriptorOf() {
  return google::protobuf::GetEnumDescriptor<E>();
}

template <class E>
std::string EnumText(int32_t number) {
  return EnumText(EnumDescriptorOf<E>(), number);
}

template <class E>
  requires std::is_enum_v<E>
std::string EnumText(E value) {
  return EnumText(EnumDescriptorOf<E>(), static_cast<int32_t>(value));
}

template <class E>
std::optional<std::string_view> EnumNameOf(int32_t number) {
  return EnumNameOf(EnumDescriptorOf<E>(), number);
}

template <class E>
std::optional<int32_t> EnumNumberOf(std::string_view name) {
  return EnumNumberOf(EnumDescriptorOf<E>(), name);
}

template <class E>
std::optional<int32_t> EnumFromJson(std::string_view json) {
  return EnumFromJson(EnumDescriptorOf<E>(), json);
}

}  // namespace signalpb
