// HTTPS requests to the service's hosts, attachment downloads from its CDNs, and the JSON answers
// of framed websocket requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "talvex/web/errors.h"
#include "signalpb/WebSocketResources.pb.h"
#include "talvex/web/headers.h"
#include "talvex/web/transport.h"

namespace talvex::web {

using brimsel::Context;

struct HTTPRequestOptions {
  std::string Body;                     // its length is the content length
  std::optional<std::string> Username;  // basic authentication only when both are present
  std::optional<std::string> Password;
  std::string ContentType;              // empty: "application/json"
  std::map<std::string, std::string> Headers;  // added before the fixed headers
  std::string OverrideURL;              // when not empty, the whole URL of the request
  bool ForUpload = false;               // attachment uploads (same behaviour as the default client)
  // When set, the body is streamed from it instead of Body (large uploads): it fills the buffer
  // with up to n bytes and answers how many; BodyLength is the content length.
  std::function<Result<size_t>(char* buf, size_t n)> BodyReader;
  uint64_t BodyLength = 0;
};

// A whole HTTP answer. The caller judges the status; the body is read in full.
struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  HTTPHeaders Header;
  HTTPHeaders Trailer;
  std::string Body;
  int64_t ContentLength = -1;  // from the header, -1 when absent
  bool BodyClosed = false;
};
using HTTPResponsePtr = std::shared_ptr<HTTPResponse>;

// An HTTP status treated as an error by a caller; its text is Status.
struct HTTPStatusError {
  int StatusCode = 0;
  std::string Status;
  const std::string& Error() const { return Status; }
};
// An Error whose text is the status and whose payload is an HTTPStatusError.
Error MakeHTTPStatusError(int statusCode, std::string status);
inline Error MakeHTTPStatusError(const HTTPResponse& r) { return MakeHTTPStatusError(r.StatusCode, r.Status); }

// One HTTPS request to "https://" + host + path (or to OverrideURL). Never fails on an HTTP
// status: the response is returned and the caller judges it. A body longer than the transport's
// Limits::maxResponseBody fails the request.
Result<HTTPResponsePtr> SendHTTPRequest(const Context& ctx, std::string_view host, std::string_view method,
                                        std::string_view path, const HTTPRequestOptions* opts = nullptr);
Result<HTTPResponsePtr> SendHTTPRequest(const Context& ctx, Transport& transport, std::string_view host,
                                        std::string_view method, std::string_view path,
                                        const HTTPRequestOptions* opts = nullptr);

// GET of a path on the CDN of that number (CDN 0 for a number outside the table).
Result<HTTPResponsePtr> GetAttachment(const Context& ctx, std::string_view path, uint32_t cdnNumber);
Result<HTTPResponsePtr> GetAttachment(const Context& ctx, Transport& transport, std::string_view path,
                                      uint32_t cdnNumber);

// The same, streaming: the body is not kept but handed piece by piece to `sink` together with the
// answer's status and headers (once with an empty piece for an empty body); an error of the sink
// stops the download and is returned. The response comes back without a body.
using AttachmentSink = std::function<Error(const HTTPResponse& head, std::string_view piece)>;
Result<HTTPResponsePtr> GetAttachment(const Context& ctx, Transport& transport, std::string_view path,
                                      uint32_t cdnNumber, const AttachmentSink& sink);

// Judges the answer of GetAttachment: none for 2xx; ErrAttachmentNotFound for 404, and for 403
// on CDN numbers below 2; an HTTPStatusError for any other status.
Error CheckAttachmentResponse(const HTTPResponse& resp, uint32_t cdnNumber);

// Releases the response's body, if any.
void CloseBody(const HTTPResponsePtr& resp);

// The answer of a framed request: none gives no error; 2xx decodes the JSON body into the target
// when one is given; any other status logs "Unexpected status code" and fails with
// "unexpected response status %d".
Error DecodeWSResponseBody(const Context& ctx, nlohmann::json* target,
                           const signalservice::WebSocketResponseMessage* resp);
inline Error DecodeWSResponseBody(const Context& ctx, nlohmann::json* target,
                                  const std::optional<signalservice::WebSocketResponseMessage>& resp) {
  return DecodeWSResponseBody(ctx, target, resp ? &*resp : nullptr);
}
// The same into any type that nlohmann::json converts to (from_json).
template <class T>
Error DecodeWSResponseBody(const Context& ctx, T* target, const signalservice::WebSocketResponseMessage* resp) {
  if (!target) return DecodeWSResponseBody(ctx, static_cast<nlohmann::json*>(nullptr), resp);
  nlohmann::json j;
  if (auto err = DecodeWSResponseBody(ctx, &j, resp)) return err;
  if (!resp) return {};
  try {
    j.get_to(*target);
  } catch (const std::exception& e) {
    return brimsel::newError("{}", e.what());
  }
  return {};
}
template <class T>
Error DecodeWSResponseBody(const Context& ctx, T* target,
                           const std::optional<signalservice::WebSocketResponseMessage>& resp) {
  return DecodeWSResponseBody(ctx, target, resp ? &*resp : nullptr);
}

// The process-wide number of the last HTTP request made (request_number in the log).
uint64_t HTTPRequestCount();

}  // namespace talvex::web
