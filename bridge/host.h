// The bridge program: start-up, the command loop on standard input, and the orderly stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimsel::bridge {

struct Orvane;

// How long the stop at "quit" or at the end of input may take before the process ends anyway.
inline constexpr std::chrono::seconds kArretMax{10};

// The longest input line plus its line feed: one buffer of 1 MiB.
inline constexpr size_t kMaxLine = 1 << 20;

// Splits a descriptor's bytes into lines with one fixed buffer: a line of up to max-1 bytes
// before its line feed is read (a carriage return before the line feed is dropped); a longer
// one ends the input like its end does. A last line without line feed counts.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max = kMaxLine);
  // The next line (valid until the next call), or false at the end: end of input, a read
  // error or an over-long line.
  bool next(std::string_view& line);
  bool tooLong() const { return tooLong_; }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool tooLong_ = false;
};

enum class LineResult { Continue, Quit };

// Handles one input line: decodes it, answers inline commands and errors, and starts a task for
// the others.
LineResult handleLine(const std::shared_ptr<Orvane>& o, std::string_view line);

// Loads the Signal service settings (BRIMSEL_SIGNAL_* variables) once, for every later
// connection; an unusable value is an error naming its variable.
Error loadServiceSettings();

// The whole program; never returns (the process exits with status 0, or 1 when the service
// settings are unusable).
[[noreturn]] void runBridge();

}  // namespace brimsel::bridge
