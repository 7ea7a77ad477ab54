/*
 * Runs the MySQL and MariaDB client, probe and initialisation against shell scripts started as
 * real processes. The scripts read their orders from files with the prefix REC and record there
 * what they were given, so a test sets its files, makes one call and then reads the records.
 * ClientFixture serves the client run and the probe with one fake client; MySQLInitFixture adds
 * servers and an installer that behave as their mode files say. Where a test depends on a signal
 * being trapped, it waits for or checks a marker that the script writes after setting the trap.
 */
#include "internal/control/mysql_adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// 64 hex digits, which need no quoting in the option file, the SQL script or the shell, so a plain
// search finds any leaked copy.
const std::string kMySQLPassword = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using testing::message;

// Names in dir that begin with prefix.
std::vector<std::string> entries(const std::string& dir, const std::string& prefix) {
  // dir must exist, as directory_iterator throws otherwise; both fixtures create the generation
  // directory that the tests pass here.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (core::hasPrefix(name, prefix)) out.push_back(name);
  }
  return out;
}

// A stand-in client: records its arguments, its option file (content, mode
// and name), its standard input and environment into REC.*, then prints
// the content of REC.answer (or fails with status 1 when REC.fail exists,
// after printing something that must never reach an error).
const char* kFakeClient = R"SH(#!/bin/sh
printf '%s\n' "$@" > "$REC.args"
f=${1#--defaults-file=}
cp "$f" "$REC.cnf"
stat -c %a "$f" > "$REC.mode"
basename "$f" > "$REC.name"
env > "$REC.env"
cat > "$REC.stdin"
echo "client diagnostics on standard error" >&2
if [ -e "$REC.fail" ]; then echo "ERROR 1045: secret details"; exit 1; fi
# A helper of the client that keeps its output open after it exits.
if [ -e "$REC.linger" ]; then sleep 30 & echo $! > "$REC.lingerer"; fi
cat "$REC.answer"
)SH";

// dir comes first because generation and rec are initialised from it.
struct ClientFixture {
  TempDir dir;
  std::string generation = dir.sub("generation");
  std::string rec = dir.sub("rec");
  MySQLClient client;

  explicit ClientFixture(const std::string& kind) {
    // The option file is written here before the client starts, so without the directory each run
    // would end in a write error.
    std::filesystem::create_directory(generation);
    writeFile(dir.sub("client"), kFakeClient, 0700);
    // The fake ends with cat on this file, and a missing one would make it exit with a failure.
    writeFile(rec + ".answer", "");
    client.kind = kind;
    client.program = dir.sub("client");
    client.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "REC=" + rec};
    client.generationDir = generation;
    // Nothing listens on this port; the fake client never connects, and the number only has to
    // show up in the option file and the probe's answer.
    client.port = 33061;
  }
  void answer(const std::string& text) { writeFile(rec + ".answer", text); }
};

TEST(MySQLClient, OptionFileArgumentsAndInput) {
  for (const std::string kind : {"mysql", "mariadb"}) {
    ClientFixture f(kind);
    // White space around the answer must go, while the tab between the fields must stay, since the
    // probe splits on it.
    f.answer("\n 42\t7 \n");
    auto out =
        runMySQLClient(core::systemProcesses(), core::Context::background(), f.client, kMySQLPassword, "SELECT 42, 7");
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*out, "42\t7") << kind;
    // The option file is gone by now, so its name, content and mode come from the copies the fake
    // made while it ran.
    auto name = core::trimSpace(readFile(f.rec + ".name"));
    // 14 bytes of prefix, 32 hex digits and 4 bytes of ".cnf" make 50. The prefix is tested first,
    // which also makes sure that substr(14) is in range.
    EXPECT_TRUE(core::hasPrefix(name, ".mysql-client-") && core::hasSuffix(name, ".cnf") &&
                core::isLowerHex(name.substr(14, 32), 32) && name.size() == 14 + 32 + 4)
        << name;
    // Order matters here: --defaults-file has to be the first argument, and only MySQL gets
    // --no-login-paths.
    std::string args = "--defaults-file=" + f.generation + "/" + name + "\n" +
                       (kind == "mysql" ? "--no-login-paths\n" : "") +
                       "--connect-timeout=2\n--batch\n--raw\n--skip-column-names\n";
    EXPECT_EQ(readFile(f.rec + ".args"), args) << kind;
    EXPECT_EQ(readFile(f.rec + ".cnf"),
              "[client]\nuser=vqx\npassword=" + kMySQLPassword + "\nprotocol=TCP\nhost=127.0.0.1\nport=33061\n");
    EXPECT_EQ(core::trimSpace(readFile(f.rec + ".mode")), "600");
    EXPECT_EQ(readFile(f.rec + ".stdin"), "SELECT 42, 7;\n");
    // The password must be in the option file alone; the arguments were compared in full above,
    // and this covers the environment.
    EXPECT_EQ(readFile(f.rec + ".env").find(kMySQLPassword), std::string::npos);
    EXPECT_EQ(entries(f.generation, ".mysql-client-"), std::vector<std::string>{}) << kind;
  }
}

