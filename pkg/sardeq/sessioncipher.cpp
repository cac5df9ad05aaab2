/*
 * Runs the one-to-one session cipher: encrypting, decrypting plain and pre-key messages, and
 * building a session from a pre-key bundle. Each call creates a CallbackContext bound to ctx and
 * wraps each store it needs into a native callback table registered there. It then calls one
 * native function with the tables' addresses and reads the status through cb.wrapError. The tables
 * and the CallbackContext are locals, so they live through the native call that uses them.
 */
#include "sardeq/sessioncipher.h"

#include "sardeq/buffer.h"
#include "sardeq/calls.h"
#include "sardeq/storeutil.h"

namespace sardeq {

using detail::Native;

brimsel::Result<CiphertextMessage> Encrypt(const brimsel::Context& ctx, brimsel::ByteView plaintext,
                                           const Address& remote, const Address& local, SessionStore& sessionStore,
                                           IdentityKeyStore& identityStore) {
  // Encrypt reads the current time in milliseconds and passes it to the native call; the decrypt
  // calls below pass no time.
  const uint64_t now = detail::nowMillis();
  CallbackContext cb(ctx);
  const SignalSessionStore sessions = cb.wrapSessionStore(sessionStore);
  const SignalIdentityKeyStore identities = cb.wrapIdentityKeyStore(identityStore);
  SignalCiphertextMessage* out = nullptr;
  if (auto err = cb.wrapError(signal_encrypt_message(&out, BytesToBuffer(plaintext), Native::get(remote),
                                                     Native::get(local), &sessions, &identities, now)))
    return std::unexpected(err);
  // The native message left in out on success is wrapped in a CiphertextMessage handle.
  return CiphertextMessage(out);
}

brimsel::Result<brimsel::Bytes> Decrypt(const brimsel::Context& ctx, const Message& message, const Address& remote,
                                        const Address& local, SessionStore& sessionStore,
                                        IdentityKeyStore& identityStore) {
  CallbackContext cb(ctx);
  const SignalSessionStore sessions = cb.wrapSessionStore(sessionStore);
  const SignalIdentityKeyStore identities = cb.wrapIdentityKeyStore(identityStore);
  // out starts zeroed, so it holds no buffer unless the native call fills it.
  SignalOwnedBuffer out{};
  if (auto err = cb.wrapError(signal_decrypt_message(&out, Native::get(message), Native::get(remote),
                                                     Native::get(local), &sessions, &identities)))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Result<brimsel::Bytes> DecryptPreKey(const brimsel::Context& ctx, const PreKeyMessage& message,
                                              const Address& remote, const Address& local,
                                              SessionStore& sessionStore, IdentityKeyStore& identityStore,
                                              PreKeyStore& preKeyStore, SignedPreKeyStore& signedPreKeyStore,
                                              KyberPreKeyStore& kyberPreKeyStore) {
  CallbackContext cb(ctx);
  const SignalSessionStore sessions = cb.wrapSessionStore(sessionStore);
  const SignalIdentityKeyStore identities = cb.wrapIdentityKeyStore(identityStore);
  // A pre-key message can set up a new session, so the library also gets the one-time, signed and
  // Kyber pre-key stores, not just the session and identity stores.
  const SignalPreKeyStore preKeys = cb.wrapPreKeyStore(preKeyStore);
  const SignalSignedPreKeyStore signedPreKeys = cb.wrapSignedPreKeyStore(signedPreKeyStore);
  const SignalKyberPreKeyStore kyberPreKeys = cb.wrapKyberPreKeyStore(kyberPreKeyStore);
  SignalOwnedBuffer out{};
  if (auto err = cb.wrapError(signal_decrypt_pre_key_message(&out, Native::get(message), Native::get(remote),
                                                             Native::get(local), &sessions, &identities, &preKeys,
                                                             &signedPreKeys, &kyberPreKeys)))
    return std::unexpected(err);
  return CopySignalOwnedBufferToBytes(out);
}

brimsel::Error ProcessPreKeyBundle(const brimsel::Context& ctx, const PreKeyBundle& bundle, const Address& remote,
                                   const Address& local, SessionStore& sessionStore, IdentityKeyStore& identityStore) {
  const uint64_t now = detail::nowMillis();
  CallbackContext cb(ctx);
  const SignalSessionStore sessions = cb.wrapSessionStore(sessionStore);
  const SignalIdentityKeyStore identities = cb.wrapIdentityKeyStore(identityStore);
  // No value is returned; the result of a successful call is what the library writes through the
  // session and identity stores, using now as the time.
  return cb.wrapError(signal_process_prekey_bundle(Native::get(bundle), Native::get(remote), Native::get(local),
                                                   &sessions, &identities, now));
}

}  // namespace sardeq
