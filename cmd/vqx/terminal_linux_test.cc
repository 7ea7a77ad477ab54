#include "cmd/vqx/terminal_linux.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "tests/support/pty.h"

namespace vqx::cli {
namespace {

// The shared pseudo-terminal, with the slave's attributes read as the
// kernel's termios (which the C library's must not meet in a shared header).
struct Pty : testing::PseudoTerminal {
  struct termios attributes() const {
    struct termios t {};
    EXPECT_EQ(::ioctl(slave(), TCGETS, &t), 0);
    return t;
  }
};

bool same(const struct termios& a, const struct termios& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TerminalWithoutEcho, ClearsOnlyTheEchoAndRestoresByteForByte) {
  Pty pty;
  auto original = pty.attributes();
  original.c_lflag |= ECHONL;  // so that clearing it shows
  ASSERT_EQ(::ioctl(pty.slave(), TCSETS, &original), 0);
  original = pty.attributes();

  auto restore = terminalWithoutEcho(pty.slave());
  ASSERT_TRUE(restore) << restore.error().message;
  auto quiet = pty.attributes();
  EXPECT_EQ(quiet.c_lflag, original.c_lflag & ~static_cast<tcflag_t>(ECHO | ECHONL));
  EXPECT_TRUE(quiet.c_lflag & ICANON);
  auto expected = original;
  expected.c_lflag = quiet.c_lflag;
  EXPECT_TRUE(same(quiet, expected)) << "only the echo flags may change";

  for (int call = 0; call < 2; call++) {
    ASSERT_TRUE((*restore)()) << "call " << call;
    EXPECT_TRUE(same(pty.attributes(), original)) << "call " << call;
  }
}

TEST(TerminalWithoutEcho, RefusesWhatIsNotATerminal) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  core::UniqueFd in(pipeFds[0]), out(pipeFds[1]);
  auto r = terminalWithoutEcho(in.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTTY);
  EXPECT_EQ(r.error().message, "inappropriate ioctl for device");

  auto file = core::openFile("/etc/hostname", O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_FALSE(terminalWithoutEcho(file->get()));
}

TEST(TerminalWithoutEcho, KeepsPendingInputAndDeliversLinesUnechoed) {
  Pty pty;
  pty.type("typed early\n");
  pty.drainMaster(100);  // its echo, made while echo was still on

  auto restore = terminalWithoutEcho(pty.slave());
  ASSERT_TRUE(restore);
  EXPECT_EQ(pty.readLine(), "typed early\n") << "pending input must survive the switch";

  pty.type("s3cret\n");
  EXPECT_EQ(pty.readLine(), "s3cret\n");
  EXPECT_EQ(pty.drainMaster(100), "") << "neither the text nor its line feed may be echoed";

  ASSERT_TRUE((*restore)());
  pty.type("x\n");
  EXPECT_EQ(pty.readLine(), "x\n");
  EXPECT_EQ(pty.drainMaster(200), "x\r\n");
}

// How a prompt is expected to use the switch: read one line with the echo
// off and put the terminal back on every way out, a signal included.
Result<std::string> readSecret(int fd, const core::Context& ctx) {
  auto restore = terminalWithoutEcho(fd);
  if (!restore) return std::unexpected(restore.error());
  struct pollfd p[2] = {{fd, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  Result<std::string> result = core::fail("prompt cancelled");
  if (!ctx.done()) {
    char buf[512];
    auto n = ::read(fd, buf, sizeof buf);
    result = n > 0 ? Result<std::string>(std::string(buf, static_cast<size_t>(n))) : core::fail("no input");
  }
  if (auto ok = (*restore)(); !ok) return std::unexpected(ok.error());
  return result;
}

TEST(TerminalWithoutEcho, APromptInterruptedBySigintRestoresTheTerminal) {
  Pty pty;
  auto original = pty.attributes();
  core::SignalContext signals{SIGINT};
  Result<std::string> secret = core::fail("not run");
  std::thread prompt([&] { secret = readSecret(pty.slave(), signals.context()); });

  // Wait until the prompt has switched the echo off, then interrupt it.
  for (int i = 0; i < 500 && (pty.attributes().c_lflag & ECHO); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(pty.attributes().c_lflag & ECHO);
  ::kill(::getpid(), SIGINT);
  prompt.join();

  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message, "prompt cancelled");
  EXPECT_TRUE(same(pty.attributes(), original));
}

}  // namespace
}  // namespace vqx::cli
