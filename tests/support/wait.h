// The one way a test waits for a state: it polls for it, bounded by a limit
// that allows for a busy machine, instead of sleeping for a fixed span.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vqx::testing {

// How much slower than an idle machine this run is: VQX_TEST_SLOWDOWN (which
// scripts/test measures and CTest's limits use too), at least 1; 1 when unset
// or not a number.
double slowdown();

// A test-side limit: its base, the time it allows on an idle machine, times
// the run's slowdown.
std::chrono::milliseconds allowFor(std::chrono::milliseconds base);

// "VQX_TEST_SLOWDOWN=" and this run's factor: for the environment of a test
// program started with a clean one, so that its limits grow alike.
std::string slowdownVariable();

// Polls the condition every 10 ms until it holds or the limit (a base, as
// allowFor takes) passes; its last answer.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace vqx::testing
