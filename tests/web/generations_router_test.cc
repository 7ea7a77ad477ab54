// Generations written with the kit's real Caddy (adapt and validate), and
// their load into a router: a stand-in admin server for the answers a
// healthy router never gives, and the kit's router run by the test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/download_server.h"
#include "tests/support/wait.h"
#include "tests/web/kit_programs.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Gives the error text instead of a bare false, so a failed comparison with "ok" prints why the
// call failed.
std::string message(const Status& s) { return s ? "ok" : s.error().message; }

// Gives each test a manager that is already set up on the kit's data root, and builders for the
// sites and states it stages. Nothing here starts a site's worker: the sites exist only as records
// and files.
class Staging : public KitPrograms {
 protected:
  void SetUp() override {
    KitPrograms::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to stop by itself
    // before it uses the kit.
    if (IsSkipped()) return;
    auto made = newManager(root());
    ASSERT_TRUE(made) << made.error().message;
    m = *made;
    ASSERT_EQ(message(m.setup()), "ok");
  }

  // Everything follows from the two arguments: n gives the id, domain and directory, and the
  // worker name gives the socket path, which is how a test can look for that path in the pool
  // file.
  Site phpSite(int n, const std::string& worker) {
    std::string dir = home_->sub("php-" + std::to_string(n));
    fs::create_directories(dir);
    return Site{.id = hex(n), .domain = "php" + std::to_string(n) + ".test", .kind = "php", .root = dir,
                .tls = "local", .enabled = true, .packageID = php_->package.id, .worker = worker,
                .socket = workerSocket(root(), worker), .memoryLimit = "256M", .uploadLimit = "64M",
                .timeoutSeconds = 60, .workers = 2};
  }
  // The entry file exists but is empty, as no test here runs it. The port follows n, so site 2
  // gets 3002.
  Site nodeSite(int n, const std::string& worker) {
    std::string dir = home_->sub("node-" + std::to_string(n));
    fs::create_directories(dir);
    writeFile(dir + "/server.js", "");
    return Site{.id = hex(n), .domain = "node" + std::to_string(n) + ".test", .kind = "node", .root = dir,
                .tls = "local", .enabled = true, .packageID = "node-package", .worker = worker, .port = 3000 + n,
                .entry = "server.js", .timeoutSeconds = 60, .workers = 1};
  }
  // A revision names its generation directory and can be staged only once, so each test takes
  // numbers from its own range: 0x1001 on, 0x2001 on, 0x3001 on.
  State state(int revision) { return State{.revision = hex(revision), .caddyPackageID = caddy_->package.id}; }
  std::string generation(const State& s) { return root() + "/web/generations/" + s.revision; }

  Manager m;
};

TEST_F(Staging, StageWritesAGenerationWithWorkerFilesOnlyForNewWorkers) {
  const std::string w1 = hex(0x101), w2 = hex(0x102), w3 = hex(0x103);
  State first = state(0x1001);
  first.sites = {phpSite(1, w1), nodeSite(2, w2)};
  // A disabled site gets no worker files, so w2 is missing from the listing below although its
  // record is kept in state.json.
  first.sites[1].enabled = false;
  // With an empty previous state no worker can carry over, so w1 counts as new.
  auto dir = m.stage(core::Context::background(), first, State{});
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, generation(first));

  auto names = core::listDirectory(*dir);
  ASSERT_TRUE(names);
  // Listed in byte order: the hexadecimal worker names come first.
  EXPECT_EQ(*names, (std::vector<std::string>{w1 + ".conf", w1 + ".php.json", "Caddyfile", "caddy.json",
                                              "candidate.json", "state.json"}));
  auto stored = workspace::read(*dir + "/state.json");
  ASSERT_TRUE(stored) << stored.error().message;
  // A state that does not parse becomes an empty one here, which differs from the staged state and
  // fails the comparison instead of throwing.
  EXPECT_EQ(stateFromJson(*stored).value_or(State{}), first);
  // The candidate record names the process that staged it. Process numbers are reused, so it holds
  // the start identity and the boot ID beside the pid.
  auto candidate = nlohmann::json::parse(readFile(*dir + "/candidate.json"));
  EXPECT_EQ(candidate["pid"], ::getpid());
  EXPECT_EQ(candidate["start"], processIdentity(::getpid()).value_or(""));
  EXPECT_EQ(candidate["bootID"], bootIdentity().value_or(""));
  auto arguments = nlohmann::json::parse(readFile(*dir + "/" + w1 + ".php.json"));
  EXPECT_TRUE(arguments.is_array()) << arguments;
  EXPECT_NE(readFile(*dir + "/" + w1 + ".conf").find(workerSocket(root(), w1)), std::string::npos);
  auto caddyJson = nlohmann::json::parse(readFile(*dir + "/caddy.json"));
  EXPECT_TRUE(caddyJson.contains("apps"));

  // The PHP worker carries over, the Node site comes back with its old
  // worker, and a new PHP site arrives: files for the last two only.
  State second = state(0x1002);
  // The first site's record is copied unchanged and is enabled in both states, so w1 needs no new
  // files. w2 was in the previous state too, but disabled, so it is treated like a new worker.
  second.sites = {first.sites[0], first.sites[1], phpSite(3, w3)};
  second.sites[1].enabled = true;
  dir = m.stage(core::Context::background(), second, first);
  ASSERT_TRUE(dir) << dir.error().message;
  names = core::listDirectory(*dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{w2 + ".env.json", w3 + ".conf", w3 + ".php.json", "Caddyfile",
                                              "caddy.json", "candidate.json", "state.json"}));
  // A Node site without environment values still gets its file, holding an empty object.
  EXPECT_EQ(readFile(*dir + "/" + w2 + ".env.json"), "{}\n");

  // A revision is staged once; a capture site without capture fails.
  auto again = m.stage(core::Context::background(), second, first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  // A fresh revision, so that the refusal comes from the capture setting and not from a directory
  // that already exists.
  State capture = state(0x1003);
  capture.sites = {phpSite(4, hex(0x104))};
  capture.sites[0].capture = true;
  EXPECT_EQ(m.stage(core::Context::background(), capture, State{}).error().message,
            "enable capture before attaching it to a PHP site");
  // Neither the stages that succeeded nor those that were refused may create this link: staging
  // only prepares a generation.
  EXPECT_FALSE(fs::exists(root() + "/web/current"));
}

