/*
 * Wraps the native public key operations with the same call, wrapError and adopt steps as
 * PrivateKey. Every pointer the library returns passes through wrapPublicKey, so a null result
 * becomes an empty optional. Functions returning bytes copy the library's owned buffer.
 */
#include "sardeq/publickey.h"

#include "sardeq/buffer.h"

namespace sardeq {

std::optional<PublicKey> wrapPublicKey(SignalPublicKey* p) {
  // Checking for null here keeps an empty PublicKey handle from ever being built.
  if (p == nullptr) return std::nullopt;
  return PublicKey(p);
}

brimsel::Result<std::optional<PublicKey>> DeserializePublicKey(brimsel::ByteView data) {
  SignalPublicKey* out = nullptr;
  if (auto err = wrapError(signal_publickey_deserialize(&out, BytesToBuffer(data)))) return std::unexpected(err);
  return wrapPublicKey(out);
}

brimsel::Result<std::optional<PublicKey>> PublicKey::Clone() const {
  SignalPublicKey* out = nullptr;
  if (auto err = wrapError(signal_publickey_clone(&out, ptr()))) return std::unexpected(err);
  return wrapPublicKey(out);
}

brimsel::Result<brimsel::Bytes> PublicKey::Serialize() const {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_publickey_serialize(&out, ptr()))) return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Result<brimsel::Bytes> PublicKey::Bytes() const {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_publickey_get_public_key_bytes(&out, ptr()))) return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Result<bool> PublicKey::Equal(const PublicKey& other) const {
  // out starts false and is read only after wrapError reports success, so a failed call never
  // yields a boolean.
  bool out = false;
  if (auto err = wrapError(signal_publickey_equals(&out, ptr(), detail::Native::get(other))))
    return std::unexpected(err);
  return out;
}

brimsel::Result<bool> PublicKey::Verify(brimsel::ByteView message, brimsel::ByteView signature) const {
  // A signature that fails to verify is written as false into out, while a failed call returns its
  // error instead.
  bool out = false;
  if (auto err =
          wrapError(signal_publickey_verify(&out, ptr(), BytesToBuffer(message), BytesToBuffer(signature))))
    return std::unexpected(err);
  return out;
}

}  // namespace sardeq
