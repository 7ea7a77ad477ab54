/*
 * Checks the parser in two ways: against stat files written under a temporary root, and against
 * this process's own entry in /proc. The table test passes the temporary root as procRoot, so each
 * line's content is fixed and the accessors can be compared with exact values. The live test can
 * only check what holds for a running process.
 */
#include "internal/core/process_stat.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/tempdir.h"

namespace vqx::core {
namespace {

using testing::TempDir;

// A stat line's fields from the state on, the parent and the start time
// (field 22) set, the others numbered.
std::string after(const std::string& state, const std::string& parent, const std::string& ticks) {
  std::string s = state + " " + parent;
  // Fields 5 to 21 are 17 fillers; with the state and the parent that makes 19, so ticks lands at
  // fields[19], which is field 22.
  for (int n = 5; n <= 21; n++) s += " " + std::to_string(n);
  return s + " " + ticks + " 23 24\n";
}

TEST(ProcessStat, SplitsAfterTheLastParenthesisAndReadsTheFields) {
  struct Case {
    const char* name;
    std::optional<std::string> line;  // none: no such process
    int errorCode;                    // errno of the expected error, 0 for none
    bool malformed;                   // the expected error is kMalformedProcessStat
    char state;
    std::optional<pid_t> parent;
    std::optional<std::uint64_t> ticks;
  } cases[] = {
      {"plain", "7 (sleep) " + after("S", "17", "12345"), 0, false, 'S', 17, 12345},
      {"name with spaces and parentheses", "7 (a) b (c) 9 9) " + after("R", "18", "18446744073709551615"), 0, false,
       'R', 18, UINT64_MAX},
      {"zombie", "7 (x) " + after("Z", "1", "5"), 0, false, 'Z', 1, 5},
      {"short line", "7 (x) S 3\n", 0, false, 'S', 3, std::nullopt},
      {"only the name", "7 (x)\n", 0, false, '\0', std::nullopt, std::nullopt},
      {"negative start time", "7 (x) " + after("S", "1", "-5"), 0, false, 'S', 1, std::nullopt},
      {"start time past 64 bits", "7 (x) " + after("S", "1", "18446744073709551616"), 0, false, 'S', 1, std::nullopt},
      {"parent not a pid", "7 (x) " + after("S", "1x", "5"), 0, false, 'S', std::nullopt, 5},
      {"no closing parenthesis", "7 (x S 1 2 3\n", 0, true, 0, std::nullopt, std::nullopt},
      {"ended and reaped", std::nullopt, ENOENT, false, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case: the one without a line needs 7/stat to be absent to get ENOENT.
    TempDir root;
    if (c.line) {
      std::filesystem::create_directories(root.sub("7"));
      testing::writeFile(root.sub("7/stat"), *c.line);
    }
    auto stat = readProcessStat(7, root.path());
    if (c.errorCode != 0 || c.malformed) {
      ASSERT_FALSE(stat.has_value());
      EXPECT_EQ(stat.error().code, c.errorCode) << stat.error().message;
      EXPECT_EQ(stat.error().is(kMalformedProcessStat), c.malformed) << stat.error().message;
      // The result holds an error here, so the accessors below must not be reached.
      continue;
    }
    ASSERT_TRUE(stat.has_value()) << stat.error().message;
    EXPECT_EQ(stat->state(), c.state);
    // Comparing with 'Z' alone is enough because no case has state 'X', for which ended() is true
    // as well.
    EXPECT_EQ(stat->ended(), c.state == 'Z');
    EXPECT_EQ(stat->parent(), c.parent);
    EXPECT_EQ(stat->startTicks(), c.ticks);
    // A missing state is expected as a view of length 0, not as one holding a '\0' character.
    EXPECT_EQ(stat->field(3), std::string_view(&c.state, c.state == '\0' ? 0 : 1));
  }
}

TEST(ProcessStat, ReadsThisProcess) {
  auto stat = readProcessStat(::getpid());
  ASSERT_TRUE(stat.has_value()) << stat.error().message;
  // The process is running while it reads its own line, so its state can't be a sleeping one.
  EXPECT_EQ(stat->state(), 'R');
  EXPECT_EQ(stat->parent(), ::getppid());
  auto again = readProcessStat(::getpid());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Two empty optionals compare equal, so the comparison below would pass without this check even
  // if neither read found a start time.
  ASSERT_TRUE(stat->startTicks().has_value()) << stat->field(22);
  EXPECT_EQ(again->startTicks(), stat->startTicks()) << "a process keeps its start time";
}

}  // namespace
}  // namespace vqx::core