TEST_F(Staging, RefusedConfigurationsCarryTheRouterMessage) {
  // An error line from an earlier run is not repeated.
  std::string log = root() + "/web/logs/router.json";
  writeFile(log, R"({"level":"error","msg":"an earlier failure"})" "\n");
  std::string bad = home_->sub("bad.Caddyfile");
  // The braces open Caddy's global options block, where an unknown option already fails in the
  // adapter, before there is any JSON to validate.
  writeFile(bad, "{\n\tno_such_option\n}\n");
  auto adapted = m.caddy(core::Context::background(), {"adapt", "--adapter", "caddyfile", "--config", bad},
                         state(0x2001));
  ASSERT_FALSE(adapted);
  const std::string& text = adapted.error().message;
  EXPECT_TRUE(core::hasPrefix(text, "web configuration did not validate: ")) << text;
  EXPECT_NE(text.find("no_such_option"), std::string::npos) << text;
  EXPECT_TRUE(core::hasSuffix(text, "(exit status 1)")) << text;
  EXPECT_EQ(text.find("an earlier failure"), std::string::npos) << text;

  // A package of another kind is not run as the router.
  State php = state(0x2002);
  // This package is installed, so it is its kind that gets it refused, not a failed lookup.
  php.caddyPackageID = php_->package.id;
  EXPECT_EQ(m.caddy(core::Context::background(), {"version"}, php).error().message,
            "web router is not an authenticated Caddy package");

  // The validator's refusal reads the same way.
  std::string json = home_->sub("bad.json");
  // Well-formed JSON naming an app module Caddy does not have: it parses, and fails only when the
  // validator looks for the module.
  writeFile(json, R"({"apps":{"no_such_app":{}}})");
  auto validated = m.caddy(core::Context::background(), {"validate", "--config", json}, state(0x2003));
  ASSERT_FALSE(validated);
  EXPECT_TRUE(core::hasPrefix(validated.error().message, "web configuration did not validate: "))
      << validated.error().message;
  EXPECT_NE(validated.error().message.find("no_such_app"), std::string::npos) << validated.error().message;

  // A stage that fails leaves its partial generation, which nothing names.
  State missing = state(0x2004);
  missing.caddyPackageID = "caddy-not-installed";
  auto staged = m.stage(core::Context::background(), missing, State{});
  ASSERT_FALSE(staged);
  // The Caddyfile is written before the router package is needed and caddy.json only after it has
  // adapted that file, so a missing package leaves the first without the second.
  EXPECT_TRUE(fs::exists(generation(missing) + "/Caddyfile"));
  EXPECT_FALSE(fs::exists(generation(missing) + "/caddy.json"));
  EXPECT_FALSE(fs::exists(root() + "/web/current"));
}

