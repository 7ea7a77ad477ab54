// `vqx update` of the built vqx as the test account on a whole host: the
// kit's router and a PHP site added through the real apply step, a queue
// task of the site running under the real systemd --user, and newer releases
// served in the host's namespace (the kit's update-next-patch document: a PHP
// and a Caddy one patch above the defaults; a signed CLI feed naming the
// running release). A later case adds what the daemon, the Composer origin
// and a newer CLI feed update: a Redis service one patch behind the catalog,
// Composer from an HTTPS stand-in, and a feed offering a newer executable.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/archive.h"
#include "tests/support/pty.h"
#include "tests/support/signing.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tests/web/web_host.h"
#include "vqx/build_info.h"

namespace vqx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using Ran = testing::WebHost::Ran;
using nlohmann::json;

class UpdateCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* build = std::getenv("VQX_BUILD_DIR");
    const char* source = std::getenv("VQX_SOURCE_DIR");
    const char* port = std::getenv("VQX_TEST_DOWNLOAD_PORT");
    if (!port || !*port) GTEST_SKIP() << "the test build has no loopback download origin";
    if (!build || !fs::exists(std::string(build) + "/catalog-kit/variants/update-next-patch.json")) {
      GTEST_SKIP() << "the catalog kit packages are not built";
    }
    auto signer = testing::Signer::configured();
    if (!signer) GTEST_SKIP() << "this build has a real signing key";
    auto host = testing::WebHost::start(build, port, "up");
    ASSERT_TRUE(host) << host.error().message;
    host_ = host->release();
    const auto& a = host_->account();
    app_ = host_->dir().sub("app");
    testing::makeAccountDir(a, app_, 0755);
    testing::makeAccountDir(a, app_ + "/public", 0755);
    testing::writeAccountFile(a, app_ + "/public/index.php", "<?php echo 'served';\n", 0644);
    testing::writeAccountFile(a, app_ + "/artisan",
                              readFile(std::string(source ? source : ".") + "/tests/web/task-project/artisan"), 0644);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"web", "enable", "--email", "ops@example.com"},
          {"site", "add", "app.test", app_ + "/public", "--tls", "off"},
          {"task", "start", "app.test", "queue"}}) {
      Ran r = host_->vqx(args);
      ASSERT_TRUE(r.ok) << args[0] << " " << args[1] << ": " << r.err;
    }

    // The CLI feed names the running release: no update of the executable.
    std::time_t now = std::time(nullptr);
    auto entry = [](const std::string& arch) {
      const std::string sha(64, 'a');
      return json{{"arch", arch},
                  {"version", "0.7.0"},
                  {"archive",
                   {{"path", "releases/linux-cli/0.7.0/" + arch + "/" + sha + "/vqx-0.7.0-linux-" + arch + ".tar.gz"},
                    {"sha256", sha},
                    {"size", 1024}}}};
    };
    json feed = {{"schemaVersion", 1},          {"platform", "linux-cli"},
                 {"version", "0.7.0"},          {"generatedAt", core::formatUTC(now - 3600)},
                 {"expiresAt", core::formatUTC(now + 7 * 86400)}, {"productionQualified", true},
                 {"packages", {entry("amd64"), entry("arm64")}}};
    feedFile_ = host_->dir().sub("cli-stable.json");
    testing::writeFile(feedFile_, signer->envelope(feed.dump()), 0644);
    ASSERT_TRUE(host_->serveCatalog("update-next-patch", {"linux/v1/cli-stable.json=" + feedFile_}));
    signer_ = new testing::Signer(std::move(*signer));
  }

  static void TearDownTestSuite() {
    if (host_ && daemonStarted_) {
      (void)host_->vqx({"service", "stop", "redis"});
      (void)host_->vqx({"daemon", "stop"});
    }
    if (host_) {
      (void)host_->vqx({"task", "stop", "app.test", "queue"});
    }
    delete host_;
    host_ = nullptr;
    delete signer_;
    signer_ = nullptr;
  }

  void SetUp() override {
    if (!host_) GTEST_SKIP() << "not set up";
  }

  static json report(std::vector<std::string> args) {
    args.insert(args.begin(), "update");
    Ran r = host_->vqx(args);
    EXPECT_TRUE(r.ok) << r.out << r.err;
    return json::parse(r.out, nullptr, false);
  }
  static json workspace() { return json::parse(readFile(host_->root() + "/workspace.json")); }
  static std::string runtimeOf(const json& state, const std::string& kind) {
    for (const auto& r : state["runtimes"]) {
      if (r["kind"] == kind) return r["id"];
    }
    return "";
  }
  static std::set<std::string> packages() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(host_->root() + "/packages")) out.insert(e.path().filename());
    return out;
  }

  static inline testing::WebHost* host_ = nullptr;
  static inline std::string app_;
  static inline std::string feedFile_;
  static inline testing::Signer* signer_ = nullptr;
  static inline bool daemonStarted_ = false;
};

