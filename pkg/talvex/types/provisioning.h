// What a device linking reports to its caller.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "talvex/store/device_data.h"

namespace talvex::types {

enum class ProvisioningState : int {
  Error = 0,            // the linking failed: see Err
  LinkURLReady = 1,     // ProvisioningURL is ready to be shown as a QR code
  DeviceDataReady = 2,  // the phone confirmed; ProvisioningData is stored
};

struct ProvisioningResponse {
  ProvisioningState State = ProvisioningState::Error;
  std::string ProvisioningURL;
  std::shared_ptr<const talvex::store::DeviceData> ProvisioningData;  // null: none
  brimsel::Error Err;
};

}  // namespace talvex::types
