#include "internal/core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
  merged.stderrMode = RunOptions::Stderr::Merge;
  auto r = run({.argv = {"sh", "-c", "echo one; echo two >&2; echo three"}}, merged);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  RunOptions given;
  given.stderrMode = RunOptions::Stderr::AsGiven;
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
  auto r = run({.argv = {"sh", "-c", "trap '' TERM; sleep 30"}, .newProcessGroup = true},
               {.timeout = 100ms, .grace = 100ms});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->status.signal, SIGKILL);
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

}  // namespace
}  // namespace vqx::core
