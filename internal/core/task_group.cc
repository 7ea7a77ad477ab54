#include "internal/core/task_group.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/threads.h"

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
  // Every thread the group started and has not joined yet, and those of
  // them that have returned from worker (joined at the next start).
  std::vector<std::thread> threads;
  std::vector<std::thread::id> returned;

  // Takes the threads that have returned, to be joined outside the lock.
  std::vector<std::thread> takeReturned() {
    std::vector<std::thread> out;
    std::erase_if(threads, [&](std::thread& t) {
      if (std::find(returned.begin(), returned.end(), t.get_id()) == returned.end()) return false;
      out.push_back(std::move(t));
      return true;
    });
    returned.clear();
    return out;
  }
};

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    // A group ended from one of its own tasks cannot join that thread; it
    // returns on its own once the task does.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

}  // namespace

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
      state->returned.push_back(std::this_thread::get_id());
      return;
    }
    fn = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  wait();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    threads = std::move(state_->threads);
  }
  state_->work.notify_all();
  joinAll(threads);
}

Status TaskGroup::start(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(state_->mu);
    finished = state_->takeReturned();
    state_->count++;
    if (state_->idle > 0) {
      state_->idle--;
      state_->queue.push_back(std::move(fn));
      state_->work.notify_one();
      fn = nullptr;
    }
  }
  joinAll(finished);
  if (!fn) return {};
  // The thread is filed under the lock before it can return and be listed
  // as returned.
  std::unique_lock lock(state_->mu);
  auto& thread = state_->threads.emplace_back();
  if (auto started = startThread(thread, worker, state_, std::move(fn)); !started) {
    state_->threads.pop_back();
    if (--state_->count == 0) state_->allDone.notify_all();
    return started;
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
