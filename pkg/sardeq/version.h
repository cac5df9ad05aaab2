// The interface version of the protocol library the binding is built for. The binding calls the
// library's version marker before any other use, so a program links only against that version.
#pragma once

namespace sardeq {

inline constexpr const char* kLibraryInterfaceVersion = "0.106.1";

// The version the linked library reports.
const char* LinkedLibraryVersion();

}  // namespace sardeq
