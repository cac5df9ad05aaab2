// Texts of the bridge that are neither messages nor commands: error texts cleaned of secrets before
// they are shown or logged, and the RFC 3339 times of stored entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace brimsel::bridge {

// An error text made safe to show and log: user information of URLs and the given secret are
// taken out.
std::string scrubSecrets(std::string_view text, std::string_view secret = {});

// Times of the "contacts_sync" entry: RFC 3339 with up to nine fraction digits.
std::string formatRFC3339(WallTime t);
// None for text that is not RFC 3339 and for dates outside about 1843 to 2096.
std::optional<WallTime> parseRFC3339(std::string_view s);

}  // namespace brimsel::bridge
