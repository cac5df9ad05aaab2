// The client store's entry point: the linked devices stored in talvex_device and the schema
// upgrade of the store's tables, which live in the bridge's database beside its own tables.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sql.h"
#include "talvex/store/device.h"
#include "talvex/store/device_data.h"

namespace talvex::store {

// Failures of the device operations.
inline const brimsel::Sentinel ErrDeviceACIUnknown{
    "device aci_uuid must be known before accessing database"};

class Container : public std::enable_shared_from_this<Container> {
 public:
  // Use NewStore.
  Container(brimsel::sql::DatabasePtr db, brimsel::Logger log);

  // Brings the store's tables up to the current schema version; tables it does not know (the
  // bridge's, prefix "brimsel_") are left alone.
  brimsel::Error Upgrade(const brimsel::Context& ctx);

  // Every stored device, in the table's order. A row that cannot be loaded ends the listing:
  // the devices loaded before it are returned together with its error.
  std::pair<std::vector<DevicePtr>, brimsel::Error> GetAllDevices(const brimsel::Context& ctx);
  // The device of that ACI (or PNI); null without an error when there is none.
  brimsel::Result<DevicePtr> DeviceByACI(const brimsel::Context& ctx, const UUID& aci);
  brimsel::Result<DevicePtr> DeviceByPNI(const brimsel::Context& ctx, const UUID& pni);
  // Inserts the device row, or replaces every other column of the row with that ACI.
  brimsel::Error PutDevice(const brimsel::Context& ctx, const DeviceData& data);
  // Deletes the device row; every row of the account in the store's other tables goes with it.
  brimsel::Error DeleteDevice(const brimsel::Context& ctx, const DeviceData& data);

  const brimsel::sql::DatabasePtr& db() const { return db_; }
  const brimsel::Logger& log() const { return log_; }

 private:
  brimsel::Result<DevicePtr> deviceBy(const brimsel::Context& ctx, std::string_view column,
                                      const UUID& id);

  brimsel::sql::DatabasePtr db_;
  brimsel::Logger log_;
};

// Builds the store over the shared database; the store logs through log. No database access yet.
std::shared_ptr<Container> NewStore(brimsel::sql::DatabasePtr db, brimsel::Logger log);

}  // namespace talvex::store
