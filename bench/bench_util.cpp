/*
 * Implements the timing, table and child-process helpers declared in bench_util.h. nsPerOp calls
 * the function once untimed, then runs five timed rounds and keeps the median cost per call.
 * Bridge starts the program with standard input and output on pipes and standard error in a log
 * file. It keeps unread output in buf_, which readLine splits into lines and waitEvent filters by
 * event name, and it reads the child's CPU time and memory from /proc while the child lives. stop
 * asks the child to quit and kills it if it does not exit; the destructor kills any child still
 * running.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The benchmark's own environment, which is copied into the child's.
extern char** environ;

namespace benchutil {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // Sorted {1,3,2,4} has even n=4, giving (2+3)/2 = 2.5; sorted {1,2,3} gives v[1] = 2.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double nsPerOp(const std::function<void()>& fn, std::chrono::milliseconds round) {
  fn();  // warm up
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) {
    size_t n = 0;
    const auto t0 = Clock::now();
    Clock::time_point t;
    // A do-while, so each round calls fn at least once and n is never zero in the division below.
    do {
      fn();
      ++n;
      t = Clock::now();
    } while (t - t0 < round);
    rounds.push_back(std::chrono::duration<double, std::nano>(t - t0).count() / static_cast<double>(n));
  }
  // With five rounds this is the third fastest, so a single disturbed round does not move the
  // result.
  return median(rounds);
}

namespace {
std::string number(double v) {
  char b[64];
  // 1500 prints as "1500", 12.34 as "12.3", 0.5 as "0.50".
  if (v >= 1000) snprintf(b, sizeof b, "%.0f", v);
  else if (v >= 10) snprintf(b, sizeof b, "%.1f", v);
  else snprintf(b, sizeof b, "%.2f", v);
  return b;
}
}  // namespace

void print(const Row& r) {
  const double limit = r.bound * r.factor;
  // Rates must reach the limit, while times must stay strictly below it; for example, bound
  // 50000/s with factor 0.5 needs at least 25000/s.
  const bool ok = r.higherIsBetter ? r.figure >= limit : r.figure < limit;
  std::string bound = r.boundText;
  if (r.factor != 1) bound += " x " + number(r.factor);
  const std::string verdict = r.ratioOnly ? number(r.figure / r.bound) + " x the bound" : ok ? "ok" : "MISSED";
  printf("| %s | %s %s | %s %s (%s) | %s |\n", r.what.c_str(), number(r.figure).c_str(), r.unit.c_str(),
         number(limit).c_str(), r.unit.c_str(), bound.c_str(), verdict.c_str());
  // Flushed so each row appears at once even when stdout is a pipe.
  fflush(stdout);
}

Bridge::Bridge(const std::string& program, const std::map<std::string, std::string>& env,
               const std::string& logPath) {
  int inPipe[2], outPipe[2];
  // Every end is close-on-exec, so the child keeps only the copies dup2 gives it; a stray
  // inherited write end of its stdin pipe would keep its input from ever ending.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  // When the log cannot be opened, the child writes its errors to the benchmark's own stderr.
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    // Inherited BRIMSEL_ variables are dropped, so the only BRIMSEL_ variables the child sees are
    // the ones in env.
    if (std::strncmp(*e, "BRIMSEL_", 8) != 0) envText.emplace_back(*e);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into envText, which must outlive the posix_spawn call.
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (err >= 0) ::close(err);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

Bridge::~Bridge() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool Bridge::send(std::string_view line) {
  std::string l(line);
  l += '\n';
  size_t off = 0;
  while (off < l.size()) {
    const ssize_t n = ::write(in_, l.data() + off, l.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Bridge::readLine(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // Keeps each search starting after bytes already checked in earlier turns of the loop.
  size_t scanned = 0;  // bytes of buf_ known to hold no line feed
  for (;;) {
    const size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      // The line is returned without its line feed; bytes after it stay in buf_ for the next call.
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    scanned = buf_.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again; the time left is recomputed and the loop
    // ends once it reaches zero.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[1 << 16];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // End of output: any partial line left in buf_ is never returned.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::string eventName(std::string_view line) {
  const size_t k = line.find("\"ev\":\"");
  if (k == std::string_view::npos) return "";
  const size_t s = k + 6;
  const size_t e = line.find('"', s);
  // For {"ev":"qr",...} this returns "qr"; with no closing quote, e is npos and the rest of the
  // line is returned.
  return std::string(line.substr(s, e - s));
}

std::optional<std::string> Bridge::waitEvent(std::string_view ev, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each read gets only the time still left, so lines of other events, which are discarded,
    // cannot stretch the wait past limit.
    auto line = readLine(left);
    if (!line) return std::nullopt;
    if (eventName(*line) == ev) return line;
  }
}

long Bridge::rssKB() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // "VmRSS:   1234 kB" gives 1234, because atol skips the spaces and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Bridge::cpuSeconds() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so fields are counted from after the
  // last ')', with field 3 first.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  // utime and stime are fields 14 and 15, in clock ticks; 250 ticks at 100 ticks per second is 2.5
  // s. After stop, pid_ is -1 and the read fails, so callers must read this before stopping.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Bridge::stop() {
  if (pid_ <= 0) return;
  send(R"({"cmd":"quit"})");
  // Waits up to 200 × 50 ms = 10 s for the exit before killing.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Cleared so the destructor does not signal a reaped pid.
  pid_ = -1;
}

}  // namespace benchutil
