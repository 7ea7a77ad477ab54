// Site workers in the test account's real systemd --user, the router's
// system unit through Debian's sudo and the system-scope systemctl
// stand-in, local authority trust in a private copy of the trust store, and
// the verified local-router transport against that router. One user
// manager, one network namespace and one router for the whole program.
//
// The product runs inside the worker driver (tests/web/worker_driver_main.cc)
// copied to a path holding "%" and "$", so every unit it writes must quote
// that path for systemd and env to run it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/version.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"
#include "tests/support/account.h"
#include "tests/support/download_server.h"
#include "tests/support/fake_loginctl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"
#include "tests/support/user_manager.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"
#include "tests/web/router_platform.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;

// An unset VQX_BUILD_DIR gives an empty string, so the kit path becomes "/catalog-kit". With no
// manifest there the suite skips instead of failing.
std::string buildDir() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return b ? b : "";
}

// All state is static and shared by the cases, and most cases change it: each apply moves the
// links under web/, and a case may leave extra sites behind. A case therefore reads the present
// state with committed() and compares links with values it took itself, instead of assuming that
// firstState() still holds.
class SiteWorkers : public ::testing::Test {
 protected:
  // Builds the shared environment in dependency order. A skip or a failed ASSERT returns from here
  // at once and leaves the later pointers null, manager_ among them, which is what SetUp tests.
  static void SetUpTestSuite() {
    std::string kit = buildDir() + "/catalog-kit";
    // Checked before the account is made, so on this skip account_ is still null and the teardown
    // returns without touching anything.
    if (!fs::exists(kit + "/linux/v1/catalog-stable.json")) GTEST_SKIP() << "the catalog kit packages are not built";
    auto a = testing::testAccount();
    ASSERT_TRUE(a) << a.error().message;
    account_ = new core::Account(*a);
    dir_ = new testing::AccountDir(*account_);
    root_ = dir_->sub("data");

    // The packages, installed from the kit outside the namespace.
    testing::DownloadServer server(testing::DownloadServer::Options{.root = kit});
    std::string origin = server.origin();
    // The lambda runs as the account, so the installed packages belong to it. Its result comes
    // back as one string, used for success and failure alike: three lines of "id program" when all
    // went well, otherwise the error text.
    std::string installed = testing::inAccountChild(
        *account_, {}, {"HOME=" + account_->home, "PATH=/usr/bin:/bin"}, [&]() -> std::string {
          catalog::Client client = catalog::defaultClient();
          client.baseURL = origin;
          auto manifest = client.fetch(core::Context::background(), false);
          if (!manifest) return "fetch: " + manifest.error().message;
          std::string ids;
          for (std::string kind : {"caddy", "php", "node"}) {
            auto package = catalog::select(kind, "latest", "amd64", *manifest);
            if (!package) return package.error().message;
            auto dir = catalog::install(client, core::Context::background(), root_, *package);
            if (!dir) return "install: " + dir.error().message;
            // The executables are looked up by program name, which equals the kind except for PHP,
            // where the worker runs php-fpm. The loop order caddy, php, node fixes the indexes 0,
            // 1 and 2 used in packages_ and programs_.
            ids += package->id + " " + package->executables.at(kind == "php" ? "php-fpm" : kind) + "\n";
          }
          return ids;
        });
    auto lines = core::split(core::trimSpace(installed), '\n');
    // An error message does not have the expected three lines, so this one check catches a failed
    // fetch, selection or install, and prints its reason.
    ASSERT_EQ(lines.size(), 3u) << installed;
    for (int i = 0; i < 3; i++) {
      auto f = core::split(lines[i], ' ');
      packages_[i] = f[0];
      // The second field is relative to the package's own directory, so the full path is the data
      // root, "packages", the id and then that field.
      programs_[i] = root_ + "/packages/" + f[0] + "/" + f[1];
    }

    // The driver at a path systemd and env must be told to read literally.
    std::string bin = dir_->sub("bin 100%$HOME");
    // The name holds a space, a percent sign and a dollar sign. In a unit file the space would
    // split the argument, "%" would start a specifier and "$" a variable, so a writer that forgets
    // any of the three produces a unit that cannot find the driver.
    testing::makeAccountDir(*account_, bin, 0755);
    driver_ = bin + "/vqx-driver";
    fs::copy_file(buildDir() + "/tests/web/vqx_worker_driver", driver_);
    // The copy belongs to the user running the tests, who must be able to give files away, so it
    // is handed to the account before the account runs it.
    ASSERT_EQ(::chown(driver_.c_str(), std::stoul(account_->uid), std::stoul(account_->gid)), 0);
    fs::permissions(driver_, fs::perms(0755));

    // Private system directories, bound only for the product's processes.
    system_ = new testing::RouterPlatform(*account_, root_, buildDir());
    // Kept apart from system_ because both driver() and curl() pass the same binds. That is how a
    // certificate which the driver installs becomes visible to curl.
    binds_ = system_->binds();

    // The namespace comes first because the user manager is started inside it by name. The
    // workers, the driver and curl then share one loopback, so ports 80, 443 and 3000 cannot clash
    // with those of the host.
    ns_ = new testing::NetworkNamespace("wk");
    auto manager = testing::UserManager::start(*account_, ns_->name());
    ASSERT_TRUE(manager) << manager.error().message;
    // Ownership moves to the raw static pointer here, and TearDownTestSuite deletes it. From this
    // point on SetUp lets the cases run.
    manager_ = manager->release();

    // Site folders.
    for (std::string name : {"php", "node", "static"}) testing::makeAccountDir(*account_, dir_->sub(name), 0755);
    testing::writeAccountFile(*account_, dir_->sub("php/index.php"), "<?php echo \"php ok\\n\";\n", 0644);
    testing::writeAccountFile(*account_, dir_->sub("static/index.html"), "static ok\n", 0644);
    // Answers 204 and not 200, so the health gate in firstState() passes only if the configured
    // status is really compared.
    testing::writeAccountFile(*account_, dir_->sub("php/health.php"), "<?php http_response_code(204);\n", 0644);
    // Answers with a redirect to a page that works, so a health check that followed redirects
    // would pass wrongly.
    testing::writeAccountFile(*account_, dir_->sub("php/moved.php"), "<?php header('Location: /', true, 302);\n", 0644);
    // Exits with 1 at once, for the case of a worker that does not stay running.
    testing::writeAccountFile(*account_, dir_->sub("node/exits.js"), "process.exit(1);\n", 0644);
    // The interval keeps the process alive but nothing listens on its port, so waiting for this
    // worker goes on until something cancels it.
    testing::writeAccountFile(*account_, dir_->sub("node/silent.js"), "setInterval(() => {}, 1000);\n", 0644);
    // Takes port and address from its environment and prints NODE_ENV, so the reply "node
    // production" proves that the worker passed on all three values.
    testing::writeAccountFile(*account_, dir_->sub("node/server.js"),
                              "require('http').createServer((q, s) => s.end('node ' + process.env.NODE_ENV + "
                              "'\\n')).listen(Number(process.env.PORT), process.env.HOST);\n",
                              0644);
  }

