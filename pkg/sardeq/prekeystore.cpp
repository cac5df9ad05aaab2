// Callbacks of the three pre-key stores.
#include "sardeq/kyberprekeystore.h"
#include "sardeq/prekeystore.h"
#include "sardeq/publickey.h"
#include "sardeq/signedprekeystore.h"
#include "sardeq/storeutil.h"

namespace sardeq {

namespace {

// The stores are borrowed references owned by the caller, so nothing is released when the library
// drops a store struct.
void destroyStore(void*) {}

// ---- one-time ----

int32_t loadPreKey(void* ctx, SignalPreKeyRecord** out, uint32_t id) {
  // dispatchStore receives the opaque ctx handle and the store kind. It gives the lambda the store
  // pointer and a brimsel::Context, and turns the returned Error into the int32_t status.
  return detail::dispatchStore(ctx, detail::kPreKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    auto rec = static_cast<PreKeyStore*>(s)->LoadPreKey(c, id);
    if (!rec) return rec.error();
    // *out is written only when the store found a record. A missing record returns no error and
    // leaves *out as the caller set it.
    if (*rec) *out = detail::Native::handOver(**rec);
    return {};
  });
}

int32_t storePreKey(void* ctx, uint32_t id, SignalPreKeyRecord* record) {
  // The incoming record is adopted into an owning PreKeyRecord, so it is destroyed when this
  // function returns whatever the store does. A store that keeps it must Clone it.
  PreKeyRecord r = wrapPreKeyRecord(record);
  return detail::dispatchStore(ctx, detail::kPreKeyStore, [&](void* s, const brimsel::Context& c) {
    return static_cast<PreKeyStore*>(s)->StorePreKey(c, id, r);
  });
}

int32_t removePreKey(void* ctx, uint32_t id) {
  return detail::dispatchStore(ctx, detail::kPreKeyStore, [&](void* s, const brimsel::Context& c) {
    return static_cast<PreKeyStore*>(s)->RemovePreKey(c, id);
  });
}

// ---- signed ----

int32_t loadSignedPreKey(void* ctx, SignalSignedPreKeyRecord** out, uint32_t id) {
  return detail::dispatchStore(ctx, detail::kSignedPreKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    // This follows the same steps as loadPreKey: a store error is forwarded, and a missing record
    // leaves *out alone.
    auto rec = static_cast<SignedPreKeyStore*>(s)->LoadSignedPreKey(c, id);
    if (!rec) return rec.error();
    if (*rec) *out = detail::Native::handOver(**rec);
    return {};
  });
}

int32_t storeSignedPreKey(void* ctx, uint32_t id, SignalSignedPreKeyRecord* record) {
  // The record is adopted and released at return, as in storePreKey.
  SignedPreKeyRecord r = wrapSignedPreKeyRecord(record);
  return detail::dispatchStore(ctx, detail::kSignedPreKeyStore, [&](void* s, const brimsel::Context& c) {
    return static_cast<SignedPreKeyStore*>(s)->StoreSignedPreKey(c, id, r);
  });
}

// ---- Kyber ----

int32_t loadKyberPreKey(void* ctx, SignalKyberPreKeyRecord** out, uint32_t id) {
  return detail::dispatchStore(ctx, detail::kKyberPreKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    // This follows the same steps as loadPreKey, applied to the Kyber store.
    auto rec = static_cast<KyberPreKeyStore*>(s)->LoadKyberPreKey(c, id);
    if (!rec) return rec.error();
    if (*rec) *out = detail::Native::handOver(**rec);
    return {};
  });
}

int32_t storeKyberPreKey(void* ctx, uint32_t id, SignalKyberPreKeyRecord* record) {
  // The record is adopted and released at return, as in storePreKey.
  KyberPreKeyRecord r = wrapKyberPreKeyRecord(record);
  return detail::dispatchStore(ctx, detail::kKyberPreKeyStore, [&](void* s, const brimsel::Context& c) {
    return static_cast<KyberPreKeyStore*>(s)->StoreKyberPreKey(c, id, r);
  });
}

// The signed pre-key id is not read, and the base key is adopted only to be released.
int32_t markKyberPreKeyUsed(void* ctx, uint32_t kyberID, uint32_t /*signedID*/, SignalPublicKey* baseKey) {
  // Wrapping the base key makes it released on every path, including a dispatch failure. Only
  // kyberID reaches the store.
  auto base = wrapPublicKey(baseKey);
  return detail::dispatchStore(ctx, detail::kKyberPreKeyStore, [&](void* s, const brimsel::Context& c) {
    return static_cast<KyberPreKeyStore*>(s)->MarkKyberPreKeyUsed(c, kyberID);
  });
}

}  // namespace

SignalPreKeyStore CallbackContext::wrapPreKeyStore(PreKeyStore& store) {
  // The store is registered under a numeric handle, and that handle, not the store's address, is
  // the ctx every callback receives back.
  const uintptr_t h = registerStore(detail::kPreKeyStore, &store);
  return SignalPreKeyStore{reinterpret_cast<void*>(h), &loadPreKey, &storePreKey, &removePreKey, &destroyStore};
}

SignalSignedPreKeyStore CallbackContext::wrapSignedPreKeyStore(SignedPreKeyStore& store) {
  const uintptr_t h = registerStore(detail::kSignedPreKeyStore, &store);
  // The signed pre-key struct has no remove callback, unlike the one-time store.
  return SignalSignedPreKeyStore{reinterpret_cast<void*>(h), &loadSignedPreKey, &storeSignedPreKey, &destroyStore};
}

SignalKyberPreKeyStore CallbackContext::wrapKyberPreKeyStore(KyberPreKeyStore& store) {
  const uintptr_t h = registerStore(detail::kKyberPreKeyStore, &store);
  // The Kyber struct adds markKyberPreKeyUsed between store and destroy, in the order the native
  // struct declares.
  return SignalKyberPreKeyStore{reinterpret_cast<void*>(h), &loadKyberPreKey, &storeKyberPreKey,
                                &markKyberPreKeyUsed, &destroyStore};
}

}  // namespace sardeq
