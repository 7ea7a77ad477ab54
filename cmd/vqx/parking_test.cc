/*
 * Tests the park grammar from raw arguments: parseOptions splits them into words and options, and
 * validateInvocation judges the result. A row therefore passes only if the general validator also
 * hands park commands to the parking check.
 */
#include <gtest/gtest.h>

#include "cmd/vqx/arguments.h"
#include "cmd/vqx/grammar.h"

namespace vqx::cli {
namespace {

// The option rows show that --json goes with list and add, while --no-autostart is accepted for
// add and refused for remove and sync.
TEST(ParkGrammar, WordsThenTheFolderThenTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when valid
  } cases[] = {
      {{"park"}, "use vqx park add|list|sync|remove"},
      {{"park", "list"}, ""},
      {{"park", "list", "--json"}, ""},
      {{"park", "list", "/home/a"}, "park list takes no path"},
      {{"park", "sync"}, ""},
      {{"park", "sync", "/home/a"}, ""},
      {{"park", "sync", "/home/a", "/home/b"}, "park sync takes at most one folder"},
      {{"park", "add"}, "specify the absolute parked folder"},
      {{"park", "remove", "/a", "/b"}, "specify the absolute parked folder"},
      {{"park", "move", "/a"}, "unknown parking command"},
      {{"park", "add", "Sites"}, "use a clean absolute folder path"},
      {{"park", "add", "/home/a/Sites/"}, "use a clean absolute folder path"},
      {{"park", "add", "/home/a/../b"}, "use a clean absolute folder path"},
      {{"park", "add", "/home/a", "--no-autostart", "--json"}, ""},
      {{"park", "remove", "/home/a", "--no-autostart"}, "--no-autostart is not valid for parking"},
      {{"park", "sync", "--no-autostart"}, "--no-autostart is not valid for parking"},
      {{"park", "list", "--yes"}, "--yes is not valid for parking"},
      // The word count decides before the folder, the folder before the options.
      {{"park", "list", "relative", "--yes"}, "park list takes no path"},
      {{"park", "add", "relative", "--yes"}, "use a clean absolute folder path"},
  };
  for (const auto& c : cases) {
    auto inv = parseOptions(c.args);
    // A parse failure stops the test, as there would be no words to judge and every error expected
    // here comes from the later check.
    ASSERT_TRUE(inv) << inv.error().message;
    auto verdict = validateInvocation(inv->words, inv->options);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict) << c.args.back() << ": " << verdict.error().message;
    } else {
      ASSERT_FALSE(verdict) << c.args.back();
      // Comparing the whole message tells apart refusals that would otherwise look alike.
      EXPECT_EQ(verdict.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace vqx::cli
