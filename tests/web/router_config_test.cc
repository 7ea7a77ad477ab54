// The router configuration, the FPM pool and the PHP option arguments, run
// through the programs that consume them: the catalog kit's Caddy package
// (Debian's Caddy behind the kit's adapter) and PHP package, installed into a
// data root of the test account from the stand-in download server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/http/client.h"
#include "internal/phpconfig/arguments.h"
#include "internal/web/caddyfile.h"
#include "internal/web/fpm_pool.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tests/web/kit_programs.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Every kind with every TLS mode, each once public and once local-only.
State siteMatrix(const std::string& dataRoot) {
  State state{.caddyPackageID = "caddy-2.6.2-linux-amd64"};
  int n = 0;
  for (std::string kind : {"static", "php", "node", "proxy"}) {
    for (std::string tls : {"off", "local", "auto"}) {
      for (bool localOnly : {false, true}) {
        n++;
        char id[33], worker[33];
        std::snprintf(id, sizeof id, "%032x", n);
        std::snprintf(worker, sizeof worker, "%032x", 0x1000 + n);
        std::string name = kind + "-" + tls + (localOnly ? "-local" : "") + (tls == "auto" ? ".example.com" : ".test");
        Site s{.id = id, .domain = name, .kind = kind, .tls = tls, .enabled = true, .localOnly = localOnly};
        if (n == 2) s.aliases = {"www." + name, "old." + name};
        if (kind != "proxy") s.root = "/srv/sites/" + name;
        if (n == 1) s.root = "/srv/sites/a \"quoted\" root";
        if (kind == "php" || kind == "node") {
          s.packageID = kind + "-package";
          s.worker = worker;
          s.timeoutSeconds = 30 + n;
          s.workers = 4;
        }
        if (kind == "php") {
          s.socket = workerSocket(dataRoot, worker);
          s.memoryLimit = "256M";
          s.uploadLimit = "64M";
        }
        if (kind == "node") {
          s.entry = "server.js";
          s.port = 3000 + n;
        }
        if (kind == "proxy") s.upstream = n % 2 ? "http://127.0.0.1:" + std::to_string(8000 + n) : "http://[::1]:9000";
        state.sites.push_back(s);
      }
    }
  }
  Site disabled = state.sites.back();
  disabled.id = std::string(32, 'f');
  disabled.domain = "disabled.example.com";
  disabled.enabled = false;
  state.sites.push_back(disabled);
  return state;
}

// Every string value under a key named "root" in the JSON tree.
void collectRoots(const nlohmann::json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "root" && value.is_string()) out.push_back(value.get<std::string>());
      collectRoots(value, out);
    }
  } else if (node.is_array()) {
    for (const auto& value : node) collectRoots(value, out);
  }
}

TEST_F(KitPrograms, GoldenCaddyfilesAdaptAndValidate) {
  const std::string golden = sourceDir() + "/tests/web/golden/";
  auto sites = render("/home/ann/vqx", siteMatrix("/home/ann/vqx"));
  ASSERT_TRUE(sites) << sites.error().message;
  EXPECT_EQ(*sites, readFile(golden + "sites.Caddyfile"));
  State acme{.caddyPackageID = "caddy", .email = "ops@example.com", .acmeCA = "https://acme.internal:14000/dir",
             .acmeRoot = "/etc/ssl/acme root.pem", .renewInterval = "90s"};
  auto global = render("/home/ann/vqx", acme);
  ASSERT_TRUE(global) << global.error().message;
  EXPECT_EQ(*global, readFile(golden + "acme.Caddyfile"));

  // The same texts for a real data root: adapted, corrected and accepted.
  fs::create_directories(root() + "/web");
  fs::permissions(root() + "/web", fs::perms::owner_all);
  State state = siteMatrix(root());
  std::string json = adaptedJSON(state, "sites");
  ASSERT_FALSE(json.empty());
  std::vector<std::string> roots;
  collectRoots(nlohmann::json::parse(json), roots);
  EXPECT_NE(std::find(roots.begin(), roots.end(), "/srv/sites/a \"quoted\" root"), roots.end());
  EXPECT_NE(std::find(roots.begin(), roots.end(), root() + "/web/storage"), roots.end());
  writeFile(home_->sub("sites.json"), json);
  auto valid = runProgram({program(*caddy_, "caddy"), "validate", "--config", home_->sub("sites.json")});
  EXPECT_EQ(valid.status.code, 0) << valid.err;
  // Validation already made the local authority in the private storage.
  EXPECT_TRUE(fs::exists(root() + "/web/storage/pki/authorities/local/root.crt"));

  std::string acmeJSON = adaptedJSON(acme, "acme");
  auto tree = nlohmann::json::parse(acmeJSON);
  EXPECT_EQ(tree["apps"]["tls"]["automation"]["renew_interval"], "90s");
  EXPECT_EQ(tree["admin"]["config"]["persist"], false);
}

