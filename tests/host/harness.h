// Drives the real brimsel-signal program through its standard input and output, the way the
// host application does: command lines in, event lines out, with time limits on every wait. The
// limits are generous (the machine may be loaded): a wait returns as soon as what it waits for comes.
//
//     TempDir tmp;
//     BridgeProcess bridge(tmp.path("data"));
//     auto hello = bridge.readEvent();              // {"ev":"hello",...}
//     bridge.send(R"({"cmd":"conversations"})");
//     auto list = bridge.waitEvent("conversations");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimsel::testing {

using namespace std::chrono_literals;

// A temporary directory removed (with everything in it) at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name (not created).
  std::string path(std::string_view name) const;

 private:
  std::string path_;
};

// The brimsel-signal program this build made.
std::string bridgeProgram();

class BridgeProcess {
 public:
  // Starts the program with BRIMSEL_DATA = dataDir and the extra environment (other BRIMSEL_
  // variables of the test's own environment are not passed on). Its standard error goes to
  // logPath (default: a file beside dataDir).
  explicit BridgeProcess(const std::string& dataDir,
                         const std::map<std::string, std::string>& env = {},
                         std::string logPath = "", std::string program = "");
  ~BridgeProcess();  // kills the program when it still runs
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Writes line and a line feed; false when the program no longer reads.
  bool send(std::string_view line);
  // Writes bytes as they are.
  bool sendRaw(std::string_view bytes);
  // Closes the program's standard input (end of input).
  void closeInput();

  // The next output line without its line feed, or none when the time ran out or the output
  // ended.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 60s);
  // The next line parsed as JSON (a line that is not JSON fails the test and gives none).
  std::optional<nlohmann::json> readEvent(std::chrono::milliseconds limit = 60s);
  // Reads events until one named ev comes; the others read on the way are kept in skipped().
  std::optional<nlohmann::json> waitEvent(std::string_view ev,
                                          std::chrono::milliseconds limit = 60s);
  const std::vector<nlohmann::json>& skipped() const { return skipped_; }
  // True when the output has ended (end of file) within the time limit, with no more line.
  bool outputEnds(std::chrono::milliseconds limit = 60s);

  // The exit status once the program ended, none when it still runs after the limit (then it
  // is left running). -1 when it died of a signal.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 60s);
  bool running();
  pid_t pid() const { return pid_; }

  // What the program wrote to standard error so far.
  std::string log() const;

 private:
  bool fill(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string logPath_;
  std::string pending_;
  bool eof_ = false;
  std::optional<int> status_;
  std::vector<nlohmann::json> skipped_;
};

}  // namespace brimsel::testing
