#include "internal/core/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <vector>
#include <thread>

#include "internal/core/allocation.h"

namespace vqx::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenAndWakesWaiters) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent.context);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    child.context.wait();
    woke = true;
  });
  EXPECT_FALSE(child.context.done());
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(child.context.err().message, "context canceled");
  EXPECT_FALSE(child.context.err().is(kDeadlineExceeded));
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineExpiresAndFdBecomesReadable) {
  auto c = Context::withTimeout(Context::background(), 30ms);
  int fd = c.context.fd();
  struct pollfd p {fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(c.context.done());
  EXPECT_EQ(c.context.err().message, "context deadline exceeded");
  EXPECT_TRUE(c.context.err().is(kDeadlineExceeded));
  // A child inherits the earlier deadline and its cause.
  auto child = Context::withCancel(c.context);
  EXPECT_TRUE(child.context.done());
  EXPECT_TRUE(child.context.err().is(kDeadlineExceeded));
}

std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    n++;
  }
  return n;
}

// Contexts that end before their deadline leave nothing in the timer, and
// the timer's thread ends once it has nothing to wait for.
TEST(Context, DeadlinesOfEndedContextsAreForgotten) {
  const auto before = detail::pendingDeadlines();
  std::size_t threadsWhileWaiting = 0;
  {
    std::vector<Context::WithCancel> live;
    for (int i = 0; i < 1000; i++) live.push_back(Context::withTimeout(Context::background(), 1h));
    EXPECT_EQ(detail::pendingDeadlines(), before + 1000);
    threadsWhileWaiting = threadCount();
    for (int i = 0; i < 500; i++) live[i].cancel();
    EXPECT_EQ(detail::pendingDeadlines(), before + 500) << "cancelled contexts";
  }
  EXPECT_EQ(detail::pendingDeadlines(), before) << "destroyed contexts";

  auto parent = Context::withCancel(Context::background());
  auto child = Context::withTimeout(parent.context, 1h);
  EXPECT_EQ(detail::pendingDeadlines(), before + 1);
  parent.cancel();
  EXPECT_EQ(detail::pendingDeadlines(), before) << "a child ended by its parent";

  if (before != 0) return;  // another context still waits: the thread must stay
  const auto limit = Clock::now() + 10s;
  while (threadCount() >= threadsWhileWaiting && Clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_LT(threadCount(), threadsWhileWaiting) << "the timer thread did not end";

  // And it comes back for the next deadline.
  auto again = Context::withTimeout(Context::background(), 20ms);
  EXPECT_TRUE(again.context.waitFor(5s));
  EXPECT_EQ(again.context.err().message, "context deadline exceeded");
}

// Run in a process of its own, where the deadline timer has never run: with
// no thread to time them, deadlines end their contexts at once with the
// reason, which their children inherit; once threads can start again, the
// next deadline is timed as usual.
void deadlinesWithoutATimer() {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NPROC, &saved) != 0) std::_Exit(2);
  rlimit one = saved;
  one.rlim_cur = 1;
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(2);
  auto limited = Context::withTimeout(Context::background(), 1h);
  auto child = Context::withCancel(limited.context);
  auto later = Context::withTimeout(limited.context, 2h);
  auto own = Context::withTimeout(Context::background(), 1h);
  if (::setrlimit(RLIMIT_NPROC, &saved) != 0) std::_Exit(2);
  auto timed = Context::withTimeout(Context::background(), 20ms);
  const bool timedOut = timed.context.waitFor(5s);
  const auto why = limited.context.err();
  std::fprintf(stderr, "done: %d %d %d %d; errno %d; %s | %s | %s | %s; afterwards: %s\n", limited.context.done(),
               child.context.done(), later.context.done(), own.context.done(), why.code, why.message.c_str(),
               child.context.err().message.c_str(), later.context.err().message.c_str(),
               own.context.err().message.c_str(), timed.context.err().message.c_str());
  const bool ok = limited.context.done() && child.context.done() && later.context.done() && own.context.done() &&
                  why.code == EAGAIN && why.is(kThreadRefused) && child.context.err().is(kThreadRefused) &&
                  child.context.err().message == why.message &&
                  later.context.err().message == why.message && own.context.err().message == why.message &&
                  timedOut && timed.context.err().message == "context deadline exceeded" &&
                  timed.context.err().is(kDeadlineExceeded);
  std::_Exit(ok ? 0 : 1);
}

