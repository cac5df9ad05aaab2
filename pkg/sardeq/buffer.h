// Bytes and texts across the library's interface (binding internals: other modules never see these
// types). Every byte string the library returns is copied once into memory of the binding and the
// library's copy is given back at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "brimsel_native.h"

namespace sardeq {

// Borrowed for one call; an empty byte string is a null pointer with length 0.
SignalBorrowedBuffer BytesToBuffer(brimsel::ByteView b);
// Copies the library's buffer and gives it back.
brimsel::Bytes CopySignalOwnedBufferToBytes(SignalOwnedBuffer b);
// Cuts the library's list into its items (item i starts where item i - 1 ended) and gives it back.
std::vector<brimsel::Bytes> CopySignalBytestringArray(SignalBytestringArray list);

// A list given to the library: one borrowed buffer per item, in order. The items must stay alive and
// unchanged until the call has returned.
class BorrowedBuffers {
 public:
  explicit BorrowedBuffers(const std::vector<brimsel::Bytes>& items);
  SignalBorrowedSliceOfBuffers slice() const { return {buffers_.data(), buffers_.size()}; }
  const SignalBorrowedBuffer* data() const { return buffers_.data(); }
  size_t size() const { return buffers_.size(); }

 private:
  std::vector<SignalBorrowedBuffer> buffers_;
};
inline BorrowedBuffers ManyBytesToBuffer(const std::vector<brimsel::Bytes>& items) {
  return BorrowedBuffers(items);
}

// A zero-terminated copy of a text for one call, freed when it goes out of scope.
class CString {
 public:
  explicit CString(std::string_view s) : s_(s) {}
  const char* get() const { return s_.c_str(); }

 private:
  std::string s_;
};
inline CString StringToCString(std::string_view s) { return CString(s); }
// Copies the library's text and gives it back; null reads as the empty text.
std::string CopyCStringToString(const char* text);

}  // namespace sardeq