  // Deletes in the reverse order of creation: the manager before the namespace it runs in, the
  // directory before its account. After a set-up that stopped halfway some pointers are still
  // null, and deleting null does nothing.
  static void TearDownTestSuite() {
    if (!account_) return;
    delete first_;
    first_ = nullptr;
    delete manager_;
    delete system_;
    delete ns_;
    delete dir_;
    delete account_;
  }

  void SetUp() override {
    if (!manager_) GTEST_SKIP() << "not set up";
  }

  static std::string entry() { return system_->trustEntry(); }

  // The driver as the account, in the namespace with the private system
  // directories; its standard output (the programs it runs through sudo
  // may talk on standard error).
  // The trust store's update may take the product's whole limit for it (five
  // minutes on a busy host) and its grace; every other step answers well
  // within two minutes even under load.
  static constexpr std::chrono::seconds kTrustLimit{330};

  // On success the result is standard output alone, so a case can compare it exactly. A failing
  // exit adds standard error and the exit text, which breaks such a comparison and shows the
  // reason. A product error printed as an "error:" line is expected with a successful exit, so it
  // too can be compared in full.
  static std::string driver(std::vector<std::string> args, bool withBinds = true,
                            std::chrono::seconds limit = 120s) {
    args.insert(args.begin(), driver_);
    auto r = testing::runAsAccount(*account_, {.argv = args, .env = {testing::slowdownVariable()},
                                               .binds = withBinds ? binds_ : decltype(binds_){},
                                               .netns = ns_->name(), .timeout = limit});
    if (!r) return r.error().message;
    return r->out + (r->status.success() ? "" : r->err + "(" + core::exitText(r->status) + ")");
  }

