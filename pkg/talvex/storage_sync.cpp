// Storage service sync: the manifest, the records not yet applied, and what they change here (the
// account record, group master keys, contacts).
#include "talvex/storage_sync.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/task.h"
#include "sardeq/zkgroup.h"
#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/web/web.h"

namespace talvex {

using brimsel::newError;
using brimsel::wrap;
using signalservice::StorageRecord;

namespace {

// Endpoint that hands out the username and password for the storage host; a failure to get them is
// reported before any request to the storage host is made.
constexpr std::string_view kStorageAuthPath = "/v1/storage/auth";
constexpr std::string_view kProtobuf = "application/x-protobuf";
// Start of the HKDF info for item keys; the raw identifier bytes are appended after it.
constexpr std::string_view kItemInfoPrefix = "20240801_SIGNAL_STORAGE_SERVICE_ITEM_";

ByteView viewOf(std::string_view s) { return brimsel::view(s); }

// Strips the same six whitespace characters from both ends; an empty or all-whitespace input gives
// an empty string, e.g. "  Ann Lee \n" gives "Ann Lee".
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kSpace);
  return std::string(s.substr(start, end - start + 1));
}

// Joins with one space and then trims, so a missing half leaves no stray space: ("Ann", "") gives
// "Ann", and ("", "") gives "".
std::string joinName(std::string_view given, std::string_view family) {
  return trimmed(fmt::format("{} {}", given, family));
}

// The text form wins whenever it is non-empty: unparsable text gives the nil UUID without falling
// back to the binary bytes. Binary is used only when its length equals the UUID's byte count; any
// other length also gives nil.
types::UUID uuidFrom(const std::string& text, const std::string& binary) {
  if (!text.empty()) {
    auto id = types::UUID::Parse(text);
    return id ? *id : types::UUID{};
  }
  types::UUID id;
  if (binary.size() == id.bytes.size()) std::copy(binary.begin(), binary.end(), id.bytes.begin());
  return id;
}

// Stores a group master key (standard base64) the way the client's group cache does, and answers the
// group identifier text.
Result<std::string> storeGroupMasterKey(Client& c, const Context& ctx, const std::string& serialized) {
  // A hook set on the client takes over storage completely, and its answer is returned as is.
  if (c.Hooks.StoreMasterKey) return c.Hooks.StoreMasterKey(ctx, serialized);
  auto raw = brimsel::base64Decode(serialized);
  // Anything that is not valid base64 or does not decode to exactly 32 bytes is refused before a
  // key is built.
  if (!raw || raw->size() != 32) return std::unexpected(newError("invalid group master key"));
  sardeq::GroupMasterKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  auto id = sardeq::GroupIdentifierOf(key);
  if (!id) return std::unexpected(id.error());
  std::string idText = sardeq::String(&*id);
  // Stored under the identifier text, keeping the base64 form as it was passed in rather than the
  // raw bytes.
  TRY_ERR(c.Store->GroupStore->StoreMasterKey(ctx, idText, serialized));
  return idText;
}

// One request to the storage host with the storage credentials: the status and the body, the
// response closed. A transport failure is wrapped with `failure`.
Result<std::pair<int, std::string>> storageRequest(Client& c, const Context& ctx, std::string_view verb, std::string_view path,
                                            std::string body, std::string_view failure) {
  auto creds = c.getCredentialsWithCache(ctx, c.storageAuth, c.storageAuthLock, kStorageAuthPath);
  if (!creds) return std::unexpected(wrap("failed to fetch credentials", creds.error()));
  web::HTTPRequestOptions opts;
  opts.Body = std::move(body);
  opts.Username = creds->Username;
  opts.Password = creds->Password;
  opts.ContentType = kProtobuf;
  auto t = TRY(c.transport());
  auto resp = web::SendHTTPRequest(ctx, *t, t->settings().storageHost, verb, path, &opts);
  if (!resp) return std::unexpected(wrap(std::string(failure), resp.error()));
  // Status and body are moved out before CloseBody, so the answer stays usable once the response
  // is closed.
  std::pair<int, std::string> answer{(*resp)->StatusCode, std::move((*resp)->Body)};
  web::CloseBody(*resp);
  return answer;
}

}  // namespace

// ---- keys and records ------------------------------------------------------------------------------

Bytes deriveStorageServiceKey(ByteView masterKey) {
  // Every other key derives from this one, so the same master key always yields the same storage
  // key.
  return crypto::hmacSHA256(masterKey, viewOf("Storage Service Encryption"));
}

