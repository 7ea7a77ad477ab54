/*
 * Pins down which raw argument lists are tool runs and which stay with the command line's own
 * grammar, using one table of lists and expected answers.
 */
#include "cmd/vqx/dispatcher.h"

#include <gtest/gtest.h>

namespace vqx::cli {
namespace {

// For php, node, bun and composer the second word decides, and it is matched by exact case: php
// use is management, php Use is a tool run. The tool must come first, so --json php list is not
// one.
TEST(ToolInvocation, IsDecidedOnTheRawWords) {
  struct Case {
    std::vector<std::string> args;
    bool tool;
  } cases[] = {
      {{"php"}, true},
      {{"php", "-v"}, true},
      {{"php", "--json", "-v"}, true},
      {{"php", "artisan", "list"}, true},
      {{"php", "list", "--json"}, false},
      {{"php", "use", "8.3"}, false},
      {{"php", "extensions", "list"}, false},
      {{"php", "settings"}, false},
      {{"php", "Use"}, true},
      {{"--json", "php", "list"}, false},
      {{"bun"}, true},
      {{"bun", "install"}, true},
      {{"bun", "setup"}, false},
      {{"bun", "available"}, false},
      {{"bunx", "cowsay"}, true},
      {{"node"}, true},
      {{"node", "/srv/app/server.js"}, true},
      {{"node", "list"}, false},
      {{"node", "install", "20"}, false},
      {{"composer"}, true},
      {{"composer", "require", "vendor/package"}, true},
      {{"composer", "install"}, true},
      {{"composer", "setup"}, false},
      {{"composer", "which"}, false},
      {{"debug", "script.php"}, true},
      {{"coverage"}, true},
      {{"npm", "install"}, true},
      {{"npx"}, true},
      {{"corepack"}, true},
      {{"yarn"}, true},
      {{"yarnpkg"}, true},
      {{"pnpm"}, true},
      {{"pnpx"}, true},
      {{"which", "php"}, false},
      {{"runtimes"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(isToolInvocation(c.args), c.tool) << shown;
  }
}

}  // namespace
}  // namespace vqx::cli