  // Joins standard output and standard error, so a refused connection gives curl's message where
  // the page would be. The ten seconds given to curl end before the process limit of thirty, which
  // keeps that message instead of a timeout from the runner.
  static std::string curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "10"});
    auto r = testing::runAsAccount(*account_, {.argv = args, .binds = binds_, .netns = ns_->name(), .timeout = 30s});
    return r ? r->out + r->err : r.error().message;
  }

  // The file is named after the revision, so states with different revisions do not overwrite each
  // other. Callers must set the revision before calling this.
  static std::string stateFile(const State& state) {
    std::string path = dir_->sub("state-" + state.revision + ".json");
    testing::writeAccountFile(*account_, path, core::dumpIndented(toJson(state)), 0600);
    return path;
  }

  // The site id is fixed, so two calls with different workers describe the same site moved to a
  // new worker. The socket path is derived from the worker and changes with it. A caller that
  // wants a second PHP site must replace id and domain, as freshSite() does.
  static Site phpSite(const std::string& worker) {
    return Site{.id = std::string(32, '1'), .domain = "php.test", .kind = "php", .root = dir_->sub("php"),
                .tls = "off", .enabled = true, .packageID = packages_[1], .runtimeVersion = "8.2",
                .runtimeLine = "8.2", .worker = worker, .socket = workerSocket(root_, worker),
                .memoryLimit = "128M", .uploadLimit = "8M", .timeoutSeconds = 60, .workers = 2};
  }
  // The cases address the sites by position: 0 is PHP with a health gate, 1 is Node on port 3000,
  // 2 is a static site with a local certificate and no worker. The revision is a placeholder that
  // apply() replaces.
  static State firstState() {
    State s{.revision = std::string(32, 'a'), .caddyPackageID = packages_[0]};
    s.sites.push_back(phpSite(kPhpWorker));
    s.sites.back().healthPath = "/health.php";
    // Must match what health.php answers, otherwise the first apply fails at the gate and the
    // cases that build on it fail too.
    s.sites.back().healthStatus = 204;
    s.sites.back().healthTimeout = 10;
    s.sites.push_back(Site{.id = std::string(32, '2'), .domain = "node.test", .kind = "node", .root = dir_->sub("node"),
                           .tls = "off", .enabled = true, .packageID = packages_[2], .runtimeVersion = "20",
                           .runtimeLine = "20", .worker = kNodeWorker, .port = 3000, .entry = "server.js",
                           .timeoutSeconds = 60, .workers = 1});
    s.sites.push_back(Site{.id = std::string(32, '3'), .domain = "local.test", .kind = "static",
                           .root = dir_->sub("static"), .tls = "local", .enabled = true});
    return s;
  }

  static std::string mainPID(const std::string& unit) { return manager_->property(unit, "MainPID"); }

  // One apply through the driver with its report: the status line(s), the
  // result, and the traced preparation, stops, enables and undo in order.
  struct Outcome {
    // The lines before the JSON result, joined by newlines. A failed undo adds a second line here,
    // and output without any JSON ends up here as a whole.
    std::string status;
    // Stays null when no line begins with "{", and becomes a discarded value when such a line does
    // not parse, because exceptions are turned off for the parse.
    nlohmann::json result;
    std::vector<std::string> trace;
  };
  // Gives the state a new revision whatever the caller had set, so an unchanged state can be
  // applied again. The output is split by position: "ok", then "{...}", then "systemctl --user
  // enable x" gives the status "ok", the parsed result and a trace of one entry.
  static Outcome apply(State state, std::vector<std::string> options = {}, const std::string& root = root_) {
    state.revision = workspace::id();
    std::vector<std::string> args{"apply", root, stateFile(state), "report"};
    args.insert(args.end(), options.begin(), options.end());
    std::string out = driver(args);
    Outcome o;
    bool json = false;
    for (const auto& line : core::split(core::trimSpace(out), '\n')) {
      // Only the first line that begins with "{" is taken as the result, which the driver must
      // therefore print on one line. Whatever follows is trace, even if it begins with "{" too.
      if (!json && core::hasPrefix(line, "{")) {
        o.result = nlohmann::json::parse(line, nullptr, false);
        json = true;
      } else if (json) {
        o.trace.push_back(line);
      } else {
        o.status += (o.status.empty() ? "" : "\n") + line;
      }
    }
    return o;
  }
  // The first apply of firstState(), which the later cases build on: made by
  // whichever case needs it first, so that each case also runs on its own.
  static const Outcome& firstApply() {
    // The outcome is kept even when the apply failed, so later cases see the same failure at once
    // instead of repeating a slow apply on a half-changed root.
    if (!first_) {
      first_ = new Outcome(apply(firstState()));
      // Taken right after the apply, because later applies move "current". The retirement case
      // needs this revision to find the generation that holds the first workers' files.
      if (first_->status == "ok") firstRevision_ = pointer("current");
    }
    return *first_;
  }
  // The links point at generation directories named by revision, so the last part of the target is
  // the revision. A missing link gives an empty string through the error code instead of an
  // exception.
  static std::string pointer(const std::string& name, const std::string& root = root_) {
    std::error_code ec;
    return fs::read_symlink(root + "/web/" + name, ec).filename().string();
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure it
  // returns an empty State, so the case is already marked as failed and its later checks run
  // against a state without sites.
  static State committed() {
    auto text = core::readFileNoFollow(root_ + "/web/current/state.json", 1 << 20);
    EXPECT_TRUE(text);
    auto state = stateFromJson(*core::parseJSON(text.value_or("{}")));
    EXPECT_TRUE(state);
    return state.value_or(State{});
  }
  // Must match the traced command word for word. The --no-block means that the stop is requested
  // without waiting, so a case that needs the worker stopped has to poll for it.
  static std::string stopOf(const std::string& worker) {
    return "systemctl --user stop --no-block vqx-site-" + worker + ".service";
  }
  static std::string enableOf(const std::string& worker) {
    return "systemctl --user enable vqx-site-" + worker + ".service";
  }
  // A new site of the kind with a fresh id and worker.
  static Site freshSite(const std::string& domain, const std::string& kind, const std::string& entry = "") {
    std::string worker = workspace::id();
    if (kind == "php") {
      Site site = phpSite(worker);
      site.id = workspace::id();
      site.domain = domain;
      return site;
    }
    // The port follows from the domain: 3100 plus a hash remainder of 0 to 799 gives 3100 to 3899,
    // which keeps clear of port 3000 used by the first Node site. The entry matters for Node
    // alone; the PHP branch above ignores it.
    return Site{.id = workspace::id(), .domain = domain, .kind = "node", .root = dir_->sub("node"), .tls = "off",
                .enabled = true, .packageID = packages_[2], .runtimeVersion = "20", .runtimeLine = "20",
                .worker = worker, .port = 3100 + static_cast<int>(std::hash<std::string>{}(domain) % 800),
                .entry = entry, .timeoutSeconds = 60, .workers = 1};
  }

  // Fresh for every run: the account's unit directory outlives the run.
  static inline const std::string kPhpWorker = workspace::id();
  static inline const std::string kNodeWorker = workspace::id();
  static inline core::Account* account_ = nullptr;
  static inline testing::AccountDir* dir_ = nullptr;
  static inline testing::RouterPlatform* system_ = nullptr;
  static inline testing::NetworkNamespace* ns_ = nullptr;
  static inline testing::UserManager* manager_ = nullptr;
  static inline std::string root_, driver_, firstRevision_;
  static inline std::string packages_[3], programs_[3];  // caddy, php, node
  // Pairs for the private system directories, copied from system_ during set-up and handed to the
  // processes that driver() and curl() start.
  static inline std::vector<std::pair<std::string, std::string>> binds_;
  static inline Outcome* first_ = nullptr;
};

