/*
 * Reads an identifier that a message may carry as text or as bytes, trying the text first, and
 * installs the protocol library's logger. Text that is present but malformed fails; the bytes are
 * then not tried.
 */
#include "talvex/identifiers.h"

#include "sardeq/logging.h"

namespace talvex {

using brimsel::Result;

Result<types::ServiceID> ParseStringOrBinaryServiceID(std::string_view text,
                                                      const std::optional<brimsel::Bytes>& bytes) {
  if (!text.empty()) return sardeq::ServiceIDFromString(text);
  if (bytes) return sardeq::ServiceIDFromBytes(*bytes);
  return std::unexpected(brimsel::Error(ErrBothInputsEmpty));
}

Result<types::UUID> ParseStringOrBinaryUUID(std::string_view text, const std::optional<brimsel::Bytes>& bytes) {
  if (!text.empty()) return types::UUID::Parse(text);
  if (!bytes) return std::unexpected(brimsel::Error(ErrBothInputsEmpty));
  // The length is checked here, so a wrong size fails with its own message before FromBytes sees
  // it.
  if (bytes->size() != 16) return std::unexpected(brimsel::newError("invalid UUID length {} (expected 16)", bytes->size()));
  return types::UUID::FromBytes(*bytes);
}

void SetLogger(const brimsel::Logger& log) {
  (void)sardeq::InitLogger(sardeq::LogLevel::Info, sardeq::NewStructuredLogger(log));
}

}  // namespace talvex
