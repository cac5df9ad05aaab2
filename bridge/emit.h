// The event writer: one JSON object per line on standard output, for the host application.
//
// Every event is encoded whole, then written under the process-wide output lock in one go, so
// lines of concurrent events never mix. The output lock is the innermost lock of the bridge.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/json.h"

namespace brimsel::bridge {

// Writes {"ev": ev, ...fields} as one line (keys in ascending byte order). Write errors are
// ignored.
void emit(std::string_view ev, Fields fields = {});
// "error" with "where" and "text" = the error's message.
void emitErr(std::string_view where, const Error& err);

// The text of one event line, without its line feed.
std::string eventLine(std::string_view ev, Fields fields);

// Where event lines go: the given descriptor (standard output until set).
void setEventFd(int fd);
// Every later line goes to fn instead of the descriptor (for tests); an empty fn restores it.
void setEventCapture(std::function<void(std::string_view line)> fn);
// Takes the output lock for good: a line being written is finished, later events are dropped.
// Called just before the process exits so that the host never sees half a line. A line whose
// write is held up longer than kSceauMax (the host no longer reads) is not waited for.
inline constexpr std::chrono::seconds kSceauMax{5};
void sealEvents();

}  // namespace brimsel::bridge
