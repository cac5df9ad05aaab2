// Contact discovery by phone number: one short-lived websocket to the contact-discovery host per
// lookup, an attested Noise channel to the enclave behind it, and the request and answers of the
// enclave over that channel.
//
// The usual exchange: the enclave sends its attestation; the client sends its handshake message;
// the enclave answers it; the client sends the encrypted lookup; the enclave answers with a token,
// which the client acknowledges, then with the entries; the client closes with 3000 "Normal".
#include "talvex/contact_discovery.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "talvex/client.h"

namespace talvex {

using brimsel::newError;
using brimsel::wrap;

namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(20);
constexpr int kRateLimitCloseCode = 4008;
constexpr size_t kEntrySize = 40;  // number (8), PNI (16), ACI (16)

uint64_t readBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

UUID uuidAt(const uint8_t* p) {
  UUID u;
  std::copy(p, p + 16, u.bytes.begin());
  return u;
}

// What goes into the log of a request or an answer: its shape, never the numbers or the accounts.
std::string describeRequest(const org::signal::cdsi::ClientRequest& r) {
  if (r.token_ack()) return "token_ack";
  return fmt::format("new_e164s: {} numbers", r.new_e164s().size() / 8);
}

}  // namespace

std::string formatRetryAfter(std::chrono::seconds d) {
  int64_t s = d.count();
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  const int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

std::string ContactDiscoveryRateLimitError::Error() const {
  return "contact discovery rate limited for " + formatRetryAfter(RetryAfter);
}

std::optional<std::chrono::seconds> rateLimitRetryAfter(const Error& err) {
  const auto* close = brimsel::as<web::CloseError>(err);
  if (!close || close->code != kRateLimitCloseCode) return std::nullopt;
  const auto j = nlohmann::json::parse(close->reason, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto it = j.find("retry_after");
  if (it == j.end() || !it->is_number()) return std::nullopt;
  // Whole seconds; a fraction is cut off. Values beyond what a duration holds are capped.
  constexpr double kMax = 9.2e9;  // about 292 years, the range of a nanosecond duration
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  v = std::clamp(std::trunc(v), -kMax, kMax);
  return std::chrono::seconds(static_cast<int64_t>(v));
}

Bytes encodeE164s(const std::vector<uint64_t>& numbers) {
  Bytes out;
  out.reserve(numbers.size() * 8);
  for (uint64_t n : numbers) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  }
  return out;
}

// ---- one exchange --------------------------------------------------------------------------------

ContactDiscoveryClient::ContactDiscoveryClient(Context ctx, std::shared_ptr<web::WebsocketConn> conn,
                                               Bytes measurement, brimsel::Clock& clock)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), measurement_(std::move(measurement)), clock_(clock) {}

Result<std::string> ContactDiscoveryClient::readBinary(std::string_view what) {
  std::string msg;
  auto type = conn_->read(ctx_, msg);
  if (!type) return std::unexpected(wrap(fmt::format("failed to read {}", what), type.error()));
  ++received_;
  if (*type != web::MessageType::Binary) {
    return std::unexpected(newError("expected binary message, got {}", web::messageTypeName(*type)));
  }
  return msg;
}

Error ContactDiscoveryClient::Handshake() {
  auto attestation = readBinary("attestation message");
  if (!attestation) return attestation.error();
  auto state = sardeq::NewCDS2ClientState(measurement_, brimsel::view(*attestation), clock_.now());
  if (!state) return wrap("failed to initialize CDS2 client state", state.error());
  state_.emplace(std::move(*state));
  auto initial = state_->InitialRequest();
  if (!initial) return wrap("failed to generate initial request", initial.error());
  if (auto err = conn_->write(ctx_, web::MessageType::Binary, brimsel::toString(*initial))) {
    return wrap("failed to write initial request", err);
  }
  auto finish = readBinary("handshake finish message");
  if (!finish) return finish.error();
  if (auto err = state_->CompleteHandshake(brimsel::view(*finish))) return wrap("failed to complete handshake", err);
  return {};
}

Error ContactDiscoveryClient::SendRequest(const org::signal::cdsi::ClientRequest& request) {
  std::string plain;
  if (!request.SerializeToString(&plain)) return newError("failed to marshal request: cannot encode ClientRequest");
  if (!state_) return newError("failed to encrypt request: no handshake yet");
  auto ciphertext = state_->EstablishedSend(brimsel::view(plain));
  if (!ciphertext) return wrap("failed to encrypt request", ciphertext.error());
  if (auto err = conn_->write(ctx_, web::MessageType::Binary, brimsel::toString(*ciphertext))) {
    return wrap("failed to write request", err);
  }
  return {};
}

Error ContactDiscoveryClient::ReadResponse() {
  while (!Response) {
    std::string msg;
    auto type = conn_->read(ctx_, msg);
    if (!type) return wrap("failed to read contact discovery message", type.error());
    ++received_;
    if (*type != web::MessageType::Binary) {
      return newError("unexpected contact discovery message type: {}", web::messageTypeName(*type));
    }
    if (auto err = handleResponse(brimsel::view(msg))) return wrap("failed to handle contact discovery message", err);
  }
  return {};
}