Bytes deriveStorageManifestKey(ByteView storageKey, uint64_t version) {
  // The version is written in decimal, so version 7 gives the label "Manifest_7"; a manifest opens
  // only with the key for the version it claims.
  return crypto::hmacSHA256(storageKey, viewOf(fmt::format("Manifest_{}", version)));
}

Bytes deriveStorageItemKey(ByteView storageKey, ByteView recordIkm, ByteView rawID, std::string_view idText) {
  // Without a recordIkm in the manifest, the key is an HMAC over "Item_" plus the base64
  // identifier text; idText is used only here, and rawID only in the HKDF branch.
  if (recordIkm.empty()) return crypto::hmacSHA256(storageKey, viewOf(fmt::format("Item_{}", idText)));
  Bytes info(kItemInfoPrefix.begin(), kItemInfoPrefix.end());
  info.insert(info.end(), rawID.begin(), rawID.end());
  // HKDF with an empty salt and 32 bytes of output, the AES-256 key size.
  return crypto::hkdfSHA256(recordIkm, {}, info, 32);
}

std::map<std::string, int> manifestRecordToMap(
    const google::protobuf::RepeatedPtrField<signalservice::ManifestRecord::Identifier>& identifiers) {
  std::map<std::string, int> out;
  // Keys are base64 of the raw identifier so they compare with the stored known identifiers; a raw
  // identifier listed twice keeps the type of its last entry.
  for (const auto& id : identifiers) out[brimsel::base64Encode(viewOf(id.raw()))] = id.type();
  return out;
}

types::UUID contactRecordACI(const signalservice::ContactRecord& r) { return uuidFrom(r.aci(), r.acibinary()); }
types::UUID contactRecordPNI(const signalservice::ContactRecord& r) { return uuidFrom(r.pni(), r.pnibinary()); }

bool mergeContactRecord(types::Recipient& rcp, const signalservice::ContactRecord& rec) {
  bool changed = false;
  // A profile key of any length other than 32 bytes is ignored rather than stored.
  if (rec.profilekey().size() == 32) {
    Bytes key(rec.profilekey().begin(), rec.profilekey().end());
    if (rcp.Profile.Key != key) {
      rcp.Profile.Key = std::move(key);
      changed = true;
    }
  }
  // The profile name is filled in only when the recipient has none yet; an existing name is never
  // overwritten from storage.
  if (rcp.Profile.Name.empty() && (!rec.givenname().empty() || !rec.familyname().empty())) {
    rcp.Profile.Name = joinName(rec.givenname(), rec.familyname());
    changed = true;
  }
  // The system contact name is replaced only by a non-empty one, so a record without it keeps the
  // current name.
  if (!rec.systemgivenname().empty() || !rec.systemfamilyname().empty()) {
    std::string name = joinName(rec.systemgivenname(), rec.systemfamilyname());
    if (rcp.ContactName != name) {
      rcp.ContactName = std::move(name);
      changed = true;
    }
  }
  // The nickname follows the record exactly: a record without one clears any nickname set here.
  std::string nickname = rec.has_nickname() ? joinName(rec.nickname().given(), rec.nickname().family()) : "";
  if (rcp.Nickname != nickname) {
    rcp.Nickname = std::move(nickname);
    changed = true;
  }
  // An empty phone number in the record never erases a known one.
  if (!rec.e164().empty() && rcp.E164 != rec.e164()) {
    rcp.E164 = rec.e164();
    changed = true;
  }
  // Blocked mirrors the record in both directions.
  if (rcp.Blocked != rec.blocked()) {
    rcp.Blocked = rec.blocked();
    changed = true;
  }
  // Whitelisted is set when it was never set, and otherwise only raised from false to true; a
  // record saying false never lowers a true value.
  if (!rcp.Whitelisted || (!*rcp.Whitelisted && rec.whitelisted())) {
    rcp.Whitelisted = rec.whitelisted();
    changed = true;
  }
  return changed;
}

// ---- the client's side -----------------------------------------------------------------------------

void Client::QueueStorageSync(const Context& ctx) {
  bool expected = false;
  // Only the caller that flips the flag from false to true spawns a task, so at most one sync
  // waits in the queue at a time.
  if (!storageSyncQueued.compare_exchange_strong(expected, true)) return;
  // The task holds a shared pointer to the client, which keeps the client alive until the task has
  // run.
  auto self = shared_from_this();
  tasksWg_.spawn("storage sync", [self, ctx] { self->StorageSync(ctx); }, ctx.logger());
}

