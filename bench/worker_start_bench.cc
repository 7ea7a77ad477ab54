// What a site worker's unit adds to starting its server: `systemctl --user
// start` of the worker unit until its socket (PHP) or port (Node) accepts,
// beside the server started directly on the same pool or entry until it
// accepts plus one load of its package (the worker mode loads it too).
// Goal: the unit side at most 1.25 times the direct side, for each kind.
//
// Run as root after building the catalog kit's packages, the worker driver
// and this program (ninja -C build catalog-packages vqx_worker_driver
// worker_start_bench); it starts the test account's user manager
// (VQX_TEST_ACCOUNT, else vqxtest) the way the site worker tests do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/web/site.h"
#include "internal/web/worker_modes.h"
#include "internal/workspace/workspace.h"
#include "tests/support/account.h"
#include "tests/support/download_server.h"
#include "tests/support/user_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An odd count, so the median is one measured value: index 15 / 2 = 7 of the sorted times, with
// seven on either side.
constexpr int kRounds = 15;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "worker_start_bench: %s\n", text.c_str());
  std::exit(1);
}

// Makes one connection attempt and drops it at once. A PHP site is probed on its Unix socket, any
// other kind on its loopback port. A successful connect means the server is listening; no request
// is sent, so the time to answer one is not part of any figure.
bool accepts(const web::Site& site) {
  int fd;
  int rc;
  if (site.kind == "php") {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", site.socket.c_str());
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(site.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

// Polls until the worker's state matches up, and serves both directions: waiting for a start and
// waiting for the address to be free again. The 1 ms sleep bounds how coarse each measured time
// is, and 30 seconds without the wanted state ends the program.
void waitFor(const web::Site& site, bool up) {
  auto deadline = Clock::now() + 30s;
  while (accepts(site) != up) {
    if (Clock::now() > deadline) die("worker of " + site.domain + (up ? " never accepted" : " never stopped"));
    std::this_thread::sleep_for(1ms);
  }
}

// Takes its own copy, so sorting leaves the caller's series in order of measurement. The vector
// must not be empty, since the middle element is read unconditionally.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string buildDir() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return b ? b : VQX_DEFAULT_BUILD_DIR;
}

}  // namespace

// Installs three packages from the locally built kit, stages one PHP and one Node site, then times
// each site's worker in three ways per round: through systemd, through the worker mode alone, and
// as a bare server. Work that belongs to the account runs through inAccountChild or runAsAccount,
// while main keeps the site state and prints the result.
int main() {
  if (::geteuid() != 0) die("run as root");
  auto account = testing::testAccount();
  if (!account) die(account.error().message);
  testing::AccountDir dir(*account);
  std::string root = dir.sub("data");
  for (std::string name : {"php", "node"}) testing::makeAccountDir(*account, dir.sub(name), 0755);
  testing::writeAccountFile(*account, dir.sub("php/index.php"), "<?php echo 1;\n", 0644);
  // The server takes PORT and HOST from its environment, so whichever way starts it has to supply
  // both.
  testing::writeAccountFile(*account, dir.sub("node/server.js"),
                            "require('http').createServer((q, s) => s.end()).listen(Number(process.env.PORT), "
                            "process.env.HOST);\n",
                            0644);
  auto manager = testing::UserManager::start(*account);
  if (!manager) die(manager.error().message);
  // systemctl --user finds the account's manager through XDG_RUNTIME_DIR, so this environment goes
  // to every systemctl call below.
  std::vector<std::string> env{"HOME=" + account->home, "PATH=/usr/bin:/bin",
                               "XDG_RUNTIME_DIR=/run/user/" + account->uid};

  // Packages, a committed generation with one PHP and one Node site, and
  // their worker units, all written by the product inside the driver.
  testing::DownloadServer server(testing::DownloadServer::Options{.root = buildDir() + "/catalog-kit"});
  std::string origin = server.origin();
  web::State state;
  std::string made = testing::inAccountChild(*account, {}, env, [&]() -> std::string {
    catalog::Client client = catalog::defaultClient();
    // Fetches the manifest from the local download server instead of the client's default address.
    client.baseURL = origin;
    auto manifest = client.fetch(core::Context::background(), false);
    if (!manifest) return "fetch: " + manifest.error().message;
    std::string ids;
    // The order matters: the ids come back one per line in this order and are later picked by
    // index, 0 for caddy, 1 for php and 2 for node.
    for (std::string kind : {"caddy", "php", "node"}) {
      auto package = catalog::select(kind, "latest", "amd64", *manifest);
      if (!package) return package.error().message;
      if (auto d = catalog::install(client, core::Context::background(), root, *package); !d) return d.error().message;
      ids += package->id + "\n";
    }
    return ids;
  });
  // The callback returns either three ids or an error text, and the line count tells them apart.
  // Trimming first drops the newline after the last id. A one-line error such as a failed fetch
  // gives one piece instead of three and is printed as the reason for stopping.
  auto ids = core::split(core::trimSpace(made), '\n');
  if (ids.size() != 3) die(made);
  std::string phpWorker = workspace::id(), nodeWorker = workspace::id();
  // Derives a port between 20000 and 39999 from the process id, so that concurrent runs are
  // unlikely to meet on one port. Process 45123, for example, gets 20000 + 5123 = 25123.
  int port = 20000 + static_cast<int>(::getpid() % 20000);
  state = web::State{.revision = workspace::id(), .caddyPackageID = ids[0]};
  // The PHP site carries a socket path and the Node site below a port, matching the two branches
  // of accepts.
  state.sites.push_back(web::Site{.id = workspace::id(), .domain = "php.test", .kind = "php", .root = dir.sub("php"),
                                  .tls = "off", .enabled = true, .packageID = ids[1], .worker = phpWorker,
                                  .socket = web::workerSocket(root, phpWorker), .memoryLimit = "128M",
                                  .uploadLimit = "8M", .timeoutSeconds = 60, .workers = 2});
  state.sites.push_back(web::Site{.id = workspace::id(), .domain = "node.test", .kind = "node", .root = dir.sub("node"),
                                  .tls = "off", .enabled = true, .packageID = ids[2], .worker = nodeWorker,
                                  .port = port, .entry = "server.js", .timeoutSeconds = 60, .workers = 1});
  std::string stateFile = dir.sub("state.json");
  testing::writeAccountFile(*account, stateFile, core::dumpIndented(web::toJson(state)));
  std::string driver = buildDir() + "/tests/web/vqx_worker_driver";
  // Staging has to finish with exactly "ok" before the revision is committed; any other output is
  // reported together with the driver's error stream.
  auto staged = testing::runAsAccount(*account, {.argv = {driver, "stage", root, stateFile}});
  if (!staged || staged->out != "ok\n") die("stage: " + (staged ? staged->out + staged->err : staged.error().message));
  std::string result = testing::inAccountChild(*account, {}, env, [&]() -> std::string {
    // Makes the staged revision current before any unit is started.
    if (auto s = web::commitPointer(root, state.revision, "current"); !s) return s.error().message;
    std::string generation = root + "/web/generations/" + state.revision;
    std::string out;
    for (const auto& site : state.sites) {
      std::string unit = "vqx-site-" + site.worker + ".service";
      // Any failure to run systemctl, or a nonzero exit, ends the run, so a broken unit cannot
      // contribute a time.
      auto systemctl = [&](const std::string& verb) {
        auto r = core::run({.argv = {"/usr/bin/systemctl", "--user", verb, unit}, .env = env}, {.timeout = 60s});
        if (!r || !r->status.success()) die("systemctl " + verb + " " + unit);
      };
      // Begins from a stopped worker whatever staging left behind. With one still running, the
      // first wait for a start would return at once and record a time far too short.
      systemctl("stop");
      waitFor(site, false);
      std::vector<double> viaUnit, direct, mode;
      // Each round measures all three ways in turn, so a slow drift in machine load touches them
      // alike. They share one socket or port, which is why each way waits for refusal before the
      // next begins; otherwise the probe could reach the previous server.
      for (int i = 0; i < kRounds; i++) {
        auto t0 = Clock::now();
        systemctl("start");
        waitFor(site, true);
        // Covers the systemctl process itself as well as the worker's start.
        viaUnit.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        systemctl("stop");
        waitFor(site, false);

        // The worker mode alone, as the unit starts it but without systemd.
        t0 = Clock::now();
        // Runs the driver in its worker mode with the root, revision and worker id, and with an
        // explicitly empty environment.
        auto worker = core::spawn({.argv = {driver, "internal-site-worker", root, state.revision, site.worker},
                                   .env = std::vector<std::string>{}});
        if (!worker) return worker.error().message;
        waitFor(site, true);
        mode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ::kill(*worker, site.kind == "php" ? SIGQUIT : SIGTERM);
        (void)core::waitChild(*worker);
        // The child has been signalled and reaped by now: SIGQUIT is php-fpm's graceful stop, and
        // Node gets SIGTERM.
        waitFor(site, false);

        // The clock starts before the package load, so building the environment and reading the
        // PHP arguments count toward the direct side too.
        t0 = Clock::now();
        auto package = catalog::loadInstalled(root, site.packageID);
        if (!package) return package.error().message;
        auto account = core::lookupAccountByUid(::geteuid());
        auto clean = web::cleanWorkerEnvironment(account->home, package->dir, {}, site);
        std::vector<std::string> argv;
        if (site.kind == "php") {
          argv = {package->dir + "/" + package->package.executables.at("php-fpm")};
          // PHP's extra arguments come from the staged generation as a JSON array of strings, read
          // with a limit of 1 MiB, so the direct start uses the same pool files.
          auto arguments = core::parseJSON(*core::readFileNoFollow(generation + "/" + site.worker + ".php.json", 1 << 20));
          for (const auto& a : *arguments) argv.push_back(a.get<std::string>());
          // Staying in the foreground keeps the spawned process as the php-fpm master, the one
          // that is signalled and reaped below.
          argv.insert(argv.end(), {"--nodaemonize", "--fpm-config", generation + "/" + site.worker + ".conf"});
        } else {
          argv = {package->dir + "/" + package->package.executables.at("node"), site.root + "/" + site.entry};
        }
        auto pid = core::spawn({.argv = argv, .env = *clean, .dir = site.root});
        if (!pid) return pid.error().message;
        waitFor(site, true);
        direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ::kill(*pid, site.kind == "php" ? SIGQUIT : SIGTERM);
        (void)core::waitChild(*pid);
        waitFor(site, false);
      }
      char line[256];
      // The ratio divides the two medians rather than taking the median of per-round ratios: 50 ms
      // by unit against 40 ms direct prints 1.25, just within the goal.
      std::snprintf(line, sizeof line,
                    "%-5s unit %7.1f ms   direct %7.1f ms   ratio %.2f (goal <= 1.25)   worker mode alone %7.1f ms\n",
                    site.kind.c_str(), median(viaUnit), median(direct), median(viaUnit) / median(direct),
                    median(mode));
      out += line;
    }
    return out;
  });
  std::printf("medians of %d starts each\n%s", kRounds, result.c_str());
  // The unit files lie in the account's own systemd directory, so they are removed one by one
  // here.
  std::string units = account->home + "/.config/systemd/user/";
  for (const auto& site : state.sites) fs::remove(units + "vqx-site-" + site.worker + ".service");
  return 0;
}
