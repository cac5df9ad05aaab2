// The identity key store the library calls: the own identity key pair and registration id of one identity,
// and the keys of other accounts with the trust decision.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "sardeq/identitykey.h"
#include "sardeq/serviceid.h"

namespace sardeq {

// The direction the library passes through to IsTrustedIdentity unchanged.
using SignalDirection = uint32_t;
inline constexpr SignalDirection DirectionSending = 0;
inline constexpr SignalDirection DirectionReceiving = 1;

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  // The stored key of that account, or none.
  virtual brimsel::Result<std::optional<IdentityKey>> GetIdentityKey(const brimsel::Context& ctx,
                                                                     const ServiceID& theirServiceID) = 0;
  // The own pair (which may be shared: the library receives copies of its keys), or null for none.
  virtual brimsel::Result<std::shared_ptr<const IdentityKeyPair>> GetIdentityKeyPair(const brimsel::Context& ctx) = 0;
  virtual brimsel::Result<uint32_t> GetLocalRegistrationID(const brimsel::Context& ctx) = 0;
  virtual brimsel::Result<bool> IsTrustedIdentity(const brimsel::Context& ctx, const ServiceID& theirServiceID,
                                                  const IdentityKey& key, SignalDirection direction) = 0;
  // True when a different key was stored before and has been replaced.
  virtual brimsel::Result<bool> SaveIdentityKey(const brimsel::Context& ctx, const ServiceID& theirServiceID,
                                                const IdentityKey& key) = 0;
};

}  // namespace sardeq
