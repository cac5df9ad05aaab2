/*
 * Sends HTTP requests and attachment downloads through a Transport's libcurl call, turns the
 * result into an HTTPResponse, and decodes or rejects responses carried over the websocket. Each
 * send takes a number from one process-wide counter and builds a CurlCall with fixed headers that
 * callers cannot override. It then logs timing and status and converts the result through
 * toResponse. The overloads without a Transport fetch the default one first and fail with its
 * error.
 */
#include "talvex/web/web.h"

#include <chrono>

#include "base/bytes.h"
#include "talvex/web/curl_call.h"
#include "talvex/web/websocket_conn.h"

namespace talvex::web {

using brimsel::newError;

namespace {
// Counts every HTTP request and attachment download started in the process; HTTPRequestCount reads
// it, and each send logs its own number.
std::atomic<uint64_t> gRequestCount{0};

// Picks the unit by size: 999µs stays "999µs", 1500µs becomes "1.500ms", and 2500000µs becomes
// "2.500s".
std::string durationText(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) return fmt::format("{}µs", us);
  if (us < 1000000) return fmt::format("{:.3f}ms", static_cast<double>(us) / 1000.0);
  return fmt::format("{:.3f}s", static_cast<double>(us) / 1e6);
}

HTTPResponsePtr toResponse(CurlResult&& r) {
  auto resp = std::make_shared<HTTPResponse>();
  resp->StatusCode = r.status;
  // A response without a reason phrase gets only the number, e.g. "404"; otherwise it reads like
  // "404 Not Found". A Content-Length that does not parse as a number becomes -1.
  resp->Status = r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
  resp->Proto = std::move(r.proto);
  resp->Header = std::move(r.headers);
  resp->Trailer = std::move(r.trailers);
  resp->Body = std::move(r.body);
  if (auto cl = resp->Header.get("Content-Length")) {
    try {
      resp->ContentLength = std::stoll(*cl);
    } catch (...) {
      resp->ContentLength = -1;
    }
  }
  return resp;
}
}  // namespace

uint64_t HTTPRequestCount() { return gRequestCount.load(); }

Error MakeHTTPStatusError(int statusCode, std::string status) {
  // The text is copied first because status is moved into the payload in the same call.
  std::string text = status;
  return Error::withPayload(std::move(text), HTTPStatusError{statusCode, std::move(status)});
}

Result<HTTPResponsePtr> SendHTTPRequest(const Context& ctx, Transport& transport, std::string_view host,
                                        std::string_view method, std::string_view path,
                                        const HTTPRequestOptions* opts) {
  static const HTTPRequestOptions kNone;
  const HTTPRequestOptions& o = opts ? *opts : kNone;
  std::string p(path);
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  std::string url = o.OverrideURL.empty() ? fmt::format("https://{}{}", host, p) : o.OverrideURL;

  auto log = ctx.logger().with("action", "send HTTP request").with("method", method).with("url", redactURL(url));
  const Context rctx = ctx.withLogger(log);

  CurlCall call;
  call.method = std::string(method);
  call.url = url;
  for (const auto& [k, v] : o.Headers) call.headers.set(k, v);
  // Caller headers with these names are dropped so that only the values set below are sent.
  for (const char* fixed : {"Content-Type", "Content-Length", "User-Agent", "X-Signal-Agent"}) {
    call.headers.del(fixed);
  }
  call.headers.add("Content-Type", o.ContentType.empty() ? "application/json" : o.ContentType);
  // With a body reader the length comes from BodyLength, because the reader is sent instead of
  // Body.
  call.headers.add("Content-Length", std::to_string(o.BodyReader ? o.BodyLength : o.Body.size()));
  call.headers.add("User-Agent", UserAgent());
  call.headers.add("X-Signal-Agent", std::string(kAgentHeaderValue));
  call.body = o.Body;
  call.maxBody = transport.limits().maxResponseBody;
  // An empty GET or HEAD sends no body at all, and a body reader replaces Body in every case.
  if (o.Body.empty() && (method == "GET" || method == "HEAD")) call.body.reset();
  if (o.BodyReader) {
    call.body.reset();
    call.bodyReader = o.BodyReader;
    call.bodyReaderLength = o.BodyLength;
  }
  if (o.Username && o.Password) call.basicAuth = std::make_pair(*o.Username, *o.Password);

  // The number is taken before the call, so failed requests are counted too.
  const uint64_t number = ++gRequestCount;
  auto rlog = log.with("request_number", number);
  rlog.trace().msg("Sending HTTP request");
  const auto start = std::chrono::steady_clock::now();
  auto r = curlPerform(rctx, transport, call);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!r) {
    // A failure to build the request is logged as a creation error, without number or duration.
    if (r.error().message().starts_with("invalid request")) {
      log.error().err(r.error()).msg("Error creating request");
    } else {
      rlog.error().err(r.error()).kv("duration", durationText(took)).msg("Error sending request");
    }
    return std::unexpected(r.error());
  }
  auto resp = toResponse(std::move(*r));
  rlog.debug().kv("status_code", resp->StatusCode).kv("duration", durationText(took)).msg("Received HTTP response");
  return resp;
}

