/*
 * Builds tool runs against real directories: small packages are published to a test catalog,
 * installed into a temporary data root, and the resulting arguments, environments and directory
 * modes are compared. The runs are inspected, not started. Tests write version pins into the
 * project directory and edit the stored state or settings between calls, so the steps within a
 * test depend on their order. Each test gets its own fixture and so its own root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "internal/phpconfig/settings.h"
#include "internal/runtimes/registration.h"
#include "internal/runtimes/runtimes.h"
#include "internal/runtimes/small_catalog_test.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace vqx::runtimes {
namespace {

namespace fs = std::filesystem;

// Tiny Bun, Node.js and PHP packages installed into one data root.
class ToolRuns : public ::testing::Test {
 protected:
  // The third argument is the compatibility line, which later names the user directory. All
  // packages are added before the catalog is published. The data root is not created here, so a
  // test can look up runtimes before anything is installed.
  void SetUp() override {
    small.add("bun", "1.2.9", "1");
    small.add("bun", "2.0.1", "2");
    small.add("node", "20.1.0", "20");
    small.add("node", "22.4.0", "22");
    small.add("php", "8.3.9", "8.3");
    small.publish();
    ASSERT_EQ(::mkdir(project().c_str(), 0755), 0);
  }
  std::string root() const { return home.sub("data"); }
  std::string project() const { return home.sub("app"); }
  InstalledRuntime install(const std::string& kind, const std::string& selector) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    auto r = installRuntime(core::Context::background(), small.client(), root(), kind, selector, false, quiet);
    std::fclose(quiet);
    // ASSERT_TRUE cannot be used in a function that returns a value. The empty fallback lets the
    // caller go on to a failed comparison instead of reading a value that is not there.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : InstalledRuntime{};
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    // lstat reports a symbolic link itself, not its target. The 07777 mask keeps the setuid,
    // setgid and sticky bits, so a match with 0700 also shows that they are clear.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  vqx::testing::TempDir home;
  SmallCatalog small;
};

TEST_F(ToolRuns, BunRunsFromItsPackageWithItsPrivateDirectories) {
  // The upgrade refusal comes before anything is looked up.
  auto upgrade = bunRunIn(project(), root(), "bun", {"upgrade"}, {}, small.client());
  ASSERT_FALSE(upgrade);
  EXPECT_EQ(upgrade.error().message, kBunUpgradeRefusal);
  // bunx gets past the argument check and fails at the selection, as no Bun is installed yet.
  auto none = bunRunIn(project(), root(), "bunx", {"cowsay"}, {}, small.client());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "install optional Bun first: vqx bun setup");

  auto bun1 = install("bun", "1");
  auto bun2 = install("bun", "2");
  const std::vector<std::string> caller = {"PATH=/usr/bin", "BUN_OPTIONS=--smol", "LD_PRELOAD=/x.so"};
  auto run = bunRunIn(project(), root(), "bunx", {"cowsay", "hi"}, caller, small.client());
  ASSERT_TRUE(run) << run.error().message;
  // Both lines are installed and nothing is pinned, so the default decides: the first Bun
  // installed, 1.2.9.
  EXPECT_EQ(run->argv, (std::vector<std::string>{bun1.directory + "/bin/bun", "x", "cowsay", "hi"}));
  EXPECT_EQ(run->env, bunEnvironment(root(), bun1.directory, "1", caller));
  // The empty suffix checks the line's own directory along with its four children.
  for (const char* sub : {"", "/bin", "/global", "/cache", "/transpiler-cache"}) {
    EXPECT_EQ(modeOf(root() + "/bun-user/1" + sub), 0700u) << sub;
  }
  EXPECT_EQ(modeOf(root() + "/bun-user"), 0700u);

  // A pin selects its own line and that line's private directory.
  vqx::testing::writeFile(project() + "/.bun-version", "v2\n", 0644);
  run = bunRunIn(project(), root(), "bun", {"--version"}, {}, small.client());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->argv.front(), bun2.directory + "/bin/bun");
  EXPECT_TRUE(fs::is_directory(root() + "/bun-user/2/transpiler-cache"));

  // A private directory that is not private is refused and left as it is.
  ASSERT_EQ(::chmod((root() + "/bun-user/2/cache").c_str(), 0755), 0);
  auto open = bunRunIn(project(), root(), "bun", {"--version"}, {}, small.client());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "VQX data directory must be private: chmod 700 the directory");
  EXPECT_EQ(modeOf(root() + "/bun-user/2/cache"), 0755u);
}

TEST_F(ToolRuns, BunDefaultAndListing) {
  auto bun1 = install("bun", "1");
  auto bun2 = install("bun", "2");
  install("node", "20");
  auto listing = kindListing(root(), "bun");
  ASSERT_TRUE(listing);
  // The first install of a kind became its default, and installing 2.0.1 afterwards did not move
  // it. The Node.js install must not show up in the count below.
  EXPECT_EQ(listing->defaultID, "bun-1.2.9-linux-amd64");
  ASSERT_EQ(listing->installed.size(), 2u);
  EXPECT_EQ(listing->installed[1].id, "bun-2.0.1-linux-amd64");

  auto chosen = setBunDefault(root(), "2.0.1", small.client());
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->id, "bun-2.0.1-linux-amd64");
  EXPECT_EQ(kindListing(root(), "bun")->defaultID, chosen->id);
  auto missing = setBunDefault(root(), "3", small.client());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "bun 3 is not installed uniquely; install the requested runtime first");

  // A registration that no longer matches its package is refused and the
  // default stays.
  auto state = workspace::load(root());
  ASSERT_TRUE(state);
  for (auto& r : state->runtimes) {
    // Only the version is altered. Selector "1" still finds the entry and the id still loads the
    // 1.2.9 package, so the refusal comes from comparing the two.
    if (r.id == "bun-1.2.9-linux-amd64") r.version = "1.2.8";
  }
  ASSERT_TRUE(workspace::save(root(), *state));
  auto forged = setBunDefault(root(), "1", small.client());
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "installed Bun registration does not match its authenticated package");
  EXPECT_EQ(kindListing(root(), "bun")->defaultID, "bun-2.0.1-linux-amd64");
  (void)bun1;
  (void)bun2;
}

// Follows the order of precedence for Node.js: the stored default, then a pin over the default,
// then a named selector over the pin.
TEST_F(ToolRuns, NodeToolsRunFromTheSelectedLine) {
  auto node20 = install("node", "20");
  auto node22 = install("node", "22");
  auto chosen = setNodeDefault(root(), "v22", small.client());
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->version, "22.4.0");
  auto unknown = setNodeDefault(root(), "v24", small.client());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Node.js 24 is not installed; use vqx node install 24");

  const std::vector<std::string> caller = {"PATH=/bin", "npm_config_prefix=/elsewhere"};
  auto run = nodeRunIn(project(), root(), "node", {"-e", "0"}, caller, small.client());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->argv, (std::vector<std::string>{node22.directory + "/bin/node", "-e", "0"}));
  EXPECT_EQ(run->env, nodeEnvironment(root(), node22.directory, "22", caller));
  EXPECT_EQ(modeOf(root() + "/node-user/22/bin"), 0700u);

  // Neither package includes yarn, so this fails while the program is looked up and names the
  // selected version.
  auto yarn = nodeRunIn(project(), root(), "yarn", {}, {}, small.client());
  ASSERT_FALSE(yarn);
  EXPECT_EQ(yarn.error().message, "Node.js 22.4.0 does not include yarn");

  vqx::testing::writeFile(project() + "/.node-version", "v20\n", 0644);
  auto pinned = nodeExecutableIn(project(), root(), "node", "", small.client());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->executable, node20.directory + "/bin/node");
  auto named = nodeExecutableIn(project(), root(), "node", "v22", small.client());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->executable, node22.directory + "/bin/node");
  // A pin to a version that is not installed is an error; the run does not fall back to the
  // default, 22.
  vqx::testing::writeFile(project() + "/.node-version", "19\n", 0644);
  auto gone = nodeRunIn(project(), root(), "node", {}, {}, small.client());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Node.js 19: node 19 is not installed uniquely; install the requested runtime first");
}

TEST_F(ToolRuns, PhpComposerAndDebugRuns) {
  auto php = install("php", "8.3");
  phpconfig::State settings;
  settings.defaults.memory = "256M";
  settings.versions["8.3"].timeout = 30;
  // This entry belongs to a site, so its 2G must not reach command-line runs. The arguments
  // expected below combine the general 256M with the 8.3 line's timeout of 30.
  settings.sites[std::string(32, 'a')].memory = "2G";
  ASSERT_TRUE(phpconfig::save(root(), settings));
  const std::vector<std::string> caller = {"LD_PRELOAD=/x.so", "PATH=/usr/bin", "XDEBUG_MODE=off"};

  auto run = phpRunIn(project(), root(), {"-r", "echo 1;"}, caller, small.client());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->argv, (std::vector<std::string>{php.directory + "/bin/php", "-d", "memory_limit=256M", "-d",
                                                 "max_execution_time=30", "-r", "echo 1;"}));
  EXPECT_EQ(run->env, phpEnvironment(php.directory, caller));

  auto composer = composerRunIn(project(), root(), "/d/c.phar", {"install", "--no-dev"}, caller, small.client());
  ASSERT_TRUE(composer) << composer.error().message;
  EXPECT_EQ(composer->argv,
            (std::vector<std::string>{php.directory + "/bin/php", "-d", "memory_limit=256M", "-d",
                                      "max_execution_time=30", "/d/c.phar", "install", "--no-dev"}));
  EXPECT_EQ(composer->env, composerEnvironment(php.directory, caller));

  // This package has no Xdebug: debug fails before anything runs, and the
  // stored settings are untouched.
  auto before = vqx::testing::readFile(root() + "/php-settings/settings.json");
  auto debug = debugRunIn(project(), root(), "debug", {"-r", "1;"}, caller, small.client());
  ASSERT_FALSE(debug);
  EXPECT_EQ(debug.error().message, "xdebug is unavailable for PHP 8.3.9: this PHP package does not include it");
  EXPECT_EQ(vqx::testing::readFile(root() + "/php-settings/settings.json"), before);

  // A settings error ends the passthrough.
  vqx::testing::writeFile(root() + "/php-settings/settings.json", "{", 0600);
  EXPECT_FALSE(phpRunIn(project(), root(), {}, caller, small.client()));
  EXPECT_FALSE(composerRunIn(project(), root(), "/d/c.phar", {}, caller, small.client()));
}

}  // namespace
}  // namespace vqx::runtimes
