/*
 * Connects the library's log hook to a Logger. InitLogger stores the logger behind a process-wide
 * pointer once and registers three static callbacks with the library. These callbacks read that
 * pointer on every line, flush and destroy. StructuredLogger maps the library's levels and fields
 * onto a brimsel::Logger.
 */
#include "sardeq/logging.h"

#include <mutex>
#include <string>

#include "brimsel_native.h"
#include "sardeq/buffer.h"

namespace sardeq {

namespace {

// Makes InitLogger set the pointer and call the library's init at most once.
std::once_flag g_once;
// Set once, before the library gets the table; never cleared.
std::shared_ptr<Logger>* g_logger = nullptr;

// Both strings are copied first, so the Logger's views point at storage this function owns. The
// level is cast straight to LogLevel, and 0 is returned in every case.
int32_t logCallback(void*, uint32_t level, const char* file, uint32_t line, const char* message) {
  const std::string f = CopyCStringToString(file);
  const std::string m = CopyCStringToString(message);
  // Checking both the pointer and the shared_ptr means an empty logger given to InitLogger
  // silently drops lines.
  if (g_logger != nullptr && *g_logger) (*g_logger)->Log(static_cast<LogLevel>(level), f, line, m);
  return 0;
}

int32_t flushCallback(void*) {
  if (g_logger != nullptr && *g_logger) (*g_logger)->Flush();
  return 0;
}

// Forwards the library's destroy to the Logger; the stored pointer stays set.
void destroyCallback(void*) {
  if (g_logger != nullptr && *g_logger) (*g_logger)->Destroy();
}

class StructuredLogger final : public Logger {
 public:
  explicit StructuredLogger(brimsel::Logger log) : log_(std::move(log)) {}
  void Destroy() override {}
  void Flush() override {}
  void Log(LogLevel level, std::string_view file, uint32_t line, std::string_view message) override {
    // Error is kept for a level outside 1 to 5.
    brimsel::LogLevel l = brimsel::LogLevel::Error;
    switch (level) {
      case LogLevel::Error: l = brimsel::LogLevel::Error; break;
      case LogLevel::Warn: l = brimsel::LogLevel::Warn; break;
      case LogLevel::Info: l = brimsel::LogLevel::Info; break;
      case LogLevel::Debug: l = brimsel::LogLevel::Debug; break;
      case LogLevel::Trace: l = brimsel::LogLevel::Trace; break;
    }
    // For example, a line at Warn is written at brimsel's Warn with component brimsel_native plus
    // its file and line.
    log_.entry(l).kv("component", "brimsel_native").kv("file", file).kv("line", line).msg(message);
  }

 private:
  brimsel::Logger log_;
};

}  // namespace

bool InitLogger(LogLevel level, std::shared_ptr<Logger> logger) {
  bool installed = false;
  std::call_once(g_once, [&] {
    // Allocated and never deleted, so the callbacks can read it for the rest of the process.
    g_logger = new std::shared_ptr<Logger>(std::move(logger));
    // The context pointer is null because the callbacks read the global instead.
    SignalFfiLogger table{nullptr, &logCallback, &flushCallback, &destroyCallback};
    (void)signal_init_logger(static_cast<uint32_t>(level), table);
    installed = true;
  });
  // False for every call after the first.
  return installed;
}

std::shared_ptr<Logger> NewStructuredLogger(brimsel::Logger log) {
  return std::make_shared<StructuredLogger>(std::move(log));
}

}  // namespace sardeq
