/*
 * Checks that messages are composed exactly, and that errno and kind stay testable through layers
 * of added context.
 */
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
  // Neither error carries an errno here; only the line feed between the texts is at stake.
  auto both = join(Error{"stop failed"}, Error{"undo failed"});
  EXPECT_EQ(both.message, "stop failed\nundo failed");
}

TEST(Error, KindSurvivesWrappingAndIsNeverTakenFromText) {
  // Two constants with equal names but different addresses: a comparison by name would pass the
  // first check below and fail the second.
  static constexpr ErrorKind busy{"busy"};
  static constexpr ErrorKind other{"busy"};
  Error cause{"the previous process is finishing", 0, &busy};
  auto wrapped = wrap("recover", wrap("start", cause));
  EXPECT_TRUE(wrapped.is(busy));
  EXPECT_FALSE(wrapped.is(other)) << "kinds are told apart by identity, not by name";
  // The kind comes from join's first argument, so the order matters here.
  EXPECT_TRUE(join(wrapped, Error{"undo failed"}).is(busy));
  EXPECT_FALSE(Error{cause.message}.is(busy)) << "the same text without the kind is not recognised";
}

TEST(Error, FailfFormats) {
  Status s = failf("port {} is already in use", 8080);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "port 8080 is already in use");
}

}  // namespace
}  // namespace vqx::core
