#include "internal/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace vqx::core
