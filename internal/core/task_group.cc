#include "internal/core/task_group.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vqx::core {

// Shared with every task's thread, so a task that finishes after the group
// was destroyed never touches freed memory.
struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { wait(); }

Status TaskGroup::start(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    state_->count++;
  }
  try {
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // captured resources go before the group learns we are done
      std::lock_guard lock(state->mu);
      if (--state->count == 0) state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(state_->mu);
    if (--state_->count == 0) state_->cv.notify_all();
    return fail(std::string("start a task: ") + e.what(), e.code().value());
  }
  return {};
}

void TaskGroup::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->count == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

}  // namespace vqx::core
