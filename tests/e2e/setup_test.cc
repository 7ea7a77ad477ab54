// `vqx setup` through the built vqx, as the test account: the grammar refuses
// bad choices before a data root exists, the dialogue runs on a terminal and
// never changes anything before its confirmation, and the setup lock admits
// one run at a time. No engine is started here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "tests/support/ports.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture with two ways to run setup: runVqx waits for the command to end, while startOnTerminal
// leaves it running so that a test can answer its prompts. The prompts go to standard error, which
// is kept in a file the test can read while the program waits for input.
class Setup : public ::testing::Test {
 protected:
  std::vector<std::string> env() {
    auto e = baseEnvironment();
    e.push_back("VQX_HOME=" + root);
    return e;
  }
  // vqx setup with the terminal as standard input; standard error to a file.
  // With controlling set, in a new session whose controlling terminal is it.
  pid_t startOnTerminal(const PseudoTerminal& tty, bool controlling = false) {
    // Truncated at each start, so errors() shows only the latest run. This descriptor closes when
    // the function returns; the child writes through its own.
    auto errFd = core::openFile(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(errFd);
    core::SpawnOptions o;
    // The prefix has to come first in argv, since it is what runs vqx in the new session. Without
    // a controlling terminal, a typed ^C would not reach the program as a signal.
    if (controlling) o.argv = PseudoTerminal::controllingPrefix();
    o.argv.insert(o.argv.end(), {vqxBinary(), "setup"});
    o.env = env();
    o.in = core::Stdio::from(tty.slave());
    o.err = core::Stdio::from(errFd->get());
    auto pid = core::spawn(o);
    EXPECT_TRUE(pid);
    return pid ? *pid : -1;
  }
  // Waits for the child to end. The -2 for a failed wait cannot be mistaken for an exit code, just
  // as -1 from startOnTerminal is no process id.
  int exitCode(pid_t pid) {
    auto status = core::waitChild(pid);
    return status ? status->code : -2;
  }
  std::string errors() { return readFile(errPath); }
  // Searches everything written so far, not just new output, so the text must be one that has not
  // appeared earlier in the same run.
  bool waitForError(const std::string& text) {
    return waitUntil([&] { return errors().find(text) != std::string::npos; }, 30s);
  }

  TempDir dir;
  // Only a path: nothing creates the directory here, which lets the grammar test check that the
  // program did not create it either.
  std::string root = dir.sub("root");
  std::string errPath = dir.sub("stderr");
};

TEST_F(Setup, GrammarRefusesBadChoicesBeforeTheDataRootExists) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Shared by two cases below: a kind named twice, and an entry with more than three fields such
  // as a:1:2:3.
  const std::string services =
      "--service requires unique service kinds, optionally kind:port:secondary-port, separated by commas";
  // Each case breaks one rule and expects that rule's message. mysql:3306:3307 has a valid shape,
  // but mysql takes no second port. "mysql:" has an empty port, which is refused like one out of
  // range and is not read as the default. minio:9001 names only one port, so the clash is with the
  // secondary port that the program fills in.
  std::vector<Case> cases = {
      {{"--yes"}, "unattended setup requires --yes --mode production|development; omitted optional selections are skipped"},
      {{"--json", "--mode", "development"}, "setup --json requires --yes and explicit --mode"},
      {{"--node", "stable"}, "invalid --node selection; use lts, a numeric version, or skip"},
      {{"--php", "latest"}, "invalid --php selection; use stable, a numeric version, or skip"},
      {{"--php", "1.2.3.4"}, "invalid --php selection; use stable, a numeric version, or skip"},
      {{"--startup", "off"}, "--startup must be on or skip; setup never disables existing startup"},
      {{"--service", "mysql,mysql"}, services},
      {{"--service", "mysql:3306:3307"}, "this service has no secondary listener"},
      {{"--service", "redis:80"}, "service ports must be integers from 1024 to 65535"},
      {{"--service", "mysql:"}, "service ports must be integers from 1024 to 65535"},
      {{"--service", "minio:9001"}, "primary and secondary service ports must differ"},
      {{"--service", "a:1:2:3"}, services},
      {{"--name", "x"}, "--name is not supported by setup"},
      {{"--mode", "staging"}, "--mode must be production or development"},
      {{"now"}, "use vqx setup"},
  };
  // The root is checked after each command, so a failure names the case that created it.
  for (const auto& c : cases) {
    std::vector<std::string> args{"setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runVqx(args, env());
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, "vqx: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(root)) << c.err;
  }
}

TEST_F(Setup, InteractiveSetupNeedsATerminal) {
  core::SpawnOptions o;
  o.argv = {vqxBinary(), "setup"};
  o.env = env();
  // The input is a valid answer to the first question, so the refusal is about the pipe and not
  // about what it carries.
  auto piped = core::run(o, {.timeout = allowFor(30s), .input = std::string("production\n")});
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->status.code, 1);
  EXPECT_EQ(piped->err,
            "vqx: interactive setup requires a terminal; use --yes --mode production|development with explicit "
            "selections\n");

