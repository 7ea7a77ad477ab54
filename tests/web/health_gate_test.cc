// The deployment health gate against real applications: a Node app whose
// answers the paths (and one file) choose, a PHP page served by the kit's
// PHP-FPM and a static file, each checked through the kit's Caddy as the
// private router. After every check nothing of it may be left: no private
// directory and no router process.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/processes.h"
#include "internal/core/text.h"
#include "internal/web/fpm_pool.h"
#include "internal/web/health.h"
#include "internal/web/manager.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"
#include "tests/web/kit_programs.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

// Answers /status/N with N, /moved with a redirect, /file with the status
// written in the file "status", /ok/* with 200, and never answers /hang.
// Logs every request with the headers the router set and whether a private
// certificate was on disk while it was asked.
constexpr const char* kApp = R"JS(
const http = require('http'), fs = require('fs'), path = require('path');
const [port, dir, web] = process.argv.slice(2);
const certificates = () => fs.readdirSync(web).filter(n => n.startsWith('h-'))
  .some(n => fs.existsSync(path.join(web, n, 'cert.pem')));
http.createServer((q, s) => {
  const h = q.headers;
  fs.appendFileSync(path.join(dir, 'log'), [q.url, h.host, h['user-agent'], h['x-forwarded-for'],
    h['x-forwarded-proto'], certificates() ? 'cert' : 'nocert'].join(' ') + '\n');
  if (q.url === '/hang') return;
  let status = 404;
  const m = /^\/status\/(\d+)$/.exec(q.url);
  if (m) status = Number(m[1]);
  if (q.url === '/moved') s.setHeader('Location', '/elsewhere'), status = 301;
  if (q.url === '/file') status = Number(fs.readFileSync(path.join(dir, 'status'), 'utf8'));
  if (q.url.startsWith('/ok/')) status = 200;
  s.writeHead(status);
  s.end();
}).listen(Number(port), '127.0.0.1', () => fs.writeFileSync(path.join(dir, 'ready'), ''));
)JS";

class HealthGate : public KitPrograms {
 protected:
  static void SetUpTestSuite() {
    KitPrograms::SetUpTestSuite();
    if (!caddy_ || !php_) return;
    auto made = newManager(root());
    ASSERT_TRUE(made) << made.error().message;
    manager_ = new Manager(*made);
    ASSERT_TRUE(manager_->setup());

    app_ = home_->sub("app");
    fs::create_directories(app_);
    writeFile(app_ + "/server.js", kApp);
    auto port = allocatePort();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    auto node = core::systemProcesses().start(
        {.argv = {"/usr/bin/node", app_ + "/server.js", std::to_string(port_), app_, root() + "/web"},
         .env = environment(),
         .parentDeathSignal = SIGTERM});
    ASSERT_TRUE(node) << node.error().message;
    node_ = new core::Child(std::move(*node));

    // A PHP page behind the kit's PHP-FPM, as a site worker would serve it.
    php_site_ = new Site{.id = hex(0x50), .domain = "php.test", .kind = "php", .root = home_->sub("php"),
                         .tls = "local", .enabled = true, .localOnly = true, .packageID = php_->package.id,
                         .worker = hex(0x51), .socket = workerSocket(root(), hex(0x51)), .memoryLimit = "64M",
                         .uploadLimit = "8M", .timeoutSeconds = 30, .workers = 2};
    fs::create_directories(php_site_->root);
    writeFile(php_site_->root + "/health.php", "<?php http_response_code(204);\n");
    // Says it was reached, then keeps its worker.
    writeFile(php_site_->root + "/hang.php", "<?php touch(__DIR__ . '/hanging'); sleep(60);\n");
    // The site's environment as its environment file gives it: one empty
    // value (NAME=) and one set one.
    writeFile(php_site_->root + "/environment.php",
              "<?php http_response_code(getenv('EMPTY_VALUE') === '' && getenv('SET_VALUE') === 'set' ? 204 : 500);\n");
    auto pool = fpm({{"EMPTY_VALUE", ""}, {"SET_VALUE", "set"}}, *php_site_);
    ASSERT_TRUE(pool) << pool.error().message;
    writeFile(home_->sub("pool.conf"), *pool);
    auto fpm = core::systemProcesses().start(
        {.argv = {program(*php_, "php-fpm"), "-n", "--fpm-config", home_->sub("pool.conf")},
         .env = environment(),
         .parentDeathSignal = SIGTERM});
    ASSERT_TRUE(fpm) << fpm.error().message;
    fpm_ = new core::Child(std::move(*fpm));

    fs::create_directories(home_->sub("static"));
    writeFile(home_->sub("static/health.txt"), "fine\n");
    testing::waitUntil([] { return fs::exists(app_ + "/ready") && fs::exists(php_site_->socket); });
    ASSERT_TRUE(fs::exists(app_ + "/ready")) << "the Node app never listened";
    ASSERT_TRUE(fs::exists(php_site_->socket)) << "PHP-FPM never listened";
  }

