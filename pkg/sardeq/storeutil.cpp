#include "sardeq/storeutil.h"

#include <exception>
#include <mutex>
#include <unordered_map>

#include "sardeq/error.h"

namespace sardeq {

namespace {

struct WrappedStore {
  int kind;
  void* store;
  CallbackContext* cb;
};

// The handle registry shared by all operations.
struct Registry {
  std::mutex mu;
  uintptr_t next = 1;
  std::unordered_map<uintptr_t, WrappedStore> stores;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: callbacks may run during static destruction
  return *r;
}

}  // namespace

CallbackContext::CallbackContext(brimsel::Context ctx) : Ctx(std::move(ctx)) {}

CallbackContext::~CallbackContext() { Unref(); }

uintptr_t CallbackContext::registerStore(int kind, void* store) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const uintptr_t h = r.next++;
  r.stores.emplace(h, WrappedStore{kind, store, this});
  Unrefs.push_back(h);
  return h;
}

void CallbackContext::Unref() {
  if (Unrefs.empty()) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (uintptr_t h : Unrefs) r.stores.erase(h);
  Unrefs.clear();
}

brimsel::Error CallbackContext::wrapError(SignalFfiError* err) const { return wrapCallbackError(err, Error); }

namespace detail {

int32_t dispatchStore(void* handle, int kind,
                      const std::function<brimsel::Error(void* store, const brimsel::Context&)>& body) {
  WrappedStore ws{};
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.stores.find(reinterpret_cast<uintptr_t>(handle));
    // A handle that names no registered store of this kind is a fault of the program: the library then
    // fails the operation with code 100 and, with no stored error, that code is what the caller sees.
    if (it == r.stores.end() || it->second.kind != kind) return -1;
    ws = it->second;
  }
  brimsel::Error err;
  try {
    err = body(ws.store, ws.cb->Ctx);
  } catch (const std::exception& e) {
    err = brimsel::newError("store callback failed: {}", e.what());
  } catch (...) {
    err = brimsel::Error::make("store callback failed");
  }
  if (err) {
    ws.cb->Error = err;
    return -1;
  }
  return 0;
}

size_t registeredStores() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.stores.size();
}

}  // namespace detail

}  // namespace sardeq