TEST(MySQLClient, SocketModeQuotesThePath) {
  ClientFixture f("mariadb");
  // The path holds a double quote, a backslash and a tab. In the option file they must appear as
  // backslash-quote, two backslashes and backslash-t, or the client would read another path.
  f.client.socket = "/run/we\"ird\\\tname.sock";
  f.answer("1\n");
  ASSERT_EQ(runMySQLClient(core::systemProcesses(), core::Context::background(), f.client, kMySQLPassword, "SELECT 1")
                .value_or("?"),
            "1");
  // The fixture's port is still 33061, but in socket mode neither it nor the host may appear.
  EXPECT_EQ(readFile(f.rec + ".cnf"), "[client]\nuser=vqx\npassword=" + kMySQLPassword +
                                          "\nprotocol=SOCKET\nsocket=\"/run/we\\\"ird\\\\\\tname.sock\"\n");
}

TEST(MySQLClient, FailuresAreFixedTextsAndLeaveNoOptionFile) {
  struct Case {
    std::string name, kind;
    std::string answer;
    bool fail = false, cancelled = false;
    std::string error;
  };
  // The failing fake prints "secret details" before it exits, so an exact match of the fixed text
  // shows that no output slipped into the error. The last two cases are one byte over the limit
  // and exactly on it.
  const std::vector<Case> cases = {
      {"exit status", "mysql", "", true, false, "mysql connection or query failed"},
      {"exit status of MariaDB", "mariadb", "", true, false, "mariadb connection or query failed"},
      {"ended context", "mysql", "1", false, true, "mysql connection or query failed"},
      {"output over 8 KiB", "mariadb", std::string(8193, 'x'), false, false, "oversized mariadb response"},
      {"output of exactly 8 KiB", "mysql", std::string(8192, 'x'), false, false, ""},
  };
  for (const auto& c : cases) {
    ClientFixture f(c.kind);
    f.answer(c.answer);
    if (c.fail) writeFile(f.rec + ".fail", "");
    auto ctx = core::Context::withCancel(core::Context::background());
    // Ended before the call, so even a client that would answer correctly must not count.
    if (c.cancelled) ctx.cancel();
    auto out = runMySQLClient(core::systemProcesses(), ctx.context, f.client, kMySQLPassword, "SELECT 1");
    EXPECT_EQ(message(out), c.error) << c.name;
    EXPECT_EQ(entries(f.generation, ".mysql-client-"), std::vector<std::string>{}) << c.name;
  }

  ClientFixture missing("mysql");
  // A program that cannot be started gives the same text as one that fails, and the option file
  // already written for it must go as well.
  missing.client.program = missing.dir.sub("no-such-client");
  EXPECT_EQ(message(runMySQLClient(core::systemProcesses(), core::Context::background(), missing.client, kMySQLPassword,
                                   "SELECT 1")),
            "mysql connection or query failed");
  EXPECT_EQ(entries(missing.generation, ".mysql-client-"), std::vector<std::string>{});
}

