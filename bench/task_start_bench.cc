// Two ratios of project tasks, each side by side in one run of the built vqx
// as the test account (the host of project_tasks_test: the account's user
// manager, the kit served on the build's download origin in a private
// network namespace):
//
//   1. `vqx task start app.test queue` until the task's program has recorded
//      its start, against the work the start must do done directly: the same
//      kind of unit written by hand, `systemctl --user daemon-reload`,
//      `enable` and `start`, the program started by the unit through
//      `/usr/bin/env -i`, plus two loads with full verification of the PHP
//      package (the start's and the task mode's). Goal: at most 1.3.
//   2. `vqx task list app.test` with six tasks, against six
//      `systemctl --user show` calls of their units.
//
// Run as root, with VQX_SOURCE_DIR set to the source tree, after building vqx,
// the catalog kit's packages, the stand-ins and this program (ninja -C build
// vqx catalog-packages vqx_system_systemctl vqx_download_server
// task_start_bench) in a tree whose download origin is http://127.0.0.1:PORT;
// it uses the test account (VQX_TEST_ACCOUNT, else vqxtest).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/install.h"
#include "internal/catalog/sha256.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/web/web_host.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ran = testing::WebHost::Ran;

constexpr int kRounds = 7;

testing::WebHost* host = nullptr;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "task_start_bench: %s\n", text.c_str());
  delete host;
  std::exit(1);
}

Ran must(const Ran& r, const std::string& what) {
  if (!r.ok) die(what + ": " + r.err + r.out);
  return r;
}

nlohmann::json json(std::vector<std::string> args) {
  args.push_back("--json");
  auto r = must(host->vqx(args), args[0] + " " + (args.size() > 1 ? args[1] : ""));
  return nlohmann::json::parse(r.out, nullptr, false);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Waits for the program's record of its start, then removes it.
void awaitStart(const std::string& record) {
  for (int i = 0; i < 6000 && !fs::exists(record); i++) std::this_thread::sleep_for(5ms);
  if (!fs::exists(record)) die("the task's program never started");
  fs::remove(record);
}

std::string quote(const std::string& word) { return "\"" + word + "\""; }

}  // namespace

