/*
 * Checks how child processes are started, identified and stopped, using live processes and a fake
 * process tree. The starter test runs a separate probe program that reports through files in a
 * temporary directory, which is why the helpers here poll files. The identity tests read running
 * processes first and then hand-written records through a ProcessView with another root. The
 * initialiser tests run short shell programs that leave their pids in files, and judge the outcome
 * by the returned error and by what became of those pids.
 */
#include "internal/control/owned_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/core/text.h"
#include "internal/core/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Polls for a file for up to ten seconds.
bool waitForFile(const std::string& path) {
  // The result comes from a fresh look after the loop, so a file that appears during the last
  // sleep still counts.
  for (int i = 0; i < 1000 && !core::pathExists(path); i++) std::this_thread::sleep_for(10ms);
  return core::pathExists(path);
}

// The probe creates its record files before it writes them.
bool waitForContent(const std::string& path) {
  // An existing but empty file keeps the loop going; stopping there would hand the caller a record
  // without its pid or signal name.
  for (int i = 0; i < 1000 && testing::readFile(path).empty(); i++) std::this_thread::sleep_for(10ms);
  return !testing::readFile(path).empty();
}

// Without VQX_BUILD_DIR the path is relative, so the test must then run from the build directory.
std::string probe() {
  const char* build = std::getenv("VQX_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/support/owned_process_probe";
}

// The probe plays the daemon. Linux ties a parent-death signal to the thread that created the
// child, not to its whole process, so a child started from a short-lived thread could be signalled
// while the daemon still runs. The test rules that out first and then kills the daemon with
// SIGKILL, which it cannot catch to pass a signal on itself.
TEST(Starter, ChildrenOutliveTheCallingThreadAndGetTheKindsSignalWhenTheDaemonDies) {
  struct Case {
    const char* kind;
    const char* signal;
  } cases[] = {{"redis", "TERM"}, {"postgresql", "INT"}};
  for (const auto& c : cases) {
    TempDir dir;
    core::SpawnOptions options;
    options.argv = {probe(), "starter", dir.path(), c.kind};
    auto daemon = core::spawn(options);
    ASSERT_TRUE(daemon.has_value()) << daemon.error().message;
    bool ready = waitForContent(dir.sub("started")) && waitForContent(dir.sub("child-state"));
    // FAIL returns from the test, so the probe is killed and reaped before it.
    if (!ready) {
      ::kill(*daemon, SIGKILL);
      (void)core::waitChild(*daemon);
      FAIL() << c.kind << ": the probe did not start its child";
    }
    // Parsed without trimming, unlike the pids written by the shell's echo further down, which end
    // in a newline.
    auto child = core::parseInt(testing::readFile(dir.sub("started")));
    ASSERT_TRUE(child.has_value());
    // The thread that asked for the start has ended; the child must not
    // have been told that its parent died.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(core::pathExists(dir.sub("signal"))) << c.kind;
    // Signal 0 delivers nothing; kill only checks that the pid exists and may be signalled.
    EXPECT_EQ(::kill(static_cast<pid_t>(*child), 0), 0) << c.kind << ": the child still runs";

    auto state = testing::readFile(dir.sub("child-state"));
    // Blocked and ignored signals survive exec, so the daemon's own settings would otherwise reach
    // the engine. Each mask has one bit per signal, signal n at bit n-1: a blocked SIGTERM (15)
    // would show as 0000000000004000.
    EXPECT_NE(state.find("SigBlk:\t0000000000000000\n"), std::string::npos) << state;
    EXPECT_NE(state.find("SigIgn:\t0000000000000000\n"), std::string::npos) << state;
    EXPECT_NE(state.find("SigCgt:\t0000000000000000\n"), std::string::npos) << state;
    // The newline has to follow the colon at once, so a descriptor listed on that line fails the
    // check.
    EXPECT_NE(state.find("fds:\n"), std::string::npos) << "neither daemon.lock nor the socket is inherited: " << state;

    ::kill(*daemon, SIGKILL);
    (void)core::waitChild(*daemon);
    // The child reacts on its own time after the daemon's death, so its record is polled for.
    ASSERT_TRUE(waitForContent(dir.sub("signal"))) << c.kind;
    EXPECT_EQ(testing::readFile(dir.sub("signal")), c.signal) << c.kind;
  }
}

TEST(Starter, ChildLeadsItsOwnGroupAndComesWithAHandle) {
  core::SpawnOptions options;
  options.argv = {"/bin/sleep", "30"};
  auto child = startOwnedCommand(core::systemProcesses(), options, "mysql");
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // A group id equal to its own pid makes the child the leader, so a signal to the negative pid
  // reaches it and the descendants that stay in its group, but not the test.
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  EXPECT_TRUE(child->pidfd.valid());
  ::kill(child->pid, SIGKILL);
  (void)core::waitChild(child->pid);

  // The failed exec must come back as the call's own error. No child is returned, so this half has
  // nothing to kill or reap.
  options.argv = {"/nonexistent/engine"};
  auto missing = startOwnedCommand(core::systemProcesses(), options, "mysql");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "exec /nonexistent/engine: no such file or directory");
}