TEST(MySQLClient, OutputIsAwaitedOnlyBrieflyAfterTheClientExits) {
  ClientFixture f("mysql");
  f.answer("1\n");
  // Makes the fake leave a background sleep of 30 seconds that holds the output pipe. Waiting for
  // the end of the output would take that long; the run gives up after one second and keeps what
  // it has read.
  writeFile(f.rec + ".linger", "");
  auto out = runMySQLClient(core::systemProcesses(), core::Context::background(), f.client, kMySQLPassword, "SELECT 1");
  EXPECT_EQ(message(out), "");
  EXPECT_EQ(out.value_or(""), "1");
  auto helper = std::stoi(readFile(f.rec + ".lingerer"));
  // Signal delivery succeeds only if the process still exists, so this checks that the helper
  // survived and ends it in the same step.
  EXPECT_EQ(::kill(helper, SIGKILL), 0) << "the helper was left alone";
}

TEST(MySQLProbe, DataDirectoryPortAndProcessIdentity) {
  struct Case {
    std::string name, answer;
    std::string pidFile;  // "" leaves it missing; "->" makes it a symbolic link
    std::string error;
  };
  const std::string ok = "";
  const std::string wrongDir = "MySQL connection belongs to another data directory or port";
  const std::string wrongPid = "MySQL process identity differs";
  // The kind is MariaDB on purpose: the identity errors say MySQL all the same, while the client's
  // own error at the end names mariadb.
  ClientFixture f("mariadb");
  const std::string data = f.generation + "/data";
  // Paths are compared after cleaning: "//./data/" becomes "/data", and "data/../other/" becomes
  // "other". The last pid file is 4 + 125 = 129 bytes, one over the limit, and is refused although
  // trimming would leave the right pid.
  const std::vector<Case> cases = {
      {"same", data + "\t33061", "4242\n", ok},
      {"trailing slash", data + "/\t33061", "4242", ok},
      {"repeated slashes and dots", f.generation + "//./data/\t33061", " 4242 \n", ok},
      {"another directory", f.generation + "/other\t33061", "4242\n", wrongDir},
      {"dot-dot elsewhere", data + "/../other/\t33061", "4242\n", wrongDir},
      {"another port", data + "\t3306", "4242\n", wrongDir},
      {"three fields", data + "\t33061\tx", "4242\n", wrongDir},
      {"one field", data, "4242\n", wrongDir},
      {"another pid", data + "\t33061", "4243\n", wrongPid},
      {"no pid file", data + "\t33061", "", wrongPid},
      {"pid file as a link", data + "\t33061", "->", wrongPid},
      {"pid file over 128 bytes", data + "\t33061", "4242" + std::string(125, ' '), wrongPid},
  };
  for (const auto& c : cases) {
    f.answer(c.answer + "\n");
    // All cases share one generation directory, so the pid file of the case before has to go
    // first.
    const std::string pidPath = f.generation + "/mysqld.pid";
    ::unlink(pidPath.c_str());
    if (c.pidFile == "->") {
      // The link leads to a file with the right pid, so the refusal can only come from the link
      // itself.
      writeFile(f.dir.sub("real.pid"), "4242\n");
      ASSERT_EQ(::symlink(f.dir.sub("real.pid").c_str(), pidPath.c_str()), 0);
    } else if (!c.pidFile.empty()) {
      writeFile(pidPath, c.pidFile);
    }
    EXPECT_EQ(message(probeMySQLServer(core::systemProcesses(), core::Context::background(), f.client, kMySQLPassword,
                                       4242, data)),
              c.error)
        << c.name;
    EXPECT_EQ(readFile(f.rec + ".stdin"), "SELECT @@datadir, @@port;\n");
  }
  writeFile(f.rec + ".fail", "");
  EXPECT_EQ(message(probeMySQLServer(core::systemProcesses(), core::Context::background(), f.client, kMySQLPassword,
                                     4242, data)),
            "mariadb connection or query failed");
}

