/*
 * Checks the option parser through a table of argument lists, each paired with either the expected
 * words and options or the exact error text, and probes the name lookups and the flag test
 * separately. The messages are compared in full, so rewording one in the parser means changing it
 * here.
 */
#include "cmd/vqx/arguments.h"

#include <gtest/gtest.h>

namespace vqx::cli {
namespace {

// An empty error means the parse must succeed; otherwise words and options are ignored and only
// the message is compared.
struct Case {
  std::vector<std::string> args;
  std::vector<std::string> words;
  OptionMap options;
  std::string error;
};

TEST(ParseOptions, Table) {
  const std::vector<Case> cases = {
      {{}, {}, {}, ""},
      {{"service", "--json", "list"}, {"service", "list"}, {{"json", "yes"}}, ""},
      {{"--json", "service", "list"}, {"service", "list"}, {{"json", "yes"}}, ""},
      {{"--json", "--json"}, {}, {}, "duplicate option --json"},
      // Duplicate is reported before the missing value of the second use.
      {{"--name", "a", "--name"}, {}, {}, "duplicate option --name"},
      {{"--name", "--json"}, {}, {}, "missing value for --name"},
      {{"--name"}, {}, {}, "missing value for --name"},
      {{"--name", "  "}, {}, {}, "missing value for --name"},
      {{"--name", ""}, {}, {}, "missing value for --name"},
      {{"mail", "list", "--offset", "-5"}, {"mail", "list"}, {{"offset", "-5"}}, ""},
      {{"--name", " spaced "}, {}, {{"name", " spaced "}}, ""},
      {{"--"}, {}, {}, "unknown option --"},
      {{"setup", "--bogus"}, {}, {}, "unsupported setup option; use vqx --help"},
      {{"--bogus", "setup"}, {}, {}, "unknown option --bogus"},
      {{"--json", "setup", "--bogus"}, {}, {}, "unknown option --bogus"},
      {{"service", "add", "--name=x"}, {}, {}, "unknown option --name=x"},
      {{"-v", "-", "php"}, {"-v", "-", "php"}, {}, ""},
      {{"--JSON"}, {}, {}, "unknown option --JSON"},
      {{"--yes", "--check", "update"}, {"update"}, {{"yes", "yes"}, {"check", "yes"}}, ""},
      {{"--port", "--5"}, {}, {}, "missing value for --port"},
  };
  for (const auto& c : cases) {
    auto r = parseOptions(c.args);
    // Names the failing row by its arguments, since all rows share the same assertions.
    std::string label = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().message, c.error) << label;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
    EXPECT_EQ(r->words, c.words) << label;
    EXPECT_EQ(r->options, c.options) << label;
  }
}

// Samples names from both tables, including the first and last entry of each, rather than walking
// the full lists.
TEST(ParseOptions, EveryKnownOptionIsAccepted) {
  for (std::string name : {"yes", "include-stopped", "all-namespaces"}) {
    EXPECT_TRUE(isFlagOption(name)) << name;
  }
  for (std::string name : {"credentials-file", "health-timeout", "at", "renew-interval"}) {
    EXPECT_TRUE(isValueOption(name)) << name;
    auto r = parseOptions({"--" + name, "v"});
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(r->options.at(name), "v");
  }
  // A flag must not be known as a value option or the other way round, because that decides
  // whether the next argument is consumed.
  EXPECT_FALSE(isFlagOption("name"));
  EXPECT_FALSE(isValueOption("json"));
}

// The comparison is case-sensitive, so "Yes" is off, and a name absent from the map is off too.
TEST(FlagOn, OnlyYesCounts) {
  OptionMap m{{"json", "yes"}, {"check", "Yes"}};
  EXPECT_TRUE(flagOn(m, "json"));
  EXPECT_FALSE(flagOn(m, "check"));
  EXPECT_FALSE(flagOn(m, "yes"));
}

}  // namespace
}  // namespace vqx::cli
