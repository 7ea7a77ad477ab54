// The MCP server's own cost. A tools/call of vqx_runtimes through a running
// `vqx mcp serve` against spawning `vqx runtimes --json` directly, printed as
// a ratio (goal: at most 1.15x), and in-process a ping answered while 8 calls
// are held against a ping on an idle server (goal: at most 1.5x at p99). Run
// as an unprivileged account: the data root is made under $HOME.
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

#include "bench/ratios.h"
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


double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One `vqx mcp serve` the calls go through.
class McpServer {
 public:
  McpServer() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    vqx::core::SpawnOptions spawn{.argv = {VQX_PATH, "mcp", "serve"}, .env = environment()};
    spawn.in = vqx::core::Stdio::from(in[0]);
    spawn.out = vqx::core::Stdio::from(out[1]);
    auto pid = vqx::core::spawn(spawn);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (!pid) return;
    pid_ = *pid;
    std::string line;
    ok_ = writeAll(in_, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench"}}})"
                        "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n") &&
          readLine(out_, pending_, line);
  }
  ~McpServer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) (void)vqx::core::waitChild(pid_);
    if (out_ >= 0) ::close(out_);
  }
  bool ok() const { return ok_; }

  // A new id for every call: an id is free again only after its answer.
  std::string call() {
    const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                                R"(,"method":"tools/call","params":{"name":"vqx_runtimes","arguments":{}}})" "\n";
    std::string line;
    if (!writeAll(in_, request) || !readLine(out_, pending_, line)) return "no answer";
    if (line.find(R"("isError":false)") == std::string::npos) return line.substr(0, 300);
    return {};
  }

 private:
  int in_ = -1, out_ = -1;
  pid_t pid_ = -1;
  bool ok_ = false;
  long id_ = 0;
  std::string pending_;
};

// `vqx runtimes --json` run directly and called through the server, in
// alternating order within each round so both see the same machine; a
// round's ratio is the median call against the median direct run.
void BM_RuntimesThroughMcpVsDirect(benchmark::State& state) {
  constexpr int kRounds = 15;
  constexpr int kPerRound = 20;
  auto env = environment();
  McpServer server;
  if (!server.ok()) {
    state.SkipWithError("vqx mcp serve did not start");
    return;
  }
  std::vector<double> direct, through;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> d, m;
      for (int i = 0; i < kPerRound; ++i) {
        for (int side = 0; side < 2; ++side) {
          bool mcpSide = (side == 0) == (i % 2 == 0);
          auto t0 = Clock::now();
          if (mcpSide) {
            if (auto failed = server.call(); !failed.empty()) {
              state.SkipWithError(("tools/call failed: " + failed).c_str());
              return;
            }
            m.push_back(secondsSince(t0));
          } else {
            auto r = vqx::core::run({.argv = {VQX_PATH, "runtimes", "--json"}, .env = env});
            if (!r || r->status.code != 0) {
              state.SkipWithError("vqx runtimes failed");
              return;
            }
            d.push_back(secondsSince(t0));
          }
        }
      }
      through.push_back(vqx::bench::median(m));
      direct.push_back(vqx::bench::median(d));
    }
  }
  vqx::bench::printRatios("MCP tool call vs the command run directly", through, direct, 1.15);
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

BENCHMARK(BM_RuntimesThroughMcpVsDirect)->Unit(benchmark::kMillisecond)->Iterations(1);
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
