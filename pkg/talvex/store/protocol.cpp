/*
 * Conversions for an identity key pair held as its serialized bytes. Both directions refuse empty
 * input, deserializing copies the bytes into a newly shared immutable pair, and the public-key
 * lookup always fails.
 */
#include "talvex/store/protocol.h"

namespace talvex::store {

brimsel::Result<brimsel::Bytes> SerializeIdentityKeyPair(const IdentityKeyPair& pair) {
  if (pair.serialized().empty()) return std::unexpected(brimsel::newError("empty identity key pair"));
  return pair.serialized();
}

brimsel::Result<IdentityKeyPairPtr> DeserializeIdentityKeyPair(brimsel::ByteView bytes) {
  if (bytes.empty()) return std::unexpected(brimsel::newError("empty identity key pair"));
  return std::make_shared<const IdentityKeyPair>(brimsel::Bytes(bytes.begin(), bytes.end()));
}

brimsel::Result<PublicKey> IdentityPublicKey(const IdentityKeyPair&) {
  return std::unexpected(brimsel::newError("public key of an identity key pair is not available"));
}

}  // namespace talvex::store
