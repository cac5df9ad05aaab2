// Values whose length the library fixes, held by value and passed to it as a pointer to their first byte.
#pragma once

#include <array>
#include <cstdint>

namespace sardeq {

template <size_t N>
using FixedArray = std::array<uint8_t, N>;

using fixedArray15 = FixedArray<15>;    // backup media id
using fixedArray16 = FixedArray<16>;    // backup id
using fixedArray17 = FixedArray<17>;    // fixed form of a ServiceID: kind byte, then the UUID
using fixedArray32 = FixedArray<32>;    // keys, hashes and the randomness of zero-knowledge operations
using fixedArray64 = FixedArray<64>;    // backup media keys
using fixedArray65 = FixedArray<65>;    // a ServiceID or profile key encrypted under group parameters
using fixedArray97 = FixedArray<97>;    // group public parameters; profile key commitment
using fixedArray153 = FixedArray<153>;  // expiring profile key credential
using fixedArray329 = FixedArray<329>;  // profile key credential request
using fixedArray497 = FixedArray<497>;  // expiring profile key credential response

// The 32-byte identifier of a group (named in sealed messages, keys of the group stores).
using GroupIdentifier = fixedArray32;

}  // namespace sardeq