TEST_F(KitPrograms, FpmAcceptsTheRenderedPool) {
  Site site{.id = std::string(32, '2'), .domain = "shop.test", .kind = "php", .root = home_->sub("shop \"x\\y\""),
            .tls = "local", .enabled = true, .packageID = php_->package.id, .worker = std::string(32, 'c'),
            .socket = workerSocket(root(), std::string(32, 'c')), .memoryLimit = "256M", .uploadLimit = "64M",
            .timeoutSeconds = 60, .workers = 8};
  // FPM checks that the chdir directory exists, so it passes only when the
  // quoted root reads back as exactly this path.
  ASSERT_TRUE(fs::create_directory(site.root));
  // An empty value (NAME= in the environment file) too, which FPM refuses
  // when written in quotes.
  auto pool = fpm({{"APP_KEY", "base64:x\\y\"z w"}, {"APP_ENV", "local"}, {"EMPTY", ""}}, site);
  ASSERT_TRUE(pool) << pool.error().message;
  writeFile(home_->sub("site.conf"), *pool);
  auto checked = runProgram({program(*php_, "php-fpm"), "-n", "-t", "--fpm-config", home_->sub("site.conf")});
  EXPECT_EQ(checked.status.code, 0) << checked.out << checked.err;
  EXPECT_NE((checked.out + checked.err).find("test is successful"), std::string::npos) << checked.err;
}

TEST_F(KitPrograms, PhpRunsWithTheArgumentList) {
  phpconfig::State settings;
  settings.defaults = {.memory = "1G", .extensions = {{"xdebug", true}}};
  auto args = phpconfig::argumentsFor(settings, php_->package, php_->dir, "");
  ASSERT_TRUE(args) << args.error().message;
  std::vector<std::string> argv{program(*php_, "php")};
  argv.insert(argv.end(), args->begin(), args->end());
  argv.insert(argv.end(), {"-n", "-r", R"(echo ini_get("memory_limit"), "|", var_export(extension_loaded("xdebug"), true);)"});
  auto ran = runProgram(argv);
  EXPECT_EQ(ran.status.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "1G|true");

  settings.defaults.extensions = {{"spx", true}};
  EXPECT_EQ(phpconfig::argumentsFor(settings, php_->package, php_->dir, "").error().message,
            "spx is unavailable for PHP " + php_->package.version + ": Debian does not package SPX");
}

// The router started through the adapter, as its unit starts it.
TEST_F(KitPrograms, AdapterServesThePrivateAdminSocket) {
  State state{.caddyPackageID = caddy_->package.id};
  std::string json = adaptedJSON(state, "empty");
  ASSERT_FALSE(json.empty());
  fs::create_directories(root() + "/web");
  fs::permissions(root() + "/web", fs::perms::owner_all);
  writeFile(home_->sub("empty.json"), json);

  std::string caddy = program(*caddy_, "caddy");
  auto pid = core::spawn({.argv = {caddy, "run", "--config", home_->sub("empty.json")}, .env = environment(),
                          .dir = home_->path()});
  ASSERT_TRUE(pid) << pid.error().message;
  // A failed check below must not leave the adapter and its router running.
  struct EndAdapter {
    pid_t pid;
    ~EndAdapter() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      (void)core::waitChild(pid);
    }
  } ender{*pid};
  std::string socket = root() + "/web/admin.sock";
  struct stat st {};
  testing::waitUntil([&] { return ::lstat(socket.c_str(), &st) == 0; }, std::chrono::seconds(10));
  ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "no admin socket";
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe").string(), fs::canonical(caddy).string());

  http::Client admin(http::Options{.timeout = vqx::testing::allowFor(std::chrono::seconds(10)), .unixSocket = socket});
  auto get = [&] {
    return admin.send(core::Context::background(),
                      {.url = "http://localhost/config/", .headers = {{"Host", "localhost"}}});
  };
  // The socket's file exists from its bind, a moment before the router
  // listens on it: until then a connection is refused.
  auto first = get();
  if (!first) testing::waitUntil([&] { return (first = get()).has_value(); }, std::chrono::seconds(10));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(nlohmann::json::parse(first->body), nlohmann::json::parse(json));

  auto loaded = nlohmann::json::parse(json);
  loaded["apps"]["http"]["grace_period"] = 5000000000;
  auto load = admin.send(core::Context::background(),
                         {.method = "POST",
                          .url = "http://localhost/load",
                          .headers = {{"Host", "localhost"}, {"Content-Type", "application/json"}},
                          .body = loaded.dump()});
  ASSERT_TRUE(load) << load.error().message;
  EXPECT_EQ(load->status, 200) << load->body;
  auto back = get();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(nlohmann::json::parse(back->body), loaded);
  EXPECT_FALSE(fs::exists(home_->sub("config/caddy/autosave.json")));

  // The real router is the adapter's child; SIGTERM to the adapter ends both.
  std::string children = readFile("/proc/" + std::to_string(*pid) + "/task/" + std::to_string(*pid) + "/children");
  pid_t router = std::atoi(children.c_str());
  ASSERT_GT(router, 0);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  ender.pid = 0;
  auto status = core::waitChild(*pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(::kill(router, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vqx::web
