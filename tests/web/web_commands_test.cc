// The web, site and sites commands of the built vqx, run as the test
// account inside a private network namespace: the account's real systemd
// --user with its journal, the router's system unit through Debian's sudo
// and the system-scope systemctl stand-in, and the catalog kit served on the
// test build's download origin inside the namespace, where web enable and
// site add fetch Caddy and PHP. One host (user manager, namespace, router)
// for the whole program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"
#include "tests/web/web_host.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using Ran = testing::WebHost::Ran;

// The processes that have this file open, one entry per descriptor.
std::vector<pid_t> openers(const std::string& path) {
  std::vector<pid_t> found;
  struct stat want{};
  if (::stat(path.c_str(), &want) != 0) return found;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdError;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      struct stat seen{};
      if (::stat(fd.path().c_str(), &seen) == 0 && seen.st_dev == want.st_dev && seen.st_ino == want.st_ino) {
        found.push_back(static_cast<pid_t>(std::stoi(pid)));
      }
    }
  }
  return found;
}

// Holds a directory's lock, as a command of the account would, until reset.
core::FileLock holdLock(const std::string& directory) {
  auto fd = core::openFile(directory + "/workspace.lock", O_RDWR | O_CLOEXEC);
  EXPECT_TRUE(fd) << fd.error().message;
  if (!fd) return {};
  auto held = core::tryLock(std::move(*fd), directory);
  EXPECT_TRUE(held) << held.error().message;
  return held ? std::move(*held) : core::FileLock{};
}

class WebCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = testing::WebHost::unavailable()) GTEST_SKIP() << *why;
    auto host = testing::WebHost::startForTest("wc");
    ASSERT_TRUE(host) << host.error().message;
    host_ = host->release();
    account_ = &host_->account();
    root_ = host_->root();
    vqx_ = host_->vqxPath();
    auto sub = [](const std::string& name) { return host_->dir().sub(name); };

    for (std::string name : {"php", "static", "node", "settings"}) testing::makeAccountDir(*account_, sub(name), 0755);
    testing::writeAccountFile(*account_, sub("node/server.js"),
                              "require('http').createServer((q, s) => s.end(q.url === '/forwarded' ? "
                              "(q.headers['x-forwarded-port'] || '-') + ' ' + (q.headers['forwarded'] || '-') + ' ' + "
                              "(q.headers['x-visitor-note'] || '-') + ' ' + "
                              "(Object.keys(q.headers).filter((k) => /[^a-z0-9-]/.test(k)).sort().join(',') || '-') + "
                              "'\\n' : "
                              "'node ' + q.headers['x-forwarded-host'] + "
                              "'\\n')).listen(Number(process.env.PORT), process.env.HOST, () => "
                              "console.log('node listens on ' + process.env.PORT));\n",
                              0644);
    testing::writeAccountFile(*account_, sub("node/slow.js"),
                              "setTimeout(() => require('http').createServer((q, s) => s.end('late')).listen("
                              "Number(process.env.PORT), process.env.HOST), 60000);\n",
                              0644);
    testing::writeAccountFile(*account_, sub("php/up.php"), "<?php echo \"up\";\n", 0644);
    testing::writeAccountFile(*account_, sub("php/forwarded.php"),
                              "<?php foreach (['FOR', 'PROTO', 'HOST', 'PORT'] as $n) echo "
                              "$_SERVER['HTTP_X_FORWARDED_' . $n] ?? '-', ' ';\n"
                              "echo $_SERVER['HTTP_FORWARDED'] ?? '-', ' ', $_SERVER['HTTP_X_VISITOR_NOTE'] ?? '-', "
                              "\"\\n\";\n",
                              0644);
    testing::writeAccountFile(*account_, sub("php/index.php"), "<?php echo \"php ok\\n\";\n", 0644);
    testing::writeAccountFile(*account_, sub("static/index.html"), "static ok\n", 0644);
    // What a worker runs with, seen from outside; a health page that fails
    // while Xdebug is loaded; the project pinned to the kit's PHP line.
    testing::writeAccountFile(*account_, sub("settings/index.php"),
                              "<?php echo ini_get(\"memory_limit\"), \" \", "
                              "extension_loaded(\"xdebug\") ? \"xdebug\" : \"plain\", \"\\n\";\n",
                              0644);
    testing::writeAccountFile(*account_, sub("settings/health.php"),
                              "<?php if (extension_loaded(\"xdebug\")) http_response_code(503); echo \"h\";\n", 0644);
    testing::writeAccountFile(*account_, sub("settings/.php-version"), "8.2\n", 0644);
    testing::writeAccountFile(*account_, sub("static/.env"), "SECRET=1\n", 0644);
    testing::writeAccountFile(*account_, sub("static/composer.json"), "{}\n", 0644);
    testing::writeAccountFile(*account_, sub("static/dump.sql"), "select 1;\n", 0644);
  }

  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }

  void SetUp() override {
    if (!host_) GTEST_SKIP() << "not set up";
  }

  static Ran vqx(std::vector<std::string> args, const std::string& dir = "") { return host_->vqx(args, dir); }
  static Ran run(const std::vector<std::string>& args, const std::string& dir = "") { return host_->run(args, dir); }
  static nlohmann::json json(std::vector<std::string> args, const std::string& dir = "") {
    args.push_back("--json");
    Ran r = vqx(args, dir);
    EXPECT_TRUE(r.ok) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  static std::string curl(std::vector<std::string> args) { return host_->curl(args); }
  static std::string unitState(const std::string& unit) { return host_->manager().property(unit, "ActiveState"); }

  static inline testing::WebHost* host_ = nullptr;
  static inline const core::Account* account_ = nullptr;
  static inline std::string root_, vqx_;
};

