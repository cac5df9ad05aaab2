/*
 * Moves byte strings and texts between binding memory and the library's buffers: inputs are
 * borrowed views for one call, and every buffer, list or string the library returns is copied out
 * and then freed through the library's matching free function.
 */
#include "sardeq/buffer.h"

namespace sardeq {

SignalBorrowedBuffer BytesToBuffer(brimsel::ByteView b) {
  // An empty view always crosses as null with length 0, whatever data() holds.
  if (b.empty()) return {nullptr, 0};
  return {b.data(), b.size()};
}

brimsel::Bytes CopySignalOwnedBufferToBytes(SignalOwnedBuffer b) {
  brimsel::Bytes out;
  if (b.base != nullptr && b.length != 0) out.assign(b.base, b.base + b.length);
  // Freed whether or not anything was copied.
  signal_free_buffer(b.base, b.length);
  return out;
}

std::vector<brimsel::Bytes> CopySignalBytestringArray(SignalBytestringArray list) {
  std::vector<brimsel::Bytes> items;
  items.reserve(list.lengths.length);
  size_t at = 0;
  for (size_t i = 0; i < list.lengths.length; ++i) {
    // E.g. lengths [3, 0, 2] over the 5 bytes "abcde" give "abc", "" and "de"; over only 4 bytes
    // the third item takes the 1 byte left, "d".
    const size_t n = static_cast<size_t>(list.lengths.base[i]);
    // A list whose lengths run past its bytes is cut at the end rather than read out of bounds.
    const size_t take = at <= list.bytes.length ? std::min(n, list.bytes.length - at) : 0;
    if (take == 0) {
      items.emplace_back();
    } else {
      items.emplace_back(list.bytes.base + at, list.bytes.base + at + take);
    }
    at += take;
  }
  // Freed only after every item has been copied out.
  signal_free_bytestring_array(list);
  return items;
}

BorrowedBuffers::BorrowedBuffers(const std::vector<brimsel::Bytes>& items) {
  buffers_.reserve(items.size());
  for (const auto& it : items) buffers_.push_back(BytesToBuffer(it));
}

std::string CopyCStringToString(const char* text) {
  if (text == nullptr) return {};
  std::string s(text);
  // Freed after the std::string has made its copy.
  signal_free_string(text);
  return s;
}

}  // namespace sardeq
