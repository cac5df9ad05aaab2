// Media files: the layout of the media directory, file names made from a hash of a key, file
// extensions from MIME types, whole-file writes, the commands "download" and "send_media", the
// upload of a file to send (voice notes converted to AAC by ffmpeg) and its local copy, and the
// pictures of link previews.
//
// Attachments move as streams: a download goes straight from the CDN into a temporary file of
// pieces/ and is decrypted there; a file to send is encrypted as it is read. Only voice notes
// (converted in memory) and preview pictures (at most 4 MiB) are held whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "bridge/cmd.h"
#include "bridge/records.h"
#include "bridge/signal_api.h"

namespace brimsel::bridge {

struct Orvane;
struct UploadedMedia;

// 24 lower-case hexadecimal digits: the first 12 bytes of SHA-256("sg:" + key).
std::string hashName(std::string_view key);
// The extension (with its dot) of a file of that MIME type and content.
std::string extension(std::string_view mime, ByteView content);
// The type that web clients sniff from the first bytes of a content ("application/octet-stream"
// when nothing matches).
std::string sniffContentType(ByteView content);
// The system's MIME type of an extension (".png"), empty when unknown; and the first, in byte
// order, of the extensions listed for a type, empty when none.
std::string mimeOfExtension(std::string_view ext);
std::string extensionOfMime(std::string_view mime);

// A file written whole: a temporary file, unique per write, in the target's directory (mode
// 0600), that replaces the target in one rename, or is removed.
class WholeFile {
 public:
  // Creates the directories (0700) and the temporary file beside `target`.
  static Result<WholeFile> create(const std::string& target);
  WholeFile(WholeFile&& o) noexcept;
  WholeFile& operator=(WholeFile&&) = delete;
  ~WholeFile();

  int fd() const { return fd_; }
  const std::string& tempPath() const { return temp_; }
  // Closes the file, sets mode 0600 and renames it onto `target` (by default the one given at
  // creation); the first failure wins, and the temporary file is then removed.
  Error commit(const std::string& target = {});
  // Closes and removes the temporary file now (the destructor does it otherwise).
  void discard();

 private:
  WholeFile() = default;
  std::string target_, temp_;
  int fd_ = -1;
};
Error writeWhole(const std::string& path, ByteView bytes);

// The names of the entries of dir, in no order (none when it cannot be read).
std::vector<std::string> listFiles(const std::string& dir);
// The names, in name order, of the files of a key in dir (hashName(key) + any extension), leaving
// out writes in progress.
std::vector<std::string> keyFiles(const std::string& dir, std::string_view key);
// The picture path of a media id in pieces/ (any extension) that is not a write in progress.
std::optional<std::string> storedMedia(const std::string& mediaDir, const std::string& mediaID);

// "download": fetches the attachment into pieces/ and emits "media".
void download(Orvane& o, const Cmd& cmd);
// "send_media": checks the file and goes through the common send path.
void sendMedia(Orvane& o, const Cmd& cmd);

bool isVoiceNote(std::string_view path, std::string_view mime);
// Runs ffmpeg on the bytes; the AAC (ADTS) output.
Result<Bytes> toAAC(const Context& ctx, ByteView input);
// The MIME type of a file to send: the given one, else the system's for its extension, else the
// sniffed one; parameters after ";" dropped.
std::string mediaType(const std::string& path, const std::string& mime, ByteView head);
// Uploads a file to send and keeps its local copy under pieces/.
Result<UploadedMedia> uploadMedia(const Context& ctx, const SignalClientPtr& client, const std::string& path,
                                  const std::string& mime);
// Width and height of a PNG, JPEG or GIF from its first bytes.
std::optional<std::pair<uint32_t, uint32_t>> imageSize(ByteView head);

// The link preview of a message (its picture fetched once into apercus/).
std::optional<LinkPreview> nouvelApercu(std::string_view url, std::string_view title, std::string_view description,
                                        std::string_view site);
std::optional<LinkPreview> apercuSignal(Orvane& o, const signalservice::DataMessage& dm);

// Fills the bridge's upload and link-preview hooks.
void installMediaHooks(Orvane& o);

}  // namespace brimsel::bridge