// A live process to read the identity of, reaped on destruction.
struct Sleeper {
  // Stays 0 when the start failed. The destructor depends on that, because kill with pid 0 would
  // signal the test's own group.
  pid_t pid = 0;
  // ASSERT macros cannot be used in a constructor, so a failed start is only recorded here and the
  // test must check pid itself.
  explicit Sleeper(const std::string& program) {
    core::SpawnOptions options;
    options.argv = {program, "30"};
    auto started = core::spawn(options);
    EXPECT_TRUE(started.has_value());
    if (started) pid = *started;
  }
  ~Sleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)core::waitChild(pid);
    }
  }
};

// The command name in a stat record may hold spaces and parentheses. For "(a) b) S" a parser
// stopping at the first parenthesis would take "b)" as the state and read every later field one
// place off.
TEST(ProcessIdentity, ReadsTheStartTimeAfterTheLastParenthesis) {
  TempDir dir;
  auto odd = dir.sub("a) b");
  std::filesystem::copy_file("/bin/sleep", odd);
  ASSERT_EQ(::chmod(odd.c_str(), 0700), 0);
  Sleeper sleeper(odd);
  ASSERT_GT(sleeper.pid, 0);
  auto id = processIdentity(sleeper.pid);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // The known command name tells where the fields begin.
  auto stat = testing::readFile("/proc/" + std::to_string(sleeper.pid) + "/stat");
  auto prefix = std::to_string(sleeper.pid) + " (a) b) ";
  ASSERT_EQ(stat.substr(0, prefix.size()), prefix);
  // The first field after the name is the state, field 3 of the record. The start time is field
  // 22, so it has index 22 - 3 = 19.
  auto fields = core::split(stat.substr(prefix.size()), ' ');
  ASSERT_GE(fields.size(), 20u);
  EXPECT_EQ(id->startTicks, fields[19]);
  EXPECT_EQ(id->bootID, core::trimSpace(testing::readFile("/proc/sys/kernel/random/boot_id")));
  auto again = processIdentity(sleeper.pid);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id) << "the same process keeps its identity";

  // The sleeper runs as this account, so a view that expects the next user id must refuse it. Pids
  // 1 and 0 get a different error from the ownership one.
  ProcessView other;
  other.user = ::geteuid() + 1;
  EXPECT_EQ(processIdentity(sleeper.pid, other).error().message, "process belongs to another user");
  EXPECT_EQ(processIdentity(1).error().message, "invalid database process identity");
  EXPECT_EQ(processIdentity(0).error().message, "invalid database process identity");
}

// A process that has ended keeps its /proc entry until its parent waits for it. The order matters:
// the first error must be seen before waitChild, and ENOENT only after it.
TEST(ProcessIdentity, AZombieHasExitedAndAReapedProcessIsGone) {
  core::SpawnOptions options;
  options.argv = {"/bin/true"};
  auto pid = core::spawn(options);
  ASSERT_TRUE(pid.has_value());
  // Starts as an empty identity so that the loop is entered; the first failed reading ends it, or
  // 500 rounds of 10 ms.
  Result<ProcessIdentity> id = ProcessIdentity{};
  for (int i = 0; i < 500 && id; i++) {
    id = processIdentity(*pid);
    if (id) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message, "process already exited");
  ASSERT_TRUE(core::waitChild(*pid).has_value());
  EXPECT_TRUE(processIdentity(*pid).error().is(ENOENT));
}

TEST(ProcessIdentity, RefusesMalformedRecords) {
  const std::string boot = "0f3c9e52-8a1d-4b7e-9c2f-5d6e7a8b9c0d\n";
  // The state takes index 0, the numbers 2 to 19 take indexes 1 to 18, and ticks lands on index
  // 19, where the start time is read.
  auto fields = [](const char* state, const char* ticks) {
    std::string s = std::string(state);
    for (int i = 2; i <= 19; i++) s += " " + std::to_string(i);
    return s + " " + ticks + " 21 22\n";
  };
  // An empty want marks the one accepted record. Its start time, 18446744073709551615, is the
  // largest unsigned 64-bit number; one more is refused.
  struct Case {
    std::string stat, boot, want;
  } cases[] = {
      {"4242 (redis-server " + fields("S", "12345"), boot, "malformed process identity"},
      {"4242 (x) S 1 2 3\n", boot, "process already exited"},
      {"4242 (x) " + fields("Z", "12345"), boot, "process already exited"},
      {"4242 (x) " + fields("X", "12345"), boot, "process already exited"},
      {"4242 (x) " + fields("S", "-5"), boot, "invalid process start time \"-5\""},
      {"4242 (x) " + fields("S", "18446744073709551616"), boot, "invalid process start time \"18446744073709551616\""},
      {"4242 (x) " + fields("S", "12345"), "short\n", "invalid kernel boot identity"},
      {"4242 (x (y) z) " + fields("R", "18446744073709551615"), boot, ""},
  };
  for (const auto& c : cases) {
    TempDir fake;
    std::filesystem::create_directories(fake.sub("4242"));
    std::filesystem::create_directories(fake.sub("sys/kernel/random"));
    testing::writeFile(fake.sub("4242/stat"), c.stat);
    testing::writeFile(fake.sub("sys/kernel/random/boot_id"), c.boot);
    ProcessView view;
    // The root takes the place of /proc, so both the pid's directory and sys/kernel/random are
    // looked up in the temporary tree.
    view.root = fake.path();
    auto id = processIdentity(4242, view);
    if (c.want.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(id->startTicks, "18446744073709551615");
      EXPECT_EQ(id->bootID, core::trimSpace(boot));
    } else {
      ASSERT_FALSE(id.has_value()) << c.stat;
      EXPECT_EQ(id.error().message, c.want) << c.stat;
    }
  }
}

