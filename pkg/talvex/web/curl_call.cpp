/*
 * Performs an HTTPS request through libcurl. curlPerform checks the method, URL and headers, then
 * calls exchange once per hop; exchange runs one request on a new easy handle, driven by its own
 * multi handle so that the Context can wake it and cancel it. The header, body and read callbacks
 * share one Exchange record per request: they rebuild the CurlResult at each status line and note
 * stream errors or an oversized body, which exchange reports once the transfer ends. Redirects are
 * followed here rather than by libcurl, so method rewriting and credential stripping follow
 * curlPerform's rules.
 */
#include "talvex/web/curl_call.h"

#include <cstring>
#include <memory>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "base/utf8.h"
#include "talvex/web/websocket_conn.h"

namespace talvex::web {

using brimsel::newError;

// Only three-digit codes are looked up: 404 gives its standard phrase, while 99, 1000 and any code
// Beast does not know give an empty string.
std::string standardReason(int status) {
  if (status < 100 || status > 999) return {};
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (s == boost::beast::http::status::unknown) return {};
  return std::string(boost::beast::http::obsolete_reason(s));
}

namespace {

// A method or header name must be a non-empty run of printable ASCII with no space and none of the
// listed separators, so it cannot break the request line or the header block.
bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// Values may hold anything but CR, LF and NUL, the characters that could end a header line early
// or cut the C string given to curl.
bool validHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// Per-request state shared by the curl callbacks through their user pointer; it lives on
// exchange's stack for the whole transfer.
struct Exchange {
  const CurlCall* call = nullptr;
  CurlResult result;
  // True between a status line and the blank line that ends its headers.
  bool inHeaders = false;
  // Set by that blank line, so that later name-value lines are stored as trailers.
  bool headersDone = false;
  bool tooLarge = false;
  // Records whether bodySink saw any piece, so that an empty body still gets its one call.
  bool sinkCalled = false;
  Error streamError;  // from bodyReader or bodySink
};

// Strips leading blanks and trailing blanks and line endings, because header lines reach onHeader
// with their CR LF attached.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// curl calls this once for each status line, header line and blank separator; returning size*n
// each time tells curl the line was consumed.
size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect or an interim answer came before).
    ex->result = CurlResult();
    ex->inHeaders = true;
    ex->headersDone = false;
    std::string_view rest = line;
    // Splits "HTTP/1.1 200 OK" into proto "HTTP/1.1", status 200 and reason "OK"; with no third
    // field the reason stays empty, and atoi stops at the first non-digit.
    const auto sp = rest.find(' ');
    ex->result.proto = trim(rest.substr(0, sp));
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      const auto sp2 = rest.find(' ');
      ex->result.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      if (sp2 != std::string_view::npos) ex->result.reason = trim(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  // The blank line closes a header block; name-value lines after it can only be trailers.
  if (line == "\r\n" || line == "\n") {
    ex->inHeaders = false;
    ex->headersDone = true;
    return size * n;
  }
  const auto colon = line.find(':');
  // Lines without a colon are skipped rather than failing the transfer.
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  // Lines seen before any status line, when neither flag is set, are dropped.
  if (ex->inHeaders) {
    ex->result.headers.add(std::move(name), std::move(value));
  } else if (ex->headersDone) {
    ex->result.trailers.add(std::move(name), std::move(value));
  }
  return size * n;
}

// Returning a count other than len makes curl abort the transfer; the reason is kept in Exchange
// so that exchange reports it instead of curl's generic message.
size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  if (ex->call->bodySink) {
    ex->sinkCalled = true;
    if (auto err = ex->call->bodySink(ex->result, std::string_view(data, len))) {
      ex->streamError = std::move(err);
      return 0;  // aborts the transfer
    }
    return len;
  }
  // With maxBody 100 and 80 bytes kept, a 30-byte piece aborts the transfer (110 > 100), while a
  // 20-byte piece is kept (exactly 100).
  if (ex->call->maxBody && ex->result.body.size() + len > ex->call->maxBody) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  ex->result.body.append(data, len);
  return len;
}

