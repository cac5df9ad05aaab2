/*
 * Implements identity keys over PublicKey and PrivateKey wrappers. Most methods forward to the
 * public key or to one library call, and a library error becomes the error result. An absent
 * public key (an empty optional) is handled per method: Serialize fails with a sentinel,
 * TrySerialize and Equal give none or false, and library calls receive a null pointer for it.
 * Objects the library returns are adopted by wrappers or copied into Bytes.
 */
#include "sardeq/identitykey.h"

#include "sardeq/buffer.h"

namespace sardeq {

namespace {
// The error Serialize returns when there is no public key.
const brimsel::Sentinel ErrNoIdentityKey{"identity key has no public key"};

// An absent key reaches the library as a null pointer; a present one is passed without giving up
// ownership.
SignalPublicKey* nativeOrNull(const std::optional<PublicKey>& k) {
  return k ? detail::Native::get(*k) : nullptr;
}
}  // namespace

brimsel::Result<IdentityKey> DeserializeIdentityKey(brimsel::ByteView data) {
  auto key = DeserializePublicKey(data);
  if (!key) return std::unexpected(key.error());
  return IdentityKey{std::move(*key)};
}

brimsel::Result<brimsel::Bytes> IdentityKey::Serialize() const {
  if (!publicKey) return std::unexpected(brimsel::Error(ErrNoIdentityKey));
  return publicKey->Serialize();
}

std::optional<brimsel::Bytes> IdentityKey::TrySerialize() const {
  if (!publicKey) return std::nullopt;
  auto b = publicKey->Serialize();
  if (!b) return std::nullopt;
  return std::move(*b);
}

brimsel::Result<bool> IdentityKey::Equal(const IdentityKey& other) const {
  // Either key absent gives false without calling the library, so two empty identity keys are
  // unequal.
  if (!publicKey || !other.publicKey) return false;
  return publicKey->Equal(*other.publicKey);
}

brimsel::Result<bool> IdentityKey::VerifyAlternateIdentity(const IdentityKey& other,
                                                           brimsel::ByteView signature) const {
  bool out = false;
  if (auto err = wrapError(signal_identitykey_verify_alternate_identity(&out, nativeOrNull(publicKey),
                                                                        nativeOrNull(other.publicKey),
                                                                        BytesToBuffer(signature))))
    return std::unexpected(err);
  return out;
}

brimsel::Result<IdentityKeyPair> GenerateIdentityKeyPair() {
  auto priv = GeneratePrivateKey();
  if (!priv) return std::unexpected(priv.error());
  // The public key is taken from the newly generated private key, so the two keys of the pair
  // belong together.
  auto pub = priv->GetPublicKey();
  if (!pub) return std::unexpected(pub.error());
  return IdentityKeyPair{std::move(*pub), std::move(*priv)};
}

brimsel::Result<IdentityKeyPair> DeserializeIdentityKeyPair(brimsel::ByteView data) {
  SignalPublicKey* pub = nullptr;
  SignalPrivateKey* priv = nullptr;
  if (auto err = wrapError(signal_identitykeypair_deserialize(&pub, &priv, BytesToBuffer(data))))
    return std::unexpected(err);
  // Both pointers the library wrote are adopted, the private key by its constructor and the public
  // key through wrapPublicKey.
  return IdentityKeyPair{wrapPublicKey(pub), PrivateKey(priv)};
}

brimsel::Result<brimsel::Bytes> IdentityKeyPair::Serialize() const {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(
          signal_identitykeypair_serialize(&out, nativeOrNull(publicKey), detail::Native::get(privateKey))))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Result<IdentityKey> IdentityKeyPair::GetIdentityKey() const {
  // No public key gives an empty identity key, not an error.
  if (!publicKey) return IdentityKey{};
  // The clone is a separate library object, so the pair and the returned identity key each release
  // their own.
  auto copy = publicKey->Clone();
  if (!copy) return std::unexpected(copy.error());
  return IdentityKey{std::move(*copy)};
}

brimsel::Result<brimsel::Bytes> IdentityKeyPair::SignAlternateIdentity(const IdentityKey& other) const {
  SignalOwnedBuffer out{};
  if (auto err = wrapError(signal_identitykeypair_sign_alternate_identity(
          &out, nativeOrNull(publicKey), detail::Native::get(privateKey), nativeOrNull(other.publicKey))))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

}  // namespace sardeq
