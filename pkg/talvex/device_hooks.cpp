/*
 * Installs the client's hooks as lambdas over a weak reference, so a hook that runs after the
 * client is destroyed does nothing or answers ErrCanceled. The key-check hook fills PreKeyUpkeep
 * options from the client and then runs the loop.
 */
#include "talvex/device_hooks.h"

#include "talvex/linking.h"
#include "talvex/prekeys.h"

namespace talvex {

Error RegisterCapabilities(const Context& ctx, Client& client) {
  // The PNI flag is true only once the store holds a non-nil PNI.
  return RegisterCapabilities(ctx, client.AuthedWS(), !client.Store->PNI.IsNil());
}

Error Unlink(const Context& ctx, Client& client) { return Unlink(ctx, client.AuthedWS(), client.Store->DeviceID); }

void InstallDeviceHooks(Client& client) {
  std::weak_ptr<Client> weak = client.weak_from_this();
  client.Hooks.RegisterCapabilities = [weak](const Context& ctx) -> Error {
    auto c = weak.lock();
    if (!c) return brimsel::Error(brimsel::ErrCanceled);
    return RegisterCapabilities(ctx, *c);
  };
  client.Hooks.KeyCheckLoop = [weak](const Context& ctx) {
    auto c = weak.lock();
    if (!c) return;
    PreKeyUpkeep::Options o;
    o.AuthedWS = c->AuthedWS();
    o.Device = c->Store;
    o.Clock = &c->clock();
    // Each callback locks the client again on every call; once it is gone, clearing answers no
    // error and events answer false, so nothing is acknowledged.
    o.ClearKeysAndDisconnect = [weak](const Context& cctx) -> Error {
      auto cl = weak.lock();
      return cl ? cl->ClearKeysAndDisconnect(cctx) : Error();
    };
    o.HandleEvent = [weak](const events::SignalEvent& e) {
      auto cl = weak.lock();
      return cl ? cl->handleEvent(e) : false;
    };
    c.reset();  // the loop holds no strong reference to its client
    PreKeyUpkeep(std::move(o)).KeyCheckLoop(ctx);
  };
}

}  // namespace talvex
