// Group pictures: the file on CDN 0 is a group attribute blob holding the picture, encrypted under
// the group's secret parameters like the title. Client::DownloadGroupAvatar fetches and opens it.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "talvex/types/group.h"

namespace talvex {

// The picture in an encrypted group attribute blob; no bytes (and no error) when the blob holds
// another attribute.
brimsel::Result<brimsel::Bytes> decryptGroupAvatar(brimsel::ByteView encrypted,
                                                   const types::SerializedGroupMasterKey& masterKey);

}  // namespace talvex
