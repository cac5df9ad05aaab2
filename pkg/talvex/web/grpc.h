// The gRPC channels to the chat service: one that presents the device's credentials on every
// call and one that presents none. Calls are unary gRPC over HTTP/2 through the transport's
// HTTPS client (TLS 1.3 at least, only the configured roots), so the same TLS rules hold as for
// every other service connection.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "org/signal/chat/account.pb.h"
#include "talvex/web/transport.h"

namespace talvex::web {

using brimsel::Context;

// gRPC status codes.
enum GRPCCode : int {
  GRPCOK = 0,
  GRPCCanceled = 1,
  GRPCUnknown = 2,
  GRPCInvalidArgument = 3,
  GRPCDeadlineExceeded = 4,
  GRPCNotFound = 5,
  GRPCAlreadyExists = 6,
  GRPCPermissionDenied = 7,
  GRPCResourceExhausted = 8,
  GRPCFailedPrecondition = 9,
  GRPCAborted = 10,
  GRPCOutOfRange = 11,
  GRPCUnimplemented = 12,
  GRPCInternal = 13,
  GRPCUnavailable = 14,
  GRPCDataLoss = 15,
  GRPCUnauthenticated = 16,
};
std::string_view GRPCCodeName(int code);

// The payload of a failed call's error: its status. The error's text is
// "rpc error: code = <Name> desc = <message>".
struct GRPCStatus {
  int Code = GRPCUnknown;
  std::string Message;
};
// The status of a call's error (OK for none, Unknown for an error that carries none).
GRPCStatus StatusOf(const Error& err);

// The per-call credentials of the authenticated channel.
struct GRPCAuthHeader {
  std::string value;  // "Basic " + base64("user:password")
  std::map<std::string, std::string> GetRequestMetadata(const Context& ctx, const std::vector<std::string>& uris) const {
    return {{"authorization", value}};
  }
  bool RequireTransportSecurity() const { return true; }
};

// Extra metadata of one call.
using CallOptions = std::vector<std::pair<std::string, std::string>>;

// One channel to the gRPC endpoint. Creating it connects nothing; calls share the transport's
// connections. Safe to use from any task.
class GRPCChannel {
 public:
  GRPCChannel(std::shared_ptr<Transport> transport, std::string authority, std::optional<GRPCAuthHeader> creds);
  ~GRPCChannel();

  // One unary call: the serialized request out, the serialized response back.
  Result<std::string> UnaryCall(const Context& ctx, std::string_view method, const std::string& request,
                                const CallOptions& opts = {});
  // Ends the calls in flight; later calls fail. A second Close fails.
  Error Close();
  const std::string& authority() const { return authority_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::string authority_;
  std::optional<GRPCAuthHeader> creds_;
  Context closed_;
  brimsel::CancelFunc close_;
  std::atomic<bool> isClosed_{false};
};

// The client of org.signal.chat.account.AccountsAnonymous.
class AccountsAnonymousClient {
 public:
  explicit AccountsAnonymousClient(std::shared_ptr<GRPCChannel> channel) : channel_(std::move(channel)) {}
  static constexpr std::string_view kLookupUsernameHashMethod =
      "/org.signal.chat.account.AccountsAnonymous/LookupUsernameHash";
  Result<org::signal::chat::account::LookupUsernameHashResponse> LookupUsernameHash(
      const Context& ctx, const org::signal::chat::account::LookupUsernameHashRequest& req,
      const CallOptions& opts = {});

 private:
  std::shared_ptr<GRPCChannel> channel_;
};

struct GRPCClient {
  std::shared_ptr<GRPCChannel> AuthConn;
  std::shared_ptr<GRPCChannel> UnauthConn;
  std::shared_ptr<AccountsAnonymousClient> AccountsAnonymous;  // on UnauthConn

  // Closes the authenticated and then the anonymous channel; the failures joined.
  Error Close();
};

// The two channels to the service's gRPC host (port 443 unless the setting names one).
Result<std::shared_ptr<GRPCClient>> NewGRPCClient(const std::string& username, const std::string& password);
Result<std::shared_ptr<GRPCClient>> NewGRPCClient(std::shared_ptr<Transport> transport, const std::string& username,
                                                  const std::string& password);
// Close of a client that may be absent (no error then).
Error Close(const std::shared_ptr<GRPCClient>& client);

}  // namespace talvex::web
