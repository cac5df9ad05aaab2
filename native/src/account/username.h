// The hash under which the service keeps and looks up a username.
//
// A username is a nickname, a "." and a discriminator: the nickname 3 to 32 ASCII letters, digits or "_",
// the discriminator 2 to 9 decimal digits whose value is not zero, written without leading zeros unless it
// has exactly two digits (so every number has one spelling: "07", "100", never "007"). Nicknames are
// compared without regard to letter case, so the hash is taken of the canonical form, the nickname in
// lower case:
//   hash = SHA-256("brimsel username hash v1" || 0x00 || lower(nickname) || "." || discriminator)
// A text that is not a username fails with InvalidUsername and a message naming the broken rule.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace brimsel::native::account {

// The canonical form of a username (nickname in lower case); fails with InvalidUsername.
std::string canonical_username(std::string_view username);
Array<32> hash_username(std::string_view username);

}  // namespace brimsel::native::account
