// The account's records in the storage service as its primary device writes them: each record
// encrypted with AES-256-GCM under its own item key, and a manifest listing them encrypted under
// the key of its version. The keys are made here with plain OpenSSL calls from the account's
// master key, apart from the client's code, so that what the client reads was made independently.
//
//   StorageWriter storage(net, aci, masterKey);
//   auto id = storage.add(ManifestRecord::Identifier::CONTACT, record);
//   storage.publish();                 // manifest version 1 with the record
//   storage.replace(id, changed);      // a changed record gets a new identifier
//   storage.publish();                 // version 2
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "signalpb/StorageService.pb.h"
#include "testnet.h"

namespace brimsel::testnet {

using StorageItemType = signalservice::ManifestRecord::Identifier::Type;

// Key derivations of the storage service, written with OpenSSL alone.
namespace storagekeys {
Bytes serviceKey(ByteView masterKey);                       // HMAC(master, "Storage Service Encryption")
Bytes manifestKey(ByteView serviceKey, uint64_t version);    // HMAC(service key, "Manifest_<version>")
Bytes legacyItemKey(ByteView serviceKey, ByteView rawID);   // HMAC(service key, "Item_<base64 id>")
Bytes itemKey(ByteView recordIkm, ByteView rawID);          // HKDF(ikm, no salt, label + raw id)
// nonce (12) || AES-256-GCM ciphertext || tag (16), with the given nonce or a random one.
Bytes seal(ByteView key, ByteView plaintext, std::optional<Bytes> nonce = std::nullopt);
}  // namespace storagekeys

struct StorageWriterOptions {
  bool recordIkm = true;  // item keys from a recordIkm in the manifest; false: from the service key
};

class StorageWriter {
 public:
  StorageWriter(TestNet& net, UUID aci, Bytes masterKey, StorageWriterOptions opts = {});

  // Adds a record under a fresh 16-byte identifier, which it answers; written at the next publish.
  Bytes add(StorageItemType type, const signalservice::StorageRecord& record);
  // Adds an item whose value does not decrypt under its key.
  Bytes addUndecryptable(StorageItemType type);
  // Removes a record and adds the new one under a fresh identifier (which it answers).
  Bytes replace(const Bytes& id, StorageItemType type, const signalservice::StorageRecord& record);
  void remove(const Bytes& id);
  // Writes the next manifest version with every current record, the new items and the removals.
  Result<uint64_t> publish();
  uint64_t version() const { return version_; }
  const Bytes& recordIkm() const { return recordIkm_; }

 private:
  TestNet& net_;
  UUID aci_;
  Bytes serviceKey_;
  Bytes recordIkm_;  // empty: the legacy item keys
  uint64_t version_ = 0;
  std::map<Bytes, StorageItemType> current_;
  std::map<Bytes, Bytes> pending_;  // encrypted, not yet written
  std::vector<Bytes> removed_;
};

}  // namespace brimsel::testnet
