/*
 * Sends the library's log lines to a logger table the caller installs once. signal_init_logger
 * moves a shared state from 0 to 1 to 2 around storing the table and the clamped level, and
 * enabled() reads that state before write() touches the table, so the table is only read after it
 * is fully stored. write() copies the file name and the message into texts the callee owns, and
 * drops a line on any failure.
 */
#include "runtime/logging.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/callbacks.h"
#include "runtime/ffi.h"

namespace brimsel::native::logging {

namespace {

std::atomic<int> g_state{0};  // 0 none, 1 installing, 2 installed
SignalFfiLogger g_logger{};
std::atomic<uint32_t> g_max_level{0};

// Shortens a compiler path to the part below the repository ("native/src/...").
const char* short_file(const char* file) {
  // Finds the first "native/" anywhere in the path, so "/build/native/src/a.cpp" becomes
  // "native/src/a.cpp"; a path without it is kept whole.
  if (file == nullptr) return "";
  const char* p = std::strstr(file, "native/");
  return p != nullptr ? p : file;
}

}  // namespace

bool enabled(uint32_t level) noexcept {
  // Level 0 is always off. A line passes when 1 <= level <= the installed maximum.
  return g_state.load(std::memory_order_acquire) == 2 && level >= 1 &&
         level <= g_max_level.load(std::memory_order_relaxed);
}

void write(uint32_t level, const char* file, uint32_t line, std::string_view message) noexcept {
  if (!enabled(level) || g_logger.log == nullptr) return;
  try {
    const char* f = ffi::owned_text(short_file(file));
    const char* m = nullptr;
    try {
      m = ffi::owned_text(message);
    } catch (...) {
      // The file text was allocated already, so it is freed here before the line is dropped.
      signal_free_string(f);
      return;
    }
    // The callee owns both texts from here on.
    (void)g_logger.log(g_logger.ctx, level, f, line, m);
  } catch (...) {
  }
}

}  // namespace brimsel::native::logging

using namespace brimsel::native;

extern "C" {

bool signal_init_logger(uint32_t max_level, SignalFfiLogger logger) {
  int expected = 0;
  // Only the first call wins the 0-to-1 exchange, so a later or concurrent call returns false and
  // leaves the installed logger as it is.
  if (!logging::g_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  logging::g_logger = logger;
  // A maximum above SignalLogLevelTrace is cut down to it.
  logging::g_max_level.store(max_level > uint32_t{SignalLogLevelTrace} ? uint32_t{SignalLogLevelTrace} : max_level,
                             std::memory_order_relaxed);
  // The release store publishes g_logger and g_max_level to readers that acquire state 2.
  logging::g_state.store(2, std::memory_order_release);
  return true;
}

SignalFfiError* signal_testing_run_callback(int32_t (*callback)(void* ctx), void* ctx) {
  // A null callback gives NullParameter, and a non-zero return gives CallbackError.
  return ffi::run([&] { call_back("testing callback", callback, ctx); });
}

void signal_testing_log(uint32_t level, const char* message) {
  // A null message is logged as an empty text.
  logging::write(level, __FILE__, __LINE__, message == nullptr ? "" : message);
}

}  // extern "C"
