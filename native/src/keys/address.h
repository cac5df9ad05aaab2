// Protocol address: a name (UTF-8 text; in this system a service identifier's text) and a device id.
#pragma once

#include <string>

#include "crypto/bytes.h"

namespace brimsel::native {

inline constexpr uint8_t kAddressFormat = 0x01;

class ProtocolAddress {
 public:
  // InvalidUtf8String when the name is not valid UTF-8 or holds a zero byte.
  ProtocolAddress(std::string name, uint32_t device_id);

  const std::string& name() const { return name_; }
  uint32_t device_id() const { return device_id_; }

  // 0x01 || device id (4 bytes, big-endian) || name bytes.
  Bytes serialize() const;
  static ProtocolAddress deserialize(ByteView data);

  bool operator==(const ProtocolAddress&) const = default;
  auto operator<=>(const ProtocolAddress&) const = default;

 private:
  std::string name_;
  uint32_t device_id_;
};

}  // namespace brimsel::native
