/*
 * Derives account and backup keys. Each public function checks its inputs first: the pool's shape,
 * a 32-byte backup key, a 17-byte ACI of kind 0, or a 15-byte media id. It then calls the single
 * derive template with its own label, so a bad input fails before any HKDF runs.
 */
#include "account/account_keys.h"

#include <string>

#include "crypto/hash.h"
#include "runtime/error.h"

namespace brimsel::native::account {

namespace {

ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// info is the label's bytes followed by context. The HKDF uses an empty salt and returns exactly N
// bytes.
template <size_t N>
SecretArray<N> derive(ByteView ikm, std::string_view label, ByteView context = {}) {
  SecretBytes info(concat(text_bytes(label), context));
  SecretBytes out(hkdf_sha256(ikm, {}, info, N));
  return SecretArray<N>(out);
}

void check_backup_key(ByteView key) {
  require(key.size() == 32, SignalErrorCodeInvalidArgument, "backup key must be 32 bytes");
}

// Returns the 16 UUID bytes that follow the kind byte. Only kind 0 is accepted.
ByteView aci_uuid(ByteView aci) {
  require(aci.size() == 17, SignalErrorCodeInvalidArgument, "service id must be 17 bytes (kind and UUID)");
  require(aci[0] == 0, SignalErrorCodeInvalidArgument, "backup keys are derived for an ACI, not a PNI");
  return aci.subspan(1);
}

}  // namespace

// ok is carried through every character and does not stop early. Upper case and any other
// character fail, as does any length other than 64.
void check_entropy_pool(std::string_view pool) {
  bool ok = pool.size() == kEntropyPoolLength;
  for (char c : pool) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  require(ok, SignalErrorCodeInvalidEntropyPool,
          "invalid account entropy pool: expected 64 characters of a-z and 0-9");
}

SecretArray<32> derive_svr_key(std::string_view pool) {
  check_entropy_pool(pool);
  return derive<32>(text_bytes(pool), "brimsel account entropy pool v1 svr key");
}

SecretArray<32> derive_backup_key(std::string_view pool) {
  check_entropy_pool(pool);
  return derive<32>(text_bytes(pool), "brimsel account entropy pool v1 backup key");
}

Array<16> derive_backup_id(ByteView backup_key, ByteView aci) {
  check_backup_key(backup_key);
  return derive<16>(backup_key, "brimsel backup key v1 backup id", aci_uuid(aci)).bytes;
}

PrivateKey derive_backup_ec_key(ByteView backup_key, ByteView aci) {
  check_backup_key(backup_key);
  // The 32 derived bytes are taken as the private key's serialized form.
  return PrivateKey::deserialize(derive<32>(backup_key, "brimsel backup key v1 ec key", aci_uuid(aci)));
}

SecretArray<32> derive_local_backup_metadata_key(ByteView backup_key) {
  check_backup_key(backup_key);
  return derive<32>(backup_key, "brimsel backup key v1 local metadata key");
}

Array<15> derive_media_id(ByteView backup_key, std::string_view media_name) {
  check_backup_key(backup_key);
  // The media name's bytes are the context, and the id is 15 bytes long.
  return derive<15>(backup_key, "brimsel backup key v1 media id", text_bytes(media_name)).bytes;
}

SecretArray<64> derive_media_encryption_key(ByteView backup_key, ByteView media_id) {
  check_backup_key(backup_key);
  // The 15-byte length matches what derive_media_id returns.
  require(media_id.size() == 15, SignalErrorCodeInvalidArgument, "media id must be 15 bytes");
  return derive<64>(backup_key, "brimsel backup key v1 media encryption key", media_id);
}

SecretArray<64> derive_thumbnail_transit_encryption_key(ByteView backup_key, ByteView media_id) {
  check_backup_key(backup_key);
  require(media_id.size() == 15, SignalErrorCodeInvalidArgument, "media id must be 15 bytes");
  return derive<64>(backup_key, "brimsel backup key v1 thumbnail transit key", media_id);
}

}  // namespace brimsel::native::account
