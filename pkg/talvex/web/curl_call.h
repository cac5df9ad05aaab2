// One HTTPS exchange through libcurl with the transport's settings: TLS 1.3 at least, only the
// configured roots, host names checked, no proxy, HTTPS only (redirects included), HTTP/2 when
// the server offers it. The Context cancels the exchange at once. Redirects (up to 10) turn the
// request into a GET without a body on 303, and after a POST on 301 and 302; credentials never
// follow a redirect to another host or port.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "talvex/web/headers.h"
#include "talvex/web/transport.h"

namespace talvex::web {

struct CurlCall {
  std::string method = "GET";
  std::string url;
  HTTPHeaders headers;                // sent as given (after validation)
  std::optional<std::string> body;    // absent: no body at all
  std::optional<std::pair<std::string, std::string>> basicAuth;
  bool followRedirects = true;
  bool requireHTTP2 = false;          // fail unless HTTP/2 was negotiated (gRPC)
  size_t maxBody = 0;                 // 0: no limit
  // Streams the request body instead of `body`: fills the buffer with up to n bytes and answers
  // how many (0 only at the end), or an error, which stops the exchange and is returned. Exactly
  // bodyReaderLength bytes are sent.
  std::function<brimsel::Result<size_t>(char* buf, size_t n)> bodyReader;
  uint64_t bodyReaderLength = 0;
  // Streams the response body instead of keeping it: called with the final answer's status line
  // and headers and each piece of its body as it arrives (once with an empty piece when the body
  // is empty). An error stops the exchange and is returned.
  std::function<brimsel::Error(const struct CurlResult& head, std::string_view piece)> bodySink;
};

struct CurlResult {
  int status = 0;
  std::string reason;  // the status line's reason, or the standard one (HTTP/2 has none)
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  HTTPHeaders headers;
  HTTPHeaders trailers;
  std::string body;
};

// Fails on a request that cannot be made (bad method, URL or header: message starts with
// "invalid request"), on a network or TLS failure (the message names the method and the URL
// without user information), or with the Context's error.
Result<CurlResult> curlPerform(const brimsel::Context& ctx, Transport& transport, const CurlCall& call);

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string standardReason(int status);

}  // namespace talvex::web
