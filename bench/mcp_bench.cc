// The MCP server's own cost. A tools/call of vqx_runtimes through a running
// `vqx mcp serve` against spawning `vqx runtimes --json` directly (goal: at
// most 1.15x), and in-process a ping answered while 8 calls are held against
// a ping on an idle server (goal: at most 1.5x at p99). Run as an
// unprivileged account: the data root is made under $HOME.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/core/process.h"
#include "internal/mcpserver/server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string dataRoot() {
  static std::string root = [] {
    std::string tmpl = std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/vqx-mcp-bench-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    return std::string(made ? made : "");
  }();
  return root;
}

std::vector<std::string> environment() {
  auto env = vqx::core::processEnvironment();
  env.push_back("VQX_HOME=" + dataRoot());
  return env;
}

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    auto n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer line.
bool readLine(int fd, std::string& pending, std::string& line) {
  for (;;) {
    if (auto lf = pending.find('\n'); lf != std::string::npos) {
      line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      return true;
    }
    char chunk[65536];
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}


void BM_RuntimesDirect(benchmark::State& state) {
  auto env = environment();
  for (auto _ : state) {
    auto r = vqx::core::run({.argv = {VQX_PATH, "runtimes", "--json"}, .env = env});
    if (!r || r->status.code != 0) {
      state.SkipWithError("vqx runtimes failed");
      return;
    }
  }
}

void BM_RuntimesThroughMcp(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  vqx::core::SpawnOptions spawn{.argv = {VQX_PATH, "mcp", "serve"}, .env = environment()};
  spawn.in = vqx::core::Stdio::from(in[0]);
  spawn.out = vqx::core::Stdio::from(out[1]);
  auto pid = vqx::core::spawn(spawn);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    state.SkipWithError("spawn");
    return;
  }
  std::string pending, line;
  writeAll(in[1], R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench"}}})"
                  "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  readLine(out[0], pending, line);
  // A new id for every call: an id is free again only after its answer.
  long id = 0;
  for (auto _ : state) {
    const std::string call = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                             R"(,"method":"tools/call","params":{"name":"vqx_runtimes","arguments":{}}})" "\n";
    if (!writeAll(in[1], call) || !readLine(out[0], pending, line) ||
        line.find(R"("isError":false)") == std::string::npos) {
      state.SkipWithError(("tools/call failed: " + line.substr(0, 300)).c_str());
      break;
    }
  }
  ::close(in[1]);
  (void)vqx::core::waitChild(*pid);
  ::close(out[0]);
}

// Ping round trips over pipes to an in-process server, held calls or none.
void pings(benchmark::State& state, int held) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::atomic<int> waiting{0};
  vqx::mcpserver::Server server{"0.7.0", false,
                                [&](const vqx::core::Context& c, const std::vector<std::string>&) {
                                  ++waiting;
                                  c.wait();
                                  return vqx::Result<vqx::core::Json>(std::unexpected(c.err()));
                                }};
  std::thread serving([&] { (void)server.serve(vqx::core::Context::background(), in[0], out[1]); });
  std::string pending, line;
  writeAll(in[1], R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench"}}})"
                  "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  readLine(out[0], pending, line);
  for (int i = 1; i <= held; ++i) {
    writeAll(in[1], R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                        R"(,"method":"tools/call","params":{"name":"vqx_sites"}})" "\n");
  }
  while (waiting < held) std::this_thread::yield();
  std::vector<double> times;
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";
  for (auto _ : state) {
    auto t0 = Clock::now();
    writeAll(in[1], ping);
    readLine(out[0], pending, line);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["p99_us"] = times[times.size() * 99 / 100];
  ::close(in[1]);  // the end of input cancels the held calls
  serving.join();
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

void BM_PingIdle(benchmark::State& state) { pings(state, 0); }
void BM_PingWhileEightCallsHeld(benchmark::State& state) { pings(state, 8); }

BENCHMARK(BM_RuntimesDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RuntimesThroughMcp)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PingIdle)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PingWhileEightCallsHeld)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!dataRoot().empty()) std::filesystem::remove_all(dataRoot());
  return 0;
}
