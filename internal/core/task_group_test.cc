#include "internal/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/wait.h"

namespace vqx::core {
namespace {

TEST(TaskGroup, WaitReturnsOnlyAfterEveryTask) {
  TaskGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(group.start([&finished, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 10));
      finished++;
    }));
  }
  group.wait();
  EXPECT_EQ(finished.load(), 20);
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, CountsTasksWhileTheyRun) {
  TaskGroup group;
  std::atomic<bool> release{false};
  ASSERT_TRUE(group.start([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_EQ(group.running(), 1u);
  release = true;
  group.wait();
  EXPECT_EQ(group.running(), 0u);
  group.wait();  // an empty group returns at once
}

TEST(TaskGroup, ReusesFinishedThreads) {
  TaskGroup group;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(group.start([&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }));
    group.wait();
  }
  // One after another, the tasks found the previous thread idle.
  EXPECT_LT(threads.size(), 5u);
}

TEST(TaskGroup, ManyConcurrentTasksAllRun) {
  TaskGroup group;
  std::atomic<int> inside{0}, most{0}, finished{0};
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 40; i++) {
      ASSERT_TRUE(group.start([&] {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inside--;
        finished++;
      }));
    }
  }
  group.wait();
  EXPECT_EQ(finished.load(), 120);
  EXPECT_GT(most.load(), 1) << "tasks must run side by side, not queued behind each other";
}

}  // namespace
}  // namespace vqx::core

namespace vqx::core {
namespace {

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Idle threads wait for more work for seconds; the group's end must not
// leave them behind, or an object they use could be gone before they end.
TEST(TaskGroup, EndingTheGroupJoinsEveryThreadItStarted) {
  const auto before = threadsOfThisProcess();
  {
    TaskGroup group;
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(group.start([&] {
        started++;
        while (!release) std::this_thread::yield();
      }));
    }
    while (started < 4) std::this_thread::yield();
    EXPECT_EQ(threadsOfThisProcess(), before + 4);
    release = true;
  }
  // A joined thread can stay listed for a moment while the kernel finishes
  // its exit; an idle worker left behind would stay for its whole idle life
  // (10 s), well past this wait.
  EXPECT_TRUE(testing::waitUntil([&] { return threadsOfThisProcess() == before; }, std::chrono::seconds(5)))
      << threadsOfThisProcess() << " threads, " << before << " before the group";
}

}  // namespace
}  // namespace vqx::core
