// Loopback ports for tests.
#pragma once

namespace vqx::testing {

// A TCP port on 127.0.0.1 that was free when chosen and that no other test
// program running meanwhile is given; the test should use it at once.
int freePort();

}  // namespace vqx::testing