TEST(MySQLInitialize, ScriptsHoldTheirStatementsInOrder) {
  auto maria = core::split(mysqlInitializeScript("mariadb", kMySQLPassword), '\n');
  auto mysql = core::split(mysqlInitializeScript("mysql", kMySQLPassword), '\n');
  ASSERT_EQ(maria.size(), 8u);  // seven lines and the empty text after the last line feed
  ASSERT_EQ(mysql.size(), 6u);
  EXPECT_EQ(maria[0], "DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host <> 'localhost');");
  EXPECT_EQ(maria[1], "FLUSH PRIVILEGES;");
  // MariaDB's script is the MySQL one with two statements in front. Both ranges include the empty
  // text at the end.
  EXPECT_EQ(std::vector<std::string>(maria.begin() + 2, maria.end()), mysql);
  EXPECT_EQ(mysql[0], "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + kMySQLPassword + "';");
  EXPECT_EQ(mysql[2], "CREATE USER 'vqx'@'127.0.0.1' IDENTIFIED BY '" + kMySQLPassword + "';");
  EXPECT_EQ(mysql[4], "GRANT ALL PRIVILEGES ON *.* TO 'vqx'@'127.0.0.1' WITH GRANT OPTION;");

  EXPECT_EQ(mariaDBInstallerEnvironment("/k"),
            (std::vector<std::string>{"PATH=/k/bin:/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C", "LANG=C"}));
  EXPECT_EQ(mariaDBInstallerArguments("/k/bin/mariadb-install-db", "/k", "/g/data", "/g/tmp"),
            (std::vector<std::string>{"/k/bin/mariadb-install-db", "--no-defaults", "--basedir=/k",
                                      "--datadir=/g/data", "--auth-root-authentication-method=normal",
                                      "--skip-test-db", "--tmpdir=/g/tmp"}));
}

// Stand-in programs for the initialisation: each writes its name, its
// arguments and the password it can see into its output (so the log shows
// redaction), and behaves as MODE.<name> says.
const char* kFakeProgram = R"SH(#!/bin/sh
REC=${REC:-${0%/*}/../../rec}
name=${0##*/}
mode=$(cat "$REC.mode.$name" 2>/dev/null)
echo "$name $*" >> "$REC.ran"
case $mode in
  # Like a real client, it cannot connect before the server is up.
  ready-client) cat > /dev/null; [ -e "$REC.serving" ] || exit 1; echo 1; exit 0 ;;
  never-ready-client) cat > /dev/null; echo 0; exit 0 ;;
esac
printf '%s started with %s' "$name" "$(cat "$REC.password")"
case " $* " in *" --initialize-insecure "*) exit 0 ;; esac
case $mode in
  fail) exit 3 ;;
  ignore-term)
    trap '' TERM
    echo $$ > "$REC.ignoring"
    while :; do sleep 0.05; done ;;
  serve)
    trap 'echo term >> "$REC.server-term"; exit 0' TERM
    : > "$REC.serving"
    while :; do sleep 0.05; done ;;
esac
exit 0
)SH";

// A whole installation in a temporary directory: one script under four names, told apart by the
// name it was started as and by its mode file. The default modes let an initialisation succeed,
// and tests change single ones.
struct MySQLInitFixture {
  TempDir dir;
  std::string rec = dir.sub("rec");
  MySQLInitialization init;

  explicit MySQLInitFixture(const std::string& kind) {
    // The depth of k/bin matters. The installer gets no REC variable, so the script falls back to
    // its own directory followed by "/../../rec", which from k/bin leads to the rec prefix above.
    auto k = dir.sub("k");
    std::filesystem::create_directories(k + "/bin");
    // The installer gets no mode file by default; with an empty mode the script prints its line
    // and exits with 0, which counts as success.
    for (const char* p : {"mysqld", "mariadbd", "mariadb-install-db", "client"}) writeFile(k + "/bin/" + p, kFakeProgram, 0700);
    std::filesystem::create_directories(dir.sub("g/data"));
    writeFile(rec + ".password", kMySQLPassword);
    init.kind = kind;
    init.packageDir = k;
    init.generationDir = dir.sub("g");
    init.dataDir = dir.sub("g/data");
    init.runDir = dir.sub("run");
    // No fake opens this socket. The fake client looks for REC.serving instead, which the server
    // writes once its trap is set.
    init.socket = dir.sub("run/0a1b2c3d.sock");
    init.server = k + (kind == "mariadb" ? "/bin/mariadbd" : "/bin/mysqld");
    init.installer = k + "/bin/mariadb-install-db";
    init.client = k + "/bin/client";
    init.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "REC=" + rec};
    init.serverArguments = {"--no-defaults", "--datadir=" + init.dataDir};
    // mysqld also runs for --initialize-insecure, but the script leaves on that argument before it
    // looks at "serve".
    mode("mariadbd", "serve");
    mode("mysqld", "serve");
    mode("client", "ready-client");
  }
  // Replaces the program's earlier mode; it must be called before the initialisation, as the
  // script reads the file when it starts.
  void mode(const std::string& program, const std::string& m) { writeFile(rec + ".mode." + program, m); }
  // Complete only after the initialisation has returned, since the log is flushed and closed on
  // the way out.
  std::string log() const { return readFile(init.generationDir + "/service.log"); }
};

