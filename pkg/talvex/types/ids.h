// The identifiers the client's records use: the protocol binding's UUIDs and service
// identifiers.
#pragma once

#include "sardeq/serviceid.h"
#include "sardeq/uuid.h"

namespace talvex::types {

using sardeq::NewACIServiceID;
using sardeq::NewPNIServiceID;
using sardeq::ServiceID;
using sardeq::ServiceIDFromString;
using sardeq::UUID;

}  // namespace talvex::types
