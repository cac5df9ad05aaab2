// The storage service: storage credentials on the chat service, and on the storage host the
// account's manifest (whole, or "204 No Content" when the asker has its version already) and the
// read of items by identifier. What is stored comes from the account's primary device
// (writeStorage); the service never looks inside a manifest or an item.
#include <openssl/rand.h>

#include "signalpb/StorageService.pb.h"
#include "testnet_internal.h"

namespace brimsel::testnet {

namespace {

// Serves an account's storage manifest and items. GET /v1/storage/auth on the chat routes hands
// out basic-auth credentials, and the storage-host handlers check them before serving. Tests fill
// the area only through writeStorage, which accepts strictly increasing versions and replaces the
// manifest and the listed items. Every storage-host reply, including refusals, is logged as a
// StorageRequest for storageRequests. StorageArea guards its state with its own mutex, separate
// from the net's mu.
constexpr size_t kMaxReadKeys = 2500;
constexpr std::string_view kProtobuf = "application/x-protobuf";

struct StoredAccount {
  // 0 means nothing has been written yet, so the first accepted write must carry version 1 or
  // more.
  uint64_t version = 0;
  std::string manifest;  // serialized StorageManifest; empty before the first write
  std::map<Bytes, std::string> items;
};

fakeservice::HTTPReply httpReply(int status, std::string body = {}) {
  fakeservice::HTTPReply r{status, {}, std::move(body)};
  // Only a 200 carries a body, so only it gets the protobuf content type.
  if (status == 200) r.headers.add("Content-Type", std::string(kProtobuf));
  return r;
}

}  // namespace

struct StorageArea {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, UUID>> credentials;  // user name -> password, account
  std::map<UUID, StoredAccount> accounts;
  std::vector<StorageRequest> requests;

  // The account whose storage credentials the request carries; none refuses with 401.
  std::optional<UUID> caller(const fakeservice::HTTPRequestInfo& info) {
    const auto auth = info.headers.get("Authorization");
    // The user name is the text before the first colon and the password is everything after, so a
    // password that holds colons, as issued ones do, still matches.
    if (!auth || !auth->starts_with("Basic ")) return std::nullopt;
    auto raw = decodeBase64(auth->substr(6));
    if (!raw) return std::nullopt;
    const std::string text(raw->begin(), raw->end());
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto it = credentials.find(text.substr(0, colon));
    if (it == credentials.end() || it->second.first != text.substr(colon + 1)) return std::nullopt;
    return it->second.second;
  }

  fakeservice::HTTPReply record(const fakeservice::HTTPRequestInfo& info, std::vector<Bytes> keys,
                                fakeservice::HTTPReply reply) {
    // The reply's status is logged with the method, the target and any read keys before the reply
    // is returned.
    requests.push_back(StorageRequest{info.method, info.target, std::move(keys), static_cast<uint32_t>(reply.status)});
    return reply;
  }

  fakeservice::HTTPReply manifest(const fakeservice::HTTPRequestInfo& info) {
    std::lock_guard lock(mu);
    const auto who = caller(info);
    if (!who) return record(info, {}, httpReply(401));
    std::optional<uint64_t> known;
    const std::string base = "/v1/storage/manifest", versioned = base + "/version/";
    if (info.path.starts_with(versioned)) {
      // A non-numeric version gives 404, as does any other path under the prefix.
      known = parseDecimal(info.path.substr(versioned.size()), UINT64_MAX);
      if (!known) return record(info, {}, httpReply(404));
    } else if (info.path != base) {
      return record(info, {}, httpReply(404));
    }
    auto it = accounts.find(*who);
    // The reply is also 404 when the account has never been written.
    if (it == accounts.end() || it->second.manifest.empty()) return record(info, {}, httpReply(404));
    // A client that names the stored version gets 204 with no body; any other number, higher or
    // lower, gets the whole manifest.
    if (known && *known == it->second.version) return record(info, {}, httpReply(204));
    return record(info, {}, httpReply(200, it->second.manifest));
  }

