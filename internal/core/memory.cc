#include "internal/core/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" char end;  // the end of the program's own data; the heap begins beyond it

namespace vqx::core {

namespace {

constexpr std::uintptr_t kHugePage = 2 << 20;

// Kept for the life of the process; a global so leak checkers see it held.
void* heapSkip = nullptr;

}  // namespace

void useHugePageHeap() {
  if (heapSkip) return;
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 16 << 20);
  // A block that grows the heap by the pad. Only its headers are ever
  // written: the rest costs address space alone.
  heapSkip = std::malloc(kHugePage);
  auto skip = reinterpret_cast<std::uintptr_t>(heapSkip);
  auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // Only where the block came from the program's heap (an instrumented
  // build's allocator keeps its own mappings).
  if (!heapSkip || skip < reinterpret_cast<std::uintptr_t>(&end) || skip >= top) return;
  // The free top of the heap begins right after the block, and its header
  // has been written there, so the huge page around it can no longer be
  // had. From the next boundary on, the heap is asked for huge pages. The
  // block is resized in place to end a little short of that boundary: a
  // short command's few allocations stay in small pages below it (a huge
  // page is dear to clear for a few kilobytes), and a larger one goes on
  // into untouched huge pages.
  constexpr std::uintptr_t kSmallPagesFirst = 64 << 10;
  const std::uintptr_t lo = (skip + 2 * kHugePage) & ~(kHugePage - 1);
  const std::uintptr_t hi = top & ~(kHugePage - 1);
  if (hi <= lo) return;
  // A hint: without huge pages on offer the heap is simply paged as before.
  ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  if (void* resized = std::realloc(heapSkip, lo - kSmallPagesFirst - skip)) heapSkip = resized;
}

}  // namespace vqx::core
