/*
 * Uploads attachments to the service's CDNs and downloads them again. On upload,
 * AttachmentEncryptor builds the blob piece by piece as the HTTP body is read, feeding every byte
 * it emits into the HMAC and the SHA-256. UploadAttachmentStream first asks the chat service for
 * an upload form over the authenticated websocket, then sends the blob by TUS or by the legacy
 * allocate-and-PUT protocol, and builds the pointer only once the whole blob has been read. On
 * download, the CDN key and the announced size are checked first, the body is streamed through a
 * sink capped at the blob length into memory or a file, and the result goes to decryptAttachment
 * or decryptAttachmentFile.
 */
#include "talvex/attachments.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "talvex/client.h"
#include "talvex/crypto.h"
#include "talvex/web/web.h"
#include "talvex/web/websocket_conn.h"

namespace talvex {

using brimsel::errorf;
using brimsel::newError;
using brimsel::wrap;

namespace {

// 64 KiB is a multiple of 16, so every step but the last ends on an AES block boundary and only
// the last one needs PKCS#7 padding.
constexpr size_t kChunk = 64 * 1024;  // plaintext encrypted per step (a whole number of blocks)
// Caps how much of an error answer's body is kept for the debug log.
constexpr size_t kErrorBodyLimit = 4096;

// The encryptor keeps its HMAC and digest states as void*; these casts give them back their types.
crypto::HmacSHA256* macOf(void* p) { return static_cast<crypto::HmacSHA256*>(p); }
EVP_MD_CTX* shaOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Builds a comma-separated "name:value" list for debug logs, with a redacted placeholder in place
// of the value of any credential header.
std::string headersText(const web::HTTPHeaders& h) {
  std::string out;
  for (const auto& [k, v] : h.entries()) {
    if (!out.empty()) out += ", ";
    out += web::isCredentialHeader(k) ? k + ":[redacted]" : k + ":" + v;
  }
  return out;
}

// Copies the form's header map into HTTPHeaders so it gets the same redaction.
std::string headersText(const std::map<std::string, std::string>& h) {
  web::HTTPHeaders hh;
  for (const auto& [k, v] : h) hh.add(k, v);
  return headersText(hh);
}

// The host and port of an https URL, without user information; the port 443 is left out.
std::string authorityOf(std::string_view url) {
  if (!url.starts_with("https://")) return {};
  url.remove_prefix(8);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string out = brimsel::utf8::asciiLower(url);
  if (out.ends_with(":443")) out.resize(out.size() - 4);
  return out;
}

// Lowercases a configured host and drops the default port, so it compares equal to what
// authorityOf returns.
std::string normalHost(std::string_view raw) {
  std::string host = brimsel::utf8::asciiLower(raw);
  if (host.ends_with(":443")) host.resize(host.size() - 4);
  return host;
}

// The location an allocate answer names, made absolute against the URL it answered.
std::string resolveLocation(const std::string& base, const std::string& location) {
  // Absolute URLs are returned unchanged, http ones included.
  if (location.starts_with("https://") || location.starts_with("http://")) return location;
  if (location.starts_with("/")) {
    const auto end = base.find('/', 8);
    return (end == std::string::npos ? base : base.substr(0, end)) + location;
  }
  return location;  // refused by the transport as not an https URL
}

// Whether a CDN key can go into a URL path as one segment.
bool safeCdnKey(const std::string& key) {
  // Rejects empty keys, dot segments, spaces, control and non-ASCII bytes, and the characters that
  // would end or escape a path segment.
  if (key.empty() || key == "." || key == "..") return false;
  for (unsigned char c : key) {
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

Result<std::shared_ptr<web::Transport>> transportOf(Client& client) { return client.transport(); }

}  // namespace

// ---- the upload form -----------------------------------------------------------------------------

Result<attachmentV4UploadAttributes> parseUploadAttributes(const std::string& json) {
  // Missing or null fields keep their defaults, and headers that are not an object are ignored; a
  // value of the wrong type makes get throw, which comes back as an error.
  attachmentV4UploadAttributes a;
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return std::unexpected(newError("upload attributes are not a JSON object"));
    if (j.contains("cdn") && !j["cdn"].is_null()) a.cdn = j["cdn"].get<uint32_t>();
    if (j.contains("key") && !j["key"].is_null()) a.key = j["key"].get<std::string>();
    if (j.contains("signedUploadLocation") && !j["signedUploadLocation"].is_null()) {
      a.signedUploadLocation = j["signedUploadLocation"].get<std::string>();
    }
    if (j.contains("headers") && j["headers"].is_object()) {
      for (const auto& [k, v] : j["headers"].items()) a.headers[k] = v.get<std::string>();
    }
  } catch (const std::exception& e) {
    return std::unexpected(newError("{}", e.what()));
  }
  return a;
}

// ---- streaming encryption ------------------------------------------------------------------------

uint64_t AttachmentBlobLength(uint64_t plaintextLength) {
  // PKCS#7 always adds 1 to 16 bytes, so there is one more block than padded/16. Example: n = 100
  // is padded to 541, and 541/16 = 33, so 34 blocks (544 bytes), giving 16 + 544 + 32 = 592.
  const uint64_t padded = PaddedAttachmentSize(plaintextLength);
  return kAttachmentIVSize + (padded / 16 + 1) * 16 + kAttachmentMACSize;
}

// The first 32 key bytes are the AES key and the rest the MAC key. out_ starts out holding the
// random IV, so the first read returns it, and the IV goes into both the MAC and the digest, as
// the blob format needs.
AttachmentEncryptor::AttachmentEncryptor(ByteView key, uint64_t plaintextLength, PlaintextSource source)
    : aesKey_(key.begin(), key.begin() + 32),
      macKey_(key.begin() + 32, key.end()),
      plainLength_(plaintextLength),
      paddedLength_(PaddedAttachmentSize(plaintextLength)),
      blobLength_(AttachmentBlobLength(plaintextLength)),
      source_(std::move(source)),
      mac_(new crypto::HmacSHA256(macKey_)),
      sha_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(shaOf(sha_), EVP_sha256(), nullptr);
  Bytes iv = crypto::secureRandom(16);
  std::memcpy(iv_, iv.data(), 16);
  out_.assign(iv.begin(), iv.end());
  macOf(mac_)->update(out_);
  EVP_DigestUpdate(shaOf(sha_), out_.data(), out_.size());
}

AttachmentEncryptor::~AttachmentEncryptor() {
  delete macOf(mac_);
  EVP_MD_CTX_free(shaOf(sha_));
}

// Refills out_ with the next part of the blob: one encrypted chunk or, once the last chunk is
// done, the MAC.
Error AttachmentEncryptor::produce() {
  out_.clear();
  outAt_ = 0;
  // paddedDone_ is pushed past paddedLength_ only after the last chunk, so this branch runs
  // exactly once, and the digest then covers IV, ciphertext and MAC.
  if (paddedDone_ > paddedLength_) {  // everything was sent: the MAC
    Bytes mac = macOf(mac_)->final();
    EVP_DigestUpdate(shaOf(sha_), mac.data(), mac.size());
    digest_.resize(32);
    unsigned int len = 0;
    EVP_DigestFinal_ex(shaOf(sha_), digest_.data(), &len);
    out_ = std::move(mac);
    finished_ = true;
    return {};
  }
  const uint64_t left = paddedLength_ - paddedDone_;
  const bool last = left <= kChunk;
  size_t take = last ? static_cast<size_t>(left) : kChunk;
  out_.assign(take, 0);
  // The plaintext part of this step, then zeros of the size padding.
  size_t have = 0;
  // The number of this chunk's bytes that come from the source; the rest stay zero from assign and
  // form the size padding. Example: a 100-byte plaintext padded to 541 gives one last chunk with
  // take = 541, of which 100 bytes are read and 441 are zeros.
  const size_t plainWanted = static_cast<size_t>(std::min<uint64_t>(take, plainLength_ - std::min(plainLength_, plainRead_)));
  while (have < plainWanted) {
    auto n = source_(out_.data() + have, plainWanted - have);
    if (!n) return n.error();
    // An early end is an error because the blob length has already been announced to the server.
    if (*n == 0) return newError("attachment plaintext ended after {} of {} bytes", plainRead_ + have, plainLength_);
    have += *n;
  }
  plainRead_ += have;
  if (last) {
    // pad is always 1 to 16: 541 % 16 = 13 gives 3 bytes of value 3, for 544 in all.
    const size_t pad = 16 - take % 16;
    out_.insert(out_.end(), pad, static_cast<uint8_t>(pad));
  }
  crypto::aes256CBCEncryptBlocks(aesKey_, iv_, out_.data(), out_.size());
  macOf(mac_)->update(out_);
  EVP_DigestUpdate(shaOf(sha_), out_.data(), out_.size());
  paddedDone_ += take;
  // Marks the end, so the next produce emits the MAC.
  if (last) paddedDone_ = paddedLength_ + 1;
  return {};
}

// Copies across chunk boundaries, calling produce whenever out_ is used up. It returns fewer than
// n bytes only at the end of the blob, and 0 once the MAC has been delivered.
Result<size_t> AttachmentEncryptor::read(uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (outAt_ == out_.size()) {
      if (finished_) break;
      if (auto err = produce()) return std::unexpected(err);
    }
    const size_t k = std::min(n - done, out_.size() - outAt_);
    std::memcpy(buf + done, out_.data() + outAt_, k);
    outAt_ += k;
    done += k;
  }
  return done;
}