  fakeservice::HTTPReply read(const fakeservice::HTTPRequestInfo& info) {
    std::lock_guard lock(mu);
    const auto who = caller(info);
    if (!who) return record(info, {}, httpReply(401));
    const auto type = info.headers.get("Content-Type");
    // The content type must match exactly; a charset suffix gives 415.
    if (!type || *type != kProtobuf) return record(info, {}, httpReply(415));
    signalservice::ReadOperation op;
    if (!op.ParseFromString(info.body)) return record(info, {}, httpReply(400));
    std::vector<Bytes> keys;
    for (const auto& k : op.readkey()) keys.emplace_back(k.begin(), k.end());
    // More than 2500 keys gives 413, but the keys are still logged.
    if (keys.size() > kMaxReadKeys) return record(info, std::move(keys), httpReply(413));
    signalservice::StorageItems out;
    if (auto it = accounts.find(*who); it != accounts.end()) {
      for (const auto& k : keys) {
        auto item = it->second.items.find(k);
        // Unknown keys are left out of the answer rather than failing the read; an account never
        // written gets an empty list with 200.
        if (item == it->second.items.end()) continue;
        auto* added = out.add_items();
        added->set_key(std::string(k.begin(), k.end()));
        added->set_value(item->second);
      }
    }
    return record(info, std::move(keys), httpReply(200, out.SerializeAsString()));
  }
};

void installStorage(TestNet::Impl& net) {
  net.storageArea = std::make_shared<StorageArea>();
  auto area = net.storageArea;
  net.route("GET", "/v1/storage/auth", [area](const Call& call) {
    if (!call.caller) return reply(401);
    Bytes secret(20);
    RAND_bytes(secret.data(), static_cast<int>(secret.size()));
    const std::string user = hexEncode(call.caller->aci.bytes);
    // The password is the issue time in seconds, a colon, and 40 hex digits of randomness.
    const std::string password = std::to_string(nowMs() / 1000) + ":" + hexEncode(secret);
    {
      std::lock_guard lock(area->mu);
      // A new request replaces the account's previous password, since the user name is fixed as
      // the ACI's hex.
      area->credentials[user] = {password, call.caller->aci};
    }
    return jsonReply(200, Json{{"username", user}, {"password", password}});
  });
}

void listenStorage(TestNet::Impl& net) {
  auto area = net.storageArea;
  // Registered on the chat server's HTTP side, while installStorage uses the socket routes. The
  // manifest handler takes every path under its prefix and sorts them itself.
  net.chat->handleHTTPPrefix("GET", "/v1/storage/manifest",
                             [area](const fakeservice::HTTPRequestInfo& info) { return area->manifest(info); });
  net.chat->handleHTTP("PUT", "/v1/storage/read",
                       [area](const fakeservice::HTTPRequestInfo& info) { return area->read(info); });
}

Error TestNet::writeStorage(const UUID& aci, StorageWrite write) {
  if (!account(aci)) return newError("no account {}", aci.String());
  signalservice::StorageManifest manifest;
  // The manifest must parse and name the same version as the write; this is checked before the
  // lock is taken.
  if (!manifest.ParseFromArray(write.manifest.data(), static_cast<int>(write.manifest.size())) ||
      manifest.version() != write.version) {
    return newError("the manifest does not carry version {}", write.version);
  }
  auto& area = *impl_->storageArea;
  std::lock_guard lock(area.mu);
  StoredAccount& stored = area.accounts[aci];
  // Versions must rise strictly: writing version 5 over a stored 5 is an error and leaves
  // everything unchanged.
  if (write.version <= stored.version) {
    return newError("version {} is not above the stored version {}", write.version, stored.version);
  }
  stored.version = write.version;
  stored.manifest.assign(write.manifest.begin(), write.manifest.end());
  // Removals run before inserts, so a key in both lists ends up stored with the new value.
  for (const auto& k : write.remove) stored.items.erase(k);
  for (auto& [k, v] : write.insert) stored.items[k].assign(v.begin(), v.end());
  return {};
}

std::vector<StorageRequest> TestNet::storageRequests() const {
  std::lock_guard lock(impl_->storageArea->mu);
  // Returns a copy taken under the lock.
  return impl_->storageArea->requests;
}

}  // namespace brimsel::testnet
