/*
 * Builds the device-link error. Its text carries the status and the message, and brimsel::as can
 * recover both from its payload.
 */
#include "talvex/types/errors.h"

namespace talvex::types {

brimsel::Error NewDeviceLinkError(int statusCode, std::string message) {
  std::string text = fmt::format("non-200 status code ({}) from devices response: {}", statusCode, message);
  return brimsel::Error::withPayload(std::move(text),
                                     DeviceLinkError{statusCode, std::move(message)});
}

}  // namespace talvex::types
