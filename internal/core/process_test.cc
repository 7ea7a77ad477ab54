#include "internal/core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/core/text.h"

namespace vqx::core {
namespace {

using namespace std::chrono_literals;

TEST(Run, CapturesOutputAndExitCode) {
  auto r = run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
}

TEST(Run, StandardErrorMergedOrLeftToTheCaller) {
  RunOptions merged;
  merged.stderrMode = RunOptions::Stderr::merge;
  auto r = run({.argv = {"sh", "-c", "echo one; echo two >&2; echo three"}}, merged);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  RunOptions given;
  given.stderrMode = RunOptions::Stderr::asGiven;
  r = run({.argv = {"sh", "-c", "echo out; echo err >&2"}, .err = Stdio::from(p[1])}, given);
  ::close(p[1]);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "");
  char buf[16] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "err\n");
  ::close(p[0]);
}

TEST(Run, ChildHasCleanMaskDispositionsAndDescriptors) {
  // Block and ignore signals and leave an inheritable descriptor open here.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  auto prev = ::signal(SIGUSR1, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);

  auto r = run({.argv = {"sh", "-c",
                         "grep -E '^(SigBlk|SigIgn)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '"}});
  ::close(leaked);
  ::signal(SIGUSR1, prev);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("SigIgn:\t0000000000000000"), std::string::npos) << r->out;
  // 0, 1, 2 and the descriptor ls itself opens for /proc/self/fd.
  EXPECT_NE(r->out.find("0 1 2 3 "), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find(" 4 "), std::string::npos) << r->out;
}

TEST(Run, TimeLimitKillsTheGroup) {
  auto start = Clock::now();
  auto r = run({.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .newProcessGroup = true},
               {.timeout = 200ms, .grace = 200ms});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Run, IgnoredTermIsFollowedByKill) {
  // The shell says when it ignores SIGTERM. On a busy machine the limit can
  // end before it got that far, and SIGTERM ends it: such a try shows
  // nothing and is made again with twice the limit.
  for (auto limit = 100ms;; limit *= 2) {
    auto r = run({.argv = {"sh", "-c", "trap '' TERM; echo ignoring; sleep 30"}, .newProcessGroup = true},
                 {.timeout = limit, .grace = 100ms});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->timedOut);
    if (r->out.empty() && limit < 10s) continue;
    EXPECT_EQ(r->out, "ignoring\n");
    EXPECT_EQ(r->status.signal, SIGKILL);
    break;
  }
}

TEST(Run, CancellationStopsTheChild) {
  auto c = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    c.cancel();
  });
  auto r = run({.argv = {"sleep", "30"}}, {.context = c.context});
  t.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
}

// A caller whose context ended before the start gets its error, and no
// child exists to be stopped.
TEST(Run, AnEndedContextStartsNothing) {
  auto c = Context::withCancel(Context::background());
  c.cancel();
  auto marker = std::filesystem::temp_directory_path() / ("vqx-not-started-" + std::to_string(::getpid()));
  auto r = run({.argv = {"touch", marker.string()}}, {.context = c.context});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Run, OutputBeyondTheCapIsCut) {
  auto r = run({.argv = {"sh", "-c", "head -c 5000000 /dev/zero; echo done >&2"}}, {.maxStdout = 1000});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->outTruncated);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_EQ(r->status.code, 0);
}

TEST(Run, InputEnvironmentAndDirectory) {
  auto r = run({.argv = {"sh", "-c", "cat; echo \"$FOO\"; pwd"},
                .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "FOO=bar"},
                .dir = "/"},
               {.input = std::string("in\n")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "in\nbar\n/\n");
}

TEST(Spawn, MissingProgramIsAnError) {
  auto r = spawn({.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exec /nonexistent/prog: no such file or directory");
  auto p = spawn({.argv = {"no-such-program-vqx"}});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("executable file not found"), std::string::npos);
}

// A secret handed over as a descriptor: the child sees it at 3, and nothing
// else of ours, whatever number it had here.
TEST(Spawn, TheInheritedDescriptorIsTheChildsThree) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // Far from 3, so the child must move it.
  int secret = ::fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 40);
  ASSERT_GE(secret, 40);
  ::close(pipeFds[0]);
  ASSERT_EQ(::write(pipeFds[1], "s3cret", 6), 6);
  ::close(pipeFds[1]);
  SpawnOptions options{.argv = {"sh", "-c", "cat <&3; echo; ls /proc/self/fd | sort -n | tr '\\n' ' '"}};
  options.inheritedFd = secret;
  auto r = run(options);
  ::close(secret);
  ASSERT_TRUE(r) << r.error().message;
  // ls holds its own directory handle at 4.
  EXPECT_EQ(r->out, "s3cret\n0 1 2 3 4 ");
  auto without = run({.argv = {"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->out, "0 1 2 3 ");
}

// execReplace returns only on failure, with the errno of the exec itself.
TEST(ExecReplace, FailureCarriesTheExecError) {
  struct Case {
    std::string path;
    int code;
    std::string reason;
  } cases[] = {
      {"/nonexistent/prog", ENOENT, "no such file or directory"},
      {"/etc/passwd", EACCES, "permission denied"},
      {"/", EACCES, "permission denied"},
  };
  for (const auto& c : cases) {
    auto err = execReplace({c.path}, {});
    EXPECT_EQ(err.code, c.code) << c.path;
    EXPECT_EQ(err.message, "exec " + c.path + ": " + c.reason);
  }
}

// A child that does not read its input must not end the caller with
// SIGPIPE; the unwritten input is reported beside the child's status.
TEST(Run, InputTheChildDoesNotReadIsAnErrorValue) {
  struct Case {
    std::vector<std::string> argv;
    std::size_t bytes;
  } cases[] = {
      {{"true"}, 1 << 20},
      {{"sh", "-c", "exec 0<&-; sleep 0.01"}, 1 << 20},
  };
  for (const auto& c : cases) {
    auto r = run({.argv = c.argv}, {.input = std::string(c.bytes, 'x')});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status.code, 0) << c.argv.back();
    EXPECT_EQ(r->inputError.code, EPIPE) << c.argv.back();
    EXPECT_EQ(r->inputError.message, "write standard input of " + c.argv[0] + ": broken pipe");
  }
  // A few bytes may fit the pipe before the child closes it; either way
  // this process lives on and the child's status is reported.
  auto small = run({.argv = {"sh", "-c", "exec 0<&-; sleep 0.01"}}, {.input = std::string(10, 'x')});
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->status.code, 0);
  // Input the child does read leaves no error behind.
  auto r = run({.argv = {"cat"}}, {.input = std::string(1 << 20, 'y')});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_TRUE(r->inputError.message.empty());
}

