// Keys of the account: the account entropy pool that the primary device sends, the secure-value-recovery
// key (the account's master key, which keys the storage service records) and the backup key derived from
// it, and the backup identifiers and keys derived from the backup key.
//
// The pool is a secret: AccountEntropyPool only views the caller's text (no copy kept, no text or log form),
// and the zero-terminated copy handed to the library is wiped after the call.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "sardeq/fixedarray.h"
#include "sardeq/privatekey.h"
#include "sardeq/serviceid.h"

namespace sardeq {

class BackupKey;

class AccountEntropyPool {
 public:
  // Views `text`, which must outlive this value.
  explicit AccountEntropyPool(std::string_view text) : text_(text) {}

  // The 32-byte secure-value-recovery key; a malformed pool (anything but 64 characters of a-z and 0-9)
  // is the library's InvalidEntropyPool error, with no key.
  brimsel::Result<fixedArray32> DeriveSVRKey() const;
  brimsel::Result<BackupKey> DeriveBackupKey() const;

 private:
  std::string_view text_;
};

class BackupKey {
 public:
  BackupKey() = default;
  explicit BackupKey(const fixedArray32& key) : Key(key) {}

  fixedArray32 Key{};

  // The 32 bytes.
  brimsel::Bytes Slice() const { return brimsel::Bytes(Key.begin(), Key.end()); }

  // The backup id and the backup's signing key of an account; `aci` must be an ACI (a PNI is the
  // library's InvalidArgument error).
  brimsel::Result<fixedArray16> DeriveBackupID(const ServiceID& aci) const;
  brimsel::Result<PrivateKey> DeriveECKey(const ServiceID& aci) const;
  brimsel::Result<fixedArray32> DeriveLocalBackupMetadataKey() const;
  brimsel::Result<fixedArray15> DeriveMediaID(std::string_view mediaName) const;
  brimsel::Result<fixedArray64> DeriveMediaEncryptionKey(const fixedArray15& mediaID) const;
  brimsel::Result<fixedArray64> DeriveThumbnailTransitEncryptionKey(const fixedArray15& mediaID) const;

  bool operator==(const BackupKey&) const = default;
};

// The bytes of a backup key that may be absent: empty when it is.
brimsel::Bytes Slice(const std::optional<BackupKey>& key);

}  // namespace sardeq
