#include "bridge/emit.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace brimsel::bridge {

namespace {
struct Output {
  std::timed_mutex mu;
  int fd = 1;
  bool sealed = false;
  std::function<void(std::string_view)> capture;
};

Output& output() {
  static auto* o = new Output();  // never destroyed: tasks may still emit while the process ends
  return *o;
}

void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host went away: nothing to report to
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

std::string eventLine(std::string_view ev, Fields fields) {
  fields.insert_or_assign("ev", JVal(ev));
  // Room for the whole line and the line feed that emit adds: a long list is copied once.
  size_t size = 3;
  for (const auto& [k, v] : fields) size += k.size() + v.json().size() + 4;
  std::string line;
  line.reserve(size);
  JsonWriter w(line);
  writeJson(w, fields);
  return line;
}

void emit(std::string_view ev, Fields fields) {
  std::string line = eventLine(ev, std::move(fields));
  auto& o = output();
  std::lock_guard lock(o.mu);
  if (o.sealed) return;
  if (o.capture) {
    o.capture(line);
    return;
  }
  line.push_back('\n');
  writeAll(o.fd, line);
}

void emitErr(std::string_view where, const Error& err) {
  emit("error", {{"where", where}, {"text", err.message()}});
}

void setEventFd(int fd) {
  auto& o = output();
  std::lock_guard lock(o.mu);
  o.fd = fd;
}

void setEventCapture(std::function<void(std::string_view)> fn) {
  auto& o = output();
  std::lock_guard lock(o.mu);
  o.capture = std::move(fn);
}

void sealEvents() {
  auto& o = output();
  // A writer can be held up for good by a host that no longer reads: the process then ends
  // without waiting for its line.
  std::unique_lock lock(o.mu, std::defer_lock);
  if (!lock.try_lock_for(kSceauMax)) return;
  o.sealed = true;
}

}  // namespace brimsel::bridge
