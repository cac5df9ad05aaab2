// The store interfaces of a loaded Device. Each operation takes the caller's context first;
// a context that carries an open database transaction makes the operation run inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "talvex/store/protocol.h"
#include "sardeq/senderkeystore.h"
#include "talvex/store/senderkey_store.h"
#include "talvex/store/protocol.h"

namespace talvex::store {

class Device;
struct DeviceData;

// Pre-keys of one own identity (ACI or PNI scope).
class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // Every EC, signed and Kyber pre-key of the account, in both scopes.
  virtual brimsel::Error DeleteAllPreKeys(const brimsel::Context& ctx) = 0;
  // The scope's own ServiceID.
  virtual ServiceID GetServiceID() const = 0;
};

// One-to-one sessions of one own identity (ACI or PNI scope).
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual ServiceID GetServiceID() const = 0;
  // Every session of the account, in both scopes.
  virtual brimsel::Error RemoveAllSessions(const brimsel::Context& ctx) = 0;
};

// The identity store the protocol library calls for one own identity.
class ProtocolIdentityStore {
 public:
  virtual ~ProtocolIdentityStore() = default;
  virtual brimsel::Result<IdentityKeyPairPtr> GetIdentityKeyPair(const brimsel::Context& ctx) = 0;
  virtual brimsel::Result<uint32_t> GetLocalRegistrationID(const brimsel::Context& ctx) = 0;
};

// Identity keys of other accounts.
class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
};

// Incoming sender keys and the outbound sender-key state of groups (senderkey_store.h). Loading and
// storing records is the binding's sender-key store, which the protocol library calls.
class SenderKeyStore : public sardeq::SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual brimsel::Error DeleteSenderKey(const brimsel::Context& ctx, const sardeq::Address& sender,
                                         const sardeq::UUID& distributionID) = 0;
  // None without an error when the group has no row.
  virtual brimsel::Result<std::optional<SenderKeyInfo>> GetSenderKeyInfo(const brimsel::Context& ctx,
                                                                         const sardeq::GroupIdentifier& group) = 0;
  virtual brimsel::Error PutSenderKeyInfo(const brimsel::Context& ctx, const sardeq::GroupIdentifier& group,
                                          const SenderKeyInfo& info) = 0;
  virtual brimsel::Error DeleteSenderKeyInfo(const brimsel::Context& ctx, const sardeq::GroupIdentifier& group) = 0;
};

// Group master keys.
class GroupStore {
 public:
  virtual ~GroupStore() = default;
};

// Contacts (recipients), profile keys and unregistered users.
class RecipientStore {
 public:
  virtual ~RecipientStore() = default;
};

// Decrypted envelopes kept until they have been handled.
class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
};

// Message-backup records.
class BackupStore {
 public:
  virtual ~BackupStore() = default;
};

// The stored linked devices.
class DeviceStore {
 public:
  virtual ~DeviceStore() = default;
  // null without an error when there is no such device.
  virtual brimsel::Result<std::shared_ptr<Device>> DeviceByACI(const brimsel::Context& ctx,
                                                               const UUID& aci) = 0;
  virtual brimsel::Result<std::shared_ptr<Device>> DeviceByPNI(const brimsel::Context& ctx,
                                                               const UUID& pni) = 0;
  virtual brimsel::Error PutDevice(const brimsel::Context& ctx, const DeviceData& data) = 0;
};

}  // namespace talvex::store
