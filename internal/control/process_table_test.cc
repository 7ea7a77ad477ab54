// The process table and supervision's tables on their own: which exits count
// as crashes, how a counted exit is settled, what a stop forgets, and how a
// stop ends a process that ignores its stop signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "internal/control/owned_processes.h"
#include "internal/control/prior_shutdown.h"
#include "internal/control/process_table.h"
#include "internal/control/supervision.h"
#include "internal/core/processes.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

std::shared_ptr<ManagedProcess> entry(const std::string& serviceID, bool ready, bool stopping, bool exited) {
  auto p = std::make_shared<ManagedProcess>();
  p->kind = "redis";
  p->service.id = serviceID;
  p->service.name = "cache-" + serviceID;
  p->ready = ready;
  p->stopping = stopping;
  if (exited) p->finish("signal: killed");
  return p;
}

std::vector<std::string> unasked(const ProcessTable& table) {
  std::vector<std::string> ids;
  table.forEachUnaskedExit([&](const std::string& id, const std::shared_ptr<ManagedProcess>&) { ids.push_back(id); });
  return ids;
}

TEST(ProcessTable, OnlyReadyEnginesThatExitedUnaskedUnderTheirServiceIDCount) {
  ProcessTable table(core::systemProcesses());
  struct Case {
    std::string processID, serviceID;
    bool ready, stopping, exited;
  } cases[] = {
      {"a1", "a1", true, false, true},               // crashed: counts
      {"b2", "b2", false, false, true},              // never ready
      {"c3", "c3", true, true, true},                // asked to stop
      {"d4", "d4", true, false, false},              // still running
      {"validation-e5", "e5", true, false, true},    // a temporary instance
  };
  for (const auto& c : cases) table.file(c.processID, entry(c.serviceID, c.ready, c.stopping, c.exited));
  EXPECT_EQ(unasked(table), std::vector<std::string>{"a1"});
  EXPECT_TRUE(table.running("d4"));
  EXPECT_FALSE(table.running("a1"));
  EXPECT_FALSE(table.livePhase("a1"));
  ASSERT_TRUE(table.livePhase("d4"));
  EXPECT_TRUE(table.livePhase("d4")->ready);

  bool ranLocked = false;
  table.settleExited("a1", [&] { ranLocked = true; });
  EXPECT_TRUE(ranLocked);
  EXPECT_TRUE(unasked(table).empty()) << "a settled exit is counted again";
  EXPECT_TRUE(table.find("a1")) << "settling keeps the entry";
}

TEST(ProcessTable, StopRunsItsStepForMissingAndExitedProcessesAndRemovesThem) {
  ProcessTable table(core::systemProcesses());
  int steps = 0;
  ASSERT_TRUE(table.stop("nothing", [&] { ++steps; }));
  EXPECT_EQ(steps, 1) << "a stop forgets restarts even when nothing is filed";

  table.file("a1", entry("a1", true, false, true));  // no pidfd: nothing to signal
  ASSERT_TRUE(table.stop("a1", [&] { ++steps; }));
  EXPECT_EQ(steps, 2);
  EXPECT_FALSE(table.find("a1"));

  table.file("b2", entry("b2", true, false, false));
  table.setAutoStart("b2", false);
  ASSERT_TRUE(table.liveService("b2"));
  EXPECT_FALSE(table.liveService("b2")->autoStart);
  table.setAutoStart("b2", true);
  EXPECT_TRUE(table.liveService("b2")->autoStart);
}

// A started process filed under "a1" as the engine of service "db", with
// its service log kept here; its waiter, its one reaper, finishes it. A
// case that fails before the stop kills it on the way out.
struct FiledEngine {
  FiledEngine(ProcessTable& table, core::Child started, const char* kind, bool ready) {
    process->pid = started.pid;
    process->pidfd = std::move(started.pidfd);
    process->kind = kind;
    process->service.id = "a1";
    process->service.name = "db";
    process->ready = ready;
    process->note = [this](std::string_view line) { serviceLog += line; };
    table.file("a1", process);
    waiter = std::thread([p = process] {
      auto st = core::systemProcesses().wait(core::Context::background(), p->pidfd.get());
      p->finish(st ? core::exitText(*st) : st.error().message);
    });
  }
  ~FiledEngine() {
    if (!process->exited()) ::kill(-process->pid, SIGKILL);
    waiter.join();
  }

