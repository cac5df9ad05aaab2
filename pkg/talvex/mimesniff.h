// Content-type sniffing of a byte string by its first bytes, after the WHATWG MIME Sniffing
// standard's rules for identifying an unknown type (scripts not sniffed): images, audio and video,
// archives, PDF and PostScript, text with a byte-order mark or without binary bytes, else
// "application/octet-stream".
#pragma once

#include <string>

#include "base/bytes.h"

namespace talvex {

std::string DetectContentType(brimsel::ByteView data);

}  // namespace talvex
