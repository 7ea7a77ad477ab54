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

namespace vqx::cli {
namespace {

// A pseudo-terminal pair; the slave side stands for the user's terminal.
struct Pty {
  core::UniqueFd master, slave;

  Pty() {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(master.valid());
    EXPECT_EQ(::grantpt(master.get()), 0);
    EXPECT_EQ(::unlockpt(master.get()), 0);
    const char* name = ::ptsname(master.get());
    EXPECT_NE(name, nullptr);
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(slave.valid());
  }

  struct termios attributes() const {
    struct termios t {};
    EXPECT_EQ(::ioctl(slave.get(), TCGETS, &t), 0);
    return t;
  }

  // What the terminal sent back (its echo), waiting at most waitMs.
  std::string drainMaster(int waitMs) const {
    std::string out;
    char buf[256];
    struct pollfd p {master.get(), POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
      auto n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      waitMs = 50;
    }
    return out;
  }

  std::string readLine() const {
    char buf[256];
    auto n = ::read(slave.get(), buf, sizeof buf);  // canonical mode: one line
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  void type(const std::string& text) const {
    ASSERT_EQ(::write(master.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

bool same(const struct termios& a, const struct termios& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TerminalWithoutEcho, ClearsOnlyTheEchoAndRestoresByteForByte) {
  Pty pty;
  auto original = pty.attributes();
  original.c_lflag |= ECHONL;  // so that clearing it shows
  ASSERT_EQ(::ioctl(pty.slave.get(), TCSETS, &original), 0);
  original = pty.attributes();

  auto restore = terminalWithoutEcho(pty.slave.get());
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

  auto restore = terminalWithoutEcho(pty.slave.get());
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
  std::thread prompt([&] { secret = readSecret(pty.slave.get(), signals.context()); });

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
