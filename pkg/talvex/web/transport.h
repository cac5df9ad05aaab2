// The pieces every service connection shares: the settings, the TLS configuration, the HTTP
// transport (one libcurl connection cache) and the I/O threads of the websockets.
//
// The package-level operations (SendHTTPRequest, GetAttachment, OpenWebsocket, NewGRPCClient,
// NewSignalWebsocket) use the default transport: the one given to SetDefaultTransport at start,
// or else one made from the environment on first use. Tests make transports of their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "talvex/web/settings.h"
#include "talvex/web/tls.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace talvex::web {

// "talvex/0.1.0", the protocol library and its interface version, the compiler and its version.
const std::string& UserAgent();
// The value of the "X-Signal-Agent" header.
inline constexpr std::string_view kAgentHeaderValue = "QVO";

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Fails when a root certificate does not parse.
  static Result<std::shared_ptr<Transport>> create(ServiceSettings settings, Limits limits = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const ServiceSettings& settings() const { return settings_; }
  const Limits& limits() const { return limits_; }
  const TLSConfig& tls() const { return *tls_; }

  // Internal: the websockets' TLS context (null when no root is configured) and the libcurl
  // connection cache, made on the first HTTPS request (null when it cannot be made).
  boost::asio::ssl::context* sslContext() const { return ssl_.get(); }
  void* curlShare() const;

 private:
  Transport() = default;
  struct ShareLocks;

  ServiceSettings settings_;
  Limits limits_;
  std::shared_ptr<const TLSConfig> tls_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  mutable std::once_flag shareOnce_;
  mutable void* share_ = nullptr;  // CURLSH*
  std::unique_ptr<ShareLocks> locks_;
};

void SetDefaultTransport(std::shared_ptr<Transport> t);
Result<std::shared_ptr<Transport>> DefaultTransport();

// The process-wide I/O context of the websockets, run by a small pool of threads that no other
// work uses (request handlers never run there).
boost::asio::io_context& ioContext();

}  // namespace talvex::web
