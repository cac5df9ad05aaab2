// Service identifiers as the sealed-sender formats carry them. Addresses name a device by the text form
// of its account's service identifier: the bare UUID for an ACI, "PNI:" and the UUID for a PNI. The
// multi-recipient format writes it in its fixed binary form: a kind byte (0 ACI, 1 PNI) and the UUID.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace brimsel::native {

using ServiceIdBytes = Array<17>;

// The 36-character form with hyphens, hexadecimal digits in either case.
std::optional<Array<16>> parse_uuid(std::string_view text);
// Lower case, with hyphens.
std::string uuid_text(const Array<16>& uuid);

// The fixed form of an address name; none when the name is not a service identifier's text ("PNI:" is
// accepted in any letter case).
std::optional<ServiceIdBytes> parse_service_id(std::string_view text);
// The text form of a fixed form whose kind is 0 or 1.
std::string service_id_text(const ServiceIdBytes& id);

}  // namespace brimsel::native