// Runs first in a run of every case, and alone on a fresh data root as its
// own CTest part.
TEST_F(WebCommands, RoutingIsEnabledOnceWhenTwoEnablesRace) {
  // Before web enable: the not-configured document and no site action.
  auto status = json({"sites"});
  EXPECT_EQ(status.size(), 5u) << status.dump();
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["message"], "Run vqx web enable --email <address> to enable routing.");
  Ran refused = vqx({"site", "info", "static.test"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.err, "vqx: enable web routing first with vqx web enable --email <address>\n");

  // Two enables that both found routing unconfigured, held at the web lock
  // until both wait for it: the one that gets it second is refused, and what
  // is committed carries the first one's address.
  {
    const std::string web = root_ + "/web";
    testing::makeAccountDir(*account_, web, 0700);
    testing::writeAccountFile(*account_, web + "/workspace.lock", "", 0600);
    core::FileLock held = holdLock(web);
    ASSERT_TRUE(held.held());
    std::vector<std::string> emails{"first@example.com", "second@example.com"};
    std::vector<Ran> runs(emails.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < emails.size(); i++) {
      threads.emplace_back([&, i] { runs[i] = vqx({"web", "enable", "--email", emails[i], "--json"}); });
    }
    bool waiting = testing::waitUntil([&] { return openers(web + "/workspace.lock").size() == 3; }, 120s);
    held.reset();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(waiting) << runs[0].err << runs[1].err;
    ASSERT_NE(runs[0].ok, runs[1].ok) << runs[0].out << runs[0].err << runs[1].out << runs[1].err;
    const std::size_t winner = runs[0].ok ? 0 : 1;
    auto enabled = nlohmann::json::parse(runs[winner].out, nullptr, false);
    ASSERT_EQ(enabled["applied"], true) << enabled.dump();
    EXPECT_EQ(enabled["state"]["email"], emails[winner]);
    // After its progress line ("Verifying caddy ..."), the refusal.
    EXPECT_TRUE(runs[1 - winner].err.ends_with(
        "\nvqx: web routing is already configured; use vqx web status or vqx web reload\n"))
        << runs[1 - winner].err;
    auto committed = nlohmann::json::parse(readFile(web + "/current/state.json"), nullptr, false);
    EXPECT_EQ(committed["email"], emails[winner]) << committed.dump();
  }
  Ran twice = vqx({"web", "enable"});
  EXPECT_EQ(twice.err, "vqx: web routing is already configured; use vqx web status or vqx web reload\n");
}

