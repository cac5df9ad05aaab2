/*
 * Derives account keys by handing fixed-size output slots to the library's derivation calls and
 * turning any non-null native error into an unexpected result. The pool's derivations first copy
 * the viewed text into a SecretCString, whose zero-terminated copy lives until the library call
 * has returned and is then wiped. The pool's backup key feeds the BackupKey derivations, which
 * pass Key and, where needed, the 17 fixed bytes of a service id or a 15-byte media id.
 */
#include "sardeq/accountkeys.h"

#include <openssl/crypto.h>

#include <string>

#include "sardeq/buffer.h"

namespace sardeq {

namespace {

// The zero-terminated copy of the pool for one call, wiped when it goes out of scope.
class SecretCString {
 public:
  explicit SecretCString(std::string_view s) : s_(s) {}
  // Copying is deleted so the one string this class holds is the one its destructor wipes.
  SecretCString(const SecretCString&) = delete;
  SecretCString& operator=(const SecretCString&) = delete;
  // Wipes the string's s_.size() bytes before std::string releases its buffer.
  ~SecretCString() { OPENSSL_cleanse(s_.data(), s_.size()); }
  const char* get() const { return s_.c_str(); }

 private:
  std::string s_;
};

// Reinterprets the array's storage as a pointer to an N-byte array, the shape of the library's
// fixed-size parameters, without copying it.
template <size_t N>
const uint8_t (*in(const FixedArray<N>& a))[N] {
  return reinterpret_cast<const uint8_t(*)[N]>(a.data());
}

// Calls a derivation that fills a fixed array.
template <size_t N, class F>
brimsel::Result<FixedArray<N>> derive(F&& call) {
  FixedArray<N> out{};
  // On failure the partly written array is dropped and only the error comes back.
  if (auto err = wrapError(call(reinterpret_cast<uint8_t(*)[N]>(out.data())))) return std::unexpected(err);
  return out;
}

}  // namespace

brimsel::Result<fixedArray32> AccountEntropyPool::DeriveSVRKey() const {
  // The copy outlives the lambda, which captures it by reference, so pool.get() stays valid for
  // the whole library call.
  SecretCString pool(text_);
  return derive<32>([&](auto* out) { return signal_account_entropy_pool_derive_svr_key(out, pool.get()); });
}

brimsel::Result<BackupKey> AccountEntropyPool::DeriveBackupKey() const {
  SecretCString pool(text_);
  auto key = derive<32>([&](auto* out) { return signal_account_entropy_pool_derive_backup_key(out, pool.get()); });
  // The derivation's error is passed through unchanged; on success the 32 bytes become a
  // BackupKey.
  if (!key) return std::unexpected(key.error());
  return BackupKey(*key);
}

brimsel::Result<fixedArray16> BackupKey::DeriveBackupID(const ServiceID& aci) const {
  // Held in a local so in(id) points at storage that lives through the call.
  const fixedArray17 id = aci.FixedBytes();
  return derive<16>([&](auto* out) { return signal_backup_key_derive_backup_id(out, in(Key), in(id)); });
}

brimsel::Result<PrivateKey> BackupKey::DeriveECKey(const ServiceID& aci) const {
  const fixedArray17 id = aci.FixedBytes();
  SignalPrivateKey* out = nullptr;
  if (auto err = wrapError(signal_backup_key_derive_ec_key(&out, in(Key), in(id)))) return std::unexpected(err);
  // The returned native key is owned by the PrivateKey from here on.
  return PrivateKey(out);
}

brimsel::Result<fixedArray32> BackupKey::DeriveLocalBackupMetadataKey() const {
  return derive<32>([&](auto* out) { return signal_backup_key_derive_local_backup_metadata_key(out, in(Key)); });
}

brimsel::Result<fixedArray15> BackupKey::DeriveMediaID(std::string_view mediaName) const {
  // The library reads a zero-terminated text: a zero byte inside would give another name's id.
  if (mediaName.find('\0') != std::string_view::npos)
    return std::unexpected(MakeSignalError(ErrorCode::InvalidArgument, "media name holds a zero byte"));
  // Made only after the zero-byte check, so the library reads the whole name.
  const CString name = StringToCString(mediaName);
  return derive<15>([&](auto* out) { return signal_backup_key_derive_media_id(out, in(Key), name.get()); });
}

brimsel::Result<fixedArray64> BackupKey::DeriveMediaEncryptionKey(const fixedArray15& mediaID) const {
  return derive<64>(
      [&](auto* out) { return signal_backup_key_derive_media_encryption_key(out, in(Key), in(mediaID)); });
}

brimsel::Result<fixedArray64> BackupKey::DeriveThumbnailTransitEncryptionKey(const fixedArray15& mediaID) const {
  return derive<64>([&](auto* out) {
    return signal_backup_key_derive_thumbnail_transit_encryption_key(out, in(Key), in(mediaID));
  });
}

// A copy of the 32 bytes when the key is present.
brimsel::Bytes Slice(const std::optional<BackupKey>& key) { return key ? key->Slice() : brimsel::Bytes{}; }

}  // namespace sardeq
