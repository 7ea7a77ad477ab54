// The one way a test waits for a state: it polls for it, bounded by a limit
// that allows for a busy machine, instead of sleeping for a fixed span.
#pragma once

#include <chrono>
#include <functional>

namespace vqx::testing {

// Polls the condition every 10 ms until it holds or the limit passes; its
// last answer.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace vqx::testing