TEST_F(WebCommands, SitesAreAddedServedChangedAndRemoved) {
  if (json({"sites"})["configured"] != true) {
    ASSERT_EQ(json({"web", "enable", "--email", "ops@example.com"})["applied"], true);
  }

  // A static site over plain HTTP; private files of a project are not served.
  auto added = json({"site", "add", "static.test", host_->dir().sub("static"), "--type", "static", "--tls", "off"});
  ASSERT_EQ(added["applied"], true) << added.dump();
  const std::string url = "http://static.test/";
  const std::string resolve = "static.test:80:127.0.0.1";
  EXPECT_EQ(curl({"--resolve", resolve, url}), "static ok\n");
  for (std::string file : {".env", "composer.json", "dump.sql"}) {
    EXPECT_EQ(curl({"--resolve", resolve, "-o", "/dev/null", "-w", "%{http_code}", url + file}), "404") << file;
  }
  Ran again = vqx({"site", "add", "static.test", host_->dir().sub("static"), "--type", "static", "--tls", "off"});
  EXPECT_EQ(again.err, "vqx: this site already exists\n");

  // A PHP site on a local name: PHP installed on first use, served over
  // HTTPS with the router's local authority, the hint on standard error.
  Ran php = vqx({"site", "add", "php.test", host_->dir().sub("php")});
  ASSERT_TRUE(php.ok) << php.err;
  EXPECT_NE(php.err.find("Resolve this local hostname to 127.0.0.1 on your client."), std::string::npos) << php.err;
  const std::string authority = root_ + "/web/storage/pki/authorities/local/root.crt";
  EXPECT_EQ(curl({"--resolve", "php.test:443:127.0.0.1", "--cacert", authority, "https://php.test/"}), "php ok\n");

  // sites and web status print the same document.
  auto listed = json({"sites"});
  EXPECT_EQ(listed, json({"web", "status"}));
  EXPECT_EQ(listed["configured"], true);
  EXPECT_EQ(listed["routerRunning"], true);
  EXPECT_EQ(listed["configurationApplied"], true);
  ASSERT_EQ(listed["sites"].size(), 2u);
  EXPECT_EQ(listed["sites"][1]["site"]["domain"], "php.test");
  EXPECT_EQ(listed["sites"][1]["workerRunning"], true);
  EXPECT_EQ(listed["sites"][1]["health"]["state"], "not-configured");
  auto info = json({"site", "info", "php.test"});
  EXPECT_EQ(info["kind"], "php");
  EXPECT_EQ(info["tls"], "local");
  EXPECT_EQ(info["memoryLimit"], "256M");

  // An alias change keeps the worker.
  auto aliased = json({"site", "update", "php.test", "--aliases", "www.php.test"});
  ASSERT_EQ(aliased["applied"], true) << aliased.dump();
  Ran empty = vqx({"site", "update", "php.test", "--aliases", "a.php.test,"});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(json({"site", "info", "php.test"})["aliases"], nlohmann::json::array({"www.php.test"}));

  // Health: not configured, then a disabled site is refused.
  auto health = json({"site", "health", "static.test"});
  EXPECT_EQ(health["configured"], false);
  EXPECT_EQ(health["healthy"], false);

  auto stopped = json({"site", "stop", "static.test"});
  ASSERT_EQ(stopped["applied"], true) << stopped.dump();
  EXPECT_EQ(json({"site", "info", "static.test"})["enabled"], false);
  Ran disabled = vqx({"site", "health", "static.test"});
  EXPECT_NE(disabled.err.find("start the site before checking its application health"), std::string::npos)
      << disabled.err;
  // No longer routed on port 80 (the router only sends it on to HTTPS).
  EXPECT_NE(curl({"--resolve", resolve, "-o", "/dev/null", "-w", "%{http_code}", url}), "200");
  ASSERT_EQ(json({"site", "start", "static.test"})["applied"], true);
  EXPECT_EQ(curl({"--resolve", resolve, url}), "static ok\n");

  // The router's access log of a site without a worker.
  Ran logs = vqx({"site", "logs", "static.test"});
  EXPECT_TRUE(logs.ok) << logs.err;
  EXPECT_NE(logs.out.find("static.test"), std::string::npos) << logs.out;

  // A restart gives the PHP site a new worker through the whole apply.
  const std::string worker = json({"site", "info", "php.test"})["worker"];
  ASSERT_EQ(json({"site", "restart", "php.test"})["applied"], true);
  EXPECT_NE(json({"site", "info", "php.test"})["worker"], worker);
  EXPECT_EQ(curl({"--resolve", "php.test:443:127.0.0.1", "--cacert", authority, "https://php.test/"}), "php ok\n");
  // The old worker serves on until its retirement fires: run the retirement
  // now (as its timer would) and see it stop the worker.
  const std::string oldUnit = "vqx-site-" + worker + ".service", retirement = "vqx-retire-" + worker;
  EXPECT_EQ(unitState(oldUnit), "active");
  EXPECT_EQ(unitState(retirement + ".timer"), "active");
  auto retired = host_->manager().systemctl({"start", retirement + ".service"});
  EXPECT_EQ(retired.status.code, 0) << retired.err;
  // The retirement's own stop of the worker runs on after its start.
  std::string oldState;
  testing::waitUntil([&] { return (oldState = unitState(oldUnit)) == "inactive"; });
  EXPECT_EQ(oldState, "inactive");
  EXPECT_EQ(host_->manager().systemctl({"stop", retirement + ".timer"}).status.code, 0);
  const std::string userUnits = account_->home + "/.config/systemd/user/";
  EXPECT_TRUE(fs::exists(userUnits + oldUnit));

  // A Node site, and a proxy site in front of its worker's port.
  auto node = json({"site", "add", "node.test", host_->dir().sub("node"), "--type", "node", "--tls", "off"});
  ASSERT_EQ(node["applied"], true) << node.dump();
  EXPECT_EQ(curl({"--resolve", "node.test:80:127.0.0.1", "http://node.test/"}), "node node.test\n");
  // That change's reconcile deleted the stopped worker's unit and files.
  EXPECT_FALSE(fs::exists(userUnits + oldUnit));
  for (const auto& generation : fs::directory_iterator(root_ + "/web/generations")) {
    for (const auto& file : fs::directory_iterator(generation.path())) {
      EXPECT_FALSE(core::hasPrefix(file.path().filename().string(), worker)) << file.path();
    }
  }

  // Logs of worker sites come from the user journal of their own unit.
  const int nodePort = json({"site", "info", "node.test"})["port"];
  const std::string listens = "node listens on " + std::to_string(nodePort) + "\n";
  // The journal files a line a moment after it is written.
  Ran nodeLogs;
  testing::waitUntil([&] {
    nodeLogs = vqx({"site", "logs", "node.test"});
    return nodeLogs.out.find(listens) != std::string::npos;
  });
  EXPECT_TRUE(nodeLogs.ok) << nodeLogs.err;
  EXPECT_NE(nodeLogs.out.find(listens), std::string::npos) << nodeLogs.out;
  Ran phpLogs = vqx({"site", "logs", "php.test"});
  EXPECT_TRUE(phpLogs.ok) << phpLogs.err;
  EXPECT_NE(phpLogs.out.find("VQX php site php.test"), std::string::npos) << phpLogs.out;
  EXPECT_EQ(phpLogs.out.find("node listens"), std::string::npos) << phpLogs.out;
  auto proxy = json({"site", "add", "proxy.test", "--type", "proxy", "--tls", "off", "--upstream",
                     "http://127.0.0.1:" + std::to_string(nodePort)});
  ASSERT_EQ(proxy["applied"], true) << proxy.dump();
  EXPECT_EQ(curl({"--resolve", "proxy.test:80:127.0.0.1", "http://proxy.test/"}), "node proxy.test\n");
  // A direct visitor's claims about the port and a Forwarded header do not
  // reach a PHP or proxied site: they learn the port of the listener. Nor
  // does a header whose name holds anything but letters, digits and
  // hyphens: PHP reads "-", "_" and "." alike in any case, so such a
  // spelling of a forwarding header (or of any other) would pass for the
  // header itself, and which of the two won changed from one request to the
  // next, so each spelling is asked several times.
  const std::vector<std::string> claims = {"-H", "X-Forwarded-Port: 8443", "-H",
                                           "Forwarded: for=203.0.113.9;host=evil.example;proto=https", "-H",
                                           "X-Visitor-Note: kept", "-H", "X_Visitor_Note: forged", "-H",
                                           "X.Visitor.Note: forged", "-H", "X~Visitor: forged"};
  auto claiming = [&](std::vector<std::string> args, const std::vector<std::string>& more = {}) {
    args.insert(args.begin(), claims.begin(), claims.end());
    args.insert(args.begin(), more.begin(), more.end());
    return curl(args);
  };
  const std::vector<std::string> phpPage = {"--resolve", "php.test:443:127.0.0.1", "--cacert", authority,
                                            "https://php.test/forwarded.php"};
  const std::vector<std::string> proxied = {"--resolve", "proxy.test:80:127.0.0.1", "http://proxy.test/forwarded"};
  for (int i = 0; i < 5; i++) EXPECT_EQ(claiming(phpPage), "127.0.0.1 https php.test 443 - kept\n") << i;
  EXPECT_EQ(claiming(proxied), "80 - kept -\n");
  // For, Proto, Host and Port in each spelling, all four at once and alone.
  const std::vector<std::vector<std::string>> spellings = {
      {"X_Forwarded_For", "X_Forwarded_Proto", "X_Forwarded_Host", "X_Forwarded_Port"},
      {"x-forwarded_for", "x-forwarded_proto", "x-forwarded_host", "x-forwarded_port"},
      {"X_FORWARDED-FOR", "X_FORWARDED-PROTO", "X_FORWARDED-HOST", "X_FORWARDED-PORT"},
      {"X.Forwarded.For", "X.Forwarded.Proto", "X.Forwarded.Host", "X.Forwarded.Port"},
      {"x.FORWARDED-for", "X-Forwarded.proto", "x.forwarded.HOST", "X-FORWARDED.PORT"},
      {"X.Forwarded_For", "x_forwarded.proto", "X_Forwarded.Host", "x.forwarded_port"},
  };
  const std::vector<std::string> forgedValues = {"6.6.6.6", "gopher", "evil.example", "8443"};
  for (const auto& names : spellings) {
    SCOPED_TRACE(names[0]);
    std::vector<std::string> all;
    for (std::size_t n = 0; n < names.size(); n++) {
      const std::vector<std::string> one = {"-H", names[n] + ": " + forgedValues[n]};
      all.insert(all.end(), one.begin(), one.end());
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(claiming(phpPage, one), "127.0.0.1 https php.test 443 - kept\n") << names[n] << " " << i;
      }
    }
    for (int i = 0; i < 5; i++) EXPECT_EQ(claiming(phpPage, all), "127.0.0.1 https php.test 443 - kept\n") << i;
    EXPECT_EQ(claiming(proxied, all), "80 - kept -\n");
  }

  // A health path is checked by the gate of the change and on demand.
  ASSERT_EQ(json({"site", "update", "php.test", "--health-path", "/up.php"})["applied"], true);
  auto healthy = json({"site", "health", "php.test"});
  EXPECT_EQ(healthy["configured"], true);
  EXPECT_EQ(healthy["healthy"], true) << healthy.dump();
  EXPECT_EQ(healthy["receivedStatus"], 200);
  EXPECT_EQ(json({"sites"})["sites"][1]["health"]["state"], "pending");

  // Trusting the local authority makes the site verify without --cacert.
  // The trust-store update links the entry into the certificate directory
  // (NAME.pem and its hash link) but leaves both behind, dangling, once the
  // entry is gone: untrust takes them away itself, and no other link.
  auto certificates = [] {
    std::set<std::string> names;
    for (const auto& [from, to] : host_->binds()) {
      if (to != "/etc/ssl/certs") continue;
      for (const auto& e : fs::directory_iterator(from)) names.insert(e.path().filename().string());
    }
    return names;
  };
  // The names in one set but not the other.
  auto differing = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> names;
    std::ranges::set_symmetric_difference(a, b, std::inserter(names, names.end()));
    std::string text;
    for (const auto& name : names) text += name + " ";
    return text;
  };
  const auto linksBefore = certificates();
  const std::vector<std::string> plain{"--resolve", "php.test:443:127.0.0.1", "https://php.test/"};
  Ran trusted = host_->vqx({"web", "trust"}, "", testing::WebHost::kTrustLimit);
  ASSERT_TRUE(trusted.ok) << trusted.err;
  EXPECT_EQ(curl(plain), "php ok\n");
  const auto withEntry = certificates();
  std::set<std::string> others, linked;
  std::ranges::set_intersection(withEntry, linksBefore, std::inserter(others, others.end()));
  std::ranges::set_difference(withEntry, others, std::inserter(linked, linked.end()));
  EXPECT_EQ(linked.size(), 2u) << differing(withEntry, others);
  EXPECT_EQ(std::ranges::count_if(linked, [&](const std::string& name) {
              return core::hasPrefix(name, "vqx-" + account_->uid + "-");
            }),
            1)
      << differing(withEntry, others);
  ASSERT_TRUE(host_->vqx({"web", "untrust"}, "", testing::WebHost::kTrustLimit).ok);
  EXPECT_NE(curl(plain), "php ok\n");
  EXPECT_EQ(differing(certificates(), others), "");

  // An interrupt while the candidate of a slow Node app is awaited: the
  // candidate is stopped and the committed configuration stays.
  // The workers are told apart by name: a worker of an earlier change may
  // still be on its way out when the set before is taken.
  auto activeWorkers = [] {
    auto r = host_->manager().systemctl({"list-units", "--state=active", "--no-legend", "--plain", "vqx-site-*"});
    std::set<std::string> units;
    for (const auto& line : core::split(core::trimSpace(r.out), '\n')) {
      if (auto unit = line.substr(0, line.find(' ')); !unit.empty()) units.insert(unit);
    }
    return units;
  };
  const auto workers = activeWorkers();
  std::string workerList;
  for (const auto& unit : workers) workerList += unit + "\n";
  const std::string workersFile = host_->dir().sub("workers-before");
  // The shell that waits for the candidate reads it as the account.
  testing::writeAccountFile(*account_, workersFile, workerList, 0644);
  const std::string before = fs::read_symlink(root_ + "/web/current").string();
  // The interrupt comes once the candidate runs (its app listens only after
  // a minute).
  const std::string interrupt =
      "\"$@\" & pid=$!; for i in $(seq 1 600); do "
      "systemctl --user list-units --state=active --no-legend --plain 'vqx-site-*' | awk '{print $1}' | "
      "grep -qvxF -f '" + workersFile + "' && break; sleep 0.05; done; kill -INT $pid; wait $pid";
  Ran interrupted = run({"/bin/sh", "-c", interrupt, "sh", vqx_, "site", "add", "slow.test", host_->dir().sub("node"),
                         "--type", "node", "--entry", "slow.js", "--tls", "off"});
  EXPECT_FALSE(interrupted.ok);
  EXPECT_EQ(fs::read_symlink(root_ + "/web/current").string(), before);
  // The candidate's stop is asked for without waiting for it.
  auto candidateGone = [&] {
    auto now = activeWorkers();
    return std::includes(workers.begin(), workers.end(), now.begin(), now.end());
  };
  testing::waitUntil(candidateGone);
  EXPECT_TRUE(candidateGone()) << "the candidate still runs";

  // Router settings, and the router already at the newest of its line.
  auto configured = json({"web", "configure", "--email", "web@example.com", "--acme-ca", "default"});
  ASSERT_EQ(configured["applied"], true) << configured.dump();
  EXPECT_EQ(configured["state"]["email"], "web@example.com");
  EXPECT_FALSE(configured["state"].contains("acmeCA"));
  Ran current = vqx({"web", "update"});
  EXPECT_EQ(current.out, "The web router is up to date.\n") << current.err;
  Ran listing = vqx({"web", "update-check"});
  EXPECT_TRUE(listing.ok) << listing.err;
  EXPECT_NE(listing.out.find("caddy"), std::string::npos) << listing.out;

  // The daemon's monitor probes the site through the router at once.
  Ran daemon = vqx({"daemon", "start"});
  ASSERT_TRUE(daemon.ok) << daemon.err;
  std::string state;
  testing::waitUntil([&] { return (state = json({"sites"})["sites"][1]["health"]["state"]) == "healthy"; }, 60s);
  EXPECT_EQ(state, "healthy");
  EXPECT_TRUE(vqx({"daemon", "stop"}).ok);

  // The repair re-applies the committed generation.
  auto reloaded = json({"web", "reload"});
  EXPECT_EQ(reloaded["applied"], true) << reloaded.dump();
  EXPECT_EQ(reloaded["message"], "Desired web configuration is active.");

  auto removed = json({"site", "remove", "static.test"});
  ASSERT_EQ(removed["applied"], true) << removed.dump();
  EXPECT_EQ(json({"sites"})["sites"].size(), 3u);
  Ran gone = vqx({"site", "info", "static.test"});
  EXPECT_EQ(gone.err, "vqx: site \"static.test\" does not exist\n");
}

