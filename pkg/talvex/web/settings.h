// Every address and every piece of trust material of the Signal service transport, and every
// duration and limit of its loops.
//
// ServiceSettings holds the real service's values as defaults; fromEnvironment() lets tests and
// development point the transport elsewhere (BRIMSEL_SIGNAL_* variables, listed in README.md).
// No setting can weaken TLS: every connection requires TLS 1.3 or later, trusts only the roots
// given here and checks the host name, whatever the overrides say.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace talvex::web {

using brimsel::Bytes;
using brimsel::Duration;
using brimsel::Error;
using brimsel::Result;

struct ServiceSettings {
  // Host names, each optionally followed by ":port" (443 when absent).
  std::string chatHost = "chat.signal.org";        // websockets and framed requests
  std::string storageHost = "storage.signal.org";  // storage service and group server
  // Indexed by an attachment's CDN number: 0 and 1 are the same host.
  std::array<std::string, 4> cdnHosts = {"cdn.signal.org", "cdn.signal.org", "cdn2.signal.org",
                                         "cdn3.signal.org"};
  std::string grpcHost = "grpc.chat.signal.org";  // gRPC endpoint, port 443
  std::string cdsiHost = "cdsi.signal.org";       // contact discovery

  // The root certificates (DER) that every service connection is verified against, and the
  // only ones: no root of the operating system is ever trusted. The service's two roots are not
  // carried in this source tree yet: until they are filled in here (or given through
  // BRIMSEL_SIGNAL_TLS_ROOTS), every connection fails with ErrNoTrustRoots.
  std::vector<Bytes> tlsRoots = defaultTLSRoots();

  // Slots filled by the parts that use them (empty until then).
  // The sealed-sender trust roots: 33-byte public keys (0x05 + 32 bytes).
  std::vector<Bytes> sealedSenderTrustRoots;
  // The zero-knowledge server public parameters of the group and profile credentials (673 bytes).
  Bytes serverPublicParams;
  // The measurement of the contact-discovery enclave (32 bytes): the only enclave whose
  // attestation the client accepts. None by default: until it is given, phone numbers are not
  // looked up.
  Bytes cdsiMeasurement;

  static std::vector<Bytes> defaultTLSRoots();

  // The defaults with every BRIMSEL_SIGNAL_* variable of the environment applied. An unusable
  // value (a file that cannot be read, a certificate that does not parse, bad base64, a wrong
  // length) is an error naming the variable, never a silent fallback.
  static Result<ServiceSettings> fromEnvironment();
  // The same from any lookup function (tests).
  static Result<ServiceSettings> fromLookup(
      const std::function<std::optional<std::string>(const char* name)>& getenv);

  // The CDN host of a CDN number; false in `valid` when the number is outside the table (the
  // host of CDN 0 is then given).
  const std::string& cdnHost(uint32_t cdnNumber, bool* valid = nullptr) const;
};

// Durations and limits of the transport. The defaults are the production values; tests shrink
// them to milliseconds and may swap the clock for a virtual one.
struct Limits {
  // Keep-alive of a live websocket.
  Duration pingInterval = std::chrono::seconds(30);
  Duration pingTimeout = std::chrono::seconds(20);
  int maxPingFailures = 5;

  // Reconnection of a websocket.
  Duration backoffStart = std::chrono::seconds(10);
  Duration backoffStep = std::chrono::seconds(5);
  Duration backoffMax = std::chrono::seconds(60);
  Duration reconnectWait = std::chrono::seconds(10);  // after a connection ended
  Duration longConnection = std::chrono::seconds(60);  // a connection this long resets the error count
  int maxConnectionErrors = 500;                      // above this the socket gives up

  // A status that nobody takes within this time is dropped (final statuses excepted).
  Duration statusOfferTimeout = std::chrono::seconds(5);

  // Framed requests.
  Duration requestMaxAge = std::chrono::seconds(60);   // older requests are refused, not sent
  Duration requestWarnAge = std::chrono::seconds(10);  // older ones are logged as a warning
  int requestRetries = 3;
  size_t incomingQueue = 256;

  // HTTPS answers other than attachment downloads: a longer body fails the request.
  size_t maxResponseBody = 32 << 20;

  // Websocket connections.
  size_t maxMessageSize = 1 << 20;                   // a longer incoming message fails the read
  Duration closeTimeout = std::chrono::seconds(5);    // a close: pending writes, close frame, peer's answer
  Duration dialTimeout = std::chrono::seconds(60);    // TCP + TLS + upgrade of one dial
  Duration handshakeTimeout = std::chrono::seconds(20);  // each: TCP connect, TLS handshake, upgrade

  // The clock of every timer above (the dial timeout excepted, which is real time).
  brimsel::Clock* clock = &brimsel::systemClock();
};

// Sentinels of the transport.
inline const brimsel::Sentinel ErrNoTrustRoots{
    "no TLS root certificate configured for the Signal service"};

}  // namespace talvex::web
