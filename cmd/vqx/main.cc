// Process entry: worker modes, then the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/vqx/dispatcher.h"
#include "internal/core/memory.h"

int main(int argc, char** argv) {
  vqx::core::useHugePageHeap();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vqx::cli::mainEntry(args);
}
