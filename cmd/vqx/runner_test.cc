// The command runners over a stand-in for the command line (runner_probe):
// output limits, error texts, cancellation, the output grace, the child's
// environment and what a refused argument list starts (nothing).
#include "cmd/vqx/dashboard.h"
#include "cmd/vqx/mcp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/vqx/grammar.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/workspace/daemon_environment.h"
#include "tests/support/tempdir.h"
#include "tests/support/thread_limit.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::cli {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::waitUntil;

const std::string kProbe = VQX_RUNNER_PROBE;

// Every case runs in a directory of its own whose "runner-probe" file says
// what the stand-in does for each command word.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    previous_ = cwd;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { (void)::chdir(previous_.c_str()); }

  void probe(const std::string& lines) { testing::writeFile(dir_.sub("runner-probe"), lines); }
  pid_t pidOf(const std::string& word) {
    pid_t pid = 0;
    std::ifstream(dir_.sub("pid." + word)) >> pid;
    return pid;
  }
  // Killed members may wait a moment for whoever reaps orphans.
  static bool groupGone(pid_t pgid) {
    return pgid > 0 && waitUntil([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; });
  }

  TempDir dir_;
  std::string previous_;
  dashboard::CallFunc mcp_ = mcpRunner(kProbe);
  dashboard::CallFunc board_ = dashboardRunner(kProbe, dir_.path());
  core::Context background_ = core::Context::background();
};

std::string errorOf(const Result<core::Json>& r) { return r ? "value " + r->dump() : r.error().message; }

TEST_F(Runner, LimitsAndTextsOfFinishedRuns) {
  std::string tail;
  for (std::size_t i = 5000 - 1 - 4096; i + 1 < 5000; ++i) tail.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    std::string probe;
    std::vector<std::string> args;
    std::string mcp, board;  // expected error texts; "" when a value is expected
  };
  const std::vector<Case> cases = {
      // Exactly the limit is no overflow; one byte more is.
      {"doctor out 2097152 0", {"doctor", "--json"}, "", ""},
      {"doctor out 2097153 0", {"doctor", "--json"}, "VQX command exceeded the MCP output limit",
       "VQX's response exceeded the dashboard limit"},
      {"doctor out 2097153 1", {"doctor", "--json"}, "VQX command exceeded the MCP output limit",
       "VQX's response exceeded the dashboard limit"},
      // The last 4096 bytes of the trimmed error text.
      {"doctor err 5000 1", {"doctor", "--json"}, tail, tail},
      {"doctor blank", {"doctor", "--json"}, "VQX command failed", "VQX could not complete this operation"},
      {"doctor json 1 2", {"doctor", "--json"}, "VQX command returned invalid JSON",
       "VQX returned an invalid dashboard response"},
      {"doctor json", {"doctor", "--json"}, "VQX command returned invalid JSON",
       "VQX returned an invalid dashboard response"},
      {"doctor json {\"a\":1} x", {"doctor", "--json"}, "VQX command returned invalid JSON",
       "VQX returned an invalid dashboard response"},
      // Standard error beyond its limit spoils only the dashboard's success.
      {"doctor errjson 70000", {"doctor", "--json"}, "", "VQX's response exceeded the dashboard limit"},
      // A runtime default prints text; the dashboard does not read it.
      {"php json Default PHP is now 8.3", {"php", "use", "8.3"}, "VQX command returned invalid JSON", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    probe(c.probe + "\n");
    auto m = mcp_(background_, c.args);
    auto b = board_(background_, c.args);
    if (c.mcp.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().message;
    } else {
      EXPECT_EQ(errorOf(m), c.mcp);
    }
    if (c.board.empty()) {
      EXPECT_TRUE(b.has_value()) << b.error().message;
    } else {
      EXPECT_EQ(errorOf(b), c.board);
    }
  }

  probe("doctor out 2097152 0\nphp json Default PHP is now 8.3\n");
  auto whole = mcp_(background_, {"doctor", "--json"});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->get<std::string>().size(), 2097150u);
  auto confirmed = board_(background_, {"php", "use", "8.3"});
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(confirmed->dump(), R"({"message":"Default runtime updated."})");

  // Integers keep their text up to 2^53; beyond it they read as a double.
  probe("doctor json  {\"port\":6379,\"big\":9007199254740993,\"f\":1.5}\n\n");
  auto value = mcp_(background_, {"doctor", "--json"});
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ((*value)["port"].dump(), "6379");
  EXPECT_TRUE((*value)["big"].is_number_float());
  EXPECT_EQ((*value)["big"].get<double>(), 9007199254740992.0);
}

TEST_F(Runner, RefusedArgumentListsStartNothing) {
  probe("doctor describe\nsites describe\n");
  EXPECT_EQ(errorOf(mcp_(background_, {"doctor", "--bogus"})), "unknown option --bogus");
  auto grammar = validateInvocation({"sites", "extra"}, {{"json", "yes"}});
  ASSERT_FALSE(grammar.has_value());
  EXPECT_EQ(errorOf(board_(background_, {"sites", "extra", "--json"})), grammar.error().message);
  EXPECT_EQ(errorOf(mcp_(background_, {"doctor", "--json", "--json"})), "duplicate option --json");
  EXPECT_FALSE(core::pathExists(dir_.sub("started")));

  auto ended = core::Context::withCancel(background_);
  ended.cancel();
  EXPECT_EQ(errorOf(mcp_(ended.context, {"doctor", "--json"})), "context canceled");
  EXPECT_EQ(errorOf(board_(ended.context, {"doctor", "--json"})),
            "the request was interrupted; check the operation's current status before retrying");
  EXPECT_FALSE(core::pathExists(dir_.sub("started")));
}

