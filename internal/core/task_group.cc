#include "internal/core/task_group.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vqx::core {
namespace {

// A thread that finished its task waits this long for another before it
// exits: a daemon serving a stream of short requests then starts no thread
// per request.
constexpr auto kIdleLife = std::chrono::seconds(10);

}  // namespace

// Shared with every worker thread, so a worker that outlives the group never
// touches freed memory. Invariant: idle == waiting workers - queued tasks.
struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable allDone;
  std::condition_variable work;
  std::size_t count = 0;
  std::size_t idle = 0;
  std::deque<std::function<void()>> queue;
  bool closed = false;
};

void TaskGroup::worker(std::shared_ptr<State> state, std::function<void()> fn) {
  for (;;) {
    fn();
    fn = nullptr;  // captured resources go before the group learns we are done
    std::unique_lock lock(state->mu);
    if (--state->count == 0) state->allDone.notify_all();
    state->idle++;
    if (!state->work.wait_for(lock, kIdleLife, [&] { return !state->queue.empty() || state->closed; }) ||
        state->queue.empty()) {
      state->idle--;
      return;
    }
    fn = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  wait();
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->work.notify_all();
}

Status TaskGroup::start(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    state_->count++;
    if (state_->idle > 0) {
      state_->idle--;
      state_->queue.push_back(std::move(fn));
      state_->work.notify_one();
      return {};
    }
  }
  try {
    std::thread(worker, state_, std::move(fn)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(state_->mu);
    if (--state_->count == 0) state_->allDone.notify_all();
    return fail(std::string("start a task: ") + e.what(), e.code().value());
  }
  return {};
}

void TaskGroup::wait() {
  std::unique_lock lock(state_->mu);
  state_->allDone.wait(lock, [&] { return state_->count == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

}  // namespace vqx::core
