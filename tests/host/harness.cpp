/*
 * Starts the brimsel-signal program as a child and talks to it over two pipes, one feeding its
 * standard input and one carrying its standard output, while its standard error is appended to a
 * log file. Output is read in chunks into pending_, and the line, event and end-of-output readers
 * all cut whole lines from that one buffer, so bytes read past a line wait there for the next
 * call. Each wait becomes an absolute deadline on the steady clock. The exit status is cached in
 * status_ once the child is reaped, and the destructor relies on it to decide whether to wait and
 * kill.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brimsel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "brimsel-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed and kept
  // as the path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; such a
  // failure is simply ignored.
  fs::remove_all(path_, ec);
}

std::string TempDir::path(std::string_view name) const { return (fs::path(path_) / name).string(); }

std::string bridgeProgram() {
#ifdef BRIMSEL_SIGNAL_BIN
  return BRIMSEL_SIGNAL_BIN;
#else
  return "build/bin/brimsel-signal";
#endif
}

BridgeProcess::BridgeProcess(const std::string& dataDir,
                             const std::map<std::string, std::string>& env, std::string logPath,
                             std::string program) {
  // A program that stopped reading must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  if (program.empty()) program = bridgeProgram();
  // For dataDir "/tmp/x/data" the log is "/tmp/x/brimsel-signal.log", beside the data directory
  // rather than inside it.
  if (logPath.empty()) logPath = (fs::path(dataDir).parent_path() / "brimsel-signal.log").string();
  logPath_ = logPath;

  std::vector<std::string> envs;
  // Every BRIMSEL_ variable of the test's own environment is dropped, so the child sees only
  // BRIMSEL_DATA and the extra entries; an extra entry named BRIMSEL_DATA would appear twice.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "BRIMSEL_", 8) != 0) envs.emplace_back(*e);
  }
  envs.push_back("BRIMSEL_DATA=" + dataDir);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of envs, so envs must not change or be destroyed before execve;
  // both live until the constructor returns.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  int inPipe[2], outPipe[2];
  // O_CLOEXEC keeps the child from inheriting the unused pipe ends (dup2 clears the flag on 0, 1
  // and 2 only); a child holding the write end of its own input would never see end of input after
  // closeInput.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child: if execve fails, _exit(127) ends it, which waitExit then reports as status 127.
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    if (logFd >= 0) ::dup2(logFd, 2);
    char* argv[] = {program.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (logFd >= 0) ::close(logFd);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

BridgeProcess::~BridgeProcess() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // A child not yet reaped gets up to 2 s to exit now that its input is closed; after that it is
  // killed and reaped so no zombie remains.
  if (pid_ > 0 && !status_) {
    if (!waitExit(2s)) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
}

bool BridgeProcess::sendRaw(std::string_view bytes) {
  if (in_ < 0) return false;
  while (!bytes.empty()) {
    // write may take only part of the buffer, so the loop drops what was written and retries;
    // EINTR is retried, any other error (such as EPIPE, since SIGPIPE is ignored) gives false.
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool BridgeProcess::send(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  return sendRaw(s);
}

void BridgeProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Waits until out_ is readable or until passes, then appends one read of up to 64 KiB to pending_
// and returns true. A read of 0 bytes or a read error sets eof_ so later calls stop waiting; a
// timeout returns false without setting it.
bool BridgeProcess::fill(std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> BridgeProcess::readLine(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A line already buffered is returned before any wait, so even a zero limit yields lines read
    // earlier.
    if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (eof_ || !fill(until)) return std::nullopt;
  }
}

std::optional<nlohmann::json> BridgeProcess::readEvent(std::chrono::milliseconds limit) {
  auto line = readLine(limit);
  if (!line) return std::nullopt;
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "output line is not JSON: " << *line;
    return std::nullopt;
  }
  return j;
}

std::optional<nlohmann::json> BridgeProcess::waitEvent(std::string_view ev,
                                                       std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = readEvent(left);
    if (!e) return std::nullopt;
    // A line that is not JSON ends the wait with none (readEvent has already failed the test);
    // valid events that are not the one wanted are kept in skipped_.
    if (e->is_object() && e->value("ev", "") == ev) return e;
    skipped_.push_back(std::move(*e));
  }
}

bool BridgeProcess::outputEnds(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    // A whole line still buffered means the output has not ended; bytes left without a line feed
    // at end of file also make the result false.
    if (pending_.find('\n') != std::string::npos) return false;
    if (!fill(until) && !eof_) return false;
  }
  return pending_.empty();
}

std::optional<int> BridgeProcess::waitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The status is cached so later calls and the destructor never waitpid an already reaped
      // pid; a child that did not exit normally gives -1.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    ::usleep(5000);
  }
}

// A zero-limit waitExit: besides answering, it reaps and caches the status of a program that has
// just ended.
bool BridgeProcess::running() { return !waitExit(0ms); }

std::string BridgeProcess::log() const {
  std::ifstream f(logPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace brimsel::testing