TEST(MySQLInitialize, BootstrapServerAnswersAndIsStopped) {
  MySQLInitFixture f("mysql");
  // The MySQL data directory is made by the server program itself; the
  // fake tells the two runs apart by their arguments.
  ASSERT_EQ(message(initializeMySQLData(core::systemProcesses(), core::Context::background(), f.init, kMySQLPassword)),
            "");
  auto ran = core::split(core::trimSpace(readFile(f.rec + ".ran")), '\n');
  // At least the system tables run, the bootstrap server and one client poll; how many polls there
  // are depends on timing.
  ASSERT_GE(ran.size(), 3u);
  // This line is sure to be first, because the bootstrap server starts only after the first
  // program has ended.
  EXPECT_EQ(ran[0], "mysqld --no-defaults --initialize-insecure --basedir=" + f.init.packageDir +
                        " --datadir=" + f.init.dataDir + " --log-error-verbosity=2 --tmpdir=" +
                        f.init.generationDir + "/tmp");
  // The bootstrap server and the first client polls run side by side, so
  // their lines may come in any order.
  const std::string server = "mysqld --no-defaults --datadir=" + f.init.dataDir + " --skip-networking --socket=" +
                             f.init.socket + " --init-file=" + f.init.generationDir + "/.mysql-initialize.sql";
  // Starts after the first line, which is also a mysqld run. A count of exactly one shows that the
  // polling never starts a second server.
  EXPECT_EQ(std::count(ran.begin() + 1, ran.end(), server), 1) << readFile(f.rec + ".ran");
  EXPECT_TRUE(std::any_of(ran.begin() + 1, ran.end(), [&](const std::string& line) {
    return core::hasPrefix(line, "client --defaults-file=" + f.init.generationDir + "/.mysql-client-");
  })) << readFile(f.rec + ".ran");
  // The --initialize-insecure run exits before the trap is set, so the single line belongs to the
  // bootstrap server, ended by SIGTERM and not by a kill.
  EXPECT_EQ(readFile(f.rec + ".server-term"), "term\n");
  EXPECT_FALSE(core::pathExists(f.init.generationDir + "/.mysql-initialize.sql"));
  EXPECT_EQ(entries(f.init.generationDir, ".mysql-client-"), std::vector<std::string>{});
  auto log = f.log();
  EXPECT_NE(log.find("mysqld started with [redacted]"), std::string::npos) << log;
  EXPECT_EQ(log.find(kMySQLPassword), std::string::npos);
  // The run directory and the generation's temporary directory, made
  // private before the first program ran.
  for (const auto& made : {f.init.runDir, f.init.generationDir + "/tmp"}) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a private directory would fail the next
    // check.
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
}

