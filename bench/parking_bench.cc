// `vqx park sync --json` with nothing to change, over 5 parked folders of 20
// static projects each, against `vqx sites --json` on the same data root:
// both start the program and read the committed web state; the sync also
// scans 100 projects and rewrites folders.json. Goal: at most 2x, and well
// under 100 ms absolute (the daemon runs it every 30 seconds). Also prints
// the fsyncs one unchanged sync costs (strace -c, when strace is present).
//
// Run as root after building vqx, the catalog kit's packages, the stand-ins
// and this program (ninja -C build vqx catalog-packages vqx_system_systemctl
// vqx_download_server parking_bench) in a tree whose download origin is
// http://127.0.0.1:PORT; it uses the test account (VQX_TEST_ACCOUNT, else
// vqxtest).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/account.h"
#include "tests/web/web_host.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ran = testing::WebHost::Ran;

constexpr int kFolders = 5;
constexpr int kProjects = 20;
constexpr int kRounds = 31;

testing::WebHost* host = nullptr;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "parking_bench: %s\n", text.c_str());
  delete host;
  std::exit(1);
}

double medianSeconds(const std::vector<std::string>& args) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; i++) {
    auto start = Clock::now();
    Ran r = host->vqx(args);
    if (!r.ok) die(args[0] + ": " + r.err);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const char* build = std::getenv("VQX_BUILD_DIR");
  std::string dir = build && *build ? build : VQX_DEFAULT_BUILD_DIR;
  auto started = testing::WebHost::start(dir, VQX_BENCH_DOWNLOAD_PORT, "pb");
  if (!started) die(started.error().message);
  host = started->release();
  const auto& account = host->account();
  for (int f = 0; f < kFolders; f++) {
    auto folder = host->dir().sub("Sites" + std::to_string(f));
    testing::makeAccountDir(account, folder, 0755);
    for (int p = 0; p < kProjects; p++) {
      auto project = folder + "/p" + std::to_string(f) + "x" + std::to_string(p);
      testing::makeAccountDir(account, project, 0755);
      testing::writeAccountFile(account, project + "/index.html", "ok\n", 0644);
    }
    Ran added = host->vqx({"park", "add", folder, "--json"});
    if (!added.ok) die("park add: " + added.err);
  }
  Ran check = host->vqx({"park", "sync", "--json"});
  auto result = nlohmann::json::parse(check.out, nullptr, false);
  if (!check.ok || result["changed"] != false) die("an unchanged sync changed something: " + check.out + check.err);

  double sync = medianSeconds({"park", "sync", "--json"});
  double sites = medianSeconds({"sites", "--json"});
  std::printf("park sync (unchanged, %d projects): %.1f ms\n", kFolders * kProjects, sync * 1000);
  std::printf("sites:                              %.1f ms\n", sites * 1000);
  std::printf("ratio: %.2f (goal: at most 2)\n", sync / sites);

  if (fs::exists("/usr/bin/strace")) {
    Ran traced = host->run({"/usr/bin/strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", "/dev/stdout",
                            host->vqxPath(), "park", "sync", "--json"});
    std::printf("fsyncs of one unchanged sync:\n%s", traced.out.c_str());
  }
  delete host;
  return 0;
}
