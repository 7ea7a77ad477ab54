// The web, site and sites commands of the built vqx, run as the test
// account inside a private network namespace: the account's real systemd
// --user, the router's system unit through Debian's sudo and the
// system-scope systemctl stand-in, and the catalog kit served on the test
// build's download origin inside the namespace, where web enable and
// site add fetch Caddy and PHP. One user manager, namespace and router for
// the whole program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"
#include "tests/support/user_manager.h"
#include "tests/web/router_platform.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;

std::string buildDir() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return b ? b : "";
}

class WebCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string kit = buildDir() + "/catalog-kit";
    const char* port = std::getenv("VQX_TEST_DOWNLOAD_PORT");
    if (!port || !*port) GTEST_SKIP() << "the test build has no loopback download origin";
    if (!fs::exists(kit + "/linux/v1/catalog-stable.json")) GTEST_SKIP() << "the catalog kit packages are not built";
    auto a = testing::testAccount();
    ASSERT_TRUE(a) << a.error().message;
    account_ = new core::Account(*a);
    dir_ = new testing::AccountDir(*account_);
    root_ = dir_->sub("data");

    std::string bin = dir_->sub("bin");
    testing::makeAccountDir(*account_, bin, 0755);
    vqx_ = bin + "/vqx";
    fs::copy_file(buildDir() + "/cmd/vqx/vqx", vqx_);
    ASSERT_EQ(::chown(vqx_.c_str(), std::stoul(account_->uid), std::stoul(account_->gid)), 0);
    fs::permissions(vqx_, fs::perms(0755));

    system_ = new testing::RouterPlatform(*account_, root_, buildDir());
    binds_ = system_->binds();

    ns_ = new testing::NetworkNamespace("wc");
    // The kit on the build's download origin, inside the namespace.
    std::string originFile = system_->sub("origin");
    origin_ = ::fork();
    if (origin_ == 0) {
      std::string server = buildDir() + "/tests/support/vqx_download_server";
      std::string net = "--net=" + ns_->path();
      ::execl("/usr/bin/nsenter", "nsenter", net.c_str(), "--", server.c_str(), "--root", kit.c_str(), "--port", port,
              "--origin-file", originFile.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(originFile); i++) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(originFile)) << "the download server did not start";

    auto manager = testing::UserManager::start(*account_, ns_->name());
    ASSERT_TRUE(manager) << manager.error().message;
    manager_ = manager->release();

    for (std::string name : {"php", "static", "node", "settings"}) testing::makeAccountDir(*account_, dir_->sub(name), 0755);
    testing::writeAccountFile(*account_, dir_->sub("node/server.js"),
                              "require('http').createServer((q, s) => s.end('node ' + q.headers['x-forwarded-host'] + "
                              "'\\n')).listen(Number(process.env.PORT), process.env.HOST);\n",
                              0644);
    testing::writeAccountFile(*account_, dir_->sub("node/slow.js"),
                              "setTimeout(() => require('http').createServer((q, s) => s.end('late')).listen("
                              "Number(process.env.PORT), process.env.HOST), 60000);\n",
                              0644);
    testing::writeAccountFile(*account_, dir_->sub("php/up.php"), "<?php echo \"up\";\n", 0644);
    testing::writeAccountFile(*account_, dir_->sub("php/index.php"), "<?php echo \"php ok\\n\";\n", 0644);
    testing::writeAccountFile(*account_, dir_->sub("static/index.html"), "static ok\n", 0644);
    // What a worker runs with, seen from outside; a health page that fails
    // while Xdebug is loaded; the project pinned to the kit's PHP line.
    testing::writeAccountFile(*account_, dir_->sub("settings/index.php"),
                              "<?php echo ini_get(\"memory_limit\"), \" \", "
                              "extension_loaded(\"xdebug\") ? \"xdebug\" : \"plain\", \"\\n\";\n",
                              0644);
    testing::writeAccountFile(*account_, dir_->sub("settings/health.php"),
                              "<?php if (extension_loaded(\"xdebug\")) http_response_code(503); echo \"h\";\n", 0644);
    testing::writeAccountFile(*account_, dir_->sub("settings/.php-version"), "8.2\n", 0644);
    testing::writeAccountFile(*account_, dir_->sub("static/.env"), "SECRET=1\n", 0644);
    testing::writeAccountFile(*account_, dir_->sub("static/composer.json"), "{}\n", 0644);
    testing::writeAccountFile(*account_, dir_->sub("static/dump.sql"), "select 1;\n", 0644);
  }

  static void TearDownTestSuite() {
    if (!account_) return;
    delete manager_;
    if (origin_ > 0) {
      ::kill(origin_, SIGTERM);
      ::waitpid(origin_, nullptr, 0);
    }
    delete system_;
    delete ns_;
    delete dir_;
    delete account_;
  }

  void SetUp() override {
    if (!manager_) GTEST_SKIP() << "not set up";
  }


  struct Ran {
    std::string out, err;
    bool ok = false;
  };
  static Ran vqx(std::vector<std::string> args, const std::string& dir = "") {
    args.insert(args.begin(), vqx_);
    return run(args, dir);
  }
  // A program as the account, with the product's environment, mounts and
  // namespace; in dir (a project) when given.
  static Ran run(const std::vector<std::string>& args, const std::string& dir = "") {
    std::vector<std::string> env{"VQX_HOME=" + root_};
    if (!dir.empty()) env.push_back("PWD=" + dir);
    auto r = testing::runAsAccount(*account_, {.argv = args, .env = env, .dir = dir, .binds = binds_,
                                               .netns = ns_->name(), .timeout = 180s});
    if (!r) return {"", r.error().message, false};
    return {r->out, r->err, r->status.success()};
  }
  static nlohmann::json json(std::vector<std::string> args, const std::string& dir = "") {
    args.push_back("--json");
    Ran r = vqx(args, dir);
    EXPECT_TRUE(r.ok) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  static std::string curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "10"});
    auto r = testing::runAsAccount(*account_, {.argv = args, .binds = binds_, .netns = ns_->name(), .timeout = 30s});
    return r ? r->out + r->err : r.error().message;
  }

  static inline core::Account* account_ = nullptr;
  static inline testing::AccountDir* dir_ = nullptr;
  static inline testing::RouterPlatform* system_ = nullptr;
  static inline testing::NetworkNamespace* ns_ = nullptr;
  static inline testing::UserManager* manager_ = nullptr;
  static inline std::string root_, vqx_;
  static inline pid_t origin_ = -1;
  static inline std::vector<std::pair<std::string, std::string>> binds_;
};

