#include "internal/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/core/failf.h"

namespace vqx::core {
namespace {

TEST(Error, WrapAndJoin) {
  auto cause = pathError("open", "/x/y", ENOENT);
  EXPECT_EQ(cause.message, "open /x/y: no such file or directory");
  auto wrapped = wrap("read state", cause);
  EXPECT_EQ(wrapped.message, "read state: open /x/y: no such file or directory");
  EXPECT_TRUE(wrapped.is(ENOENT));
  auto both = join(Error{"stop failed"}, Error{"undo failed"});
  EXPECT_EQ(both.message, "stop failed\nundo failed");
}

TEST(Error, FailfFormats) {
  Status s = failf("port {} is already in use", 8080);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "port 8080 is already in use");
}

}  // namespace
}  // namespace vqx::core
