/*
 * For ACI u and device id 2 the user is "u.2".
 */
#include "talvex/store/device_data.h"

#include <fmt/format.h>

namespace talvex::store {

std::pair<std::string, std::string> DeviceData::BasicAuthCreds() const {
  return {fmt::format("{}.{}", ACI.String(), DeviceID), Password};
}

}  // namespace talvex::store
