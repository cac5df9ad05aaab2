/*
 * Carries unary gRPC calls over the transport's HTTPS client. UnaryCall frames the serialized
 * request and sends it as an HTTP/2 POST through curlPerform. It then turns the HTTP status, the
 * content type, the grpc-status trailer and the framed body into either the response bytes or an
 * error whose payload is a GRPCStatus. Close or the destructor cancels a channel's closed_
 * context, and each call's own context is tied to it while the call runs, so closing ends calls in
 * flight. NewGRPCClient builds two channels on one transport and authority, and
 * AccountsAnonymousClient encodes and decodes protobuf messages around UnaryCall on the anonymous
 * one.
 */
#include "talvex/web/grpc.h"

#include <curl/curl.h>

#include "talvex/protobuf/schemas.h"
#include "talvex/web/curl_call.h"
#include "talvex/web/signalwebsocket.h"

namespace talvex::web {

using brimsel::newError;

namespace {
// Largest message in either direction: 4 << 20 = 4194304 bytes, not counting the 5-byte frame
// prefix.
constexpr size_t kMaxMessage = 4 << 20;

// Builds the error every gRPC failure here returns: the text in the form grpc.h gives, with the
// status attached as a payload that StatusOf reads back. The message is moved into the payload
// only after it has been formatted into the text.
Error statusError(int code, std::string message) {
  std::string text = fmt::format("rpc error: code = {} desc = {}", GRPCCodeName(code), message);
  return Error::withPayload(std::move(text), GRPCStatus{code, std::move(message)});
}

// The code a gRPC client gives an HTTP answer that is not a gRPC one.
int codeOfHTTPStatus(int status) {
  // Only called for statuses other than 200. For example, 503 becomes Unavailable, while 500,
  // which is not listed, falls to Unknown.
  switch (status) {
    case 400: return GRPCInternal;
    case 401: return GRPCUnauthenticated;
    case 403: return GRPCPermissionDenied;
    case 404: return GRPCUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return GRPCUnavailable;
    default: return GRPCUnknown;
  }
}

// Decodes the %XX escapes of grpc-message. A '%' not followed by two hex digits is kept as
// written, so "a%20b" becomes "a b", while "50%" and "%2" stay unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// "grpc-timeout" of a deadline: at most 8 digits and a unit.
std::string timeoutHeader(std::chrono::steady_clock::duration left) {
  // Rounds down to whole milliseconds and sends at least "1m", so a passed or sub-millisecond
  // deadline never gives 0 or a negative value. From 100000000 ms on, the unit becomes seconds,
  // clamped to 8 digits: 150000000 ms is sent as "150000S".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (ms < 1) ms = 1;
  if (ms < 100000000) return fmt::format("{}m", ms);
  return fmt::format("{}S", std::min<long long>(ms / 1000, 99999999));
}

// The User-Agent of gRPC calls: the transport's agent plus the libcurl version, or "?" when
// curl_version_info returns no version.
std::string grpcUserAgent() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return fmt::format("{} grpc-libcurl/{}", UserAgent(), v && v->version ? v->version : "?");
}
}  // namespace