// ---- uploads -------------------------------------------------------------------------------------

bool isServiceURL(const web::ServiceSettings& settings, const std::string& url) {
  // The port takes part in the comparison, so a service host on a port other than 443 has to be
  // configured with that port.
  const std::string host = authorityOf(url);
  if (host.empty()) return false;
  if (host == normalHost(settings.chatHost) || host == normalHost(settings.storageHost)) return true;
  return std::ranges::any_of(settings.cdnHosts, [&](const std::string& h) { return host == normalHost(h); });
}

Result<signalservice::AttachmentPointer> UploadAttachment(const Context& ctx, Client& client, ByteView plaintext) {
  size_t at = 0;
  // at is captured by reference; this holds because the stream upload reads the whole source
  // before it returns.
  PlaintextSource source = [plaintext, &at](uint8_t* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min(n, plaintext.size() - at);
    std::memcpy(buf, plaintext.data() + at, k);
    at += k;
    return k;
  };
  return UploadAttachmentStream(ctx, client, std::move(source), plaintext.size());
}

Result<signalservice::AttachmentPointer> UploadAttachmentStream(const Context& ctx, Client& client,
                                                                PlaintextSource source, uint64_t length) {
  const auto log = ctx.logger().with("func", "upload attachment");
  const Context lctx = ctx.withLogger(log);
  // Each upload gets a fresh key. The blob length is known before any encryption, so it can go
  // into the form request.
  const Bytes key = NewAttachmentKey();
  AttachmentEncryptor blob(key, length, std::move(source));

  auto resp = web::SendRequest(client.AuthedWS(), lctx, "GET",
                               fmt::format("/v4/attachments/form/upload?uploadLength={}", blob.length()));
  if (!resp) {
    log.error().err(resp.error()).msg("Failed to request upload attributes");
    return std::unexpected(errorf(resp.error(), "failed to request upload attributes: {}", resp.error().message()));
  }
  nlohmann::json body;
  Error err = web::DecodeWSResponseBody(lctx, &body, *resp);
  attachmentV4UploadAttributes form;
  // A response that tests false and has no decode error is reported as "no answer" further down.
  if (!err && *resp) {
    auto parsed = parseUploadAttributes(body.dump());
    if (parsed) {
      form = std::move(*parsed);
    } else {
      err = parsed.error();
    }
  }
  if (!err && !*resp) err = newError("no answer");
  if (err) {
    log.error().err(err).msg("Failed to decode upload attributes");
    return std::unexpected(errorf(err, "failed to decode upload attributes: {}", err.message()));
  }

  // CDN 3 takes the resumable protocol; every other number takes the allocate-and-PUT path.
  if (form.cdn == 3) {
    log.trace().msg("Using TUS upload");
    err = uploadAttachmentTUS(lctx, client, form, blob);
  } else {
    log.trace().msg("Using legacy upload");
    err = uploadAttachmentLegacy(lctx, client, form, blob);
  }
  // An empty digest means the transport stopped before the MAC, so even a 2xx answer is treated as
  // a failure, since there is no digest for the pointer.
  if (!err && blob.digest().empty()) err = newError("the upload did not send the whole attachment");
  if (err) {
    log.error().err(err).msg("Failed to upload attachment");
    return std::unexpected(err);
  }

  signalservice::AttachmentPointer p;
  p.set_cdnkey(form.key);
  p.set_cdnnumber(form.cdn);
  p.set_key(std::string(key.begin(), key.end()));
  p.set_digest(std::string(blob.digest().begin(), blob.digest().end()));
  p.set_size(static_cast<uint32_t>(length));
  return p;
}

