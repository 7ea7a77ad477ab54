/*
 * Table-driven tests for the functions that turn a caller's arguments and environment into what a
 * managed PHP, Composer, Bun, Node.js or Corepack process receives. The paths are made-up strings,
 * and the tests create no directories. Expected values are mostly compared as whole vectors, so
 * the order of entries is part of the contract as much as their content: surviving caller entries
 * keep their order and the managed ones follow. Refusals are checked by their exact message.
 */
#include "internal/runtimes/tool_environment.h"

#include <gtest/gtest.h>

namespace vqx::runtimes {
namespace {

using Args = std::vector<std::string>;

// The refused rows cover doubtful readings as well as plain ones. In "bun --frobnicate run
// upgrade" the unknown option might take "run" as its value, which would leave "upgrade" as the
// subcommand, so it is refused. With "--frobnicate=1" the value is already attached, "run" is the
// subcommand, and "upgrade" is just its argument.
TEST(BunArguments, UpgradeIsRefusedWhereBunWouldTakeItAsItsSubcommand) {
  struct Case {
    std::string tool;
    Args args;
    bool refused;
  };
  const Case cases[] = {
      {"bun", {"upgrade"}, true},
      {"bun", {"--cwd", "upgrade"}, true},
      {"bun", {"--cwd", "/srv", "upgrade"}, true},
      {"bun", {"--smol", "upgrade"}, true},
      {"bun", {"app.ts", "upgrade"}, true},
      {"bun", {"--frobnicate", "run", "upgrade"}, true},
      {"bun", {"-e", "1", "--frobnicate", "x", "upgrade"}, true},
      {"bun", {"run", "upgrade"}, false},
      {"bun", {"--frobnicate=1", "run", "upgrade"}, false},
      {"bun", {"--smol", "x", "upgrade"}, false},
      {"bun", {"patch-commit", "upgrade"}, false},
      {"bun", {"--eval"}, false},
      {"bun", {}, false},
      {"bunx", {"upgrade"}, false},
  };
  for (const auto& c : cases) {
    std::string shown = c.tool;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    auto r = bunPassthroughArguments(c.tool, c.args);
    if (c.refused) {
      // The assertion has to end the test here, because reading error() from a result that holds a
      // value is undefined.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, kBunUpgradeRefusal);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      Args want = c.args;
      // bunx is run as Bun's "x" subcommand, so {"bunx", {"upgrade"}} becomes {"x", "upgrade"} and
      // names a package instead of the self-upgrade.
      if (c.tool == "bunx") want.insert(want.begin(), "x");
      EXPECT_EQ(*r, want);
    }
  }
}

TEST(ToolEnvironments, CallerEntriesInExactListsOut) {
  const std::string pkg = "/d/packages/p", root = "/d";
  struct Case {
    std::string name;
    std::vector<std::string> caller;
    std::vector<std::string> php, composer, bun, node;
  };
  const std::string bunUser = "/d/bun-user/1.3", nodeUser = "/d/node-user/20";
  // Bun is the one tool of the four whose expected list has no LD_LIBRARY_PATH. Its writable
  // locations all sit under the line's user directory, for example
  // BUN_INSTALL_BIN=/d/bun-user/1.3/bin.
  auto bunTail = [&](const std::string& path) {
    return std::vector<std::string>{"PATH=" + path,
                                    "BUN_INSTALL=" + bunUser,
                                    "BUN_INSTALL_BIN=" + bunUser + "/bin",
                                    "BUN_INSTALL_GLOBAL_DIR=" + bunUser + "/global",
                                    "BUN_INSTALL_CACHE_DIR=" + bunUser + "/cache",
                                    "BUN_RUNTIME_TRANSPILER_CACHE_PATH=" + bunUser + "/transpiler-cache",
                                    "BUN_DISABLE_UPGRADE_CHECK=1"};
  };
  // PATH stands before LD_LIBRARY_PATH here but after it in Composer's lists, and the comparison
  // notices a swap.
  auto nodeTail = [&](const std::string& path) {
    return std::vector<std::string>{"PATH=" + path, "LD_LIBRARY_PATH=" + pkg + "/lib", "NPM_CONFIG_PREFIX=" + nodeUser,
                                    "COREPACK_HOME=" + nodeUser + "/corepack"};
  };
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The package's bin comes first, then the user's bin, then the caller's PATH, so row one expects
  // PATH=/d/packages/p/bin:/d/bun-user/1.3/bin:/usr/bin for Bun.
  const std::string bunOwn = pkg + "/bin:" + bunUser + "/bin", nodeOwn = pkg + "/bin:" + nodeUser + "/bin";
  // Dropping goes by exact, case-sensitive names: LD_PRELOAD goes, while ld_preload and LD stay.
  // PHP keeps the caller's PATH where it stood, whereas the others remove "PATH=..." and append a
  // rebuilt one. No trailing colon may appear when the caller has no PATH, since an empty element
  // means the current directory. Node.js drops both spellings of the npm prefix but only the
  // upper-case COREPACK_HOME. A bare "PATH" without "=" is dropped for Bun alone.
  std::vector<Case> cases = {
      {"loader variables dropped as written, lower case kept",
       {"HOME=/h", "LD_PRELOAD=/x.so", "LD_LIBRARY_PATH=/x", "ld_preload=/y.so", "PATH=/usr/bin", "LD=1"},
       {"HOME=/h", "ld_preload=/y.so", "PATH=/usr/bin", "LD=1", "LD_LIBRARY_PATH=" + pkg + "/lib"},
       {"HOME=/h", "ld_preload=/y.so", "LD=1", "LD_LIBRARY_PATH=" + pkg + "/lib", "PATH=" + pkg + "/bin:/usr/bin"},
       with({"HOME=/h", "ld_preload=/y.so", "LD=1"}, bunTail(bunOwn + ":/usr/bin")),
       with({"HOME=/h", "ld_preload=/y.so", "LD=1"}, nodeTail(nodeOwn + ":/usr/bin"))},
      {"no caller PATH: the tools' own directories alone, no empty element",
       {"HOME=/h"},
       {"HOME=/h", "LD_LIBRARY_PATH=" + pkg + "/lib"},
       {"HOME=/h", "LD_LIBRARY_PATH=" + pkg + "/lib", "PATH=" + pkg + "/bin"},
       with({"HOME=/h"}, bunTail(bunOwn)),
       with({"HOME=/h"}, nodeTail(nodeOwn))},
      {"an empty caller PATH adds nothing either",
       {"PATH="},
       {"PATH=", "LD_LIBRARY_PATH=" + pkg + "/lib"},
       {"LD_LIBRARY_PATH=" + pkg + "/lib", "PATH=" + pkg + "/bin"},
       bunTail(bunOwn),
       nodeTail(nodeOwn)},
      {"managed Bun and npm variables",
       {"BUN_OPTIONS=--smol", "BUN_INSTALL=/elsewhere", "BUN_CONFIG_X=1", "npm_config_prefix=/a", "NPM_CONFIG_PREFIX=/b",
        "COREPACK_HOME=/c", "corepack_home=/d"},
       {"BUN_OPTIONS=--smol", "BUN_INSTALL=/elsewhere", "BUN_CONFIG_X=1", "npm_config_prefix=/a",
        "NPM_CONFIG_PREFIX=/b", "COREPACK_HOME=/c", "corepack_home=/d", "LD_LIBRARY_PATH=" + pkg + "/lib"},
       {"BUN_OPTIONS=--smol", "BUN_INSTALL=/elsewhere", "BUN_CONFIG_X=1", "npm_config_prefix=/a",
        "NPM_CONFIG_PREFIX=/b", "COREPACK_HOME=/c", "corepack_home=/d", "LD_LIBRARY_PATH=" + pkg + "/lib",
        "PATH=" + pkg + "/bin"},
       with({"BUN_CONFIG_X=1", "npm_config_prefix=/a", "NPM_CONFIG_PREFIX=/b", "COREPACK_HOME=/c", "corepack_home=/d"},
            bunTail(bunOwn)),
       with({"BUN_OPTIONS=--smol", "BUN_INSTALL=/elsewhere", "BUN_CONFIG_X=1", "corepack_home=/d"}, nodeTail(nodeOwn))},
      {"an entry without a value: Bun reads it as a name",
       {"PATH", "LD_X", "X"},
       {"PATH", "X", "LD_LIBRARY_PATH=" + pkg + "/lib"},
       {"PATH", "X", "LD_LIBRARY_PATH=" + pkg + "/lib", "PATH=" + pkg + "/bin"},
       with({"X"}, bunTail(bunOwn)),
       with({"PATH", "X"}, nodeTail(nodeOwn))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phpEnvironment(pkg, c.caller), c.php);
    EXPECT_EQ(composerEnvironment(pkg, c.caller), c.composer);
    EXPECT_EQ(bunEnvironment(root, pkg, "1.3", c.caller), c.bun);
    EXPECT_EQ(nodeEnvironment(root, pkg, "20", c.caller), c.node);
  }
}

// Only Corepack's enable and disable gain the option, placed after the caller's own arguments;
// "prepare", and "enable" given to npm, pass unchanged.
TEST(CorepackArguments, EnableAndDisableGetThePrivateShimDirectory) {
  const std::string bin = "/d/node-user/20/bin";
  EXPECT_EQ(*nodeToolArguments("corepack", {"enable"}, bin), (Args{"enable", "--install-directory", bin}));
  EXPECT_EQ(*nodeToolArguments("corepack", {"disable", "yarn"}, bin),
            (Args{"disable", "yarn", "--install-directory", bin}));
  EXPECT_EQ(*nodeToolArguments("corepack", {"prepare", "yarn@4"}, bin), (Args{"prepare", "yarn@4"}));
  EXPECT_EQ(*nodeToolArguments("npm", {"enable"}, bin), (Args{"enable"}));
  // Both spellings of the option are tried, with the value attached by "=" and as a separate
  // argument.
  for (const Args& refused : {Args{"enable", "--install-directory=/opt/x"}, Args{"disable", "--install-directory", "/x"}}) {
    auto r = nodeToolArguments("corepack", refused, bin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "VQX keeps Corepack shims in its private user directory; omit --install-directory");
  }
}

TEST(DebugInvocation, ModeSettingsFollowTheStoredOnesAndTheModeVariableComesLast) {
  const Args stored = {"-d", "memory_limit=1G"};
  // XDEBUG_MODE in the environment outranks the xdebug.mode setting, so the caller's "off" has to
  // go or it would defeat the added arguments. XDEBUG_MODEX shows that names are matched whole,
  // not by prefix.
  const std::vector<std::string> env = {"XDEBUG_MODE=off", "A=1", "XDEBUG_CONFIG=idekey=x", "XDEBUG_MODEX=2"};
  auto [coverageArgs, coverageEnv] = debugInvocation("coverage", stored, env);
  EXPECT_EQ(coverageArgs, (Args{"-d", "memory_limit=1G", "-d", "xdebug.mode=coverage", "-d",
                                "xdebug.start_with_request=no"}));
  EXPECT_EQ(coverageEnv, (std::vector<std::string>{"A=1", "XDEBUG_MODEX=2", "XDEBUG_MODE=coverage"}));
  auto [debugArgs, debugEnv] = debugInvocation("debug", stored, env);
  EXPECT_EQ(debugArgs,
            (Args{"-d", "memory_limit=1G", "-d", "xdebug.mode=debug,develop", "-d", "xdebug.start_with_request=yes", "-d",
                  "xdebug.client_host=127.0.0.1", "-d", "xdebug.client_port=9003", "-d",
                  "xdebug.discover_client_host=0"}));
  EXPECT_EQ(debugEnv.back(), "XDEBUG_MODE=debug,develop");
  // A mode other than "coverage" is treated as debugging, even with no stored arguments and an
  // empty environment.
  EXPECT_EQ(debugInvocation("anything", {}, {}).second, (std::vector<std::string>{"XDEBUG_MODE=debug,develop"}));
}

}  // namespace
}  // namespace vqx::runtimes