int main() {
  const char* build = std::getenv("VQX_BUILD_DIR");
  std::string buildDir = build ? build : VQX_DEFAULT_BUILD_DIR;
  const char* source = std::getenv("VQX_SOURCE_DIR");
  if (!source) die("set VQX_SOURCE_DIR to the source tree");
  auto started = testing::WebHost::start(buildDir, VQX_BENCH_DOWNLOAD_PORT, "tb");
  if (!started) die(started.error().message);
  host = started->release();
  const auto& account = host->account();
  const std::string app = host->dir().sub("app");
  for (const auto& dir : {app, app + "/public", app + "/local-dep"}) testing::makeAccountDir(account, dir, 0755);
  for (std::string name : {"artisan", "package.json", "package-lock.json", ".npmrc", "composer.json", "dev.js",
                           "local-dep/package.json", "local-dep/index.js"}) {
    testing::writeAccountFile(account, app + "/" + name,
                              testing::readFile(std::string(source) + "/tests/web/task-project/" + name), 0644);
  }
  testing::writeAccountFile(account, app + "/public/index.php", "<?php echo 'app';\n", 0644);
  testing::writeAccountFile(account, app + "/server.js",
                            "require('http').createServer((q, s) => s.end('x')).listen(Number(process.env.PORT), "
                            "process.env.HOST);\n",
                            0644);
  must(host->vqx({"web", "enable", "--email", "ops@example.com"}), "web enable");
  must(host->vqx({"site", "add", "app.test", app + "/public", "--tls", "off"}), "site add");
  const auto site = json({"site", "info", "app.test"});
  const std::string packageID = site["packageID"];
  const std::string php = host->root() + "/packages/" + packageID;
  const std::string record = app + "/records/queue-work.json";

  // 1. The product's start against the work it stands for.
  const std::string units = account.home + "/.config/systemd/user";
  const std::string direct = "vqx-bench-direct.service";
  // Marked as a unit of the host's data root, which the host's end removes
  // with the others, also when the bench dies halfway.
  std::string unit = "# Workspace: " + host->root() + "\n";
  unit += "[Unit]\nDescription=direct\n[Service]\nType=exec\nWorkingDirectory=" + app + "\n";
  unit += "ExecStart=/usr/bin/env -i " + quote("HOME=" + account.home) + " " + quote("PATH=" + php + "/bin:/usr/bin:/bin") +
          " LANG=C.UTF-8 " + quote("LD_LIBRARY_PATH=" + php + "/lib") + " " + quote("VQX_HOME=" + host->root()) + " " +
          quote(php + "/bin/php") + " artisan queue:work --sleep=3 --tries=3 --timeout=90 --no-interaction\n";
  unit += "Restart=always\nKillMode=control-group\n[Install]\nWantedBy=default.target\n";
  testing::writeAccountFile(account, host->dir().sub("direct.service"), unit, 0600);
  const std::string script = "cp " + host->dir().sub("direct.service") + " " + units + "/" + direct +
                             "\nsystemctl --user daemon-reload\nsystemctl --user enable " + direct +
                             " 2>/dev/null\nsystemctl --user start " + direct + "\n";
  testing::writeAccountFile(account, host->dir().sub("direct.sh"), script, 0644);
  std::vector<double> product, byHand, loads;
  for (int round = 0; round < kRounds; round++) {
    std::error_code ec;
    fs::remove(record, ec);
    auto t0 = Clock::now();
    must(host->vqx({"task", "start", "app.test", "queue"}), "task start");
    awaitStart(record);
    product.push_back(seconds(Clock::now() - t0));
    must(host->vqx({"task", "stop", "app.test", "queue"}), "task stop");

    t0 = Clock::now();
    must(host->run({"/bin/sh", "-e", host->dir().sub("direct.sh")}), "direct start");
    awaitStart(record);
    byHand.push_back(seconds(Clock::now() - t0));
    host->manager().systemctl({"disable", "--now", direct});
    // Written again by the next round: no later manager of the account may
    // find it.
    fs::remove(units + "/" + direct, ec);

    // Two full verifications of the PHP package as the account.
    std::string took = testing::inAccountChild(account, {}, {"HOME=" + account.home}, [&] {
      auto l0 = Clock::now();
      for (int i = 0; i < 2; i++) {
        if (!catalog::loadInstalled(host->root(), packageID)) return std::string("load failed");
      }
      return std::to_string(seconds(Clock::now() - l0));
    });
    try {
      loads.push_back(std::stod(took));
    } catch (...) {
      die("package load: " + took);
    }
  }
  const double p = median(product), h = median(byHand), l = median(loads);
  std::printf("1. task start until its program runs %.3f s; by hand %.3f s + two package loads %.3f s = %.3f s; "
              "ratio %.2f (goal <= 1.3)\n",
              p, h, l, h + l, p / (h + l));
  std::fflush(stdout);

  // 2. The listing of six tasks against six show calls.
  must(host->vqx({"site", "add", "node.test", app, "--type", "node", "--tls", "off"}), "node site add");
  const std::string phar = "<?php\n";
  const std::string sha = catalog::sha256Hex(phar);
  testing::makeAccountDir(account, host->root() + "/tools", 0700);
  testing::makeAccountDir(account, host->root() + "/tools/composer", 0700);
  testing::writeAccountFile(account, host->root() + "/tools/composer/2.8.1-" + sha + ".phar", phar, 0600);
  testing::writeAccountFile(account, host->root() + "/tools/composer/current.json",
                            nlohmann::json{{"version", "2.8.1"}, {"path", "/download/2.8.1/composer.phar"},
                                           {"sha256", sha}, {"installedAt", "2026-01-02T03:04:05Z"}}
                                .dump(),
                            0600);
  std::string shows;
  for (std::string kind : {"queue", "scheduler", "reverb", "frontend", "composer-install", "npm-install"}) {
    auto task = json({"task", "start", "app.test", kind});
    shows += "systemctl --user show vqx-task-" + task["id"].get<std::string>() +
             ".service --property=ActiveState,SubState,ExecMainStatus,MainPID >/dev/null\n";
  }
  testing::writeAccountFile(account, host->dir().sub("shows.sh"), shows, 0644);
  std::vector<double> listing, calls;
  for (int round = 0; round < kRounds; round++) {
    auto t0 = Clock::now();
    must(host->vqx({"task", "list", "app.test"}), "task list");
    listing.push_back(seconds(Clock::now() - t0));
    t0 = Clock::now();
    must(host->run({"/bin/sh", "-e", host->dir().sub("shows.sh")}), "show calls");
    calls.push_back(seconds(Clock::now() - t0));
  }
  const double t = median(listing), c = median(calls);
  std::printf("2. task list with six tasks %.3f s, six show calls %.3f s, ratio %.2f\n", t, c, t / c);

  delete host;
  return 0;
}
