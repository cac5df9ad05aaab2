// Address: the library's protocol address of one device of an account, named by the text form of a
// ServiceID.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"
#include "sardeq/serviceid.h"

namespace sardeq {

class Address : public Handle<SignalProtocolAddress, signal_address_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<Address> Clone() const;
  // The library's copy of the name.
  brimsel::Result<std::string> Name() const;
  // Name, then ServiceIDFromString; an error of either step comes back unchanged.
  brimsel::Result<ServiceID> NameServiceID() const;
  brimsel::Result<uint32_t> DeviceID() const;
};

// A new address; a name that is not valid UTF-8 text is the library's error.
brimsel::Result<Address> newAddress(std::string_view name, uint32_t deviceID);
// Owns a pointer that the library handed over.
inline Address wrapAddress(SignalProtocolAddress* p) { return Address(p); }

}  // namespace sardeq
