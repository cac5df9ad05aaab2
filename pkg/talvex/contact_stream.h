// The contact-sync stream: the attachment in which the account's primary device sends its contacts.
// Records lie end to end, with no header and no trailer; each is a varint length, one ContactDetails
// message of that length, and, when the message declares an avatar of non-zero length, that many
// bytes of picture.
#pragma once

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "signalpb/SignalService.pb.h"

namespace talvex {

struct ContactDetailsStream {
  std::vector<signalservice::ContactDetails> Contacts;
  // One entry per contact: none for a record without picture bytes.
  std::vector<std::optional<brimsel::Bytes>> Avatars;
};

// Reads every record of a stream. A record or a picture whose declared length runs past the end takes
// the bytes that remain; a length with nothing after it ends the stream. A malformed length ("Failed to
// read message length: ...") or message ("Failed to unmarshal ContactDetails: ...") fails the whole
// stream: all records or none.
brimsel::Result<ContactDetailsStream> unmarshalContactDetailsMessages(brimsel::ByteView stream);

}  // namespace talvex
