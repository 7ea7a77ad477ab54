#include "internal/core/memory.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vqx::core {
namespace {

long minorFaults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

bool hugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(in, modes);
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

// Whether the kernel may back the mapping that holds address with huge
// pages, as /proc/self/smaps says: 1 or 0, -1 when it does not say.
int hugePageEligible(const void* address) {
  std::ifstream in("/proc/self/smaps");
  auto at = reinterpret_cast<unsigned long>(address);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    unsigned long start = 0, stop = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &stop) == 2) {
      inside = start <= at && at < stop;
    } else if (inside && line.starts_with("THPeligible:")) {
      return std::atoi(line.c_str() + 12);
    }
  }
  return -1;
}

// Faults taken to fill a fresh block of the given size.
long faultsToFill(char*& block, std::size_t size) {
  long before = minorFaults();
  block = static_cast<char*>(std::malloc(size));
  if (block) std::memset(block, 1, size);
  return minorFaults() - before;
}

// Run in a fresh process of its own (the threadsafe death-test style runs
// the test program again), since the setup is for a whole process's heap:
// eight megabytes are filled, freed and filled again.
[[noreturn]] void fillTwice(bool hugePages) {
  constexpr std::size_t kSize = 8 << 20;
  useHugePageHeap();
  // A few kilobytes first, as a short command takes.
  char* small = nullptr;
  faultsToFill(small, 16 << 10);
  int smallEligible = small ? hugePageEligible(small) : -1;
  char* block = nullptr;
  long first = faultsToFill(block, kSize);
  std::free(block);
  long again = faultsToFill(block, kSize);
  int eligible = block ? hugePageEligible(block + kSize / 2) : -1;
  std::fprintf(stderr, "faults to fill 8 MiB: %ld, again: %ld; huge pages eligible: %d (for 16 KiB: %d)\n", first,
               again, eligible, smallEligible);
  // Freed, the block stays on the heap for the next one of its size; where
  // the kernel offers huge pages, the heap is asked for them (whether it
  // gets them depends on the kernel finding free 2 MiB runs), but not for
  // the first few kilobytes, whose huge page would cost more to clear than
  // their small ones to fault in.
  bool ok = block && again < 16 && smallEligible == 0 && (!hugePages || eligible == 1);
  std::_Exit(ok ? 0 : 1);
}

TEST(HugePageHeap, LargeBlocksAreAskedForInHugePagesAndReusedOnceFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an instrumented build's allocator keeps its own mappings";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool hugePages = hugePagesOffered();
  EXPECT_EXIT(fillTwice(hugePages), ::testing::ExitedWithCode(0), "huge pages eligible");
}

}  // namespace
}  // namespace vqx::core
