// The log hook: installed once, levels filtered, texts handed to the callee.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "brimsel_native.h"

namespace {
struct Line {
  uint32_t level;
  std::string file;
  uint32_t line;
  std::string message;
};
std::mutex g_mu;
std::vector<Line> g_lines;
int g_flushes = 0;

int32_t log_cb(void* ctx, uint32_t level, const char* file, uint32_t line, const char* message) {
  std::lock_guard lock(g_mu);
  g_lines.push_back({level, file ? file : "", line, message ? message : ""});
  signal_free_string(file);
  signal_free_string(message);
  return 0;
}
int32_t flush_cb(void*) {
  ++g_flushes;
  return 0;
}
void destroy_cb(void*) {}
}  // namespace

// One process-wide installation: this test is the only one in its process that touches the logger
// (each discovered test runs in its own process).
TEST(Logger, InstalledOnceAndFiltersLevels) {
  ASSERT_TRUE(signal_init_logger(SignalLogLevelInfo, SignalFfiLogger{nullptr, log_cb, flush_cb, destroy_cb}));
  EXPECT_FALSE(signal_init_logger(SignalLogLevelTrace, SignalFfiLogger{nullptr, log_cb, flush_cb, destroy_cb}));

  signal_testing_log(SignalLogLevelWarn, "a warning");
  signal_testing_log(SignalLogLevelDebug, "too detailed");
  signal_testing_log(SignalLogLevelInfo, "information");
  std::lock_guard lock(g_mu);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].level, 2u);
  EXPECT_EQ(g_lines[0].message, "a warning");
  EXPECT_NE(g_lines[0].file.find("native/"), std::string::npos);
  EXPECT_GT(g_lines[0].line, 0u);
  EXPECT_EQ(g_lines[1].message, "information");
}
