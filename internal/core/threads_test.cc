#include "internal/core/threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace vqx::core {
namespace {

TEST(StartThread, RunsTheWorkOrReturnsTheRefusal) {
  std::atomic<int> ran{0};
  auto add = [&ran](int n) { ran += n; };
  std::thread plain;
  ASSERT_TRUE(startThread(plain, add, 1));
  ASSERT_TRUE(plain.joinable());
  plain.join();
  EXPECT_EQ(ran, 1);
  {
    auto pool = startThreads(3, [&] { add(10); });
    EXPECT_EQ(pool.size(), 3u);
  }
  EXPECT_EQ(ran, 31);

  // An unprivileged account's limit of one process leaves no thread to
  // start; nothing runs and no thread is held.
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &one), 0);
  std::jthread refused;
  auto status = startThread(refused, add, 100);
  auto none = startThreads(3, [&] { add(1000); });
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message.starts_with("cannot start a thread: ")) << status.error().message;
  EXPECT_EQ(status.error().code, EAGAIN);
  EXPECT_FALSE(refused.joinable());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ran, 31);
}

}  // namespace
}  // namespace vqx::core
