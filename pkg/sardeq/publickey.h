// PublicKey: a Curve25519 public key (X25519 agreement, XEdDSA signatures). Serialized as 33 bytes: the
// key type 0x05 and the 32-byte key.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/handle.h"

namespace sardeq {

class PublicKey : public Handle<SignalPublicKey, signal_publickey_destroy> {
 public:
  using Handle::Handle;

  // A copy; none when the library returns no key.
  brimsel::Result<std::optional<PublicKey>> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  // The 32-byte key without its type byte.
  brimsel::Result<brimsel::Bytes> Bytes() const;
  brimsel::Result<bool> Equal(const PublicKey& other) const;
  // Whether signature is valid for message under this key; an invalid signature is false, not an error.
  brimsel::Result<bool> Verify(brimsel::ByteView message, brimsel::ByteView signature) const;
};

// The key of the bytes, or none when the library returns no key; malformed bytes are the library's error.
brimsel::Result<std::optional<PublicKey>> DeserializePublicKey(brimsel::ByteView data);
// Owns a pointer that the library handed over; null gives none.
std::optional<PublicKey> wrapPublicKey(SignalPublicKey* p);

}  // namespace sardeq
