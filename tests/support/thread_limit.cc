/*
 * Lowers the process's soft RLIMIT_NPROC to one around a callback; a local object's destructor
 * puts the saved limits back, even when the callback throws.
 */
#include "tests/support/thread_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace vqx::testing {

void withNoThreadToSpare(const std::function<void()>& fn) {
  if (::geteuid() == 0) {
    ADD_FAILURE() << "a process limit binds only an unprivileged account";
    return;
  }
  rlimit saved{};
  if (::getrlimit(RLIMIT_NPROC, &saved) != 0) {
    ADD_FAILURE() << "getrlimit: " << errno;
    return;
  }
  rlimit one = saved;
  // Only the soft limit changes, as an unprivileged process could not raise a lowered hard limit
  // again.
  one.rlim_cur = 1;
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) {
    ADD_FAILURE() << "setrlimit: " << errno;
    return;
  }
  struct Restore {
    const rlimit& saved;
    ~Restore() { EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0); }
  } restore{saved};
  fn();
}

}  // namespace vqx::testing
