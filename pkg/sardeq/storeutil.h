// Store callbacks: how the library's calls into the caller's stores reach the store objects.
//
// One store-using operation (Encrypt, Decrypt, DecryptPreKey, ProcessPreKeyBundle, and the sealed-sender and
// group operations) makes one CallbackContext with its own Context, wraps each store it needs into a callback
// table (wrapSessionStore, ...), calls the library, and converts the library's error with wrapError: code 100
// (a callback failed) gives the failing callback's own error. The library calls the stores synchronously, on
// the calling task, with the operation's Context, so a database transaction that the caller placed in that
// Context covers every store call. When the CallbackContext goes away (on every path) its stores are
// unregistered: no table outlives its operation.
//
// Ownership across a callback: objects the library passes in (addresses, keys, records) are adopted by the
// binding and released after the callback; a record returned from a load is handed to the library
// (CancelFinalizer), so a store must return a fresh object from every load. The identity key pair is the
// exception: the callback hands over clones, so a store may return a shared pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "brimsel_native.h"

namespace sardeq {

class SessionStore;
class IdentityKeyStore;
class PreKeyStore;
class SignedPreKeyStore;
class KyberPreKeyStore;

class CallbackContext {
 public:
  explicit CallbackContext(brimsel::Context ctx);
  ~CallbackContext();  // Unref
  CallbackContext(const CallbackContext&) = delete;
  CallbackContext& operator=(const CallbackContext&) = delete;

  // The error of the last callback of this operation that failed; none while none has.
  brimsel::Error Error;
  // The operation's context, handed to every store method.
  const brimsel::Context Ctx;
  // The registry handles of this operation's stores, in the order of registration.
  std::vector<uintptr_t> Unrefs;

  SignalSessionStore wrapSessionStore(SessionStore& store);
  SignalIdentityKeyStore wrapIdentityKeyStore(IdentityKeyStore& store);
  SignalPreKeyStore wrapPreKeyStore(PreKeyStore& store);
  SignalSignedPreKeyStore wrapSignedPreKeyStore(SignedPreKeyStore& store);
  SignalKyberPreKeyStore wrapKyberPreKeyStore(KyberPreKeyStore& store);

  // Converts the library's error of this operation: none, the stored callback error for code 100, or a
  // SignalError. Releases the error object.
  brimsel::Error wrapError(SignalFfiError* err) const;

  // Unregisters every store of this operation (also done by the destructor).
  void Unref();

  // For other store kinds (the sender-key store): registers `store` under a fresh handle, which is the
  // context word of its table.
  uintptr_t registerStore(int kind, void* store);
};

namespace detail {

enum StoreKind : int {
  kSessionStore = 1,
  kIdentityKeyStore = 2,
  kPreKeyStore = 3,
  kSignedPreKeyStore = 4,
  kKyberPreKeyStore = 5,
  kSenderKeyStore = 6,
};

// Runs one callback's body for the store registered under the context word `handle`: the body gets the
// store and the operation's Context and returns an error or none. An error is kept in the operation's
// CallbackContext and makes the callback return -1; anything thrown is turned into an error the same way.
int32_t dispatchStore(void* handle, int kind, const std::function<brimsel::Error(void* store, const brimsel::Context&)>& body);

// How many stores are registered now (all operations together); for tests.
size_t registeredStores();

}  // namespace detail

}  // namespace sardeq
