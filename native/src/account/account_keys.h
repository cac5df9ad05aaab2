// Keys of the account: derived from the account entropy pool (the text the primary device keeps and
// sends to every linked device), and from the backup key derived from it.
//
// Every derivation is HKDF-SHA256 (RFC 5869) with no salt and an info text of its own, so no two keys share
// an output even for equal inputs:
//   SVR key               HKDF(pool text, info "brimsel account entropy pool v1 svr key", 32)
//   backup key            HKDF(pool text, info "brimsel account entropy pool v1 backup key", 32)
//   backup id             HKDF(backup key, info "brimsel backup key v1 backup id" || ACI UUID, 16)
//   backup EC key         HKDF(backup key, info "brimsel backup key v1 ec key" || ACI UUID, 32)
//   local metadata key    HKDF(backup key, info "brimsel backup key v1 local metadata key", 32)
//   media id              HKDF(backup key, info "brimsel backup key v1 media id" || media name, 15)
//   media key             HKDF(backup key, info "brimsel backup key v1 media encryption key" || media id, 64)
//   thumbnail key         HKDF(backup key, info "brimsel backup key v1 thumbnail transit key" || media id, 64)
#pragma once

#include <string_view>

#include "crypto/bytes.h"
#include "keys/keys.h"

namespace brimsel::native::account {

inline constexpr size_t kEntropyPoolLength = 64;

// Fails with InvalidEntropyPool unless the pool is exactly 64 characters of a-z and 0-9. The message never
// repeats the pool (it is a secret).
void check_entropy_pool(std::string_view pool);

SecretArray<32> derive_svr_key(std::string_view pool);
SecretArray<32> derive_backup_key(std::string_view pool);

// `aci` is the fixed form of a service identifier (kind byte, UUID); it must be an ACI (InvalidArgument).
Array<16> derive_backup_id(ByteView backup_key, ByteView aci);
PrivateKey derive_backup_ec_key(ByteView backup_key, ByteView aci);
SecretArray<32> derive_local_backup_metadata_key(ByteView backup_key);
Array<15> derive_media_id(ByteView backup_key, std::string_view media_name);
SecretArray<64> derive_media_encryption_key(ByteView backup_key, ByteView media_id);
SecretArray<64> derive_thumbnail_transit_encryption_key(ByteView backup_key, ByteView media_id);

}  // namespace brimsel::native::account
