#include "tests/support/wait.h"

#include <thread>

namespace vqx::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace vqx::testing
