// Pre-keys of this device: generation and signatures, their JSON form for the service, and the
// upkeep that keeps the service stocked with one-time EC and Kyber pre-keys for each identity
// (ACI and, when the account has one, PNI): counts, top-up to PREKEY_BATCH_SIZE, upload, and the
// periodic check loop of a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sardeq/identitykey.h"
#include "sardeq/kyberprekey.h"
#include "sardeq/prekey.h"
#include "sardeq/signedprekey.h"
#include "talvex/events/events.h"
#include "talvex/store/device.h"
#include "talvex/web/signalwebsocket.h"

namespace talvex {

using brimsel::Context;
using brimsel::Error;
using brimsel::Result;

inline constexpr uint32_t PREKEY_BATCH_SIZE = 100;
// A kind is healthy when the service holds at least this many one-time keys of it.
inline constexpr int kPreKeyLowWater = 50;

// The service refused an upload with 422 (for the PNI: it dropped this device).
inline const brimsel::Sentinel ErrPreKeyUpload422{"http 422 while registering prekeys"};

// count (at most PREKEY_BATCH_SIZE) one-time EC pre-keys with ids first, first + 1, ...
std::vector<sardeq::PreKeyRecord> GeneratePreKeys(uint32_t first, uint32_t count);
// count Kyber pre-keys with consecutive ids from first, each signed with the identity key.
std::vector<sardeq::KyberPreKeyRecord> GenerateKyberPreKeys(uint32_t first, uint32_t count,
                                                            const sardeq::IdentityKeyPair& identity);
// One signed EC pre-key.
sardeq::SignedPreKeyRecord GenerateSignedPreKey(uint32_t id, const sardeq::IdentityKeyPair& identity);

// The service's JSON objects of pre-keys: "keyId", "publicKey" and, for signed and Kyber keys,
// "signature" (standard base64).
Result<nlohmann::json> PreKeyToJSON(const sardeq::PreKeyRecord& record);
Result<nlohmann::json> SignedPreKeyToJSON(const sardeq::SignedPreKeyRecord& record);
Result<nlohmann::json> KyberPreKeyToJSON(const sardeq::KyberPreKeyRecord& record);

// One upload: the one-time keys of one identity and that identity's serialized public key.
struct PreKeyUploadSet {
  std::vector<sardeq::PreKeyRecord> PreKeys;
  std::vector<sardeq::KyberPreKeyRecord> KyberPreKeys;
  brimsel::Bytes IdentityKey;
};

// The service's counts of one identity's one-time keys.
struct PreKeyCounts {
  int Count = 0;    // EC
  int PQCount = 0;  // Kyber
};

// The pre-key upkeep of one connected device. The client makes one per start of its receive
// loops and starts KeyCheckLoop in a task of its own.
class PreKeyUpkeep {
 public:
  struct Options {
    std::shared_ptr<web::SignalWebsocket> AuthedWS;  // the device's authenticated websocket
    store::DevicePtr Device;
    brimsel::Clock* Clock = &brimsel::systemClock();
    // Called when the service refuses the PNI keys with 422: clear the keys, forget the password
    // and disconnect.
    std::function<Error(const Context&)> ClearKeysAndDisconnect;
    // The client's event handler, given the LoggedOut event that follows.
    std::function<bool(const events::SignalEvent&)> HandleEvent;
  };
  explicit PreKeyUpkeep(Options opts) : opts_(std::move(opts)) {}

  Error RegisterPreKeys(const Context& ctx, const PreKeyUploadSet& set, bool isPNI);
  Error RegisterAllPreKeys(const Context& ctx, store::PreKeyStore& store);
  // Tops up one kind; true when an upload is needed.
  Result<bool> GenerateAndSaveNextPreKeyBatch(const Context& ctx, store::PreKeyStore& store, int serverCount);
  Result<bool> GenerateAndSaveNextKyberPreKeyBatch(const Context& ctx, store::PreKeyStore& store, int serverCount);
  Result<PreKeyCounts> GetMyKeyCounts(const Context& ctx, bool isPNI);
  // One full check of the store's identity.
  Error CheckAndUploadNewPreKeys(const Context& ctx, store::PreKeyStore& store);
  // The periodic check, until ctx ends or the service refuses the PNI keys with 422.
  void KeyCheckLoop(const Context& ctx);

 private:
  const sardeq::IdentityKeyPair* identityOf(const store::PreKeyStore& store) const;
  Options opts_;
};

// A uniform draw from 0 to n - 1 of the process-wide pseudo-random generator (not for secrets).
uint64_t pseudoRandomBelow(uint64_t n);

}  // namespace talvex
