// Contact discovery and usernames: the directory credentials on the chat service, the
// contact-discovery host with the enclave's side of the attested channel, and the gRPC host's
// anonymous username lookup.
#include <openssl/rand.h>

#include "brimsel_native_server/account.h"
#include "cds2pb/cds2.pb.h"
#include "testnet_internal.h"

namespace brimsel::testnet {

namespace {

// Standard WebSocket close code for a policy violation. It closes a connection when attestation
// fails, when a message comes before the session exists or is not binary, when the handshake is
// refused or when a request cannot be decrypted or parsed.
constexpr int kPolicyViolation = 1008;

// One connection to the enclave.
struct Session {
  // Kept so that the client's handshake can later be accepted against the same attestation that
  // was sent on open.
  Bytes attestation;
  // Stays empty until the first binary message completes the handshake, and its presence decides
  // whether a message is a handshake or an encrypted request.
  std::optional<native::server::EnclaveConnection> channel;
  // A later lookup before the acknowledgement overwrites it, so only the latest triples are ever
  // sent.
  std::optional<Bytes> pendingTriples;  // sent once the token is acknowledged
};

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return b;
}

// Turns "+" followed by digits into that number, for example "+15551234" gives 15551234; a string
// without the plus, without digits or with any other character gives nothing, and such an account
// is never found by a lookup.
std::optional<uint64_t> e164Number(const std::string& e164) {
  if (e164.size() < 2 || e164[0] != '+') return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 1; i < e164.size(); ++i) {
    if (e164[i] < '0' || e164[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(e164[i] - '0');
  }
  return n;
}

// Appends eight bytes, most significant first, so 0x0102 becomes 00 00 00 00 00 00 01 02, the same
// order onMessage decodes requests in.
void putBigEndian64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

// Shared by the directory-auth route, the upgrade check and the socket handlers; the maps, the
// behaviour and the counters are read and written under mu.
struct DiscoveryArea {
  native::server::ContactDiscoveryEnclave enclave = native::server::ContactDiscoveryEnclave::generate();
  std::mutex mu;
  DiscoveryBehaviour behaviour;
  std::map<std::string, std::string> passwords;  // directory credentials: user name -> password
  std::map<uint64_t, Session> sessions;          // by connection
  // One entry per accepted request, holding its numbers in the order sent, including requests
  // answered with test-set triples.
  std::vector<std::vector<uint64_t>> lookups;
  size_t tokenAcks = 0;
};

void installDiscovery(TestNet::Impl& net) {
  net.discoveryArea = std::make_shared<DiscoveryArea>();
  auto area = net.discoveryArea;
  // The user name is the hex of the caller's ACI bytes and the password is the current seconds, a
  // colon and 40 hex characters; a new call replaces the old password, so only the latest pair
  // passes decideUpgrade.
  net.route("GET", "/v2/directory/auth", [area](const Call& call) {
    if (!call.caller) return reply(401);
    const std::string user = hexEncode(call.caller->aci.bytes);
    const std::string password = std::to_string(nowMs() / 1000) + ":" + hexEncode(randomBytes(20));
    {
      std::lock_guard lock(area->mu);
      area->passwords[user] = password;
    }
    return jsonReply(200, Json{{"username", user}, {"password", password}});
  });
}

namespace {

// Whether an upgrade names a measurement and carries directory credentials that were handed out.
fakeservice::HTTPReply decideUpgrade(DiscoveryArea& area, const fakeservice::HTTPRequestInfo& info) {
  const std::string prefix = "/v1/", suffix = "/discovery";
  const std::string& p = info.path;
  // Only the shape is checked: "/v1/", exactly 64 hex characters and "/discovery"; the hex is
  // never compared with the enclave's measurement.
  const bool shaped = p.size() == prefix.size() + 64 + suffix.size() && p.starts_with(prefix) && p.ends_with(suffix) &&
                      hexDecode(p.substr(prefix.size(), 64)).has_value();
  if (!shaped) return {404, {}, "not found"};
  const auto auth = info.headers.get("Authorization");
  if (!auth || !auth->starts_with("Basic ")) return {401, {}, "unauthorized"};
  auto raw = base64Decode(auth->substr(6));
  if (!raw) return {401, {}, "unauthorized"};
  const std::string text(raw->begin(), raw->end());
  // Splitting at the first colon is enough because the hex user name has none, while the password
  // itself contains one.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return {401, {}, "unauthorized"};
  std::lock_guard lock(area.mu);
  auto it = area.passwords.find(text.substr(0, colon));
  if (it == area.passwords.end() || it->second != text.substr(colon + 1)) return {401, {}, "unauthorized"};
  return {101, {}, {}};
}

// The entries of a lookup: for each number, its account's PNI and ACI, or zeros.
Bytes answerLookup(TestNet::Impl& net, const std::vector<uint64_t>& numbers) {
  // Rebuilt on each lookup under net.mu, so accounts added since the last lookup are found; if two
  // accounts share a number, the one later in map order wins.
  std::map<uint64_t, const Account*> byNumber;
  Bytes out;
  std::lock_guard lock(net.mu);
  for (const auto& [aci, account] : net.accounts) {
    if (auto n = e164Number(account.e164)) byNumber[*n] = &account;
  }
  // Each entry is the 8-byte number followed either by the PNI and ACI bytes or by 32 zero bytes.
  for (uint64_t n : numbers) {
    putBigEndian64(out, n);
    auto it = byNumber.find(n);
    if (it == byNumber.end()) {
      out.insert(out.end(), 32, 0);
    } else {
      out.insert(out.end(), it->second->pni.bytes.begin(), it->second->pni.bytes.end());
      out.insert(out.end(), it->second->aci.bytes.begin(), it->second->aci.bytes.end());
    }
  }
  return out;
}

void onOpen(TestNet::Impl& net, DiscoveryArea& area, const fakeservice::WSConnection& c) {
  // Copied under the lock so that the rest of the open runs without holding it.
  DiscoveryBehaviour b;
  {
    std::lock_guard lock(area.mu);
    b = area.behaviour;
  }
  // A refusal closes before any session exists, so any message that still arrives is answered as
  // unexpected.
  if (b.refuseCode != 0) {
    net.cdsi->closeConnection(c.id, b.refuseCode, b.refuseReason);
    return;
  }
  const uint64_t now = static_cast<uint64_t>(nowMs());
  // By default the attestation is valid from an hour before now to an hour after; a test window
  // can make it stale or not yet valid.
  const auto window = b.attestationWindow.value_or(std::make_pair(now - 3'600'000, now + 3'600'000));
  auto attestation = area.enclave.attest(window.first, window.second);
  if (!attestation) {
    net.cdsi->closeConnection(c.id, kPolicyViolation, attestation.error().message);
    return;
  }
  {
    std::lock_guard lock(area.mu);
    area.sessions[c.id].attestation = *attestation;
  }
  if (b.attestationAsText) {
    net.cdsi->sendRawTo(c.id, false, hexEncode(*attestation));  // a text message holds UTF-8
  } else {
    net.cdsi->sendRawTo(c.id, true, std::string(attestation->begin(), attestation->end()));
  }
}

// Encrypts and sends one answer of the enclave; false when the channel refuses.
bool sendResponse(TestNet::Impl& net, Session& s, uint64_t conn, const org::signal::cdsi::ClientResponse& r) {
  const std::string plain = r.SerializeAsString();
  auto ct = s.channel->send(view(plain));
  if (!ct) return false;
  net.cdsi->sendRawTo(conn, true, std::string(ct->begin(), ct->end()));
  return true;
}

void onMessage(TestNet::Impl& net, DiscoveryArea& area, const fakeservice::WSConnection& c, bool binary,
               const std::string& data) {
  std::unique_lock lock(area.mu);
  auto it = area.sessions.find(c.id);
  if (it == area.sessions.end() || !binary) {
    lock.unlock();
    net.cdsi->closeConnection(c.id, kPolicyViolation, "unexpected message");
    return;
  }
  Session& s = it->second;
  if (!s.channel) {
    // The first binary message is the client's handshake; the answer goes back as a raw binary
    // frame, and every later message must be encrypted on this channel.
    auto accepted = area.enclave.accept(s.attestation, view(data));
    if (!accepted) {
      lock.unlock();
      net.cdsi->closeConnection(c.id, kPolicyViolation, accepted.error().message);
      return;
    }
    s.channel.emplace(std::move(*accepted));
    const Bytes& answer = s.channel->handshake_answer();
    net.cdsi->sendRawTo(c.id, true, std::string(answer.begin(), answer.end()));
    return;
  }
  auto plain = s.channel->receive(view(data));
  org::signal::cdsi::ClientRequest req;
  if (!plain || !req.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    lock.unlock();
    net.cdsi->closeConnection(c.id, kPolicyViolation, "bad request");
    return;
  }
  org::signal::cdsi::ClientResponse resp;
  // Every acknowledgement is counted, even one with nothing pending; since the triples are cleared
  // after sending, a repeated acknowledgement gets no answer.
  if (req.token_ack()) {
    ++area.tokenAcks;
    if (!s.pendingTriples) return;
    resp.set_e164_pni_aci_triples(std::string(s.pendingTriples->begin(), s.pendingTriples->end()));
    s.pendingTriples.reset();
    sendResponse(net, s, c.id, resp);
    return;
  }
  const std::string& e164s = req.new_e164s();
  // The numbers come packed as 8-byte big-endian values, so 16 bytes give two numbers; an empty
  // field or a partial value closes with 4003.
  if (e164s.empty() || e164s.size() % 8 != 0) {
    lock.unlock();
    net.cdsi->closeConnection(c.id, 4003, "invalid request");
    return;
  }
  std::vector<uint64_t> numbers;
  for (size_t off = 0; off < e164s.size(); off += 8) {
    uint64_t n = 0;
    for (size_t i = 0; i < 8; ++i) n = (n << 8) | static_cast<uint8_t>(e164s[off + i]);
    numbers.push_back(n);
  }
  area.lookups.push_back(numbers);
  const DiscoveryBehaviour b = area.behaviour;
  // The area lock is released while answerLookup takes net.mu, so the two mutexes are never held
  // together here.
  lock.unlock();
  Bytes triples = b.triples ? *b.triples : answerLookup(net, numbers);
  lock.lock();
  // With noToken the triples come at once; otherwise a random 32-byte token is sent and the
  // triples wait for its acknowledgement.
  if (b.noToken) {
    resp.set_e164_pni_aci_triples(std::string(triples.begin(), triples.end()));
  } else {
    s.pendingTriples = std::move(triples);
    const Bytes token = randomBytes(32);
    resp.set_token(std::string(token.begin(), token.end()));
  }
  sendResponse(net, s, c.id, resp);
}

}  // namespace

// Uses the area made by installDiscovery, which must run first; closing a connection drops its
// session.
void listenDiscovery(TestNet::Impl& net) {
  auto area = net.discoveryArea;
  net.cdsi = std::make_unique<fakeservice::FakeService>(net.cert);
  net.cdsi->onUpgrade([area](const fakeservice::HTTPRequestInfo& info) { return decideUpgrade(*area, info); });
  net.cdsi->onConnection([&net, area](const fakeservice::WSConnection& c, bool open) {
    if (open) {
      onOpen(net, *area, c);
    } else {
      std::lock_guard lock(area->mu);
      area->sessions.erase(c.id);
    }
  });
  net.cdsi->onRawMessage([&net, area](const fakeservice::WSConnection& c, bool binary, std::string data) {
    onMessage(net, *area, c, binary, data);
  });
  net.grpc = std::make_unique<fakeservice::FakeGRPCService>(net.cert);
}

// Clients can name this measurement in the upgrade path, although decideUpgrade only checks its
// shape.
const Bytes& TestNet::cdsiMeasurement() const { return impl_->discoveryArea->enclave.measurement(); }

// Refusal and attestation settings apply to connections opened afterwards; the triples override
// and noToken are read again for each lookup.
void TestNet::setDiscovery(DiscoveryBehaviour behaviour) {
  std::lock_guard lock(impl_->discoveryArea->mu);
  impl_->discoveryArea->behaviour = std::move(behaviour);
}

fakeservice::FakeService& TestNet::discovery() { return *impl_->cdsi; }

// Returns a copy, so later lookups do not change what the caller holds.
std::vector<std::vector<uint64_t>> TestNet::discoveryLookups() const {
  std::lock_guard lock(impl_->discoveryArea->mu);
  return impl_->discoveryArea->lookups;
}

size_t TestNet::discoveryTokenAcks() const {
  std::lock_guard lock(impl_->discoveryArea->mu);
  return impl_->discoveryArea->tokenAcks;
}

// Fails for an unknown ACI or a username the hash refuses; otherwise the gRPC host maps the
// username's hash to the raw ACI bytes for anonymous lookup.
Error TestNet::setUsername(const UUID& aci, const std::string& username) {
  if (!account(aci)) return newError("no account {}", aci.String());
  auto hash = native::server::username_hash(username);
  if (!hash) return newError("username {}: {}", username, hash.error().message);
  impl_->grpc->setAccount(*hash, 1, Bytes(aci.bytes.begin(), aci.bytes.end()));
  return {};
}

fakeservice::FakeGRPCService& TestNet::grpc() { return *impl_->grpc; }

}  // namespace brimsel::testnet
