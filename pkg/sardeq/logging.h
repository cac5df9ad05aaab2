// The library's log hook: the library's own log lines reach a Logger installed once per process.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/log.h"

namespace sardeq {

// The library's levels.
enum class LogLevel : int32_t {
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

// Receives the library's lines; Log may be called from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Destroy() = 0;
  virtual void Flush() = 0;
  virtual void Log(LogLevel level, std::string_view file, uint32_t line, std::string_view message) = 0;
};

// Installs the logger for the life of the process, with the highest level the library sends (lines of a
// higher level are not sent). Only the first call installs; later calls change nothing and return false.
bool InitLogger(LogLevel level, std::shared_ptr<Logger> logger);

// A Logger writing into the structured logger: each line at the matching level, with the fields
// "component" = "brimsel_native", "file" and "line", and the library's text as the message.
std::shared_ptr<Logger> NewStructuredLogger(brimsel::Logger log);

}  // namespace sardeq