TEST_F(UpdateCommands, CheckPlansTheNewerRuntimesAndYesAppliesThem) {
  const std::string stateBefore = readFile(host_->root() + "/workspace.json");
  const fs::path webBefore = fs::read_symlink(host_->root() + "/web/active");
  const auto packagesBefore = packages();
  const std::string phpBefore = runtimeOf(workspace(), "php");
  const auto routerBefore = host_->router();

  // The plan: PHP 8.2 with the site that follows it, then the router's
  // Caddy; the running queue task keeps its package and is named.
  json check = report({"--check", "--json"});
  ASSERT_TRUE(check.is_object());
  EXPECT_EQ(check["checkOnly"], true);
  EXPECT_FALSE(check.contains("error")) << check.dump(2);
  const json& updates = check["plan"]["updates"];
  ASSERT_EQ(updates.size(), 2u) << check.dump(2);
  EXPECT_EQ(updates[0]["kind"], "php");
  EXPECT_EQ(updates[0]["compatibilityLine"], "8.2");
  EXPECT_EQ(updates[0]["sites"], json::array({"app.test"}));
  EXPECT_NE(updates[0]["availableVersion"], updates[0]["currentVersion"]);
  EXPECT_EQ(updates[1]["kind"], "caddy");
  bool helper = false;
  for (const auto& p : check["plan"]["pending"]) helper = helper || p["component"] == "task app.test queue";
  EXPECT_TRUE(helper) << check["plan"]["pending"].dump();
  EXPECT_EQ(check["complete"], false);
  // A check changes nothing.
  EXPECT_EQ(readFile(host_->root() + "/workspace.json"), stateBefore);
  EXPECT_EQ(fs::read_symlink(host_->root() + "/web/active"), webBefore);
  EXPECT_EQ(packages(), packagesBefore);

  // vqx update at the question on a terminal: its printed text so far, and
  // its end once the answer is typed.
  struct Asking {
    testing::PseudoTerminal terminal;
    std::string printed;
    pid_t pid = -1;
    std::string text() const { return readFile(printed); }
    bool asked() const {
      return testing::waitUntil([&] { return text().find("[y/N]") != std::string::npos; }, 60s);
    }
    bool answer(const std::string& line) {
      terminal.type(line);
      int status = 0;
      return testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s);
    }
  };
  auto ask = [&](Asking& a, const std::string& name) {
    a.printed = host_->dir().sub(name);
    auto argv = testing::asAccountArgv(host_->account(), {.argv = {host_->vqxPath(), "update"},
                                                          .env = {"VQX_HOME=" + host_->root()},
                                                          .binds = host_->binds(),
                                                          .netns = host_->network().name()});
    int out = ::open(a.printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    auto pid = core::spawn({.argv = argv,
                            .in = core::Stdio::from(a.terminal.slave()),
                            .out = core::Stdio::from(out),
                            .err = core::Stdio::from(out)});
    ::close(out);
    ASSERT_TRUE(pid) << pid.error().message;
    a.pid = *pid;
  };

  // At the question: a second update is refused while this one holds the
  // lock, a check beside it works, and "Y" (not "y" or "yes") cancels with
  // nothing changed.
  {
    Asking first;
    ask(first, "asked.out");
    EXPECT_TRUE(first.asked()) << first.text();
    Ran second = host_->vqx({"update", "--yes"});
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.err, "vqx: another unified update is already running\n");
    EXPECT_TRUE(host_->vqx({"update", "--check"}).ok);
    EXPECT_TRUE(first.answer("Y\n"));
    EXPECT_NE(first.text().find("update cancelled; no components changed"), std::string::npos) << first.text();
    EXPECT_EQ(readFile(host_->root() + "/workspace.json"), stateBefore);
    EXPECT_EQ(packages(), packagesBefore);
  }

  // The site edited while the question waits: "yes" finds the host changed
  // and installs nothing.
  {
    Asking waiting;
    ask(waiting, "changed.out");
    EXPECT_TRUE(waiting.asked()) << waiting.text();
    ASSERT_TRUE(host_->vqx({"php", "settings", "--site", "app.test", "--memory", "300M"}).ok);
    EXPECT_TRUE(waiting.answer("yes\n"));
    EXPECT_NE(waiting.text().find("installed components or running state changed after the plan; check again"),
              std::string::npos)
        << waiting.text();
    EXPECT_EQ(packages(), packagesBefore);
    EXPECT_EQ(runtimeOf(workspace(), "php"), phpBefore);
  }

  // The site edited just before the runtime item is applied: that item
  // fails, the registration swap is undone, the web configuration stays on
  // the edit's generation, and no later item (the router) is applied.
  const std::string driver = std::string(std::getenv("VQX_BUILD_DIR")) + "/tests/web/vqx_worker_driver";
  Ran edited = host_->run({driver, "update-yes", host_->root(), host_->vqxPath(), "php", "settings", "--site",
                           "app.test", "--memory", "200M"});
  EXPECT_TRUE(edited.out.starts_with("error: php 8.2: site changed after confirmation; check updates again\n"))
      << edited.out << edited.err;
  json refused = json::parse(edited.out.substr(std::min(edited.out.size(), edited.out.find('\n') + 1)), nullptr, false);
  EXPECT_EQ(refused["completed"], json::array()) << edited.out;
  EXPECT_EQ(runtimeOf(workspace(), "php"), phpBefore);
  json site = json::parse(host_->vqx({"site", "info", "app.test", "--json"}).out, nullptr, false);
  EXPECT_EQ(site["packageID"], phpBefore) << site.dump();
  EXPECT_EQ(site["memoryLimit"], "200M") << site.dump();
  EXPECT_EQ(host_->router().pid, routerBefore.pid);

  // Applied: the registration and default swapped, the site served by the
  // new package, the router restarted on the new Caddy; the helper stays
  // pending, so the run is not complete.
  json applied = report({"--yes", "--json"});
  ASSERT_TRUE(applied.is_object());
  EXPECT_FALSE(applied.contains("error")) << applied.dump(2);
  EXPECT_EQ(applied["confirmed"], true);
  EXPECT_EQ(applied["completed"].size(), 2u) << applied.dump(2);
  EXPECT_EQ(applied["complete"], false);
  json state = workspace();
  const std::string phpAfter = runtimeOf(state, "php");
  EXPECT_NE(phpAfter, phpBefore);
  EXPECT_EQ(phpAfter, updates[0]["packageID"]);
  EXPECT_EQ(state["defaults"]["php"], phpAfter);
  Ran info = host_->vqx({"site", "info", "app.test", "--json"});
  EXPECT_EQ(json::parse(info.out, nullptr, false)["packageID"], phpAfter) << info.out << info.err;
  EXPECT_TRUE(testing::waitUntil(
      [&] { return host_->curl({"-H", "Host: app.test", "http://127.0.0.1/"}) == "served"; }, 30s));
  auto routerAfter = host_->router();
  EXPECT_NE(routerAfter.pid, routerBefore.pid);
  EXPECT_NE(routerAfter.program.find(updates[1].value("packageID", "-")), std::string::npos) << routerAfter.program;

  // Nothing is left to update once the helper has stopped.
  ASSERT_TRUE(host_->vqx({"task", "stop", "app.test", "queue"}).ok);
  json again = report({"--check", "--json"});
  EXPECT_EQ(again["plan"]["updates"], json::array()) << again.dump(2);
  EXPECT_EQ(again["complete"], true) << again.dump(2);
}

