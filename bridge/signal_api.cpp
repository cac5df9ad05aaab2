#include "bridge/signal_api.h"

namespace brimsel::bridge {

namespace {
// Stands in for the Signal client until one is built in.
class NoClientFactory : public ClientFactory {
 public:
  void SetLogger(const Logger&) override {}
  Result<SignalClientPtr> NewClient(const talvex::store::DevicePtr&, EventHandler,
                                    const Logger&) override {
    return std::unexpected(Error(ErrNoSignalClient));
  }
  ChannelPtr<talvex::types::ProvisioningResponse> PerformProvisioning(
      const Context&, const std::shared_ptr<talvex::store::Container>&, const std::string&,
      bool) override {
    auto ch = makeChannel<talvex::types::ProvisioningResponse>(4);
    talvex::types::ProvisioningResponse r;
    r.State = talvex::types::ProvisioningState::Error;
    r.Err = Error(ErrNoSignalClient);
    (void)ch->trySend(std::move(r));
    ch->close();
    return ch;
  }
};
}  // namespace

ClientFactoryPtr defaultClientFactory() { return std::make_shared<NoClientFactory>(); }

}  // namespace brimsel::bridge
