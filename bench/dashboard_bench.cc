// The dashboard's own cost: GET /api/read?scope=runtimes with a session (the
// HTTP round trip, the runner and the child) against running `vqx runtimes
// --json` directly (goal: at most 1.15x), on a kept connection as the page's
// browser reads, and for comparison on a new connection per read; each on
// its own and all three in turn (the ratios). Run as an unprivileged
// account: the data root is made under $HOME.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/http/client.h"
#include "internal/http/pool.h"
#include "internal/http/server.h"

namespace {

std::string dataRoot() {
  static std::string root = [] {
    std::string tmpl = std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/vqx-dashboard-bench-XXXXXX";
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

// A dashboard started for the run and signed in as the page does, read
// through a client that keeps its connection between reads, as the page's
// browser does, and through one that opens a connection for each read.
class Dashboard {
 public:
  Dashboard() {
    // A free port: the kernel's choice, given back for the dashboard to take.
    auto probe = vqx::http::listenTCP4("127.0.0.1", 0);
    if (!probe) return;
    int port = vqx::http::localTCP4(probe->get())->second;
    probe->reset();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    vqx::core::SpawnOptions spawn{.argv = {VQX_PATH, "dashboard", "--port", std::to_string(port)}, .env = environment()};
    spawn.out = vqx::core::Stdio::from(out[1]);
    auto pid = vqx::core::spawn(spawn);
    ::close(out[1]);
    out_ = out[0];
    if (!pid) return;
    pid_ = *pid;
    std::string banner;
    while (banner.find("keep running.\n") == std::string::npos) {
      char chunk[4096];
      auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      banner.append(chunk, static_cast<std::size_t>(n));
    }
    auto hash = banner.find("/#");
    if (hash == std::string::npos) return;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    vqx::http::Request login{"POST", origin + "/api/session",
                             {{"Origin", origin}, {"Content-Type", "application/json"}},
                             nlohmann::json{{"token", banner.substr(hash + 2, 64)}}.dump()};
    auto session = fresh_.send(vqx::core::Context::background(), login);
    if (!session || session->status != 200) return;
    auto token = nlohmann::json::parse(session->body)["session"].get<std::string>();
    read_ = {"GET", origin + "/api/read?scope=runtimes", {{"Authorization", "Bearer " + token}}, ""};
    ready_ = true;
  }
  ~Dashboard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      (void)vqx::core::waitChild(pid_);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool ready() const { return ready_; }
  bool read(bool keep) {
    auto r = (keep ? kept_ : fresh_).send(vqx::core::Context::background(), read_);
    return r && r->status == 200;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  vqx::http::Client fresh_;
  vqx::http::Client kept_{vqx::http::Options{.pool = std::make_shared<vqx::http::ConnectionPool>()}};
  vqx::http::Request read_;
};

void throughDashboard(benchmark::State& state, bool keep) {
  Dashboard dashboard;
  if (!dashboard.ready()) {
    state.SkipWithError("dashboard did not start or sign-in failed");
    return;
  }
  for (auto _ : state) {
    if (!dashboard.read(keep)) {
      state.SkipWithError("read failed");
      break;
    }
  }
}

void BM_RuntimesThroughDashboard(benchmark::State& state) { throughDashboard(state, true); }
void BM_RuntimesThroughDashboardNewConnections(benchmark::State& state) { throughDashboard(state, false); }

// The three in turn within each iteration, so that a machine whose load
// changes during the run weighs on each alike: the ratios to the direct run
// are the figures to judge.
void BM_RuntimesInTurn(benchmark::State& state) {
  Dashboard dashboard;
  if (!dashboard.ready()) {
    state.SkipWithError("dashboard did not start or sign-in failed");
    return;
  }
  auto env = environment();
  using Clock = std::chrono::steady_clock;
  Clock::duration direct{}, kept{}, fresh{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = vqx::core::run({.argv = {VQX_PATH, "runtimes", "--json"}, .env = env});
    auto t1 = Clock::now();
    bool keptRead = dashboard.read(true);
    auto t2 = Clock::now();
    bool freshRead = dashboard.read(false);
    auto t3 = Clock::now();
    if (!r || r->status.code != 0 || !keptRead || !freshRead) {
      state.SkipWithError("a run or read failed");
      return;
    }
    direct += t1 - t0;
    kept += t2 - t1;
    fresh += t3 - t2;
  }
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["direct_ms"] = ms(direct);
  state.counters["kept_ms"] = ms(kept);
  state.counters["new_ms"] = ms(fresh);
  state.counters["kept_ratio"] = ms(kept) / ms(direct);
  state.counters["new_ratio"] = ms(fresh) / ms(direct);
}

BENCHMARK(BM_RuntimesDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RuntimesThroughDashboard)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RuntimesThroughDashboardNewConnections)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RuntimesInTurn)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!dataRoot().empty()) std::filesystem::remove_all(dataRoot());
  return 0;
}
