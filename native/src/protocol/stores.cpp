/*
 * Adapts the caller's C callback tables to the library's stores. Each store constructor refuses a
 * null table or a missing required member with NullParameter, so later calls use the members
 * without checking them. Arguments reach a callback as fresh objects made by hand or hand_with,
 * which the callback then owns. Calls run through call_back, and a load's result comes back
 * through an output slot whose handle load_from and adopt turn into an owned value.
 * identity_key_pair uses a two-slot output and checks that its keys match.
 */
#include "protocol/stores.h"

#include <optional>
#include <utility>

#include "ffi/protocol_handles.h"
#include "runtime/callbacks.h"
#include "runtime/error.h"

namespace brimsel::native {

namespace {

// Returns the table unchanged so the check can sit in a constructor's member initializer.
template <class T>
const T* table(const T* t, const char* what) {
  if (t == nullptr) fail(SignalErrorCodeNullParameter, std::string("null ") + what);
  return t;
}

// Callers cast member pointers to const void*, so one check covers callbacks of any signature.
void need(const void* member, const char* what) {
  if (member == nullptr) fail(SignalErrorCodeNullParameter, std::string("callback table without ") + what);
}

// A fresh object for a callback, which owns it from then on.
SignalProtocolAddress* hand(const ProtocolAddress& a) { return ffi::make<SignalProtocolAddress>(a); }
SignalPublicKey* hand(const PublicKey& k) { return ffi::make<SignalPublicKey>(k); }

// Takes the value out of a handle that a load callback returned, and releases the handle.
template <class H>
auto adopt(H* h) -> decltype(H::value) {
  // The value is moved out before the handle is destroyed, so the returned object outlives its
  // handle.
  auto& checked = ffi::get_mut(h);
  auto v = std::move(checked.value);
  ffi::destroy(h);
  return v;
}

// Calls a load callback (context, result slot, then `args`) and takes the object it returned, if any.
template <class H, class Fn, class Ctx, class... Args>
std::optional<decltype(H::value)> load_from(const char* name, Fn* fn, Ctx* ctx, Args... args) {
  // The slot starts null; a callback that leaves it null has found nothing, which is returned as
  // nullopt rather than as an error.
  H* out = nullptr;
  call_back(name, fn, ctx, &out, args...);
  if (out == nullptr) return std::nullopt;
  return adopt(out);
}

// Fresh objects for a callback taking an address and one more object; the address is not leaked when
// making the second one fails.
template <class Make>
auto hand_with(const ProtocolAddress& address, Make make_second) {
  SignalProtocolAddress* a = hand(address);
  try {
    // The address is made before the second object; if making the second throws, the address is
    // deleted and the exception passed on, since no callback will receive it.
    return std::pair{a, make_second()};
  } catch (...) {
    delete a;
    throw;
  }
}

}  // namespace

// ---- sessions ----

SessionStoreRef::SessionStoreRef(const SignalSessionStore* t) : t_(table(t, "session store")) {
  // Both members are required, so a table missing either fails at construction instead of at first
  // use.
  need(reinterpret_cast<const void*>(t_->load_session), "load_session");
  need(reinterpret_cast<const void*>(t_->store_session), "store_session");
}

std::optional<SessionRecord> SessionStoreRef::load(const ProtocolAddress& address) const {
  return load_from<SignalSessionRecord>("load_session", t_->load_session, t_->ctx, hand(address));
}

void SessionStoreRef::store(const ProtocolAddress& address, const SessionRecord& record) const {
  auto [a, r] = hand_with(address, [&] { return ffi::make<SignalSessionRecord>(record); });
  call_back("store_session", t_->store_session, t_->ctx, a, r);
}

// ---- identities ----

IdentityStoreRef::IdentityStoreRef(const SignalIdentityKeyStore* t) : t_(table(t, "identity key store")) {
  need(reinterpret_cast<const void*>(t_->get_identity_key_pair), "get_identity_key_pair");
  need(reinterpret_cast<const void*>(t_->get_local_registration_id), "get_local_registration_id");
  need(reinterpret_cast<const void*>(t_->get_identity_key), "get_identity_key");
  need(reinterpret_cast<const void*>(t_->save_identity_key), "save_identity_key");
  need(reinterpret_cast<const void*>(t_->is_trusted_identity), "is_trusted_identity");
}

IdentityKeyPair IdentityStoreRef::identity_key_pair() const {
  // Both slots start null so the check below can tell which ones the callback filled.
  SignalIdentityKeyPairSlot slot{nullptr, nullptr};
  call_back("get_identity_key_pair", t_->get_identity_key_pair, t_->ctx, &slot);
  // If only one key was returned, its handle is released before failing with InvalidState, so
  // neither leaks.
  if (slot.private_key == nullptr || slot.public_key == nullptr) {
    if (slot.private_key != nullptr) ffi::destroy(slot.private_key);
    if (slot.public_key != nullptr) ffi::destroy(slot.public_key);
    fail(SignalErrorCodeInvalidState, "no identity key pair");
  }
  std::optional<PrivateKey> priv;
  // Should taking the private key fail, the public key's handle is still unowned and is released
  // here before rethrowing.
  try {
    priv.emplace(adopt(slot.private_key));
  } catch (...) {
    ffi::destroy(slot.public_key);
    throw;
  }
  PublicKey pub = adopt(slot.public_key);
  // A pair whose public key is not the one the private key gives is refused with InvalidState.
  if (!(priv->public_key() == pub)) fail(SignalErrorCodeInvalidState, "identity key pair whose keys do not match");
  return IdentityKeyPair{std::move(pub), std::move(*priv)};
}

uint32_t IdentityStoreRef::local_registration_id() const {
  // Starts at 0, which is what is returned if the callback succeeds without writing the id.
  uint32_t id = 0;
  call_back("get_local_registration_id", t_->get_local_registration_id, t_->ctx, &id);
  return id;
}

std::optional<PublicKey> IdentityStoreRef::identity(const ProtocolAddress& address) const {
  return load_from<SignalPublicKey>("get_identity_key", t_->get_identity_key, t_->ctx, hand(address));
}

bool IdentityStoreRef::save(const ProtocolAddress& address, const PublicKey& key) const {
  auto [a, k] = hand_with(address, [&] { return hand(key); });
  // Any non-zero byte from the callback counts as true.
  uint8_t replaced = 0;
  call_back("save_identity_key", t_->save_identity_key, t_->ctx, &replaced, a, k);
  return replaced != 0;
}

bool IdentityStoreRef::is_trusted(const ProtocolAddress& address, const PublicKey& key,
                                  uint32_t direction) const {
  auto [a, k] = hand_with(address, [&] { return hand(key); });
  uint8_t trusted = 0;
  call_back("is_trusted_identity", t_->is_trusted_identity, t_->ctx, &trusted, a, k,
            static_cast<uint32_t>(direction));
  return trusted != 0;
}

// ---- pre-keys ----

PreKeyStoreRef::PreKeyStoreRef(const SignalPreKeyStore* t) : t_(table(t, "pre-key store")) {
  need(reinterpret_cast<const void*>(t_->load_pre_key), "load_pre_key");
  need(reinterpret_cast<const void*>(t_->remove_pre_key), "remove_pre_key");
}

std::optional<PreKeyRecord> PreKeyStoreRef::load(uint32_t id) const {
  return load_from<SignalPreKeyRecord>("load_pre_key", t_->load_pre_key, t_->ctx, id);
}

void PreKeyStoreRef::remove(uint32_t id) const { call_back("remove_pre_key", t_->remove_pre_key, t_->ctx, id); }

SignedPreKeyStoreRef::SignedPreKeyStoreRef(const SignalSignedPreKeyStore* t) : t_(table(t, "signed pre-key store")) {
  need(reinterpret_cast<const void*>(t_->load_signed_pre_key), "load_signed_pre_key");
}

std::optional<SignedPreKeyRecord> SignedPreKeyStoreRef::load(uint32_t id) const {
  return load_from<SignalSignedPreKeyRecord>("load_signed_pre_key", t_->load_signed_pre_key, t_->ctx, id);
}

KyberPreKeyStoreRef::KyberPreKeyStoreRef(const SignalKyberPreKeyStore* t) : t_(table(t, "Kyber pre-key store")) {
  need(reinterpret_cast<const void*>(t_->load_kyber_pre_key), "load_kyber_pre_key");
  need(reinterpret_cast<const void*>(t_->mark_kyber_pre_key_used), "mark_kyber_pre_key_used");
}

std::optional<KyberPreKeyRecord> KyberPreKeyStoreRef::load(uint32_t id) const {
  return load_from<SignalKyberPreKeyRecord>("load_kyber_pre_key", t_->load_kyber_pre_key, t_->ctx, id);
}

void KyberPreKeyStoreRef::mark_used(uint32_t kyber_id, uint32_t signed_id, const PublicKey& base_key) const {
  // The base key goes to the callback as a fresh object, along with both ids.
  call_back("mark_kyber_pre_key_used", t_->mark_kyber_pre_key_used, t_->ctx, kyber_id, signed_id, hand(base_key));
}

}  // namespace brimsel::native
