// Loopback ports for tests.
#pragma once

namespace vqx::testing {

// A TCP port on 127.0.0.1 that was free when chosen and that no other test
// program running meanwhile is given; the test should use it at once.
int freePort();

// A socket listening on [::]:port for IPv6 only, as another server may hold
// a service's port on an address that also takes its connections while the
// engine binds 127.0.0.1 beside it; -1 when it cannot be made. The caller
// owns the descriptor: closing it ends the listener.
int listenIPv6Only(int port);

}  // namespace vqx::testing
