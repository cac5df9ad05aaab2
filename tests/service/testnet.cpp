/*
 * Runs an in-process fake of the messaging service. Impl holds the accounts, devices, queues,
 * routes, injected replies and request log behind one mutex, mu, and its condition variable cv
 * wakes the await methods. Requests arrive two ways: over the fake chat server's WebSocket, where
 * the connection's tag names the caller, or through TestNet::call, which checks Basic credentials.
 * Both paths become a Call through parseCall and go through dispatch. The constructor installs
 * every area's routes before the chat server exists, and the destructor stops the servers while
 * Impl is still alive.
 */
#include "testnet.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

#include "testnet_internal.h"

namespace brimsel::testnet {

namespace {

// The service areas; a new area file adds its installer here.
constexpr void (*kAreas[])(TestNet::Impl&) = {installAccounts, installKeys, installMessages, installCertificates,
                                                        installProvisioning, installDiscovery,
                                                        installAttachments, installStorage, installProfiles,
                                                        installGroups};

// Splits an absolute path into segments and keeps empty ones: "/v1/devices/" gives v1, devices and
// an empty last segment, and a path that does not start with '/' gives no segments. Route patterns
// are split the same way, so dispatch can compare them segment by segment.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  if (path.empty() || path[0] != '/') return out;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

const char* reasonPhrase(uint32_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A framed request as the handlers see it (the caller is filled by who received it).
Call parseCall(const fakeservice::WSRequest& req) {
  Call call;
  call.verb = req.verb();
  const std::string& target = req.path();
  const auto q = target.find('?');
  call.path = target.substr(0, q);
  if (q != std::string::npos) call.query = target.substr(q + 1);
  // Header names are lowercased and values trimmed, so Call::header can look them up by lower-case
  // name. Lines without a colon are skipped, and a repeated name keeps its last value.
  for (const auto& h : req.headers()) {
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    call.headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
  }
  if (req.has_body()) call.body = req.body();
  // Splits the query on '&' and each pair at its first '=', with no unescaping: "a=1&b" gives a =
  // "1" and b = "". A repeated name keeps its last value.
  size_t start = 0;
  while (start < call.query.size()) {
    size_t amp = call.query.find('&', start);
    if (amp == std::string::npos) amp = call.query.size();
    const std::string pair = call.query.substr(start, amp - start);
    const auto eq = pair.find('=');
    call.params[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = amp + 1;
  }
  return call;
}

// Signed and last-resort keys are moved out of the input, and the one-time pre-keys are copied
// into the key set's own containers.
void fillKeys(KeySet& k, IdentityKeys& in) {
  k.signedPreKey = std::move(in.signedPreKey);
  k.lastResortKyber = std::move(in.lastResortKyber);
  k.preKeys.assign(in.preKeys.begin(), in.preKeys.end());
  k.kyberPreKeys.assign(in.kyberPreKeys.begin(), in.kyberPreKeys.end());
}

// Moves the password and name out of the spec, so the spec is spent after one call. createdMs
// records the wall-clock creation time in milliseconds.
Device newDevice(uint32_t id, DeviceSpec& spec) {
  Device d;
  d.id = id;
  d.registrationId = spec.registrationId;
  d.pniRegistrationId = spec.pniRegistrationId;
  d.password = std::move(spec.password);
  d.name = std::move(spec.name);
  d.createdMs = nowMs();
  fillKeys(d.aciKeys, spec.aci);
  fillKeys(d.pniKeys, spec.pni);
  return d;
}

// Produces seven digits from 1000000 to 9999999 after a fixed prefix, because rng() % 9000000
// spans 0 to 8999999. The mutex and generator are static, so every TestNet in the process shares
// them.
std::string freshE164() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return "+3361" + std::to_string(1000000 + rng() % 9000000);
}

}  // namespace

// ---- helpers -------------------------------------------------------------------------------------

WSReply reply(uint32_t status, std::optional<std::string> body) {
  // Content-Type is added only when there is a body, so a body-less reply carries no headers.
  WSReply r;
  r.status = status;
  r.message = reasonPhrase(status);
  r.body = std::move(body);
  if (r.body) r.headers.push_back("Content-Type:application/json");
  return r;
}

WSReply jsonReply(uint32_t status, const Json& body) { return reply(status, body.dump()); }

std::optional<Bytes> decodeBase64(const std::string& text) {
  // Pads with '=' up to a multiple of four so that unpadded input decodes too; a 6-character text
  // gets two '=' to reach 8.
  std::string padded = text;
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto r = base64Decode(padded);
  if (!r) return std::nullopt;
  return *r;
}

std::string encodeBase64(ByteView b) { return base64Encode(b); }

// Accepts only ASCII digits, at most 20 of them, with no sign; leading zeros are fine.
std::optional<uint64_t> parseDecimal(const std::string& text, uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks the bound before multiplying, so v * 10 + digit never exceeds max. With max
    // 4294967295 and v = 429496729 at the last digit, digit 5 passes because (4294967290) / 10 =
    // 429496729, but digit 6 fails against 429496728.
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string callerTag(const Caller& c) { return c.aci.String() + "." + std::to_string(c.deviceId); }

std::optional<Caller> callerFromTag(const std::string& tag) {
  const auto dot = tag.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  auto aci = UUID::Parse(tag.substr(0, dot));
  if (!aci) return std::nullopt;
  const auto device = parseDecimal(tag.substr(dot + 1), 0xFFFFFFFFu);
  if (!device) return std::nullopt;
  return Caller{*aci, static_cast<uint32_t>(*device)};
}

const std::string* Call::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

const std::string* Call::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

// ---- the inside ----------------------------------------------------------------------------------

TestNet::Impl::Impl()
    : cert(ca.issueServer()),
      certificates(native::server::CertificateAuthority::generate()),
      zk(native::server::ZkServer::generate()) {}

// Patterns are split once, at registration. A "{}" segment matches any one segment and hands it to
// the handler in call.args.
void TestNet::Impl::route(std::string verb, const std::string& pattern, Handler handler) {
  routes.push_back(Route{std::move(verb), splitPath(pattern), std::move(handler)});
}

// Answers in three steps: a one-shot injected reply first, then the first matching route, then
// 404. Every answer, injected or routed, is logged in seen with its caller and status.
WSReply TestNet::Impl::dispatch(Call call) {
  const std::string full = call.query.empty() ? call.path : call.path + "?" + call.query;
  std::optional<WSReply> answer;
  {
    std::lock_guard lock(mu);
    // Injected replies match on verb, where an empty verb matches any, and on a prefix of the path
    // including its query. They are tried in the order they were added, and the first match is
    // removed, so each one answers a single request.
    for (auto it = injected.begin(); it != injected.end(); ++it) {
      if ((it->verb.empty() || it->verb == call.verb) && full.rfind(it->pathPrefix, 0) == 0) {
        answer = it->reply;
        injected.erase(it);
        break;
      }
    }
  }
  // Routes run without mu held, so a handler can take the lock itself. A route matches only with
  // the same verb and the same number of segments, and the first match in registration order wins,
  // which follows kAreas order across areas.
  if (!answer) {
    const auto segments = splitPath(call.path);
    for (const auto& r : routes) {
      if (r.verb != call.verb || r.segments.size() != segments.size()) continue;
      std::vector<std::string> args;
      bool match = true;
      for (size_t i = 0; i < segments.size() && match; ++i) {
        if (r.segments[i] == "{}") {
          args.push_back(segments[i]);
        } else {
          match = r.segments[i] == segments[i];
        }
      }
      if (!match) continue;
      call.args = std::move(args);
      answer = r.handler(call);
      break;
    }
  }
  if (!answer) answer = reply(404);
  std::lock_guard lock(mu);
  seen.push_back(SeenRequest{call.verb, full,
                             call.caller ? std::optional<DeviceRef>(DeviceRef{call.caller->aci, call.caller->deviceId})
                                         : std::nullopt,
                             answer->status});
  return *answer;
}

// These lookups read the shared maps without locking. The callers here hold mu around them and use
// the returned pointers only while it is held.
Account* TestNet::Impl::accountByAci(const UUID& aci) {
  auto it = accounts.find(aci);
  return it == accounts.end() ? nullptr : &it->second;
}

Account* TestNet::Impl::accountFor(const sardeq::ServiceID& id) {
  if (id.Type == sardeq::ServiceIDType::ACI) return accountByAci(id.UUID);
  auto it = aciByPni.find(id.UUID);
  return it == aciByPni.end() ? nullptr : accountByAci(it->second);
}

Device* TestNet::Impl::device(const DeviceRef& ref) {
  Account* a = accountByAci(ref.aci);
  if (!a) return nullptr;
  auto it = a->devices.find(ref.deviceId);
  return it == a->devices.end() ? nullptr : &it->second;
}

// The username is either an aci.deviceId tag or a bare ACI, which means device 1; for "<aci>.2"
// the password is checked against device 2. On failure, status stays 401 unless the credentials
// matched a device with a nonzero refuseStatus, which is reported instead. On success, status is
// 0.
std::optional<Caller> TestNet::Impl::authenticate(const std::string& value, uint32_t* status) {
  *status = 401;
  const std::string prefix = "Basic ";
  if (value.rfind(prefix, 0) != 0) return std::nullopt;
  auto raw = base64Decode(trim(value.substr(prefix.size())));
  if (!raw) return std::nullopt;
  const std::string text(raw->begin(), raw->end());
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string user = text.substr(0, colon);
  const std::string password = text.substr(colon + 1);
  std::optional<Caller> who = callerFromTag(user);
  if (!who) {
    auto aci = UUID::Parse(user);
    if (!aci) return std::nullopt;
    who = Caller{*aci, 1};
  }
  std::lock_guard lock(mu);
  Device* d = device(DeviceRef{who->aci, who->deviceId});
  if (!d || d->password.empty() || d->password != password) return std::nullopt;
  if (d->refuseStatus != 0) {
    *status = d->refuseStatus;
    return std::nullopt;
  }
  *status = 0;
  return who;
}

// ---- TestNet -------------------------------------------------------------------------------------

TestNet::TestNet() : impl_(std::make_unique<Impl>()) {
  // Areas install their routes and upgrade handlers before the chat server is created, so no
  // request can meet an empty routing table.
  Impl& net = *impl_;
  for (auto install : kAreas) install(net);
  // These lambdas keep a reference to Impl. The reference holds because the destructor stops the
  // chat server while impl_ still owns Impl.
  net.chat = std::make_unique<fakeservice::FakeService>(net.cert);
  // Upgrades are looked up by exact path, and an unknown path gets a plain 404 HTTP reply.
  net.chat->onUpgradeTagged([&net](const fakeservice::HTTPRequestInfo& info) {
    auto it = net.upgrades.find(info.path);
    if (it == net.upgrades.end()) return fakeservice::UpgradeDecision{fakeservice::HTTPReply{404, {}, "not found"}, {}};
    return it->second(info);
  });
  net.chat->onConnection([&net](const fakeservice::WSConnection& c, bool open) {
    for (const auto& o : net.connectionObservers) o(c, open);
  });
  net.chat->routeWS([&net](const fakeservice::WSRequest& req, const fakeservice::WSConnection& conn)
                        -> std::optional<WSReply> {
    Call call = parseCall(req);
    // A connection with no tag gives its requests no caller. A tagged connection names its caller,
    // and that device is checked against the current devices on every request.
    if (!conn.tag.empty()) {
      auto who = callerFromTag(conn.tag);
      bool known = false;
      if (who) {
        std::lock_guard lock(net.mu);
        known = net.device(DeviceRef{who->aci, who->deviceId}) != nullptr;
      }
      if (!known) return reply(401);  // the device was removed while its socket was open
      call.caller = who;
    }
    return net.dispatch(std::move(call));
  });
  listenDiscovery(net);
  listenAttachments(net);
  listenStorage(net);
  listenGroups(net);
}

// Stops attachments, discovery and chat in turn while Impl is still alive, since their callbacks
// refer to it.
TestNet::~TestNet() {
  stopAttachments(*impl_);
  if (impl_->cdsi) impl_->cdsi->stop();
  if (impl_->chat) impl_->chat->stop();
}

Bytes TestNet::serverPublicParams() const { return impl_->zk.public_params(); }

Result<Bytes> TestNet::issueGroupSendEndorsements(const std::vector<Bytes>& memberCiphertexts,
                                                  uint64_t expiration) const {
  auto issued = impl_->zk.issue_group_send_endorsements(memberCiphertexts, expiration);
  if (!issued) return std::unexpected(newError("issue group send endorsements: {}", issued.error().message));
  return *issued;
}

talvex::web::ServiceSettings TestNet::settings() const {
  talvex::web::ServiceSettings s;
  const std::string host = impl_->chat->host();
  s.chatHost = host;
  // The chat listener also serves the storage area.
  s.storageHost = host;
  // Indexed by CDN number: slot 1 reuses CDN 0's host, and slots 2 and 3 have their own.
  s.cdnHosts = {cdnHost(*impl_, 0), cdnHost(*impl_, 0), cdnHost(*impl_, 2), cdnHost(*impl_, 3)};
  s.grpcHost = impl_->grpc->host();
  s.cdsiHost = impl_->cdsi->host();
  s.cdsiMeasurement = cdsiMeasurement();
  s.tlsRoots = {impl_->ca.rootDER()};
  s.sealedSenderTrustRoots = {Bytes(impl_->certificates.trust_root_public_key().begin(),
                                    impl_->certificates.trust_root_public_key().end())};
  s.serverPublicParams = serverPublicParams();
  return s;
}

// Writes the root certificate as PEM to testnet-ca.pem in dir, replacing any earlier file. It
// returns variables naming every host plus that file, and a failed write gives an error instead.
Result<std::map<std::string, std::string>> TestNet::environment(const std::filesystem::path& dir) const {
  const std::filesystem::path pem = dir / "testnet-ca.pem";
  {
    std::ofstream out(pem, std::ios::binary | std::ios::trunc);
    out << impl_->ca.rootPEM();
    if (!out.flush()) return std::unexpected(newError("cannot write {}", pem.string()));
  }
  const std::string host = impl_->chat->host();
  return std::map<std::string, std::string>{
      {"BRIMSEL_SIGNAL_CHAT_HOST", host},
      {"BRIMSEL_SIGNAL_STORAGE_HOST", host},
      {"BRIMSEL_SIGNAL_CDN0_HOST", cdnHost(*impl_, 0)},
      {"BRIMSEL_SIGNAL_CDN2_HOST", cdnHost(*impl_, 2)},
      {"BRIMSEL_SIGNAL_CDN3_HOST", cdnHost(*impl_, 3)},
      {"BRIMSEL_SIGNAL_GRPC_HOST", impl_->grpc->host()},
      {"BRIMSEL_SIGNAL_CDSI_HOST", impl_->cdsi->host()},
      {"BRIMSEL_SIGNAL_CDSI_MEASUREMENT", hexEncode(cdsiMeasurement())},
      {"BRIMSEL_SIGNAL_TLS_ROOTS", pem.string()},
      {"BRIMSEL_SIGNAL_SEALED_SENDER_ROOTS", base64Encode(impl_->certificates.trust_root_public_key())},
      {"BRIMSEL_SIGNAL_SERVER_PUBLIC_PARAMS", base64Encode(serverPublicParams())},
  };
}

signalservice::Envelope serverDeliveryReceipt(const UUID& from, uint32_t fromDevice, uint64_t timestamp) {
  signalservice::Envelope env;
  env.set_type(signalservice::Envelope::SERVER_DELIVERY_RECEIPT);
  env.set_sourceserviceid(from.String());
  env.set_sourcedeviceid(fromDevice);
  env.set_clienttimestamp(timestamp);
  return env;
}

// The static_assert ensures the server library's Bytes is this same type, so a reference can be
// returned without any conversion.
const Bytes& TestNet::trustRoot() const {
  static_assert(std::is_same_v<native::server::Bytes, Bytes>);
  return impl_->certificates.trust_root_public_key();
}

fakeservice::FakeService& TestNet::chat() { return *impl_->chat; }

// Builds the same WSRequest a socket would carry, so parseCall treats both paths alike. Given
// credentials go through authenticate as a Basic header; a refusal returns its status at once,
// skips dispatch and so never shows up in requests(). Without credentials the call has no caller.
fakeservice::WSReply TestNet::call(const std::optional<Credentials>& auth, const std::string& verb,
                                   const std::string& path, const std::vector<std::string>& headers,
                                   std::optional<std::string> body) {
  fakeservice::WSRequest req;
  req.set_verb(verb);
  req.set_path(path);
  for (const auto& h : headers) req.add_headers(h);
  if (body) req.set_body(*body);
  Call call = parseCall(req);
  if (auth) {
    uint32_t status = 0;
    call.caller = impl_->authenticate("Basic " + base64Encode(view(auth->username + ":" + auth->password)), &status);
    if (!call.caller) return reply(status);
  }
  return impl_->dispatch(std::move(call));
}

// Input is checked before the lock: 33-byte identity keys, a primary password and, when given, a
// profile key that yields an access key. The duplicate check and both inserts happen under one
// lock, so two creations cannot both claim an ACI or PNI. An empty e164 is drawn from freshE164.
Result<AccountIds> TestNet::createAccount(AccountSpec spec) {
  if (spec.aciIdentityKey.size() != 33 || spec.pniIdentityKey.size() != 33) {
    return std::unexpected(newError("an account needs its ACI and PNI identity keys (33 bytes each)"));
  }
  if (spec.primary.password.empty()) return std::unexpected(newError("the primary device needs a password"));
  Account a;
  a.aci = spec.aci.value_or(UUID::New());
  a.pni = spec.pni.value_or(UUID::New());
  a.e164 = spec.e164.empty() ? freshE164() : spec.e164;
  a.aciIdentityKey = std::move(spec.aciIdentityKey);
  a.pniIdentityKey = std::move(spec.pniIdentityKey);
  if (spec.profileKey) {
    auto key = deriveAccessKey(*spec.profileKey);
    if (!key) return std::unexpected(key.error());
    a.accessKey = *key;
  }
  a.unrestrictedUnidentifiedAccess = spec.unrestrictedUnidentifiedAccess;
  a.devices.emplace(1, newDevice(1, spec.primary));
  AccountIds ids{a.aci, a.pni, a.e164};
  std::lock_guard lock(impl_->mu);
  if (impl_->accounts.contains(a.aci) || impl_->aciByPni.contains(a.pni)) {
    return std::unexpected(newError("an account with this ACI or PNI exists already"));
  }
  impl_->aciByPni[a.pni] = a.aci;
  impl_->accounts.emplace(a.aci, std::move(a));
  return ids;
}

// IDs come from the account's nextDeviceId counter, which only grows, so a removed device's ID is
// not handed out again.
Result<uint32_t> TestNet::addDevice(const UUID& aci, DeviceSpec spec) {
  if (spec.password.empty()) return std::unexpected(newError("a device needs a password"));
  std::lock_guard lock(impl_->mu);
  Account* a = impl_->accountByAci(aci);
  if (!a) return std::unexpected(newError("no account {}", aci.String()));
  const uint32_t id = a->nextDeviceId++;
  a->devices.emplace(id, newDevice(id, spec));
  return id;
}

// cv is notified so that awaitDrained and awaitDisconnected, which count a missing device as done,
// can return. The device's sockets are dropped only after mu is released.
Error TestNet::removeDevice(DeviceRef ref) {
  {
    std::lock_guard lock(impl_->mu);
    Account* a = impl_->accountByAci(ref.aci);
    if (!a || !a->devices.contains(ref.deviceId)) return newError("no device {}.{}", ref.aci.String(), ref.deviceId);
    a->devices.erase(ref.deviceId);
    impl_->cv.notify_all();
  }
  dropConnections(ref);  // its authenticated sockets end, as the service ends them
  return {};
}

std::vector<uint32_t> TestNet::devices(const UUID& aci) const {
  std::lock_guard lock(impl_->mu);
  std::vector<uint32_t> out;
  if (Account* a = impl_->accountByAci(aci)) {
    for (const auto& [id, d] : a->devices) out.push_back(id);
  }
  return out;
}

std::optional<AccountIds> TestNet::account(const UUID& aciOrPni) const {
  std::lock_guard lock(impl_->mu);
  Account* a = impl_->accountByAci(aciOrPni);
  if (!a) a = impl_->accountFor(sardeq::NewPNIServiceID(aciOrPni));
  if (!a) return std::nullopt;
  return AccountIds{a->aci, a->pni, a->e164};
}

std::map<std::string, bool> TestNet::capabilities(DeviceRef ref) const {
  std::lock_guard lock(impl_->mu);
  Device* d = impl_->device(ref);
  return d ? d->capabilities : std::map<std::string, bool>{};
}

size_t TestNet::preKeyCount(DeviceRef ref, bool pni, bool kyber) const {
  std::lock_guard lock(impl_->mu);
  Device* d = impl_->device(ref);
  if (!d) return 0;
  return kyber ? d->keys(pni).kyberPreKeys.size() : d->keys(pni).preKeys.size();
}

std::optional<PublishedKey> TestNet::signedPreKey(DeviceRef ref, bool pni) const {
  std::lock_guard lock(impl_->mu);
  Device* d = impl_->device(ref);
  return d ? d->keys(pni).signedPreKey : std::nullopt;
}

std::optional<PublishedKey> TestNet::lastResortKyber(DeviceRef ref, bool pni) const {
  std::lock_guard lock(impl_->mu);
  Device* d = impl_->device(ref);
  return d ? d->keys(pni).lastResortKyber : std::nullopt;
}

// A null key, or one from which no access key can be derived, clears the account's access key. The
// derivation runs before the lock is taken.
void TestNet::setProfileKey(const UUID& aci, std::optional<Bytes> profileKey) {
  std::optional<Bytes> key;
  if (profileKey) {
    auto k = deriveAccessKey(*profileKey);
    if (k) key = *k;
  }
  std::lock_guard lock(impl_->mu);
  if (Account* a = impl_->accountByAci(aci)) a->accessKey = key;
}

// enqueueLocked gathers follow-up work in after, which runs once mu is released so it can take the
// lock or call back into the net. An unknown account or device is an error and enqueues nothing.
Error TestNet::enqueue(DeviceRef to, signalservice::Envelope envelope) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(impl_->mu);
    Account* a = impl_->accountByAci(to.aci);
    Device* d = impl_->device(to);
    if (!a || !d) return newError("no device {}.{}", to.aci.String(), to.deviceId);
    impl_->enqueueLocked(*a, *d, std::move(envelope), after);
  }
  for (auto& f : after) f();
  return {};
}

std::vector<QueuedEnvelope> TestNet::queue(DeviceRef ref) const {
  std::lock_guard lock(impl_->mu);
  std::vector<QueuedEnvelope> out;
  Device* d = impl_->device(ref);
  if (!d) return out;
  for (const auto& q : d->queue) {
    // The flag is true only when the envelope was pushed on the device's current connection; one
    // pushed on an earlier socket reads as false.
    out.push_back(QueuedEnvelope{q.guid, q.envelope, d->connection && q.pushedOn == *d->connection});
  }
  return out;
}

// Drains the queue as though the device had acknowledged every envelope. acknowledged grows by
// their count, and cv wakes awaitDrained and awaitAcknowledged. The returned entries all carry a
// false flag.
std::vector<QueuedEnvelope> TestNet::takeQueue(DeviceRef ref) {
  std::lock_guard lock(impl_->mu);
  std::vector<QueuedEnvelope> out;
  Device* d = impl_->device(ref);
  if (!d) return out;
  for (auto& q : d->queue) out.push_back(QueuedEnvelope{q.guid, std::move(q.envelope), false});
  d->acknowledged += d->queue.size();
  d->queue.clear();
  impl_->cv.notify_all();
  return out;
}

// wait_for returns the predicate's value, so false means the limit ran out. A removed device
// counts as drained, whereas awaitQueued and awaitAcknowledged need the device to exist.
bool TestNet::awaitDrained(DeviceRef ref, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    Device* d = impl_->device(ref);
    return !d || d->queue.empty();
  });
}