TEST_F(WebCommands, PhpSettingsChangesRepreparePreciselyTheSitesTheyConcern) {
  if (json({"sites"})["configured"] != true) {
    ASSERT_EQ(json({"web", "enable", "--email", "ops@example.com"})["applied"], true);
  }
  const std::string project = host_->dir().sub("settings");
  for (std::string domain : {"pa.test", "pb.test"}) {
    auto added = json({"site", "add", domain, project, "--tls", "off"});
    ASSERT_EQ(added["applied"], true) << added.dump();
  }
  auto node = json({"site", "add", "nb.test", host_->dir().sub("node"), "--type", "node", "--tls", "off"});
  ASSERT_EQ(node["applied"], true) << node.dump();
  auto page = [](const std::string& domain) {
    return curl({"--resolve", domain + ":80:127.0.0.1", "http://" + domain + "/"});
  };
  auto worker = [](const std::string& domain) -> std::string { return json({"site", "info", domain})["worker"]; };
  const std::string settingsFile = root_ + "/php-settings/settings.json";
  auto settings = [&] { return nlohmann::json::parse(readFile(settingsFile)); };
  EXPECT_EQ(page("pa.test"), "256M plain\n");
  EXPECT_EQ(page("pb.test"), "256M plain\n");

  // The line's switch, from the pinned project: every enabled PHP site of
  // the line gets a new worker that loads Xdebug; the Node site keeps its own.
  // A site of the line added while the switch runs: held at the web lock
  // until the switch waits behind the add, then the add goes first (the
  // switch stopped meanwhile); the new site runs with the switch too.
  std::string a = worker("pa.test"), b = worker("pb.test");
  const std::string n = worker("nb.test");
  {
    const std::string webLock = root_ + "/web/workspace.lock";
    const std::string settingsLock = root_ + "/php-settings/workspace.lock";
    testing::makeAccountDir(*account_, root_ + "/php-settings", 0700);
    if (!fs::exists(settingsLock)) testing::writeAccountFile(*account_, settingsLock, "", 0600);
    core::FileLock held = holdLock(root_ + "/web");
    ASSERT_TRUE(held.held());
    const pid_t self = ::getpid();
    auto other = [&](const std::string& path, pid_t except) {
      for (pid_t pid : openers(path)) {
        if (pid != self && pid != except) return pid;
      }
      return pid_t{0};
    };
    Ran add, enable;
    std::thread adding([&] { add = vqx({"site", "add", "pc.test", project, "--tls", "off", "--json"}); });
    pid_t adder = 0, switcher = 0;
    bool waiting = testing::waitUntil([&] { return (adder = other(webLock, 0)) != 0; }, 120s);
    std::thread switching([&] { enable = vqx({"php", "extensions", "enable", "xdebug", "--json"}, project); });
    // The switch waits either at the web lock, having read the sites, or
    // at the settings lock the add holds.
    waiting = waiting && testing::waitUntil([&] {
      switcher = other(webLock, adder);
      if (switcher == 0) {
        auto holders = openers(settingsLock);
        bool adderThere = std::find(holders.begin(), holders.end(), adder) != holders.end();
        if (adderThere) switcher = other(settingsLock, adder);
      }
      return switcher != 0;
    }, 120s);
    if (switcher != 0) ::kill(switcher, SIGSTOP);
    held.reset();
    adding.join();
    if (switcher != 0) ::kill(switcher, SIGCONT);
    switching.join();
    ASSERT_TRUE(waiting) << add.err << enable.err;
    ASSERT_TRUE(add.ok) << add.out << add.err;
    ASSERT_TRUE(enable.ok) << enable.out << enable.err;
    EXPECT_EQ(nlohmann::json::parse(enable.out, nullptr, false)["updated"], true) << enable.out;
    EXPECT_EQ(page("pc.test"), "256M xdebug\n");
    ASSERT_EQ(json({"site", "remove", "pc.test"})["applied"], true);
  }
  EXPECT_EQ(settings()["versions"]["8.2"]["extensions"]["xdebug"], true) << settings().dump();
  EXPECT_NE(worker("pa.test"), a);
  EXPECT_NE(worker("pb.test"), b);
  EXPECT_EQ(worker("nb.test"), n);
  EXPECT_EQ(page("pa.test"), "256M xdebug\n");
  EXPECT_EQ(page("pb.test"), "256M xdebug\n");
  EXPECT_EQ(curl({"--resolve", "nb.test:80:127.0.0.1", "http://nb.test/"}), "node nb.test\n");

  // A site's memory: that site's page only; the defaults stay as they were.
  a = worker("pa.test"), b = worker("pb.test");
  const nlohmann::json defaults = settings()["defaults"];
  auto memory = json({"php", "settings", "--memory", "1G", "--site", "pb.test"});
  EXPECT_EQ(memory["site"], "pb.test") << memory.dump();
  EXPECT_EQ(json({"site", "info", "pb.test"})["memoryLimit"], "1G");
  EXPECT_EQ(settings()["defaults"], defaults);
  EXPECT_EQ(page("pb.test"), "1G xdebug\n");
  EXPECT_EQ(page("pa.test"), "256M xdebug\n");
  EXPECT_EQ(worker("pa.test"), a);
  EXPECT_NE(worker("pb.test"), b);
  // Shown, not changed, the same JSON in both modes.
  Ran shown = vqx({"php", "settings", "--site", "pb.test"});
  ASSERT_TRUE(shown.ok) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out, nullptr, false), json({"php", "settings", "--site", "pb.test"}));
  EXPECT_EQ(nlohmann::json::parse(shown.out, nullptr, false)["memory"], "1G") << shown.out;

  // A site's extension switch re-prepares only that site.
  b = worker("pb.test");
  const std::string siteID = json({"site", "info", "pb.test"})["id"];
  ASSERT_EQ(json({"php", "extensions", "disable", "xdebug", "--site", "pb.test"})["updated"], true);
  EXPECT_EQ(settings()["sites"][siteID]["extensions"]["xdebug"], false) << settings().dump();
  EXPECT_NE(worker("pb.test"), b);
  EXPECT_EQ(worker("pa.test"), a);
  EXPECT_EQ(page("pb.test"), "1G plain\n");
  EXPECT_EQ(page("pa.test"), "256M xdebug\n");

  // A change the site's health gate refuses (its health page answers 503
  // once Xdebug is loaded; the site's own short time-out ends the wait)
  // leaves the settings byte for byte as they were. The time-out still
  // lets a healthy answer arrive on a busy machine.
  const auto timeout = std::min<long long>(120, std::chrono::ceil<std::chrono::seconds>(testing::allowFor(1s)).count());
  ASSERT_EQ(json({"site", "update", "pb.test", "--health-path", "/health.php", "--health-timeout",
                  std::to_string(timeout)})["applied"],
            true);
  b = worker("pb.test");
  const std::string before = readFile(settingsFile);
  Ran refused = vqx({"php", "extensions", "enable", "xdebug", "--site", "pb.test"});
  EXPECT_FALSE(refused.ok) << refused.out;
  EXPECT_NE(refused.err.find("health endpoint returned HTTP 503"), std::string::npos) << refused.err;
  EXPECT_EQ(readFile(settingsFile), before);
  EXPECT_EQ(worker("pb.test"), b);
  EXPECT_EQ(page("pb.test"), "1G plain\n");
}

