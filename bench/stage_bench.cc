// What staging a web generation adds beyond the work it must do: stage of a
// state with one new PHP site, beside the router program's adapt and
// validate of the same files run directly plus the package loads staging
// requires (the router package twice, the PHP package once). Goal: stage at
// most 1.25 times the direct side.
//
// Run as the unprivileged account (the web manager refuses root), after
// building the catalog kit's packages: cmake --build build --target catalog-packages
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/process.h"
#include "internal/web/caddyfile.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "bench/kit_work.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;

struct Env {
  std::string work, root, site;
  catalog::InstalledPackage caddy, php;
  web::Manager manager;

  Env() {
    auto kit = bench::installKit("vqx-bench-stage");
    if (!kit) die(kit.error().message);
    work = kit->work;
    root = kit->root;
    caddy = kit->caddy;
    php = kit->php;
    site = work + "/site";
    fs::create_directories(site);
    auto m = web::newManager(root);
    if (!m) die(m.error().message);
    manager = *m;
    if (auto s = manager.setup(); !s) die(s.error().message);
  }
  ~Env() { fs::remove_all(work); }

  [[noreturn]] static void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
  }

  web::State onePhpSite() const {
    std::string worker = workspace::id();
    web::State state{.revision = workspace::id(), .caddyPackageID = caddy.package.id};
    state.sites.push_back(web::Site{.id = workspace::id(), .domain = "shop.test", .kind = "php", .root = site,
                                    .tls = "local", .enabled = true, .packageID = php.package.id, .worker = worker,
                                    .socket = web::workerSocket(root, worker), .memoryLimit = "256M",
                                    .uploadLimit = "64M", .timeoutSeconds = 60, .workers = 2});
    return state;
  }

  core::RunResult runCaddy(const std::vector<std::string>& args) const {
    core::SpawnOptions o{.argv = {caddy.dir + "/" + caddy.package.executables.at("caddy")},
                         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + manager.home,
                                                         "XDG_DATA_HOME=" + root + "/web/storage"}};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = core::run(o, {.timeout = std::chrono::seconds(60), .maxStdout = 64 << 20});
    if (!r || !r->status.success()) die("caddy failed");
    return *r;
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_Stage(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto dir = e.manager.stage(core::Context::background(), e.onePhpSite(), web::State{});
    if (!dir) state.SkipWithError(dir.error().message.c_str());
  }
}
BENCHMARK(BM_Stage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The mandated work alone: the same Caddyfile adapted and its corrected JSON
// validated by the router program, and the three package loads.
void BM_RouterWorkDirectly(benchmark::State& state) {
  Env& e = env();
  web::State s = e.onePhpSite();
  std::string dir = e.work + "/direct";
  fs::create_directories(dir);
  auto caddyfile = web::render(e.root, s);
  if (!caddyfile) Env::die(caddyfile.error().message);
  testing::writeFile(dir + "/Caddyfile", *caddyfile);
  auto adapted = e.runCaddy({"adapt", "--adapter", "caddyfile", "--config", dir + "/Caddyfile"});
  testing::writeFile(dir + "/caddy.json", web::adjustJSON(adapted.out, s).value_or(""));
  for (auto _ : state) {
    benchmark::DoNotOptimize(catalog::loadInstalled(e.root, e.caddy.package.id));
    benchmark::DoNotOptimize(catalog::loadInstalled(e.root, e.php.package.id));
    benchmark::DoNotOptimize(e.runCaddy({"adapt", "--adapter", "caddyfile", "--config", dir + "/Caddyfile"}));
    benchmark::DoNotOptimize(catalog::loadInstalled(e.root, e.caddy.package.id));
    benchmark::DoNotOptimize(e.runCaddy({"validate", "--config", dir + "/caddy.json"}));
  }
}
BENCHMARK(BM_RouterWorkDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
