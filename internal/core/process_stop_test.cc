// core::stopProcess once its limit has passed: the process is killed with
// everything it started, wherever that went, and the stop returns only once
// none of it runs.
#include "internal/core/process_stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/process_stat.h"
#include "internal/core/processes.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::core {
namespace {

using namespace std::chrono_literals;

// The processes still running whose environment holds the entry: whatever
// the shell started, however far it moved away, inherits it.
std::vector<pid_t> runningWith(const std::string& entry) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto environ = testing::readFile(e.path().string() + "/environ");
    if (environ.find(std::string(1, '\0') + entry + '\0') == std::string::npos &&
        !environ.starts_with(entry + '\0'))
      continue;
    auto stat = readProcessStat(pid);
    if (stat && !stat->ended()) out.push_back(pid);
  }
  return out;
}

// A shell that ignores its stop signal and writes the pid of what it starts
// into $P: past the limit its tree is killed whatever session or group each
// process of it runs in, frozen or not, and however fast it grows.
TEST(StopProcess, PastItsLimitEverythingTheProcessStartedIsKilledWithIt) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t written;  // lines in $P before the stop
  } cases[] = {
      {"a child in its group", "sleep 600 & echo $! >> \"$P\"; wait", 1},
      {"a child in a session of its own", "setsid sleep 600 & echo $! >> \"$P\"; wait", 1},
      // Deaf to the hangup the kernel sends a frozen group orphaned by its
      // parent's death, with the signal to go on.
      {"a frozen child in a session of its own",
       "setsid sh -c 'trap \"\" HUP; echo $$ >> \"$P\"; kill -STOP $$; exec sleep 600' & wait", 1},
      {"a grandchild below a session leader",
       "setsid sh -c 'sleep 600 & echo $! >> \"$P\"; wait' & echo $! >> \"$P\"; wait", 2},
      {"a frozen root", "setsid sleep 600 & echo $! >> \"$P\"; kill -STOP $$", 1},
      {"children started without a pause", "while :; do setsid sleep 600 & echo $! >> \"$P\"; done", 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string pids = dir.sub("pids");
    const std::string marker = "P=" + pids;
    auto child = systemProcesses().start({.argv = {"/bin/sh", "-c", std::string("trap '' TERM; ") + c.script},
                                          .env = std::vector<std::string>{"PATH=/usr/bin:/bin", marker}});
    ASSERT_TRUE(child) << c.name << ": " << child.error().message;
    ASSERT_TRUE(testing::waitUntil([&] {
      const auto text = testing::readFile(pids);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= c.written;
    })) << c.name;

    int told = 0;
    StopPlan plan{SIGTERM, StopPlan::Target::process, 100ms};
    plan.atLimit = [&] { ++told; };
    auto ending = stopProcess(systemProcesses(), child->pid, child->pidfd.get(), child->pidfd.get(), plan);
    const auto left = runningWith(marker);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    (void)systemProcesses().wait(Context::background(), child->pidfd.get());
    ASSERT_TRUE(ending) << c.name << ": " << ending.error().message;
    EXPECT_EQ(*ending, Ending::killed) << c.name;
    EXPECT_EQ(told, 1) << c.name;
    EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " still running, the first PID " << left.front();
  }
}

// Within the limit nothing is killed and the limit is never told of; a
// caller that gives the wait up leaves the process to its stop signal.
TEST(StopProcess, WithinItsLimitOrGivenUpNothingIsKilled) {
  struct Case {
    const char* name;
    const char* script;
    bool giveUp;
    Ending ending;
  } cases[] = {
      {"ends on its signal", "sleep 600 & echo > \"$P\"; wait", false, Ending::onSignal},
      {"given up", "trap '' TERM; sleep 600 & echo > \"$P\"; wait", true, Ending::givenUp},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string ready = dir.sub("ready");
    auto child = systemProcesses().start(
        {.argv = {"/bin/sh", "-c", c.script}, .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "P=" + ready}});
    ASSERT_TRUE(child) << c.name << ": " << child.error().message;
    // A stop signal sent before the shell has set its trap would end it.
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(ready); })) << c.name;
    auto [gaveUp, giveUp] = Context::withCancel(Context::background());
    if (c.giveUp) giveUp();
    int told = 0;
    StopPlan plan{SIGTERM, StopPlan::Target::process, 1h};
    plan.atLimit = [&] { ++told; };
    plan.giveUpFd = gaveUp.fd();
    auto ending = stopProcess(systemProcesses(), child->pid, child->pidfd.get(), child->pidfd.get(), plan);
    const bool running = !readProcessStat(child->pid)->ended();
    (void)systemProcesses().signalGroup(*child, SIGKILL);
    (void)systemProcesses().wait(Context::background(), child->pidfd.get());
    ASSERT_TRUE(ending) << c.name << ": " << ending.error().message;
    EXPECT_EQ(*ending, c.ending) << c.name;
    EXPECT_EQ(told, 0) << c.name;
    EXPECT_EQ(running, c.giveUp) << c.name;
  }
}

}  // namespace
}  // namespace vqx::core
