// `vqx update --check` against the work it cannot avoid, side by side in one
// run of the built vqx as the test account (a WebHost: the kit served in a
// private network namespace with a signed CLI feed beside it, the account's
// user manager): a data root with the PHP, Node.js and Caddy packages
// installed and one PHP site. The direct side (the worker driver's
// update-work word, one process like vqx) loads the same three packages with
// full verification, fetches the stable catalog once and checks the feed
// once. Goal: at most 1.3x. Also reported: the second verification an
// applied plan makes (its re-snapshot after the confirmation).
//
// Run as root after building vqx, the catalog kit's packages, the stand-ins,
// the worker driver and this program (ninja -C build vqx catalog-packages
// vqx_system_systemctl vqx_download_server vqx_worker_driver
// update_check_bench) in a tree whose download origin is
// http://127.0.0.1:PORT; it uses the test account (VQX_TEST_ACCOUNT, else
// vqxtest).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/signing.h"
#include "tests/support/tempdir.h"
#include "tests/web/web_host.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using Clock = std::chrono::steady_clock;
using Ran = testing::WebHost::Ran;

constexpr int kRounds = 7;
testing::WebHost* host = nullptr;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "update_check_bench: %s\n", text.c_str());
  delete host;
  std::exit(1);
}

Ran must(const Ran& r, const std::string& what) {
  if (!r.ok) die(what + ": " + r.err + r.out);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* build = std::getenv("VQX_BUILD_DIR");
  std::string buildDir = build ? build : VQX_DEFAULT_BUILD_DIR;
  auto signer = testing::Signer::configured();
  if (!signer) die("this build has a real signing key");
  auto started = testing::WebHost::start(buildDir, VQX_BENCH_DOWNLOAD_PORT, "ub");
  if (!started) die(started.error().message);
  host = started->release();
  const auto& account = host->account();
  const std::string app = host->dir().sub("app");
  testing::makeAccountDir(account, app, 0755);
  testing::writeAccountFile(account, app + "/index.php", "<?php echo 'app';\n", 0644);
  must(host->vqx({"web", "enable", "--email", "ops@example.com"}), "web enable");
  must(host->vqx({"site", "add", "app.test", app, "--tls", "off"}), "site add");
  auto nodes = nlohmann::json::parse(must(host->vqx({"catalog", "node"}), "catalog node").out, nullptr, false);
  if (!nodes.is_array() || nodes.empty()) die("the kit serves no Node.js package");
  must(host->vqx({"node", "install", nodes[0]["compatibilityLine"].get<std::string>()}), "node install");

  // A feed naming the running release, served beside the kit.
  std::time_t now = std::time(nullptr);
  auto entry = [](const std::string& arch) {
    const std::string sha(64, 'a');
    return nlohmann::json{{"arch", arch},
                          {"version", "0.7.0"},
                          {"archive",
                           {{"path", "releases/linux-cli/0.7.0/" + arch + "/" + sha + "/vqx-0.7.0-linux-" + arch +
                                         ".tar.gz"},
                            {"sha256", sha},
                            {"size", 1024}}}};
  };
  nlohmann::json feed = {{"schemaVersion", 1},
                         {"platform", "linux-cli"},
                         {"version", "0.7.0"},
                         {"generatedAt", core::formatUTC(now - 3600)},
                         {"expiresAt", core::formatUTC(now + 7 * 86400)},
                         {"productionQualified", true},
                         {"packages", {entry("amd64"), entry("arm64")}}};
  const std::string feedFile = host->dir().sub("cli-stable.json");
  testing::writeFile(feedFile, signer->envelope(feed.dump()), 0644);
  if (!host->serveCatalog("", {"linux/v1/cli-stable.json=" + feedFile})) die("the download server did not start");

  auto state = nlohmann::json::parse(testing::readFile(host->root() + "/workspace.json"));
  std::vector<std::string> packages;
  for (const auto& r : state["runtimes"]) packages.push_back(r["id"]);
  auto web = nlohmann::json::parse(must(host->vqx({"site", "info", "app.test", "--json"}), "site info").out);
  if (std::find(packages.begin(), packages.end(), web["packageID"]) == packages.end()) packages.push_back(web["packageID"]);
  if (packages.size() != 3) die("expected the PHP, Node.js and Caddy packages, found " + std::to_string(packages.size()));

  const std::string driver = buildDir + "/tests/web/vqx_worker_driver";
  std::vector<std::string> work{driver, "update-work", host->root()};
  work.insert(work.end(), packages.begin(), packages.end());
  std::vector<double> checks, direct, inner;
  for (int round = 0; round < kRounds; round++) {
    auto t0 = Clock::now();
    must(host->vqx({"update", "--check"}), "update --check");
    checks.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    Ran r = must(host->run(work), "update-work");
    direct.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r.out.starts_with("ok\n")) die("update-work: " + r.out);
    inner.push_back(std::stod(r.out.substr(3)));
  }
  const double c = median(checks), d = median(direct);
  std::printf("update --check %.3f s; three package loads + one catalog fetch + one feed check %.3f s (%.3f s of it "
              "inside the process); ratio %.2f (goal <= 1.3)\n",
              c, d, median(inner), c / d);

  // An applied plan takes a second snapshot after the confirmation, which
  // verifies every package in use again: one snapshot alone, timed the
  // same way (the driver's update-helpers word takes exactly one).
  std::vector<double> snapshots;
  for (int round = 0; round < kRounds; round++) {
    auto t0 = Clock::now();
    must(host->run({driver, "update-helpers", host->root()}), "update-helpers");
    snapshots.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("the applied plan's second verification (one snapshot) %.3f s\n", median(snapshots));
  delete host;
  return 0;
}
