// Username lookup: the username is hashed here and only its hash goes to the service, over the
// anonymous gRPC channel, so the lookup names neither the username nor the asking account.
#include "org/signal/chat/account.pb.h"
#include "sardeq/username.h"
#include "talvex/client.h"

namespace talvex {

Result<ServiceID> Client::ResolveUsername(const Context& ctx, std::string_view username) {
  if (username.starts_with('@')) username.remove_prefix(1);
  auto hash = sardeq::HashUsername(username);
  if (!hash) return std::unexpected(hash.error());
  auto grpc = GRPC();
  if (!grpc || !grpc->AccountsAnonymous) return std::unexpected(brimsel::newError("gRPC client is not connected"));

  org::signal::chat::account::LookupUsernameHashRequest req;
  req.set_username_hash(std::string(hash->begin(), hash->end()));
  auto resp = grpc->AccountsAnonymous->LookupUsernameHash(ctx, req);
  if (!resp) return std::unexpected(resp.error());

  using Response = org::signal::chat::account::LookupUsernameHashResponse;
  switch (resp->response_case()) {
    case Response::kServiceIdentifier: {
      const auto& id = resp->service_identifier();
      auto uuid = UUID::FromBytes(brimsel::view(id.uuid()));
      if (!uuid) return ServiceID{};
      switch (id.identity_type()) {
        case org::signal::chat::common::IDENTITY_TYPE_ACI: return types::NewACIServiceID(*uuid);
        case org::signal::chat::common::IDENTITY_TYPE_PNI: return types::NewPNIServiceID(*uuid);
        default: return ServiceID{};
      }
    }
    case Response::kNotFound: return ServiceID{};
    default: return std::unexpected(brimsel::newError("unexpected response type <nil>"));
  }
}

}  // namespace talvex
