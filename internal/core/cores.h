// How many processors work may be spread over right now.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vqx::core {

// One processor's times from /proc/stat, in clock ticks.
struct CpuTimes {
  int cpu = 0;
  std::uint64_t idle = 0;   // idle and waiting for I/O
  std::uint64_t total = 0;  // every field
};

// The processors this process may run on (its affinity, not every processor
// of the machine) that are idle now; at least 1. Thread-safe.
// When the process may use every processor, the threads waiting to run now
// are taken as spread evenly over them, which costs one small read. When it
// may use only some, the load elsewhere says nothing about them, unless
// nothing else waits to run at all: their own times are compared over a
// short interval (15 ms), which starts at the previous sample's last reading
// when that is recent; one taken less than 15 ms ago answers again as it did.
unsigned idleCores();

// The same, measured from construction: what the interval needs is read
// then, and count() waits only for what remains of it, so work done in
// between hides the wait. Construction costs a few small reads. Not
// thread-safe; idleCores() is IdleCoreSample().count().
class IdleCoreSample {
 public:
  IdleCoreSample();
  // Whether count() answers without waiting.
  bool ready() const { return known_.has_value(); }
  // The answer, the same on every call.
  unsigned count();

 private:
  std::optional<unsigned> known_;
  unsigned allowed_ = 1;
  unsigned fallback_ = 1;  // when no time passed on the processors
  std::vector<int> cpus_;
  std::vector<CpuTimes> start_;
  std::int64_t startAt_ = 0;  // monotonic nanoseconds
};

// The per-processor lines ("cpuN ...") of /proc/stat text, in their order;
// lines that are not per-processor, or are malformed, are left out.
std::vector<CpuTimes> parseCpuTimes(std::string_view procStat);

// How many of the allowed processors were idle between two readings: the
// idle share of their summed times times their count; processors missing
// from either reading are left out. nullopt when no time passed on them.
std::optional<double> idleProcessors(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after,
                                     const std::vector<int>& allowed);

}  // namespace vqx::core