TEST(Context, DeadlineThatNoThreadCanTimeEndsAtOnceSayingWhy) {
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(deadlinesWithoutATimer(), ::testing::ExitedWithCode(0),
              "done: 1 1 1 1; errno 11; cannot start a thread: Resource temporarily unavailable");
}

TEST(Context, CallbacksRunOnceAndUnregister) {
  auto c = Context::withCancel(Context::background());
  int calls = 0, removed = 0;
  auto r1 = c.context.onCancel([&] { calls++; });
  {
    auto r2 = c.context.onCancel([&] { removed++; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto r3 = c.context.onCancel([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(SignalContext, FirstSignalCancelsAndHandlingIsRestored) {
  struct sigaction before {};
  ::sigaction(SIGUSR1, nullptr, &before);
  {
    SignalContext sc({SIGUSR1});
    EXPECT_FALSE(sc.context().done());
    ::kill(::getpid(), SIGUSR1);
    EXPECT_TRUE(sc.context().waitFor(5s));
    EXPECT_EQ(sc.received(), SIGUSR1);
    ::kill(::getpid(), SIGUSR1);  // swallowed while the scope lives
  }
  struct sigaction after {};
  ::sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(SignalContext, NestedScopesEachSeeTheirSignals) {
  SignalContext outer({SIGUSR1});
  {
    SignalContext inner({SIGUSR1, SIGUSR2});
    ::kill(::getpid(), SIGUSR2);  // only the inner scope holds SIGUSR2
    EXPECT_TRUE(inner.context().waitFor(5s));
    EXPECT_EQ(inner.received(), SIGUSR2);
    EXPECT_FALSE(outer.context().waitFor(50ms));
  }
  // The outer scope still handles its signal after the inner one ended.
  ::kill(::getpid(), SIGUSR1);
  EXPECT_TRUE(outer.context().waitFor(5s));
  EXPECT_EQ(outer.received(), SIGUSR1);
}

// Scopes may end in any order: the handler stays installed while any scope
// holding the signal lives, and the disposition from before the first scope
// comes back only when the last one ends.
TEST(SignalContext, ScopesEndingOutOfOrderKeepTheHandling) {
  auto handlerOf = [](int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
  };
  // Ignored beforehand, so a lost handler shows as a signal that cancels
  // nothing instead of ending the test program.
  auto previous = ::signal(SIGUSR1, SIG_IGN);
  auto usr2 = handlerOf(SIGUSR2);
  auto a = std::make_unique<SignalContext>(std::initializer_list<int>{SIGUSR1});
  auto installed = handlerOf(SIGUSR1);
  EXPECT_NE(installed, SIG_IGN);
  auto b = std::make_unique<SignalContext>(std::initializer_list<int>{SIGUSR1, SIGUSR2});
  a.reset();  // the first scope ends while the second lives
  EXPECT_EQ(handlerOf(SIGUSR1), installed);
  ::kill(::getpid(), SIGUSR1);
  EXPECT_TRUE(b->context().waitFor(5s));
  EXPECT_EQ(b->received(), SIGUSR1);
  b.reset();
  EXPECT_EQ(handlerOf(SIGUSR1), SIG_IGN);
  EXPECT_EQ(handlerOf(SIGUSR2), usr2);
  ::signal(SIGUSR1, previous);
}

// However many scopes live at once, a signal reaches every one of them: a
// fixed table of slots would leave the ones past its end deaf.
TEST(SignalContext, EveryOneOfManyLiveScopesIsCancelled) {
  constexpr int kScopes = 100;
  std::vector<std::unique_ptr<SignalContext>> scopes;
  for (int i = 0; i < kScopes; ++i) {
    scopes.push_back(std::make_unique<SignalContext>(std::initializer_list<int>{SIGUSR1}));
  }
  ::kill(::getpid(), SIGUSR1);
  int cancelled = 0;
  for (const auto& scope : scopes) {
    if (scope->context().waitFor(5s) && scope->received() == SIGUSR1) ++cancelled;
  }
  EXPECT_EQ(cancelled, kScopes);
}

// A child forked from a process whose scopes are watched has no watcher
// thread of its own: its scopes get one, and its signals never reach the
// parent's scopes through the pipe it inherited.
TEST(SignalContext, AForkedChildWatchesItsOwnScopes) {
  SignalContext parent({SIGUSR1});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SignalContext scope({SIGUSR1});
    ::kill(::getpid(), SIGUSR1);
    ::_exit(scope.context().waitFor(5s) && scope.received() == SIGUSR1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(parent.context().done());
}

}  // namespace
}  // namespace vqx::core
