// The linked device's own requests as parts of a Client: registering its capabilities once both
// websockets are up, the pre-key check loop of each run of the receive loops, and unlinking.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "talvex/client.h"

namespace talvex {

// Sets Hooks.RegisterCapabilities and Hooks.KeyCheckLoop of the client (before its loops start).
// The loop's log-out on a refused PNI upload goes through ClearKeysAndDisconnect and the
// client's event handler.
void InstallDeviceHooks(Client& client);

// The client's device requests on its authenticated websocket.
Error RegisterCapabilities(const Context& ctx, Client& client);
Error Unlink(const Context& ctx, Client& client);

}  // namespace talvex
