/*
 * Adapts an IdentityKeyStore to the library's callback table. wrapIdentityKeyStore registers the
 * store under a numeric handle and gives the library that handle as the context pointer, with one
 * static function per store method. Each callback passes its context to dispatchStore, which calls
 * a lambda with the store and the operation's context. The lambda's error becomes the int32_t the
 * library receives. Keys the library passes in are wrapped before dispatch; keys given back are
 * handed over so the library owns them.
 */
#include "sardeq/identitykeystore.h"

#include "sardeq/address.h"
#include "sardeq/storeutil.h"

namespace sardeq {

namespace {

// The void pointer dispatchStore passes to the lambdas is the registered IdentityKeyStore.
IdentityKeyStore* self(void* s) { return static_cast<IdentityKeyStore*>(s); }

int32_t getIdentityKeyPair(void* ctx, SignalIdentityKeyPairSlot* out) {
  return detail::dispatchStore(ctx, detail::kIdentityKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    // Both slots are cleared first, so every early return leaves the library with no keys rather
    // than stale pointers.
    out->private_key = nullptr;
    out->public_key = nullptr;
    auto pair = self(s)->GetIdentityKeyPair(c);
    if (!pair) return pair.error();
    // A null pair, or a pair without a public key, is reported as no pair, not as an error.
    if (*pair == nullptr || !(*pair)->publicKey) return {};
    // The store keeps its pair: the library gets copies.
    auto priv = (*pair)->privateKey.Clone();
    if (!priv) return priv.error();
    auto pub = (*pair)->publicKey->Clone();
    if (!pub) return pub.error();
    // An empty public clone leaves both slots null; the private copy is then released by its own
    // wrapper when the lambda returns.
    if (!*pub) return {};
    // Ownership passes to the library only after both copies succeeded, so a failure never leaves
    // it holding one key of a pair.
    out->private_key = detail::Native::handOver(*priv);
    out->public_key = detail::Native::handOver(**pub);
    return {};
  });
}

int32_t getLocalRegistrationID(void* ctx, uint32_t* out) {
  return detail::dispatchStore(ctx, detail::kIdentityKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    auto id = self(s)->GetLocalRegistrationID(c);
    if (!id) return id.error();
    *out = *id;
    return {};
  });
}

// The ServiceID named by an address the library passed in.
brimsel::Result<ServiceID> serviceIDOf(const Address& a) { return a.NameServiceID(); }

int32_t getIdentityKey(void* ctx, SignalPublicKey** out, SignalProtocolAddress* address) {
  // Wrapped outside the lambda; every store method takes a ServiceID, so an address naming none
  // fails the callback with that error.
  Address a = wrapAddress(address);
  return detail::dispatchStore(ctx, detail::kIdentityKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    auto id = serviceIDOf(a);
    if (!id) return id.error();
    auto key = self(s)->GetIdentityKey(c, *id);
    if (!key) return key.error();
    // The key handed over belongs to the store's returned value, not to the store. No stored key,
    // or one without a public key, leaves *out unwritten.
    if (*key && (*key)->publicKey) *out = detail::Native::handOver(*(*key)->publicKey);
    return {};
  });
}

int32_t saveIdentityKey(void* ctx, uint8_t* out, SignalProtocolAddress* address, SignalPublicKey* key) {
  Address a = wrapAddress(address);
  IdentityKey k{wrapPublicKey(key)};
  return detail::dispatchStore(ctx, detail::kIdentityKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    auto id = serviceIDOf(a);
    if (!id) return id.error();
    auto replaced = self(s)->SaveIdentityKey(c, *id, k);
    if (!replaced) return replaced.error();
    *out = *replaced ? 1 : 0;
    return {};
  });
}

int32_t isTrustedIdentity(void* ctx, uint8_t* out, SignalProtocolAddress* address, SignalPublicKey* key,
                          uint32_t direction) {
  Address a = wrapAddress(address);
  IdentityKey k{wrapPublicKey(key)};
  return detail::dispatchStore(ctx, detail::kIdentityKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    auto id = serviceIDOf(a);
    if (!id) return id.error();
    auto trusted = self(s)->IsTrustedIdentity(c, *id, k, direction);
    if (!trusted) return trusted.error();
    *out = *trusted ? 1 : 0;
    return {};
  });
}

// The registered store belongs to the caller, so the library's destroy hook releases nothing.
void destroyStore(void*) {}

}  // namespace

SignalIdentityKeyStore CallbackContext::wrapIdentityKeyStore(IdentityKeyStore& store) {
  // The registered handle, not the store's address, is the context pointer each callback receives.
  const uintptr_t h = registerStore(detail::kIdentityKeyStore, &store);
  return SignalIdentityKeyStore{reinterpret_cast<void*>(h), &getIdentityKeyPair, &getLocalRegistrationID,
                                &getIdentityKey, &saveIdentityKey, &isTrustedIdentity, &destroyStore};
}

}  // namespace sardeq