// The state letter of a process from /proc, or 0 once it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool alive(pid_t pid) {
  char s = processState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// A time limit bounds the whole call: descendants that keep the output open
// are ended with the child's group, and one that left the group is no
// longer waited for once the grace period is over.
TEST(Run, TimeLimitBoundsTheWallTimeWhateverHoldsTheOutput) {
  struct Case {
    std::string name, script;
    bool escapedSurvives;
  } cases[] = {
      {"descendant in the group", "sleep 600 & echo $!; wait", false},
      {"child exits, descendant holds the output", "sleep 600 & echo $!; exit 0", false},
      {"child exits, a descendant ignoring its stop signal holds the output",
       "trap '' TERM; sleep 600 & echo $!; exit 0", false},
      // It names itself once it has left the group.
      {"descendant in a session of its own", "setsid sh -c 'echo $$; exec sleep 600' & exit 0", true},
      // The child still runs at the kill, so what it started is found from
      // it, wherever it moved.
      {"descendant in a session of its own, the child ignoring its stop signal",
       "trap '' TERM; setsid sh -c 'echo $$; exec sleep 600' & wait", false},
  };
  for (const auto& c : cases) {
    // On a busy machine the limit can end before the descendant was named;
    // such a try shows nothing and is made again with twice the limit.
    for (auto limit = 300ms;; limit *= 2) {
      auto start = Clock::now();
      auto r = run({.argv = {"sh", "-c", c.script}}, {.timeout = limit, .grace = 100ms});
      auto took = Clock::now() - start;
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_LT(took, limit + 10s) << c.name;
      EXPECT_TRUE(r->timedOut) << c.name;
      if (r->out.empty() && limit < 4s) continue;
      auto pid = static_cast<pid_t>(std::stol("0" + trimSpace(r->out)));
      ASSERT_GT(pid, 0) << c.name << ": " << r->out;
      if (c.escapedSurvives) {
        // Not ours to end: it left the group, and run did not wait for it.
        EXPECT_TRUE(alive(pid)) << c.name;
        ::kill(pid, SIGKILL);
      } else {
        for (auto until = Clock::now() + 30s; alive(pid) && Clock::now() < until;) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(alive(pid)) << c.name;
        if (alive(pid)) ::kill(pid, SIGKILL);
      }
      break;
    }
  }
}

// A child that exits while a descendant keeps its output open: with a bound
// on output after the exit, run returns with what the child wrote and leaves
// the descendant alone; without it, only the time limit ends the wait.
TEST(Run, OutputAfterExitBoundsTheWaitForDescendants) {
  const std::vector<std::string> argv = {"sh", "-c", "sleep 20 & echo $!; exit 0"};
  auto bounded = run({.argv = argv}, {.timeout = 30s, .outputAfterExit = 100ms});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message;
  EXPECT_FALSE(bounded->timedOut);
  EXPECT_TRUE(bounded->outputAbandoned);
  EXPECT_TRUE(bounded->status.success());
  auto pid = static_cast<pid_t>(std::stol("0" + trimSpace(bounded->out)));
  ASSERT_GT(pid, 0) << bounded->out;
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);

  auto unbounded = run({.argv = argv}, {.timeout = 300ms, .grace = 100ms});
  ASSERT_TRUE(unbounded.has_value());
  EXPECT_TRUE(unbounded->timedOut);

  // Output written before the exit is all there, however late it is read.
  auto whole = run({.argv = {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; exit 0"}},
                   {.outputAfterExit = 100ms});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->out, std::string(200000, 'x'));
  EXPECT_FALSE(whole->outputAbandoned);
}

// The pids of this thread's children, read from /proc.
std::vector<pid_t> childrenOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// A signal that reaches a child before it has reset its dispositions must
// not run this process's handler there: the handler would write into this
// process's signal pipe and cancel its context.
TEST(Spawn, SignalsSentOnlyToChildrenNeverReachTheParent) {
  const int sig = SIGRTMAX - 1;
  SignalContext watched({sig});
  const pid_t spawner = static_cast<pid_t>(::syscall(SYS_gettid));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (!stop.load()) {
      for (pid_t child : childrenOf(spawner)) {
        if (::kill(child, sig) == 0) sent++;
      }
    }
  });
  for (int i = 0; i < 400 && !watched.context().done(); i++) {
    auto pid = spawn({.argv = {"/bin/true"}});
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(waitChild(*pid));
  }
  stop = true;
  sender.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_FALSE(watched.context().done()) << "a child's signal reached the parent's handler";
}

}  // namespace
}  // namespace vqx::core
