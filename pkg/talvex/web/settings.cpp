/*
 * Builds ServiceSettings from named variables through a lookup function, starting from the
 * defaults and replacing only what a variable sets. Each value is checked before it is stored:
 * hosts by checkHost, TLS roots by reading and parsing a PEM file, and keys and parameters by
 * decoding plus an exact byte length. The first bad variable ends the parse with its error, so
 * settings are never returned partly applied. fromEnvironment does the same over the process
 * environment.
 */
#include "talvex/web/settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/utf8.h"
#include "talvex/web/tls.h"

namespace talvex::web {

using brimsel::errorf;
using brimsel::newError;

std::vector<Bytes> ServiceSettings::defaultTLSRoots() {
  // The Signal service's two root certificates (DER, 1503 and 494 bytes) belong here. They are
  // not part of this source tree yet; until they are added, give them through
  // BRIMSEL_SIGNAL_TLS_ROOTS.
  return {};
}

// An out-of-range number still returns a host, cdnHosts[0], and reports the miss through valid
// when a pointer is given. With a null valid, the caller cannot tell.
const std::string& ServiceSettings::cdnHost(uint32_t cdnNumber, bool* valid) const {
  const bool ok = cdnNumber < cdnHosts.size();
  if (valid) *valid = ok;
  return cdnHosts[ok ? cdnNumber : 0];
}

namespace {

// A host name or address with an optional port, nothing else: no scheme, no user information,
// no path.
Error checkHost(const char* var, const std::string& v) {
  auto bad = [&] {
    return newError("{}: bad host {} (give a host name with an optional port, no URL)", var,
                    brimsel::utf8::quote(v));
  };
  if (v.empty()) return bad();
  std::string_view host = v;
  std::optional<std::string_view> port;
  // Bracketed hosts may hold only hex digits, ':' and '.'. Other hosts may hold letters, digits,
  // '.', '-' and '_'.
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return bad();
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad();
      port = rest.substr(1);
    }
    if (host.empty()) return bad();
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return bad();
    }
  } else {
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return bad();
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return bad();
    }
  }
  if (port) {
    // At most 5 digits keeps n below 100000, so it cannot overflow. Port 0 and anything above
    // 65535 are rejected.
    if (port->empty() || port->size() > 5) return bad();
    unsigned n = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return bad();
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return bad();
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(newError("cannot read {}", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  // A stream that stopped before end of file counts as a read error, not a short file.
  if (!in.good() && !in.eof()) return std::unexpected(newError("cannot read {}", path));
  return ss.str();
}

// Commas and whitespace separate items, and runs of separators yield no empty items: "a, b\n"
// gives "a" and "b".
std::vector<std::string> splitList(const std::string& v) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : v) {
    if (c == ',' || c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

Result<ServiceSettings> ServiceSettings::fromEnvironment() {
  return fromLookup([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

Result<ServiceSettings> ServiceSettings::fromLookup(
    const std::function<std::optional<std::string>(const char* name)>& getenv) {
  ServiceSettings s;
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto v = getenv(name);
    if (v && v->empty()) return std::nullopt;  // an empty variable means "not set"
    return v;
  };

  struct HostVar {
    const char* name;
    std::vector<std::string*> targets;
  };
  // CDN0 sets both cdnHosts[0] and cdnHosts[1], so CDNs 0 and 1 share a host whenever it is given.
  // Each host is checked once and then copied to every target.
  const HostVar hosts[] = {
      {"BRIMSEL_SIGNAL_CHAT_HOST", {&s.chatHost}},
      {"BRIMSEL_SIGNAL_STORAGE_HOST", {&s.storageHost}},
      {"BRIMSEL_SIGNAL_CDN0_HOST", {&s.cdnHosts[0], &s.cdnHosts[1]}},
      {"BRIMSEL_SIGNAL_CDN2_HOST", {&s.cdnHosts[2]}},
      {"BRIMSEL_SIGNAL_CDN3_HOST", {&s.cdnHosts[3]}},
      {"BRIMSEL_SIGNAL_GRPC_HOST", {&s.grpcHost}},
      {"BRIMSEL_SIGNAL_CDSI_HOST", {&s.cdsiHost}},
  };
  for (const auto& h : hosts) {
    if (auto v = get(h.name)) {
      if (auto err = checkHost(h.name, *v)) return std::unexpected(err);
      for (auto* t : h.targets) *t = *v;
    }
  }

  // A set variable must yield at least one root, so a file with no certificate is rejected just
  // like an unreadable one.
  if (auto path = get("BRIMSEL_SIGNAL_TLS_ROOTS")) {
    auto pem = readFile(*path);
    if (!pem) return std::unexpected(errorf(pem.error(), "BRIMSEL_SIGNAL_TLS_ROOTS: {}", pem.error().message()));
    auto roots = parsePEMCertificates(*pem);
    if (!roots) {
      return std::unexpected(errorf(roots.error(), "BRIMSEL_SIGNAL_TLS_ROOTS: {}", roots.error().message()));
    }
    if (roots->empty()) return std::unexpected(newError("BRIMSEL_SIGNAL_TLS_ROOTS: no certificate in {}", *path));
    s.tlsRoots = std::move(*roots);
  }

  if (auto v = get("BRIMSEL_SIGNAL_SEALED_SENDER_ROOTS")) {
    std::vector<Bytes> keys;
    for (const auto& item : splitList(*v)) {
      auto key = brimsel::base64Decode(item);
      // Every item must decode to exactly 33 bytes, and one bad item rejects the whole list. A
      // value made only of separators leaves no key and is refused.
      if (!key || key->size() != 33) {
        return std::unexpected(newError(
            "BRIMSEL_SIGNAL_SEALED_SENDER_ROOTS: each key must be the base64 of 33 bytes"));
      }
      keys.push_back(std::move(*key));
    }
    if (keys.empty()) return std::unexpected(newError("BRIMSEL_SIGNAL_SEALED_SENDER_ROOTS: no key"));
    s.sealedSenderTrustRoots = std::move(keys);
  }

  if (auto v = get("BRIMSEL_SIGNAL_SERVER_PUBLIC_PARAMS")) {
    auto params = brimsel::base64Decode(*v);
    // The size must match exactly; a shorter or longer value is rejected, not padded or cut.
    if (!params || params->size() != 673) {
      return std::unexpected(
          newError("BRIMSEL_SIGNAL_SERVER_PUBLIC_PARAMS: must be the base64 of 673 bytes"));
    }
    s.serverPublicParams = std::move(*params);
  }

  if (auto v = get("BRIMSEL_SIGNAL_CDSI_MEASUREMENT")) {
    auto m = brimsel::hexDecode(*v);
    if (!m || m->size() != 32) {
      return std::unexpected(
          newError("BRIMSEL_SIGNAL_CDSI_MEASUREMENT: must be 64 hexadecimal digits (32 bytes)"));
    }
    s.cdsiMeasurement = std::move(*m);
  }
  return s;
}

}  // namespace talvex::web
