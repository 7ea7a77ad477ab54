// An engine's start until it is ready, through the service manager (the
// start path of `vqx service start`: package re-verification, credentials,
// configuration, the start, the probe every 100 ms, listener checks), next
// to the same program of the same package started by hand and polled with
// the same client every 100 ms; and the full loadInstalled of the package,
// which every managed start pays. Redis and PostgreSQL, in the same run.
//
// Goal: managed <= (hand + 100 ms + loadInstalled) * 1.1.
//
// Runs as an unprivileged account; needs the catalog kit's packages:
// cmake --build build --target catalog-packages
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "internal/catalog/install.h"
#include "internal/control/engine_commands.h"
#include "internal/control/engines.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/owned_processes.h"
#include "internal/core/process.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vqx;
using namespace std::chrono_literals;

struct Env {
  testing::TempDir dir;
  std::unique_ptr<testing::DownloadServer> server;
  std::unique_ptr<control::Manager> manager;
  std::map<std::string, workspace::Service> services;

  Env() {
    server = std::make_unique<testing::DownloadServer>(testing::DownloadServer::Options{.root = testing::kitDir(VQX_DEFAULT_BUILD_DIR)});
    manager = control::Manager::create(dir.sub("data"));
    manager->options().catalog.baseURL = server->origin();
    int port = 46900 + static_cast<int>(::getpid() % 500) * 2;
    for (const char* kind : {"redis", "postgresql"}) {
      auto s = manager->add(core::Context::background(),
                            {{"kind", kind}, {"port", std::to_string(port++)}, {"autostart", "off"}});
      if (!s) {
        std::fprintf(stderr, "add %s: %s\n", kind, s.error().message.c_str());
        std::exit(1);
      }
      services[kind] = *s;
    }
  }
};

Env& env() {
  static Env e;
  return e;
}

void managedStart(benchmark::State& state, const std::string& kind) {
  auto& e = env();
  const auto& s = e.services[kind];
  for (auto _ : state) {
    auto st = e.manager->start(core::Context::background(), s);
    state.PauseTiming();
    if (!st) state.SkipWithError(st.error().message.c_str());
    (void)e.manager->stopEngine(s.id);
    state.ResumeTiming();
  }
}

// The same program and arguments, the package environment, output to
// /dev/null; ready when the probe's client answers, asked every 100 ms.
void handStart(benchmark::State& state, const std::string& kind) {
  auto& e = env();
  const auto& s = e.services[kind];
  auto bound = e.manager->boundPackage(s);
  auto creds = e.manager->credentials(s);
  if (!bound || !creds) {
    state.SkipWithError("package or credentials");
    return;
  }
  const std::string password = (*creds)["password"];
  auto command = control::startCommand(e.manager->root, bound->dir, password, s);
  auto program = control::executable(bound->dir, command->program, bound->package);
  std::vector<std::string> probe;
  std::string secret;
  if (kind == "redis") {
    probe = {*control::executable(bound->dir, "redis-cli", bound->package), "-h", "127.0.0.1", "-p",
             std::to_string(s.port), "--no-auth-warning", "INFO", "server"};
    secret = "REDISCLI_AUTH=" + password;
  } else {
    probe = {*control::executable(bound->dir, "psql", bound->package), "-X", "-w", "-h", "127.0.0.1", "-p",
             std::to_string(s.port), "-U", "vqx", "-d", "postgres", "-tAc",
             "SELECT split_part(pg_read_file('postmaster.pid',0,128), E'\\n', 1) || E'\\t' || "
             "current_setting('data_directory')"};
    secret = "PGPASSWORD=" + password;
  }
  for (auto _ : state) {
    core::SpawnOptions o;
    o.argv = command->arguments;
    o.argv.insert(o.argv.begin(), *program);
    o.env = control::packageEnv(bound->dir);
    o.dir = control::dataDir(e.manager->root, s);
    o.newProcessGroup = true;
    auto pid = core::spawn(o);
    if (!pid) {
      state.SkipWithError(pid.error().message.c_str());
      break;
    }
    for (;;) {
      core::SpawnOptions c;
      c.argv = probe;
      c.env = control::packageEnv(bound->dir);
      c.env->push_back(secret);
      auto r = core::run(c, {.timeout = 2s, .maxStderr = 0});
      if (r && r->status.success() && !r->out.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    state.PauseTiming();
    ::kill(*pid, control::stopSignal(kind));
    (void)core::waitChild(*pid);
    state.ResumeTiming();
  }
}

void loadInstalled(benchmark::State& state, const std::string& kind) {
  auto& e = env();
  for (auto _ : state) {
    auto p = e.manager->boundPackage(e.services[kind]);
    if (!p) state.SkipWithError(p.error().message.c_str());
  }
}

BENCHMARK_CAPTURE(managedStart, redis, "redis")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(handStart, redis, "redis")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(loadInstalled, redis, "redis")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(managedStart, postgresql, "postgresql")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(handStart, postgresql, "postgresql")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(loadInstalled, postgresql, "postgresql")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