  std::shared_ptr<ManagedProcess> process = std::make_shared<ManagedProcess>();
  std::string serviceLog;
  std::thread waiter;
};

// A process that ignores its kind's stop signal, as MariaDB does once it has
// swallowed one early in its start-up, is killed with everything it started
// once its stop limit has passed: the ready limit for a process that became
// ready, the starting limit for one that never did. The other limit is an
// hour, so a stop that chose it would not return. What it started in a
// session of its own (as PostgreSQL starts each backend) goes too, and the
// stop returns only once nothing of it runs; the kill is told, with the
// service and the limit, on standard error (the daemon's log) and in the
// service's log, and the result says it was killed and after how long.
TEST(ProcessTable, AStopKillsAProcessIgnoringItsStopSignalOnceItsLimitHasPassed) {
  using namespace std::chrono_literals;
  struct Case {
    const char* kind;
    bool ready;
    const char* child;  // how the shell starts its child
  } cases[] = {{"postgresql", false, "setsid sleep 600"}, {"mariadb", false, "sleep 600"}, {"redis", true, "sleep 600"},
               {"postgresql", true, "setsid sleep 600"}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string childFile = dir.sub("child");
    const StopLimits limits{c.ready ? 200ms : 1h, c.ready ? 1h : 200ms};
    ProcessTable table(core::systemProcesses(), limits);
    core::SpawnOptions command;
    command.argv = {"/bin/sh", "-c",
                    std::string("trap '' INT TERM; ") + c.child + " & echo $! > " + childFile + "; wait"};
    auto started = startOwnedCommand(core::systemProcesses(), command, c.kind);
    ASSERT_TRUE(started) << started.error().message;
    FiledEngine engine(table, std::move(*started), c.kind, c.ready);
    const auto& p = engine.process;
    // Past its trap once it names its own child.
    ASSERT_TRUE(testing::waitUntil([&] { return !testing::readFile(childFile).empty(); })) << c.kind;
    const pid_t child = std::stoi(testing::readFile(childFile));

    ::testing::internal::CaptureStderr();
    auto stopped = std::async(std::launch::async, [&] { return table.stop("a1"); });
    const bool returned = stopped.wait_for(testing::allowFor(10s)) == std::future_status::ready;
    if (!returned) ::kill(-p->pid, SIGKILL);
    p->waitExited();
    const std::string daemonLog = ::testing::internal::GetCapturedStderr();
    // Gone, or dead and not yet reaped by its new parent: looked at as soon
    // as the stop has returned.
    auto stat = testing::readFile("/proc/" + std::to_string(child) + "/stat");
    auto paren = stat.rfind(')');
    const bool childEnded = paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
    if (!childEnded) ::kill(child, SIGKILL);
    EXPECT_TRUE(returned) << c.kind << ": the stop waited past its limit";
    auto result = stopped.get();
    ASSERT_TRUE(result) << c.kind << ": " << result.error().message;
    EXPECT_EQ(result->killedAfter, std::optional(200ms)) << c.kind;
    EXPECT_EQ(p->exitError(), core::exitText({-1, SIGKILL})) << c.kind;
    EXPECT_TRUE(childEnded) << c.kind << ": " << c.child << " outlived it";
    const std::string notice = "db (PID " + std::to_string(p->pid) +
                               ") did not stop within its 0.2 s stop limit; killing it and every process it started.\n";
    EXPECT_EQ(engine.serviceLog, notice) << c.kind;
    EXPECT_NE(daemonLog.find(notice), std::string::npos) << c.kind << ": " << daemonLog;
    EXPECT_FALSE(table.find("a1")) << c.kind;
  }
}

