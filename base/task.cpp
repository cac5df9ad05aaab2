/*
 * Runs each task on a detached thread of its own, catches and logs anything it throws, and keeps a
 * process-wide atomic count of running tasks. TaskGroup adds a mutex-guarded counter of its own,
 * raised before the thread starts and lowered by a guard object inside the thread, which then
 * wakes every waiter, so wait() returns once the count is back to zero. Each task holds the
 * group's State by shared pointer, so the counter stays alive even if the group is destroyed
 * first.
 */
#include "base/task.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace brimsel {

namespace {
std::atomic<size_t> gLive{0};

void runGuarded(const std::string& name, const std::function<void()>& fn, const Logger& log) {
  try {
    fn();
  } catch (const std::exception& e) {
    log.error().kv("task", name).kv("error", std::string_view(e.what())).msg("task failed");
  } catch (...) {
    log.error().kv("task", name).msg("task failed");
  }
}
}  // namespace

void spawn(std::string name, std::function<void()> fn, Logger log) {
  // The count is raised before the thread exists, so a task that finishes at once can never drive
  // it below zero; if creating the thread throws, the catch below takes it back and rethrows.
  gLive.fetch_add(1);
  try {
    std::thread([name = std::move(name), fn = std::move(fn), log = std::move(log)] {
      runGuarded(name, fn, log);
      gLive.fetch_sub(1);
    }).detach();
  } catch (...) {
    gLive.fetch_sub(1);
    throw;
  }
}

size_t liveTasks() { return gLive.load(); }

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(std::string name, std::function<void()> fn, Logger log) {
  {
    std::lock_guard lock(st_->mu);
    ++st_->running;
  }
  brimsel::spawn(std::move(name), [st = st_, fn = std::move(fn)]() mutable {
    // Done is declared before task, so it is destroyed after it: the captures are gone before the
    // count drops, and a throw out of task still lowers the count.
    struct Done {
      std::shared_ptr<State> st;
      ~Done() {
        std::lock_guard lock(st->mu);
        --st->running;
        st->cv.notify_all();
      }
    } done{st};
    // What the task holds goes with it, before the group counts it as ended: after wait(),
    // nothing of the task is left to run, not even the destructors of its captures.
    auto task = std::move(fn);
    task();
  }, std::move(log));
}

void TaskGroup::wait() {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->running == 0; });
}

size_t TaskGroup::running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

}  // namespace brimsel