// Fills curl's upload buffer from bodyReader; its count goes straight to curl, where 0 marks the
// end of the body.
size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  auto got = ex->call->bodyReader(buf, size * n);
  if (!got) {
    ex->streamError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* userp) {
  auto* tls = static_cast<const TLSConfig*>(userp);
  // A truthy result from configureContext fails the TLS setup with a certificate error.
  if (tls->configureContext(static_cast<SSL_CTX*>(sslctx))) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

// Deleters that release the easy handle, the multi handle and the header list on every return
// path.
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request and its answer, redirects not followed; *location gets the absolute URL a
// redirect answer points to.
Result<CurlResult> exchange(const brimsel::Context& ctx, Transport& transport, const CurlCall& call,
                            std::string* location) {
  const std::string printable = redactURL(call.url);
  // Every handle joins the transport's curl share; without a share no request is made.
  void* share = transport.curlShare();
  if (!share) return std::unexpected(newError("cannot create the HTTP transport"));
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(newError("cannot create an HTTP request"));
  CURL* e = easy.get();

  Exchange ex;
  ex.call = &call;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistFree> hdrs;
  // curl_slist_append returns the list head, or null and leaves the old list intact; release stops
  // reset from freeing nodes that next still holds.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(hdrs.get(), line.c_str());
    if (next) {
      (void)hdrs.release();
      hdrs.reset(next);
    }
  };
  for (const auto& [k, v] : call.headers.entries()) {
    // "Name;" sends a header with an empty value ("Name:" would remove curl's own).
    addHeader(v.empty() ? k + ";" : k + ": " + v);
  }
  // An empty "Expect:" stops curl from sending Expect: 100-continue on uploads and posts, unless
  // the caller set that header.
  if (!call.headers.has("Expect")) addHeader("Expect:");

  const TLSConfig& tls = transport.tls();
  // CURL_BLOB_COPY makes curl copy the PEM roots, so the local blob only needs to outlive the
  // setopt call.
  curl_blob roots{const_cast<char*>(tls.rootsPEM().data()), tls.rootsPEM().size(), CURL_BLOB_COPY};

  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed by curlPerform, with its method rules
  // An empty proxy together with NOPROXY "*" ignores proxy environment variables, so every request
  // goes straight to the host.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // TLS 1.3 is the lower bound; MAX_DEFAULT leaves the upper bound to the TLS library.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Clearing the default CA file and path makes the blob the only trust roots.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tls);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);

  if (call.basicAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, call.basicAuth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, call.basicAuth->second.c_str());
  }

  // A streamed body uploads exactly bodyReaderLength bytes; CUSTOMREQUEST replaces the PUT that
  // CURLOPT_UPLOAD implies with the caller's method.
  if (call.bodyReader) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.bodyReaderLength));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!call.body && call.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Static, so the pointer handed to POSTFIELDS stays valid for the whole transfer.
    static const std::string kNoBody;
    const std::string& body = call.body ? *call.body : kNoBody;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  // Declared after easy and multi, so it is destroyed first and the handle leaves the multi handle
  // before either is cleaned up.
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(m, e); }
  } remove{m, e};

  // Cancelling the Context wakes curl_multi_poll at once instead of after its one-second timeout;
  // reg is reset on every exit before the handles are freed.
  auto reg = ctx.onDone([m] { curl_multi_wakeup(m); });
  int running = 1;
  bool cancelled = false;
  for (;;) {
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      reg.reset();
      return std::unexpected(newError("{} {}: {}", call.method, printable, curl_multi_strerror(mc)));
    }
    if (!running) break;
    // Checked after each perform step, so a cancelled request returns the Context's error rather
    // than a transfer failure.
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  reg.reset();
  if (cancelled) return std::unexpected(ctx.err());

  CURLcode rc = CURLE_OK;
  int left = 0;
  // Drains curl's message queue to find this transfer's result code.
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  // Callback errors come first, because curl reports only that a write or read was aborted, not
  // why.
  if (ex.streamError) return std::unexpected(ex.streamError);
  if (ex.tooLarge) {
    return std::unexpected(newError("{} {}: response body larger than {} bytes", call.method, printable, call.maxBody));
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return std::unexpected(newError("{} {}: {}", call.method, printable, detail));
  }

  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  // The negotiated version replaces the proto taken from the status line when HTTP/2 was used.
  if (version == CURL_HTTP_VERSION_2_0) {
    ex.result.proto = "HTTP/2";
  }
  // HTTP/2 status lines carry no reason, so the standard phrase is filled in.
  if (ex.result.reason.empty()) ex.result.reason = standardReason(ex.result.status);
  // An empty body never reaches onBody, so the sink is called here once with an empty piece.
  if (call.bodySink && !ex.sinkCalled) {
    if (auto err = call.bodySink(ex.result, {})) return std::unexpected(err);
  }
  if (call.requireHTTP2 && version != CURL_HTTP_VERSION_2_0) {
    return std::unexpected(newError("{} {}: the server does not speak HTTP/2", call.method, printable));
  }
  char* next = nullptr;
  // REDIRECT_URL is set only when curl saw a redirect it did not follow, and it is already
  // resolved against the request URL.
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) *location = next;
  return std::move(ex.result);
}

