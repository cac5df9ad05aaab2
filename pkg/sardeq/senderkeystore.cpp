/*
 * Adapts a SenderKeyStore to the library's C callback table. wrapSenderKeyStore registers the
 * store in the operation's CallbackContext and uses the returned handle as the table's context
 * word. When the library calls back with that word, dispatchStore finds the store and runs the
 * lambda with the operation's Context.
 */
#include "sardeq/senderkeystore.h"

#include <cstring>

#include "sardeq/storeutil.h"

namespace sardeq {

namespace {

UUID fromNative(const SignalUuid& id) {
  UUID u;
  std::memcpy(u.bytes.data(), id.bytes, 16);
  return u;
}

int32_t loadSenderKey(void* ctx, SignalSenderKeyRecord** out, SignalProtocolAddress* sender, SignalUuid id) {
  Address a = wrapAddress(sender);
  return detail::dispatchStore(ctx, detail::kSenderKeyStore, [&](void* s, const brimsel::Context& c) -> brimsel::Error {
    auto rec = static_cast<SenderKeyStore*>(s)->LoadSenderKey(c, a, fromNative(id));
    if (!rec) return rec.error();
    // When the store has no record, *out is left as the library set it; otherwise handOver passes
    // the record's ownership to the library.
    if (*rec) *out = detail::Native::handOver(**rec);
    return {};
  });
}

int32_t storeSenderKey(void* ctx, SignalProtocolAddress* sender, SignalUuid id, SignalSenderKeyRecord* record) {
  Address a = wrapAddress(sender);
  SenderKeyRecord r = wrapSenderKeyRecord(record);
  return detail::dispatchStore(ctx, detail::kSenderKeyStore, [&](void* s, const brimsel::Context& c) {
    return static_cast<SenderKeyStore*>(s)->StoreSenderKey(c, a, fromNative(id), r);
  });
}

void destroySenderKeyStore(void*) {}

}  // namespace

SignalSenderKeyStore wrapSenderKeyStore(CallbackContext& cb, SenderKeyStore& store) {
  const uintptr_t h = cb.registerStore(detail::kSenderKeyStore, &store);
  return SignalSenderKeyStore{reinterpret_cast<void*>(h), &loadSenderKey, &storeSenderKey, &destroySenderKeyStore};
}

}  // namespace sardeq
