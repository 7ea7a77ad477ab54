// Start-up cost of `vqx --version` next to a static hello-world built by the
// same compiler: the dashboard and the MCP server re-execute vqx for every
// request, so its start must stay close to the floor (goal: at most 1.5x).
// Both run in alternation, in rounds; each round's ratio is of the two
// medians, and the page faults of each child are counted beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double micros = -1;
  double cpuMicros = 0;  // user and system time: what a loaded machine cannot hide
  long faults = 0;
};

// One run with stdout on /dev/null, timed from spawn to reaped.
Sample once(const std::vector<const char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  Sample s;
  s.micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  s.faults = usage.ru_minflt + usage.ru_majflt;
  s.cpuMicros = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_VqxVersionAgainstStaticHello(benchmark::State& state) {
  const std::vector<const char*> hello{HELLO_PATH}, vqx{VQX_PATH, "--version"};
  constexpr int kRounds = 9, kEach = 40;
  std::vector<double> ratios, helloMedians, vqxMedians, cpuRatios, helloCpu, vqxCpu;
  long helloFaults = 0, vqxFaults = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) (void)once(hello), (void)once(vqx);  // both in the page cache
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> h, v, hc, vc;
      for (int i = 0; i < kEach; ++i) {
        // The order flips every pair, so neither side always follows the other.
        Sample a, b;
        if (i % 2 == 0) {
          a = once(hello);
          b = once(vqx);
        } else {
          b = once(vqx);
          a = once(hello);
        }
        if (a.micros < 0 || b.micros < 0) {
          state.SkipWithError("child failed");
          return;
        }
        h.push_back(a.micros);
        v.push_back(b.micros);
        hc.push_back(a.cpuMicros);
        vc.push_back(b.cpuMicros);
        helloFaults = a.faults;
        vqxFaults = b.faults;
      }
      helloMedians.push_back(median(h));
      vqxMedians.push_back(median(v));
      ratios.push_back(vqxMedians.back() / helloMedians.back());
      helloCpu.push_back(median(hc));
      vqxCpu.push_back(median(vc));
      if (helloCpu.back() > 0) cpuRatios.push_back(vqxCpu.back() / helloCpu.back());
    }
  }
  state.counters["hello_us_med"] = median(helloMedians);
  state.counters["vqx_us_med"] = median(vqxMedians);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_med"] = median(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  if (!cpuRatios.empty()) {
    state.counters["hello_cpu_us_med"] = median(helloCpu);
    state.counters["vqx_cpu_us_med"] = median(vqxCpu);
    state.counters["cpu_ratio_min"] = *std::min_element(cpuRatios.begin(), cpuRatios.end());
    state.counters["cpu_ratio_med"] = median(cpuRatios);
    state.counters["cpu_ratio_max"] = *std::max_element(cpuRatios.begin(), cpuRatios.end());
  }
  state.counters["hello_faults"] = static_cast<double>(helloFaults);
  state.counters["vqx_faults"] = static_cast<double>(vqxFaults);
}

BENCHMARK(BM_VqxVersionAgainstStaticHello)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
