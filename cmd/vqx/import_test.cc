/*
 * Tests the import and detect commands from single prompts up to whole requests. Prompt tests run
 * the code on another thread against the slave side of a pseudo-terminal while the test types and
 * reads on the master side. JSON tests feed a regular file, which takes the non-terminal path.
 * Command tests swap the process's standard input and error and count what a fake daemon receives.
 * A cancelled prompt leaves a reader blocked on its descriptor, so those tests must feed it one
 * line before the descriptor is closed or given back.
 */
#include <termios.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/vqx/import.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;

// The shared pseudo-terminal with what these tests read from it: the code
// under test holds the slave as its terminal, the test types on the master.
struct Pty {
  // Must stay ahead of master and slave, whose initialisers call it; members are initialised in
  // the order they are declared.
  testing::PseudoTerminal terminal;
  const int master = terminal.master(), slave = terminal.slave();
  void type(const std::string& s) const { terminal.type(s); }
  // Reads what the terminal shows until text appears at or after from.
  bool shows(const std::string& text, std::size_t from = 0, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + vqx::testing::allowFor(limit);
    // The search runs over everything read so far, so text that arrived together with an earlier
    // match is still found by a later call.
    while (screen.find(text, from) == std::string::npos) {
      // Worked out anew each round, so output that trickles in cannot stretch the wait past the
      // deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      auto n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      screen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Asks the slave side, where the code under test changes the setting. The structure starts
  // zeroed, so a failed query reads as echo off.
  bool echoOn() const {
    struct termios t {};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Types a line feed and waits until a reader has taken it. The echo shows
  // the line discipline has the byte: an empty input queue alone can be
  // seen before the byte arrives, and an abandoned reader that has not read
  // yet would then read whatever terminal next gets its descriptor.
  bool lineTaken() {
    // Noted before typing, so that a "\r\n" already on the screen cannot be taken for the echo of
    // this line feed. The echo must be on again by now, or the wait fails.
    const auto from = screen.size();
    type("\n");
    if (!shows("\r\n", from)) return false;
    return testing::waitUntil([&] {
      // FIONREAD gives the number of bytes waiting to be read; zero after the echo was seen means
      // a reader has consumed the line.
      int n = 0;
      return ::ioctl(slave, FIONREAD, &n) == 0 && n == 0;
    });
  }
  // Grows with each read and is not trimmed, which is what lets a test compare the whole screen.
  std::string screen;
};

// Works on a duplicate, so fclose on the stream leaves the slave descriptor open for the echo
// checks that follow.
std::FILE* promptsOn(const Pty& pty) { return ::fdopen(::dup(pty.slave), "w"); }

// Covers the path where both passwords are needed, including a tab inside the first one, which has
// to survive.
TEST(ImportPrompt, TwoHiddenPromptsInOrder) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  ASSERT_TRUE(pty.echoOn());
  auto prompts = promptsOn(pty);
  // The call blocks until both lines are typed, so it needs its own thread.
  auto read = std::async(std::launch::async, [&] { return readImportCredentials(pty.slave, prompts, true, true); });
  ASSERT_TRUE(pty.shows("Source database password (hidden): "));
  EXPECT_FALSE(pty.echoOn());
  pty.type("s3cret\tx\n");
  // Waiting for the second prompt matters: the echo is back on for a moment between the prompts,
  // and text typed then would appear on the screen.
  ASSERT_TRUE(pty.shows("Existing application password (hidden): "));
  EXPECT_FALSE(pty.echoOn());
  pty.type("app pw\n");
  auto got = read.get();
  std::fclose(prompts);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->source, "s3cret\tx");
  EXPECT_EQ(got->application, "app pw");
  EXPECT_TRUE(pty.echoOn());
  // Nothing typed is shown; each prompt ends with the newline written after it.
  const std::string kScreen = "Source database password (hidden): \r\nExisting application password (hidden): \r\n";
  // The last newline may still be on its way after the call returns, so it is waited for first.
  // The exact comparison then shows that no typed character was echoed. The terminal turns each
  // written "\n" into "\r\n".
  ASSERT_TRUE(pty.shows(kScreen));
  EXPECT_EQ(pty.screen, kScreen);
}

// Sends each signal to the test process itself, so going on to the next line is already proof that
// the signal did not take its default action. SIGTSTP would otherwise stop the whole run.
TEST(ImportPrompt, SignalsCancelWithEchoRestored) {
  for (int sig : {SIGINT, SIGTSTP, SIGTERM}) {
    SCOPED_TRACE(sig);
    Pty pty;
    auto prompts = promptsOn(pty);
    auto read = std::async(std::launch::async, [&] { return readImportCredentials(pty.slave, prompts, true, false); });
    // The prompt is written after the signals are taken over, so seeing it means the signal cannot
    // arrive too early.
    ASSERT_TRUE(pty.shows("Source database password (hidden): "));
    ::kill(::getpid(), sig);
    auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "database import cancelled");
    EXPECT_TRUE(pty.echoOn());
    // A cancelled prompt ends its line too, so the shell's next output would start in the first
    // column.
    EXPECT_TRUE(pty.shows("(hidden): \r\n"));
    // The abandoned reader takes the next line and ends.
    ASSERT_TRUE(pty.lineTaken());
    std::fclose(prompts);
  }
}

