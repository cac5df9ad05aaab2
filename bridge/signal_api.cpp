/*
 * Builds the typing-indicator content and moves attachments between a file descriptor and
 * SignalClient's in-memory download and upload calls. Both file methods use positional I/O from
 * offset 0, retry a call interrupted by a signal, and turn errno into an Error.
 */
#include "bridge/signal_api.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brimsel::bridge {

signalservice::Content TypingMessage(bool typing, uint64_t timestampMs) {
  signalservice::Content c;
  auto* t = c.mutable_typingmessage();
  t->set_timestamp(timestampMs);
  t->set_action(typing ? signalservice::TypingMessage::STARTED
                       : signalservice::TypingMessage::STOPPED);
  return c;
}


// Downloads the whole attachment into memory, empties the file, then writes the bytes at their own
// offsets until all are written.
Error SignalClient::DownloadAttachmentToFile(const Context& ctx, const signalservice::AttachmentPointer& pointer,
                                             int fd) {
  auto got = DownloadAttachmentWithPointer(ctx, pointer, 0);
  if (!got) return got.error();
  if (::ftruncate(fd, 0) != 0) return Error::make(std::strerror(errno));
  for (size_t done = 0; done < got->size();) {
    ssize_t w = ::pwrite(fd, got->data() + done, got->size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::make(std::strerror(errno));
    done += static_cast<size_t>(w);
  }
  return {};
}

// Reads exactly length bytes from offset 0 into one buffer and uploads it; reaching end of file
// before that is an error.
Result<signalservice::AttachmentPointer> SignalClient::UploadAttachmentFile(const Context& ctx, int fd,
                                                                            uint64_t length) {
  Bytes all(length);
  for (size_t done = 0; done < all.size();) {
    ssize_t r = ::pread(fd, all.data() + done, all.size() - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(Error::make(std::strerror(errno)));
    if (r == 0) return std::unexpected(Error::make("file shorter than announced"));
    done += static_cast<size_t>(r);
  }
  return UploadAttachment(ctx, all);
}

}  // namespace brimsel::bridge