TEST(MySQLInitialize, FailuresStopEverythingAndSayWhichStep) {
  {
    MySQLInitFixture f("mariadb");
    f.mode("mariadb-install-db", "fail");
    EXPECT_EQ(
        message(initializeMySQLData(core::systemProcesses(), core::Context::background(), f.init, kMySQLPassword)),
        "MariaDB initialization failed; inspect its service log");
    EXPECT_FALSE(core::pathExists(f.rec + ".server-term"));
    // The file is compared as a whole: after the failed installer neither a server nor a client
    // may have run.
    EXPECT_EQ(readFile(f.rec + ".ran"),
              "mariadb-install-db --no-defaults --basedir=" + f.init.packageDir + " --datadir=" + f.init.dataDir +
                  " --auth-root-authentication-method=normal --skip-test-db --tmpdir=" + f.init.generationDir +
                  "/tmp\n");
  }
  {
    // A server that exits at once ends the wait at once, with no limit involved.
    MySQLInitFixture f("mariadb");
    // The server exits with 3 straight away, and the client answers "0", which is never taken for
    // ready. The limit keeps its default of ten minutes, so only the check for an exited server
    // can end the loop quickly.
    f.mode("mariadbd", "fail");
    f.mode("client", "never-ready-client");
    EXPECT_EQ(
        message(initializeMySQLData(core::systemProcesses(), core::Context::background(), f.init, kMySQLPassword)),
        "MariaDB secure initialization exited before becoming ready");
    EXPECT_FALSE(core::pathExists(f.init.generationDir + "/.mariadb-initialize.sql"));
    // What the server printed must be in the log, redacted, on a failed start too, as that is
    // where a user would look for the cause.
    EXPECT_NE(f.log().find("mariadbd started with [redacted]"), std::string::npos);
  }
  // A server that never answers: the limit ends the loop with its error,
  // and the server is stopped. On a busy machine the limit can end before
  // the server has set its trap; such a try shows nothing and is made again
  // with twice the limit.
  for (auto limit = 600ms;; limit *= 2) {
    // Each try gets new directories, so no marker or log of a shorter try is seen by the next.
    MySQLInitFixture f("mysql");
    f.mode("client", "never-ready-client");
    f.init.limit = limit;
    auto failed =
        message(initializeMySQLData(core::systemProcesses(), core::Context::background(), f.init, kMySQLPassword));
    // The limits double from 600 ms: 1.2, 2.4, 4.8 and 9.6 seconds may still be repeated, while
    // 19.2 seconds is judged as it is. A limit that ends during the first program also lands here,
    // since no server has written the marker.
    if (!core::pathExists(f.rec + ".serving") && limit < 10s) continue;
    // The readiness loop returns the context's own error, unlike the first program, whose early
    // end is reported as a failed initialisation.
    EXPECT_EQ(failed, "context deadline exceeded");
    EXPECT_EQ(readFile(f.rec + ".server-term"), "term\n");
    EXPECT_FALSE(core::pathExists(f.init.generationDir + "/.mysql-initialize.sql"));
    break;
  }
}

TEST(MySQLInitialize, InstallerEnvironmentHasNoLibraryPath) {
  MySQLInitFixture f("mariadb");
  // The package environment carries a library path for the server and the client; the installer
  // must not inherit it.
  f.init.env.push_back("LD_LIBRARY_PATH=" + f.init.packageDir + "/lib");
  // Replaces the common fake with one that stores its environment next to itself, as it is told no
  // other place to write to.
  writeFile(f.init.packageDir + "/bin/mariadb-install-db", "#!/bin/sh\nenv > \"$0.env\"\n", 0700);
  ASSERT_EQ(message(initializeMySQLData(core::systemProcesses(), core::Context::background(), f.init, kMySQLPassword)),
            "");
  std::vector<std::string> seen;
  for (const auto& line : core::split(readFile(f.init.packageDir + "/bin/mariadb-install-db.env"), '\n')) {
    // What the shell adds by itself.
    if (line.empty() || core::hasPrefix(line, "PWD=") || core::hasPrefix(line, "OLDPWD=") ||
        core::hasPrefix(line, "SHLVL=") || core::hasPrefix(line, "_="))
      continue;
    seen.push_back(line);
  }
  // The order in which env prints is not fixed, so both sides are compared sorted.
  std::sort(seen.begin(), seen.end());
  // Exactly these four: besides the library path, REC from the package environment must be missing
  // as well.
  EXPECT_EQ(seen, (std::vector<std::string>{"HOME=/nonexistent", "LANG=C", "LC_ALL=C",
                                            "PATH=" + f.init.packageDir + "/bin:/usr/bin:/bin"}));
}

