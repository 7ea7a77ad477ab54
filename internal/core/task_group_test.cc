#include "internal/core/task_group.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>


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

// A task the system will not start a thread for is refused with the
// refusal's own words and counts nothing; the caller may then do the work
// itself, and the group starts threads again once it may.
TEST(TaskGroup, ATaskNoThreadCanBeStartedForIsRefusedAndNotCounted) {
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  TaskGroup group;
  std::atomic<int> ran{0};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &one), 0);
  auto refused = group.start([&] { ran++; });
  const auto counted = group.running();
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(refused.error().code, EAGAIN);
  EXPECT_EQ(counted, 0u);
  group.wait();
  EXPECT_EQ(ran, 0);
  ASSERT_TRUE(group.start([&] { ran++; }));
  group.wait();
  EXPECT_EQ(ran, 1);
}

// Counts the threads that ran a task of the test below once they end: a
// thread's own destructors run before it can be joined, so the count is
// complete the moment the group has joined them, with no wait.
struct CountsItsEnd {
  std::atomic<int>* ended = nullptr;
  ~CountsItsEnd() {
    if (ended) ++*ended;
  }
};
thread_local CountsItsEnd countsItsEnd;

// Idle threads wait for more work for seconds; the group's end must not
// leave them behind, or an object they use could be gone before they end.
TEST(TaskGroup, EndingTheGroupJoinsEveryThreadItStarted) {
  static std::atomic<int> ended{0};  // static: a thread left behind ends after this test
  ended = 0;
  std::vector<pid_t> tids(4);
  {
    TaskGroup group;
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    for (std::size_t i = 0; i < tids.size(); i++) {
      ASSERT_TRUE(group.start([&, i] {
        countsItsEnd.ended = &ended;
        tids[i] = ::gettid();
        started++;
        while (!release) std::this_thread::yield();
      }));
    }
    while (started < 4) std::this_thread::yield();
    EXPECT_EQ(std::set<pid_t>(tids.begin(), tids.end()).size(), tids.size()) << "each task runs on a thread of its own";
    release = true;
  }
  EXPECT_EQ(ended.load(), 4) << "threads of the group still running after its end";
}

}  // namespace
}  // namespace vqx::core
