// The PHP extension and settings commands of the built vqx, run as the test
// account against the kit's PHP 8.2 with Xdebug (and SPX marked unavailable)
// at the build's download origin, with no routed sites: what each scope
// writes, what is refused without writing, what the listings show, and that
// the kit's PHP loads Xdebug with the arguments the settings give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/core/process.h"
#include "internal/runtimes/php_tool.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PhpSettingsCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir;
    fs::create_directories(project());
    auto installed = run({"php", "install", "8.2", "--json"}, "", std::chrono::minutes(5));
    ASSERT_EQ(installed.code, 0) << installed.err;
    version_ = new std::string(json::parse(installed.out)["installed"]);
    // The project pins the line; the data root has no default elsewhere.
    writeFile(project() + "/.php-version", "8.2\n", 0644);
  }
  static void TearDownTestSuite() {
    delete version_;
    delete home_;
  }
  static std::string root() { return home_->sub("data"); }
  static std::string project() { return home_->sub("project/app"); }
  static std::string settingsFile() { return root() + "/php-settings/settings.json"; }
  static VqxOutcome run(const std::vector<std::string>& args, const std::string& dir = project(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto env = baseEnvironment();
    env.push_back("VQX_HOME=" + root());
    if (!dir.empty()) env.push_back("PWD=" + dir);
    return runVqx(args, env, dir, timeout);
  }
  static json ok(const VqxOutcome& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
  static json settings() { return json::parse(readFile(settingsFile())); }
  // The file as it is, or "" when there is none.
  static std::string raw() { return fs::exists(settingsFile()) ? readFile(settingsFile()) : ""; }

  static inline TempDir* home_ = nullptr;
  static inline std::string* version_ = nullptr;
};

TEST_F(PhpSettingsCommands, ExtensionsOfTheLineAndTheirListing) {
  const json changed = {{"updated", true}, {"phpVersion", *version_}, {"site", ""}};
  EXPECT_EQ(ok(run({"php", "extensions", "enable", "xdebug"})), changed);
  EXPECT_EQ(settings()["versions"], (json{{"8.2", {{"extensions", {{"xdebug", true}}}}}}));
  EXPECT_EQ(settings()["defaults"], json::object());
  EXPECT_EQ(settings()["sites"], json::object());

  // SPX is not in the kit's package: refused, nothing written.
  const std::string before = raw();
  auto spx = run({"php", "extensions", "enable", "spx"});
  EXPECT_EQ(spx.code, 1);
  EXPECT_EQ(spx.err, "vqx: spx is unavailable for PHP " + *version_ + ": Debian does not package SPX\n");
  EXPECT_EQ(raw(), before);

  // The listing, the same JSON in both modes.
  auto text = run({"php", "extensions", "list"});
  EXPECT_EQ(run({"php", "extensions", "list", "--json"}).out, text.out);
  json list = ok(text);
  EXPECT_EQ(list["phpVersion"], *version_);
  EXPECT_EQ(list["builtIn"], (json{"intl", "sodium"}));
  EXPECT_EQ(list["enabled"], (json{{"xdebug", true}}));
  ASSERT_EQ(list["extensions"].size(), 2u) << text.out;
  EXPECT_EQ(list["extensions"][0]["name"], "xdebug");
  EXPECT_EQ(list["extensions"][0]["available"], true);
  EXPECT_EQ(list["extensions"][1],
            (json{{"name", "spx"}, {"available", false}, {"defaultEnabled", false}, {"reason", "Debian does not package SPX"}}));

  // A full version names the same line, from any directory.
  EXPECT_EQ(ok(run({"php", "extensions", "disable", "xdebug", "--version", *version_}, home_->path())), changed);
  EXPECT_EQ(settings()["versions"], (json{{"8.2", {{"extensions", {{"xdebug", false}}}}}}));
  auto unknown = run({"php", "extensions", "list", "--version", "7.4"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err, "");
}

TEST_F(PhpSettingsCommands, SettingsWithoutAScopeChangeTheDefaultsAndShowTheMerge) {
  const json versions = fs::exists(settingsFile()) ? settings()["versions"] : json::object();
  EXPECT_EQ(ok(run({"php", "settings", "--memory", "1G", "--timeout", "0"})),
            (json{{"updated", true}, {"phpVersion", *version_}, {"site", ""}}));
  EXPECT_EQ(settings()["defaults"], (json{{"memory", "1G"}, {"timeout", 0}}));
  EXPECT_EQ(settings()["versions"], versions);
  ok(run({"php", "settings", "--version", "8.2", "--upload", "64M"}));
  EXPECT_EQ(settings()["versions"]["8.2"]["upload"], "64M");

  // Without a limit the command shows the merged settings and writes nothing.
  const std::string before = raw();
  auto shown = run({"php", "settings"});
  EXPECT_EQ(run({"php", "settings", "--json"}).out, shown.out);
  json merged = ok(shown);
  EXPECT_EQ(merged["memory"], "1G");
  EXPECT_EQ(merged["upload"], "64M");
  EXPECT_EQ(merged["timeout"], 0);
  EXPECT_EQ(raw(), before);

  // Without routing there is no site to scope to.
  auto site = run({"php", "settings", "--site", "shop.test", "--memory", "2G"});
  EXPECT_EQ(site.code, 1);
  EXPECT_NE(site.err, "");
  EXPECT_EQ(raw(), before);
}

TEST_F(PhpSettingsCommands, TheKitsPhpLoadsXdebugWithTheSettingsArguments) {
  ok(run({"php", "extensions", "enable", "xdebug"}));
  ok(run({"php", "settings", "--memory", "384M"}));
  auto php = runtimes::configuredPHPExecutableIn(project(), root(), "php", "", catalog::defaultClient());
  ASSERT_TRUE(php) << php.error().message;
  ASSERT_TRUE(php->settings) << php->settings.error().message;
  // -n keeps the package's own ini files out: only the arguments count.
  std::vector<std::string> argv = {php->executable, "-n"};
  argv.insert(argv.end(), php->arguments.begin(), php->arguments.end());
  argv.insert(argv.end(), {"-r", R"(echo ini_get("memory_limit"), " ", extension_loaded("xdebug") ? "xdebug" : "none";)"});
  auto result = core::run({.argv = argv, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}},
                          {.timeout = vqx::testing::allowFor(std::chrono::seconds(30))});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status.code, 0) << result->err;
  EXPECT_EQ(result->out, "384M xdebug") << result->err;
}