// A stop whose process ended on its signal says nothing of a kill and
// tells no log; for what needs a clean copy, only that stop is clean.
TEST(ProcessTable, AStopThatEndsOnItsSignalIsClean) {
  using namespace std::chrono_literals;
  ProcessTable table(core::systemProcesses(), StopLimits{1h, 1h});
  auto started = startOwnedCommand(core::systemProcesses(), {.argv = {"/bin/sleep", "600"}}, "redis");
  ASSERT_TRUE(started) << started.error().message;
  FiledEngine engine(table, std::move(*started), "redis", true);
  auto stopped = table.stop("a1");
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(stopped->killedAfter);
  EXPECT_EQ(engine.serviceLog, "");
  EXPECT_TRUE(cleanStop(stopped, "db"));

  auto refused = cleanStop(Stopped{10s}, "db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "db was killed after 10 s, as its stop signal did not end it; its data was not shut down cleanly");
}

TEST(Supervision, AnExitIsCountedOncePerProcessAndANewWindowForgetsEarlierAttempts) {
  ManagerOptions options;
  WallClock::time_point now = WallClock::time_point{} + std::chrono::hours(1000);
  options.now = [&] { return now; };
  Supervision supervision(options);
  auto first = entry("a1", true, false, true);

  supervision.countExit("a1", first, now);
  auto st = supervision.restartState("a1");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->pending);
  EXPECT_EQ(st->next, now + options.restartBackoff);
  EXPECT_EQ(st->failure, "Database process exited unexpectedly. signal: killed");

  // A failed attempt, then the same exit seen again: nothing changes.
  supervision.recordAttempt("a1", RestartState{*st}, std::unexpected(core::Error{"no port"}));
  auto after = supervision.restartState("a1");
  EXPECT_EQ(after->failure, "Database restart failed: no port");
  supervision.countExit("a1", first, now);
  EXPECT_EQ(supervision.restartState("a1")->failure, "Database restart failed: no port");

  // Another crash inside the window keeps the attempts; one after it starts over.
  auto withAttempts = *supervision.restartState("a1");
  withAttempts.attempts = 3;
  supervision.setRestart("a1", withAttempts);
  supervision.countExit("a1", entry("a1", true, false, true), now + std::chrono::minutes(1));
  EXPECT_EQ(supervision.restartState("a1")->attempts, 3);
  supervision.countExit("a1", entry("a1", true, false, true), now + options.restartWindow);
  EXPECT_EQ(supervision.restartState("a1")->attempts, 0);

  supervision.forgetRestart("a1");
  EXPECT_FALSE(supervision.restartPending("a1"));
}

TEST(Supervision, RecoveryErrorsBlockAndAPriorShutdownWaitsOneSecond) {
  ManagerOptions options;
  const WallClock::time_point now = WallClock::time_point{} + std::chrono::hours(1000);
  options.now = [&] { return now; };
  Supervision supervision(options);

  supervision.setRecovery("a1", core::Error{"finishing", 0, &kPriorShutdown});
  EXPECT_TRUE(supervision.recoveryBlocked("a1"));
  EXPECT_TRUE(supervision.priorShutdownsDue(now).empty());
  EXPECT_EQ(supervision.priorShutdownsDue(now + std::chrono::seconds(1)), std::vector<std::string>{"a1"});
  ASSERT_TRUE(supervision.cancelPriorShutdown("a1"));
  EXPECT_FALSE(supervision.priorShutdownPending("a1"));
  EXPECT_EQ(supervision.recoveryError("a1"), std::string(kRecoveryCancelled));
  EXPECT_FALSE(supervision.cancelPriorShutdown("a1")) << "nothing was pending any more";

  supervision.setRecovery("a1", std::nullopt);
  EXPECT_FALSE(supervision.recoveryBlocked("a1"));
  EXPECT_FALSE(supervision.view("a1").recoveryRequired);
}

}  // namespace
}  // namespace vqx::control
