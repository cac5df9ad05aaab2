// The one structured, levelled logger.
//
// A Logger is a cheap value: a shared sink, a minimum level and a chain of key=value fields.
// Components add "c" = their name, loops add a field naming the loop:
//
//     auto log = parent.with("c", "store");
//     log.info().kv("fils", n).kv("contacts", m).msg("cache chargé");
//     log.error().err(err).msg("base de données");
//
// The console form, one line per entry, without colour: local time of day like "3:04PM", the
// level in three letters, the message, then the entry's fields and the logger's fields as
// key=value. Texts that hold spaces, quotes, '=' or control characters are quoted. Never log
// secrets: passwords, private keys, profile or master keys, decrypted contents, message texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace brimsel {

enum class LogLevel : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Where finished lines go. write() gets one whole line including its line feed and must be safe
// to call from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes lines to a file descriptor (standard error by default), one write per line.
class FdLogSink : public LogSink {
 public:
  explicit FdLogSink(int fd = 2) : fd_(fd) {}
  void write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;
};

// Keeps lines in memory; for tests.
class MemoryLogSink : public LogSink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

namespace logdetail {
void appendValue(std::string& out, std::string_view v);
inline void appendValue(std::string& out, const char* v) { appendValue(out, std::string_view(v)); }
inline void appendValue(std::string& out, const std::string& v) { appendValue(out, std::string_view(v)); }
inline void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void appendValue(std::string& out, const Error& e) { appendValue(out, std::string_view(e.message())); }
template <class T>
  requires std::is_arithmetic_v<T>
void appendValue(std::string& out, T v) {
  out += fmt::format("{}", v);
}
}  // namespace logdetail

class Logger;

// One entry being built; written when msg() is called. Disabled entries cost next to nothing.
class LogEntry {
 public:
  LogEntry(LogEntry&&) = default;
  template <class V>
  LogEntry& kv(std::string_view key, const V& value) {
    if (on_) {
      fields_ += ' ';
      fields_.append(key);
      fields_ += '=';
      logdetail::appendValue(fields_, value);
    }
    return *this;
  }
  // The error under the key "error".
  LogEntry& err(const Error& e) { return kv("error", e); }
  void msg(std::string_view text);

 private:
  friend class Logger;
  LogEntry(const Logger* logger, LogLevel level, bool on) : logger_(logger), level_(level), on_(on) {}
  const Logger* logger_;
  LogLevel level_;
  bool on_;
  std::string fields_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, LogLevel level);
  // A console logger on standard error.
  static Logger console(LogLevel level);

  // The process-wide logger: the default of every context that carries none.
  static Logger processDefault();
  static void setProcessDefault(Logger logger);

  // This logger with one more field on every entry.
  template <class V>
  Logger with(std::string_view key, const V& value) const {
    Logger l = *this;
    l.fields_ += ' ';
    l.fields_.append(key);
    l.fields_ += '=';
    logdetail::appendValue(l.fields_, value);
    return l;
  }

  bool enabled(LogLevel level) const { return shared_ && level >= shared_->level; }
  LogLevel level() const { return shared_ ? shared_->level : LogLevel::Off; }

  LogEntry trace() const { return entry(LogLevel::Trace); }
  LogEntry debug() const { return entry(LogLevel::Debug); }
  LogEntry info() const { return entry(LogLevel::Info); }
  LogEntry warn() const { return entry(LogLevel::Warn); }
  LogEntry error() const { return entry(LogLevel::Error); }
  LogEntry entry(LogLevel level) const { return LogEntry(this, level, enabled(level)); }

 private:
  friend class LogEntry;
  struct Shared {
    std::shared_ptr<LogSink> sink;
    LogLevel level;
  };
  std::shared_ptr<const Shared> shared_;
  std::string fields_;
};

// "3:04PM": the hour on a 12-hour clock without a leading zero, two digits of minutes, AM or PM.
std::string formatClockTime(std::chrono::system_clock::time_point t);

}  // namespace brimsel