// The array index equals the GRPCCode value, so "Unauthenticated" sits at 16. Any code outside
// 0..16, negative ones included, is named "Unknown".
std::string_view GRPCCodeName(int code) {
  static constexpr std::string_view names[] = {
      "OK",           "Canceled",         "Unknown",        "InvalidArgument",   "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange",   "Unimplemented",    "Internal",       "Unavailable",       "DataLoss",          "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(names))) return names[code];
  return "Unknown";
}

// Checks in this order: no error is OK; a carried GRPCStatus wins; then the cancellation and
// deadline errors map to Canceled and DeadlineExceeded; anything else is Unknown with the error's
// own message.
GRPCStatus StatusOf(const Error& err) {
  if (!err) return {GRPCOK, ""};
  if (const auto* s = brimsel::as<GRPCStatus>(err)) return *s;
  if (brimsel::is(err, brimsel::ErrCanceled)) return {GRPCCanceled, err.message()};
  if (brimsel::is(err, brimsel::ErrDeadlineExceeded)) return {GRPCDeadlineExceeded, err.message()};
  return {GRPCUnknown, err.message()};
}

// closed_ is a cancellable child of the background context. close_ cancels it, and UnaryCall
// watches it through onDone.
GRPCChannel::GRPCChannel(std::shared_ptr<Transport> transport, std::string authority,
                         std::optional<GRPCAuthHeader> creds)
    : transport_(std::move(transport)), authority_(std::move(authority)), creds_(std::move(creds)) {
  auto [c, cancel] = Context::background().withCancel();
  closed_ = c;
  close_ = cancel;
}

GRPCChannel::~GRPCChannel() { close_(); }

// exchange returns the previous flag, so only the first Close cancels and succeeds, and later ones
// return an error. The same flag makes new calls fail before any request is built.
Error GRPCChannel::Close() {
  if (isClosed_.exchange(true)) return newError("grpc: the client connection is closing");
  close_();
  return {};
}

Result<std::string> GRPCChannel::UnaryCall(const Context& ctx, std::string_view method, const std::string& request,
                                           const CallOptions& opts) {
  if (isClosed_.load()) return std::unexpected(statusError(GRPCCanceled, "grpc: the client connection is closing"));
  // Checked before any network work. The same limit bounds the response body below.
  if (request.size() > kMaxMessage) {
    return std::unexpected(statusError(GRPCResourceExhausted, "request message larger than max"));
  }
  CurlCall call;
  call.method = "POST";
  call.url = fmt::format("https://{}{}", authority_, method);
  // HTTP/2 is required because the gRPC status arrives in trailers, which the TE header also
  // announces. Redirects are not followed.
  call.requireHTTP2 = true;
  call.followRedirects = false;
  // One frame: the 5-byte prefix plus the largest allowed message.
  call.maxBody = kMaxMessage + 5;
  call.headers.add("Content-Type", "application/grpc");
  call.headers.add("TE", "trailers");
  call.headers.add("User-Agent", grpcUserAgent());
  if (creds_) {
    // Per-call credentials; every call of this package goes over TLS.
    for (const auto& [k, v] : creds_->GetRequestMetadata(ctx, {call.url})) call.headers.add(k, v);
  }
  // The caller's metadata goes after the fixed headers and credentials. add appends, so a repeated
  // name is sent twice rather than replaced.
  for (const auto& [k, v] : opts) call.headers.add(k, v);
  // The time remaining at the moment of sending becomes grpc-timeout, and a deadline already
  // passed still sends "1m".
  if (auto dl = ctx.deadline()) call.headers.add("grpc-timeout", timeoutHeader(*dl - std::chrono::steady_clock::now()));

  // A length-prefixed message: flag byte 0 (uncompressed), then the length as 4 big-endian bytes,
  // then the message. A 300-byte request gets the prefix 00 00 00 01 2C.
  std::string body;
  body.reserve(request.size() + 5);
  body.push_back('\0');
  const uint32_t n = static_cast<uint32_t>(request.size());
  body.push_back(static_cast<char>(n >> 24));
  body.push_back(static_cast<char>(n >> 16));
  body.push_back(static_cast<char>(n >> 8));
  body.push_back(static_cast<char>(n));
  body += request;
  call.body = std::move(body);

  // The call ends with the caller's context or when the channel closes.
  auto [callCtx, cancel] = ctx.withCancel();
  // While the call runs, closing the channel cancels callCtx. The registration is reset as soon as
  // curlPerform returns, and cancel() then runs on every path to release callCtx.
  auto reg = closed_.onDone(cancel);
  auto r = curlPerform(callCtx, *transport_, call);
  reg.reset();
  cancel();
  // Failures are told apart by cause. The caller's own context comes first: DeadlineExceeded when
  // its error is the deadline one, Canceled otherwise, with that error wrapped. Next comes a Close
  // of the channel, and only then Unavailable, wrapping the transport's error.
  if (!r) {
    if (ctx.done()) {
      return std::unexpected(Error::withPayload(
          fmt::format("rpc error: code = {} desc = {}",
                      GRPCCodeName(brimsel::is(ctx.err(), brimsel::ErrDeadlineExceeded) ? GRPCDeadlineExceeded
                                                                                       : GRPCCanceled),
                      ctx.err().message()),
          GRPCStatus{brimsel::is(ctx.err(), brimsel::ErrDeadlineExceeded) ? GRPCDeadlineExceeded : GRPCCanceled,
                     ctx.err().message()},
          ctx.err()));
    }
    if (isClosed_.load()) return std::unexpected(statusError(GRPCCanceled, "grpc: the client connection is closing"));
    return std::unexpected(Error::withPayload(
        fmt::format("rpc error: code = Unavailable desc = {}", r.error().message()),
        GRPCStatus{GRPCUnavailable, r.error().message()}, r.error()));
  }

  // A non-200 answer is not a gRPC reply, so its code comes from codeOfHTTPStatus; for example,
  // 401 gives Unauthenticated.
  if (r->status != 200) {
    return std::unexpected(statusError(codeOfHTTPStatus(r->status),
                                       fmt::format("unexpected HTTP status code received from server: {} ({})",
                                                   r->status, r->reason)));
  }
  const auto contentType = r->headers.get("content-type").value_or("");
  // starts_with lets subtypes such as "application/grpc+proto" pass.
  if (!contentType.starts_with("application/grpc")) {
    return std::unexpected(statusError(GRPCUnknown, fmt::format("unexpected content-type {:?}", contentType)));
  }
  // The status normally comes from the trailers, but a trailers-only answer puts it in the
  // headers. grpc-message is then read from the same set, so status and message stay paired.
  auto statusText = r->trailers.get("grpc-status");
  const HTTPHeaders* statusFrom = &r->trailers;
  if (!statusText) {
    statusText = r->headers.get("grpc-status");  // a trailers-only answer
    statusFrom = &r->headers;
  }
  if (!statusText) return std::unexpected(statusError(GRPCInternal, "server closed the stream without sending trailers"));
  int code = GRPCUnknown;
  // std::stoi throws on text with no leading number or a value out of int range, and either case
  // becomes Internal.
  try {
    code = std::stoi(*statusText);
  } catch (...) {
    return std::unexpected(statusError(GRPCInternal, fmt::format("bad grpc-status {:?}", *statusText)));
  }
  // A non-OK status returns before the body is read. The server's code passes through as it is,
  // even outside 0..16, which GRPCCodeName then names Unknown.
  if (code != GRPCOK) {
    return std::unexpected(statusError(code, percentDecode(statusFrom->get("grpc-message").value_or(""))));
  }

  const std::string& data = r->body;
  // The body must be exactly one uncompressed frame: at least the 5-byte prefix, flag 0, and a
  // declared length equal to what follows. A 12-byte body declaring 7 passes; one declaring 8 does
  // not.
  if (data.size() < 5) return std::unexpected(statusError(GRPCInternal, "no response message"));
  if (data[0] != 0) return std::unexpected(statusError(GRPCInternal, "compressed response message not accepted"));
  const uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[3])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[4]));
  if (data.size() != 5 + static_cast<size_t>(len)) {
    return std::unexpected(statusError(GRPCInternal, "response is not exactly one message"));
  }
  // Strips the prefix, so a zero-length message gives an empty string.
  return data.substr(5);
}