// The first case is a lone 0xE9 byte, which is not valid UTF-8; the second spells the same letter
// as the two bytes C3 A9 and passes. A bare Enter gives an empty source password, which is
// accepted.
TEST(ImportPrompt, TypedPasswordsFollowTheTextRules) {
  struct Case {
    std::string typed;
    std::string want, error;
  } cases[] = {
      {"caf\xe9\n", "", "password must be valid UTF-8 text; no request was sent"},
      {"caf\xc3\xa9\n", "caf\xc3\xa9", ""},
      {"\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Pty pty;
    auto prompts = promptsOn(pty);
    auto read = std::async(std::launch::async, [&] { return readImportCredentials(pty.slave, prompts, true, false); });
    ASSERT_TRUE(pty.shows("(hidden): "));
    pty.type(c.typed);
    auto got = read.get();
    std::fclose(prompts);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->source, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// A terminal's own line editing caps lines below these lengths, so the line
// comes from a pipe while the pseudo-terminal is the one whose echo is off.
TEST(ImportPrompt, LineLengthLimits) {
  // Here error doubles as a marker: "ok-but-too-long" is no message but selects the branch that
  // expects 4097 bytes back. That line is 4098 bytes with its newline and just fits the buffer.
  // One more character fills the buffer before the newline is reached, and the read reports a line
  // that is too long.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {std::string(4096, 'p') + "\n", ""},
      {std::string(4096, 'p') + "\r\n", ""},
      {std::string(4096, 'p'), ""},
      {std::string(4097, 'p') + "\n", "ok-but-too-long"},
      {std::string(4098, 'p') + "\n", "password input is too long"},
      {std::string(5000, 'p') + "\n", "password input is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.size());
    Pty pty;
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // Closing the write end is what ends the case without a newline: the reader then sees the end
    // of input and keeps the 4096 bytes it has.
    std::thread writer([&] {
      EXPECT_EQ(::write(pipeFds[1], c.line.data(), c.line.size()), static_cast<ssize_t>(c.line.size()));
      ::close(pipeFds[1]);
    });
    auto prompts = promptsOn(pty);
    auto got = readImportPassword(pty.slave, pipeFds[0], prompts, "P: ");
    // Joined before the read end is closed, so the writer cannot meet a pipe without a reader,
    // which would raise SIGPIPE. The longest case leaves bytes unread in the pipe.
    writer.join();
    std::fclose(prompts);
    ::close(pipeFds[0]);
    EXPECT_TRUE(pty.echoOn());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, std::string(4096, 'p'));
    } else if (c.error == "ok-but-too-long") {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), 4097u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // The rules of the credentials then refuse 4,097 bytes.
}

// /dev/null is a character device and so takes the prompt path, but it has no terminal settings to
// change. The call fails before a prompt is written or a byte is read.
TEST(ImportPrompt, ATerminalWithoutEchoControlIsRefused) {
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto got = readImportCredentials(null, stderr, true, false);
  ::close(null);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "could not hide terminal input; supply private credential JSON through stdin");
}

// Feeds the credentials through a regular file, which is not a character device and therefore
// selects the JSON path.
class ImportCredentialsJSON : public ::testing::Test {
 protected:
  Result<ImportPasswords> read(const std::string& input, bool needSource = true, bool needApplication = false) {
    testing::writeFile(dir.sub("input"), input);
    int fd = ::open(dir.sub("input").c_str(), O_RDONLY | O_CLOEXEC);
    auto r = readImportCredentials(fd, stderr, needSource, needApplication);
    ::close(fd);
    return r;
  }
  testing::TempDir dir;
};

TEST_F(ImportCredentialsJSON, OneObjectWithKnownKeys) {
  const std::string kJSON = "provide private JSON on stdin with sourcePassword and applicationPassword fields";
  const std::string kRules = "password contains unsupported control characters or is too long";
  // Trailing spaces are allowed after the object, so padding changes the input's size and nothing
  // else. That puts 16384 and 16385 bytes on either side of the limit.
  auto padded = [](std::size_t total) {
    std::string head = R"({"sourcePassword":"pw"})";
    return head + std::string(total - head.size(), ' ');
  };
  struct Case {
    std::string input;
    bool source, application;
    std::string error;
    std::string wantSource = "", wantApp = "";
  } cases[] = {
      {R"({"sourcePassword":"pw\tx"})", true, false, "", "pw\tx"},
      {padded(16384), true, false, "", "pw"},
      {padded(16385), true, false, "credential input is too large"},
      {R"({"sourcePassword":"pw","extra":""})", true, false, kJSON},
      {R"({"sourcePassword":"pw"} {"sourcePassword":"pw"})", true, false,
       "provide exactly one private JSON credential object"},
      {R"({"sourcePassword":"pw"}x)", true, false, "provide exactly one private JSON credential object"},
      {"", true, false, kJSON},
      {R"(["pw"])", true, false, kJSON},
      {R"({"sourcePassword":1})", true, false, kJSON},
      {R"({"sourcePassword":"a\rb"})", true, false, kRules},
      {R"({"sourcePassword":"a\u0000b"})", true, false, kRules},
      {"{\"sourcePassword\":\"" + std::string(4097, 'p') + "\"}", true, false, kRules},
      {R"({"sourcePassword":""})", true, false, ""},
      {R"({"sourcePassword":"pw"})", false, true, "dump imports do not accept source credentials"},
      {R"({"sourcePassword":"","applicationPassword":"a"})", false, true, "", "", "a"},
      {R"({"sourcePassword":"pw","applicationPassword":"a"})", true, false, "application password requires --app-user"},
      {R"({"sourcePassword":"pw","applicationPassword":""})", true, true, "application password cannot be empty"},
      {R"({"sourcePassword":"pw","applicationPassword":"app"})", true, true, "", "pw", "app"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because some inputs run to thousands of bytes.
    SCOPED_TRACE(c.input.substr(0, 60));
    auto r = read(c.input, c.source, c.application);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->source, c.wantSource);
      EXPECT_EQ(r->application, c.wantApp);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Nothing needed: nothing read, whatever the input.
  auto none = read("garbage", false, false);
  // The text is not JSON, so success shows that it was not parsed.
  ASSERT_TRUE(none);
}

// Runs the command with standard input from a file (or a terminal) and
// standard error captured.
struct Ran {
  Status status;
  std::string err;
};

// whileInputIsTheTerminal runs after the command, before standard input is
// given back: a reader the command abandoned still reads it.
Ran runWithInput(const testing::TempDir& dir, int input, const Words& words, const OptionMap& options,
                 const std::function<void()>& whileInputIsTheTerminal = {}) {
  // Flushed before and after the command, so that output buffered earlier stays out of the capture
  // and the command's own output gets into it.
  std::fflush(stderr);
  testing::writeFile(dir.sub("stderr"), "");
  // The command reads descriptor 0 and writes to stderr by itself, so the real descriptors are
  // replaced and these duplicates bring them back.
  int savedIn = ::dup(0), savedErr = ::dup(2);
  int err = ::open(dir.sub("stderr").c_str(), O_WRONLY | O_CLOEXEC);
  ::dup2(input, 0);
  ::dup2(err, 2);
  auto handled = runImportCommand(dir.sub("root"), words, options, false);
  std::fflush(stderr);
  if (whileInputIsTheTerminal) whileInputIsTheTerminal();
  ::dup2(savedIn, 0);
  ::dup2(savedErr, 2);
  ::close(savedIn);
  ::close(savedErr);
  ::close(err);
  // An EXPECT is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns one. The fallback below keeps an empty result from being dereferenced.
  EXPECT_TRUE(handled.has_value());
  return {handled ? *handled : Status{}, testing::readFile(dir.sub("stderr"))};
}

class ImportCommand : public ::testing::Test {
 protected:
  // The directory has to exist before a test body creates its fake daemon there.
  void SetUp() override { ASSERT_EQ(::mkdir(dir.sub("root").c_str(), 0700), 0); }
  Ran run(const std::string& input, const Words& words, const OptionMap& options) {
    testing::writeFile(dir.sub("input"), input);
    int fd = ::open(dir.sub("input").c_str(), O_RDONLY | O_CLOEXEC);
    auto r = runWithInput(dir, fd, words, options);
    ::close(fd);
    return r;
  }
  testing::TempDir dir;
};

// Both notices are compared in full, so a change to the wording in runImportCommand has to be
// repeated here.
const char* const kNotice =
    "Copying selected databases into a new isolated service. Pause application writes and schema changes during "
    "verification. VQX will not stop or modify the source server.\n";
const char* const kAccountsNotice =
    "Source accounts and passwords are not copied. Use --app-user to recreate one application login with its "
    "existing password, or service env for new connection credentials.\n";

// Runs each mistake against a live fake daemon that would answer with success, so a command that
// slipped through would show up both in its status and in the request list.
TEST_F(ImportCommand, GrammarErrorsComeBeforeAnyPromptOrRequest) {
  FakeDaemon daemon(dir.sub("root"), FakeDaemon::Answer([](const std::string& line) {
                      return FakeDaemon::reply(line, true, "Done.");
                    }));
  // A complete and valid set of server options. The rows start from it and alter it until one rule
  // fails.
  const OptionMap server = {{"name", "copy"}, {"databases", "shop"}, {"trust-source", "yes"}, {"source-user", "app"}};
  // Drops first and sets afterwards. A dump row, for example, loses source-user and gains dump,
  // because keeping both would lead to a different message.
  auto with = [&](OptionMap changes, std::initializer_list<std::string> drop = {}) {
    auto o = server;
    for (const auto& d : drop) o.erase(d);
    for (auto& [k, v] : changes) o[k] = v;
    return o;
  };
  const std::string kUsage =
      "use vqx service import mysql|postgresql --name NEW --databases DB[,DB] --source-user USER --trust-source";
  const std::string kDump = "--dump needs an absolute path and exactly one --databases name";
  struct Case {
    Words words;
    OptionMap options;
    std::string error;
  } cases[] = {
      {{"service", "detect", "extra"}, {}, "use vqx service detect [--include-stopped] [--json]"},
      {{"service", "detect"}, {{"name", "x"}}, "unsupported import option --name"},
      {{"service", "detect"}, {{"include-stopped", "no"}}, "--include-stopped is a boolean flag"},
      {{"service", "import", "mariadb"}, server, kUsage},
      {{"service", "import"}, server, kUsage},
      {{"service", "import", "mysql"}, with({{"name", "bad name"}}), "choose a new target service with --name"},
      {{"service", "import", "mysql"}, with({{"all-databases", "yes"}}), "choose --databases DB[,DB] or --all-databases"},
      {{"service", "import", "mysql"}, with({}, {"databases"}), "choose --databases DB[,DB] or --all-databases"},
      {{"service", "import", "mysql"}, with({}, {"trust-source"}),
       "use --trust-source to confirm the database server or dump is trusted; dumps contain executable SQL"},
      {{"service", "import", "mysql"}, with({{"dump", "x.sql"}}, {"source-user"}), kDump},
      {{"service", "import", "mysql"}, with({{"dump", "/x.sql"}, {"all-databases", "yes"}}, {"source-user", "databases"}),
       kDump},
      {{"service", "import", "mysql"}, with({{"dump", "/x.sql"}, {"databases", "a,b"}}, {"source-user"}), kDump},
      {{"service", "import", "mysql"}, with({{"dump", "/x.sql"}, {"source-port", "3306"}}, {"source-user"}),
       "choose either a dump file or a source server"},
      {{"service", "import", "mysql"}, with({}, {"source-user"}),
       "provide --source-user; its password will be requested privately"},
      {{"service", "import", "mysql"}, with({{"port", "80"}}), "invalid database port"},
      {{"service", "import", "mysql"}, with({{"source-port", "0"}}), "invalid database port"},
      {{"service", "import", "mysql"}, with({{"include-stopped", "yes"}}), "unsupported import option --include-stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The input is empty, so reaching the credential reader would produce its JSON message instead
    // of the expected one.
    auto r = run("", c.words, c.options);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message, c.error);
    // Nothing on standard error means that neither a prompt nor a notice came before the error.
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(daemon.requests().empty());
  // Other service commands are left to someone else: an empty optional here, an unclaimed result
  // below.
  EXPECT_FALSE(runImportCommand(dir.sub("root"), {"service", "start", "x"}, {}, false).has_value());
  EXPECT_FALSE(validateImportInvocation({"service", "list"}, {}).claimed);
}

// Makes three runs against one daemon whose request list keeps growing, so the expected counts are
// 1, 2 and again 2.
TEST_F(ImportCommand, SendsEveryOptionAndThePasswordsOnce) {
  FakeDaemon daemon(dir.sub("root"), FakeDaemon::Answer([](const std::string& line) {
                      return FakeDaemon::reply(line, true, "Imported.", R"({"service":{"name":"copy"}})");
                    }));
  // Includes json to show that it is held back; it is missing from the arguments expected below.
  OptionMap options = {{"name", "copy"},          {"databases", "shop,blog"}, {"trust-source", "yes"},
                       {"source-user", "app"},    {"source-host", "::1"},     {"source-port", "3307"},
                       {"port", "13306"},         {"version", "8.4"},         {"app-user", "web"},
                       {"json", "yes"}};
  auto r = run(R"({"sourcePassword":"src \"pw\"","applicationPassword":"web-pw"})", {"service", "import", "mysql"},
               options);
  ASSERT_TRUE(r.status) << r.status.error().message;
  // With --app-user given, the notice about accounts is left out.
  EXPECT_EQ(r.err, kNotice);
  auto lines = daemon.requests();
  ASSERT_EQ(lines.size(), 1u);
  auto request = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(request["command"], "services.import");
  // Parsed objects are compared, so the order of the keys does not matter, but a missing or an
  // extra argument fails. The kind comes from the third word and the two passwords from standard
  // input.
  EXPECT_EQ(request["arguments"], nlohmann::json::parse(R"({
    "kind":"mysql","name":"copy","databases":"shop,blog","trust-source":"yes","source-user":"app",
    "source-host":"::1","source-port":"3307","port":"13306","version":"8.4","app-user":"web",
    "source-password":"src \"pw\"","app-password":"web-pw"})"));

  // A dump import without --app-user: both notices, empty passwords sent.
  r = run(R"({"sourcePassword":""})", {"service", "import", "postgresql"},
          {{"name", "copy"}, {"databases", "shop"}, {"trust-source", "yes"}, {"dump", "/srv/shop.dump"}});
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(r.err, std::string(kNotice) + kAccountsNotice);
  lines = daemon.requests();
  ASSERT_EQ(lines.size(), 2u);
  // Both password keys are sent even when empty, which differs from leaving them out.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["arguments"], nlohmann::json::parse(R"({
    "kind":"postgresql","name":"copy","databases":"shop","trust-source":"yes","dump":"/srv/shop.dump",
    "source-password":"","app-password":""})"));

  // Credential errors send nothing.
  r = run(R"({"sourcePassword":"pw","applicationPassword":"web-pw"})", {"service", "import", "postgresql"},
          {{"name", "copy"}, {"databases", "shop"}, {"trust-source", "yes"}, {"dump", "/srv/shop.dump"},
           {"app-user", "web"}});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message, "dump imports do not accept source credentials");
  // The credentials are refused before the notices are printed, so standard error stays empty.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(daemon.requests().size(), 2u);
}

