// Small helpers of the benchmark programs: timing, the rows of the one table they print, and
// brimsel-signal started as the host starts it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace benchutil {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The median of the values.
double median(std::vector<double> v);

// Nanoseconds per call of fn: the median of five rounds, each long enough (at least `round`) to
// swamp the clock.
double nsPerOp(const std::function<void()>& fn, std::chrono::milliseconds round = std::chrono::milliseconds(150));

// One row of the table: what was measured, its figure, the bound it is held against and whether
// it holds. `better` says which way is good: "lower" (times, memory) or "higher" (rates).
struct Row {
  std::string what;
  double figure = 0;
  std::string unit;
  double bound = 0;
  std::string boundText;  // how the bound was found: "target", or the raw operation measured
  bool higherIsBetter = false;
  double factor = 1;  // the figure must reach bound * factor (rates) or stay under it (times)
  bool ratioOnly = false;  // no target: the verdict column shows figure / bound
};
// Prints the row as one table line (the header is bench.sh's).
void print(const Row& r);

// brimsel-signal with standard input and output on pipes and standard error to a file.
class Bridge {
 public:
  Bridge(const std::string& program, const std::map<std::string, std::string>& env,
         const std::string& logPath);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  bool send(std::string_view line);
  // The next output line, none when the limit passed or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads lines until one whose "ev" is ev (checked on the raw text).
  std::optional<std::string> waitEvent(std::string_view ev,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Resident memory (kB) and CPU time used so far (seconds, user and system).
  long rssKB() const;
  double cpuSeconds() const;
  pid_t pid() const { return pid_; }
  // "quit", then waits for the exit (killed after a while).
  void stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The "ev" value of an event line, empty when it has none.
std::string eventName(std::string_view line);

}  // namespace benchutil
