/*
 * Derives the group secret parameters from the master key, decrypts the attribute blob with them
 * and answers its picture bytes. DownloadGroupAvatar fetches the blob from CDN 0 first and wraps
 * any decryption failure.
 */
#include "talvex/group_avatar.h"

#include "talvex/client.h"
#include "talvex/groups.h"

namespace talvex {

using brimsel::Bytes;
using brimsel::ByteView;
using brimsel::Result;
using brimsel::wrap;

Result<Bytes> decryptGroupAvatar(ByteView encrypted, const types::SerializedGroupMasterKey& masterKey) {
  auto params = sardeq::DeriveGroupSecretParamsFromMasterKey(masterKeyToBytes(masterKey));
  if (!params) return std::unexpected(wrap("error deriving group secret params from master key", params.error()));
  // Unlike a derivation failure, a blob decryption error is passed on unwrapped.
  auto blob = TRY(decryptGroupPropertyIntoBlob(encrypted, *params));
  if (!blob.has_avatar()) return Bytes{};
  return brimsel::toBytes(blob.avatar());
}

Result<Bytes> Client::DownloadGroupAvatar(const Context& ctx, std::string_view avatarPath,
                                          const types::SerializedGroupMasterKey& masterKey) {
  // Download errors are passed on unwrapped.
  const Bytes body = TRY(downloadFromCDN0(ctx, avatarPath));
  auto image = decryptGroupAvatar(body, masterKey);
  if (!image) return std::unexpected(wrap("failed to decrypt avatar", image.error()));
  return *image;
}

}  // namespace talvex
