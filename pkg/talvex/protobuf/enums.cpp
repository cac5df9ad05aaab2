/*
 * Looks up protobuf enum names and numbers through an EnumDescriptor and decodes the JSON form of
 * an enum value. EnumText builds on EnumNameOf and falls back to the decimal digits. EnumNumberOf
 * searches by name, and EnumFromJson accepts either a quoted name or an integer. A null descriptor
 * finds nothing.
 */
#include "talvex/protobuf/enums.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace signalpb {

std::string EnumText(const google::protobuf::EnumDescriptor* e, int32_t number) {
  if (auto name = EnumNameOf(e, number)) return std::string(*name);
  return std::to_string(number);
}

std::optional<std::string_view> EnumNameOf(const google::protobuf::EnumDescriptor* e, int32_t number) {
  // The descriptor's table holds, for a number shared by aliases, the first declared name.
  const google::protobuf::EnumValueDescriptor* v = e != nullptr ? e->FindValueByNumber(number) : nullptr;
  if (v == nullptr) return std::nullopt;
  return std::string_view(v->name());
}

std::optional<int32_t> EnumNumberOf(const google::protobuf::EnumDescriptor* e, std::string_view name) {
  const google::protobuf::EnumValueDescriptor* v = e != nullptr ? e->FindValueByName(std::string(name)) : nullptr;
  if (v == nullptr) return std::nullopt;
  return v->number();
}

std::optional<int32_t> EnumFromJson(const google::protobuf::EnumDescriptor* e, std::string_view json) {
  // With exceptions off, malformed JSON yields a discarded value. A discarded value matches none
  // of the checks below, so the result is empty.
  nlohmann::json value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_string()) return EnumNumberOf(e, value.get_ref<const std::string&>());
  // nlohmann stores a non-negative integer as unsigned, so it lands here. For example, 2147483648
  // is above the int32 maximum and yields nothing. A value like 1.5 is a float and falls through
  // to the empty result.
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(n);
  }
  // Only negative integers reach this branch, and anything below -2147483648 is refused. No number
  // is checked against the enum's declared values, so 99 is returned even when undeclared.
  if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(n);
  }
  return std::nullopt;
}

}  // namespace signalpb