void Client::StorageSync(const Context& parent) {
  // Syncs run one at a time. The flag is cleared only once the lock is held, so a request queued
  // while a sync is running starts another sync after this one.
  std::lock_guard lock(storageSyncLock);
  storageSyncQueued.store(false);
  const brimsel::Logger log = Log.with("action", "sync storage");
  const Context ctx = parent.withLogger(log);

  // Without the account's master key there is nothing to read the storage with: keys derived from
  // an empty one would be known to anyone, the storage host included. The phone's next keys
  // message brings the key and queues a sync again.
  const std::optional<Bytes> masterKey = Store->GetMasterKey();
  if (!masterKey) {
    log.info().msg("Not syncing storage: no master key");
    return;
  }
  // storageVersion and storageRecords hold the state of the last successful sync; they are read
  // here and changed only at the end.
  auto update = FetchStorage(ctx, *masterKey, storageVersion, storageRecords);
  if (!update) {
    log.error().err(update.error()).msg("Failed to fetch storage");
    return;
  }
  // An empty optional means the server reported nothing newer than storageVersion.
  if (!*update) {
    log.debug().kv("version", storageVersion).msg("Storage manifest is already up to date");
    return;
  }
  std::vector<types::Recipient> changed;
  Error err = Store->DoContactTxn(ctx, [&](const Context& txCtx) -> Error {
    // Cleared at the start of each call so that, if the callback runs more than once, recipients
    // from an earlier run are not reported twice.
    changed.clear();
    return processStorageInTxn(txCtx, **update, changed);
  });
  // On failure the version and the known records stay as they were, so the next sync fetches the
  // same changes again.
  if (err) {
    log.error().err(err).msg("Failed to process storage update");
    return;
  }
  log.debug()
      .kv("previous_version", storageVersion)
      .kv("version", (*update)->Version)
      .kv("new_records", (*update)->NewRecords.size())
      .kv("removed_records", (*update)->RemovedRecords.size())
      .kv("missing_records", (*update)->MissingRecords.size())
      .msg("Processed storage update");
  // Recorded only after the transaction has committed.
  storageVersion = (*update)->Version;
  storageRecords = std::move((*update)->KnownRecords);
  // Announced only now that the changes are committed, from a task of its own so that the handler
  // runs outside the contact lock.
  if (!changed.empty()) {
    auto self = shared_from_this();
    tasksWg_.spawn(
        "storage contact list",
        [self, contacts = std::move(changed)]() mutable {
          self->handleEvent(events::ContactList{std::move(contacts), true});
        },
        log);
  }
}

Result<std::optional<StorageUpdate>> Client::FetchStorage(const Context& ctx, ByteView masterKey,
                                                          uint64_t knownVersion,
                                                          const std::vector<std::string>& knownRecords) {
  // Also guards direct callers: an empty master key would derive a key that anyone can compute.
  if (masterKey.empty()) return std::unexpected(newError("no storage master key"));
  const Bytes storageKey = deriveStorageServiceKey(masterKey);
  auto manifest = TRY(fetchStorageManifest(ctx, storageKey, knownVersion));
  if (!manifest) return std::nullopt;
  auto wanted = manifestRecordToMap(manifest->identifiers());

  StorageUpdate update;
  update.Version = manifest->version();
  // A sorted and deduplicated copy. Each known identifier goes to KnownRecords when the manifest
  // still lists it and to RemovedRecords otherwise, and it is erased from wanted so that only new
  // identifiers are fetched. Example: known {A, B} and manifest {B, C} keep B, remove A and fetch
  // C.
  std::vector<std::string> known = knownRecords;
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  for (auto& id : known) {
    if (wanted.erase(id) > 0) {
      update.KnownRecords.push_back(std::move(id));
    } else {
      update.RemovedRecords.push_back(std::move(id));
    }
  }
  auto [records, missing] = TRY(fetchStorageRecords(ctx, storageKey, viewOf(manifest->recordikm()), std::move(wanted)));
  // Only records that came back decrypted are appended to KnownRecords; missing ones are left out
  // of it.
  for (const auto& r : records) update.KnownRecords.push_back(r.StorageID);
  update.NewRecords = std::move(records);
  update.MissingRecords = std::move(missing);
  return update;
}

