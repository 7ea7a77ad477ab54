/*
 * Stretches test time limits by one factor read from the environment, and polls for conditions
 * within them.
 */
#include "tests/support/wait.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace vqx::testing {

double slowdown() {
  static const double factor = [] {
    const char* text = std::getenv("VQX_TEST_SLOWDOWN");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // Trailing text, as in "2x", or a value below 1, as in "0.5", gives 1.
    if (*end != '\0' || !std::isfinite(value) || value < 1.0) return 1.0;
    return value;
  }();
  return factor;
}

std::chrono::milliseconds allowFor(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::ceil(base.count() * slowdown())));
}

std::string slowdownVariable() { return "VQX_TEST_SLOWDOWN=" + std::to_string(slowdown()); }

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + allowFor(limit); std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return condition();
}

}  // namespace vqx::testing