TEST_F(SiteWorkers, WorkersAndTheRouterServeAfterAnApply) {
  // Without an initial state a fresh data root has nothing to change.
  std::string fresh = dir_->sub("fresh");
  testing::makeAccountDir(*account_, fresh, 0700);
  auto refused = apply(firstState(), {"no-initial"}, fresh);
  EXPECT_EQ(refused.status, "error: enable web routing first with vqx web enable --email <address>");
  // The refused apply may create the directory but must leave no generation in it. The check needs
  // the directory to exist, since is_empty throws for a missing path.
  EXPECT_TRUE(fs::is_empty(fresh + "/web/generations"));
  EXPECT_FALSE(fs::is_symlink(fresh + "/web/current"));

  // The candidates (PHP gated on its health page, then Node) started,
  // waited for, enabled in order; the router started and confirmed.
  const auto& first = firstApply();
  ASSERT_EQ(first.status, "ok");
  EXPECT_EQ(first.result["applied"], true);
  EXPECT_EQ(first.result["message"], "Web routes applied. Enabled sites start automatically at boot.");
  // No "prepare" or "undo" appears because those options were not given, and no stop appears
  // because the worker units are new. The static site has no worker and so adds no entry.
  EXPECT_EQ(first.trace, (std::vector<std::string>{enableOf(kPhpWorker), enableOf(kNodeWorker)}));
  // "current" names the saved configuration and "active" the one the router confirmed, so the two
  // are equal only after a complete apply.
  EXPECT_EQ(pointer("active"), pointer("current"));
  EXPECT_EQ(first.result["state"]["revision"], pointer("current"));

  // The PHP worker: the unit's main process became the package's php-fpm,
  // on a socket of the account alone.
  std::string php = "vqx-site-" + kPhpWorker + ".service";
  std::string pid = mainPID(php);
  // systemd reports 0 for a unit without a main process, and /proc/0 does not exist, so this must
  // hold before the link below is read.
  ASSERT_NE(pid, "0");
  // The unit starts env, which starts the driver, which starts php-fpm. That the main process is
  // php-fpm shows that each replaced itself by exec, so systemd signals and watches the real
  // server and not a wrapper.
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), fs::canonical(programs_[1]));
  struct stat st {};
  ASSERT_EQ(::stat(workerSocket(root_, kPhpWorker).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask covers all group and other bits, so any access beyond the owner's fails the check.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(manager_->property(php, "UnitFileState"), "enabled");
  std::string unitText = readFile(account_->home + "/.config/systemd/user/" + php);
  // In the unit "%%" stands for one percent sign and "$$" for one dollar sign, so "bin 100%$HOME"
  // is written as "bin 100%%$$HOME" inside quotes that protect the space. The -i makes env start
  // the driver with an empty environment.
  EXPECT_NE(unitText.find("ExecStart=/usr/bin/env -i \"" + dir_->sub("bin 100%%$$HOME") + "/vqx-driver\""),
            std::string::npos)
      << unitText;

  // Node: the routed listener passed, and the node program is the main process.
  std::string node = "vqx-site-" + kNodeWorker + ".service";
  EXPECT_EQ(fs::read_symlink("/proc/" + mainPID(node) + "/exe"), fs::canonical(programs_[2]));

  // The router: the stand-in started it as the account with the one capability.
  std::string state = readFile(system_->sub("units/.vqx-standin/vqx-web-" + account_->uid + ".service.state"));
  std::string router = core::split(state, ' ')[0];
  std::string status = readFile("/proc/" + router + "/status");
  EXPECT_NE(status.find("\nUid:\t" + account_->uid + "\t"), std::string::npos) << status;
  // 0x400 is bit 10, CAP_NET_BIND_SERVICE, which lets a process without root bind ports 80 and
  // 443. Comparing the whole mask also fails if the router was given any further ambient
  // capability.
  EXPECT_NE(status.find("\nCapAmb:\t0000000000000400\n"), std::string::npos) << status;
  EXPECT_EQ(curl({"-H", "Host: php.test", "http://127.0.0.1/"}), "php ok\n");
  EXPECT_EQ(curl({"-H", "Host: node.test", "http://127.0.0.1/"}), "node production\n");

  // An unchanged rendering touches nothing through sudo.
  std::string calls = readFile(system_->sub("units/.vqx-standin/calls"));
  EXPECT_NE(calls.find("0 daemon-reload\n0 enable --now vqx-web-" + account_->uid + ".service\n"), std::string::npos)
      << calls;
  struct stat before {}, after {};
  std::string routerUnitPath = system_->sub("units/vqx-web-" + account_->uid + ".service");
  ASSERT_EQ(::stat(routerUnitPath.c_str(), &before), 0);
  EXPECT_EQ(driver({"install-router", root_}), "ok\n");
  EXPECT_EQ(readFile(system_->sub("units/.vqx-standin/calls")), calls);
  ASSERT_EQ(::stat(routerUnitPath.c_str(), &after), 0);
  // Equal content would not show whether the file was written again, because a new copy has the
  // same text. Replacing the file would give it another inode.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the unit was copied again";
  std::string routerUnit = system_->sub("units/vqx-web-" + account_->uid + ".service");
  struct stat unit {};
  ASSERT_EQ(::stat(routerUnit.c_str(), &unit), 0);
  EXPECT_EQ(unit.st_uid, 0u);
  // Root owns the unit and no one else may write to it, so the account cannot change what the
  // system manager runs except through sudo.
  EXPECT_EQ(unit.st_mode & 07777, 0644u);

  // A rendering that differs from the installed unit (as after a router
  // update) is copied and reloaded once.
  std::string rendered = readFile(routerUnit);
  // An added comment line changes the text but not the meaning, so the comparison must look at the
  // file's content to notice the difference.
  testing::writeFile(routerUnit, rendered + "# older\n", 0644);
  EXPECT_EQ(driver({"install-router", root_}), "ok\n");
  EXPECT_EQ(readFile(routerUnit), rendered);
  // The log grows by exactly one reload. A second enable would show up here as well, and is not
  // needed for a unit that is already enabled and running.
  EXPECT_EQ(readFile(system_->sub("units/.vqx-standin/calls")), calls + "0 daemon-reload\n");
}

TEST_F(SiteWorkers, TheTransportVerifiesTheSiteOnTheRouterAndTrustReachesTheSystemStore) {
  ASSERT_EQ(firstApply().status, "ok") << "the first apply failed";
  // The apply returned once the router served local.test over HTTPS.
  EXPECT_FALSE(firstApply().result.contains("warnings")) << firstApply().result.dump();
  std::string authority = root_ + "/web/storage/pki/authorities/local/root.crt";
  ASSERT_TRUE(fs::exists(authority));

  // Passes before the authority is in the system store, where curl is refused further down, so the
  // transport must verify against the router's own authority. The second newline at the end comes
  // from the driver, the first from the page.
  EXPECT_EQ(driver({"fetch", root_, "local.test", "/"}), "ok\n200 static ok\n\n");
  // This site has TLS off, so the same command must reach it over plain HTTP.
  EXPECT_EQ(driver({"fetch", root_, "php.test", "/"}), "ok\n200 php ok\n\n");
  // A name the router holds no certificate for.
  std::string other = driver({"fetch", root_, "local.test", "/", "other.test"});
  EXPECT_TRUE(core::hasPrefix(other, "error: GET \"https://other.test/\": TLS handshake")) << other;
  // The wait for a local name: a name the router serves passes, one it
  // holds no certificate for is reported with why once the limit passes.
  // The limit grows with the machine's slowness: a served name must pass
  // within it even when a handshake is slow.
  const std::string limit = std::to_string(testing::allowFor(std::chrono::seconds(1)).count());
  std::string unserved = driver({"await-https", root_, limit, "unserved.test"});
  EXPECT_TRUE(core::hasPrefix(unserved,
                              "ok\nthe router does not serve https://unserved.test/ yet (its local certificate may "
                              "still be on its way): CONNECT \"https://unserved.test/\": TLS handshake: "))
      << unserved;
  // Two newlines mean "ok" and one report line. A report for local.test would add a third.
  EXPECT_EQ(std::count(unserved.begin(), unserved.end(), '\n'), 2) << "local.test passed";
  EXPECT_EQ(driver({"await-https", root_, limit}), "ok\n");
  // Without the local authority in the system store curl refuses the site.
  std::string refused = curl({"--resolve", "local.test:443:127.0.0.1", "https://local.test/"});
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;

  ASSERT_EQ(driver({"trust", root_, "install"}, true, kTrustLimit), "ok\n");
  std::string installed = system_->sub("ca-certificates/" + fs::path(entry()).filename().string());
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string pem = core::trimSpace(readFile(authority));
  // The entry file alone changes nothing for curl. Finding the certificate in the bundle shows
  // that the store's update ran as well.
  EXPECT_NE(readFile(system_->sub("certs/ca-certificates.crt")).find(pem), std::string::npos);
  EXPECT_EQ(curl({"--resolve", "local.test:443:127.0.0.1", "https://local.test/"}), "static ok\n");

  ASSERT_EQ(driver({"trust", root_, "remove"}, true, kTrustLimit), "ok\n");
  EXPECT_FALSE(fs::exists(installed));
  // Removal must rebuild the bundle too, otherwise the authority would still be accepted after its
  // entry file was gone.
  EXPECT_EQ(readFile(system_->sub("certs/ca-certificates.crt")).find(pem), std::string::npos);

  // Another authority under this data root's name blocks both ways.
  testing::writeFile(installed, "another authority\n", 0644);
  for (std::string action : {"install", "remove"}) {
    EXPECT_EQ(driver({"trust", root_, action}),
              "error: a different CA occupies this workspace's trust entry; inspect it before replacing it\n");
  }
  EXPECT_EQ(readFile(installed), "another authority\n");
  fs::remove(installed);
}

TEST_F(SiteWorkers, UnchangedAndAliasOnlyChangesStartNoWorkerAndStillReload) {
  ASSERT_EQ(firstApply().status, "ok") << "the first apply failed";
  State aliases = committed();
  aliases.sites[1].aliases = {"www.node.test"};
  std::string before = pointer("current");
  auto changed = apply(aliases);
  ASSERT_EQ(changed.status, "ok");
  EXPECT_EQ(changed.trace, std::vector<std::string>{});
  EXPECT_NE(pointer("current"), before);
  EXPECT_EQ(pointer("active"), pointer("current"));
  EXPECT_EQ(curl({"-H", "Host: www.node.test", "http://127.0.0.1/"}), "node production\n");

  before = pointer("current");
  // committed() is read again so that the alias is kept. The only difference from the saved state
  // is the revision that apply() sets.
  auto same = apply(committed());
  ASSERT_EQ(same.status, "ok");
  EXPECT_EQ(same.trace, std::vector<std::string>{});
  EXPECT_EQ(same.result["message"], "Web routes applied. Enabled sites start automatically at boot.");
  EXPECT_NE(pointer("current"), before) << "every apply writes a new generation";
  EXPECT_EQ(pointer("active"), pointer("current"));
}

TEST_F(SiteWorkers, ASiteEnabledAgainWithItsOldWorkerIsACandidateAndKeepsRunning) {
  ASSERT_EQ(firstApply().status, "ok") << "the first apply failed";
  State on = committed();
  State off = on;
  // The site stays in the state with its worker id. That lets the later apply of "on" bring back
  // the very same worker while it is still running out its grace time.
  off.sites[1].enabled = false;
  auto disabled = apply(off);
  ASSERT_EQ(disabled.status, "ok");
  EXPECT_EQ(disabled.trace, std::vector<std::string>{});
  std::string node = "vqx-site-" + kNodeWorker + ".service";
  EXPECT_EQ(manager_->systemctl({"is-enabled", node}).out, "disabled\n");

  std::string timer = "vqx-retire-" + kNodeWorker + ".timer";
  EXPECT_EQ(manager_->property(timer, "ActiveState"), "active") << "the disabled worker's stop is pending";

  auto again = apply(on);
  ASSERT_EQ(again.status, "ok");
  EXPECT_EQ(again.trace,
            (std::vector<std::string>{enableOf(kNodeWorker), "systemctl --user stop " + timer}));
  // The worker was still running when it was enabled again. With the timer left in place, it would
  // be stopped later although the router sends requests to it.
  EXPECT_NE(manager_->property(timer, "ActiveState"), "active") << "the pending stop would end the worker in use";
  // Read from the unit files: the manager's cached state lags behind them.
  EXPECT_EQ(manager_->systemctl({"is-enabled", node}).out, "enabled\n");
  EXPECT_EQ(curl({"-H", "Host: node.test", "http://127.0.0.1/"}), "node production\n");
}

TEST_F(SiteWorkers, FailuresBeforeTheCommitStopTheCandidatesAndUndoThePreparation) {
  ASSERT_EQ(firstApply().status, "ok") << "the first apply failed";
  const State base = committed();
  const std::string current = pointer("current"), active = pointer("active");
  const std::string routerUnit = system_->sub("units/vqx-web-" + account_->uid + ".service");
  const std::string rendered = readFile(routerUnit);

  auto with = [&](Site site) {
    State s = base;
    s.sites.push_back(site);
    return s;
  };
  // Pasted unquoted into the router's configuration, this root would close the site's block and
  // open one for evil.test. It must be rejected before any router text is written.
  Site injected{.id = workspace::id(), .domain = "inject.test", .kind = "static",
                .root = dir_->sub("static") + "}\nevil.test {", .tls = "off", .enabled = true};
  State acme = base;
  acme.acmeCA = "https://acme.example/directory";
  // A directory where a certificate file is expected, so the type check must refuse it.
  acme.acmeRoot = dir_->sub("static");
  Site exits = freshSite("exits.test", "node", "exits.js");
  Site gated = freshSite("gate.test", "php");
  gated.healthPath = "/moved.php";
  Site silent = freshSite("silent.test", "node", "silent.js");
  // Changes routes only, so the rows that use it reach the router unit and the commit without any
  // candidate worker to stop.
  State alias = base;
  alias.sites[1].aliases = {"other.node.test"};

  struct Row {
    std::string name;
    State state;
    std::vector<std::string> options;
    std::string status;  // a prefix for the commit row
    // The worker this row starts and must see stopped. It is empty when the failure comes before
    // any worker starts or when the row needs none.
    std::string candidate;
    // Break and restore something around the apply. For example, mode 0500 on web/ keeps the
    // unprivileged driver from creating the new link there, and 0700 lets the next row work again.
    std::function<void()> before, after;
  } rows[] = {
      {"a root that would inject router text", with(injected), {"undo"},
       "error: site root must be a clean absolute directory"},
      {"the same with an undo that fails", with(injected), {"undo-fails"},
       "error: site root must be a clean absolute directory\nundo failed"},
      {"an ACME root that is not a regular file", acme, {"undo"},
       "error: path must belong to this account and have the expected regular file or directory type"},
      {"a worker that exits at once", with(exits), {"undo"},
       "error: site worker did not stay running; inspect journalctl --user -u vqx-site-" + exits.worker + ".service",
       exits.worker},
      {"a failing health gate", with(gated), {"undo"},
       "error: application health check failed for gate.test; existing routes were left in place: health endpoint "
       "returned HTTP 302; redirects are not followed",
       gated.worker},
      {"a cancellation while waiting for a worker", with(silent), {"undo", "cancel-after=start vqx-site-" + silent.worker}, "error: context canceled",
       silent.worker},
      {"a router unit that cannot be installed", alias, {"undo", "fail=/usr/bin/install"}, "error: injected failure",
       "", [&] { testing::writeFile(routerUnit, rendered + "# older\n", 0644); },
       [&] { testing::writeFile(routerUnit, rendered, 0644); }},
      {"a commit that cannot write the link", alias, {"undo"},
       "error: web commit needs recovery with vqx web reload: symlink ", "",
       [&] { fs::permissions(root_ + "/web", fs::perms(0500)); },
       [&] { fs::permissions(root_ + "/web", fs::perms(0700)); }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before();
    auto outcome = apply(row.state, row.options);
    // Runs before the checks, so the damage is repaired whatever they find and the following rows
    // start from a sound environment.
    if (row.after) row.after();
    EXPECT_TRUE(core::hasPrefix(outcome.status, row.status)) << outcome.status;
    // The undo must come last, after the candidate's stop. For the worker that exits at once the
    // full trace is "prepare", its stop, "undo"; for the injected root it is "prepare", "undo".
    std::vector<std::string> trace{"prepare"};
    if (!row.candidate.empty()) trace.push_back(stopOf(row.candidate));
    trace.push_back("undo");
    EXPECT_EQ(outcome.trace, trace);
    EXPECT_EQ(outcome.result["applied"], false);
    EXPECT_EQ(outcome.result["message"], "");
    EXPECT_EQ(outcome.result["state"]["revision"], "") << "the empty state before a commit";
    EXPECT_TRUE(outcome.result["state"]["sites"].empty());
    EXPECT_EQ(pointer("current"), current);
    EXPECT_EQ(pointer("active"), active);
    // The earlier configuration must still serve after each failure, not just be named by the
    // links.
    EXPECT_EQ(curl({"-H", "Host: php.test", "http://127.0.0.1/"}), "php ok\n");
    if (!row.candidate.empty()) {
      std::string unit = "vqx-site-" + row.candidate + ".service", state;
      // The candidate's stop is asked for without waiting for it.
      testing::waitUntil([&] {
        state = manager_->property(unit, "ActiveState");
        return state != "active" && state != "activating" && state != "deactivating";
      });
      // Both end states count: a worker that was told to stop usually ends inactive, while
      // exits.js has already left with status 1 and its unit may be marked failed.
      EXPECT_TRUE(state == "inactive" || state == "failed") << state;
      EXPECT_NE(manager_->systemctl({"is-enabled", unit}).out, "enabled\n");
    }
  }
  // The row that changed the unit could not install its own copy, so the text must be back to what
  // it was before the rows.
  EXPECT_EQ(readFile(routerUnit), rendered);
}

TEST_F(SiteWorkers, FailuresAfterTheCommitKeepTheNewConfigurationAndNameTheRepair) {
  ASSERT_EQ(firstApply().status, "ok") << "the first apply failed";
  const std::string active = pointer("active");
  Site late = freshSite("late.test", "php");
  // All rows apply this one state with the same worker, so their order matters. The first row
  // commits late.test; in the next two its worker is already part of the saved state, so it is not
  // a candidate and no enable is traced.
  State withLate = committed();
  withLate.sites.push_back(late);
  // The router's admin socket. One row opens it to the group, which the product takes as not
  // private and so refuses to send the configuration through it.
  std::string socket = root_ + "/web/admin.sock";

  struct Row {
    std::string name;
    State state;
    std::vector<std::string> options;
    std::string status;
    std::vector<std::string> trace;
    std::function<void()> before, after;
  } rows[] = {
      {"a worker that cannot be enabled for boot", withLate, {"undo", "fail=enable vqx-site"},
       "error: configuration saved, but startup registration needs repair with vqx web reload: injected failure",
       {"prepare", enableOf(late.worker)}},
      {"a router that cannot start", withLate, {"undo", "fail=is-active --quiet vqx-web", "fail=enable --now"},
       "error: configuration saved; router could not start. Check ports 80/443 and run vqx web reload: injected "
       "failure",
       {"prepare"}},
      {"a configuration the router cannot load", withLate, {"undo"},
       "error: configuration saved, but reload is pending; existing traffic was left in place. Fix the reported "
       "problem and run vqx web reload: web admin endpoint is not a private Unix socket",
       {"prepare"}, [&] { fs::permissions(socket, fs::perms(0660)); },
       [&] { fs::permissions(socket, fs::perms(0600)); }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before();
    auto outcome = apply(row.state, row.options);
    if (row.after) row.after();
    EXPECT_EQ(outcome.status, row.status);
    // The "undo" option is given in these rows as well, yet no undo may appear: once the link has
    // moved, the saved configuration counts and its preparation must stay.
    EXPECT_EQ(outcome.trace, row.trace) << "nothing is stopped or undone after the commit";
    EXPECT_EQ(outcome.result["applied"], false);
    EXPECT_EQ(outcome.result["message"], "Desired web configuration saved.");
    EXPECT_EQ(outcome.result["state"]["revision"], pointer("current"));
    // "current" has moved to the new revision while "active" stays at the old one. That difference
    // is what marks a pending reload.
    EXPECT_EQ(pointer("active"), active);
    // The new worker must keep running although the apply failed, because the saved configuration
    // refers to it and the repair will route to it.
    EXPECT_EQ(manager_->property("vqx-site-" + late.worker + ".service", "ActiveState"), "active");
  }
  // The repair: the next apply brings the router in line again.
  auto repaired = apply(committed());
  ASSERT_EQ(repaired.status, "ok");
  EXPECT_EQ(pointer("active"), pointer("current"));
  EXPECT_EQ(curl({"-H", "Host: late.test", "http://127.0.0.1/"}), "php ok\n");
}

TEST_F(SiteWorkers, RetiredWorkersStopOnTheirTimerAndAreDeletedOnceStopped) {
  ASSERT_EQ(firstApply().status, "ok") << "the first apply failed";
  std::string old = "vqx-site-" + kPhpWorker + ".service", timer = "vqx-retire-" + kPhpWorker + ".timer";
  State next = firstState();
  // The driver is called directly here, without apply(), so the case must set a fresh revision
  // itself. Without the "report" argument the whole output is just "ok".
  next.revision = workspace::id();
  std::string fresh = workspace::id();
  // Same site id, new worker: the replacement takes over the route while the old worker becomes
  // the one to retire.
  next.sites[0] = phpSite(fresh);
  ASSERT_EQ(driver({"apply", root_, stateFile(next)}), "ok\n");
  EXPECT_EQ(curl({"-H", "Host: php.test", "http://127.0.0.1/"}), "php ok\n");

  // Still serving for the grace time, disabled, with one pending stop.
  EXPECT_EQ(manager_->property(old, "ActiveState"), "active");
  // Disabled while still running, so a reboot during the grace time does not bring the retired
  // worker back.
  EXPECT_EQ(manager_->property(old, "UnitFileState"), "disabled");
  EXPECT_EQ(manager_->property(timer, "ActiveState"), "active");
  EXPECT_EQ(driver({"reconcile", root_}), "ok\n") << "a second timer was asked for";

  // The timer's stop, without waiting 125 seconds.
  auto stopped = manager_->systemctl({"start", "vqx-retire-" + kPhpWorker + ".service"});
  ASSERT_EQ(stopped.status.code, 0) << stopped.err;
  // The retirement's own stop of the worker runs on after its start.
  std::string oldState;
  testing::waitUntil([&] { return (oldState = manager_->property(old, "ActiveState")) == "inactive"; });
  EXPECT_EQ(oldState, "inactive");
  // A timer that has fired is no longer pending; until then the unit stays.
  ASSERT_EQ(driver({"reconcile", root_}), "ok\n");
  EXPECT_TRUE(fs::exists(account_->home + "/.config/systemd/user/" + old));
  // Stopping the timer puts it in the state it has after firing, which is the last condition
  // before the files may go.
  ASSERT_EQ(manager_->systemctl({"stop", timer}).status.code, 0);
  std::string unitFile = account_->home + "/.config/systemd/user/" + old;
  // The worker's files stay in the generation that created the worker, however many generations
  // later applies add. This is why the first revision was remembered.
  std::string generation = root_ + "/web/generations/" + firstRevision_ + "/";
  EXPECT_TRUE(fs::exists(unitFile));
  EXPECT_TRUE(fs::exists(generation + kPhpWorker + ".conf"));

  ASSERT_EQ(driver({"reconcile", root_}), "ok\n");
  EXPECT_FALSE(fs::exists(unitFile));
  EXPECT_FALSE(fs::exists(generation + kPhpWorker + ".conf"));
  EXPECT_FALSE(fs::exists(generation + kPhpWorker + ".php.json"));
  // The Node worker came from the same generation and is still in use, so the deletion has to go
  // worker by worker and cannot remove the whole directory.
  EXPECT_TRUE(fs::exists(generation + kNodeWorker + ".env.json")) << "a worker still in use lost its files";
  EXPECT_EQ(curl({"-H", "Host: php.test", "http://127.0.0.1/"}), "php ok\n");
}

TEST_F(SiteWorkers, ACandidateRefusesToRunOnceItsControllerHasExited) {
  ASSERT_EQ(firstApply().status, "ok") << "the first apply failed";
  auto current = core::readFileNoFollow(root_ + "/web/current/state.json", 1 << 20);
  ASSERT_TRUE(current);
  auto state = stateFromJson(*core::parseJSON(*current));
  ASSERT_TRUE(state);
  State next = *state;
  next.revision = workspace::id();
  std::string candidate = workspace::id();
  Site extra = phpSite(candidate);
  extra.id = workspace::id();
  extra.domain = "candidate.test";
  next.sites.push_back(extra);
  // Staged and started while the driver lives.
  ASSERT_EQ(driver({"stage", root_, stateFile(next)}), "ok\n");
  std::string unit = "vqx-site-" + candidate + ".service";
  EXPECT_EQ(manager_->property(unit, "ActiveState"), "active");

  // Started again after it has gone: refused with 78 and not retried. The
  // restart returns once the worker's program is executed, so the unit is
  // active until the worker has looked at its controller and exited.
  auto restarted = manager_->systemctl({"restart", unit});
  std::string active;
  // Waits for a settled state. A check right after the restart could still see the unit active,
  // before the worker has found its controller gone.
  testing::waitUntil([&] {
    active = manager_->property(unit, "ActiveState");
    return active != "active" && active != "activating" && active != "deactivating";
  });
  EXPECT_EQ(active, "failed") << restarted.out << restarted.err;
  EXPECT_EQ(manager_->property(unit, "ExecMainStatus"), "78");
  // The count covers systemd's automatic restarts, so 0 shows that status 78 is exempt from them.
  // A retry could not help, since the controller does not come back.
  EXPECT_EQ(manager_->property(unit, "NRestarts"), "0");
  manager_->systemctl({"reset-failed", unit});
}

TEST_F(SiteWorkers, WorkerModeRefusesPackagesEntriesAndEnvironmentsItCannotTrust) {
  if (!manager_) GTEST_SKIP();
  // A candidate generation whose controller is the (live) user manager.
  std::string revision = workspace::id();
  std::string generation = root_ + "/web/generations/" + revision;
  // This case does not call firstApply(), so it makes the directories itself and also works when
  // it runs alone.
  testing::makeAccountDir(*account_, root_ + "/web", 0700);
  testing::makeAccountDir(*account_, root_ + "/web/generations", 0700);
  testing::makeAccountDir(*account_, generation, 0700);
  // The user manager lives as long as the suite, so as a controller it passes the worker's check.
  // The refusals below then come from the checks that follow.
  std::string controller = core::trimSpace(readFile("/run/vqx-test-user-manager/" + account_->uid + "/pid"));
  auto start = processIdentity(std::stoi(controller));
  auto boot = bootIdentity();
  ASSERT_TRUE(start && boot);
  core::Json record = core::Json::object();
  // A process id can be used again by another process. Together with the boot id and the start
  // time it names one process.
  record["bootID"] = *boot;
  record["pid"] = std::stoi(controller);
  record["start"] = *start;
  testing::writeAccountFile(*account_, generation + "/candidate.json", core::dumpIndented(record));
  // The target is a working script inside the site's root, so the link itself is the only thing
  // wrong with this entry.
  fs::create_symlink(dir_->sub("node/server.js"), dir_->sub("node/linked.js"));

  State state{.revision = revision, .caddyPackageID = packages_[0]};
  // Writes the environment file for a new worker, adds its site to state and returns the worker
  // id. These side effects fill state while the table below is being built, so state.json may be
  // written only after the table.
  auto node = [&](const std::string& domain, const std::string& package, const std::string& entry, int port,
                  const std::string& env) {
    Site site{.id = workspace::id(), .domain = domain, .kind = "node", .root = dir_->sub("node"), .tls = "off",
              .enabled = true, .packageID = package, .runtimeVersion = "20", .runtimeLine = "20",
              .worker = workspace::id(), .port = port, .entry = entry, .timeoutSeconds = 60, .workers = 1};
    testing::writeAccountFile(*account_, generation + "/" + site.worker + ".env.json", env);
    state.sites.push_back(site);
    return site.worker;
  };
  // Each site is wrong in one point: a PHP package for a Node site, a PORT that the product sets
  // itself, an LD_PRELOAD that would load code into the program, and an entry that is a link.
  struct Case {
    std::string worker, want;
  } cases[] = {
      {node("kind.test", packages_[1], "server.js", 3101, "{}"), "worker package kind mismatch"},
      {node("port.test", packages_[2], "server.js", 3102, "{\"PORT\": \"80\"}"),
       "invalid or reserved worker environment entry"},
      {node("preload.test", packages_[2], "server.js", 3103, "{\"LD_PRELOAD\": \"/x.so\"}"),
       "invalid or reserved worker environment entry"},
      {node("link.test", packages_[2], "linked.js", 3104, "{}"), "path traverses a symbolic link"},
  };
  testing::writeAccountFile(*account_, generation + "/state.json", core::dumpIndented(toJson(state)));
  for (const auto& c : cases) {
    // Starts the worker mode directly, without systemd, so the exact message can be read from
    // standard error. Status 78 is the one that the unit in the case above does not retry.
    auto r = testing::runAsAccount(*account_, {.argv = {driver_, "internal-site-worker", root_, revision, c.worker}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status.code, 78) << c.want;
    EXPECT_EQ(r->err, "vqx worker: " + c.want + "\n");
  }
  // Never as root, whatever the worker.
  auto asRoot = core::run({.argv = {driver_, "internal-site-worker", root_, revision, cases[0].worker}}, {.timeout = vqx::testing::allowFor(30s)});
  ASSERT_TRUE(asRoot);
  EXPECT_EQ(asRoot->status.code, 78);
  EXPECT_EQ(asRoot->err, "vqx worker: site workers require an unprivileged Linux account\n");
}

}  // namespace
}  // namespace vqx::web