// "https://user@Host:443/p" -> "host:443": what decides whether credentials may follow a redirect.
std::string authorityOf(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  url.remove_prefix(start + 3);
  // The authority ends at the first path, query or fragment character.
  url = url.substr(0, url.find_first_of("/?#"));
  // rfind takes the last '@', so "a@b@host:443" still yields "host:443" with all user information
  // dropped.
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return toLower(url);
}

// Collects the matching names first and deletes them afterwards, so that entries() is not changed
// while it is being walked.
void dropHeaders(HTTPHeaders& headers, bool (*which)(std::string_view)) {
  std::vector<std::string> names;
  for (const auto& [k, v] : headers.entries()) {
    if (which(k)) names.push_back(k);
  }
  for (const auto& k : names) headers.del(k);
}

// A chain of 10 redirects is followed; an 11th redirect answer fails.
constexpr int kMaxRedirects = 10;

}  // namespace

Result<CurlResult> curlPerform(const brimsel::Context& ctx, Transport& transport, const CurlCall& call) {
  if (!validToken(call.method)) {
    return std::unexpected(newError("invalid request: bad method {}", brimsel::utf8::quote(call.method)));
  }
  if (!call.url.starts_with("https://")) {
    return std::unexpected(newError("invalid request: {} is not an https URL", redactURL(call.url)));
  }
  for (const auto& [k, v] : call.headers.entries()) {
    if (!validToken(k) || !validHeaderValue(v)) {
      return std::unexpected(newError("invalid request: bad header {}", brimsel::utf8::quote(k)));
    }
  }
  // A Context that is already done fails before any handle is made.
  if (auto err = ctx.err()) return std::unexpected(err);
  // Without trust roots no server could be verified, so the call fails with ErrNoTrustRoots.
  if (!transport.tls().hasRoots()) return std::unexpected(Error(ErrNoTrustRoots));

  // hop is the request as it changes along the redirect chain, while call keeps the original's
  // followRedirects flag and the URL used in error messages.
  CurlCall hop = call;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    auto r = exchange(ctx, transport, hop, &location);
    if (!r) return r;
    const int status = r->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // Any answer that is not a followable redirect, including a 304 or a 3xx without Location, is
    // returned as the final answer.
    if (!call.followRedirects || !redirect || location.empty()) return r;
    if (redirects == kMaxRedirects) {
      return std::unexpected(newError("{} {}: more than {} redirects", call.method, redactURL(call.url), kMaxRedirects));
    }
    // Each hop must stay on https, like the first URL.
    if (!location.starts_with("https://")) {
      return std::unexpected(newError("{} {}: redirected to {}, which is not an https URL", hop.method,
                                      redactURL(hop.url), redactURL(location)));
    }
    // A 303 asks for the answer with a GET; so do a 301 and a 302 after a POST, as browsers do.
    // 307, 308 and the other methods on 301/302 keep the method and the body.
    if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.reset();
      // Content-* headers describe the body that was just dropped, so they go with it.
      dropHeaders(hop.headers, [](std::string_view k) { return toLower(k).starts_with("content-"); });
    }
    // Credentials go to the origin they were given for, never to another host or port.
    if (authorityOf(location) != authorityOf(hop.url)) {
      hop.basicAuth.reset();
      dropHeaders(hop.headers, isCredentialHeader);
    }
    // The next pass sends the rewritten request to the new URL and counts one more redirect.
    hop.url = std::move(location);
  }
}

}  // namespace talvex::web
