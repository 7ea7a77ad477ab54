#include "internal/core/parallel_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "internal/core/allocation.h"
#include "tests/support/wait.h"

namespace vqx::core {
namespace {

using testing::waitUntil;

TEST(RunJobs, RunsEveryJobOnceOnWorkersOfItsOwnAtOnce) {
  constexpr std::size_t kJobs = 40;
  std::vector<std::atomic<int>> calls(kJobs);
  std::mutex mu;
  std::set<unsigned> busy;  // workers inside a job now
  bool shared = false, outOfRange = false;
  std::atomic<int> started{0};
  auto s = runJobs(Context::background(), kJobs, 4, [&](const Context&, std::size_t i, unsigned worker) -> Status {
    {
      std::lock_guard g(mu);
      outOfRange |= worker >= 4;
      shared |= !busy.insert(worker).second;
    }
    calls[i]++;
    // The first two jobs each wait for the other: they only both return when
    // they run at the same time.
    if (i < 2) {
      started++;
      if (!waitUntil([&] { return started.load() >= 2; })) return fail("jobs 0 and 1 never ran at once");
    }
    std::lock_guard g(mu);
    busy.erase(worker);
    return {};
  });
  EXPECT_TRUE(s) << s.error().message;
  for (std::size_t i = 0; i < kJobs; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  EXPECT_FALSE(shared);
  EXPECT_FALSE(outOfRange);
  // More threads than jobs, and none at all, still run each job once.
  std::atomic<int> few{0};
  EXPECT_TRUE(runJobs(Context::background(), 3, 16, [&](const Context&, std::size_t, unsigned w) -> Status {
    return w < 3 ? (few++, Status{}) : fail("worker beyond the jobs");
  }));
  EXPECT_EQ(few.load(), 3);
  EXPECT_TRUE(runJobs(Context::background(), 0, 4, [](const Context&, std::size_t, unsigned) -> Status {
    return fail("no job to run");
  }));
}

TEST(RunJobs, TheFirstFailureWinsAndStopsTheOthers) {
  // Two workers: one fails job 0 once job 1 runs; job 1 runs until its
  // context ends and then fails too, which must not be what is reported;
  // no later job starts.
  std::atomic<bool> oneRunning{false};
  std::atomic<int> later{0};
  auto s = runJobs(Context::background(), 10, 2, [&](const Context& ctx, std::size_t i, unsigned) -> Status {
    if (i == 0) {
      if (!waitUntil([&] { return oneRunning.load(); })) return fail("job 1 never started");
      return fail("job 0 failed");
    }
    if (i == 1) {
      oneRunning = true;
      if (!waitUntil([&] { return ctx.done(); })) return fail("job 1 was never stopped");
      return std::unexpected(ctx.err());
    }
    later++;
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "job 0 failed");
  EXPECT_EQ(later.load(), 0);

  // On one thread the jobs after a failure never start.
  std::vector<std::size_t> ran;
  auto serial = runJobs(Context::background(), 6, 1, [&](const Context&, std::size_t i, unsigned) -> Status {
    ran.push_back(i);
    if (i == 2) return fail("job 2 failed", 5);
    return {};
  });
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().message, "job 2 failed");
  EXPECT_EQ(serial.error().code, 5);
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));

  auto memory = runJobs(Context::background(), 4, 2, [](const Context&, std::size_t i, unsigned) -> Status {
    if (i == 3) throw std::bad_alloc();
    return {};
  });
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().message, outOfMemory().message);
}

TEST(RunJobs, AnEndedContextStartsNoMoreJobs) {
  auto [ended, cancelEnded] = Context::withCancel(Context::background());
  cancelEnded();
  std::atomic<int> calls{0};
  auto none = runJobs(ended, 5, 3, [&](const Context&, std::size_t, unsigned) -> Status {
    calls++;
    return {};
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, ended.err().message);
  EXPECT_EQ(calls.load(), 0);

  // Ended by the caller while job 1 runs: the job sees it, its error is the
  // context's, and no job after it starts.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::vector<std::size_t> ran;
  auto stopped = runJobs(ctx, 5, 1, [&, cancel = cancel](const Context& job, std::size_t i, unsigned) -> Status {
    ran.push_back(i);
    if (i == 1) cancel();
    return job.done() ? std::unexpected(job.err()) : Status{};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, ctx.err().message);
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace vqx::core