bool TestNet::awaitQueued(DeviceRef ref, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    Device* d = impl_->device(ref);
    return d && d->queue.size() >= n;
  });
}

size_t TestNet::acknowledged(DeviceRef ref) const {
  std::lock_guard lock(impl_->mu);
  Device* d = impl_->device(ref);
  return d ? d->acknowledged : 0;
}

bool TestNet::awaitAcknowledged(DeviceRef ref, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    Device* d = impl_->device(ref);
    return d && d->acknowledged >= n;
  });
}

bool TestNet::connected(DeviceRef ref) const {
  std::lock_guard lock(impl_->mu);
  Device* d = impl_->device(ref);
  return d && d->connection.has_value();
}

bool TestNet::awaitConnected(DeviceRef ref, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    Device* d = impl_->device(ref);
    return d && d->connection.has_value();
  });
}

bool TestNet::awaitDisconnected(DeviceRef ref, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    Device* d = impl_->device(ref);
    return !d || !d->connection.has_value();
  });
}

// Sockets are matched by caller tag, so untagged connections are never dropped here.
// dropConnection simply ends a socket, while closeConnections below sends a close code and reason.
void TestNet::dropConnections(DeviceRef ref) {
  const std::string tag = callerTag(Caller{ref.aci, ref.deviceId});
  for (const auto& c : impl_->chat->connections()) {
    if (c.tag == tag) impl_->chat->dropConnection(c.id);
  }
}