// A shell program for the initialiser: its own pid goes to DIR/pid, the pid
// of a child in its group to DIR/child.
core::SpawnOptions initializer(const TempDir& dir, const std::string& body) {
  core::SpawnOptions options;
  // The echo runs before the body, so the pid file also proves that the program was started at
  // all.
  options.argv = {"/bin/sh", "-c", "echo $$ > " + dir.sub("pid") + "; " + body};
  return options;
}

// A zombie counts as gone too, since an orphan that was killed may wait a while for its new parent
// to reap it. Any other error does not count.
bool gone(pid_t pid) {
  auto id = processIdentity(pid);
  return !id && (id.error().is(ENOENT) || id.error().message == "process already exited");
}

TEST(Initializer, ExitStatusAndEndedContexts) {
  TempDir dir;
  EXPECT_TRUE(runUnpublishedInitializer(core::systemProcesses(), core::Context::background(),
                                        initializer(dir, "exit 0"), "mariadb", 1s));
  auto failed = runUnpublishedInitializer(core::systemProcesses(), core::Context::background(),
                                          initializer(dir, "exit 3"), "mariadb", 1s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "exit status 3");

  auto [ended, cancel] = core::Context::withCancel(core::Context::background());
  cancel();
  ::unlink(dir.sub("pid").c_str());
  // The pid file of the earlier runs was just removed, so a new one could come only from this
  // call.
  auto r = runUnpublishedInitializer(core::systemProcesses(), ended, initializer(dir, "exit 0"), "mariadb", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, ended.err().message);
  EXPECT_FALSE(core::pathExists(dir.sub("pid"))) << "an ended context starts nothing";
}

// Runs the initialiser on a thread with a context that ends once the
// program has written DIR/ready.
Status cancelledWhenReady(const TempDir& dir, const std::string& body, std::chrono::milliseconds grace,
                          core::Clock::duration* lasted = nullptr) {
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  Status result;
  core::Clock::time_point cancelled;
  // The thread writes result and the caller reads it after join, which orders the two without a
  // lock.
  std::thread run([&, ctx = ctx] {
    result = runUnpublishedInitializer(core::systemProcesses(), ctx, initializer(dir, body), "mariadb", grace);
  });
  // Only an EXPECT, because the thread must be cancelled and joined even if the file never came:
  // destroying a joinable std::thread ends the program.
  EXPECT_TRUE(waitForFile(dir.sub("ready")));
  cancelled = core::Clock::now();
  cancel();
  run.join();
  if (lasted) *lasted = core::Clock::now() - cancelled;
  return result;
}

// An ignored signal stays ignored in the programs a shell starts, so the sleep in the background
// disregards TERM as well and only SIGKILL ends either. The ready file is touched last, when the
// trap is set and both pids are on disk.
TEST(Initializer, AProgramIgnoringTermIsKilledWithItsGroupAfterTheGrace) {
  TempDir dir;
  auto body = "trap '' TERM; sleep 60 & echo $! > " + dir.sub("child") + "; touch " + dir.sub("ready") +
              "; while :; do sleep 0.05; done";
  auto r = cancelledWhenReady(dir, body, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "context canceled");
  auto leader = core::parseInt(core::trimSpace(testing::readFile(dir.sub("pid"))));
  auto child = core::parseInt(core::trimSpace(testing::readFile(dir.sub("child"))));
  ASSERT_TRUE(leader && child);
  EXPECT_TRUE(gone(static_cast<pid_t>(*leader)));
  // The leader must be gone when the call returns, but the sleep is not this process's own child
  // to wait for, so its end is polled.
  EXPECT_TRUE(testing::waitUntil([&] { return gone(static_cast<pid_t>(*child)); })) << "the whole group was killed";
}

TEST(Initializer, AProgramEndingWithinTheGraceIsNotKilled) {
  TempDir dir;
  // A shell runs a trap only once its foreground command has ended, so the short sleeps keep the
  // handler's delay near 50 ms.
  auto body = "trap 'echo done > " + dir.sub("term") + "; exit 0' TERM; touch " + dir.sub("ready") +
              "; while :; do sleep 0.05; done";
  core::Clock::duration lasted{};
  auto r = cancelledWhenReady(dir, body, 30s, &lasted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_EQ(testing::readFile(dir.sub("term")), "done\n") << "the program ran its own TERM handler to the end";
  // Had it been left to the grace period, the call would have lasted 30 s.
  EXPECT_LT(lasted, 20s);
}

}  // namespace
}  // namespace vqx::control
