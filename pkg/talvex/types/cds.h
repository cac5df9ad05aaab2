// Contact discovery: who is on Signal among phone numbers.
#pragma once

#include <cstdint>
#include <map>

#include "talvex/types/ids.h"

namespace talvex::types {

struct CDSResponseEntry {
  UUID ACI;  // nil when not known
  UUID PNI;  // nil when not known
};

// By phone number (E.164 digits as an integer); numbers not on Signal are absent or empty.
using ContactDiscoveryResponse = std::map<uint64_t, CDSResponseEntry>;

}  // namespace talvex::types
