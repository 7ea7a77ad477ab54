// What the guarded apply step adds to the work it cannot avoid: an apply
// that changes nothing (a new generation, no candidate, the router unit
// unchanged, the commit, the load into the running router and its
// confirmation, the reconciliation), beside the router program's adapt and
// validate of the same generation, one load of it into the router with its
// read-back, and the three loads of the router package such an apply makes.
// Goal: the apply at most 1.5 times the direct side. The worker driver times
// both sides in alternation, as the account, against the real router.
//
// Run as root, with VQX_SOURCE_DIR set to the source tree, after building
// the catalog kit's packages, the worker driver,
// the system-scope systemctl stand-in and this program (ninja -C build
// catalog-packages vqx_worker_driver vqx_system_systemctl apply_bench); it
// starts the test account's user manager (VQX_TEST_ACCOUNT, else vqxtest) in
// a private network namespace the way the site worker tests do.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/web/site.h"
#include "tests/support/account.h"
#include "tests/support/download_server.h"
#include "tests/support/fake_loginctl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"
#include "tests/support/user_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using namespace std::chrono_literals;

constexpr int kRounds = 15;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "apply_bench: %s\n", text.c_str());
  std::exit(1);
}

void rootDir(const std::string& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(0755));
}

}  // namespace

int main() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  std::string build = b ? b : VQX_DEFAULT_BUILD_DIR;
  auto account = testing::testAccount();
  if (!account) die(account.error().message);
  testing::AccountDir dir(*account);
  testing::TempDir system;
  std::string root = dir.sub("data");

  testing::DownloadServer server(testing::DownloadServer::Options{.root = build + "/catalog-kit"});
  std::string origin = server.origin();
  std::string caddy = testing::inAccountChild(
      *account, {}, {"HOME=" + account->home, "PATH=/usr/bin:/bin"}, [&]() -> std::string {
        catalog::Client client = catalog::defaultClient();
        client.baseURL = origin;
        auto manifest = client.fetch(core::Context::background(), false);
        if (!manifest) return "error: " + manifest.error().message;
        auto package = catalog::select("caddy", "latest", "amd64", *manifest);
        if (!package) return "error: " + package.error().message;
        auto installed = catalog::install(client, core::Context::background(), root, *package);
        if (!installed) return "error: " + installed.error().message;
        return package->id;
      });
  if (core::hasPrefix(caddy, "error") || core::hasPrefix(caddy, "child failed")) die(caddy);

  std::string bin = dir.sub("bin");
  testing::makeAccountDir(*account, bin, 0755);
  std::string driver = bin + "/vqx-driver";
  fs::copy_file(build + "/tests/web/vqx_worker_driver", driver);
  if (::chown(driver.c_str(), std::stoul(account->uid), std::stoul(account->gid)) != 0) die("chown driver");

  std::string units = system.sub("units"), standin = units + "/.vqx-standin", sudoers = system.sub("sudoers.d");
  rootDir(system.path());
  rootDir(units);
  rootDir(standin);
  rootDir(sudoers);
  fs::copy_file("/usr/bin/systemctl", standin + "/systemctl.real");
  std::string unit = "vqx-web-" + account->uid + ".service", user = account->name + " ALL=(root) NOPASSWD: ";
  testing::writeFile(sudoers + "/vqx-bench",
                     user + "/usr/bin/install -o root -g root -m 0644 -- " + root + "/web/router.service " +
                         "/etc/systemd/system/" + unit + "\n" + user + "/usr/bin/systemctl daemon-reload\n" + user +
                         "/usr/bin/systemctl enable --now " + unit + "\n",
                     0440);
  testing::FakeLoginctl loginctl;
  loginctl.setLingering(account->uid, true);
  std::vector<std::pair<std::string, std::string>> binds = {
      {build + "/tests/support/vqx_system_systemctl", "/usr/bin/systemctl"},
      loginctl.bind(),
      {units, "/etc/systemd/system"},
      {sudoers, "/etc/sudoers.d"}};

  testing::NetworkNamespace ns("ab");
  auto manager = testing::UserManager::start(*account, ns.name());
  if (!manager) die(manager.error().message);

  std::string site = dir.sub("site");
  testing::makeAccountDir(*account, site, 0755);
  testing::writeAccountFile(*account, site + "/index.html", "ok\n", 0644);
  web::State state{.revision = std::string(32, 'a'), .caddyPackageID = caddy};
  state.sites.push_back(web::Site{.id = std::string(32, '1'), .domain = "static.test", .kind = "static",
                                  .root = site, .tls = "off", .enabled = true});
  std::string stateFile = dir.sub("state.json");
  testing::writeAccountFile(*account, stateFile, core::dumpIndented(web::toJson(state)), 0600);

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), driver);
    auto r = testing::runAsAccount(*account, {.argv = args, .binds = binds, .netns = ns.name(), .timeout = 600s});
    if (!r) die(r.error().message);
    if (!core::hasPrefix(r->out, "ok\n")) die(r->out + r->err);
    return r->out.substr(3);
  };
  run({"apply", root, stateFile});
  std::printf("%s", run({"time-apply", root, std::to_string(kRounds)}).c_str());

  std::string recorded = standin + "/" + unit + ".state";
  if (fs::exists(recorded)) {
    pid_t pid = std::stoi(testing::readFile(recorded));
    if (pid > 1) ::kill(pid, SIGTERM);
  }
  (*manager)->stop();
  return 0;
}