// A stand-in server of the test build run as root in the host's network
// namespace, serving a directory as it is at each request; it ends with the
// object.
class NamespaceServer {
 public:
  NamespaceServer(const testing::WebHost& host, const std::vector<std::string>& options) {
    const std::string build = std::getenv("VQX_BUILD_DIR");
    origin_ = host.dir().sub("standin-origin");
    std::error_code ec;
    fs::remove(origin_, ec);
    std::vector<std::string> argv = host.network().enter();
    argv.push_back(build + "/tests/support/vqx_download_server");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--origin-file", origin_});
    auto pid = core::spawn({.argv = argv, .out = core::Stdio::inherit(), .err = core::Stdio::inherit()});
    pid_ = pid ? *pid : -1;
  }
  ~NamespaceServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  NamespaceServer(const NamespaceServer&) = delete;
  NamespaceServer& operator=(const NamespaceServer&) = delete;
  bool ready() const { return pid_ > 0 && testing::waitUntil([&] { return fs::exists(origin_); }, 30s); }

 private:
  std::string origin_;
  pid_t pid_ = -1;
};

// Runs after the runtimes case: with PHP and Caddy at the catalog's newest,
// what moves now is a daemon-managed Redis one patch behind the catalog (the
// kit's 7.0.14 and 7.0.15), Composer announced one release ahead by its
// HTTPS origin, and a CLI feed offering a newer executable.
TEST_F(UpdateCommands, ServicesComposerAndTheExecutableFollowTheirNewerReleases) {
  const std::string composerOrigin = build::kComposerOrigin;
  const std::string loopback = "https://127.0.0.1:";
  if (!composerOrigin.starts_with(loopback)) GTEST_SKIP() << "the build's Composer origin is not a loopback port";
  const auto& a = host_->account();

  // Redis under the daemon, with data that must survive its update.
  ASSERT_TRUE(host_->vqx({"daemon", "start"}).ok);
  daemonStarted_ = true;
  Ran added = host_->vqx({"service", "add", "redis", "--version", "7.0.14", "--port", "6390", "--json"});
  ASSERT_TRUE(added.ok) << added.err;
  ASSERT_TRUE(host_->vqx({"service", "start", "redis"}).ok);
  const std::string password =
      json::parse(host_->vqx({"service", "env", "redis", "--json"}).out, nullptr, false)["data"].value("password", "");
  auto redis = [&](const std::vector<std::string>& command) {
    std::vector<std::string> argv{"/usr/bin/env", "REDISCLI_AUTH=" + password, "/usr/bin/redis-cli", "-p", "6390",
                                  "--no-auth-warning"};
    argv.insert(argv.end(), command.begin(), command.end());
    return host_->run(argv).out;
  };
  ASSERT_EQ(redis({"SET", "kept", "across the update"}), "OK\n");

  // The Composer origin: a PHAR built with the kit's PHP, announced as
  // 2.8.10, over TLS whose authority only the product's trust store holds.
  const std::string composerDir = host_->dir().sub("composer-origin");
  const std::string pharDir = host_->dir().sub("phar");
  testing::makeAccountDir(a, pharDir, 0755);
  const std::string pharBuilder = pharDir + "/build.php", phar = pharDir + "/composer.phar";
  testing::writeAccountFile(a, pharBuilder, R"php(<?php
$phar = new Phar($argv[1]);
$phar->addFromString('main.php', '<?php echo "composer stand-in ", Phar::running(false), "\n";');
$phar->setStub('<?php Phar::mapPhar("composer.phar"); require "phar://composer.phar/main.php"; __HALT_COMPILER();');
)php", 0644);
  Ran built = host_->vqx({"php", "-d", "phar.readonly=0", pharBuilder, phar});
  ASSERT_TRUE(built.ok) << built.out << built.err;
  const std::string pharBytes = readFile(phar), sum = catalog::sha256Hex(pharBytes);
  auto announce = [&](const std::string& version) {
    const std::string path = "/download/" + version + "/composer.phar";
    fs::create_directories(composerDir + "/download/" + version);
    testing::writeFile(composerDir + path, pharBytes, 0644);
    testing::writeFile(composerDir + path + ".sha256sum", sum + "  composer.phar\n", 0644);
    testing::writeFile(composerDir + "/versions",
                       json{{"stable", json::array({{{"version", version}, {"path", path}}})}}.dump(), 0644);
  };
  announce("2.8.10");
  const std::string certificate = host_->dir().sub("composer-origin.pem");
  NamespaceServer composer(*host_, {"--root", composerDir, "--port", composerOrigin.substr(loopback.size()),
                                    "--https", "--certificate", certificate});
  ASSERT_TRUE(composer.ready());
  std::string authorities, certs;
  for (const auto& [from, to] : host_->binds()) {
    if (to == "/usr/local/share/ca-certificates") authorities = from;
    if (to == "/etc/ssl/certs") certs = from;
  }
  ASSERT_FALSE(authorities.empty() || certs.empty());
  // Trusted as a local authority would be: the entry stays for any later
  // regeneration of the bundle, and is added to the bundle now (a full
  // update-ca-certificates rehashes every authority, about 20 s here).
  fs::copy_file(certificate, authorities + "/vqx-update-test-composer.crt", fs::copy_options::overwrite_existing);
  std::string bundle = readFile(certs + "/ca-certificates.crt");
  ASSERT_FALSE(bundle.empty());
  if (bundle.back() != '\n') bundle += '\n';
  testing::writeFile(certs + "/ca-certificates.crt", bundle + readFile(certificate), 0644);
  Ran setup = host_->vqx({"composer", "setup"});
  ASSERT_TRUE(setup.ok) << setup.err;
  announce("2.8.11");

  // The CLI feed offers 0.7.1: the built vqx answering as 0.7.1 (its
  // version text changed in place, as the update runs it before the rename)
  // with a marker after its program bytes, so that the account's later runs
  // keep working and the replacement is told apart from the copy it replaces.
  std::string newProgram = readFile(host_->vqxPath());
  const std::string versionText("\0" "0.7.0\0", 7);
  std::size_t patched = 0;
  for (auto at = newProgram.find(versionText); at != std::string::npos; at = newProgram.find(versionText, at)) {
    newProgram[at + 5] = '1';
    ++patched;
  }
  ASSERT_GE(patched, 1u);
  newProgram += "\nvqx 0.7.1 release marker\n";
  const std::string top = "vqx-0.7.1-linux-amd64";
  const std::string archive =
      testing::gzip(testing::TarBuilder().dir(top + "/").file(top + "/vqx", newProgram, 0755).end().bytes());
  auto entry = [&](const std::string& arch, const std::string& bytes) {
    const std::string sha = catalog::sha256Hex(bytes);
    return json{{"arch", arch},
                {"version", "0.7.1"},
                {"archive",
                 {{"path", "releases/linux-cli/0.7.1/" + arch + "/" + sha + "/vqx-0.7.1-linux-" + arch + ".tar.gz"},
                  {"sha256", sha},
                  {"size", bytes.size()}}}};
  };
  const json amd64 = entry("amd64", archive);
  std::time_t now = std::time(nullptr);
  const json feed = {{"schemaVersion", 1},
                     {"platform", "linux-cli"},
                     {"version", "0.7.1"},
                     {"generatedAt", core::formatUTC(now - 3600)},
                     {"expiresAt", core::formatUTC(now + 7 * 86400)},
                     {"productionQualified", true},
                     {"packages", {amd64, entry("arm64", "arm64 archive")}}};
  const std::string newerFeed = host_->dir().sub("cli-newer.json"), archiveFile = host_->dir().sub("cli-newer.tar.gz");
  testing::writeFile(newerFeed, signer_->envelope(feed.dump()), 0644);
  testing::writeFile(archiveFile, archive, 0644);
  ASSERT_TRUE(host_->serveCatalog("update-next-patch",
                                  {"linux/v1/cli-stable.json=" + newerFeed,
                                   amd64["archive"]["path"].get<std::string>() + "=" + archiveFile}));

  // The plan: Composer, the service, then the executable, nothing pending.
  auto others = [](const json& report, const std::string& key) {
    json out = json::array();
    for (const auto& item : report["plan"]["updates"]) {
      if (item["component"] != "runtime") out.push_back(item[key]);
    }
    return out;
  };
  json check = report({"--check", "--json"});
  ASSERT_TRUE(check.is_object());
  EXPECT_FALSE(check.contains("error")) << check.dump(2);
  EXPECT_EQ(others(check, "name"), json::array({"Composer", "redis", "VQX CLI"})) << check.dump(2);
  EXPECT_EQ(others(check, "currentVersion"), json::array({"2.8.10", "7.0.14", "0.7.0"})) << check.dump(2);
  EXPECT_EQ(others(check, "availableVersion"), json::array({"2.8.11", "7.0.15", "0.7.1"})) << check.dump(2);
  EXPECT_EQ(check["plan"]["pending"], json::array()) << check.dump(2);

  struct stat before {};
  ASSERT_EQ(::stat(host_->vqxPath().c_str(), &before), 0);
  Ran yes = host_->vqx({"update", "--yes", "--json"});
  EXPECT_TRUE(yes.ok) << yes.out << yes.err;
  EXPECT_NE(yes.err.find("Downloading and verifying redis 7.0.15\n"), std::string::npos) << yes.err;
  json applied = json::parse(yes.out, nullptr, false);
  ASSERT_TRUE(applied.is_object()) << yes.out;
  EXPECT_FALSE(applied.contains("error")) << applied.dump(2);
  EXPECT_EQ(applied["complete"], true) << applied.dump(2);
  json completed = json::array();
  for (const auto& name : applied["completed"]) {
    if (name == "Composer" || name == "redis" || name == "VQX CLI") completed.push_back(name);
  }
  EXPECT_EQ(completed, json::array({"Composer", "redis", "VQX CLI"})) << applied.dump(2);

  // Each runs its new release: the daemon's Redis on 7.0.15 with its data,
  // Composer's 2.8.11 PHAR, and the feed's executable in a new file.
  json info = json::parse(host_->vqx({"service", "info", "redis", "--json"}).out, nullptr, false)["data"];
  EXPECT_EQ(info["version"], "7.0.15") << info.dump();
  EXPECT_EQ(info["packageID"], "redis-7.0.15-linux-amd64") << info.dump();
  EXPECT_EQ(info["status"], "running") << info.dump();
  EXPECT_EQ(redis({"GET", "kept"}), "across the update\n");
  const std::string server = redis({"INFO", "server"});
  EXPECT_NE(server.find("/redis-7.0.15-linux-amd64/"), std::string::npos) << server;
  const std::string installedPhar = host_->root() + "/tools/composer/2.8.11-" + sum + ".phar";
  EXPECT_EQ(host_->vqx({"composer", "which"}).out, installedPhar + "\n");
  Ran ran = host_->vqx({"composer"});
  EXPECT_EQ(ran.out, "composer stand-in " + installedPhar + "\n") << ran.err;
  struct stat after {};
  ASSERT_EQ(::stat(host_->vqxPath().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(std::to_string(after.st_uid), a.uid);
  EXPECT_EQ(readFile(host_->vqxPath()), newProgram);
  EXPECT_EQ(host_->vqx({"--version"}).out, "VQX 0.7.1 linux amd64\n");

  // The replacement answers as 0.7.1; with the feed naming the release this
  // build is, nothing is left to update.
  ASSERT_TRUE(host_->serveCatalog("update-next-patch", {"linux/v1/cli-stable.json=" + feedFile_}));
  json again = report({"--check", "--json"});
  EXPECT_EQ(again["plan"]["updates"], json::array()) << again.dump(2);
  EXPECT_EQ(again["complete"], true) << again.dump(2);
}

}  // namespace
}  // namespace vqx::cli
