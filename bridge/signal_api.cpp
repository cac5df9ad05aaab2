#include "bridge/signal_api.h"

#include "sardeq/logging.h"

namespace brimsel::bridge {

namespace {
// Stands in for the Signal client until one is built in.
class NoClientFactory : public ClientFactory {
 public:
  // The protocol library's log goes to the bridge's log all the same.
  void SetLogger(const Logger& log) override {
    (void)sardeq::InitLogger(sardeq::LogLevel::Info, sardeq::NewStructuredLogger(log));
  }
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

signalservice::Content TypingMessage(bool typing, uint64_t timestampMs) {
  signalservice::Content c;
  auto* t = c.mutable_typingmessage();
  t->set_timestamp(timestampMs);
  t->set_action(typing ? signalservice::TypingMessage::STARTED
                       : signalservice::TypingMessage::STOPPED);
  return c;
}

ClientFactoryPtr defaultClientFactory() { return std::make_shared<NoClientFactory>(); }

}  // namespace brimsel::bridge
