// The opaque types of the interface. Each is a tagged handle around one value of the library; later
// parts add their records and messages here the same way.
#pragma once

#include "keys/address.h"
#include "keys/keys.h"
#include "runtime/ffi.h"

#define BRIMSEL_DEFINE_HANDLE(H, V, tag)               \
  struct H : ::brimsel::native::ffi::Handle<V, tag> { \
    using Handle::Handle;                             \
  }

BRIMSEL_DEFINE_HANDLE(SignalProtocolAddress, ::brimsel::native::ProtocolAddress, 0x41445231u);
BRIMSEL_DEFINE_HANDLE(SignalPrivateKey, ::brimsel::native::PrivateKey, 0x50524b31u);
BRIMSEL_DEFINE_HANDLE(SignalPublicKey, ::brimsel::native::PublicKey, 0x50554b31u);
BRIMSEL_DEFINE_HANDLE(SignalKyberKeyPair, ::brimsel::native::KyberKeyPair, 0x4b4b5031u);
BRIMSEL_DEFINE_HANDLE(SignalKyberPublicKey, ::brimsel::native::KyberPublicKey, 0x4b504b31u);
BRIMSEL_DEFINE_HANDLE(SignalKyberSecretKey, ::brimsel::native::KyberSecretKey, 0x4b534b31u);