Result<std::optional<signalservice::ManifestRecord>> Client::fetchStorageManifest(const Context& ctx,
                                                                                 ByteView storageKey,
                                                                                 uint64_t knownVersion) {
  std::string path = "/v1/storage/manifest";
  // Version 0 asks for the current manifest with no condition; any other version goes into the
  // path.
  if (knownVersion != 0) path += fmt::format("/version/{}", knownVersion);
  const auto [status, body] = TRY(storageRequest(*this, ctx, "GET", path, {}, "failed to fetch storage manifest"));
  // A 204 answer is taken as no newer manifest and gives an empty optional rather than an error.
  if (status == 204) return std::nullopt;
  if (status != 200) return std::unexpected(newError("unexpected status code {} fetching storage manifest", status));
  signalservice::StorageManifest encrypted;
  if (!encrypted.ParseFromString(body)) {
    return std::unexpected(newError("failed to unmarshal encrypted storage manifest: cannot decode StorageManifest"));
  }
  // The key uses the version from the encrypted envelope itself, before the inner record is
  // decoded.
  auto plain = crypto::aes256GCMOpen(deriveStorageManifestKey(storageKey, encrypted.version()), viewOf(encrypted.value()));
  if (!plain) return std::unexpected(wrap("failed to decrypt storage manifest", plain.error()));
  signalservice::ManifestRecord manifest;
  if (!manifest.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return std::unexpected(newError("failed to unmarshal decrypted manifest record: cannot decode ManifestRecord"));
  }
  return manifest;
}

Result<std::pair<std::vector<DecryptedStorageRecord>, std::vector<std::string>>> Client::fetchStorageRecords(
    const Context& ctx, ByteView storageKey, ByteView recordIkm, std::map<std::string, int> wanted) {
  std::vector<Bytes> rawIDs;
  rawIDs.reserve(wanted.size());
  for (const auto& [text, type] : wanted) {
    // All identifiers are decoded up front, so one bad identifier fails the whole fetch before any
    // request is sent.
    auto raw = brimsel::base64Decode(text);
    if (!raw) return std::unexpected(wrap(fmt::format("failed to decode storage key {}", text), raw.error()));
    rawIDs.push_back(std::move(*raw));
  }
  std::vector<signalservice::StorageItem> items;
  // Reads go in chunks of kStorageReadChunk: 6000 identifiers become three reads of 2500, 2500 and
  // 1000. A failing chunk fails the whole fetch.
  for (size_t start = 0; start < rawIDs.size(); start += kStorageReadChunk) {
    const size_t end = std::min(rawIDs.size(), start + kStorageReadChunk);
    auto chunk = TRY(fetchStorageItemsChunk(ctx, std::vector<Bytes>(rawIDs.begin() + start, rawIDs.begin() + end)));
    std::move(chunk.begin(), chunk.end(), std::back_inserter(items));
  }
  std::vector<DecryptedStorageRecord> records;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const std::string id = brimsel::base64Encode(viewOf(item.key()));
    auto it = wanted.find(id);
    // Items the server sent without being asked, including a second copy of one already handled,
    // are logged and skipped.
    if (it == wanted.end()) {
      ctx.logger().warn().kv("item_index", i).kv("item_key", id).msg("Received unexpected storage item");
      continue;
    }
    const int type = it->second;
    const Bytes key = deriveStorageItemKey(storageKey, recordIkm, viewOf(item.key()), id);
    auto plain = crypto::aes256GCMOpen(key, viewOf(item.value()));
    // A failure to decrypt or decode skips only that item; its identifier stays in wanted and ends
    // up in the missing list.
    if (!plain) {
      ctx.logger().warn().err(plain.error()).kv("item_type", type).kv("item_index", i).kv("item_key", id).msg(
          "Failed to decrypt storage item");
      continue;
    }
    DecryptedStorageRecord rec{type, id, {}};
    if (!rec.StorageRecord.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
      ctx.logger().warn().err(newError("cannot decode StorageRecord")).kv("item_type", type).kv("item_index", i).kv(
          "item_key", id).msg("Failed to unmarshal storage item");
      continue;
    }
    // Erased only on success, so whatever remains in wanted afterwards is exactly what could not
    // be read.
    wanted.erase(it);
    records.push_back(std::move(rec));
  }
  std::vector<std::string> missing;
  for (auto& [id, type] : wanted) missing.push_back(id);
  return std::pair{std::move(records), std::move(missing)};
}

