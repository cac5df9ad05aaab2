/*
 * Wraps the native private key operations. Each one starts from an empty out value, makes one
 * native call, converts the status with wrapError and returns the error as unexpected. On success
 * it either adopts the returned pointer into a PrivateKey or copies the owned buffer into Bytes.
 */
#include "sardeq/privatekey.h"

#include "sardeq/buffer.h"

namespace sardeq {

brimsel::Result<PrivateKey> GeneratePrivateKey() {
  SignalPrivateKey* out = nullptr;
  if (auto err = wrapError(signal_privatekey_generate(&out))) return std::unexpected(err);
  return PrivateKey(out);
}

brimsel::Result<PrivateKey> DeserializePrivateKey(brimsel::ByteView data) {
  SignalPrivateKey* out = nullptr;
  if (auto err = wrapError(signal_privatekey_deserialize(&out, BytesToBuffer(data)))) return std::unexpected(err);
  return PrivateKey(out);
}

brimsel::Result<PrivateKey> PrivateKey::Clone() const {
  SignalPrivateKey* out = nullptr;
  if (auto err = wrapError(signal_privatekey_clone(&out, ptr()))) return std::unexpected(err);
  return PrivateKey(out);
}

brimsel::Result<brimsel::Bytes> PrivateKey::Serialize() const {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_privatekey_serialize(&out, ptr()))) return std::unexpected(err);
  // The library-owned output buffer is copied into brimsel::Bytes, so the result does not depend
  // on the native buffer.
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Result<std::optional<PublicKey>> PrivateKey::GetPublicKey() const {
  SignalPublicKey* out = nullptr;
  if (auto err = wrapError(signal_privatekey_get_public_key(&out, ptr()))) return std::unexpected(err);
  // A null pointer from the library becomes none through wrapPublicKey instead of a handle that
  // holds null.
  return wrapPublicKey(out);
}

brimsel::Result<brimsel::Bytes> PrivateKey::Sign(brimsel::ByteView message) const {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_privatekey_sign(&out, ptr(), BytesToBuffer(message)))) return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Result<brimsel::Bytes> PrivateKey::Agree(const PublicKey& theirs) const {
  SignalOwnedBuffer out{};
  // The other key is borrowed through Native::get, and only its native pointer is passed.
  if (auto err = wrapError(signal_privatekey_agree(&out, ptr(), detail::Native::get(theirs))))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

}  // namespace sardeq
