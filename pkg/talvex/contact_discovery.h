// The pieces of contact discovery below Client::LookupPhone: one exchange with the enclave over an
// open websocket, and the wire forms.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cds2pb/cds2.pb.h"
#include "sardeq/contactdiscovery.h"
#include "talvex/types/cds.h"
#include "talvex/web/websocket_conn.h"

namespace talvex {

using brimsel::Bytes;
using brimsel::ByteView;
using brimsel::Context;
using brimsel::Error;
using brimsel::Result;

// One open exchange with the enclave: Handshake, SendRequest, then ReadResponse until a response
// with entries came. Every step runs under the Context it was made with.
class ContactDiscoveryClient {
 public:
  ContactDiscoveryClient(Context ctx, std::shared_ptr<web::WebsocketConn> conn, Bytes measurement,
                         brimsel::Clock& clock);

  // Checks the enclave's attestation against the measurement and does the Noise handshake.
  Error Handshake();
  Error SendRequest(const org::signal::cdsi::ClientRequest& request);
  // Reads until a response with entries; a token on the way is kept and acknowledged.
  Error ReadResponse();
  Error handleResponse(ByteView payload);

  // Messages read from the socket so far (a failed read counts none).
  size_t received() const { return received_; }

  Bytes Token;  // the last token the service sent
  std::optional<types::ContactDiscoveryResponse> Response;

 private:
  Result<std::string> readBinary(std::string_view what);

  Context ctx_;
  std::shared_ptr<web::WebsocketConn> conn_;
  Bytes measurement_;
  brimsel::Clock& clock_;
  std::optional<sardeq::SGXClientState> state_;
  size_t received_ = 0;
};

// The numbers as 8-byte big-endian integers back to back (the request's new_e164s).
Bytes encodeE164s(const std::vector<uint64_t>& numbers);
// The wait of a rate-limit refusal: a close of the socket with code 4008 whose reason is JSON with a
// numeric "retry_after" (whole seconds, a fraction cut off); none for any other error.
std::optional<std::chrono::seconds> rateLimitRetryAfter(const Error& err);
// A span as "1h0m0s", "1m30s", "0s".
std::string formatRetryAfter(std::chrono::seconds d);

}  // namespace talvex