void TestNet::closeConnections(DeviceRef ref, int code, std::string reason) {
  const std::string tag = callerTag(Caller{ref.aci, ref.deviceId});
  for (const auto& c : impl_->chat->connections()) {
    if (c.tag == tag) impl_->chat->closeConnection(c.id, code, reason);
  }
}

void TestNet::dropAllConnections() { impl_->chat->dropConnections(); }

void TestNet::setAlerts(const UUID& aci, std::vector<std::string> alerts) {
  std::lock_guard lock(impl_->mu);
  if (Account* a = impl_->accountByAci(aci)) a->alerts = std::move(alerts);
}

// A nonzero status makes authenticate refuse the device's correct credentials with that status;
// setting 0 lets them through again.
void TestNet::refuseConnections(DeviceRef ref, uint32_t status) {
  std::lock_guard lock(impl_->mu);
  if (Device* d = impl_->device(ref)) d->refuseStatus = status;
}

// One-shot: the next matching request gets this reply in place of its route. An empty body means
// no body and no Content-Type, and the extra headers come after it.
void TestNet::failNext(std::string verb, std::string pathPrefix, uint32_t status, std::vector<std::string> headers,
                       std::string body) {
  WSReply r = reply(status, body.empty() ? std::nullopt : std::optional<std::string>(body));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  std::lock_guard lock(impl_->mu);
  impl_->injected.push_back(Injected{std::move(verb), std::move(pathPrefix), std::move(r)});
}

void TestNet::setReadInProcess(DeviceRef device, bool on) {
  std::lock_guard lock(impl_->mu);
  if (Device* d = impl_->device(device)) d->readInProcess = on;
}

void TestNet::leaveUnanswered(std::string verb, std::string pathPrefix) {
  WSReply r;
  r.noAnswer = true;
  std::lock_guard lock(impl_->mu);
  impl_->injected.push_back(Injected{std::move(verb), std::move(pathPrefix), std::move(r)});
}

void TestNet::setCertificateLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(impl_->mu);
  impl_->certificateLifetime = lifetime;
}

std::vector<SeenRequest> TestNet::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace brimsel::testnet
