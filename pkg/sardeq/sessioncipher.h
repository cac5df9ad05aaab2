// The one-to-one cipher: the four operations that work through the stores. Each takes the operation's
// context first (a database transaction in it covers every store call), then the remote device's address
// (the recipient when sending, the sender when receiving) and the local device's own address, in that order.
// A failing store method makes the operation return that method's own error; any other refusal of the
// library is a SignalError (code 80: no session for the remote address).
#pragma once

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "sardeq/address.h"
#include "sardeq/identitykeystore.h"
#include "sardeq/kyberprekeystore.h"
#include "sardeq/message.h"
#include "sardeq/prekey.h"
#include "sardeq/prekeystore.h"
#include "sardeq/sessionstore.h"
#include "sardeq/signedprekeystore.h"

namespace sardeq {

// A CiphertextMessage of type 2, or 3 while the remote side has not answered a new session. The current
// time goes to the library.
brimsel::Result<CiphertextMessage> Encrypt(const brimsel::Context& ctx, brimsel::ByteView plaintext,
                                           const Address& remote, const Address& local, SessionStore& sessionStore,
                                           IdentityKeyStore& identityStore);

brimsel::Result<brimsel::Bytes> Decrypt(const brimsel::Context& ctx, const Message& message, const Address& remote,
                                        const Address& local, SessionStore& sessionStore,
                                        IdentityKeyStore& identityStore);

brimsel::Result<brimsel::Bytes> DecryptPreKey(const brimsel::Context& ctx, const PreKeyMessage& message,
                                              const Address& remote, const Address& local,
                                              SessionStore& sessionStore, IdentityKeyStore& identityStore,
                                              PreKeyStore& preKeyStore, SignedPreKeyStore& signedPreKeyStore,
                                              KyberPreKeyStore& kyberPreKeyStore);

// Checks the bundle's signatures and the remote identity and stores a new session with the remote device.
// The current time goes to the library.
brimsel::Error ProcessPreKeyBundle(const brimsel::Context& ctx, const PreKeyBundle& bundle, const Address& remote,
                                   const Address& local, SessionStore& sessionStore, IdentityKeyStore& identityStore);

}  // namespace sardeq
