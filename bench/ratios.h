// The line a benchmark reports a goal with: min / median / max of its ratios
// against a reference measured in the same rounds, and both medians.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <vector>

namespace vqx::bench {

// The middle value (the upper one of an even count); 0 when there is none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Prints "WHAT: ratio min A median B max C (goal <= G); X s vs Y s (medians)",
// each ratio ours[i] / reference[i] of the same round i; a reference that
// sets a floor rather than a goal prints no goal.
inline void printRatios(const char* what, const std::vector<double>& ours, const std::vector<double>& reference,
                        std::optional<double> goal) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i) ratio.push_back(ours[i] / reference[i]);
  if (ratio.empty()) {
    std::printf("%s: no rounds\n", what);
  } else {
    std::sort(ratio.begin(), ratio.end());
    std::printf("%s: ratio min %.2f median %.2f max %.2f", what, ratio.front(), ratio[ratio.size() / 2], ratio.back());
    if (goal) std::printf(" (goal <= %.2f)", *goal);
    std::printf("; %.3f s vs %.3f s (medians)\n", median(ours), median(reference));
  }
  std::fflush(stdout);
}

}  // namespace vqx::bench
