// The dashboard's own cost: GET /api/read?scope=runtimes with a session (the
// HTTP round trip, the runner and the child) against running `vqx runtimes
// --json` directly (goal: at most 1.15x). Run as an unprivileged account:
// the data root is made under $HOME.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/http/client.h"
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

void BM_RuntimesThroughDashboard(benchmark::State& state) {
  // A free port: the kernel's choice, given back for the dashboard to take.
  auto probe = vqx::http::listenTCP4("127.0.0.1", 0);
  if (!probe) {
    state.SkipWithError("no port");
    return;
  }
  int port = vqx::http::localTCP4(probe->get())->second;
  probe->reset();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  vqx::core::SpawnOptions spawn{.argv = {VQX_PATH, "dashboard", "--port", std::to_string(port)}, .env = environment()};
  spawn.out = vqx::core::Stdio::from(out[1]);
  auto pid = vqx::core::spawn(spawn);
  ::close(out[1]);
  if (!pid) {
    state.SkipWithError("spawn");
    return;
  }
  std::string banner;
  while (banner.find("keep running.\n") == std::string::npos) {
    char chunk[4096];
    auto n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    banner.append(chunk, static_cast<std::size_t>(n));
  }
  auto hash = banner.find("/#");
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  vqx::http::Client client;
  vqx::http::Request login{"POST", origin + "/api/session",
                           {{"Origin", origin}, {"Content-Type", "application/json"}},
                           nlohmann::json{{"token", banner.substr(hash + 2, 64)}}.dump()};
  auto session = client.send(vqx::core::Context::background(), login);
  if (hash == std::string::npos || !session || session->status != 200) {
    state.SkipWithError("sign-in failed");
  } else {
    auto token = nlohmann::json::parse(session->body)["session"].get<std::string>();
    vqx::http::Request read{"GET", origin + "/api/read?scope=runtimes", {{"Authorization", "Bearer " + token}}, ""};
    for (auto _ : state) {
      auto r = client.send(vqx::core::Context::background(), read);
      if (!r || r->status != 200) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  ::kill(*pid, SIGINT);
  (void)vqx::core::waitChild(*pid);
  ::close(out[0]);
}

BENCHMARK(BM_RuntimesDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RuntimesThroughDashboard)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!dataRoot().empty()) std::filesystem::remove_all(dataRoot());
  return 0;
}
