#include "internal/core/cores.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vqx::core {
namespace {

// Four processors as /proc/stat lists them, with the lines around them.
constexpr std::string_view kStat =
    "cpu  400 0 100 800 20 0 4 0 0 0\n"
    "cpu0 100 0 25 200 5 0 1 0 0 0\n"
    "cpu1 100 0 25 200 5 0 1 0 0 0\n"
    "cpu2 100 0 25 200 5 0 1 0 0 0\n"
    "cpu3 100 0 25 200 5 0 1 0 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 99\n"
    "procs_running 3\n";

TEST(CpuTimes, ParsesThePerProcessorLines) {
  struct Case {
    const char* what;
    std::string_view text;
    std::vector<int> cpus;
    std::uint64_t idle0, total0;  // of the first line kept
  };
  const Case cases[] = {
      {"every processor, not the total", kStat, {0, 1, 2, 3}, 205, 331},
      {"offline processors are missing", "cpu  1 1 1 1\ncpu0 1 2 3 4 5 6 7 8 9 10\ncpu5 1 1 1 1\n", {0, 5}, 9, 36},
      {"an old kernel's four fields", "cpu7 10 0 5 30\n", {7}, 30, 45},
      {"no final line feed", "cpu12 1 0 1 7 1 0 0 0 0 0", {12}, 8, 10},
      {"malformed lines are left out", "cpu0 1 x 1 1\ncpuA 1 1 1 1\ncpu1 1 1\ncpu2 1 1 1 1\ncpu3-1 1 1 1\n", {2}, 1, 4},
      {"nothing", "", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto times = parseCpuTimes(c.text);
    std::vector<int> cpus;
    for (const auto& t : times) cpus.push_back(t.cpu);
    EXPECT_EQ(cpus, c.cpus) << c.what;
    if (!times.empty()) {
      EXPECT_EQ(times[0].idle, c.idle0) << c.what;
      EXPECT_EQ(times[0].total, c.total0) << c.what;
    }
  }
}

// Ticks added to each processor's busy and idle times over an interval.
std::vector<CpuTimes> after(const std::vector<CpuTimes>& before, const std::vector<std::pair<int, int>>& ticks) {
  auto out = before;
  for (std::size_t i = 0; i < out.size() && i < ticks.size(); ++i) {
    out[i].idle += static_cast<std::uint64_t>(ticks[i].second);
    out[i].total += static_cast<std::uint64_t>(ticks[i].first + ticks[i].second);
  }
  return out;
}

TEST(CpuTimes, IdleProcessorsCountsOnlyTheAllowedOnes) {
  const auto before = parseCpuTimes(kStat);
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> ticks;  // (busy, idle) per processor
    std::vector<int> allowed;
    double idle;
  };
  const Case cases[] = {
      {"allowed idle, the others busy", {{0, 2}, {0, 2}, {2, 0}, {2, 0}}, {0, 1}, 2.0},
      {"allowed busy, the others idle", {{0, 2}, {0, 2}, {2, 0}, {2, 0}}, {2, 3}, 0.0},
      {"half busy", {{1, 1}, {2, 0}, {0, 2}, {1, 1}}, {0, 1, 2, 3}, 2.0},
      {"a processor gone offline is left out", {{0, 2}, {0, 2}, {0, 2}, {0, 2}}, {1, 9}, 1.0},
  };
  for (const auto& c : cases) {
    auto idle = idleProcessors(before, after(before, c.ticks), c.allowed);
    ASSERT_TRUE(idle) << c.what;
    EXPECT_DOUBLE_EQ(*idle, c.idle) << c.what;
  }
  // No tick passed on the allowed processors: nothing can be said.
  EXPECT_FALSE(idleProcessors(before, before, {0, 1}));
  EXPECT_FALSE(idleProcessors(before, after(before, {{0, 0}, {0, 0}, {3, 0}}), {0, 1}));
}

// Busy loops on every processor this process may use: few of them are idle,
// however idle the rest of the machine is.
TEST(IdleCores, BusyAllowedProcessorsAreNotIdle) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  // Half of them, each with a loop of its own pinned to it.
  cpu_set_t half;
  CPU_ZERO(&half);
  for (std::size_t i = 0; i < cpus.size() / 2; ++i) CPU_SET(cpus[i], &half);
  std::atomic<bool> stop{false};
  std::atomic<int> spinning{0};
  std::vector<std::thread> loops;
  for (std::size_t i = 0; i < cpus.size() / 2; ++i) {
    loops.emplace_back([&, cpu = cpus[i]] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      spinning.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  while (spinning.load() < static_cast<int>(loops.size())) std::this_thread::yield();
  ASSERT_EQ(::sched_setaffinity(0, sizeof half, &half), 0);
  unsigned idle = idleCores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  stop.store(true);
  for (auto& t : loops) t.join();
  EXPECT_EQ(idle, 1u) << "of " << cpus.size() / 2 << " busy processors";
}

}  // namespace
}  // namespace vqx::core