Error ContactDiscoveryClient::handleResponse(ByteView payload) {
  if (!state_) return newError("failed to decrypt message: no handshake yet");
  auto plain = state_->EstablishedReceive(payload);
  if (!plain) return wrap("failed to decrypt message", plain.error());
  org::signal::cdsi::ClientResponse resp;
  if (!resp.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return newError("failed to unmarshal message: cannot decode ClientResponse");
  }
  if (!resp.token().empty()) {
    Token = brimsel::toBytes(resp.token());
    org::signal::cdsi::ClientRequest ack;
    ack.set_token_ack(true);
    if (auto err = SendRequest(ack)) return wrap("failed to send token ack request", err);
  }
  const std::string& triples = resp.e164_pni_aci_triples();
  if (!triples.empty()) {
    if (triples.size() % kEntrySize != 0) {
      return newError("invalid response size {} (not divisible by 40)", triples.size());
    }
    types::ContactDiscoveryResponse result;
    const auto* p = reinterpret_cast<const uint8_t*>(triples.data());
    for (size_t off = 0; off < triples.size(); off += kEntrySize) {
      const uint64_t number = readBigEndian64(p + off);
      if (number == 0) continue;
      result[number] = types::CDSResponseEntry{uuidAt(p + off + 24), uuidAt(p + off + 8)};
    }
    Response = std::move(result);
  }
  return {};
}

// ---- the client's side ---------------------------------------------------------------------------

Result<types::ContactDiscoveryResponse> Client::LookupPhone(const Context& parent,
                                                            const std::vector<uint64_t>& numbers) {
  if (numbers.empty()) return types::ContactDiscoveryResponse{};
  org::signal::cdsi::ClientRequest request;
  request.set_new_e164s(brimsel::toString(encodeE164s(numbers)));
  auto [ctx, cancel] = parent.withTimeout(kLookupTimeout);
  auto result = doContactDiscovery(ctx, request);
  cancel();
  if (!result) return std::unexpected(result.error());
  if (!result->second.empty()) {
    std::lock_guard lock(cdTokenLock_);
    cdToken_ = result->second;
  }
  return std::move(result->first);
}

Bytes Client::ContactDiscoveryToken() const {
  std::lock_guard lock(cdTokenLock_);
  return cdToken_;
}

Result<std::pair<types::ContactDiscoveryResponse, Bytes>> Client::doContactDiscovery(
    const Context& parent, const org::signal::cdsi::ClientRequest& request) {
  auto transportR = transport();
  if (!transportR) return std::unexpected(transportR.error());
  web::Transport& t = **transportR;
  const Bytes& measurement = t.settings().cdsiMeasurement;
  if (measurement.size() != 32) {
    return std::unexpected(newError("no contact discovery enclave measurement configured"));
  }

  auto creds = getCredentialsWithCache(parent, cdAuth, cdAuthLock, "/v2/directory/auth");
  if (!creds) return std::unexpected(wrap("failed to fetch contact discovery auth", creds.error()));
  const brimsel::Logger log = parent.logger().with("websocket_type", "contact").with("username", creds->Username);
  const Context ctx = parent.withLogger(log);
  log.trace().msg("Got contact discovery credentials");

  // The credentials travel as the user information of the address (basic authentication of the
  // upgrade request), each part percent-encoded so that no character of theirs changes the URL.
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  const std::string url = fmt::format("wss://{}:{}@{}/v1/{}/discovery", escape(creds->Username),
                                      escape(creds->Password), t.settings().cdsiHost,
                                      brimsel::hexEncode(measurement));
  log.trace().msg("Connecting to contact discovery websocket");
  web::OpenResult opened = web::OpenWebsocket(ctx, t, url);
  if (opened.err) {
    if (auto retry = rateLimitRetryAfter(opened.err)) {
      ContactDiscoveryRateLimitError rl{*retry};
      return std::unexpected(Error::withPayload(rl.Error(), rl));
    }
    return std::unexpected(wrap("failed to open contact discovery websocket", opened.err));
  }

  // The connection is only held here and by the exchange: every way out drops it at once (no
  // closing handshake) unless it was closed first.
  ContactDiscoveryClient cdc(ctx, opened.conn, measurement, clock());

  log.trace().msg("Doing contact discovery websocket handshake");
  if (auto err = cdc.Handshake()) {
    // The service refuses a lookup over its rate limit by closing the socket before its first
    // message: that is a refusal of the opening, not a failed handshake.
    if (cdc.received() == 0) {
      if (auto retry = rateLimitRetryAfter(err)) {
        ContactDiscoveryRateLimitError rl{*retry};
        return std::unexpected(Error::withPayload(rl.Error(), rl));
      }
    }
    return std::unexpected(wrap("failed to handshake with contact discovery server", err));
  }
  log.trace().msg("Contact discovery websocket connected");
  if (auto err = cdc.SendRequest(request)) return std::unexpected(wrap("failed to send contact discovery request", err));
  log.trace().kv("request", describeRequest(request)).msg("Contact discovery request sent");
  if (auto err = cdc.ReadResponse()) return std::unexpected(err);
  log.trace().kv("response", fmt::format("{} entries", cdc.Response ? cdc.Response->size() : 0))
      .msg("Contact discovery response received");
  if (auto err = opened.conn->close(3000, "Normal")) {
    log.trace().err(err).msg("Error closing contact discovery websocket cleanly");
  }
  return std::make_pair(std::move(cdc.Response).value_or(types::ContactDiscoveryResponse{}), std::move(cdc.Token));
}

}  // namespace talvex
