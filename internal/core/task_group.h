// A group of tasks, each on a thread of its own, that can be waited for
// until every one has returned. A thread whose task returned is kept for a
// few seconds and runs the group's next task, so a stream of short tasks does
// not pay for a new thread each. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "internal/core/error.h"

namespace vqx::core {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();  // waits for the tasks still running, then joins every thread
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Counts the task before its thread starts, and uncounts it when fn
  // returns. fn must not throw. Fails, with nothing counted or run, when the
  // system cannot make another thread.
  Status start(std::function<void()> fn);
  // Blocks until no task is running.
  void wait();
  // Tasks running at this moment.
  std::size_t running() const;

 private:
  struct State;
  static void worker(std::shared_ptr<State> state, std::function<void()> fn);
  std::shared_ptr<State> state_;
};

}  // namespace vqx::core