// A child the system will not start (no process to spare) fails with the
// system's reason after each runner's own words; nothing runs.
TEST_F(Runner, AChildThatCannotStartSaysWhy) {
  probe("doctor describe\n");
  Result<core::Json> m = core::fail("not run"), b = core::fail("not run");
  testing::withNoThreadToSpare([&] {
    m = mcp_(background_, {"doctor", "--json"});
    b = board_(background_, {"doctor", "--json"});
  });
  EXPECT_EQ(errorOf(m), "VQX command failed: fork: resource temporarily unavailable");
  EXPECT_EQ(errorOf(b), "VQX could not complete this operation: fork: resource temporarily unavailable");
  EXPECT_FALSE(core::pathExists(dir_.sub("started")));
}

// Run in a process of its own, where no deadline has been timed yet: a
// read whose limit no thread could be started to keep ran nothing, and the
// dashboard says so rather than that it was interrupted.
void readWithNoThreadToTimeIt() {
  std::optional<core::Context::WithCancel> limited;
  testing::withNoThreadToSpare([&] { limited = core::Context::withTimeout(core::Context::background(), 120s); });
  if (!limited) std::_Exit(2);
  const std::string board = errorOf(dashboardRunner(kProbe, "/nonexistent")(limited->context, {"doctor", "--json"}));
  const std::string mcp = errorOf(mcpRunner(kProbe)(limited->context, {"doctor", "--json"}));
  std::fprintf(stderr, "dashboard: %s | mcp: %s\n", board.c_str(), mcp.c_str());
  std::_Exit(0);
}

TEST(RunnerLimit, AReadNoThreadCouldTimeRanNothingAndSaysSo) {
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(readWithNoThreadToTimeIt(), ::testing::ExitedWithCode(0),
              "dashboard: VQX did not run this request: cannot start a thread: Resource temporarily unavailable \\| "
              "mcp: cannot start a thread: Resource temporarily unavailable\n");
}

TEST_F(Runner, TheChildGetsTheListAsGivenAndItsOwnGroup) {
  probe("doctor describe\n");
  ::setenv("VQX_HOME", "/elsewhere", 1);
  ::setenv("VQX_RUNNER_MARK", "kept", 1);
  std::vector<std::string> args = {"doctor", "--json"};
  auto m = mcp_(background_, args);
  auto b = board_(background_, args);
  auto ourEnv = core::processEnvironment();
  ::unsetenv("VQX_HOME");
  ::unsetenv("VQX_RUNNER_MARK");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  for (const auto* d : {&*m, &*b}) {
    EXPECT_EQ((*d)["argv"], core::Json::array({kProbe, "doctor", "--json"}));
    EXPECT_EQ((*d)["cwd"], dir_.path());
    EXPECT_EQ((*d)["stdin"], "/dev/null");
    EXPECT_EQ((*d)["fds"], core::Json::array({"0", "1", "2"}));
    EXPECT_EQ((*d)["pgid"], (*d)["pid"]);
  }
  EXPECT_EQ((*b)["env"].get<std::vector<std::string>>(), workspace::daemonEnvironment(ourEnv, dir_.path()));
  auto mcpEnv = (*m)["env"].get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(mcpEnv.begin(), mcpEnv.end()), std::set<std::string>(ourEnv.begin(), ourEnv.end()));
}

// A child that leaves a descendant on the null device returns at once; one
// whose descendant holds its output fails after the grace; cancellation
// ends the child's whole group and is reported even after an exit status 0.
TEST_F(Runner, CancellationAndTheOutputGrace) {
  probe("doctor ignoreterm\nsites holdout\nruntimes termexit\nservices detach\n");

  auto started = std::chrono::steady_clock::now();
  auto detached = mcp_(background_, {"services", "--json"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_TRUE(detached.has_value()) << detached.error().message;
  if (pid_t pid = pidOf("services"); pid > 0) ::kill(pid, SIGKILL);

  auto exitZero = core::Context::withCancel(background_);
  std::thread canceller([&] {
    waitUntil([&] { return pidOf("runtimes") > 0; });
    exitZero.cancel();
  });
  auto cancelled = board_(exitZero.context, {"runtimes", "--json"});
  canceller.join();
  EXPECT_EQ(errorOf(cancelled), "the request was interrupted; check the operation's current status before retrying");
  EXPECT_TRUE(groupGone(pidOf("runtimes")));

  // The two cases that wait out the grace run side by side.
  auto stubborn = core::Context::withCancel(background_);
  Result<core::Json> ignored = core::fail("not run"), held = core::fail("not run");
  std::chrono::steady_clock::duration ignoredTook{}, heldTook{};
  std::thread holder([&] {
    auto t0 = std::chrono::steady_clock::now();
    held = mcp_(background_, {"sites", "--json"});
    heldTook = std::chrono::steady_clock::now() - t0;
  });
  std::thread ignorer([&] {
    auto t0 = std::chrono::steady_clock::now();
    ignored = mcp_(stubborn.context, {"doctor", "--json"});
    ignoredTook = std::chrono::steady_clock::now() - t0;
  });
  EXPECT_TRUE(waitUntil([&] { return pidOf("doctor") > 0; }));
  stubborn.cancel();
  holder.join();
  ignorer.join();
  EXPECT_EQ(errorOf(ignored), "context canceled");
  EXPECT_GE(ignoredTook, 5s);
  EXPECT_TRUE(groupGone(pidOf("doctor")));
  EXPECT_EQ(errorOf(held), "VQX command failed");
  EXPECT_GE(heldTook, 5s);
  if (pid_t pid = pidOf("sites"); pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace
}  // namespace vqx::cli
