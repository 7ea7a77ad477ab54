#include "internal/core/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <thread>
#include <vector>

namespace vqx::core {
namespace {

using namespace std::chrono_literals;

Processes& real() { return systemProcesses(); }

// True while the process behind the pidfd has not exited (reaped or not).
bool pidfdAlive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Ends and reaps a child a failed assertion left behind.
struct Reaper {
  Child& child;
  ~Reaper() {
    if (child.pidfd.valid() && real().signal(child.pidfd.get(), SIGKILL)) (void)real().wait(Context::background(), child.pidfd.get());
  }
};

TEST(Processes, StartSignalAndWaitThroughThePidfd) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int signal;  // sent once the child runs; 0: none
    ExitStatus expected;
  } cases[] = {
      {"exit code", {"/bin/sh", "-c", "exit 3"}, 0, {3, 0}},
      {"clean exit", {"/bin/true"}, 0, {0, 0}},
      {"terminated", {"/bin/sleep", "30"}, SIGTERM, {-1, SIGTERM}},
      {"interrupted", {"/bin/sleep", "30"}, SIGINT, {-1, SIGINT}},
      {"killed", {"/bin/sleep", "30"}, SIGKILL, {-1, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto child = real().start({.argv = c.argv});
    ASSERT_TRUE(child) << c.name << ": " << child.error().message;
    ASSERT_TRUE(child->pidfd.valid()) << c.name;
    if (c.signal != 0) {
      ASSERT_TRUE(real().signal(child->pidfd.get(), c.signal)) << c.name;
    }
    auto status = real().wait(Context::background(), child->pidfd.get());
    ASSERT_TRUE(status) << c.name << ": " << status.error().message;
    EXPECT_EQ(status->code, c.expected.code) << c.name;
    EXPECT_EQ(status->signal, c.expected.signal) << c.name;
    EXPECT_FALSE(pidfdAlive(child->pidfd.get())) << c.name;
  }
}

TEST(Processes, ACommandThatCannotRunIsAnError) {
  auto child = real().start({.argv = {"/nonexistent/engine"}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "exec /nonexistent/engine: no such file or directory");
}

// The child leads a group of its own whatever the options asked, and a
// parent-death signal is not sent when the thread that asked for the start
// ends: only when this process does.
TEST(Processes, ChildLeadsItsGroupAndOutlivesTheThreadThatStartedIt) {
  Result<Child> child = fail("not started");
  std::thread([&] {
    child = real().start({.argv = {"/bin/sleep", "30"}, .newSession = true, .parentDeathSignal = SIGKILL});
  }).join();
  ASSERT_TRUE(child) << child.error().message;
  Reaper reaper{*child};
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  EXPECT_EQ(::getsid(child->pid), ::getsid(0)) << "newSession is replaced by a process group";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pidfdAlive(child->pidfd.get())) << "the child was signalled when its starting thread ended";
}

// What the child's /proc status says of its signal mask and dispositions.
std::string signalState(const std::string& out) {
  std::string lines;
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    auto at = out.find(key);
    if (at != std::string::npos) lines += out.substr(at, out.find('\n', at) - at) + "\n";
  }
  return lines;
}

// A thread that forks with every signal blocked and with SIGTERM and SIGINT
// ignored (a daemon's signal-handling set-up) hands neither on: the child
// starts with an empty mask and default dispositions, whichever way it is
// started, so the stop signal the kernel sends at the daemon's death ends it.
TEST(Processes, ChildStartsWithAnEmptyMaskAndDefaultDispositions) {
  const std::string empty = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  const std::vector<std::string> report = {"/bin/sh", "-c", "cat /proc/self/status"};
  std::string viaLayer, viaSpawn;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    auto term = ::signal(SIGTERM, SIG_IGN);
    auto interrupt = ::signal(SIGINT, SIG_IGN);
    auto layer = run(real(), {.argv = report, .parentDeathSignal = SIGTERM});
    if (layer) viaLayer = layer->out;
    auto plain = run({.argv = report, .parentDeathSignal = SIGTERM});
    if (plain) viaSpawn = plain->out;
    ::signal(SIGTERM, term);
    ::signal(SIGINT, interrupt);
  }).join();
  EXPECT_EQ(signalState(viaLayer), empty) << viaLayer;
  EXPECT_EQ(signalState(viaSpawn), empty) << viaSpawn;
}

