/*
 * Sniffs a content type from at most the first 1445 bytes of data by trying a fixed list of masked
 * signatures in order, then the structured MP4 and WebM checks, then a scan for binary control
 * bytes. The first test that succeeds gives the type. Data that passes none of them, including
 * empty data, gets "application/octet-stream".
 */
#include "talvex/mimesniff.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace talvex {

namespace {

// A byte pattern under a mask; leading white space may be skipped when `skipSpace`.
struct Pattern {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// A byte matches when, after AND-ing it with the mask byte, it equals the pattern byte, so a 0x00
// mask byte accepts any value at that position. The mask must be at least as long as the pattern,
// since it is indexed by the pattern's positions.
bool matches(brimsel::ByteView data, const Pattern& p) {
  if (data.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    const auto m = static_cast<uint8_t>(p.mask[i]);
    if ((data[i] & m) != static_cast<uint8_t>(p.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// The order matters only for the first match, because each entry is tried in turn. The four 0x00
// mask bytes in the RIFF and FORM entries skip the chunk-size field, so any size matches.
constexpr std::array kPatterns = {
    // PDF and PostScript.
    Pattern{"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    Pattern{"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    // Byte-order marks.
    Pattern{"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain"},
    Pattern{"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain"},
    Pattern{"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain"},
    // Images.
    Pattern{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Pattern{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Pattern{"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    Pattern{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Pattern{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Pattern{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    Pattern{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    // Audio and video.
    Pattern{"FORM\x00\x00\x00\x00"
            "AIFF"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Pattern{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    Pattern{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    Pattern{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    Pattern{"RIFF\x00\x00\x00\x00"
            "AVI "sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Pattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    // Archives.
    Pattern{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    Pattern{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    Pattern{"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    Pattern{"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
};

// The MP4 signature: a box of type "ftyp" whose brands include "mp4".
bool isMP4(brimsel::ByteView d) {
  // The box needs at least its 4-byte size, its 4-byte type and the 4-byte major brand.
  if (d.size() < 12) return false;
  const uint32_t boxSize = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  // The size must fit inside the data and be a multiple of 4, so the brand loop reads only whole
  // 4-byte entries within the box.
  if (d.size() < boxSize || boxSize % 4 != 0 || boxSize < 12) return false;
  if (std::string_view(reinterpret_cast<const char*>(d.data()) + 4, 4) != "ftyp") return false;
  // For a 24-byte box, the loop checks the major brand at offset 8, skips 12, and checks the
  // compatible brands at 16 and 20. A brand counts if its first three bytes spell "mp4".
  for (uint32_t i = 8; i + 3 <= boxSize; i += 4) {
    if (i == 12) continue;  // the minor version
    if (d[i] == 'm' && d[i + 1] == 'p' && d[i + 2] == '4') return true;
  }
  return false;
}

// The WebM signature: an EBML header whose DocType is "webm".
bool isWebM(brimsel::ByteView d) {
  if (d.size() < 4 || d[0] != 0x1A || d[1] != 0x45 || d[2] != 0xDF || d[3] != 0xA3) return false;
  // The DocType element is looked for only in the first 38 bytes. Each candidate needs 6 bytes: a
  // 2-byte element ID followed by 4 bytes of value.
  const size_t end = std::min<size_t>(d.size(), 38);
  for (size_t i = 4; i + 6 <= end; ++i) {
    if (d[i] == 0x42 && d[i + 1] == 0x82 && std::string_view(reinterpret_cast<const char*>(d.data()) + i + 2, 4) == "webm") {
      return true;
    }
  }
  return false;
}

// This covers every control byte up to 0x1F except tab, line feed, form feed, carriage return and
// escape, so text that uses those still counts as plain text.
bool isBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string DetectContentType(brimsel::ByteView data) {
  // Only the first 1445 bytes are looked at, as the standard's resource header.
  data = data.subspan(0, std::min<size_t>(data.size(), 1445));
  for (const Pattern& p : kPatterns) {
    if (matches(data, p)) return std::string(p.type);
  }
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";
  // Text is assumed only when no binary byte appears. The empty check keeps zero-length input as
  // "application/octet-stream".
  if (!data.empty() && std::none_of(data.begin(), data.end(), isBinaryByte)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace talvex