Result<org::signal::chat::account::LookupUsernameHashResponse> AccountsAnonymousClient::LookupUsernameHash(
    const Context& ctx, const org::signal::chat::account::LookupUsernameHashRequest& req, const CallOptions& opts) {
  std::string out;
  // Encode and decode failures become Internal, while the channel's own error is passed back
  // unchanged.
  if (!req.SerializeToString(&out)) return std::unexpected(statusError(GRPCInternal, "cannot encode the request"));
  auto resp = channel_->UnaryCall(ctx, kLookupUsernameHashMethod, out, opts);
  if (!resp) return std::unexpected(resp.error());
  org::signal::chat::account::LookupUsernameHashResponse msg;
  if (auto err = signalpb::Decode(msg, *resp)) {
    return std::unexpected(statusError(GRPCInternal, "grpc: failed to unmarshal the received message: " + err.message()));
  }
  return msg;
}

// Both channels are closed even if the first fails, and Error::join combines whatever failed.
Error GRPCClient::Close() {
  Error a = AuthConn ? AuthConn->Close() : Error();
  Error b = UnauthConn ? UnauthConn->Close() : Error();
  return Error::join({a, b});
}

Result<std::shared_ptr<GRPCClient>> NewGRPCClient(std::shared_ptr<Transport> transport, const std::string& username,
                                                  const std::string& password) {
  if (!transport) return std::unexpected(newError("no transport"));
  // No channel is built on a transport without trust roots, since every call here goes over TLS.
  if (!transport->tls().hasRoots()) return std::unexpected(Error(ErrNoTrustRoots));
  std::string authority = transport->settings().grpcHost;
  // A bracketed IPv6 authority has a port only after "]:", because its address holds colons
  // itself. So "[::1]" becomes "[::1]:443", while "[::1]:8443" and "h:8443" are kept.
  const bool hasPort = authority.starts_with('[') ? authority.find("]:") != std::string::npos
                                                    : authority.find(':') != std::string::npos;
  if (!hasPort) authority += ":443";
  auto client = std::make_shared<GRPCClient>();
  // Both channels share the transport and the authority. Only AuthConn carries the Basic
  // credentials, and the anonymous service client runs on UnauthConn.
  client->AuthConn = std::make_shared<GRPCChannel>(transport, authority, GRPCAuthHeader{basicAuthValue(username, password)});
  client->UnauthConn = std::make_shared<GRPCChannel>(transport, authority, std::nullopt);
  client->AccountsAnonymous = std::make_shared<AccountsAnonymousClient>(client->UnauthConn);
  return client;
}

// Same as the overload above, over DefaultTransport; if that fails, its error is returned as it
// is.
Result<std::shared_ptr<GRPCClient>> NewGRPCClient(const std::string& username, const std::string& password) {
  auto t = DefaultTransport();
  if (!t) return std::unexpected(t.error());
  return NewGRPCClient(*t, username, password);
}

Error Close(const std::shared_ptr<GRPCClient>& client) {
  if (!client) return {};
  return client->Close();
}

}  // namespace talvex::web
