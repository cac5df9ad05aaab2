#include "bridge/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/channel.h"
#include "base/task.h"
#include "bridge/media.h"
#include "base/utf8.h"
#include "bridge/cmd.h"
#include "bridge/commands.h"
#include "bridge/auteurs.h"
#include "bridge/avatars.h"
#include "bridge/emit.h"
#include "bridge/orvane.h"
#include "bridge/text.h"
#include "talvex/web/transport.h"

namespace brimsel::bridge {

LineReader::LineReader(int fd, size_t max) : fd_(fd), buf_(max, '\0') {}

bool LineReader::next(std::string_view& line) {
  for (;;) {
    if (end_ > start_) {
      const char* base = buf_.data() + start_;
      if (const void* nl = std::memchr(base, '\n', end_ - start_)) {
        const size_t len = static_cast<const char*>(nl) - base;
        line = std::string_view(base, len);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ += len + 1;
        return true;
      }
      if (eof_) {
        line = std::string_view(base, end_ - start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ = end_;
        return true;
      }
    }
    if (eof_) return false;
    if (start_ > 0) {  // move what is left to the front
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      tooLong_ = true;
      return false;
    }
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    end_ += static_cast<size_t>(n);
  }
}

namespace {
const char* const kNoDatabase = "le orvane Signal n'a pas pu ouvrir sa base de données";
const char* const kQrOnly = "Signal se lie avec un code QR (commande « pair »)";
}  // namespace

LineResult handleLine(const std::shared_ptr<Orvane>& o, std::string_view line) {
  auto decoded = decodeCmd(line);
  if (!decoded) {
    emitErr("cmd", errorf(decoded.error(), "commande illisible : {}", decoded.error().message()));
    return LineResult::Continue;
  }
  Cmd cmd = std::move(*decoded);
  const std::string& name = cmd.CmdName;
  if (name == "quit") return LineResult::Quit;
  if (!o->db) {
    emit("error", {{"where", name}, {"text", kNoDatabase}});
    return LineResult::Continue;
  }
  if (name == "login" || name == "google") {
    emit("error", {{"where", name}, {"text", kQrOnly}});
    return LineResult::Continue;
  }
  if (name == "history_pin") return LineResult::Continue;
  const auto& table = taskCommands();
  const auto it = table.find(name);
  if (it == table.end()) {
    emit("error", {{"where", "cmd"}, {"text", "commande inconnue : " + utf8::quote(name)}});
    return LineResult::Continue;
  }
  if (name == "search") cmd.Text = std::string(trimSpace(cmd.Text));
  const CommandHandler handler = it->second;
  try {
    spawn(
        "commande " + name, [o, handler, cmd] { handler(*o, cmd); }, o->log());
  } catch (const std::exception& e) {
    // No thread to run it on: the command is dropped, the loop goes on.
    o->log().error().kv("cmd", name).kv("error", std::string_view(e.what())).msg("commande non lancée");
  }
  return LineResult::Continue;
}

Error loadServiceSettings() {
  auto t = talvex::web::DefaultTransport();
  return t ? Error() : t.error();
}

void runBridge() {
  std::signal(SIGPIPE, SIG_IGN);

  // Standard output carries event lines only: events get a descriptor of their own and
  // descriptor 1 goes to standard error, so a stray print of some library cannot break a line.
  const int events = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (events >= 0) {
    setEventFd(events);
    ::dup2(2, 1);
  }

  const char* debug = std::getenv("BRIMSEL_DEBUG");
  const Logger log =
      Logger::console(debug && *debug ? LogLevel::Debug : LogLevel::Info).with("orvane", "signal");
  Logger::setProcessDefault(log);

  auto [root, cancel] = Context().withLogger(log).withCancel();
  auto o = newOrvane(root);
  installMediaHooks(*o);
  installAuteurs(*o, installAvatarHooks(*o));

  emit("hello", {{"version", 1}, {"service", "signal"}});

  if (auto err = loadServiceSettings()) {
    log.error().err(err).msg("réglages du service Signal");
    emitErr("settings", errorf(err, "réglages du service Signal inutilisables : {}", err.message()));
    std::fflush(stderr);
    sealEvents();
    ::_exit(1);
  }

  if (auto err = o->openStore()) {
    log.error().err(err).msg("base de données");
    emitErr("store", errorf(err, "base de données Signal illisible : {}", err.message()));
    emit("state", {{"state", "unpaired"}});
  } else if (!o->savedDevice()) {
    // Nothing to connect: "unpaired" is out before the first command is read, even when the
    // input ends at once.
    o->start();
  } else {
    spawn("start", [o] { o->start(); }, log);
  }

  LineReader in(0);
  std::string_view line;
  while (in.next(line)) {
    if (handleLine(o, line) == LineResult::Quit) break;
  }
  if (in.tooLong()) log.warn().msg("ligne trop longue : fin de l'entrée");

  // The host waits for the program to end: the client's stop and the database's close get a
  // bounded time, then the process ends whatever is still running.
  auto stopped = makeChannel<bool>(1);
  spawn("shutdown", [o, stopped] {
    o->shutdown();
    (void)stopped->trySend(true);
  }, log);
  if (!stopped->receiveFor(Context(), kArretMax)) {
    log.warn().kv("attente", std::chrono::duration_cast<std::chrono::seconds>(kArretMax).count())
        .msg("arrêt du client inachevé : fin sans l'attendre");
  }
  cancel();
  // Running tasks are not waited for. Nothing is closed under them: the process ends here,
  // after the last whole event line.
  std::fflush(stdout);
  std::fflush(stderr);
  sealEvents();
  ::_exit(0);
}

}  // namespace brimsel::bridge
