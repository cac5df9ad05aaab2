// spawn: the one way to start a detached task. Each task runs on a thread of its own, everything
// it throws is caught and logged at its top, and the live count tells how many still run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/log.h"

namespace brimsel {

// Starts fn on a new detached thread. `name` appears in the log when fn throws.
void spawn(std::string name, std::function<void()> fn, Logger log = Logger::processDefault());

// How many tasks started by spawn are still running.
size_t liveTasks();

// A group of tasks one can wait for (the loops of one connection, say).
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  void spawn(std::string name, std::function<void()> fn, Logger log = Logger::processDefault());
  // Blocks until every task of the group has returned and let go of what it captured.
  void wait();
  size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace brimsel