namespace {

// The body is pulled from the encryptor while the request is sent, so the blob must outlive the
// request.
web::HTTPRequestOptions blobOptions(AttachmentEncryptor& blob) {
  web::HTTPRequestOptions o;
  o.BodyReader = [&blob](char* buf, size_t n) { return blob.read(reinterpret_cast<uint8_t*>(buf), n); };
  o.BodyLength = blob.length();
  o.ForUpload = true;
  return o;
}

}  // namespace

Error uploadAttachmentTUS(const Context& ctx, Client& client, const attachmentV4UploadAttributes& form,
                          AttachmentEncryptor& blob) {
  auto transport = transportOf(client);
  if (!transport) return transport.error();
  web::HTTPRequestOptions o = blobOptions(blob);
  o.Headers = form.headers;
  // The form's headers are copied first, so these protocol headers override any headers of the
  // same name.
  o.Headers["Tus-Resumable"] = "1.0.0";
  o.Headers["Upload-Length"] = std::to_string(blob.length());
  o.Headers["Upload-Metadata"] = "filename " + brimsel::base64Encode(brimsel::view(form.key));
  o.ContentType = "application/offset+octet-stream";
  o.OverrideURL = form.signedUploadLocation;
  auto resp = web::SendHTTPRequest(ctx, **transport, "", "POST", "", &o);
  if (!resp) return errorf(resp.error(), "failed to send upload request: {}", resp.error().message());
  web::CloseBody(*resp);
  const int status = (*resp)->StatusCode;
  // Any 2xx is success. On failure the log gets the headers with credentials redacted and a
  // redacted upload location.
  if (status >= 200 && status < 300) return {};
  ctx.logger()
      .debug()
      .kv("request_headers", headersText(o.Headers))
      .kv("response_headers", headersText((*resp)->Header))
      .kv("location", web::redactURL(form.signedUploadLocation))
      .msg("TUS upload failed");
  return newError("upload request returned HTTP {}", status);
}

