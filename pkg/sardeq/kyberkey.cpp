/*
 * Each function makes one library call into a null out pointer. On success, a new wrapper takes
 * that pointer and releases it later. On error, the library's error is returned and no wrapper is
 * made.
 */
#include "sardeq/kyberkey.h"

#include "sardeq/buffer.h"

namespace sardeq {

brimsel::Result<KyberKeyPair> KyberKeyPairGenerate() {
  SignalKyberKeyPair* out = nullptr;
  if (auto err = wrapError(signal_kyber_key_pair_generate(&out))) return std::unexpected(err);
  return KyberKeyPair(out);
}

brimsel::Result<KyberPublicKey> KyberKeyPair::GetPublicKey() const {
  SignalKyberPublicKey* out = nullptr;
  // The library writes a new public key object, which is released by its own wrapper, apart from
  // the pair.
  if (auto err = wrapError(signal_kyber_key_pair_get_public_key(&out, ptr()))) return std::unexpected(err);
  return KyberPublicKey(out);
}

brimsel::Result<KyberSecretKey> KyberKeyPair::GetSecretKey() const {
  SignalKyberSecretKey* out = nullptr;
  if (auto err = wrapError(signal_kyber_key_pair_get_secret_key(&out, ptr()))) return std::unexpected(err);
  return KyberSecretKey(out);
}

brimsel::Result<brimsel::Bytes> KyberPublicKey::Serialize() const {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_kyber_public_key_serialize(&out, ptr()))) return std::unexpected(err);
  // The library's buffer is copied into the returned Bytes.
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Result<KyberPublicKey> DeserializeKyberPublicKey(brimsel::ByteView data) {
  SignalKyberPublicKey* out = nullptr;
  if (auto err = wrapError(signal_kyber_public_key_deserialize(&out, BytesToBuffer(data))))
    return std::unexpected(err);
  return KyberPublicKey(out);
}

}  // namespace sardeq
