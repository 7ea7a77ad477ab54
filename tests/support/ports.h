// Loopback ports for tests.
#pragma once

namespace vqx::testing {

// A TCP port on 127.0.0.1 that nothing listened on when the kernel chose it;
// the test should use it at once.
int freePort();

}  // namespace vqx::testing
