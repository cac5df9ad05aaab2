#include "talvex/types/errors.h"

namespace talvex::types {

brimsel::Error NewDeviceLinkError(int statusCode, std::string message) {
  std::string text = fmt::format("device link failed with status {}: {}", statusCode, message);
  return brimsel::Error::withPayload(std::move(text),
                                     DeviceLinkError{statusCode, std::move(message)});
}

}  // namespace talvex::types
