// The storage service as a linked device reads it: the account's primary device keeps its
// settings, contacts and groups there as a versioned, encrypted manifest of record identifiers and
// one encrypted record per identifier. The keys all derive from the account's master key.
//
//   storage service key = HMAC-SHA256(master key, "Storage Service Encryption")
//   manifest key        = HMAC-SHA256(storage service key, "Manifest_<version>")
//   item key            = HKDF-SHA256(recordIkm, no salt, "20240801_SIGNAL_STORAGE_SERVICE_ITEM_" || raw id)
//                         when the manifest carries a recordIkm, else
//                         HMAC-SHA256(storage service key, "Item_<base64 of the raw id>")
//
// Values are AES-256-GCM: a 12-byte nonce, the ciphertext, a 16-byte tag. The syncing itself is
// Client::StorageSync (client.h); nothing is ever written to the storage service.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "signalpb/StorageService.pb.h"
#include "talvex/types/recipient.h"

namespace talvex {

using brimsel::ByteView;
using brimsel::Bytes;

// One record of the storage service that was read and decrypted.
struct DecryptedStorageRecord {
  int ItemType = 0;       // the manifest's ManifestRecord.Identifier.Type for the item
  std::string StorageID;  // standard base64 of the raw identifier
  signalservice::StorageRecord StorageRecord;
};

// What one read of the storage service found.
struct StorageUpdate {
  uint64_t Version = 0;
  std::vector<DecryptedStorageRecord> NewRecords;   // listed, not known before, read and decrypted
  std::vector<std::string> RemovedRecords;          // known, no longer listed
  std::vector<std::string> MissingRecords;          // new, but not read, decrypted or decoded
  std::vector<std::string> KnownRecords;            // known and still listed, then the new ones
};

// Identifiers read in one request at most.
inline constexpr size_t kStorageReadChunk = 2500;

Bytes deriveStorageServiceKey(ByteView masterKey);
Bytes deriveStorageManifestKey(ByteView storageKey, uint64_t version);
Bytes deriveStorageItemKey(ByteView storageKey, ByteView recordIkm, ByteView rawID, std::string_view idText);

// Identifier text (standard base64 of raw) -> type.
std::map<std::string, int> manifestRecordToMap(
    const google::protobuf::RepeatedPtrField<signalservice::ManifestRecord::Identifier>& identifiers);

// The ACI and PNI a contact record names: the text form, else the 16 binary bytes; the nil UUID
// when absent or unreadable.
types::UUID contactRecordACI(const signalservice::ContactRecord& record);
types::UUID contactRecordPNI(const signalservice::ContactRecord& record);

// Merges a contact record into a recipient; true when something changed that must be written.
bool mergeContactRecord(types::Recipient& recipient, const signalservice::ContactRecord& record);

}  // namespace talvex
