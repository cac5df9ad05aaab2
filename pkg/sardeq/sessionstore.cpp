/*
 * Builds the callback table that lets the library load and store session records through a
 * caller's SessionStore. The table's context word is a fresh registry handle, and each callback
 * looks it up through dispatchStore, which supplies the store and the operation's Context and
 * records any error the store returns.
 */
#include "sardeq/sessionstore.h"

#include "sardeq/storeutil.h"

namespace sardeq {

namespace {

int32_t loadSession(void* ctx, SignalSessionRecord** out, SignalProtocolAddress* address) {
  Address a = wrapAddress(address);
  return detail::dispatchStore(ctx, detail::kSessionStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    auto rec = static_cast<SessionStore*>(s)->LoadSession(c, a);
    if (!rec) return rec.error();
    // No record leaves *out unset; a found one is handed over to the library, which then owns it.
    if (*rec) *out = detail::Native::handOver(**rec);
    return {};
  });
}

int32_t storeSession(void* ctx, SignalProtocolAddress* address, SignalSessionRecord* record) {
  Address a = wrapAddress(address);
  SessionRecord r = wrapSessionRecord(record);
  return detail::dispatchStore(ctx, detail::kSessionStore, [&](void* s, const brimsel::Context& c) {
    return static_cast<SessionStore*>(s)->StoreSession(c, a, r);
  });
}

// Does nothing: the store's registry entry is dropped by the CallbackContext's Unref, not through
// the table.
void destroyStore(void*) {}

}  // namespace

SignalSessionStore CallbackContext::wrapSessionStore(SessionStore& store) {
  const uintptr_t h = registerStore(detail::kSessionStore, &store);
  return SignalSessionStore{reinterpret_cast<void*>(h), &loadSession, &storeSession, &destroyStore};
}

}  // namespace sardeq
