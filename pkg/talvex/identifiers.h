// Small services of the client that several of its parts share: reading an account identifier or
// a UUID that a message may carry as text or as bytes, and the protocol library's log hook.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/log.h"
#include "talvex/types/ids.h"

namespace talvex {

// Both parsers' error when neither form is present; one value, recognised with is().
inline const brimsel::Sentinel ErrBothInputsEmpty{"both input variables are empty"};

// The text form when the text is not empty, else the binary form (16 bytes: an ACI; 17: a kind
// byte and the UUID). Every failure gives the empty ServiceID with the error.
brimsel::Result<types::ServiceID> ParseStringOrBinaryServiceID(std::string_view text,
                                                               const std::optional<brimsel::Bytes>& bytes);
// The UUID text when not empty, else exactly 16 bytes. Every failure gives the nil UUID.
brimsel::Result<types::UUID> ParseStringOrBinaryUUID(std::string_view text,
                                                     const std::optional<brimsel::Bytes>& bytes);

// Installs the protocol library's log hook over `log` at the library's level 3 (errors,
// warnings and information lines), once per process; later calls do nothing.
void SetLogger(const brimsel::Logger& log);

}  // namespace talvex
