// Errors of the transport that callers far from it tell apart; free of the transport's own
// dependencies so that any module can name them.
#pragma once

#include "base/error.h"

namespace talvex::web {

// The CDN no longer holds the attachment (HTTP 404, and 403 on CDN numbers below 2).
inline const brimsel::Sentinel ErrAttachmentNotFound{"attachment not found on server"};

}  // namespace talvex::web
