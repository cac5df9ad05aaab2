/*
 * Turns log entries into single text lines and hands them to a sink. A LogEntry collects its own
 * key=value text through kv(). msg() then writes the clock time and the three-letter level,
 * followed by the sanitized message, the entry's fields and the logger's fields. It passes the
 * finished line to the sink held in the Shared block that copies of a Logger point to. The
 * process-wide logger is guarded by its own mutex and starts as an Info console logger on
 * descriptor 2.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/utf8.h"

namespace brimsel {

void FdLogSink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  // write() may accept fewer bytes than asked, so the loop advances past what was written. EINTR
  // retries, and any other failure silently drops the rest of the line.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void MemoryLogSink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogSink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool MemoryLogSink::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

namespace logdetail {
void appendValue(std::string& out, std::string_view v) {
  bool needQuote = v.empty();
  for (unsigned char c : v) {
    // Spaces, control bytes, quote, '=', backslash and DEL force quoting. Bytes at 0x80 and above
    // are left to the UTF-8 check. An empty value is quoted so that a key is never followed by
    // nothing.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) {
      needQuote = true;
      break;
    }
  }
  if (needQuote || !utf8::valid(v)) {
    out += utf8::quote(v);
  } else {
    out.append(v);
  }
}
}  // namespace logdetail

namespace {
const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRC";
    case LogLevel::Debug: return "DBG";
    case LogLevel::Info: return "INF";
    case LogLevel::Warn: return "WRN";
    case LogLevel::Error: return "ERR";
    default: return "???";
  }
}

std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}
Logger& defaultLogger() {
  static Logger logger = Logger::console(LogLevel::Info);
  return logger;
}
}  // namespace

std::string formatClockTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Example: 00:05 gives "12:05AM" and 13:05 gives "1:05PM".
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02d}{}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

void LogEntry::msg(std::string_view text) {
  // on_ is false for disabled entries and after the first write, so a second msg() writes nothing.
  // Because on_ can only be true when enabled() saw a Shared block, the sink dereference below
  // never meets a null shared_.
  if (!on_) return;
  std::string line = formatClockTime(std::chrono::system_clock::now());
  line += ' ';
  line += levelName(level_);
  line += ' ';
  line += utf8::sanitize(text);
  line += fields_;
  line += logger_->fields_;
  line += '\n';
  logger_->shared_->sink->write(line);
  on_ = false;
}

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel level)
    : shared_(std::make_shared<const Shared>(Shared{std::move(sink), level})) {}

Logger Logger::console(LogLevel level) { return Logger(std::make_shared<FdLogSink>(2), level); }

Logger Logger::processDefault() {
  std::lock_guard lock(defaultMu());
  // Returns a copy, so a caller keeps its logger even after setProcessDefault replaces the
  // default.
  return defaultLogger();
}

void Logger::setProcessDefault(Logger logger) {
  std::lock_guard lock(defaultMu());
  defaultLogger() = std::move(logger);
}

}  // namespace brimsel
