/*
 * Converts a ServiceID between its text, binary, fixed-width and log forms and parses the text and
 * binary forms back. String, MarshalText, Value and Address all build on the text form, where only
 * a PNI carries a kind prefix. Bytes likewise drops the kind byte for an ACI, while FixedBytes
 * always writes it.
 */
#include "sardeq/serviceid.h"

#include <fmt/format.h>

#include "sardeq/address.h"

namespace sardeq {

std::string String(ServiceIDType t) {
  switch (t) {
    case ServiceIDType::ACI:
      return "ACI";
    case ServiceIDType::PNI:
      return "PNI";
  }
  // Reached only for a value outside the enum, such as one cast from a stray byte.
  return fmt::format("ServiceIDType({})", static_cast<unsigned>(t));
}

ServiceID NewACIServiceID(const UUID& uuid) { return ServiceID{ServiceIDType::ACI, uuid}; }
ServiceID NewPNIServiceID(const UUID& uuid) { return ServiceID{ServiceIDType::PNI, uuid}; }

std::string ServiceID::String() const {
  if (Type == ServiceIDType::ACI) return UUID.String();
  return sardeq::String(Type) + ":" + UUID.String();
}

brimsel::Bytes ServiceID::MarshalText() const { return brimsel::toBytes(String()); }

brimsel::Error ServiceID::UnmarshalText(brimsel::ByteView text) {
  auto r = ServiceIDFromString(brimsel::toString(text));
  if (!r) {
    *this = ServiceID{};
    return r.error();
  }
  *this = *r;
  return {};
}

brimsel::Bytes ServiceID::Bytes() const {
  brimsel::Bytes b;
  b.reserve(17);
  if (Type != ServiceIDType::ACI) b.push_back(static_cast<uint8_t>(Type));
  b.insert(b.end(), UUID.bytes.begin(), UUID.bytes.end());
  return b;
}

fixedArray17 ServiceID::FixedBytes() const {
  fixedArray17 f{};
  // The kind byte is written even for an ACI, as 0, so the UUID always starts at index 1.
  f[0] = static_cast<uint8_t>(Type);
  std::copy(UUID.bytes.begin(), UUID.bytes.end(), f.begin() + 1);
  return f;
}

std::pair<UUID, UUID> ServiceID::ToACIAndPNI() const {
  if (Type == ServiceIDType::ACI) return {UUID, sardeq::UUID{}};
  return {sardeq::UUID{}, UUID};
}

brimsel::Result<sardeq::Address> ServiceID::Address(uint64_t deviceID) const {
  if (IsEmpty()) return std::unexpected(brimsel::Error::make("cannot create address from empty ServiceID"));
  // The cast keeps the low 32 bits: a deviceID of 4294967297 becomes device 1.
  return newAddress(String(), static_cast<uint32_t>(deviceID));
}

void ServiceID::MarshalLog(brimsel::LogEntry& entry) const {
  entry.kv("type", sardeq::String(Type)).kv("uuid", UUID.String());
}

std::string ServiceID::DebugString() const {
  return fmt::format("sardeq.ServiceID{{Type: {} ({}), UUID: {}}}", sardeq::String(Type),
                     static_cast<unsigned>(Type), UUID.String());
}

brimsel::Result<ServiceID> ServiceIDFromString(std::string_view text) {
  // The length check comes first, so the four prefix characters read below are always in range.
  if (text.size() < 36) return std::unexpected(brimsel::Error::make(fmt::format("invalid UUID string: {}", text)));
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  // upper makes the prefix match in any letter case, so "pni:" also gives a PNI; the parser gets
  // only the text after the colon.
  if (upper(text[0]) == 'P' && upper(text[1]) == 'N' && upper(text[2]) == 'I' && text[3] == ':') {
    auto u = UUID::Parse(text.substr(4));
    if (!u) return std::unexpected(u.error());
    return NewPNIServiceID(*u);
  }
  auto u = UUID::Parse(text);
  if (!u) return std::unexpected(u.error());
  return NewACIServiceID(*u);
}

brimsel::Result<ServiceID> ServiceIDFromBytes(brimsel::ByteView b) {
  if (b.size() == 16) return NewACIServiceID(*UUID::FromBytes(b));
  if (b.size() == 17) {
    if (b[0] != static_cast<uint8_t>(ServiceIDType::ACI) && b[0] != static_cast<uint8_t>(ServiceIDType::PNI))
      return std::unexpected(brimsel::Error::make(fmt::format("invalid ServiceID kind: {}", b[0])));
    return ServiceID{static_cast<ServiceIDType>(b[0]), *UUID::FromBytes(b.subspan(1))};
  }
  return std::unexpected(
      brimsel::Error::make(fmt::format("invalid ServiceID byte length: {} (expected {} or {})", b.size(), 16, 17)));
}

}  // namespace sardeq
