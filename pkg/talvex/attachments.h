// Moving attachment blobs to and from the service's CDNs.
//
//   auto pointer = UploadAttachment(ctx, client, plaintext);        // encrypt, ask a form, upload
//   auto plain = DownloadAttachmentWithPointer(ctx, client, pointer);   // fetch, check, decrypt
//   DownloadAttachmentWithPointer(ctx, client, pointer, std::nullopt, fd);  // into a file, streaming
//
// Uploads take an upload form from the chat service ("/v4/attachments/form/upload") and send the
// blob to the CDN it names: a resumable upload in one request for CDN 3, an allocating POST and
// a PUT to the answer's location for the others. The device's credentials only ever go to the
// service's own hosts (chat, storage, CDNs), never to another host an answer names.
//
// Downloads are bounded by the blob length that the pointer's size gives (with its size
// padding): a longer answer, announced or not, fails without keeping anything. A caller that keeps
// the plaintext in memory can also cap the size a pointer may announce (maxSize): a pointer above
// it is refused before any request, so the download never holds more than that size's blob.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "signalpb/SignalService.pb.h"
#include "talvex/attachment_cipher.h"
#include "talvex/web/errors.h"
#include "talvex/web/settings.h"

namespace talvex {

class Client;
using brimsel::Context;
using web::ErrAttachmentNotFound;

// A download whose answer is longer than the blob the pointer's size allows.
inline const brimsel::Sentinel ErrAttachmentTooLarge{"attachment larger than announced"};
// A pointer that announces more than the caller's cap (maxSize below); nothing was fetched.
inline const brimsel::Sentinel ErrAttachmentOverLimit{"attachment above the size limit"};

// The upload form, the chat service's JSON answer.
struct attachmentV4UploadAttributes {
  uint32_t cdn = 0;
  std::string key;
  std::map<std::string, std::string> headers;
  std::string signedUploadLocation;
};
Result<attachmentV4UploadAttributes> parseUploadAttributes(const std::string& json);

// The length of the blob of an n-byte plaintext: IV, the size-padded plaintext with its PKCS#7
// padding, MAC.
uint64_t AttachmentBlobLength(uint64_t plaintextLength);

// Supplies up to n plaintext bytes into buf and answers how many (0: no more), or an error.
using PlaintextSource = std::function<Result<size_t>(uint8_t* buf, size_t n)>;

// Encrypts a plaintext of known length into its blob as it is read, in bounded memory: the IV,
// the CBC ciphertext of the plaintext extended with zeros to its padded size, the MAC. The
// digest (SHA-256 of the blob) is known once the whole blob was read.
class AttachmentEncryptor {
 public:
  // key: 64 bytes (checked by the caller); source must give exactly plaintextLength bytes.
  AttachmentEncryptor(ByteView key, uint64_t plaintextLength, PlaintextSource source);
  ~AttachmentEncryptor();
  AttachmentEncryptor(const AttachmentEncryptor&) = delete;
  AttachmentEncryptor& operator=(const AttachmentEncryptor&) = delete;

  uint64_t length() const { return blobLength_; }
  // The next blob bytes into buf (up to n); 0 at the end.
  Result<size_t> read(uint8_t* buf, size_t n);
  // The blob's SHA-256; empty until the blob was read to its end.
  const Bytes& digest() const { return digest_; }

 private:
  Error produce();

  Bytes aesKey_, macKey_;
  uint8_t iv_[16];
  uint64_t plainLength_, paddedLength_, blobLength_;
  uint64_t plainRead_ = 0, paddedDone_ = 0;
  PlaintextSource source_;
  void* mac_;  // crypto::HmacSHA256*
  void* sha_;  // EVP_MD_CTX*
  Bytes out_;
  size_t outAt_ = 0;
  bool finished_ = false;
  Bytes digest_;
};

// "/attachments/<id>" for a non-zero CDN id, else "/attachments/<key>".
std::string getAttachmentPath(uint64_t cdnID, const std::string& cdnKey);

// Encrypts the plaintext under a fresh key and uploads it; the pointer has CDN key and number,
// key, digest and size.
Result<signalservice::AttachmentPointer> UploadAttachment(const Context& ctx, Client& client, ByteView plaintext);
// The same for a plaintext read from `source` (exactly `length` bytes), streaming.
Result<signalservice::AttachmentPointer> UploadAttachmentStream(const Context& ctx, Client& client,
                                                                PlaintextSource source, uint64_t length);
// One upload of a blob by each protocol.
Error uploadAttachmentTUS(const Context& ctx, Client& client, const attachmentV4UploadAttributes& form,
                          AttachmentEncryptor& blob);
Error uploadAttachmentLegacy(const Context& ctx, Client& client, const attachmentV4UploadAttributes& form,
                             AttachmentEncryptor& blob);

// Whether a URL's host is one of the service's own hosts (chat, storage, the CDNs), the only
// ones the device's credentials are sent to.
bool isServiceURL(const web::ServiceSettings& settings, const std::string& url);

// Fetches, checks and decrypts the attachment of the pointer. Without a target file the plaintext
// is returned; with one (an open file descriptor, emptied first) the blob is streamed into it and
// decrypted in place, and the file holds the plaintext (nothing is returned). After a failure the
// file's content is undefined: the caller discards it. When the pointer has no digest, the
// plaintext hash (if any) is checked instead. maxSize (0: none) is the largest plaintext size
// accepted; a pointer announcing more fails with ErrAttachmentOverLimit and nothing is fetched.
Result<Bytes> DownloadAttachmentWithPointer(const Context& ctx, Client& client,
                                            const signalservice::AttachmentPointer& pointer,
                                            const std::optional<Bytes>& plaintextHash = std::nullopt,
                                            int targetFD = -1, uint64_t maxSize = 0);
Result<Bytes> DownloadAttachment(const Context& ctx, Client& client, uint64_t cdnID, const std::string& cdnKey,
                                 uint32_t cdnNumber, ByteView key, ByteView digest, bool digestIsPlaintextHash,
                                 uint32_t size, int targetFD = -1, uint64_t maxSize = 0);

}  // namespace talvex
