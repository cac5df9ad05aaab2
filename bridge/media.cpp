/*
 * Handles attachment files: naming them by a hash of their key, guessing types and extensions,
 * writing them whole, downloading incoming attachments, uploading outgoing ones and fetching
 * link-preview pictures. Files are written through WholeFile, which creates a uniquely named .tmp
 * file next to the target and renames it onto the target on commit, so a target path only ever
 * holds a complete file. Stored pieces live in the media directory's "pieces" folder, named by the
 * hash of their media id plus an extension; download() relies on that naming to find an earlier
 * copy. installMediaHooks connects the upload and preview functions to an Orvane's hooks.
 */
#include "bridge/media.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "base/utf8.h"
#include "bridge/dirs.h"
#include "bridge/emit.h"
#include "bridge/orvane.h"
#include "bridge/text.h"
#include "talvex/crypto.h"
#include "talvex/types/errors.h"

extern char** environ;

namespace brimsel::bridge {

using namespace std::chrono_literals;

namespace {

// Time limit for one attachment download, applied through a child context.
constexpr auto kDownloadLimit = 300s;
// Time limit for fetching one preview picture.
constexpr auto kPreviewLimit = 10s;
// Preview images of 4 MiB or more are not downloaded.
constexpr uint64_t kPreviewMax = 4 << 20;
constexpr size_t kHeadSize = 256 * 1024;  // bytes read for sniffing and image headers

// strerror text with its first letter lower-cased, e.g. "no such file or directory".
Error sysError(int e) {
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::make(text);
}

// dirOf("a/b") is "a", dirOf("/b") is "/", and a bare name gives ".".
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One generator shared by all threads behind a mutex; its values are below 10^10 and become part
// of temporary file names.
uint64_t randomNumber() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return rng() % 10'000'000'000ULL;
}

// Up to n bytes from the start of an open file.
Bytes readHead(int fd, size_t n) {
  // Stops at end of file or on a read error other than EINTR and returns only what was read. pread
  // leaves the file offset untouched.
  Bytes out(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

Error writeAll(int fd, const uint8_t* p, size_t n) {
  // Loops because write may accept fewer bytes than asked for; EINTR retries the same call.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// ---- the system's table of MIME types ----

struct MimeTable {
  std::map<std::string, std::string> byExt;                // ".png" -> "image/png"
  std::map<std::string, std::vector<std::string>> byType;  // "image/png" -> {".png"}
};

// Loaded once, on first use. A missing or unreadable file leaves both maps empty, so every lookup
// then returns nothing.
const MimeTable& mimeTable() {
  static const MimeTable table = [] {
    MimeTable t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      type = utf8::asciiLower(type);
      while (words >> ext) {
        ext = "." + utf8::asciiLower(ext);
        // emplace keeps the first type seen for an extension, while byType collects every
        // extension listed for a type.
        t.byExt.emplace(ext, type);
        t.byType[type].push_back(ext);
      }
    }
    // Sorted so that extensionOfMime always picks the alphabetically first extension of a type.
    for (auto& [_, exts] : t.byType) std::sort(exts.begin(), exts.end());
    return t;
  }();
  return table;
}

// True when sig appears at offset at; a buffer too short to hold it never matches.
bool startsWith(ByteView b, std::string_view sig, size_t at = 0) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

}  // namespace

// ---- names, types, extensions ----

std::string hashName(std::string_view key) {
  // The key is hashed with an "sg:" prefix. The name is the first 12 digest bytes as 24 hex
  // characters, so file names do not contain the key.
  std::string input = "sg:";
  input.append(key);
  Bytes digest = talvex::crypto::sha256(view(input));
  return hexEncode(ByteView(digest).first(12));
}

std::string sniffContentType(ByteView c) {
  struct Sig {
    std::string_view bytes;
    size_t at;
    const char* type;
  };
  static const Sig sigs[] = {
      {"%PDF-", 0, "application/pdf"},
      {"%!PS-Adobe-", 0, "application/postscript"},
      {"\x89PNG\r\n\x1a\n", 0, "image/png"},
      {"\xFF\xD8\xFF", 0, "image/jpeg"},
      {"GIF87a", 0, "image/gif"},
      {"GIF89a", 0, "image/gif"},
      {"BM", 0, "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), 0, "image/x-icon"},
      {std::string_view("OggS\x00", 5), 0, "application/ogg"},
      {"ID3", 0, "audio/mpeg"},
      {"\x1A\x45\xDF\xA3", 0, "video/webm"},
      {"PK\x03\x04", 0, "application/zip"},
      {"\x1F\x8B\x08", 0, "application/x-gzip"},
      {"Rar!\x1A\x07", 0, "application/x-rar-compressed"},
  };
  // RIFF and FORM containers are told apart by the form type at offset 8.
  if (startsWith(c, "RIFF") && startsWith(c, "WEBPVP", 8)) return "image/webp";
  if (startsWith(c, "RIFF") && startsWith(c, "WAVE", 8)) return "audio/wave";
  if (startsWith(c, "FORM") && startsWith(c, "AIFF", 8)) return "audio/aiff";
  // Checked in table order; the first matching signature wins.
  for (const auto& s : sigs) {
    if (startsWith(c, s.bytes, s.at)) return s.type;
  }
  // For MP4, the first four bytes are the big-endian size of the ftyp box, which must be a
  // multiple of 4 and fit in the buffer. For example 00 00 00 20 gives 32.
  if (c.size() >= 12 && startsWith(c, "ftyp", 4)) {
    const uint32_t box = (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) | (uint32_t{c[2]} << 8) | c[3];
    if (box % 4 == 0 && box <= c.size()) return "video/mp4";
  }
  // The text checks look at most at the first 512 bytes. Leading whitespace is skipped, then up to
  // 16 bytes are compared in lower case.
  const ByteView head = c.first(std::min<size_t>(c.size(), 512));
  size_t at = 0;
  while (at < head.size() && (head[at] == ' ' || head[at] == '\t' || head[at] == '\n' || head[at] == '\r')) ++at;
  const std::string start = utf8::asciiLower(std::string_view(reinterpret_cast<const char*>(head.data()) + at,
                                                   std::min<size_t>(head.size() - at, 16)));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<div", "<p"}) {
    const std::string_view t(tag);
    // A tag counts only when a space, '>' or the end of the 16-byte window follows it, so "<pre"
    // does not match "<p".
    if (start.starts_with(t) && (start.size() == t.size() || start[t.size()] == ' ' || start[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (start.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Any control byte other than tab, line feed, form feed, carriage return and escape marks the
  // content as binary.
  for (uint8_t b : head) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string mimeOfExtension(std::string_view ext) {
  const auto& t = mimeTable();
  auto it = t.byExt.find(utf8::asciiLower(ext));
  return it == t.byExt.end() ? std::string() : it->second;
}

std::string extensionOfMime(std::string_view mime) {
  // Parameters after ';' are dropped, and the type is trimmed and lower-cased before the table
  // lookup.
  std::string type(mime.substr(0, mime.find(';')));
  type = utf8::asciiLower(std::string(trimSpace(type)));
  const auto& t = mimeTable();
  auto it = t.byType.find(type);
  return it == t.byType.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string extension(std::string_view mimeIn, ByteView content) {
  std::string mime(mimeIn);
  // An empty or generic type is replaced by the sniffed one.
  if (mime.empty() || mime == "application/octet-stream") mime = sniffContentType(content);
  struct Rule {
    const char* part;
    const char* ext;
  };
  // Rules are substring tests tried in order, so "image/jpeg" gives .jpg and "audio/ogg;
  // codecs=opus" gives .ogg. Types that match none fall back to the system table, then to .bin.
  static const Rule rules[] = {{"jpeg", ".jpg"}, {"png", ".png"}, {"gif", ".gif"}, {"webp", ".webp"},
                               {"mp4", ".mp4"},  {"aac", ".aac"}, {"ogg", ".ogg"}};
  for (const auto& r : rules) {
    if (mime.find(r.part) != std::string::npos) return r.ext;
  }
  // Only audio/mpeg gives .mp3; video/mpeg goes on to the system table.
  if (mime.find("mpeg") != std::string::npos && mime.starts_with("audio/")) return ".mp3";
  if (mime.find("pdf") != std::string::npos) return ".pdf";
  std::string ext = extensionOfMime(mime);
  return ext.empty() ? ".bin" : ext;
}

std::string mediaType(const std::string& path, const std::string& mime, ByteView head) {
  // Precedence is the given type, then the file name's extension, then sniffed content. Parameters
  // are stripped from the result, e.g. "text/plain; charset=utf-8" becomes "text/plain".
  std::string type = mime;
  if (type.empty()) {
    const std::string base = baseOf(path);
    const auto dot = base.rfind('.');
    if (dot != std::string::npos) type = mimeOfExtension(base.substr(dot));
  }
  if (type.empty()) type = sniffContentType(head);
  if (const auto semi = type.find(';'); semi != std::string::npos && semi > 0) {
    type = std::string(trimSpace(std::string_view(type).substr(0, semi)));
  }
  return type;
}

// ---- whole-file writes ----

Result<WholeFile> WholeFile::create(const std::string& target) {
  const std::string dir = dirOf(target);
  (void)mkdirAll0700(dir);
  WholeFile f;
  f.target_ = target;
  // O_EXCL makes a name clash fail with EEXIST, and another random name is then tried, up to 100
  // times; any other failure ends the attempts at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    f.temp_ = target + "." + std::to_string(randomNumber()) + ".tmp";
    f.fd_ = ::open(f.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd_ >= 0) return f;
    if (errno != EEXIST) {
      const int e = errno;
      return std::unexpected(errorf(sysError(e), "open {}: {}", f.temp_, sysError(e).message()));
    }
  }
  return std::unexpected(newError("open {}: too many temporary files", target));
}

// The moved-from object loses its descriptor and temporary name, so its destructor neither closes
// nor deletes anything.
WholeFile::WholeFile(WholeFile&& o) noexcept : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(o.fd_) {
  o.fd_ = -1;
  o.temp_.clear();
}

// An object that is never committed removes its temporary file when destroyed.
WholeFile::~WholeFile() { discard(); }

void WholeFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

// An empty target means the one given to create(); download() passes a path whose extension is
// known only after writing.
Error WholeFile::commit(const std::string& target) {
  const std::string& to = target.empty() ? target_ : target;
  Error err;
  // The descriptor is closed before the rename in every case. Any failure discards the temporary
  // file; success clears temp_ so the destructor leaves the renamed file alone.
  if (::close(fd_) != 0) err = sysError(errno);
  fd_ = -1;
  if (!err && ::chmod(temp_.c_str(), 0600) != 0) err = sysError(errno);
  // rename replaces an existing target in one step, so a reader sees either the old file or the
  // new one, never a partial file.
  if (!err && ::rename(temp_.c_str(), to.c_str()) != 0) err = sysError(errno);
  if (err) {
    discard();
    return errorf(err, "{}: {}", to, err.message());
  }
  temp_.clear();
  return {};
}

Error writeWhole(const std::string& path, ByteView bytes) {
  auto f = WholeFile::create(path);
  if (!f) return f.error();
  if (auto err = writeAll(f->fd(), bytes.data(), bytes.size())) return errorf(err, "write {}: {}", f->tempPath(), err.message());
  return f->commit();
}

// A directory that cannot be opened yields an empty list.
std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

std::vector<std::string> keyFiles(const std::string& dir, std::string_view key) {
  // Matches files named by the key's hash with any extension, leaving out unfinished .tmp files;
  // sorting makes the choice stable.
  const std::string prefix = hashName(key) + ".";
  std::vector<std::string> names;
  for (auto& name : listFiles(dir)) {
    if (name.starts_with(prefix) && !name.ends_with(".tmp")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The first stored file for the media id, whatever its extension.
std::optional<std::string> storedMedia(const std::string& media, const std::string& mediaID) {
  const std::string dir = joinPath(media, "pieces");
  auto names = keyFiles(dir, mediaID);
  if (names.empty()) return std::nullopt;
  return joinPath(dir, names.front());
}

// ---- "download" ----

void download(Orvane& o, const Cmd& cmd) {
  const std::string media = mediaDir();
  // A piece already downloaded is answered at once, without contacting the server.
  if (auto path = storedMedia(media, cmd.MediaID)) {
    emit("media", {{"media_id", cmd.MediaID}, {"path", *path}});
    return;
  }
  // Each failure is logged and answered with a media event carrying the error text instead of a
  // path.
  auto fail = [&](const Error& err) {
    o.log().warn().err(err).kv("media", cmd.MediaID).msg("téléchargement");
    emit("media", {{"media_id", cmd.MediaID}, {"error", err.message()}});
  };
  signalservice::AttachmentPointer p;
  // cmd.Key holds a serialised attachment pointer; an empty or unparsable key fails.
  if (cmd.Key.empty() || !p.ParseFromArray(cmd.Key.data(), static_cast<int>(cmd.Key.size()))) {
    fail(newError("clé de pièce jointe illisible"));
    return;
  }
  // A pointer with neither a CDN key nor a CDN id cannot be fetched.
  if (p.cdnkey().empty() && p.cdnid() == 0) {
    fail(newError("pièce jointe sans adresse"));
    return;
  }
  SignalClientPtr c = o.client();
  if (!c) {
    fail(newError("Signal n'est pas connecté"));
    return;
  }
  // The name has no extension yet; the type is decided only once the bytes are in the temporary
  // file.
  const std::string base = joinPath(joinPath(media, "pieces"), hashName(cmd.MediaID));
  auto file = WholeFile::create(base);
  if (!file) {
    fail(file.error());
    return;
  }
  // The download is bound to the Orvane's context plus the time limit; cancel() releases the timer
  // either way.
  auto [dctx, cancel] = o.ctx.withTimeout(kDownloadLimit);
  Error err = c->DownloadAttachmentToFile(dctx, p, file->fd());
  cancel();
  if (err) {
    // A not-found error is wrapped in a message saying the attachment expired on the server,
    // keeping the original as its cause.
    if (is(err, talvex::types::ErrAttachmentNotFound)) {
      err = Error::withCause("pièce jointe expirée sur le serveur de Signal", err);
    }
    file->discard();  // before the host hears of it
    fail(err);
    return;
  }
  // A type sent by the host wins over the pointer's content type. The first 512 bytes of the
  // written file are used to sniff when neither type helps.
  const std::string type = !cmd.Mime.empty() ? cmd.Mime : p.contenttype();
  const std::string target = base + extension(type, readHead(file->fd(), 512));
  if (auto werr = file->commit(target)) {
    fail(werr);
    return;
  }
  emit("media", {{"media_id", cmd.MediaID}, {"path", target}});
}

// ---- "send_media" and uploads ----

void sendMedia(Orvane& o, const Cmd& cmd) {
  // Only checks that the path exists; reading and uploading happen in sendCommon. A missing file
  // gives an error event and a failed sent event for the same tmp_id.
  struct stat st;
  if (::stat(cmd.Path.c_str(), &st) != 0) {
    const Error cause = sysError(errno);
    const Error err = errorf(cause, "fichier introuvable : stat {}: {}", cmd.Path, cause.message());
    emitErr("send", err);
    emit("sent", {{"conv", cmd.Conv}, {"ok", false}, {"tmp_id", cmd.TmpID}});
    return;
  }
  o.sendCommon(std::string(trimSpace(cmd.Text)), cmd.Path, cmd.Mime, cmd);
}

// An audio file counts as a voice note when its name starts with "vocal-" or its type is Ogg or
// Opus audio.
bool isVoiceNote(std::string_view path, std::string_view mime) {
  if (!mime.starts_with("audio/")) return false;
  const std::string base = baseOf(std::string(path));
  return base.starts_with("vocal-") || mime == "audio/ogg" || mime == "audio/opus";
}

namespace {

// The program's full path on the search path, empty when missing.
std::string lookPath(const std::string& name) {
  // An empty PATH entry means the current directory, and so does an unset PATH.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + name;
    struct stat st;
    // Only a regular file that this process may execute is accepted.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// Closes whichever ends are still open when it goes out of scope, so early returns leave no
// descriptors open.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

Result<Bytes> toAAC(const Context& ctx, ByteView input) {
  const std::string ffmpeg = lookPath("ffmpeg");
  if (ffmpeg.empty()) return std::unexpected(newError("ffmpeg absent"));
  Pipe in, out, err;
  // O_CLOEXEC keeps the pipes out of other children; dup2 in the spawn actions gives ffmpeg copies
  // on 0, 1 and 2 without that flag.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return std::unexpected(errorf(sysError(errno), "ffmpeg : {} ()", sysError(errno).message()));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // ffmpeg reads standard input, drops any video, encodes AAC at 64 kbit/s and writes an ADTS
  // stream to standard output.
  const char* args[] = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", "pipe:0", "-vn", "-c:a", "aac",
                        "-b:a", "64k", "-f", "adts", "pipe:1", nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, ffmpeg.c_str(), &actions, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errorf(sysError(rc), "ffmpeg : {} ()", sysError(rc).message()));
  // The parent closes the child's ends, so that end of file on out and err is seen once ffmpeg
  // exits.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);
  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  Bytes output;
  std::string errText;
  size_t written = 0;
  // Empty input closes ffmpeg's standard input straight away.
  if (input.empty()) in.closeEnd(1);
  bool killed = false;
  // One loop writes the input through a non-blocking pipe and drains both outputs with poll. So
  // ffmpeg never waits on a full standard output while the parent waits to write its input. The
  // loop ends when both outputs reach end of file.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    // Cancellation kills ffmpeg only once; the loop keeps running until its pipes close.
    if (!killed && ctx.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    // The 100 ms timeout lets the loop notice cancellation even when no pipe is active.
    if (::poll(fds, n, 100) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.fd[1]) {
        ssize_t w = ::write(in.fd[1], input.data() + written, std::min<size_t>(input.size() - written, 65536));
        if (w > 0) written += static_cast<size_t>(w);
        // Standard input is closed after the last byte or on a hard write error, which tells
        // ffmpeg the input has ended.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.closeEnd(1);
      } else {
        uint8_t buf[65536];
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          if (fds[i].fd == out.fd[0]) {
            output.insert(output.end(), buf, buf + r);
          } else if (errText.size() < 65536) {
            errText.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(r));
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (fds[i].fd == out.fd[0]) {
            out.closeEnd(0);
          } else {
            err.closeEnd(0);
          }
        }
      }
    }
  }
  in.closeEnd(1);
  int status = 0;
  // Reaps the child, retrying when interrupted.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Error runErr;
  // A kill, whether from this loop or from elsewhere, is reported as the context's error when the
  // context has one.
  if (killed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
    runErr = ctx.err() ? ctx.err() : newError("signal: killed");
  } else if (WIFSIGNALED(status)) {
    runErr = newError("signal: {}", strsignal(WTERMSIG(status)));
  } else if (WEXITSTATUS(status) != 0) {
    runErr = newError("exit status {}", WEXITSTATUS(status));
  }
  if (runErr) {
    // The message carries ffmpeg's trimmed stderr in parentheses.
    return std::unexpected(errorf(runErr, "ffmpeg : {} ({})", runErr.message(), std::string(trimSpace(errText))));
  }
  if (output.empty()) return std::unexpected(newError("ffmpeg n'a rien produit"));
  return output;
}

std::optional<std::pair<uint32_t, uint32_t>> imageSize(ByteView h) {
  // A big-endian 16-bit value at i; callers check the bounds first.
  auto be16 = [&](size_t i) { return static_cast<uint32_t>((h[i] << 8) | h[i + 1]); };
  // PNG width and height are big-endian 32-bit values at offsets 16 and 20, inside the IHDR chunk.
  if (startsWith(h, "\x89PNG\r\n\x1a\n") && h.size() >= 24 && startsWith(h, "IHDR", 12)) {
    const uint32_t w = (uint32_t{h[16]} << 24) | (uint32_t{h[17]} << 16) | (uint32_t{h[18]} << 8) | h[19];
    const uint32_t ht = (uint32_t{h[20]} << 24) | (uint32_t{h[21]} << 16) | (uint32_t{h[22]} << 8) | h[23];
    return std::make_pair(w, ht);
  }
  if ((startsWith(h, "GIF87a") || startsWith(h, "GIF89a")) && h.size() >= 10) {
    // GIF stores width and height little-endian at offsets 6 and 8.
    return std::make_pair(static_cast<uint32_t>(h[6] | (h[7] << 8)), static_cast<uint32_t>(h[8] | (h[9] << 8)));
  }
  if (startsWith(h, "\xFF\xD8")) {
    size_t i = 2;
    // Walks JPEG segments. Each starts with 0xFF and a marker; fill bytes are skipped, markers
    // without a payload advance by 2, and others by 2 plus their big-endian length.
    while (i + 4 <= h.size()) {
      if (h[i] != 0xFF) return std::nullopt;
      const uint8_t marker = h[i + 1];
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      const uint32_t len = be16(i + 2);
      if (len < 2) return std::nullopt;
      // Start-of-frame markers are C0 to CF except C4, C8 and CC; their payload holds the height
      // at i+5 and the width at i+7.
      const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        if (i + 9 > h.size()) return std::nullopt;
        return std::make_pair(be16(i + 7), be16(i + 5));
      }
      // When the next segment starts beyond the bytes read, the loop ends and no size is returned.
      i += 2 + len;
    }
  }
  return std::nullopt;
}

namespace {

// Nanoseconds since the epoch, so the local media id differs between sends of the same path.
std::string timeText() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

Result<UploadedMedia> uploadMedia(const Context& ctx, const SignalClientPtr& client, const std::string& path,
                                  const std::string& mime) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const Error e = sysError(errno);
    return std::unexpected(errorf(e, "open {}: {}", path, e.message()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Only regular files are sent.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const Error e = S_ISDIR(st.st_mode) ? newError("is a directory") : sysError(errno);
    return std::unexpected(errorf(e, "read {}: {}", path, e.message()));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Files larger than UINT32_MAX bytes are refused.
  if (size > UINT32_MAX) return std::unexpected(newError("read {}: file too large", path));
  // The first 256 KiB serve type sniffing, image dimensions and the extension.
  const Bytes head = readHead(fd, kHeadSize);
  std::string type = mediaType(path, mime, head);
  std::string name = baseOf(path);

  std::optional<Bytes> converted;
  if (isVoiceNote(path, type)) {
    // A voice note is read whole into memory and converted. If conversion fails, the original file
    // is uploaded unchanged with its own type.
    Bytes whole = readHead(fd, size);
    auto aac = toAAC(ctx, whole);
    if (aac) {
      converted = std::move(*aac);
      type = "audio/aac";
      // The name keeps its stem with a new ending, e.g. "vocal-1.ogg" becomes "vocal-1.aac".
      if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
      name += ".aac";
    } else {
      ctx.logger().warn().err(aac.error()).msg("conversion du message vocal (envoyé tel quel)");
    }
  }

  // Converted audio is uploaded from memory; anything else is streamed from the open file.
  auto pointer = converted ? client->UploadAttachment(ctx, *converted) : client->UploadAttachmentFile(ctx, fd, size);
  if (!pointer) return std::unexpected(errorf(pointer.error(), "téléversement : {}", pointer.error().message()));
  pointer->set_contenttype(type);
  pointer->set_filename(name);
  if (converted) pointer->set_flags(1);  // VOICE_MESSAGE
  if (type.starts_with("image/")) {
    // Width and height come from the header bytes only, so a JPEG whose frame header lies beyond
    // them gets no size.
    if (auto wh = imageSize(head)) {
      pointer->set_width(wh->first);
      pointer->set_height(wh->second);
    }
  }

  // The local copy, under a media id unique to this send.
  UploadedMedia up;
  Attachment& a = up.record;
  // Hashing the path together with the current time gives a fresh media id, so sending the same
  // file twice stores two copies.
  a.MediaID = "local:" + hashName(path + timeText());
  a.Mime = type;
  a.Name = converted ? "message vocal" : baseOf(path);
  a.Size = converted ? static_cast<int64_t>(converted->size()) : static_cast<int64_t>(size);
  a.W = pointer->width();
  a.H = pointer->height();
  // Stored like downloads, in pieces, named by the hash of this media id.
  const std::string target = joinPath(joinPath(mediaDir(), "pieces"), hashName(a.MediaID)) +
                             extension(type, converted ? ByteView(*converted) : ByteView(head));
  Error werr;
  if (converted) {
    werr = writeWhole(target, *converted);
  } else if (auto f = WholeFile::create(target); !f) {
    werr = f.error();
  } else {
    std::vector<uint8_t> buf(256 * 1024);
    // Copies the original in 256 KiB chunks with pread from offset 0, independent of the earlier
    // reads.
    for (off_t at = 0; !werr;) {
      ssize_t r = ::pread(fd, buf.data(), buf.size(), at);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) werr = sysError(errno);
      if (r <= 0) break;
      werr = writeAll(f->fd(), buf.data(), static_cast<size_t>(r));
      at += r;
    }
    if (!werr) werr = f->commit();
  }
  // A failed local copy is only logged: the upload still succeeds, and the record then has no Key.
  if (werr) {
    ctx.logger().warn().err(werr).msg("copie locale du fichier envoyé");
  } else {
    a.Key = toBytes(pointer->SerializeAsString());
  }
  up.pointer = std::move(*pointer);
  return up;
}

// ---- link previews ----

std::optional<LinkPreview> nouvelApercu(std::string_view url, std::string_view title, std::string_view description,
                                        std::string_view site) {
  LinkPreview p;
  p.URL = std::string(trimSpace(url));
  p.Title = std::string(trimSpace(title));
  p.Description = std::string(trimSpace(description));
  p.Site = std::string(trimSpace(site));
  // The fields are trimmed; a preview needs a URL plus a title or a description, otherwise none is
  // made.
  if (p.URL.empty() || (p.Title.empty() && p.Description.empty())) return std::nullopt;
  return p;
}

std::optional<LinkPreview> apercuSignal(Orvane& o, const signalservice::DataMessage& dm) {
  std::optional<LinkPreview> rec;
  const signalservice::Preview* chosen = nullptr;
  // The first usable preview in the message is taken; later ones are ignored.
  for (const auto& pv : dm.preview()) {
    rec = nouvelApercu(pv.url(), pv.title(), pv.description(), "");
    if (rec) {
      chosen = &pv;
      break;
    }
  }
  if (!rec) return std::nullopt;
  if (!chosen->has_image()) return rec;
  const auto& img = chosen->image();
  // Images without an address, or of 4 MiB or more, are left out, but the text preview is still
  // returned.
  if ((img.cdnkey().empty() && img.cdnid() == 0) || img.size() >= kPreviewMax) return rec;

  // The cached file name hashes the whole image pointer, so the same picture in several messages
  // shares one file and is downloaded once.
  const Bytes digest = talvex::crypto::sha256(view(img.SerializeAsString()));
  const std::string dir = joinPath(mediaDir(), "apercus");
  const std::string path = joinPath(dir, "sg-" + hexEncode(ByteView(digest).first(16)) + ".jpg");
  struct stat st;
  // An existing cached file is used without downloading.
  if (::stat(path.c_str(), &st) == 0) {
    rec->Image = path;
    return rec;
  }
  SignalClientPtr c = o.client();
  if (!c) return rec;
  auto [pctx, cancel] = o.ctx.withTimeout(kPreviewLimit);
  auto got = c->DownloadAttachmentWithPointer(pctx, img, 0);
  cancel();
  if (!got) {
    o.log().warn().err(got.error()).msg("vignette d'aperçu");
    return rec;
  }
  // An empty download leaves the preview without an image.
  if (got->empty() || !mkdirAll0700(dir)) return rec;
  // A temporary file of its own, so that two messages with the same picture never write into one.
  if (!writeWhole(path, *got)) rec->Image = path;
  return rec;
}

void installMediaHooks(Orvane& o) {
  o.hooks.uploadMedia = uploadMedia;
  std::weak_ptr<Orvane> weak = o.weak_from_this();
  // The hook holds only a weak reference, so it never keeps the Orvane alive; once the Orvane is
  // gone, the hook yields no preview.
  o.hooks.linkPreview = [weak](const signalservice::DataMessage& dm) -> std::optional<LinkPreview> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return apercuSignal(*self, dm);
  };
}

}  // namespace brimsel::bridge
