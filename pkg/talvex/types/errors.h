// Errors of the client that its callers tell apart.
#pragma once

#include <string>

#include "base/error.h"
#include "talvex/web/errors.h"

namespace talvex::types {

// A send to someone no longer registered fails with this, possibly wrapped.
inline const brimsel::Sentinel ErrUserUnregistered{"user is unregistered"};
// The service refused a send for the rate of sends (413, 428, 429).
inline const brimsel::Sentinel ErrRateLimited{"rate limited by server"};
// A sender-key distribution met a changed device list: the whole distribution is repeated.
inline const brimsel::Sentinel ErrDeviceListChanged{"device list changed while sending skdm"};
// The CDN no longer holds the attachment: the transport's own sentinel, so that is() finds it
// whichever layer reported it.
using talvex::web::ErrAttachmentNotFound;

// The service refused a device link; found with brimsel::as<DeviceLinkError>(err).
struct DeviceLinkError {
  int StatusCode = 0;  // the status of the service's answer, 0 when it carried none
  std::string Message;
};

// An error carrying a DeviceLinkError; its text is "non-200 status code (%d) from devices
// response: %s".
brimsel::Error NewDeviceLinkError(int statusCode, std::string message);

}  // namespace talvex::types