Result<std::vector<signalservice::StorageItem>> Client::fetchStorageItemsChunk(const Context& ctx,
                                                                             const std::vector<Bytes>& rawIDs) {
  signalservice::ReadOperation op;
  // The request carries the raw identifier bytes, not the base64 text.
  for (const auto& id : rawIDs) op.add_readkey(brimsel::toString(id));
  std::string body;
  if (!op.SerializeToString(&body)) {
    return std::unexpected(newError("failed to marshal read operation: cannot encode ReadOperation"));
  }
  const auto [status, answer] =
      TRY(storageRequest(*this, ctx, "PUT", "/v1/storage/read", std::move(body), "failed to fetch storage records"));
  if (status != 200) return std::unexpected(newError("unexpected status code {} fetching storage records", status));
  signalservice::StorageItems items;
  if (!items.ParseFromString(answer)) {
    return std::unexpected(newError("failed to unmarshal storage items: cannot decode StorageItems"));
  }
  // Items come back in the server's order; fetchStorageRecords matches them to the requested
  // identifiers.
  return std::vector<signalservice::StorageItem>(items.items().begin(), items.items().end());
}

Error Client::processStorageInTxn(const Context& ctx, const StorageUpdate& update,
                                  std::vector<types::Recipient>& changed) {
  const auto& log = ctx.logger();
  for (const auto& rec : update.NewRecords) {
    const StorageRecord& r = rec.StorageRecord;
    switch (r.record_case()) {
      case StorageRecord::kAccount: {
        log.trace().msg("Found account record");
        // The own profile key is stored only when it is exactly 32 bytes; the account record
        // itself is saved either way.
        if (r.account().profilekey().size() == 32) {
          store::ProfileKey key;
          std::copy(r.account().profilekey().begin(), r.account().profilekey().end(), key.begin());
          if (auto err = Store->RecipientStore->StoreProfileKey(ctx, Store->ACI, key)) {
            return wrap("failed to store own profile key", err);
          }
        }
        // The whole account record replaces the one kept in the device data.
        if (auto err = Store->Update(ctx, [&](store::DeviceData& d) { d.AccountRecord = r.account(); })) {
          return wrap("failed to save device after receiving account record", err);
        }
        log.debug().msg("Saved device after receiving account record");
        break;
      }
      case StorageRecord::kGroupV2: {
        const std::string& key = r.groupv2().masterkey();
        // A bad key length skips this record without failing the transaction, while a failure to
        // store a valid key aborts it and rolls back every record applied before.
        if (key.size() != 32) {
          log.warn().kv("item_id", rec.StorageID).kv("length", key.size()).msg("Invalid group master key length");
          break;
        }
        // The raw key is base64-encoded because storeGroupMasterKey takes the serialized form.
        auto id = storeGroupMasterKey(*this, ctx, brimsel::base64Encode(viewOf(key)));
        if (!id) return wrap(fmt::format("failed to store group master key for {}", rec.StorageID), id.error());
        log.debug().kv("group_id", *id).msg("Stored group master key from storage service");
        break;
      }
      case StorageRecord::kContact: {
        log.trace().msg("Handling contact record");
        const auto& contact = r.contact();
        const types::UUID aci = contactRecordACI(contact), pni = contactRecordPNI(contact);
        // A contact with neither identifier cannot be matched to a recipient and is skipped.
        if (aci.IsNil() && pni.IsNil()) {
          log.warn()
              .kv("raw_aci", contact.aci())
              .kv("raw_pni", contact.pni())
              .kv("raw_aci_binary", brimsel::hexEncode(viewOf(contact.acibinary())))
              .kv("raw_pni_binary", brimsel::hexEncode(viewOf(contact.pnibinary())))
              .kv("has_e164", !contact.e164().empty())
              .msg("Storage service has contact record with no ACI or PNI");
          break;
        }
        bool didChange = false;
        auto updated = Store->RecipientStore->LoadAndUpdateRecipient(
            ctx, aci, pni, [&](types::Recipient& recipient) -> Result<bool> {
              // The merge result is kept outside the callback because the returned recipient is
              // reported only when something changed.
              didChange = mergeContactRecord(recipient, contact);
              return didChange;
            });
        if (!updated) {
          return wrap(fmt::format("failed to update contact {}/{}", aci.String(), pni.String()), updated.error());
        }
        if (didChange) changed.push_back(std::move(*updated));
        break;
      }
      // Known record kinds that have no effect here are ignored without a log line.
      case StorageRecord::kGroupV1:
      case StorageRecord::kStoryDistributionList:
      case StorageRecord::kStickerPack:
      case StorageRecord::kCallLink:
      case StorageRecord::kChatFolder:
      case StorageRecord::kNotificationProfile:
      case StorageRecord::kFavoriteSticker:
        break;
      default:
        log.warn().kv("type", rec.ItemType).kv("item_id", rec.StorageID).msg("Unknown storage record type");
        break;
    }
  }
  return {};
}

}  // namespace talvex