TEST_F(WebCommands, RoutingIsEnabledAndSitesAreAddedServedChangedAndRemoved) {
  // Before web enable: the not-configured document and no site action.
  auto status = json({"sites"});
  EXPECT_EQ(status.size(), 5u) << status.dump();
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["message"], "Run vqx web enable --email <address> to enable routing.");
  Ran refused = vqx({"site", "info", "static.test"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.err, "vqx: enable web routing first with vqx web enable --email <address>\n");

  auto enabled = json({"web", "enable", "--email", "ops@example.com"});
  ASSERT_EQ(enabled["applied"], true) << enabled.dump();
  EXPECT_EQ(enabled["state"]["email"], "ops@example.com");
  Ran twice = vqx({"web", "enable"});
  EXPECT_EQ(twice.err, "vqx: web routing is already configured; use vqx web status or vqx web reload\n");

  // A static site over plain HTTP; private files of a project are not served.
  auto added = json({"site", "add", "static.test", dir_->sub("static"), "--type", "static", "--tls", "off"});
  ASSERT_EQ(added["applied"], true) << added.dump();
  const std::string url = "http://static.test/";
  const std::string resolve = "static.test:80:127.0.0.1";
  EXPECT_EQ(curl({"--resolve", resolve, url}), "static ok\n");
  for (std::string file : {".env", "composer.json", "dump.sql"}) {
    EXPECT_EQ(curl({"--resolve", resolve, "-o", "/dev/null", "-w", "%{http_code}", url + file}), "404") << file;
  }
  Ran again = vqx({"site", "add", "static.test", dir_->sub("static"), "--type", "static", "--tls", "off"});
  EXPECT_EQ(again.err, "vqx: this site already exists\n");

  // A PHP site on a local name: PHP installed on first use, served over
  // HTTPS with the router's local authority, the hint on standard error.
  Ran php = vqx({"site", "add", "php.test", dir_->sub("php")});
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

  // A Node site, and a proxy site in front of its worker's port.
  auto node = json({"site", "add", "node.test", dir_->sub("node"), "--type", "node", "--tls", "off"});
  ASSERT_EQ(node["applied"], true) << node.dump();
  EXPECT_EQ(curl({"--resolve", "node.test:80:127.0.0.1", "http://node.test/"}), "node node.test\n");
  const int port = json({"site", "info", "node.test"})["port"];
  auto proxy = json({"site", "add", "proxy.test", "--type", "proxy", "--tls", "off", "--upstream",
                     "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(proxy["applied"], true) << proxy.dump();
  EXPECT_EQ(curl({"--resolve", "proxy.test:80:127.0.0.1", "http://proxy.test/"}), "node proxy.test\n");

  // A health path is checked by the gate of the change and on demand.
  ASSERT_EQ(json({"site", "update", "php.test", "--health-path", "/up.php"})["applied"], true);
  auto healthy = json({"site", "health", "php.test"});
  EXPECT_EQ(healthy["configured"], true);
  EXPECT_EQ(healthy["healthy"], true) << healthy.dump();
  EXPECT_EQ(healthy["receivedStatus"], 200);
  EXPECT_EQ(json({"sites"})["sites"][1]["health"]["state"], "pending");

  // Trusting the local authority makes the site verify without --cacert.
  const std::vector<std::string> plain{"--resolve", "php.test:443:127.0.0.1", "https://php.test/"};
  Ran trusted = vqx({"web", "trust"});
  ASSERT_TRUE(trusted.ok) << trusted.err;
  EXPECT_EQ(curl(plain), "php ok\n");
  ASSERT_TRUE(vqx({"web", "untrust"}).ok);
  EXPECT_NE(curl(plain), "php ok\n");

  // An interrupt while the candidate of a slow Node app is awaited: the
  // candidate is stopped and the committed configuration stays.
  auto activeWorkers = [] {
    auto r = manager_->systemctl({"list-units", "--state=active", "--no-legend", "--plain", "vqx-site-*"});
    return core::split(core::trimSpace(r.out), '\n').size();
  };
  const size_t workers = activeWorkers();
  const std::string before = fs::read_symlink(root_ + "/web/current").string();
  Ran interrupted = run({"/usr/bin/timeout", "-s", "INT", "4", vqx_, "site", "add", "slow.test", dir_->sub("node"),
                         "--type", "node", "--entry", "slow.js", "--tls", "off"});
  EXPECT_FALSE(interrupted.ok);
  EXPECT_EQ(fs::read_symlink(root_ + "/web/current").string(), before);
  size_t now = activeWorkers();
  for (int i = 0; i < 50 && now != workers; i++, now = activeWorkers()) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(now, workers) << "the candidate still runs";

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
  for (int i = 0; i < 100 && state != "healthy"; i++) {
    state = json({"sites"})["sites"][1]["health"]["state"];
    if (state != "healthy") std::this_thread::sleep_for(100ms);
  }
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
  const std::string project = dir_->sub("settings");
  for (std::string domain : {"pa.test", "pb.test"}) {
    auto added = json({"site", "add", domain, project, "--tls", "off"});
    ASSERT_EQ(added["applied"], true) << added.dump();
  }
  auto node = json({"site", "add", "nb.test", dir_->sub("node"), "--type", "node", "--tls", "off"});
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
  std::string a = worker("pa.test"), b = worker("pb.test");
  const std::string n = worker("nb.test");
  auto enabled = json({"php", "extensions", "enable", "xdebug"}, project);
  EXPECT_EQ(enabled["updated"], true) << enabled.dump();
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
  // leaves the settings byte for byte as they were.
  ASSERT_EQ(json({"site", "update", "pb.test", "--health-path", "/health.php", "--health-timeout", "1"})["applied"],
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

}  // namespace
}  // namespace vqx::web