  static void TearDownTestSuite() {
    for (auto [child, sig] : {std::pair{node_, SIGTERM}, std::pair{fpm_, SIGQUIT}}) {
      if (!child) continue;
      (void)core::systemProcesses().signal(child->pidfd.get(), sig);
      (void)core::systemProcesses().wait(core::Context::background(), child->pidfd.get());
      delete child;
    }
    node_ = fpm_ = nullptr;
    delete php_site_;
    delete manager_;
    php_site_ = nullptr;
    manager_ = nullptr;
    KitPrograms::TearDownTestSuite();
  }

  void SetUp() override {
    KitPrograms::SetUp();
    if (!IsSkipped() && !manager_) GTEST_SKIP() << "not set up";
  }

  static State state() { return State{.revision = hex(1), .caddyPackageID = caddy_->package.id}; }
  // A site's health time-out (whole seconds) that allows for a busy machine,
  // at most the longest a site may set: it spans the private router's start
  // as well as the application's answer.
  static int timeoutFor(int base) {
    return std::min(120, static_cast<int>((testing::allowFor(std::chrono::seconds(base)).count() + 999) / 1000));
  }
  static Site nodeSite(const std::string& domain, const std::string& path) {
    return Site{.id = hex(static_cast<int>(std::hash<std::string>{}(domain) & 0xffff)), .domain = domain,
                .kind = "node", .root = app_, .tls = "off", .enabled = true, .packageID = "node", .worker = hex(7),
                .port = port_, .entry = "server.js", .timeoutSeconds = 30, .workers = 1, .healthPath = path,
                .healthTimeout = timeoutFor(5)};
  }

  static std::vector<std::string> log() {
    auto text = core::readFileNoFollow(app_ + "/log", 1 << 20);
    return text ? core::split(core::trimSpace(*text), '\n') : std::vector<std::string>{};
  }
  static void clearLog() { fs::remove(app_ + "/log"); }

  // What a check may leave behind: private directories under the web
  // directory and processes of the router package or with their paths.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(root() + "/web")) {
      if (e.path().filename().string().starts_with("h-")) found.push_back(e.path().string());
    }
    std::string package = fs::canonical(caddy_->dir).string() + "/";
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
      auto cmdline = core::readFileNoFollow(e.path().string() + "/cmdline", 1 << 16);
      bool ours = core::hasPrefix(exe, package) ||
                  (cmdline && cmdline->find(root() + "/web/h-") != std::string::npos);
      if (ours) found.push_back("process " + pid + " " + exe);
    }
    return found;
  }

  static inline Manager* manager_ = nullptr;
  static inline core::Child* node_ = nullptr;
  static inline core::Child* fpm_ = nullptr;
  static inline Site* php_site_ = nullptr;
  static inline std::string app_;
  static inline int port_ = 0;
};

