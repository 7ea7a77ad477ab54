// What the deployment health gate adds to asking a site through a router:
// the gate for one healthy PHP site (package load, private directory,
// adapt, certificate, rewrite, private router start, checks, stop and
// removal), beside the kit's Caddy started directly on the same one-site
// configuration and asked over the same socket every 10 ms until its first
// expected answer, then stopped. Goal: the gate at most 1.5 times the
// direct side. Both sides are timed in alternation in one run.
//
// Run as the unprivileged account (the web manager refuses root), after
// building the catalog kit's packages: ninja -C build catalog-packages
// health_gate_bench
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/process.h"
#include "internal/core/processes.h"
#include "internal/http/client.h"
#include "internal/web/caddyfile.h"
#include "internal/web/fpm_pool.h"
#include "internal/web/health.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "bench/kit_work.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "health_gate_bench: %s\n", text.c_str());
  std::exit(1);
}

struct Env {
  std::string work, root, direct;
  catalog::InstalledPackage caddy, php;
  web::Manager manager;
  web::Site site;
  std::string pool;  // the private certificate of the direct side
  core::Child fpm;

  Env() {
    auto kit = bench::installKit("vqx-bench-gate");
    if (!kit) die(kit.error().message);
    work = kit->work;
    root = kit->root;
    caddy = kit->caddy;
    php = kit->php;
    auto m = web::newManager(root);
    if (!m) die(m.error().message);
    manager = *m;
    if (auto s = manager.setup(); !s) die(s.error().message);

    std::string worker = workspace::id();
    site = web::Site{.id = workspace::id(), .domain = "shop.test", .kind = "php", .root = work + "/site",
                     .tls = "local", .enabled = true, .packageID = php.package.id, .worker = worker,
                     .socket = web::workerSocket(root, worker), .memoryLimit = "256M", .uploadLimit = "64M",
                     .timeoutSeconds = 60, .workers = 2, .healthPath = "/health.php", .healthStatus = 204};
    fs::create_directories(site.root);
    testing::writeFile(site.root + "/health.php", "<?php http_response_code(204);\n");
    auto fpmPool = web::fpm({}, site);
    if (!fpmPool) die(fpmPool.error().message);
    testing::writeFile(work + "/pool.conf", *fpmPool);
    auto started = core::systemProcesses().start(
        {.argv = {php.dir + "/" + php.package.executables.at("php-fpm"), "-n", "--fpm-config", work + "/pool.conf"},
         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + work},
         .parentDeathSignal = SIGTERM});
    if (!started) die(started.error().message);
    fpm = std::move(*started);
    for (int i = 0; i < 100 && !fs::exists(site.socket); i++) std::this_thread::sleep_for(20ms);

    // The direct side's configuration: the same one-site router text,
    // adapted, certified and rewritten once, outside the timing.
    direct = work + "/direct";
    fs::create_directories(direct);
    fs::permissions(direct, fs::perms::owner_all);
    std::string caddyfile = "{\n admin off\n auto_https off\n persist_config off\n skip_install_trust\n}\n";
    caddyfile += "http://" + site.domain + " {\n";
    web::renderSiteHandlers(caddyfile, site);
    caddyfile += "}\n";
    testing::writeFile(direct + "/Caddyfile", caddyfile);
    web::State state{.caddyPackageID = caddy.package.id};
    auto adapted = manager.caddy(core::Context::background(),
                                 {"adapt", "--adapter", "caddyfile", "--config", direct + "/Caddyfile"}, state);
    if (!adapted) die(adapted.error().message);
    auto certificate = web::healthCertificate(direct, site.domain);
    if (!certificate) die(certificate.error().message);
    pool = *certificate;
    auto configuration = web::healthConfiguration(*adapted, direct, direct + "/s", true);
    if (!configuration) die(configuration.error().message);
    testing::writeFile(direct + "/health.json", *configuration);
  }

  ~Env() {
    (void)core::systemProcesses().signal(fpm.pidfd.get(), SIGQUIT);
    (void)core::systemProcesses().wait(core::Context::background(), fpm.pidfd.get());
    fs::remove_all(work);
  }

  double gate() {
    web::State next{.revision = workspace::id(), .caddyPackageID = caddy.package.id};
    next.sites.push_back(site);
    auto start = Clock::now();
    if (auto s = manager.checkCandidateHealth(core::Context::background(), next, web::State{}); !s) {
      die(s.error().message);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  double directly() {
    auto start = Clock::now();
    auto child = core::systemProcesses().start(
        {.argv = {caddy.dir + "/" + caddy.package.executables.at("caddy"), "run", "--config", direct + "/health.json"},
         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + direct, "XDG_DATA_HOME=" + direct,
                                         "XDG_CONFIG_HOME=" + direct},
         .parentDeathSignal = SIGTERM});
    if (!child) die(child.error().message);
    http::Client client(http::Options{.trustRoots = pool,
                                      .unixSocket = direct + "/s",
                                      .serverName = site.domain,
                                      .connectTimeout = 2s,
                                      .maxHeaderSize = 16384});
    bool answered = false;
    for (int i = 0; i < 1000 && !answered; i++) {
      auto response = client.send(core::Context::background(), {.url = "https://" + site.domain + site.healthPath});
      answered = response && response->status == 204;
      if (!answered) std::this_thread::sleep_for(10ms);
    }
    (void)core::systemProcesses().signal(child->pidfd.get(), SIGTERM);
    (void)core::systemProcesses().wait(core::Context::background(), child->pidfd.get());
    fs::remove(direct + "/s");
    if (!answered) die("the router never answered");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  Env env;
  env.gate();  // warm the page cache on both sides
  env.directly();
  std::vector<double> gated, direct;
  for (int i = 0; i < kRounds; i++) {
    gated.push_back(env.gate());
    direct.push_back(env.directly());
  }
  double g = median(gated), d = median(direct);
  std::printf("health gate, one PHP site: %.1f ms (median of %d)\n", g, kRounds);
  std::printf("its router started directly until the first answer: %.1f ms\n", d);
  std::printf("ratio %.2f (goal at most 1.50)\n", g / d);
  return 0;
}
