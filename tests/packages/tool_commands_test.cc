// The tools the built vqx runs in place of itself, as the test account, with
// the kit's Bun, Node.js and PHP installed once into one shared data root
// from the build's download origin: the programs really started, their
// arguments and environments as the tools see them, and the refusals that
// come before anything runs. No case reaches a package registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/catalog/version.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture installs the three kit runtimes once for the suite, and the cases then drive the
// built vqx through run() against that one data root. Expected ids, versions and paths come from
// packages_, which is read from the catalog in-process rather than from vqx's own output.
// Defaults, settings and private tool directories live in the shared root, so whatever a case
// changes there stays for the cases after it; only project directories are separate.
class ToolCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir;
    auto m = catalog::defaultClient().fetch(core::Context::background(), false);
    ASSERT_TRUE(m) << "the build's download origin serves no kit catalog: " << m.error().message;
    // Runs to its end before a thread exists: an ASSERT returns from this function, and returning
    // past a joinable std::thread would terminate the test program. The threads also rely on
    // nothing writing packages_ while they run.
    for (const auto& kind : {"php", "node", "bun"}) {
      auto p = catalog::select(kind, "latest", "amd64", *m);
      ASSERT_TRUE(p) << p.error().message;
      packages_[kind] = *p;
    }
    // The three installs run at once into the new data root.
    VqxOutcome bun, node;
    // Each thread writes only its own outcome, and the outcomes are read after the joins, so no
    // lock is needed.
    std::thread a([&] { bun = run({"bun", "setup"}, "", {}, std::chrono::minutes(5)); });
    // The kit packages this machine's Node.js, whatever its line.
    const std::string nodeLine = "v" + packages_["node"].compatibilityLine;
    std::thread b([&] { node = run({"node", "install", nodeLine}, "", {}, std::chrono::minutes(5)); });
    // The line is fixed here while packages_["php"] holds the newest PHP of the catalog. The cases
    // compare the two, so the kit's newest PHP has to be its 8.2 package.
    auto php = run({"php", "install", "8.2"}, "", {}, std::chrono::minutes(5));
    // Both joins come before the first exit code is asserted, so a failed install is reported
    // instead of leaving a running thread behind.
    a.join();
    b.join();
    ASSERT_EQ(php.code, 0) << php.err;
    ASSERT_EQ(node.code, 0) << node.err;
    ASSERT_EQ(bun.code, 0) << bun.err;
  }
  static void TearDownTestSuite() { delete home_; }

  static std::string root() { return home_->sub("data"); }
  // The kind must be "php", "node" or "bun": operator[] would quietly add an empty package for
  // another name, and the path would end in "/packages/".
  static std::string packageDir(const std::string& kind) { return root() + "/packages/" + packages_[kind].id; }
  // A project directory of its own for each case, so pins never meet.
  static std::string project(const std::string& name) {
    std::string dir = home_->sub("projects/" + name);
    fs::create_directories(dir);
    return dir;
  }
  // An empty dir leaves PWD unset. The extra variables are appended, not merged, so a name the
  // base environment already has would appear twice. The default of 60 seconds suits commands that
  // download nothing; the installs pass five minutes.
  static VqxOutcome run(const std::vector<std::string>& args, const std::string& dir = "",
                        const std::vector<std::string>& extra = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto env = baseEnvironment();
    env.push_back("VQX_HOME=" + root());
    if (!dir.empty()) env.push_back("PWD=" + dir);
    env.insert(env.end(), extra.begin(), extra.end());
    return runVqx(args, env, dir, timeout);
  }
  // Parsing without exceptions turns bad output into a test failure that shows the text, where a
  // throw would hide it.
  static json parsed(const std::string& text) {
    auto j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  static inline TempDir* home_ = nullptr;
  // Keyed by kind and filled once in SetUpTestSuite. Map references stay valid when entries are
  // added, so the cases can hold on to them.
  static inline std::map<std::string, catalog::Package> packages_;
};

// The caller's loader and managed variables that must not reach a tool.
const std::vector<std::string> kHostile = {"LD_PRELOAD=/nonexistent/preload.so", "LD_LIBRARY_PATH=/nonexistent",
                                           "ld_preload=kept", "BUN_OPTIONS=--smol", "BUN_INSTALL=/nonexistent",
                                           "npm_config_prefix=/nonexistent", "NPM_CONFIG_PREFIX=/nonexistent",
                                           "COREPACK_HOME=/nonexistent", "corepack_home=kept"};