TEST_F(WebCommands, TheRouterIsRepairedUpdatedAndGetsCertificatesFromAnAuthority) {
  if (json({"sites"})["configured"] != true) {
    ASSERT_EQ(json({"web", "enable", "--email", "ops@example.com"})["applied"], true);
  }
  const std::string w = root_ + "/web";
  const std::string older = fs::read_symlink(w + "/active").string();
  auto added = json({"site", "add", "repair.test", host_->dir().sub("static"), "--type", "static", "--tls", "off"});
  ASSERT_EQ(added["applied"], true) << added.dump();
  auto page = [] { return curl({"--resolve", "repair.test:80:127.0.0.1", "http://repair.test/"}); };
  ASSERT_EQ(page(), "static ok\n");
  auto status = [](const std::string& key, const nlohmann::json& want) {
    nlohmann::json document;
    for (int i = 0; i < 100; i++, std::this_thread::sleep_for(50ms)) {
      document = json({"sites"});
      if (document[key] == want) break;
    }
    return document;
  };

  // A killed router: the status says so and still lists every site; the
  // reload starts the router again with the committed generation.
  const testing::WebHost::RouterProcess killed = host_->router();
  ASSERT_GT(killed.pid, 1);
  ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
  auto down = status("routerRunning", false);
  EXPECT_EQ(down["routerRunning"], false);
  EXPECT_EQ(down["configurationApplied"], false);
  EXPECT_EQ(down["sites"].back()["site"]["domain"], "repair.test") << down.dump();
  auto reloaded = json({"web", "reload"});
  EXPECT_EQ(reloaded["applied"], true) << reloaded.dump();
  EXPECT_EQ(reloaded["message"], "Desired web configuration is active.");
  EXPECT_NE(host_->router().invocation, killed.invocation);
  auto up = json({"sites"});
  EXPECT_EQ(up["routerRunning"], true);
  EXPECT_EQ(up["configurationApplied"], true);
  EXPECT_EQ(page(), "static ok\n");

  // A router left on an older generation, with `active` naming it (as after
  // a load that failed once the change was committed): the newest site is
  // not routed until the reload loads `current` and moves `active` to it.
  const std::string newest = fs::read_symlink(w + "/current").string();
  ASSERT_EQ(fs::read_symlink(w + "/active").string(), newest);
  ASSERT_TRUE(run({"/bin/ln", "-sfn", older, w + "/active"}).ok);
  Ran loaded = run({"/usr/bin/curl", "-sS", "--fail", "--unix-socket", w + "/admin.sock", "-H",
                    "Content-Type: application/json", "--data-binary", "@" + w + "/" + older + "/caddy.json",
                    "http://localhost/load"});
  ASSERT_TRUE(loaded.ok) << loaded.err;
  EXPECT_NE(page(), "static ok\n");
  EXPECT_EQ(json({"sites"})["configurationApplied"], false);
  ASSERT_EQ(json({"web", "reload"})["applied"], true);
  EXPECT_EQ(fs::read_symlink(w + "/active").string(), newest);
  EXPECT_EQ(json({"sites"})["configurationApplied"], true);
  EXPECT_EQ(page(), "static ok\n");

  // A newer patch of the router's line: installed, committed, and the unit
  // restarted onto the new package's program with the configuration loaded.
  auto packageID = [&] {
    return nlohmann::json::parse(readFile(w + "/current/state.json"), nullptr, false)["caddyPackageID"];
  };
  const std::string oldID = packageID();
  const testing::WebHost::RouterProcess before = host_->router();
  EXPECT_TRUE(core::hasSuffix(before.program, "/packages/" + oldID + "/bin/caddy")) << before.program;
  ASSERT_TRUE(host_->serveCatalog("caddy-next-patch"));
  Ran updated = vqx({"web", "update", "--json"});
  ASSERT_TRUE(updated.ok) << updated.err;
  // sudo's own warnings may come between our lines.
  EXPECT_NE(updated.err.find("\nRestarting the web router gracefully to apply the verified update.\n"),
            std::string::npos)
      << updated.err;
  auto result = nlohmann::json::parse(updated.out, nullptr, false);
  EXPECT_EQ(result["applied"], true) << updated.out;
  const std::string newID = packageID();
  EXPECT_NE(newID, oldID);
  EXPECT_EQ(result["state"]["caddyPackageID"], newID);
  const testing::WebHost::RouterProcess after = host_->router();
  EXPECT_NE(after.invocation, before.invocation);
  EXPECT_TRUE(core::hasSuffix(after.program, "/packages/" + newID + "/bin/caddy")) << after.program;
  auto updatedStatus = json({"sites"});
  EXPECT_EQ(updatedStatus["routerRunning"], true);
  EXPECT_EQ(updatedStatus["configurationApplied"], true);
  EXPECT_EQ(page(), "static ok\n");
  EXPECT_EQ(vqx({"web", "update"}).out, "The web router is up to date.\n");
  ASSERT_TRUE(host_->serveCatalog());

  // Certificates from an ACME authority: Pebble inside the namespace, with
  // every challenge taken as valid, behind an API certificate of its own.
  const std::string pebble = host_->dir().sub("pebble");
  testing::makeAccountDir(*account_, pebble, 0755);
  ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                   "-keyout", pebble + "/api.key", "-out", pebble + "/api.pem"})
                  .ok);
  testing::writeAccountFile(*account_, pebble + "/config.json",
                            R"({"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress":)"
                            R"( "127.0.0.1:15000", "certificate": ")" +
                                pebble + R"(/api.pem", "privateKey": ")" + pebble +
                                R"(/api.key", "httpPort": 80, "tlsPort": 443}})",
                            0644);
  const std::string script = "PEBBLE_VA_ALWAYS_VALID=1 PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 exec /usr/bin/pebble "
                             "-config " + pebble + "/config.json >" + pebble + "/log 2>&1";
  std::vector<std::string> argv = testing::asAccountArgv(
      *account_, {.argv = {"/bin/sh", "-c", script}, .netns = host_->network().name()});
  pid_t authority = ::fork();
  if (authority == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::setpgid(0, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  struct EndAuthority {
    pid_t pid;
    ~EndAuthority() {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } endAuthority{authority};
  std::string roots;
  testing::waitUntil([&] {
    roots = curl({"--cacert", pebble + "/api.pem", "https://127.0.0.1:15000/roots/0"});
    return core::hasPrefix(roots, "-----BEGIN CERTIFICATE-----");
  });
  ASSERT_TRUE(core::hasPrefix(roots, "-----BEGIN CERTIFICATE-----")) << roots << readFile(pebble + "/log");
  testing::writeAccountFile(*account_, pebble + "/root.pem", roots, 0644);

  auto configured = json({"web", "configure", "--acme-ca", "https://127.0.0.1:14000/dir", "--acme-root",
                          pebble + "/api.pem"});
  ASSERT_EQ(configured["applied"], true) << configured.dump();
  Ran secure = vqx({"site", "add", "secure.example", host_->dir().sub("static"), "--type", "static"});
  ASSERT_TRUE(secure.ok) << secure.err;
  EXPECT_EQ(secure.err,
            "Point this hostname's DNS to this server and allow inbound ports 80 and 443. HTTPS is issued and "
            "renewed automatically.\n");
  const std::vector<std::string> fetch{"--resolve", "secure.example:443:127.0.0.1", "--cacert", pebble + "/root.pem",
                                       "https://secure.example/"};
  std::string served = curl(fetch);
  for (int i = 0; i < 100 && served != "static ok\n"; i++, served = curl(fetch)) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(served, "static ok\n") << readFile(pebble + "/log");
}

}  // namespace
}  // namespace vqx::web
