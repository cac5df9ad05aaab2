/*
 * Builds an account's storage-service data with OpenSSL alone. HMAC-SHA256 and HKDF derive the
 * service, manifest and item keys, and AES-256-GCM seals each value as nonce, ciphertext and tag.
 * Between publishes a StorageWriter keeps three collections: the identifiers the next manifest
 * lists with their types, sealed values not yet written, and identifiers to delete. add, replace
 * and remove only change these. publish seals a manifest for the next version, hands it with the
 * new values and the deletions to TestNet in one write, and moves the version on and clears the
 * pending state only when that write succeeds.
 */
#include "storage_writer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "testnet_internal.h"

namespace brimsel::testnet {

namespace storagekeys {

namespace {

// SHA-256 output is 32 bytes, so the preset size of out is right and len is not needed afterwards.
Bytes hmac(ByteView key, std::string_view data) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Used for GCM nonces and, through RAND_bytes elsewhere, for identifiers and the record ikm.
Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

}  // namespace

Bytes serviceKey(ByteView masterKey) { return hmac(masterKey, "Storage Service Encryption"); }

// The version is written in decimal, so version 12 gives the label "Manifest_12" and each manifest
// version is sealed under a key of its own.
Bytes manifestKey(ByteView serviceKey, uint64_t version) {
  return hmac(serviceKey, "Manifest_" + std::to_string(version));
}

// The label holds the base64 of all 16 raw identifier bytes, so every identifier gets a distinct
// key.
Bytes legacyItemKey(ByteView serviceKey, ByteView rawID) { return hmac(serviceKey, "Item_" + encodeBase64(rawID)); }

// HKDF-SHA256 with no salt: the record ikm is the input key material, and the info is the fixed
// label followed by the raw identifier bytes (not base64). This gives 32 bytes, so a manifest with
// a new ikm changes every item key.
Bytes itemKey(ByteView recordIkm, ByteView rawID) {
  std::string info = "20240801_SIGNAL_STORAGE_SERVICE_ITEM_";
  info.append(reinterpret_cast<const char*>(rawID.data()), rawID.size());
  Bytes out(32);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(recordIkm.data()), recordIkm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return out;
}

// A given nonce makes the output reproducible; otherwise 12 random bytes are used. out starts as
// the nonce and grows to 12 + plaintext + 16, so a 100-byte plaintext gives 128 bytes.
Bytes seal(ByteView key, ByteView plaintext, std::optional<Bytes> nonce) {
  Bytes iv = nonce.value_or(randomBytes(12));
  Bytes out = iv;
  out.resize(12 + plaintext.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  // GCM adds no padding, so the ciphertext is as long as the plaintext, and the final call adds
  // nothing before the tag.
  EVP_EncryptUpdate(c, out.data() + 12, &len, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(c, out.data() + 12 + len, &len);
  // The 16-byte tag goes at offset 12 + plaintext size, which fills the buffer to its end.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

}  // namespace storagekeys

// Only the derived service key is kept from the master key. With recordIkm on, each writer draws a
// fresh 32-byte ikm, which then goes into every manifest it publishes.
StorageWriter::StorageWriter(TestNet& net, UUID aci, Bytes masterKey, StorageWriterOptions opts)
    : net_(net), aci_(aci), serviceKey_(storagekeys::serviceKey(masterKey)) {
  if (opts.recordIkm) {
    recordIkm_.resize(32);
    RAND_bytes(recordIkm_.data(), 32);
  }
}

// The value is sealed at once with the key of the writer's mode, under a random 16-byte
// identifier, and is written only by the next publish.
Bytes StorageWriter::add(StorageItemType type, const signalservice::StorageRecord& record) {
  Bytes id(16);
  RAND_bytes(id.data(), 16);
  const Bytes key = recordIkm_.empty() ? storagekeys::legacyItemKey(serviceKey_, id) : storagekeys::itemKey(recordIkm_, id);
  const std::string plain = record.SerializeAsString();
  pending_[id] = storagekeys::seal(key, ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  current_[id] = type;
  return id;
}

// 60 random bytes look like a nonce, a 32-byte ciphertext and a tag, but the tag check fails under
// the item key except by chance.
Bytes StorageWriter::addUndecryptable(StorageItemType type) {
  Bytes id(16), junk(60);
  RAND_bytes(id.data(), 16);
  RAND_bytes(junk.data(), static_cast<int>(junk.size()));
  pending_[id] = junk;
  current_[id] = type;
  return id;
}

// The old identifier leaves the manifest, and is queued for deletion if it was already written;
// the new record always gets a new identifier.
Bytes StorageWriter::replace(const Bytes& id, StorageItemType type, const signalservice::StorageRecord& record) {
  remove(id);
  return add(type, record);
}

// A value still pending was never written, so dropping it is enough. Otherwise, and also for an
// identifier this writer never saw, the id joins the deletions of the next write.
void StorageWriter::remove(const Bytes& id) {
  current_.erase(id);
  if (pending_.erase(id) == 0) removed_.push_back(id);
}

// The manifest lists every current identifier, not only new ones. After version 1 with A, adding B
// and removing A makes version 2 list B, insert B and delete A.
Result<uint64_t> StorageWriter::publish() {
  const uint64_t version = version_ + 1;
  signalservice::ManifestRecord record;
  record.set_version(version);
  record.set_sourcedevice(1);
  // Readers derive item keys from the ikm carried in the manifest; the legacy mode leaves it out.
  if (!recordIkm_.empty()) record.set_recordikm(std::string(recordIkm_.begin(), recordIkm_.end()));
  for (const auto& [id, type] : current_) {
    auto* ident = record.add_identifiers();
    ident->set_raw(std::string(id.begin(), id.end()));
    ident->set_type(type);
  }
  const std::string plain = record.SerializeAsString();
  signalservice::StorageManifest manifest;
  manifest.set_version(version);
  // The manifest record is sealed under the key of its own version and wrapped with that version
  // in clear.
  const Bytes sealed = storagekeys::seal(storagekeys::manifestKey(serviceKey_, version),
                                         ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  manifest.set_value(std::string(sealed.begin(), sealed.end()));
  const std::string encoded = manifest.SerializeAsString();
  StorageWrite write{version, Bytes(encoded.begin(), encoded.end()), {}, removed_};
  for (auto& [id, value] : pending_) write.insert.emplace_back(id, value);
  // On failure the version and the pending state stay as they were, so the next publish tries the
  // same version again with the same values.
  if (auto err = net_.writeStorage(aci_, std::move(write))) return std::unexpected(err);
  version_ = version;
  pending_.clear();
  removed_.clear();
  return version;
}

}  // namespace brimsel::testnet
