/*
 * Wraps the library's protocol-address calls: each hands a slot to the library, turns a non-null
 * native error into an unexpected result, and otherwise returns the filled value, with new and
 * cloned native addresses owned by an Address. Text crosses in both directions as zero-terminated
 * strings, copied in by StringToCString and copied out and freed by CopyCStringToString.
 */
#include "sardeq/address.h"

#include "sardeq/buffer.h"

namespace sardeq {

brimsel::Result<Address> newAddress(std::string_view name, uint32_t deviceID) {
  // The library takes a zero-terminated text: a zero byte would silently cut the name.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(brimsel::Error::make("address name holds a zero byte"));
  const CString cname = StringToCString(name);
  SignalProtocolAddress* out = nullptr;
  if (auto err = wrapError(signal_address_new(&out, cname.get(), deviceID))) return std::unexpected(err);
  // The Address owns the native pointer from here on.
  return Address(out);
}

brimsel::Result<Address> Address::Clone() const {
  SignalProtocolAddress* out = nullptr;
  if (auto err = wrapError(signal_address_clone(&out, ptr()))) return std::unexpected(err);
  return Address(out);
}

brimsel::Result<std::string> Address::Name() const {
  const char* out = nullptr;
  if (auto err = wrapError(signal_address_get_name(&out, ptr()))) return std::unexpected(err);
  // The library's text is copied into a std::string and then given back to the library.
  return CopyCStringToString(out);
}

brimsel::Result<ServiceID> Address::NameServiceID() const {
  auto name = Name();
  if (!name) return std::unexpected(name.error());
  return ServiceIDFromString(*name);
}

brimsel::Result<uint32_t> Address::DeviceID() const {
  uint32_t out = 0;
  if (auto err = wrapError(signal_address_get_device_id(&out, ptr()))) return std::unexpected(err);
  return out;
}

}  // namespace sardeq
