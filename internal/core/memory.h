// How this process takes memory from the kernel.
#pragma once

namespace vqx::core {

// Sets the heap up for commands that read and verify megabytes in one go:
// large buffers stay on the heap and are reused once freed (the thresholds
// glibc's own adaptive ones settle on after the first large free), and the
// next 16 MiB of heap are asked for in huge pages where the kernel offers
// them. On virtual machines a 4 KiB page fault can cost ten microseconds, so
// touching a few megabytes page by page outweighs the work done on them.
// Call once, first thing in main, before any thread is started.
void useHugePageHeap();

}  // namespace vqx::core