// The detect request leaves a count of one, against which the cancelled import is then measured.
TEST_F(ImportCommand, DetectSendsItsFlagAndACancelledPromptSendsNothing) {
  FakeDaemon daemon(dir.sub("root"), FakeDaemon::Answer([](const std::string& line) {
                      return FakeDaemon::reply(line, true, "Reachable.", "[]");
                    }));
  auto r = run("", {"service", "detect"}, {{"include-stopped", "yes"}});
  ASSERT_TRUE(r.status) << r.status.error().message;
  auto lines = daemon.requests();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["arguments"], nlohmann::json::parse(R"({"include-stopped":"yes"})"));

  Pty pty;
  // Carries the result out of the command thread, which has to be separate because the prompt
  // blocks.
  std::promise<Ran> ran;
  // Written on the command thread and read here only after the join, so it needs no lock.
  bool lineTaken = false;
  std::thread command([&] {
    ran.set_value(runWithInput(dir, pty.slave, {"service", "import", "mysql"},
                               {{"name", "copy"}, {"databases", "shop"}, {"trust-source", "yes"}, {"source-user", "app"}},
                               // The abandoned reader takes the next line and ends.
                               [&] { lineTaken = pty.lineTaken(); }));
  });
  // The prompt goes to standard error, captured to a file here.
  ASSERT_TRUE(testing::waitUntil([&] {
    return testing::readFile(dir.sub("stderr")).find("Source database password (hidden): ") != std::string::npos;
  }));
  ::kill(::getpid(), SIGINT);
  command.join();
  auto cancelled = ran.get_future().get();
  ASSERT_FALSE(cancelled.status);
  EXPECT_EQ(cancelled.status.error().message, "database import cancelled");
  // The capture is a plain file, so the closing newline stays "\n" and does not become "\r\n" as
  // it does on the terminal.
  EXPECT_EQ(cancelled.err, "Source database password (hidden): \n");
  EXPECT_TRUE(pty.echoOn());
  // Still the detect request alone: the cancelled import sent nothing.
  EXPECT_EQ(daemon.requests().size(), 1u);
  EXPECT_TRUE(lineTaken);
}

}  // namespace
}  // namespace vqx::cli
