// Threads the system may refuse to start: a process or an account at its
// limit of threads makes std::thread throw. Here the refusal is a value, for
// the caller to fail with or to do the work on its own thread instead.
#pragma once

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/allocation.h"
#include "internal/core/error.h"

namespace vqx::core {

// Starts fn(args...) on a new thread held by thread (a std::thread or a
// std::jthread that holds none). When the system will not start one, thread
// still holds none and threadStartError is returned.
template <class Thread, class F, class... Args>
Status startThread(Thread& thread, F&& fn, Args&&... args) {
  try {
    thread = Thread(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return std::unexpected(threadStartError(e));
  }
  return {};
}

// Up to n threads each running fn, as many as the system will start; none
// when it starts none, and the caller then does the work itself. They are
// joined when the vector is destroyed or cleared.
template <class F>
std::vector<std::jthread> startThreads(unsigned n, const F& fn) {
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    std::jthread t;
    if (!startThread(t, fn)) break;
    threads.push_back(std::move(t));
  }
  return threads;
}

}  // namespace vqx::core
