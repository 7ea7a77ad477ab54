// Start-up cost of `vqx --version` next to a static hello-world built by the
// same compiler: the dashboard and the MCP server re-execute vqx for every
// request, so its start must stay close to the floor (goal: at most 1.5x).
#include <benchmark/benchmark.h>

#include "internal/core/process.h"

namespace {

void runOnce(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) {
    auto r = vqx::core::run({.argv = argv});
    if (!r || r->status.code != 0) {
      state.SkipWithError("child failed");
      return;
    }
  }
}

void BM_StaticHello(benchmark::State& state) { runOnce(state, {HELLO_PATH}); }
void BM_VqxVersion(benchmark::State& state) { runOnce(state, {VQX_PATH, "--version"}); }

BENCHMARK(BM_StaticHello)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_VqxVersion)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