// Runs last: from here on the data root has a committed web configuration
// with a PHP site on the kit's line and a Node site, written as the web
// apply step would leave it. Serving the sites needs the site commands and
// a user manager; here the apply fails before its commit, at the ACME root
// certificate the configuration names and that does not exist: before it
// would ask for the account's lingering (which a test asks only of the
// stand-in loginctl) or reach a user manager (another program's, of the
// same account, may be running).
TEST_F(PhpSettingsCommands, SiteScopesOfACommittedWebConfiguration) {
  const std::string revision(32, 'f'), web = root() + "/web";
  const std::string acmeRoot = root() + "/no-acme-root.crt";
  web::State state{.revision = revision, .caddyPackageID = "caddy-2.6.2-linux-amd64",
                   .acmeCA = "https://acme.example.test/directory", .acmeRoot = acmeRoot};
  const std::string worker(32, '1');
  state.sites.push_back(web::Site{.id = std::string(32, 'a'), .domain = "shop.test", .kind = "php",
                                  .root = project(), .tls = "local", .enabled = true,
                                  .packageID = "php-" + *version_ + "-linux-amd64", .runtimeVersion = *version_,
                                  .runtimeLine = "8.2", .worker = worker, .socket = web::workerSocket(root(), worker),
                                  .memoryLimit = "256M", .uploadLimit = "64M", .timeoutSeconds = 60, .workers = 2});
  state.sites.push_back(web::Site{.id = std::string(32, 'b'), .domain = "api.test", .kind = "node",
                                  .root = project(), .tls = "local", .enabled = true, .packageID = "node-22",
                                  .runtimeLine = "22", .worker = std::string(32, '2'), .port = 3000,
                                  .entry = "server.js", .timeoutSeconds = 60, .workers = 1});
  ASSERT_TRUE(web::validate(root(), state));
  ASSERT_TRUE(workspace::ensure(web + "/generations/" + revision));
  ASSERT_TRUE(workspace::atomic(web + "/generations/" + revision + "/state.json", web::toJson(state)));
  fs::create_symlink("generations/" + revision, web + "/current");

  auto node = run({"php", "settings", "--site", "api.test"});
  EXPECT_EQ(node.code, 1);
  EXPECT_EQ(node.err, "vqx: this site does not use PHP\n");
  auto missing = run({"php", "extensions", "list", "--site", "nosuch.test"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "vqx: site \"nosuch.test\" does not exist\n");

  // Showing needs no apply; the site's merge is the line's (Xdebug switched
  // on by the case before) plus its own.
  ok(run({"php", "extensions", "list", "--site", "shop.test"}));
  json merged = ok(run({"php", "settings", "--site", "shop.test"}));
  EXPECT_EQ(merged["extensions"], (json{{"xdebug", true}}));

  // Limits of the defaults or of a line reach no site.
  ok(run({"php", "settings", "--memory", "2G"}));
  ok(run({"php", "settings", "--version", "8.2", "--timeout", "90"}));
  EXPECT_EQ(settings()["defaults"]["memory"], "2G");
  EXPECT_EQ(settings()["versions"]["8.2"]["timeout"], 90);

  // A change that reaches the PHP site goes through the guarded web apply,
  // which fails here before its commit (the missing ACME root): the
  // settings were saved by the apply's preparation and its undo put the
  // previous ones back byte for byte (a file written anew with the old bytes).
  const std::string before = raw();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"php", "settings", "--site", "shop.test",
                                                                         "--memory", "1G"},
                                               {"php", "extensions", "disable", "xdebug"}}) {
    struct stat old {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &old), 0);
    auto refused = run(args);
    EXPECT_EQ(refused.code, 1) << args[1];
    EXPECT_NE(refused.err.find("vqx: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(acmeRoot), std::string::npos) << refused.err;
    EXPECT_EQ(raw(), before) << refused.err;
    struct stat now {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &now), 0);
    EXPECT_GT(std::tie(now.st_mtim.tv_sec, now.st_mtim.tv_nsec), std::tie(old.st_mtim.tv_sec, old.st_mtim.tv_nsec))
        << "the apply's preparation did not run: " << refused.err;
  }
  // The committed configuration is the one written above.
  EXPECT_EQ(fs::read_symlink(web + "/current"), "generations/" + revision);
}

}  // namespace
}  // namespace vqx::testing
