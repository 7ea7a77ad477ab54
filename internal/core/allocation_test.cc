/*
 * Runs allocationGuarded with functions that throw, succeed or return an error themselves, and
 * checks that exceptions turn into error values while ordinary results pass through unchanged.
 */
#include "internal/core/allocation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace vqx::core {
namespace {

TEST(AllocationGuarded, FailuresBecomeErrorValues) {
  auto exhausted = allocationGuarded([]() -> Result<std::string> { throw std::bad_alloc(); });
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "out of memory");
  EXPECT_EQ(exhausted.error().code, ENOMEM);

  auto noThread = allocationGuarded([]() -> Status {
    // Thrown by hand in place of a real refused thread; its code, EAGAIN, must survive in the
    // error beside the prefixed message.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(noThread);
  EXPECT_TRUE(noThread.error().message.starts_with("cannot start a thread: ")) << noThread.error().message;
  EXPECT_EQ(noThread.error().code, EAGAIN);

  auto fine = allocationGuarded([] { return Result<int>(7); });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 7);
  auto failed = allocationGuarded([] { return Status(fail("no")); });
  EXPECT_EQ(failed.error().message, "no");
}

}  // namespace
}  // namespace vqx::core
