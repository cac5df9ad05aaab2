// The caller's stores, seen from inside the library. Each method calls one member of the caller's
// callback table: objects passed in are fresh copies that the callee owns; an object a load returns
// becomes ours (taken out of its handle, which is released). A member returning non-zero fails the
// operation with CallbackError (100).
#pragma once

#include <optional>

#include "brimsel_native.h"
#include "keys/address.h"
#include "keys/keys.h"
#include "protocol/prekeys.h"
#include "protocol/session.h"

namespace brimsel::native {

class SessionStoreRef {
 public:
  explicit SessionStoreRef(const SignalSessionStore* table);
  std::optional<SessionRecord> load(const ProtocolAddress& address) const;
  void store(const ProtocolAddress& address, const SessionRecord& record) const;

 private:
  const SignalSessionStore* t_;
};

class IdentityStoreRef {
 public:
  explicit IdentityStoreRef(const SignalIdentityKeyStore* table);
  IdentityKeyPair identity_key_pair() const;
  uint32_t local_registration_id() const;
  std::optional<PublicKey> identity(const ProtocolAddress& address) const;
  // True when a different key was stored before.
  bool save(const ProtocolAddress& address, const PublicKey& key) const;
  bool is_trusted(const ProtocolAddress& address, const PublicKey& key, uint32_t direction) const;

 private:
  const SignalIdentityKeyStore* t_;
};

class PreKeyStoreRef {
 public:
  explicit PreKeyStoreRef(const SignalPreKeyStore* table);
  std::optional<PreKeyRecord> load(uint32_t id) const;
  void remove(uint32_t id) const;

 private:
  const SignalPreKeyStore* t_;
};

class SignedPreKeyStoreRef {
 public:
  explicit SignedPreKeyStoreRef(const SignalSignedPreKeyStore* table);
  std::optional<SignedPreKeyRecord> load(uint32_t id) const;

 private:
  const SignalSignedPreKeyStore* t_;
};

class KyberPreKeyStoreRef {
 public:
  explicit KyberPreKeyStoreRef(const SignalKyberPreKeyStore* table);
  std::optional<KyberPreKeyRecord> load(uint32_t id) const;
  void mark_used(uint32_t kyber_id, uint32_t signed_id, const PublicKey& base_key) const;

 private:
  const SignalKyberPreKeyStore* t_;
};

}  // namespace brimsel::native