  // /dev/null is a character device: the dialogue starts and meets the end of input.
  auto null = runVqx({"setup"}, env());
  EXPECT_EQ(null.code, 1);
  // The prompt shows that the terminal check was passed. End of input then stops the run; it is
  // not taken as an empty line, which would accept the default.
  EXPECT_NE(null.err.find("Use this machine for production or development? [development]: "), std::string::npos);
  EXPECT_TRUE(null.err.ends_with(
      "vqx: setup input ended; nothing further was changed (use --yes with explicit selections for unattended "
      "setup)\n"))
      << null.err;
}

TEST_F(Setup, DialogueOnATerminalChangesNothingUntilConfirmed) {
  // A listener the test holds makes the chosen port occupied.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  const int port = freePort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Loopback is where setup would put the service, as its summary below says, so the listener has
  // to occupy the port there.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  const int other = freePort();

  PseudoTerminal tty;
  pid_t pid = startOnTerminal(tty);
  const std::string p = std::to_string(port), o = std::to_string(other);
  // Typing starts only once the program is asking, so the answers meet a dialogue that is ready
  // for them.
  ASSERT_TRUE(waitForError("[development]: ")) << errors();
  // Five answers at once, which the terminal holds until they are read: an empty line for
  // development, skip for PHP, skip for Node.js, an empty line to leave Bun out, and Redis on the
  // occupied port.
  tty.type("\nskip\nskip\n\nredis:" + p + "\n");
  // Reached only if the port was really probed. The next line typed answers this extra question.
  ASSERT_TRUE(waitForError("occupied")) << errors();
  // The free port, an empty line that skips boot startup, then "y". The question asks for yes or
  // no, and a bare "y" does not count as yes, so the run is cancelled with exit code 1.
  tty.type(o + "\n\ny\n");
  EXPECT_EQ(exitCode(pid), 1);
  ::close(held);
  // The terminal echoes typed text to itself and not to this file, so each prompt follows the last
  // one directly, without the answers or their line breaks.
  EXPECT_EQ(errors(),
            "VQX setup\n"
            "Choose what to install. Existing services, defaults and project settings stay as they are.\n"
            "Use this machine for production or development? [development]: "
            "PHP: stable, version, or skip [stable]: "
            "Node.js: lts (reviewed Node.js 24 LTS), version, or skip [lts]: "
            "Optional Bun: stable, version, or skip [skip]: "
            "Choices: mysql, mariadb, postgresql, redis, valkey, mongodb, memcached, meilisearch, typesense, mailpit, "
            "minio, rustfs\n"
            "Services (comma-separated kinds, or none) [none]: "
            "redis port " + p + " is occupied; choose another port or skip this service [skip]: "
            "Start VQX at boot? on or skip (may request administrator approval) [skip]: "
            "\nMode: development; PHP: skip; Node.js: skip; Bun: skip; boot startup: skip\n"
            "  Service: redis on loopback port " + o + "\n"
            "Apply these choices? yes or no [no]: "
            "vqx: setup cancelled; no changes applied\n");
  // Nothing but the lock was made.
  EXPECT_EQ(core::listDirectory(root).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{"setup.lock"});
}

TEST_F(Setup, OneSetupAtATimeAndInterruptionStopsIt) {
  PseudoTerminal tty;
  // Needs the controlling terminal, because the interruption below is typed as a key.
  pid_t pid = startOnTerminal(tty, true);
  // The second run must not start before this prompt is seen; otherwise it could take the lock
  // first and the roles would be swapped.
  ASSERT_TRUE(waitForError("[development]: ")) << errors();
  // Selects nothing and would succeed on its own, as the third run does, so the lock is the only
  // thing that stops it.
  auto second = runVqx({"setup", "--yes", "--mode", "development"}, env());
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "vqx: another setup is already in progress\n");
  tty.type("\x03");  // ^C: the terminal raises SIGINT
  EXPECT_EQ(exitCode(pid), 1);
  // The message follows the first prompt directly: no further question was asked after the
  // interruption.
  EXPECT_TRUE(errors().ends_with("[development]: vqx: setup cancelled; no further actions were applied\n")) << errors();
  // The lock went with the process.
  auto third = runVqx({"setup", "--yes", "--mode", "development", "--json"}, env());
  EXPECT_EQ(third.code, 0) << third.err;
  // Compared as text and not parsed, which also fixes the key order and the indentation. With
  // nothing selected, no manager start is reported and both lists are empty, yet the setup counts
  // as complete.
  EXPECT_EQ(third.out,
            "{\n  \"mode\": \"development\",\n  \"completed\": [],\n  \"preserved\": [],\n  \"nextSteps\": [\n"
            "    \"vqx doctor\",\n    \"vqx dashboard\",\n    \"vqx web enable --email EMAIL\",\n"
            "    \"vqx park add /absolute/projects\",\n"
            "    \"vqx startup enable  # explicit boot setup; may restart an existing manager\"\n  ],\n"
            "  \"complete\": true\n}\n");
}

}  // namespace
}  // namespace vqx::testing