TEST_F(Staging, ReloadCommitsActiveOnlyWhenTheRouterConfirms) {
  State s = state(0x3001);
  auto dir = m.stage(core::Context::background(), s, State{});
  ASSERT_TRUE(dir) << dir.error().message;
  std::string socket = root() + "/web/admin.sock";
  std::string desired = readFile(*dir + "/caddy.json");
  // A missing link reads as "" because the error goes to ec instead of being thrown, so "" means
  // that nothing was committed.
  auto active = [&] {
    std::error_code ec;
    return fs::read_symlink(root() + "/web/active", ec).string();
  };
  {
    testing::DownloadServer server(testing::DownloadServer::Options{.unixSocket = socket});
    // The reload insists on a socket only its owner can use. Without this mode it would stop there
    // and never send the load.
    ASSERT_EQ(::chmod(socket.c_str(), 0600), 0);
    server.setRule("/load", {.status = 400, .body = "bad config"});
    EXPECT_EQ(message(m.reload(core::Context::background(), s)),
              "web router rejected the configuration (HTTP 400): bad config");
    server.setRule("/load", {.status = 200, .body = ""});
    // The load is accepted, but the configuration read back differs in one value, the admin
    // address. A 200 from the load alone must not commit.
    auto changed = nlohmann::json::parse(desired);
    changed["admin"]["listen"] = "unix//elsewhere";
    server.setRule("/config/", {.status = 200, .body = changed.dump()});
    EXPECT_EQ(message(m.reload(core::Context::background(), s)),
              "router did not confirm the desired configuration; run vqx web reload");
    EXPECT_EQ(active(), "");
    // The first request recorded is the load that was answered with 400. Its body must be
    // caddy.json byte for byte, not a version parsed and written again.
    auto load = server.requests();
    ASSERT_FALSE(load.empty());
    EXPECT_EQ(load.front().method, "POST");
    EXPECT_EQ(load.front().body, desired);
    EXPECT_EQ(load.front().header("Content-Type").value_or(""), "application/json");

    // The same value written otherwise (member order, number form) confirms.
    auto same = nlohmann::json::parse(desired);
    same["apps"]["http"]["grace_period"] = 0;
    desired = same.dump();
    writeFile(*dir + "/caddy.json", same.dump(2));
    // The file holds the integer 0 with indentation and the router answers 0.0 on one line. Both
    // are the same JSON value, so the reload must accept them as equal.
    same["apps"]["http"]["grace_period"] = 0.0;
    server.setRule("/config/", {.status = 200, .body = same.dump()});
    EXPECT_EQ(message(m.reload(core::Context::background(), s)), "ok");
    EXPECT_EQ(active(), "generations/" + s.revision);

    ASSERT_EQ(::chmod(socket.c_str(), 0660), 0);
    EXPECT_EQ(message(m.reload(core::Context::background(), s)), "web admin endpoint is not a private Unix socket");
  }
  fs::remove(socket);
  // An ordinary file in the socket's place is refused with the same message.
  writeFile(socket, "");
  EXPECT_EQ(message(m.reload(core::Context::background(), s)), "web admin endpoint is not a private Unix socket");
  // Clears the path, so that the socket the wait below finds can only be the router's own.
  fs::remove(socket);

  // The kit's router, started as its unit would start it, takes a new
  // generation and confirms it.
  std::string caddy = program(*caddy_, "caddy");
  // The environment is given in full. XDG_DATA_HOME is where Caddy keeps its storage, so it stays
  // inside the test's data root, and the new process group lets the guard below signal the router
  // and its children together.
  auto pid = core::spawn({.argv = {caddy, "run", "--config", *dir + "/caddy.json"},
                          .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_->path(),
                                                          "XDG_DATA_HOME=" + root() + "/web/storage"},
                          .dir = home_->path(),
                          .newProcessGroup = true});
  ASSERT_TRUE(pid) << pid.error().message;
  // A failed check below must not leave the router running.
  struct EndRouter {
    pid_t pid;
    // The negative pid addresses the whole group, and the wait then reaps the router so that no
    // zombie is left.
    ~EndRouter() {
      ::kill(-pid, SIGTERM);
      (void)core::waitChild(pid);
    }
  } ender{*pid};
  struct stat st {};
  ASSERT_TRUE(testing::waitUntil([&] { return ::lstat(socket.c_str(), &st) == 0; }, std::chrono::seconds(10)))
      << "the router never made its admin socket";
  // The socket's file exists from its bind, a moment before the router
  // listens on it: until then a connection is refused.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return m.admin(core::Context::background(), "GET", "/config/", std::nullopt).has_value(); },
      std::chrono::seconds(10)))
      << "the router never answered on its admin socket";
  State next = state(0x3002);
  next.email = "ops@example.com";
  auto nextDir = m.stage(core::Context::background(), next, s);
  EXPECT_TRUE(nextDir) << nextDir.error().message;
  EXPECT_EQ(message(m.reload(core::Context::background(), next)), "ok");
  EXPECT_EQ(active(), "generations/" + next.revision);
  auto running = m.admin(core::Context::background(), "GET", "/config/", std::nullopt);
  ASSERT_TRUE(running) << running.error().message;
  // Compared as parsed values, since the router may write the same configuration with other
  // spacing or member order than the file.
  EXPECT_EQ(nlohmann::json::parse(*running), nlohmann::json::parse(readFile(*nextDir + "/caddy.json")));
}

}  // namespace
}  // namespace vqx::web
