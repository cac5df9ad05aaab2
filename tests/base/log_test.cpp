#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace brimsel {
namespace {

TEST(Logger, ConsoleLineHasTimeLevelMessageAndFields) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log = Logger(sink, LogLevel::Info).with("orvane", "signal");
  log.debug().msg("hidden");
  log.info().kv("fils", 2).kv("nom", "deux mots").err(newError("boom")).msg("cache chargé");
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex want(R"(^(1[0-2]|[1-9]):[0-5][0-9](AM|PM) INF cache chargé fils=2 nom="deux mots" error=boom orvane=signal\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

TEST(Logger, ClockTimeFormat) {
  using namespace std::chrono;
  // Noon and midnight in local time are "12:..PM" and "12:..AM".
  std::tm tm{};
  tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 1, tm.tm_hour = 0, tm.tm_min = 5, tm.tm_isdst = -1;
  EXPECT_EQ(formatClockTime(system_clock::from_time_t(std::mktime(&tm))), "12:05AM");
  tm.tm_hour = 15, tm.tm_min = 4;
  EXPECT_EQ(formatClockTime(system_clock::from_time_t(std::mktime(&tm))), "3:04PM");
  tm.tm_hour = 12, tm.tm_min = 0;
  EXPECT_EQ(formatClockTime(system_clock::from_time_t(std::mktime(&tm))), "12:00PM");
}

}  // namespace
}  // namespace brimsel
