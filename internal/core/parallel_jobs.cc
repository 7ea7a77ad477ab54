#include "internal/core/parallel_jobs.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/core/allocation.h"
#include "internal/core/threads.h"

namespace vqx::core {

Status runJobs(const Context& ctx, std::size_t count, unsigned threads, const Job& job) {
  if (count == 0) return {};
  auto [jobs, stop] = Context::withCancel(ctx);
  std::mutex mu;
  std::optional<Error> first;
  // Recorded before the others are stopped, so an error they return because
  // they were stopped always comes second.
  auto fail = [&](Error e) {
    {
      std::lock_guard g(mu);
      if (first) return;
      first = std::move(e);
    }
    stop();
  };
  std::atomic<std::size_t> next{0};
  auto work = [&](unsigned worker) {
    for (;;) {
      if (jobs.done()) {
        // Ended from outside rather than by a failure: ctx's error is the
        // outcome (fail ignores it when a failure came first).
        if (ctx.done()) fail(ctx.err());
        return;
      }
      std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      if (auto s = allocationGuarded([&] { return job(jobs, index, worker); }); !s) fail(std::move(s.error()));
    }
  };

  threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, count));
  {
    // No thread to spare: fewer workers, numbered in the order they start.
    std::atomic<unsigned> nextWorker{1};
    std::vector<std::jthread> helpers;
    try {
      helpers = startThreads(threads - 1, [&] { work(nextWorker.fetch_add(1)); });
    } catch (const std::bad_alloc&) {
    }
    work(0);
  }  // joins the helpers
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace vqx::core
