/*
 * Makes EC, signed and Kyber pre-keys through sardeq and turns them into the JSON the keys
 * endpoint takes. PreKeyUpkeep keeps the server's supply of them up. KeyCheckLoop calls
 * CheckAndUploadNewPreKeys for the ACI store and then for the PNI store. That call fetches the
 * server counts, lets decideBatch choose how many keys to make, saves the new ones, and uploads
 * the store's keys once through RegisterAllPreKeys and RegisterPreKeys. All of these share opts_:
 * the device with its identities and stores, the authenticated websocket, the clock, and the
 * callbacks. A failure while making keys aborts the process, while request and store failures are
 * returned as errors.
 */
#include "talvex/prekeys.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/bytes.h"
#include "base/log.h"
#include "sardeq/kyberkey.h"
#include "sardeq/privatekey.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::Bytes;
using brimsel::errorf;
using brimsel::newError;

namespace {

// Failures of the native library while making keys are internal faults: the program cannot go on.
template <class T>
T mustHave(Result<T> r, const char* what) {
  // The failure is printed to stderr before the abort, so the reason survives the crash.
  if (!r) {
    std::fprintf(stderr, "talvex: %s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "talvex: %s\n", what);
  std::abort();
}

void checkCount(uint32_t count) {
  // Generation sizes must not exceed one batch. decideBatch never asks for more than
  // PREKEY_BATCH_SIZE.
  if (count > PREKEY_BATCH_SIZE) fatal("count must be less than or equal to PREKEY_BATCH_SIZE");
}

std::string b64(brimsel::ByteView b) { return brimsel::base64Encode(b, brimsel::Base64::Std); }

const char* keysPath(bool isPNI) { return isPNI ? "/v2/keys?identity=pni" : "/v2/keys?identity=aci"; }

// Kyber records return their public key by value, while the other kinds return one that can be
// empty, so the empty case is checked only for those. A signature is added only when asked for,
// and never for plain pre-keys.
template <class Record>
Result<nlohmann::json> recordJSON(const Record& record, bool withSignature) {
  uint32_t id = TRY_PREFIX("failed to get ID", record.GetID());
  auto pub = TRY_PREFIX("failed to get public key", record.GetPublicKey());
  Bytes serialized;
  if constexpr (std::is_same_v<Record, sardeq::KyberPreKeyRecord>) {
    serialized = TRY_PREFIX("failed to serialize public key", pub.Serialize());
  } else {
    if (!pub) return std::unexpected(newError("failed to get public key: no key"));
    serialized = TRY_PREFIX("failed to serialize public key", pub->Serialize());
  }
  nlohmann::json j = {{"keyId", id}, {"publicKey", b64(serialized)}};
  if (withSignature) {
    if constexpr (!std::is_same_v<Record, sardeq::PreKeyRecord>) {
      Bytes sig = TRY_PREFIX("failed to get signature", record.GetSignature());
      j["signature"] = b64(sig);
    }
  }
  return j;
}

}  // namespace

// One generator is shared by all callers, and the lock serialises its use. n must be above zero
// for the range 0..n-1. The callers here pass 1440 and 25.
uint64_t pseudoRandomBelow(uint64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

// IDs run consecutively from first. For example, first 101 and count 3 give IDs 101, 102 and 103.
std::vector<sardeq::PreKeyRecord> GeneratePreKeys(uint32_t first, uint32_t count) {
  checkCount(count);
  std::vector<sardeq::PreKeyRecord> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto priv = mustHave(sardeq::GeneratePrivateKey(), "error generating private key");
    out.push_back(mustHave(sardeq::NewPreKeyRecordFromPrivateKey(first + i, priv), "error creating prekey record"));
  }
  return out;
}

// Each Kyber public key is signed in its serialized form with the identity's private key, and each
// record is stamped with the current time.
std::vector<sardeq::KyberPreKeyRecord> GenerateKyberPreKeys(uint32_t first, uint32_t count,
                                                            const sardeq::IdentityKeyPair& identity) {
  checkCount(count);
  std::vector<sardeq::KyberPreKeyRecord> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto pair = mustHave(sardeq::KyberKeyPairGenerate(), "error generating kyber key pair");
    auto pub = mustHave(pair.GetPublicKey(), "error getting kyber public key");
    auto serialized = mustHave(pub.Serialize(), "error serializing kyber public key");
    auto sig = mustHave(identity.privateKey.Sign(serialized), "error signing kyber public key");
    out.push_back(mustHave(sardeq::NewKyberPreKeyRecord(first + i, std::chrono::system_clock::now(), pair, sig),
                           "error creating kyber prekey record"));
  }
  return out;
}

// The signature covers the serialized EC public key, made with the identity's private key, as for
// Kyber keys.
sardeq::SignedPreKeyRecord GenerateSignedPreKey(uint32_t id, const sardeq::IdentityKeyPair& identity) {
  auto priv = mustHave(sardeq::GeneratePrivateKey(), "error generating private key");
  auto now = std::chrono::system_clock::now();
  auto pub = mustHave(priv.GetPublicKey(), "error getting public key");
  if (!pub) fatal("error getting public key: no key");
  auto serialized = mustHave(pub->Serialize(), "error serializing public key");
  auto sig = mustHave(identity.privateKey.Sign(serialized), "error signing public key");
  return mustHave(sardeq::NewSignedPreKeyRecordFromPrivateKey(id, now, priv, sig), "error creating signed prekey record");
}

Result<nlohmann::json> PreKeyToJSON(const sardeq::PreKeyRecord& record) { return recordJSON(record, false); }
Result<nlohmann::json> SignedPreKeyToJSON(const sardeq::SignedPreKeyRecord& record) {
  return recordJSON(record, true);
}
Result<nlohmann::json> KyberPreKeyToJSON(const sardeq::KyberPreKeyRecord& record) { return recordJSON(record, true); }

// The identity comes from the store's service ID type. It can be null if the device lacks that
// pair, and callers check for that.
const sardeq::IdentityKeyPair* PreKeyUpkeep::identityOf(const store::PreKeyStore& store) const {
  const auto& dev = *opts_.Device;
  bool pni = store.GetServiceID().Type == sardeq::ServiceIDType::PNI;
  return pni ? dev.PNIIdentityKeyPair.get() : dev.ACIIdentityKeyPair.get();
}

Error PreKeyUpkeep::RegisterPreKeys(const Context& ctx, const PreKeyUploadSet& set, bool isPNI) {
  auto log = ctx.logger().with("action", "register prekeys");
  nlohmann::json preKeys = nlohmann::json::array(), pqPreKeys = nlohmann::json::array();
  for (const auto& k : set.PreKeys) preKeys.push_back(TRY_PREFIX("failed to convert prekey to JSON", PreKeyToJSON(k)));
  for (const auto& k : set.KyberPreKeys) {
    pqPreKeys.push_back(TRY_PREFIX("failed to convert kyber prekey to JSON", KyberPreKeyToJSON(k)));
  }
  // The body carries the identity's public key and both key lists in base64. The lists are empty
  // arrays, not missing fields, when a set holds no keys.
  nlohmann::json body = {{"identityKey", b64(set.IdentityKey)}, {"pqPreKeys", pqPreKeys}, {"preKeys", preKeys}};
  std::string text;
  try {
    text = body.dump();
  } catch (const std::exception& e) {
    auto err = newError("{}", e.what());
    log.error().err(err).msg("Error marshalling register JSON");
    return err;
  }
  auto resp = web::SendRequest(opts_.AuthedWS, ctx, "PUT", keysPath(isPNI), nullptr, text);
  if (!resp) {
    log.error().err(resp.error()).msg("Error sending request");
    return resp.error();
  }
  // A 422 status gets its own error value, so KeyCheckLoop can recognise it with brimsel::is and
  // log the device out. Any other response goes to DecodeWSResponseBody with no target, and only
  // its error is returned.
  if (*resp && (*resp)->status() == 422) return ErrPreKeyUpload422;
  return web::DecodeWSResponseBody(ctx, static_cast<nlohmann::json*>(nullptr), *resp);
}

Error PreKeyUpkeep::RegisterAllPreKeys(const Context& ctx, store::PreKeyStore& store) {
  auto preKeys = TRY_PREFIX("failed to get all prekeys", store.AllPreKeys(ctx));
  auto kyberKeys = TRY_PREFIX("failed to get all kyber prekeys", store.AllNormalKyberPreKeys(ctx));
  // Having nothing to send is an error, not a no-op.
  if (preKeys.empty() && kyberKeys.empty()) return newError("no prekeys to upload");
  const sardeq::IdentityKeyPair* identity = identityOf(store);
  if (!identity || !identity->publicKey) return newError("failed to serialize identity key: no identity key pair");
  PreKeyUploadSet set;
  set.IdentityKey = TRY_PREFIX("failed to serialize identity key", identity->publicKey->Serialize());
  // Only the last PREKEY_BATCH_SIZE entries of each list, as the store returned them, are sent. A
  // store holding 50 more than a batch loses its first 50 from this upload.
  auto keepLast = [](auto& v) {
    if (v.size() > PREKEY_BATCH_SIZE) v.erase(v.begin(), v.end() - PREKEY_BATCH_SIZE);
  };
  keepLast(preKeys);
  keepLast(kyberKeys);
  ctx.logger().debug().kv("num_prekeys", preKeys.size()).kv("num_kyber_prekeys", kyberKeys.size())
      .msg("Registering all prekeys");
  set.PreKeys = std::move(preKeys);
  set.KyberPreKeys = std::move(kyberKeys);
  bool isPNI = store.GetServiceID().Type == sardeq::ServiceIDType::PNI;
  if (auto err = RegisterPreKeys(ctx, set, isPNI)) return brimsel::wrap("failed to register prekeys", err);
  return {};
}

namespace {

struct BatchKind {
  const char* nextIdError;
  const char* goodMsg;
  const char* moreOnServerMsg;
  const char* generatingMsg;
  const char* fullMsg;
  const char* saveError;
};
// Each BatchKind has the log texts and error prefixes for one key kind, so decideBatch and the two
// batch methods share one body.
constexpr BatchKind kEC{"failed to get next prekey ID", "EC prekey count is good",
                        "Server has more EC prekeys than store, reuploading", "Generating and uploading EC prekeys",
                        "Store is full, but server is not, reuploading EC prekeys without generating more",
                        "failed to save prekey"};
constexpr BatchKind kKyber{"failed to get next kyber prekey ID", "Kyber prekey count is good",
                           "Server has more kyber prekeys than store, reuploading",
                           "Generating and uploading kyber prekeys",
                           "Store is full, but server is not, reuploading kyber prekeys without generating more",
                           "failed to save kyber prekey"};

// Steps shared by both kinds: decides and logs; the count to generate, or none when nothing is
// needed.
Result<std::optional<uint32_t>> decideBatch(const Context& ctx, const BatchKind& kind,
                                            std::pair<uint32_t, uint32_t> storeState, int serverCount) {
  // storeState is the store's key count first and the next free key ID second. The ID is used as
  // the first ID of any new batch.
  uint32_t storeCount = storeState.first;
  auto line = [&](brimsel::LogEntry e, const char* msg) {
    e.kv("server_count", serverCount).kv("store_count", storeCount).msg(msg);
  };
  auto log = ctx.logger();
  // If the server is at or above kPreKeyLowWater and the store holds at least as many keys,
  // nothing is done. If the server holds more than the store, the store's keys are uploaded again.
  if (serverCount >= kPreKeyLowWater) {
    // The store count goes through int64_t so that comparing it with the signed server count is
    // not done in unsigned arithmetic.
    if (static_cast<int64_t>(storeCount) >= serverCount) {
      line(log.debug(), kind.goodMsg);
      return std::optional<uint32_t>{};
    }
    line(log.warn(), kind.moreOnServerMsg);
  } else if (storeCount < PREKEY_BATCH_SIZE) {
    line(log.info(), kind.generatingMsg);
  } else {
    line(log.warn(), kind.fullMsg);
  }
  // The batch is filled up to PREKEY_BATCH_SIZE. A store count of 30 asks for PREKEY_BATCH_SIZE -
  // 30 keys, and a full store asks for 0. A 0 still means an upload with no new keys, while an
  // empty optional means no upload.
  return std::optional<uint32_t>(storeCount < PREKEY_BATCH_SIZE ? PREKEY_BATCH_SIZE - storeCount : 0);
}

}  // namespace

Result<bool> PreKeyUpkeep::GenerateAndSaveNextPreKeyBatch(const Context& ctx, store::PreKeyStore& store,
                                                         int serverCount) {
  auto state = TRY_PREFIX(kEC.nextIdError, store.GetNextPreKeyID(ctx));
  auto n = TRY(decideBatch(ctx, kEC, state, serverCount));
  if (!n) return false;
  // With a count of zero nothing is generated, but true is still returned so the caller uploads
  // again.
  for (auto& k : GeneratePreKeys(state.second, *n)) {
    TRY_ERR_PREFIX(kEC.saveError, store.StorePreKey(ctx, 0, k));
  }
  return true;
}

Result<bool> PreKeyUpkeep::GenerateAndSaveNextKyberPreKeyBatch(const Context& ctx, store::PreKeyStore& store,
                                                              int serverCount) {
  auto state = TRY_PREFIX(kKyber.nextIdError, store.GetNextKyberPreKeyID(ctx));
  auto n = TRY(decideBatch(ctx, kKyber, state, serverCount));
  if (!n) return false;
  // The identity is looked up only when keys are actually needed, so an upload of the keys already
  // stored works without it.
  if (*n > 0) {
    const sardeq::IdentityKeyPair* identity = identityOf(store);
    if (!identity) return std::unexpected(newError("{}: no identity key pair", kKyber.saveError));
    for (auto& k : GenerateKyberPreKeys(state.second, *n, *identity)) {
      TRY_ERR_PREFIX(kKyber.saveError, store.StoreKyberPreKey(ctx, 0, k));
    }
  }
  return true;
}

Result<PreKeyCounts> PreKeyUpkeep::GetMyKeyCounts(const Context& ctx, bool isPNI) {
  auto log = ctx.logger().with("action", "get my key counts");
  auto resp = web::SendRequest(opts_.AuthedWS, ctx, "GET", keysPath(isPNI));
  if (!resp) {
    log.error().err(resp.error()).msg("Error sending request");
    return std::unexpected(resp.error());
  }
  nlohmann::json j;
  if (auto err = web::DecodeWSResponseBody(ctx, &j, *resp)) {
    log.error().err(err).msg("Fetching prekey counts, error with response body");
    return std::unexpected(err);
  }
  PreKeyCounts c;
  try {
    // Missing fields keep PreKeyCounts' defaults. A field of the wrong JSON type throws, and that
    // is turned into an error.
    if (j.contains("count")) c.Count = j.at("count").get<int>();
    if (j.contains("pqCount")) c.PQCount = j.at("pqCount").get<int>();
  } catch (const std::exception& e) {
    auto err = newError("{}", e.what());
    log.error().err(err).msg("Fetching prekey counts, error with response body");
    return std::unexpected(err);
  }
  return c;
}

Error PreKeyUpkeep::CheckAndUploadNewPreKeys(const Context& parent, store::PreKeyStore& store) {
  auto log = parent.logger().with("action", "check and upload new prekeys");
  Context ctx = parent.withLogger(log);
  bool isPNI = store.GetServiceID().Type == sardeq::ServiceIDType::PNI;
  auto counts = GetMyKeyCounts(ctx, isPNI);
  if (!counts) {
    log.error().err(counts.error()).msg("Error getting prekey counts");
    return counts.error();
  }
  // EC keys are generated and saved before Kyber keys. If the Kyber step fails, the saved EC keys
  // wait for a later run to be uploaded.
  auto ec = GenerateAndSaveNextPreKeyBatch(ctx, store, counts->Count);
  if (!ec) {
    log.error().err(ec.error()).msg("Error generating and saving next prekey batch");
    return ec.error();
  }
  auto kyber = GenerateAndSaveNextKyberPreKeyBatch(ctx, store, counts->PQCount);
  if (!kyber) {
    log.error().err(kyber.error()).msg("Error generating and saving next kyber prekey batch");
    return kyber.error();
  }
  // One upload covers both kinds. It happens when either batch step asked for it, including after
  // a reupload-only decision.
  if (*ec || *kyber) {
    if (auto err = RegisterAllPreKeys(ctx, store)) {
      log.error().err(err).msg("Error registering prekey batches");
      return err;
    }
  } else {
    log.debug().msg("No new prekeys to upload");
  }
  return {};
}

void PreKeyUpkeep::KeyCheckLoop(const Context& parent) {
  auto log = parent.logger().with("action", "start key check loop");
  Context ctx = parent.withLogger(log);
  using std::chrono::minutes;
  // Success waits 2160 to 3599 minutes (36 to about 60 hours), and failure waits 5 to 29 minutes.
  // The random part spreads out the checks.
  auto successDelay = [] { return minutes(2160 + pseudoRandomBelow(1440)); };
  auto failureDelay = [] { return minutes(5 + pseudoRandomBelow(25)); };
  bool first = true;
  brimsel::Duration delay{};
  for (;;) {
    // The first pass checks right away. A true result from the clock's sleep ends the loop.
    if (!first) {
      log.debug().kv("check_time", std::chrono::duration_cast<std::chrono::seconds>(delay).count())
          .msg("Waiting to check for new prekeys");
      if (opts_.Clock->sleep(ctx, delay)) return;
    }
    first = false;
    if (ctx.done()) return;
    auto& dev = *opts_.Device;
    // An ACI failure skips the PNI check for this round and retries after the short delay.
    if (auto err = CheckAndUploadNewPreKeys(ctx, *dev.ACIPreKeyStore)) {
      log.error().err(err).msg("Error checking and uploading new prekeys for ACI identity");
      delay = failureDelay();
      continue;
    }
    delay = successDelay();
    // Without a PNI only the ACI keys are kept up, and the long delay set just above applies.
    if (dev.PNI.IsNil()) continue;
    if (auto err = CheckAndUploadNewPreKeys(ctx, *dev.PNIPreKeyStore)) {
      // A 422 on the PNI upload clears the keys and disconnects, sends a LoggedOut event, and
      // stops the loop for good. The callbacks are optional.
      if (brimsel::is(err, ErrPreKeyUpload422)) {
        log.error().err(err).msg("Got 422 error while uploading PNI prekeys, deleting session");
        if (opts_.ClearKeysAndDisconnect) {
          if (auto cerr = opts_.ClearKeysAndDisconnect(ctx)) log.error().err(cerr).msg("ClearKeysAndDisconnect error");
        }
        if (opts_.HandleEvent) opts_.HandleEvent(events::SignalEvent{events::LoggedOut{err}});
        return;
      }
      log.error().err(err).msg("Error checking and uploading new prekeys for PNI identity");
      // Any other PNI failure replaces the long delay with the short one, so both identities are
      // checked again soon.
      delay = failureDelay();
    }
  }
}

}  // namespace talvex
