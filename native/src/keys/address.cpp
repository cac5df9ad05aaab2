/*
 * Constructs, encodes and decodes protocol addresses, and holds every name to valid UTF-8 with no
 * zero byte. serialize writes a format byte, the device id high byte first, then the raw name.
 * deserialize reverses this and fails with InvalidSerialization on a short record, a wrong format
 * byte or a bad name.
 */
#include "keys/address.h"

#include "runtime/error.h"
#include "runtime/utf8.h"

namespace brimsel::native {

ProtocolAddress::ProtocolAddress(std::string name, uint32_t device_id)
    : name_(std::move(name)), device_id_(device_id) {
  if (!valid_utf8(name_) || name_.find('\0') != std::string::npos)
    fail(SignalErrorCodeInvalidUtf8String, "address name is not valid UTF-8 text");
}

Bytes ProtocolAddress::serialize() const {
  Bytes b;
  b.reserve(5 + name_.size());
  b.push_back(kAddressFormat);
  // Shifts of 24, 16, 8 and 0 write the high byte first: device 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(device_id_ >> shift));
  b.insert(b.end(), name_.begin(), name_.end());
  return b;
}

ProtocolAddress ProtocolAddress::deserialize(ByteView data) {
  if (data.size() < 5 || data[0] != kAddressFormat)
    fail(SignalErrorCodeInvalidSerialization, "not a protocol address record");
  const uint32_t device = (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4];
  std::string name(reinterpret_cast<const char*>(data.data() + 5), data.size() - 5);
  if (!valid_utf8(name) || name.find('\0') != std::string::npos)
    fail(SignalErrorCodeInvalidSerialization, "protocol address record with a name that is not UTF-8 text");
  return ProtocolAddress(std::move(name), device);
}

}  // namespace brimsel::native