Result<HTTPResponsePtr> SendHTTPRequest(const Context& ctx, std::string_view host, std::string_view method,
                                        std::string_view path, const HTTPRequestOptions* opts) {
  auto t = DefaultTransport();
  if (!t) return std::unexpected(t.error());
  return SendHTTPRequest(ctx, **t, host, method, path, opts);
}

Result<HTTPResponsePtr> GetAttachment(const Context& ctx, Transport& transport, std::string_view path,
                                      uint32_t cdnNumber, const AttachmentSink& sink) {
  auto log = ctx.logger().with("action", "get_attachment").with("path", path).with("cdn_number", cdnNumber);
  bool valid = true;
  // An invalid CDN number only produces a warning; the request still goes to whichever host
  // cdnHost returned.
  const std::string& host = transport.settings().cdnHost(cdnNumber, &valid);
  if (!valid) log.warn().msg("Invalid CDN index");
  log.debug().kv("host", host).msg("getting attachment");
  const std::string url = fmt::format("https://{}{}", host, path);

  CurlCall call;
  call.method = "GET";
  call.url = url;
  call.headers.add("Content-Type", "application/octet-stream");
  call.headers.add("User-Agent", UserAgent());
  HTTPResponse head;
  if (sink) {
    // head is filled once, on the first piece while its StatusCode is still 0, with a standard
    // reason phrase when the server sent none. Every call to sink then sees that same head. The
    // lambda refers to the local head, which lives until curlPerform returns.
    call.bodySink = [&](const CurlResult& r, std::string_view piece) -> Error {
      if (head.StatusCode == 0) {
        CurlResult copy;
        copy.status = r.status;
        copy.reason = r.reason.empty() ? standardReason(r.status) : r.reason;
        copy.proto = r.proto;
        copy.headers = r.headers;
        head = std::move(*toResponse(std::move(copy)));
      }
      return sink(head, piece);
    };
  }

  const uint64_t number = ++gRequestCount;
  auto rlog = log.with("request_number", number).with("url", redactURL(url));
  rlog.debug().msg("Sending Attachment HTTP request");
  auto r = curlPerform(ctx.withLogger(rlog), transport, call);
  if (!r) return std::unexpected(r.error());
  auto resp = toResponse(std::move(*r));
  rlog.debug()
      .kv("status_code", resp->StatusCode)
      .kv("content_length", resp->ContentLength)
      .msg("Received Attachment HTTP response");
  return resp;
}

Result<HTTPResponsePtr> GetAttachment(const Context& ctx, Transport& transport, std::string_view path,
                                      uint32_t cdnNumber) {
  return GetAttachment(ctx, transport, path, cdnNumber, AttachmentSink{});
}

Result<HTTPResponsePtr> GetAttachment(const Context& ctx, std::string_view path, uint32_t cdnNumber) {
  auto t = DefaultTransport();
  if (!t) return std::unexpected(t.error());
  return GetAttachment(ctx, **t, path, cdnNumber);
}

Error CheckAttachmentResponse(const HTTPResponse& resp, uint32_t cdnNumber) {
  // Any 2xx is success. A 404 is always "not found", but a 403 counts as "not found" only for CDN
  // numbers 0 and 1, so a 403 from CDN 3 becomes a plain status error.
  if (resp.StatusCode >= 200 && resp.StatusCode < 300) return {};
  if (resp.StatusCode == 404 || (resp.StatusCode == 403 && cdnNumber < 2)) {
    return Error::sentinel(ErrAttachmentNotFound, ErrAttachmentNotFound.text, MakeHTTPStatusError(resp));
  }
  return MakeHTTPStatusError(resp);
}

void CloseBody(const HTTPResponsePtr& resp) {
  // A null response or a repeated call does nothing. The body's memory is released, not only
  // emptied.
  if (!resp || resp->BodyClosed) return;
  resp->Body.clear();
  resp->Body.shrink_to_fit();
  resp->BodyClosed = true;
}

Error DecodeWSResponseBody(const Context& ctx, nlohmann::json* target,
                           const signalservice::WebSocketResponseMessage* resp) {
  // A missing response, or a 2xx with no target, counts as success without parsing.
  if (!resp) return {};
  const uint32_t status = resp->status();
  if (status >= 200 && status < 300) {
    if (!target) return {};
    try {
      *target = nlohmann::json::parse(resp->body());
    } catch (const nlohmann::json::exception& e) {
      // An empty body is reported with a fixed text rather than the parser's exception message.
      if (resp->body().empty()) return newError("unexpected end of JSON input");
      return newError("{}", e.what());
    }
    return {};
  }
  std::string headers;
  // A header whose name, before the first colon, passes isCredentialHeader keeps that name but
  // loses its value, e.g. "X: secret" is logged as "X:[redacted]". Other headers are logged whole.
  for (const auto& h : resp->headers()) {
    if (!headers.empty()) headers += ", ";
    const auto colon = h.find(':');
    headers += (colon != std::string::npos && isCredentialHeader(h.substr(0, colon)))
                   ? h.substr(0, colon) + ":[redacted]"
                   : h;
  }
  ctx.logger()
      .warn()
      .kv("body", resp->body())
      .kv("resp_message", resp->message())
      .kv("headers", headers)
      .kv("status_code", status)
      .msg("Unexpected status code");
  return newError("unexpected response status {}", status);
}

}  // namespace talvex::web
