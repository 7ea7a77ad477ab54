// What vqx adds to a tool's start against the verification it must do on
// every start, side by side in one run: `vqx node -e 0` minus the package's
// own `node -e 0`, `vqx php -r ''` minus the package's `php -r ''` and
// `vqx bun --version` minus `bun --version`, each set against the in-process
// time of what the tool run verifies (loadInstalled of the package; for PHP
// also the settings' arguments). Rounds interleave the sides; medians.
//
// Goal: (vqx - bare) <= 1.25 x verification, for each tool.
//
// Run as an unprivileged account; needs the built vqx (VQX_BIN, else the
// build's) and the catalog kit's packages: ninja -C build catalog-packages
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/process.h"
#include "internal/phpconfig/arguments.h"
#include "internal/runtimes/registration.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vqx;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tool_start_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string buildDir() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return b ? b : VQX_DEFAULT_BUILD_DIR;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  core::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env = env;
  auto start = Clock::now();
  auto r = core::run(spawn);
  double took = millis(Clock::now() - start);
  if (!r || !r->status.success()) die(argv.front() + " failed: " + (r ? r->err : r.error().message));
  return took;
}

double timeCall(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return millis(Clock::now() - start);
}

}  // namespace

int main() {
  const char* bin = std::getenv("VQX_BIN");
  std::string vqx = bin ? bin : buildDir() + "/cmd/vqx/vqx";
  testing::TempDir dir;
  const std::string root = dir.sub("data");
  testing::DownloadServer server(testing::DownloadServer::Options{.root = buildDir() + "/catalog-kit"});
  catalog::Client client = catalog::defaultClient();
  client.baseURL = server.origin();
  auto manifest = client.fetch(core::Context::background(), false);
  if (!manifest) die("fetch: " + manifest.error().message);
  std::map<std::string, catalog::Package> packages;
  for (std::string kind : {"php", "node", "bun"}) {
    auto package = catalog::select(kind, "latest", "amd64", *manifest);
    if (!package) die(package.error().message);
    if (auto d = catalog::install(client, core::Context::background(), root, *package); !d) die(d.error().message);
    if (auto r = runtimes::registerInstalled(root, *package); !r) die(r.error().message);
    packages[kind] = *package;
  }
  auto packageDir = [&](const std::string& kind) { return root + "/packages/" + packages[kind].id; };
  const std::vector<std::string> vqxEnv = {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "VQX_HOME=" + root};
  auto bareEnv = [&](const std::string& kind) {
    return std::vector<std::string>{"HOME=" + dir.path(), "PATH=/usr/bin:/bin",
                                    "LD_LIBRARY_PATH=" + packageDir(kind) + "/lib"};
  };

  struct Side {
    std::string name;
    std::function<double()> vqx, bare, verify;
  };
  auto load = [&](const std::string& kind) {
    auto loaded = catalog::loadInstalled(catalog::defaultClient(), root, packages[kind].id);
    if (!loaded) die(loaded.error().message);
    return *loaded;
  };
  std::vector<Side> sides = {
      {"node -e 0", [&] { return timeRun({vqx, "node", "-e", "0"}, vqxEnv); },
       [&] { return timeRun({packageDir("node") + "/bin/node", "-e", "0"}, bareEnv("node")); },
       [&] { return timeCall([&] { load("node"); }); }},
      {"php -r ''", [&] { return timeRun({vqx, "php", "-r", ""}, vqxEnv); },
       [&] { return timeRun({packageDir("php") + "/bin/php", "-r", ""}, bareEnv("php")); },
       [&] {
         return timeCall([&] {
           auto loaded = load("php");
           if (auto a = phpconfig::arguments(root, loaded.dir, "", loaded.package); !a) die(a.error().message);
         });
       }},
      {"bun --version", [&] { return timeRun({vqx, "bun", "--version"}, vqxEnv); },
       [&] { return timeRun({packageDir("bun") + "/bin/bun", "--version"}, bareEnv("bun")); },
       [&] { return timeCall([&] { load("bun"); }); }},
  };
  const int rounds = 15;
  std::printf("%-14s %10s %10s %10s %12s %7s\n", "tool", "vqx ms", "bare ms", "extra ms", "verify ms", "ratio");
  for (auto& side : sides) {
    std::vector<double> withVqx, bare, verify;
    side.vqx();  // warm the page cache of both sides
    side.bare();
    for (int i = 0; i < rounds; i++) {
      withVqx.push_back(side.vqx());
      bare.push_back(side.bare());
      verify.push_back(side.verify());
    }
    double extra = median(withVqx) - median(bare);
    std::printf("%-14s %10.2f %10.2f %10.2f %12.2f %7.2f\n", side.name.c_str(), median(withVqx), median(bare), extra,
                median(verify), extra / median(verify));
  }
  std::printf("goal: ratio <= 1.25 (the extra start time against the verification every start needs)\n");
  return 0;
}