TEST_F(ToolCommands, BunRunsWithItsPrivateDirectoriesAndRefusesItsOwnUpgrade) {
  const auto& bun = packages_["bun"];
  const std::string dir = project("bun");
  auto version = run({"bun", "--version"}, dir);
  ASSERT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, bun.version + "\n");

  const std::string program = packageDir("bun") + "/bin/bun";
  // bunx has no path of its own here: all three questions are answered with the same bun program.
  for (const auto& args : {std::vector<std::string>{"bun", "which"}, {"which", "bun"}, {"which", "bunx"}}) {
    auto which = run(args, dir);
    ASSERT_EQ(which.code, 0) << which.err;
    EXPECT_EQ(which.out, program + "\n");
  }

  // The environment as Bun sees it.
  const std::string user = root() + "/bun-user/" + bun.compatibilityLine;
  auto env = run({"bun", "-e", "console.log(JSON.stringify(process.env))"}, dir, kHostile);
  ASSERT_EQ(env.code, 0) << env.err;
  json seen = parsed(env.out);
  // The caller's BUN_INSTALL is replaced, while BUN_OPTIONS and the two loader variables are
  // dropped altogether. Names count by case, so ld_preload is an ordinary variable and passes
  // through.
  EXPECT_EQ(seen["BUN_INSTALL"], user);
  EXPECT_EQ(seen["BUN_INSTALL_CACHE_DIR"], user + "/cache");
  EXPECT_EQ(seen["BUN_DISABLE_UPGRADE_CHECK"], "1");
  EXPECT_FALSE(seen.contains("BUN_OPTIONS"));
  EXPECT_FALSE(seen.contains("LD_PRELOAD"));
  EXPECT_FALSE(seen.contains("LD_LIBRARY_PATH"));
  EXPECT_EQ(seen["ld_preload"], "kept");
  // The package's bin comes first, so a program of the same name in the private bin cannot shadow
  // it. The closing colon requires that more of a PATH follows.
  EXPECT_TRUE(seen["PATH"].get<std::string>().starts_with(packageDir("bun") + "/bin:" + user + "/bin:"))
      << seen["PATH"];
  // The empty entry checks the private directory itself.
  for (const char* sub : {"", "/bin", "/global", "/cache", "/transpiler-cache"}) {
    struct stat st {};
    // lstat judges the entry itself, so a link to a private directory would not pass. The mask
    // 07777 takes in the set-id and sticky bits too, which must be clear.
    ASSERT_EQ(::lstat((user + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }

  // bunx runs a program of the project's own node_modules.
  fs::create_directories(dir + "/node_modules/.bin");
  // The script echoes its arguments, so the output shows both that the local program ran and that
  // "there" reached it.
  writeFile(dir + "/node_modules/.bin/tiny-hello", "#!/bin/sh\necho tiny hello \"$@\"\n", 0755);
  writeFile(dir + "/package.json", "{\"name\":\"tiny\",\"version\":\"1.0.0\"}\n", 0644);
  auto bunx = run({"bunx", "tiny-hello", "there"}, dir);
  ASSERT_EQ(bunx.code, 0) << bunx.err;
  EXPECT_EQ(bunx.out, "tiny hello there\n");

  // The second form puts an option before the subcommand: looking at the first argument alone
  // would miss the upgrade.
  for (const auto& args : {std::vector<std::string>{"bun", "upgrade"}, {"bun", "--smol", "upgrade"}}) {
    auto refused = run(args, dir);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "vqx: Bun is managed by VQX; use vqx update or vqx bun setup stable for a signed update\n");
  }
  // The catalog selection used in the setup accepts "latest", but this command does not and
  // answers with its usage.
  auto latest = run({"bun", "setup", "latest"}, dir);
  EXPECT_EQ(latest.code, 1);
  EXPECT_EQ(latest.err, "vqx: use vqx bun setup [stable|VERSION]\n");

  // A private directory of the wrong mode is refused and left.
  ASSERT_EQ(::chmod((user + "/global").c_str(), 0750), 0);
  auto open = run({"bun", "--version"}, dir);
  EXPECT_EQ(open.code, 1);
  EXPECT_EQ(open.err, "vqx: VQX data directory must be private: chmod 700 the directory\n");
  struct stat st {};
  // The refusal must not repair the directory: the mode is still the 0750 set above.
  ASSERT_EQ(::lstat((user + "/global").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Needed before going on, as the commands below use the same data root and its private
  // directories.
  ASSERT_EQ(::chmod((user + "/global").c_str(), 0700), 0);

  // Defaults, pins and the listing.
  auto use = run({"bun", "use", "v" + bun.version}, dir);
  ASSERT_EQ(use.code, 0) << use.err;
  EXPECT_EQ(use.out, "Default Bun is " + bun.version + "\n");
  auto viaRuntime = run({"runtime", "default", "bun", "v" + bun.version}, dir);
  ASSERT_EQ(viaRuntime.code, 0) << viaRuntime.err;
  EXPECT_EQ(viaRuntime.out, use.out);
  // The selector is a full version with a "v", yet the pin written is the bare compatibility line.
  auto isolate = run({"bun", "isolate", "v" + bun.version}, dir);
  ASSERT_EQ(isolate.code, 0) << isolate.err;
  EXPECT_EQ(readFile(dir + "/.bun-version"), bun.compatibilityLine + "\n");
  auto list = run({"bun", "list"}, dir);
  ASSERT_EQ(list.code, 0) << list.err;
  // An exact comparison: PHP and Node.js are installed in the same root and must not show up. The
  // default is a single id here, not an object by kind as in the PHP listing.
  EXPECT_EQ(parsed(list.out), (json{{"default", bun.id},
                                    {"installed", json::array({{{"id", bun.id},
                                                                {"kind", "bun"},
                                                                {"version", bun.version},
                                                                {"compatibilityLine", bun.compatibilityLine}}})}}));
}

TEST_F(ToolCommands, NodeToolsShareTheLinesPrivateDirectory) {
  const auto& node = packages_["node"];
  const std::string dir = project("node");
  // The directory is named by line, not version, so another version of the same line would find
  // the same global tools.
  const std::string user = root() + "/node-user/" + node.compatibilityLine;
  auto version = run({"node", "-e", "console.log(process.version)"}, dir);
  ASSERT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, "v" + node.version + "\n");

  auto env = run({"node", "-e", "console.log(JSON.stringify(process.env))"}, dir, kHostile);
  ASSERT_EQ(env.code, 0) << env.err;
  json seen = parsed(env.out);
  // npm reads its npm_config_ variables in either case, so the caller's lower-case spelling has to
  // go as well or it would compete with this value. corepack_home has no such meaning and is kept.
  EXPECT_EQ(seen["NPM_CONFIG_PREFIX"], user);
  EXPECT_EQ(seen["COREPACK_HOME"], user + "/corepack");
  // Unlike for Bun, the variable is set, to the package's own libraries; the caller's value is
  // gone.
  EXPECT_EQ(seen["LD_LIBRARY_PATH"], packageDir("node") + "/lib");
  EXPECT_FALSE(seen.contains("LD_PRELOAD"));
  EXPECT_FALSE(seen.contains("npm_config_prefix"));
  EXPECT_EQ(seen["corepack_home"], "kept");
  EXPECT_EQ(seen["ld_preload"], "kept");

  // A global install of a local tarball lands in the line's directory and its
  // command is found by a later tool of the line.
  const std::string pkg = home_->sub("tiny-pkg");
  fs::create_directories(pkg + "/bin");
  writeFile(pkg + "/package.json",
            R"({"name":"tiny-tool","version":"1.0.0","bin":{"tiny-tool":"bin/tiny.js"}})"
            "\n",
            0644);
  writeFile(pkg + "/bin/tiny.js", "#!/usr/bin/env node\nconsole.log('tiny tool ran');\n", 0755);
  // npm names the archive after the name and version in package.json, which gives the
  // tiny-tool-1.0.0.tgz installed next. Both steps are offline, so no registry is asked.
  auto pack = run({"npm", "pack", "--offline", "--pack-destination", home_->path()}, pkg);
  ASSERT_EQ(pack.code, 0) << pack.err;
  auto install = run({"npm", "install", "-g", "--offline", "--no-audit", "--no-fund", home_->sub("tiny-tool-1.0.0.tgz")}, dir);
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_TRUE(fs::exists(user + "/bin/tiny-tool"));
  EXPECT_TRUE(fs::exists(user + "/lib/node_modules/tiny-tool/package.json"));
  // execFileSync looks the bare name up in PATH, so this works only if the private bin is on it;
  // the script's "env node" line needs node there too. The line break in the output is the tool's
  // own, as write adds none.
  auto found = run({"node", "-e", "process.stdout.write(require('child_process').execFileSync('tiny-tool'))"}, dir);
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.out, "tiny tool ran\n");

  // Corepack writes its shims into the private bin; its own directory is refused.
  auto enable = run({"corepack", "enable"}, dir);
  ASSERT_EQ(enable.code, 0) << enable.err;
  EXPECT_TRUE(fs::is_symlink(user + "/bin/yarn"));
  auto elsewhere = run({"corepack", "enable", "--install-directory=" + home_->sub("shims")}, dir);
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_EQ(elsewhere.err,
            "vqx: VQX keeps Corepack shims in its private user directory; omit --install-directory\n");
  // Refused before Corepack could create the directory.
  EXPECT_FALSE(fs::exists(home_->sub("shims")));

  // The yarn shim was just created in the private bin, but "which" answers for what the package
  // includes.
  auto yarn = run({"which", "yarn"}, dir);
  EXPECT_EQ(yarn.code, 1);
  EXPECT_EQ(yarn.err, "vqx: Node.js " + node.version + " does not include yarn\n");
  auto which = run({"which", "npx"}, dir);
  ASSERT_EQ(which.code, 0) << which.err;
  EXPECT_EQ(which.out, packageDir("node") + "/bin/npx\n");

  auto use = run({"node", "use", "v" + node.compatibilityLine}, dir);
  ASSERT_EQ(use.code, 0) << use.err;
  EXPECT_EQ(use.out, "Default Node.js is " + node.version + "\n");
  auto preview = run({"node", "install", packages_["node"].compatibilityLine, "--preview"}, dir);
  EXPECT_EQ(preview.code, 1);
  EXPECT_EQ(preview.err, "vqx: --preview is not valid for this command\n");
  auto list = run({"node", "list", "--json"}, dir);
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(parsed(list.out)["default"], node.id);
  // One entry, although the root also holds Bun and PHP: the listing is limited to its kind.
  EXPECT_EQ(parsed(list.out)["installed"].size(), 1u);
}

TEST_F(ToolCommands, PhpDebugAndCoverageRunTheSelectedPhp) {
  const auto& php = packages_["php"];
  const std::string dir = project("php");
  auto version = run({"php", "-v"}, dir);
  ASSERT_EQ(version.code, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("PHP " + php.version)) << version.out;
  // --json is PHP's, not this program's.
  auto json = run({"php", "--json"}, dir);
  EXPECT_NE(json.code, 0);
  EXPECT_NE((json.out + json.err).find("Usage: php [options]"), std::string::npos) << json.out << json.err;

  auto fpm = run({"which", "php-fpm"}, dir);
  ASSERT_EQ(fpm.code, 0) << fpm.err;
  EXPECT_EQ(fpm.out, packageDir("php") + "/bin/php-fpm\n");

  // getenv gives false for a variable that is not set, and var_export prints it as the word
  // "false", which an empty value could not be mistaken for.
  auto env = run({"php", "-r",
                  "echo getenv('LD_LIBRARY_PATH'), '|', var_export(getenv('LD_PRELOAD'), true), '|', "
                  "getenv('ld_preload'), '|', getenv('PATH');"},
                 dir, {"LD_PRELOAD=/nonexistent/preload.so", "LD_LIBRARY_PATH=/nonexistent", "ld_preload=kept"});
  ASSERT_EQ(env.code, 0) << env.err;
  // Relies on the second entry of baseEnvironment() being PATH; substr(5) cuts off "PATH=". PHP
  // gets this PATH unchanged, with no package or private directory put in front.
  const std::string callerPath = baseEnvironment()[1].substr(5);
  EXPECT_EQ(env.out, packageDir("php") + "/lib|false|kept|" + callerPath);

  // The stored settings apply to php and debug; a site's never to debug.
  auto settings = run({"php", "settings", "--memory", "1G"}, dir);
  ASSERT_EQ(settings.code, 0) << settings.err;
  auto memory = run({"php", "-r", "echo ini_get('memory_limit');"}, dir);
  ASSERT_EQ(memory.code, 0) << memory.err;
  EXPECT_EQ(memory.out, "1G");
  // A line's limit wins over the defaults: with 1G stored there and 640M here, the coverage run
  // below must report 640M.
  auto lineLimit = run({"php", "settings", "--version", php.compatibilityLine, "--memory", "640M"}, dir);
  ASSERT_EQ(lineLimit.code, 0) << lineLimit.err;
  auto file = parsed(readFile(root() + "/php-settings/settings.json"));
  // The site entry is written by hand, since no site exists in this root. Its 2G differs from both
  // other limits, so a leak into the coverage run would show in the output.
  file["sites"][std::string(32, 'a')] = {{"memory", "2G"}};
  writeFile(root() + "/php-settings/settings.json", file.dump(2) + "\n", 0600);
  // Read back after the manual edit, so the last check shows that the coverage run left the file
  // byte for byte as it was.
  const std::string stored = readFile(root() + "/php-settings/settings.json");

  // Nothing in this root has enabled Xdebug, so the command itself must load it. The caller's
  // XDEBUG_MODE=off is replaced and XDEBUG_CONFIG removed: the output reads true for the function,
  // then "coverage", "false", "coverage" and the line's "640M".
  auto coverage = run({"coverage", "-r",
                       "var_dump(function_exists('xdebug_start_code_coverage')); echo getenv('XDEBUG_MODE'), '|', "
                       "var_export(getenv('XDEBUG_CONFIG'), true), '|', ini_get('xdebug.mode'), '|', "
                       "ini_get('memory_limit');"},
                      dir, {"XDEBUG_MODE=off", "XDEBUG_CONFIG=idekey=elsewhere"});
  ASSERT_EQ(coverage.code, 0) << coverage.err;
  EXPECT_EQ(coverage.out, "bool(true)\ncoverage|false|coverage|640M");
  EXPECT_EQ(readFile(root() + "/php-settings/settings.json"), stored);
}

}  // namespace
}  // namespace vqx::testing
