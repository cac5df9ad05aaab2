// The hash under which the service keeps and looks up a username ("nickname.digits", without "@").
#pragma once

#include <string_view>

#include "base/error.h"
#include "sardeq/fixedarray.h"

namespace sardeq {

// The 32-byte hash; a text that the library does not accept as a username is its InvalidUsername error.
// The same username always gives the same hash, whatever the letter case of its nickname.
brimsel::Result<fixedArray32> HashUsername(std::string_view username);

}  // namespace sardeq