Error uploadAttachmentLegacy(const Context& ctx, Client& client, const attachmentV4UploadAttributes& form,
                             AttachmentEncryptor& blob) {
  auto transport = transportOf(client);
  if (!transport) return transport.error();
  const auto [user, password] = client.Store->BasicAuthCreds();
  const auto& settings = (*transport)->settings();
  // The same check runs for the allocate URL and again for the location the answer names, so a
  // Location pointing elsewhere receives no credentials.
  auto authenticate = [&](web::HTTPRequestOptions& o, const std::string& url) {
    if (!isServiceURL(settings, url)) return;  // the device's password stays with the service
    o.Username = user;
    o.Password = password;
  };

  web::HTTPRequestOptions alloc;
  alloc.ContentType = "application/octet-stream";
  alloc.Headers = form.headers;
  alloc.OverrideURL = form.signedUploadLocation;
  authenticate(alloc, form.signedUploadLocation);
  // The allocate POST has no body; its Location header names where the blob is then sent by PUT.
  auto resp = web::SendHTTPRequest(ctx, **transport, "", "POST", "", &alloc);
  if (!resp) return errorf(resp.error(), "failed to send allocate request: {}", resp.error().message());
  web::CloseBody(*resp);
  if ((*resp)->StatusCode < 200 || (*resp)->StatusCode >= 300) {
    return newError("allocate request returned HTTP {}", (*resp)->StatusCode);
  }
  auto location = (*resp)->Header.get("Location");
  if (!location || location->empty()) return newError("allocate request returned no upload location");
  // A relative location is resolved against the signed upload location; any other form is refused
  // later by the transport.
  const std::string uploadURL = resolveLocation(form.signedUploadLocation, *location);

  web::HTTPRequestOptions put = blobOptions(blob);
  put.ContentType = "application/octet-stream";
  put.OverrideURL = uploadURL;
  authenticate(put, uploadURL);
  resp = web::SendHTTPRequest(ctx, **transport, "", "PUT", "", &put);
  if (!resp) return errorf(resp.error(), "failed to send upload request: {}", resp.error().message());
  web::CloseBody(*resp);
  if ((*resp)->StatusCode < 200 || (*resp)->StatusCode >= 300) {
    return newError("upload request returned HTTP {}", (*resp)->StatusCode);
  }
  return {};
}

