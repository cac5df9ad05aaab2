/*
 * Calls the build's version marker, then returns the interface version the linked library reports.
 */
#include "sardeq/version.h"

#include "brimsel_native.h"

namespace sardeq {

const char* LinkedLibraryVersion() {
  signal_interface_version_0_106_1();
  return signal_interface_version();
}

}  // namespace sardeq
