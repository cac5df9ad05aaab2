// Session records: the state of the one-to-one session with one remote device (the current state and the
// archived earlier ones), which the client store keeps per remote device as opaque bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "brimsel_native.h"
#include "sardeq/address.h"
#include "sardeq/handle.h"
#include "sardeq/publickey.h"
#include "sardeq/serviceid.h"

namespace sardeq {

class SessionRecord : public Handle<SignalSessionRecord, signal_session_record_destroy> {
 public:
  using Handle::Handle;

  brimsel::Result<SessionRecord> Clone() const;
  brimsel::Result<brimsel::Bytes> Serialize() const;
  // Of the current state (an error without one).
  brimsel::Result<uint32_t> GetLocalRegistrationID() const;
  brimsel::Result<uint32_t> GetRemoteRegistrationID() const;
  // Moves the current state into the archived states, in place. The change counts once the record is
  // stored again through the session store.
  brimsel::Error ArchiveCurrentState();
  // Whether the current state's ratchet key (the one our messages carry) is key; none gives false at once.
  brimsel::Result<bool> CurrentRatchetKeyMatches(const std::optional<PublicKey>& key) const;
  brimsel::Result<bool> CurrentRatchetKeyMatches(const PublicKey& key) const;
  // Whether the record has a sending chain usable now (the current time goes to the library).
  brimsel::Result<bool> HasCurrentState() const;
  brimsel::Result<bool> HasCurrentStateAt(std::chrono::system_clock::time_point now) const;
};

brimsel::Result<SessionRecord> DeserializeSessionRecord(brimsel::ByteView data);
inline SessionRecord wrapSessionRecord(SignalSessionRecord* p) { return SessionRecord(p); }

// CurrentRatchetKeyMatches for a record that may be absent: false without a record or a key.
brimsel::Result<bool> CurrentRatchetKeyMatches(const SessionRecord* record, const std::optional<PublicKey>& key);

// One remote device's session as the session store lists it.
struct SessionAddressTuple {
  sardeq::ServiceID ServiceID;
  int64_t DeviceID = 0;
  sardeq::Address Address;
  SessionRecord Record;
};

}  // namespace sardeq