TEST_F(HealthGate, ChecksThroughThePrivateRouterAndLeavesNothingBehind) {
  writeFile(app_ + "/status", "503");
  Site statusSite = nodeSite("s.test", "/status/204");
  statusSite.healthStatus = 204;
  Site wrongStatus = statusSite;
  wrongStatus.healthPath = "/status/200";
  wrongStatus.healthTimeout = timeoutFor(2);
  Site moved = nodeSite("m.test", "/moved");
  moved.healthTimeout = timeoutFor(10);
  Site warming = nodeSite("w.test", "/file");
  Site hanging = nodeSite("h.test", "/hang");
  hanging.healthTimeout = 1;
  Site local = nodeSite("l.test", "/status/200");
  local.tls = "local";
  Site automatic = nodeSite("a.test", "/status/200");
  automatic.tls = "auto";
  Site localOnly = Site{.id = hex(0x60), .domain = "parked.test", .kind = "static", .root = home_->sub("static"),
                        .tls = "local", .enabled = true, .localOnly = true, .healthPath = "/health.txt",
                        .healthTimeout = timeoutFor(5)};
  // A space reaches the application percent-encoded, as a browser sends it.
  Site spaced = nodeSite("sp.test", "/ok/health check");
  Site php = *php_site_;
  php.healthPath = "/health.php";
  php.healthStatus = 204;
  php.healthTimeout = timeoutFor(5);
  Site environment = php;
  environment.healthPath = "/environment.php";

  struct Case {
    std::string name;
    Site site;
    std::string error;  // "" when healthy
    int received;
    std::string scheme;  // what the app was asked over: "http nocert" or "https cert"; "" when not asked
    std::chrono::milliseconds atLeast{0}, below{std::chrono::seconds(30)};
    std::string asked;  // the request target the app saw, when it differs from the health path
  } cases[] = {
      {"204 expected and received", statusSite, "", 204, "http nocert"},
      {"200 against an expected 204, until the limit", wrongStatus,
       "health endpoint returned HTTP 200; expected 204 within the configured timeout", 200, "http nocert", 2000ms},
      {"a redirect fails at once", moved, "health endpoint returned HTTP 301; redirects are not followed", 301,
       "http nocert", 0ms, 5000ms},
      {"503 until the app is ready, then 200", warming, "", 200, "http nocert", 500ms},
      // On a busy machine the limit can pass before the private router has
      // passed the request on, so whether the app saw it is left open.
      {"an app that never answers", hanging,
       "application health check did not receive a valid response within the configured timeout", 0, "", 1000ms},
      {"local TLS over HTTPS with the private certificate", local, "", 200, "https cert"},
      {"automatic TLS over HTTPS with the private certificate", automatic, "", 200, "https cert"},
      {"a local-only static site", localOnly, "", 200, ""},
      {"a local-only PHP page", php, "", 204, ""},
      {"an empty environment value reaches PHP as the empty text", environment, "", 204, ""},
      {"a path with a space", spaced, "", 200, "http nocert", 0ms, 30000ms, "/ok/health%20check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    std::jthread ready;
    if (c.site.healthPath == "/file") {
      // Replaced whole by a rename: the app reading a file half written
      // would answer with no status at all and end.
      auto setStatus = [](const char* status) {
        writeFile(app_ + "/status.next", status);
        fs::rename(app_ + "/status.next", app_ + "/status");
      };
      setStatus("503");
      ready = std::jthread([setStatus] {
        std::this_thread::sleep_for(600ms);
        setStatus("200");
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto before = std::chrono::system_clock::now();
    auto check = manager_->checkHTTPHealth(core::Context::background(), state(), c.site);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(check.status ? "" : check.status.error().message, c.error);
    EXPECT_EQ(check.result.healthy, c.error.empty());
    EXPECT_TRUE(check.result.configured);
    EXPECT_EQ(check.result.domain, c.site.domain);
    EXPECT_EQ(check.result.expectedStatus, c.site.healthStatus ? c.site.healthStatus : 200);
    EXPECT_EQ(check.result.receivedStatus, c.received);
    EXPECT_GE(check.result.checkedAt, before);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, testing::allowFor(c.below));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (!c.scheme.empty()) {
      auto lines = log();
      ASSERT_FALSE(lines.empty());
      std::string proto = c.scheme.substr(0, c.scheme.find(' '));
      const std::string& asked = c.asked.empty() ? c.site.healthPath : c.asked;
      EXPECT_EQ(lines.back(), asked + " " + c.site.domain + " VQX-Health/1 127.0.0.1 " + c.scheme);
      if (c.site.healthPath == "/moved") {
        EXPECT_EQ(lines.size(), 1u) << "a redirect is neither retried nor followed";
      }
    }
  }
}

TEST_F(HealthGate, SettingsAndPathsThatFailBeforeAnyProcessStarts) {
  // No health path: nothing checked, nothing healthy, no error.
  Site none = nodeSite("none.test", "");
  none.healthTimeout = 0;
  auto unconfigured = manager_->checkHTTPHealth(core::Context::background(), state(), none);
  ASSERT_TRUE(unconfigured.status) << unconfigured.status.error().message;
  EXPECT_FALSE(unconfigured.result.configured);
  EXPECT_FALSE(unconfigured.result.healthy);
  auto json = toJson(unconfigured.result);
  EXPECT_EQ(json.size(), 4u) << core::dumpCompact(json);
  EXPECT_FALSE(json.contains("expectedStatus"));
  EXPECT_TRUE(core::hasSuffix(json["checkedAt"].get<std::string>(), "Z"));

  Site redirectExpected = nodeSite("bad.test", "/status/200");
  redirectExpected.healthStatus = 302;
  auto refused = manager_->checkHTTPHealth(core::Context::background(), state(), redirectExpected);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message, "health status must be a successful HTTP status from 200 to 299");
  EXPECT_FALSE(refused.result.healthy);

  // A data root whose private socket path would pass 100 bytes; its
  // packages come from the kit's root through the loader seam.
  std::string longRoot = home_->sub(std::string(std::max<std::ptrdiff_t>(1, 84 - static_cast<std::ptrdiff_t>(
                                                                              home_->path().size())),
                                                'r'));
  fs::create_directories(longRoot + "/web");
  fs::permissions(longRoot, fs::perms(0700));
  fs::permissions(longRoot + "/web", fs::perms(0700));
  ASSERT_GT((longRoot + "/web/h-XXXXXXXXXXXX/s").size(), 100u);
  Manager far = *manager_;
  far.root = longRoot;
  far.load = [load = manager_->load](const std::string&, const std::string& id) { return load(root(), id); };
  auto tooLong = far.checkHTTPHealth(core::Context::background(), state(), nodeSite("far.test", "/status/200"));
  ASSERT_FALSE(tooLong.status);
  EXPECT_EQ(tooLong.status.error().message, "VQX_HOME is too long for the private health-check socket");
  EXPECT_TRUE(fs::is_empty(longRoot + "/web"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  clearLog();

  // A router package that is not Caddy.
  State wrongRouter = state();
  wrongRouter.caddyPackageID = php_->package.id;
  auto notCaddy = manager_->checkHTTPHealth(core::Context::background(), wrongRouter, nodeSite("x.test", "/ok/x"));
  ASSERT_FALSE(notCaddy.status);
  EXPECT_EQ(notCaddy.status.error().message, "health checks require the authenticated Caddy runtime");
  EXPECT_EQ(log(), std::vector<std::string>{});
}

// An unprivileged account's process limit of one refuses every thread and
// process this one would start: the check fails at the first step that
// needs a process, with that step's message, and leaves nothing behind.
TEST_F(HealthGate, WithoutThreadsOrProcessesACheckFailsAndLeavesNothingBehind) {
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  clearLog();
  // Over HTTP and over HTTPS, whose preparation makes a certificate too.
  Site php = *php_site_;
  php.healthPath = "/health.php";
  for (const Site& site : {nodeSite("limit.test", "/status/200"), php}) {
    SCOPED_TRACE(site.domain);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
    rlimit one = saved;
    one.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &one), 0);
    HealthCheck check;
    {
      struct Restore {
        rlimit limit;
        ~Restore() { EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0); }
      } restore{saved};
      check = manager_->checkHTTPHealth(core::Context::background(), state(), site);
    }
    ASSERT_FALSE(check.status);
    EXPECT_EQ(check.status.error().message, "the private application health configuration could not be prepared");
    EXPECT_FALSE(check.result.healthy);
    EXPECT_EQ(check.result.receivedStatus, 0);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(HealthGate, TheGateChecksChangedSitesOneByOneAndStopsAtTheFirstFailure) {
  State next = state();
  next.sites = {nodeSite("a.test", "/ok/a"), nodeSite("b.test", "/ok/b"), nodeSite("c.test", "/ok/c"),
                nodeSite("d.test", "")};
  next.sites[2].enabled = false;
  next.sites[3].healthTimeout = 0;
  auto asked = [] {
    std::vector<std::string> paths;
    for (const auto& line : log()) paths.push_back(line.substr(0, line.find(' ')));
    return paths;
  };

  // As the reload runs it: every enabled site with a path.
  clearLog();
  ASSERT_TRUE(manager_->checkCandidateHealth(core::Context::background(), next, State{}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/ok/a", "/ok/b"}));

  // Unchanged records start no router; a changed one is checked again.
  clearLog();
  ASSERT_TRUE(manager_->checkCandidateHealth(core::Context::background(), next, next));
  EXPECT_EQ(asked(), std::vector<std::string>{});
  State changed = next;
  changed.sites[1].aliases = {"www.b.test"};
  ASSERT_TRUE(manager_->checkCandidateHealth(core::Context::background(), changed, next));
  EXPECT_EQ(asked(), std::vector<std::string>{"/ok/b"});

  // The first failure ends the gate.
  clearLog();
  State failing = next;
  failing.sites[0].healthPath = "/status/500";
  failing.sites[0].healthTimeout = timeoutFor(2);
  auto gate = manager_->checkCandidateHealth(core::Context::background(), failing, next);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message,
            "application health check failed for a.test; existing routes were left in place: health endpoint "
            "returned HTTP 500; expected 200 within the configured timeout");
  for (const auto& path : asked()) EXPECT_EQ(path, "/status/500");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A cancellation answers as one, whichever step it interrupts: before the
// check, while the router adapts the private configuration, while the
// private router starts, and while the application keeps the request
// waiting; the gate passes it on without calling the site's check failed.
// Each case waits until its step runs: the router is a stand-in that marks
// the step and then runs the kit's Caddy, or waits in place of that step.
TEST_F(HealthGate, ACancelledCheckSaysSoWhateverTheStepAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string step;   // the router invocation that marks it ("adapt", "run"); "" for none
    bool holds;         // the invocation waits instead of running the router
    std::string path;   // the health path; "/hang" never answers
    bool atOnce;        // cancelled before the check starts
  };
  const std::vector<Case> cases = {
      {"before the check", "", false, "/ok/c", true},
      {"while the configuration is adapted", "adapt", true, "/ok/c", false},
      {"while the private router starts", "run", false, "/hang", false},
      {"while the application keeps the request waiting", "", false, "/hang", false},
  };
  const std::string real = program(*caddy_, "caddy");
  const std::string relative = caddy_->package.executables.at("caddy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    const std::string dir = home_->sub("standin-" + std::to_string(&c - cases.data()));
    const std::string marker = dir + "/marked";
    fs::create_directories(fs::path(dir + "/" + relative).parent_path());
    std::string body = "#!/bin/sh\n";
    if (!c.step.empty()) {
      body += "if [ \"$1\" = " + c.step + " ]; then : > " + marker + (c.holds ? "; exec sleep 600" : "") + "; fi\n";
    }
    body += "exec " + real + " \"$@\"\n";
    writeFile(dir + "/" + relative, body);
    fs::permissions(dir + "/" + relative, fs::perms::owner_all);
    Manager standin = *manager_;
    standin.load = [&](const std::string& dataRoot, const std::string& id) -> Result<catalog::InstalledPackage> {
      auto loaded = manager_->load(dataRoot, id);
      if (loaded) loaded->dir = dir;
      return loaded;
    };

    auto cancellable = core::Context::withCancel(core::Context::background());
    if (c.atOnce) cancellable.cancel();
    std::jthread cancel([&] {
      if (c.atOnce) return;
      auto reached = [&] {
        if (!c.step.empty()) return fs::exists(marker);
        auto lines = log();
        return !lines.empty() && core::hasPrefix(lines.back(), c.path + " ");
      };
      EXPECT_TRUE(testing::waitUntil(reached, 60s)) << "the step was never reached";
      cancellable.cancel();
    });
    Site site = nodeSite("c.test", c.path);
    site.healthTimeout = timeoutFor(60);
    auto started = std::chrono::steady_clock::now();
    State next = state();
    next.sites = {site};
    auto gate = standin.checkCandidateHealth(cancellable.context, next, State{});
    cancel.join();
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().message, "application health check canceled");
    // Well before the time-out would have ended it.
    const std::chrono::seconds limit(site.healthTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit - limit / 6) << "the cancellation did not end the check";
    EXPECT_TRUE(testing::waitUntil([] { return leftovers().empty(); }, 10s));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // The check itself answers the same.
  auto cancelled = core::Context::withCancel(core::Context::background());
  cancelled.cancel();
  auto check = manager_->checkHTTPHealth(cancelled.context, state(), nodeSite("c.test", "/ok/c"));
  ASSERT_FALSE(check.status);
  EXPECT_EQ(check.status.error().message, "application health check canceled");
  EXPECT_FALSE(check.result.healthy);
}

// The private router ends with the process that started it: the kernel
// sends it SIGTERM, its parent-death signal, when that process dies however
// it dies. A PHP request that hangs must not keep the router's graceful stop
// waiting.
TEST_F(HealthGate, ThePrivateRouterEndsOnItsParentDeathSignalDuringAHangingCheck) {
  Site hanging = *php_site_;
  hanging.healthPath = "/hang.php";
  hanging.healthTimeout = timeoutFor(30);
  fs::remove(php_site_->root + "/hanging");
  auto cancellable = core::Context::withCancel(core::Context::background());
  std::jthread check([&] { (void)manager_->checkHTTPHealth(cancellable.context, state(), hanging); });
  struct End {
    core::CancelFunc cancel;
    ~End() { cancel(); }
  } endCheck{cancellable.cancel};
  ASSERT_TRUE(testing::waitUntil([] { return fs::exists(php_site_->root + "/hanging"); }))
      << "the hanging page was never reached";
  // The router this process started.
  pid_t router = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = core::readFileNoFollow(e.path().string() + "/stat", 4096);
    if (!stat) continue;
    auto fields = core::split(stat->substr(stat->rfind(')') + 2), ' ');
    if (fields.size() > 1 && fields[1] == std::to_string(::getpid())) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec).string().starts_with(fs::canonical(caddy_->dir).string())) {
        router = std::stoi(pid);
      }
    }
  }
  ASSERT_NE(router, 0) << "no private router runs";
  ASSERT_EQ(::kill(router, SIGTERM), 0);
  EXPECT_TRUE(testing::waitUntil(
      [] {
        for (const auto& left : leftovers()) {
          if (left.starts_with("process ")) return false;
        }
        return true;
      },
      5000ms))
      << "the private router still runs after its parent-death signal";
  cancellable.cancel();
  check.join();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  fs::remove(php_site_->root + "/hanging");
}

}  // namespace
}  // namespace vqx::web