TEST(MySQLInitialize, AnInstallerIgnoringTermIsKilledAfterItsGrace) {
  MySQLInitFixture f("mariadb");
  f.mode("mariadb-install-db", "ignore-term");
  // Short, to keep the test quick; the installer ignores SIGTERM, so the whole grace is waited
  // out.
  f.init.grace = 300ms;
  auto ctx = core::Context::withCancel(core::Context::background());
  // Cancels only after the installer has written REC.ignoring, which happens after it has switched
  // SIGTERM off. Cancelled sooner, it could die of the SIGTERM and the kill would go untested.
  std::thread canceller([&] {
    while (!core::pathExists(f.rec + ".ignoring")) std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  auto done = initializeMySQLData(core::systemProcesses(), ctx.context, f.init, kMySQLPassword);
  // Joined before any check, because the thread uses f and ctx by reference and a joinable thread
  // must not be destroyed.
  canceller.join();
  EXPECT_EQ(message(done), "MariaDB initialization failed; inspect its service log");
  auto pid = std::stoi(readFile(f.rec + ".ignoring"));
  // Signal 0 only asks whether the process exists. An ended child that nobody has waited for would
  // still count, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  // Only a bootstrap server writes this file, and none may start after the installer was ended.
  EXPECT_FALSE(core::pathExists(f.rec + ".server-term"));
  EXPECT_NE(f.log().find("mariadb-install-db started with [redacted]"), std::string::npos);
}

// A bootstrap server that ignores SIGTERM, as MariaDB does once it has
// swallowed one early in its start-up, is ended on every way out and the
// way out's error comes back: killed at once when its receipt cannot be
// saved, killed once the grace has passed after SIGTERM when the
// initialisation is cancelled.
TEST(MySQLInitialize, AServerIgnoringTermIsEndedOnEveryWayOut) {
  struct Case {
    const char* name;
    bool receiptFails;  // else the initialisation is cancelled
    const char* error;
  } cases[] = {{"receipt not saved", true, "cannot save database ownership receipt: disk full"},
               {"cancelled", false, "context canceled"}};
  for (const auto& c : cases) {
    MySQLInitFixture f("mariadb");
    f.mode("mariadbd", "ignore-term");
    f.mode("client", "never-ready-client");
    f.init.grace = 300ms;
    // Past its trap, so that only a kill ends it.
    auto pastTrap = [&] { return testing::waitUntil([&] { return core::pathExists(f.rec + ".ignoring"); }); };
    auto ctx = core::Context::withCancel(core::Context::background());
    std::thread canceller;
    if (c.receiptFails) {
      // Runs inside the initialisation with the server already started. It waits for the trap
      // before it fails, so the server is certain to ignore SIGTERM when the error ends the call.
      f.init.started = [&](pid_t) -> Status {
        EXPECT_TRUE(pastTrap()) << c.name;
        return core::fail("cannot save database ownership receipt: disk full");
      };
    } else {
      // The other way out is triggered from outside, while the initialisation is in its readiness
      // loop and the client keeps answering "0".
      canceller = std::thread([&] {
        EXPECT_TRUE(pastTrap()) << c.name;
        ctx.cancel();
      });
    }
    // Runs on a thread of its own so that the test can put a time limit on it; a direct call would
    // hang the test if the server were never ended.
    auto done = std::async(std::launch::async, [&] {
      return message(initializeMySQLData(core::systemProcesses(), ctx.context, f.init, kMySQLPassword));
    });
    const bool returned = done.wait_for(testing::allowFor(10s)) == std::future_status::ready;
    // 0 stands for a server that never reached its trap. It must not be passed to kill, where 0
    // means the caller's whole process group.
    const pid_t pid = core::pathExists(f.rec + ".ignoring") ? std::stoi(readFile(f.rec + ".ignoring")) : 0;
    // A server left running would hold the initialisation forever.
    if (!returned && pid > 0) ::kill(pid, SIGKILL);
    // Only the cancelled case starts this thread, so it is joinable in that case alone.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(returned) << c.name << ": the server outlived the initialisation";
    // get() waits for the initialisation to finish; the kill above makes sure that it can, even
    // after the time limit was missed.
    EXPECT_EQ(done.get(), c.error) << c.name;
    // Stops the test here when there is no pid, because the next line would otherwise ask about
    // the test's own process group.
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_NE(::kill(pid, 0), 0) << c.name;
    // The script holds the password in plain text, so it has to be gone on these ways out too.
    EXPECT_FALSE(core::pathExists(f.init.generationDir + "/.mariadb-initialize.sql")) << c.name;
  }
}

}  // namespace
}  // namespace vqx::control