// ---- downloads -----------------------------------------------------------------------------------

std::string getAttachmentPath(uint64_t cdnID, const std::string& cdnKey) {
  // A non-zero CDN id takes precedence over the key.
  if (cdnID != 0) return fmt::format("/attachments/{}", cdnID);
  return fmt::format("/attachments/{}", cdnKey);
}

Result<Bytes> DownloadAttachmentWithPointer(const Context& ctx, Client& client,
                                            const signalservice::AttachmentPointer& pointer,
                                            const std::optional<Bytes>& plaintextHash, int targetFD,
                                            uint64_t maxSize) {
  // The plaintext hash is used only when the pointer carries no digest.
  Bytes digest(pointer.digest().begin(), pointer.digest().end());
  bool isPlaintextHash = false;
  if (digest.empty() && plaintextHash) {
    digest = *plaintextHash;
    isPlaintextHash = true;
  }
  const Bytes key(pointer.key().begin(), pointer.key().end());
  return DownloadAttachment(ctx, client, pointer.has_cdnid() ? pointer.cdnid() : 0,
                            pointer.has_cdnkey() ? pointer.cdnkey() : std::string(), pointer.cdnnumber(), key,
                            digest, isPlaintextHash, pointer.size(), targetFD, maxSize);
}

Result<Bytes> DownloadAttachment(const Context& ctx, Client& client, uint64_t cdnID, const std::string& cdnKey,
                                 uint32_t cdnNumber, ByteView key, ByteView digest, bool digestIsPlaintextHash,
                                 uint32_t size, int targetFD, uint64_t maxSize) {
  // The key is validated only when it becomes a path segment, that is when there is no CDN id.
  if (cdnID == 0 && !safeCdnKey(cdnKey)) return std::unexpected(newError("invalid attachment CDN key"));
  if (maxSize != 0 && size > maxSize) {
    return std::unexpected(errorf(Error(ErrAttachmentOverLimit), "{} ({} bytes announced, at most {} accepted)",
                                  ErrAttachmentOverLimit.text, size, maxSize));
  }
  auto transport = transportOf(client);
  if (!transport) return std::unexpected(transport.error());
  // Every piece of the body is checked against this before it is kept (see the sink), whatever
  // the answer announces; with maxSize it is at most the blob of a maxSize plaintext.
  const uint64_t limit = AttachmentBlobLength(size);
  const auto log = ctx.logger();

  if (targetFD >= 0) {
    // The file is emptied and rewound first, so no earlier content survives past the downloaded
    // blob.
    if (::ftruncate(targetFD, 0) != 0 || ::lseek(targetFD, 0, SEEK_SET) < 0) {
      auto err = Error::make(std::strerror(errno));
      return std::unexpected(errorf(err, "failed to pre-allocate file for attachment: {}", err.message()));
    }
  }

  int status = 0;
  uint64_t copied = 0;
  Bytes blob;
  std::string errorBody;
  bool errorBodyFull = false;
  // Returned by the sink to stop the transfer once the error body has been collected; it is
  // recognised further down and not reported as a failure.
  static const brimsel::Sentinel kEnough{"enough of the error body"};
  // Called for each piece of the body; the first call takes the status from the head, and later
  // calls reuse it.
  auto sink = [&](const web::HTTPResponse& head, std::string_view piece) -> Error {
    if (status == 0) {
      status = head.StatusCode;
      if (status < 400) {
        // Only a positive Content-Length can be checked up front; unknown or zero lengths rely on
        // the running check below.
        if (head.ContentLength > 0 && static_cast<uint64_t>(head.ContentLength) > limit) {
          return errorf(Error(ErrAttachmentTooLarge), "{} ({} bytes announced, at most {} expected)",
                        ErrAttachmentTooLarge.text, head.ContentLength, limit);
        }
        if (targetFD >= 0 && head.ContentLength > 0) {
          // Reserves disk space without changing the file size; filesystems that cannot do this
          // are tolerated.
          const int rc = ::fallocate(targetFD, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(head.ContentLength));
          if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            auto err = Error::make(std::strerror(errno));
            return errorf(err, "failed to pre-allocate file for attachment: {}", err.message());
          }
        }
        if (targetFD < 0 && head.ContentLength > 0) blob.reserve(static_cast<size_t>(head.ContentLength));
      }
    }
    if (status >= 400) {
      const size_t room = kErrorBodyLimit - errorBody.size();
      errorBody.append(piece.substr(0, room));
      // A piece that exactly fills the remaining room also stops the transfer, as nothing more
      // would be kept.
      if (piece.size() >= room) {
        errorBodyFull = true;
        return Error(kEnough);
      }
      return {};
    }
    // The check is cumulative, so a body with no announced length still fails as soon as it passes
    // the blob length.
    if (copied + piece.size() > limit) {
      return errorf(Error(ErrAttachmentTooLarge), "{} (more than {} bytes)", ErrAttachmentTooLarge.text, limit);
    }
    if (targetFD >= 0) {
      size_t done = 0;
      while (done < piece.size()) {
        // Writes at an explicit offset, independent of the file position; EINTR is retried and
        // short writes loop.
        ssize_t w = ::pwrite(targetFD, piece.data() + done, piece.size() - done, static_cast<off_t>(copied + done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Error::make(std::strerror(errno));
        }
        done += static_cast<size_t>(w);
      }
    } else {
      blob.insert(blob.end(), piece.begin(), piece.end());
    }
    copied += piece.size();
    return {};
  };

  auto resp = web::GetAttachment(ctx, **transport, getAttachmentPath(cdnID, cdnKey), cdnNumber, sink);
  // Stopping on kEnough after an error status is expected; any other failure is returned as it is.
  if (!resp && !(status >= 400 && brimsel::is(resp.error(), kEnough))) return std::unexpected(resp.error());
  if (status >= 400) {
    bool json = false;
    // A truncated body is 4096 bytes long, so it is neither parsed nor, given the 1024-byte cap
    // below, logged.
    if (!errorBodyFull) {
      json = nlohmann::json::accept(errorBody);
    }
    if (json) {
      log.debug().kv("response_data", errorBody).msg("Failed download response json");
    } else if (errorBody.size() < 1024) {
      log.debug().kv("response_data", errorBody).msg("Failed download response data");
    }
    // A 403 counts as not found only on CDNs 0 and 1.
    if (status == 404 || (status == 403 && cdnNumber < 2)) return std::unexpected(Error(ErrAttachmentNotFound));
    return std::unexpected(newError("unexpected status code {}", status));
  }

  if (targetFD < 0) return decryptAttachment(blob, key, digest, digestIsPlaintextHash, size);
  // decryptAttachmentFile expects the file positioned at its start, with copied bytes of blob.
  if (::lseek(targetFD, 0, SEEK_SET) < 0) {
    auto err = Error::make(std::strerror(errno));
    return std::unexpected(errorf(err, "failed to seek attachment file after downloading: {}", err.message()));
  }
  if (auto err = decryptAttachmentFile(targetFD, copied, key, digest, digestIsPlaintextHash, size)) {
    return std::unexpected(err);
  }
  // For a file target the plaintext is in the file, so an empty value is returned.
  return Bytes{};
}

}  // namespace talvex