// The parent-death signal reaches a child whose parent blocked and ignored
// it: a parent process that starts a child that way and exits at once leaves
// nothing running.
TEST(Processes, ParentDeathSignalEndsAChildOfAParentThatBlockedIt) {
  int report[2], release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    ::signal(SIGTERM, SIG_IGN);
    auto child = spawn({.argv = {"/bin/sleep", "30"}, .parentDeathSignal = SIGTERM});
    pid_t pid = child ? *child : 0;
    [[maybe_unused]] auto n = ::write(report[1], &pid, sizeof pid);
    // Exits once the test holds the child's pidfd (the end of the pipe).
    ::close(release[1]);
    char byte;
    n = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  pid_t child = 0;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  // Opened while the parent still runs, so the pid still names the child.
  auto pidfd = openPidfd(child);
  ::close(release[1]);
  ASSERT_TRUE(pidfd) << pidfd.error().message;
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  pollfd gone{pidfd->get(), POLLIN, 0};
  const bool ended = ::poll(&gone, 1, 10000) == 1;
  if (!ended) (void)signalPidfd(pidfd->get(), SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived its parent";
}

// Signalling a child that has already finished has nothing left to end:
// neither an unreaped nor a reaped child is an error, and the pidfd keeps a
// reused pid from ever being hit. Waiting reaps an exited child at once; a
// second wait finds nothing to reap.
TEST(Processes, AFinishedOrReapedChildIsNoError) {
  auto child = real().start({.argv = {"/bin/sh", "-c", "exit 7"}});
  ASSERT_TRUE(child) << child.error().message;
  pollfd p{child->pidfd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the child did not exit";
  EXPECT_TRUE(real().signal(child->pidfd.get(), SIGTERM)) << "unreaped";

  auto status = real().wait(Context::background(), child->pidfd.get());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->code, 7) << "the signal after the exit changed nothing";

  EXPECT_TRUE(real().signal(child->pidfd.get(), SIGTERM)) << "reaped";
  auto again = real().wait(Context::background(), child->pidfd.get());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ECHILD)) << again.error().message;
}

// An ended context ends the wait, not the child: it keeps running unreaped
// and a later wait collects it.
TEST(Processes, WaitEndsWithItsContextAndLeavesTheChildRunning) {
  struct Case {
    const char* name;
    bool byDeadline;
    const char* error;
  } cases[] = {
      {"deadline", true, "context deadline exceeded"},
      {"cancelled while waiting", false, "context canceled"},
  };
  for (const auto& c : cases) {
    auto child = real().start({.argv = {"/bin/sleep", "30"}});
    ASSERT_TRUE(child) << c.name << ": " << child.error().message;
    Reaper reaper{*child};
    auto [ctx, cancel] = c.byDeadline ? Context::withTimeout(Context::background(), 50ms)
                                      : Context::withCancel(Context::background());
    std::thread canceller;
    if (!c.byDeadline) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    auto waited = real().wait(ctx, child->pidfd.get());
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(waited) << c.name;
    EXPECT_EQ(waited.error().message, c.error) << c.name;
    EXPECT_TRUE(pidfdAlive(child->pidfd.get())) << c.name;

    ASSERT_TRUE(real().signal(child->pidfd.get(), SIGTERM)) << c.name;
    auto status = real().wait(Context::background(), child->pidfd.get());
    ASSERT_TRUE(status) << c.name << ": " << status.error().message;
    EXPECT_EQ(status->signal, SIGTERM) << c.name;
    cancel();
  }
}

// A group is named by its leader: signal 0 finds members while the child
// runs, and none once the child (its only member) has been reaped.
TEST(Processes, SignalGroupReachesTheGroupTheChildLeads) {
  auto child = real().start({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(child) << child.error().message;
  Reaper reaper{*child};
  EXPECT_TRUE(real().signalGroup(*child, 0));
  ASSERT_TRUE(real().signalGroup(*child, SIGTERM));
  auto status = real().wait(Context::background(), child->pidfd.get());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal, SIGTERM);
  auto empty = real().signalGroup(*child, 0);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ESRCH)) << empty.error().message;
  EXPECT_EQ(empty.error().message, "signal process group: no such process");
}

// The real layer with every call written down.
class RecordingProcesses final : public Processes {
 public:
  Result<Child> start(SpawnOptions options) override {
    calls.push_back("start " + options.argv[0]);
    return real().start(std::move(options));
  }
  Status signal(int pidfd, int sig) override {
    calls.push_back("signal " + std::to_string(sig));
    return real().signal(pidfd, sig);
  }
  Status signalGroup(const Child& child, int sig) override {
    calls.push_back("signal group " + std::to_string(sig));
    return real().signalGroup(child, sig);
  }
  Status killTree(const Child& child) override {
    calls.push_back("kill tree");
    return real().killTree(child);
  }
  Result<ExitStatus> wait(const Context& ctx, int pidfd) override {
    auto status = real().wait(ctx, pidfd);
    if (status) calls.push_back("reaped");
    return status;
  }
  std::vector<std::string> calls;
};

// run given a layer starts, signals and reaps through it alone, and its
// limits end the group the child leads there.
TEST(Run, ThroughALayerEveryStepGoesThroughIt) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunOptions limits;
    std::vector<std::string> calls;
    ExitStatus status;
    std::string out;
  } cases[] = {
      {"exit code", {"/bin/sh", "-c", "echo done; exit 3"}, {}, {"start /bin/sh", "reaped"}, {3, 0}, "done\n"},
      {"time limit", {"/bin/sleep", "30"}, {.timeout = 100ms}, {"start /bin/sleep", "signal group 15", "reaped"},
       {-1, SIGTERM}, ""},
  };
  for (const auto& c : cases) {
    RecordingProcesses layer;
    auto r = run(layer, {.argv = c.argv}, c.limits);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(layer.calls, c.calls) << c.name;
    EXPECT_EQ(r->status.code, c.status.code) << c.name;
    EXPECT_EQ(r->status.signal, c.status.signal) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace vqx::core
