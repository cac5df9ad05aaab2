/*
 * Forwards each session-record method to one library call, passing the record's native pointer and
 * an out slot, with the shared call helpers turning the library's status into the Result. The
 * optional-key and nullable-record overloads answer false themselves, without a library call, and
 * the time-based check converts its time point to milliseconds first.
 */
#include "sardeq/sessionrecord.h"

#include "sardeq/buffer.h"
#include "sardeq/calls.h"

namespace sardeq {

using detail::callBytes;
using detail::callHandle;
using detail::callValue;
using detail::Native;

// Gives an independent record, which a store can return from a load, since the library takes over
// whatever a load hands it.
brimsel::Result<SessionRecord> SessionRecord::Clone() const {
  return callHandle<SessionRecord>([&](auto* out) { return signal_session_record_clone(out, ptr()); });
}

brimsel::Result<brimsel::Bytes> SessionRecord::Serialize() const {
  return callBytes([&](auto* out) { return signal_session_record_serialize(out, ptr()); });
}

brimsel::Result<uint32_t> SessionRecord::GetLocalRegistrationID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_session_record_get_local_registration_id(out, ptr()); });
}

brimsel::Result<uint32_t> SessionRecord::GetRemoteRegistrationID() const {
  return callValue<uint32_t>([&](auto* out) { return signal_session_record_get_remote_registration_id(out, ptr()); });
}

brimsel::Error SessionRecord::ArchiveCurrentState() {
  return wrapError(signal_session_record_archive_current_state(ptr()));
}

brimsel::Result<bool> SessionRecord::CurrentRatchetKeyMatches(const PublicKey& key) const {
  return callValue<bool>([&](auto* out) {
    return signal_session_record_current_ratchet_key_matches(out, ptr(), Native::get(key));
  });
}

brimsel::Result<bool> SessionRecord::CurrentRatchetKeyMatches(const std::optional<PublicKey>& key) const {
  // An absent key yields false without a library call, so no error can come from this path.
  if (!key) return false;
  return CurrentRatchetKeyMatches(*key);
}

brimsel::Result<bool> CurrentRatchetKeyMatches(const SessionRecord* record, const std::optional<PublicKey>& key) {
  // A null record or an absent key gives false with no error; only a present pair reaches the
  // library.
  if (record == nullptr || !key) return false;
  return record->CurrentRatchetKeyMatches(*key);
}

brimsel::Result<bool> SessionRecord::HasCurrentState() const {
  return HasCurrentStateAt(std::chrono::system_clock::now());
}

brimsel::Result<bool> SessionRecord::HasCurrentStateAt(std::chrono::system_clock::time_point now) const {
  // Whole milliseconds since the epoch go to the library, so the answer for the same record can
  // change with the time passed.
  const uint64_t ms = detail::toMillis(now);
  return callValue<bool>([&](auto* out) { return signal_session_record_has_usable_sender_chain(out, ptr(), ms); });
}

brimsel::Result<SessionRecord> DeserializeSessionRecord(brimsel::ByteView data) {
  return callHandle<SessionRecord>(
      [&](auto* out) { return signal_session_record_deserialize(out, BytesToBuffer(data)); });
}

}  // namespace sardeq
