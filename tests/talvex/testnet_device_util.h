// The client's store of a device linked on the test network.
#pragma once

#include "base/context.h"
#include "talvex/store/container.h"
#include "test_peer.h"

namespace clienttest {

// Stores the device as linking stores it: the account's identities, the device's number, password and
// registration ids (not its pre-keys). Fails the test on an error.
void storeLinkedDevice(const brimsel::Context& ctx, talvex::store::Container& container,
                       const brimsel::testnet::LinkedDevice& linked);

}  // namespace clienttest
