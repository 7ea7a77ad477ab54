// A process that can start no thread, for the places that must answer the
// system's refusal.
#pragma once

#include <functional>

namespace vqx::testing {

// Runs fn while this process can start no thread: its soft limit of
// processes is one, which its unprivileged account, running this process,
// already reaches. Fails the test without running fn when the limit cannot
// be set; the limit is restored however fn ends.
void withNoThreadToSpare(const std::function<void()>& fn);

}  // namespace vqx::testing
