// The library's log: lines go to the logger table installed once by signal_init_logger.
#pragma once

#include <cstdint>
#include <string_view>

#include "brimsel_native.h"

namespace brimsel::native::logging {

bool enabled(uint32_t level) noexcept;
// Never fails and never throws; a line is dropped when no logger is installed or the level is off.
void write(uint32_t level, const char* file, uint32_t line, std::string_view message) noexcept;

}  // namespace brimsel::native::logging

#define BRIMSEL_NATIVE_LOG(level, message) \
  ::brimsel::native::logging::write((level), __FILE__, __LINE__, (message))
