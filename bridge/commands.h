// The commands that run as tasks of their own, one handler per command name.
//
// The input loop hands each task its own copy of the decoded record, already prepared: for
// "conversations" a "count" below 1 is 50, for "search" the "text" is trimmed of white space.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "bridge/cmd.h"

namespace brimsel::bridge {

struct Orvane;

using CommandHandler = void (*)(Orvane& o, const Cmd& cmd);

// The task commands by name.
const std::map<std::string, CommandHandler, std::less<>>& taskCommands();

}  // namespace brimsel::bridge
