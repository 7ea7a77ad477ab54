/*
 * Tests the search for processes that use a data directory, in two ways. Real helper processes,
 * started in or with the paths under test, are looked up in the system's own process list. A
 * directory tree that imitates that list covers what is hard to stage with real processes:
 * unreadable arguments, removed executables and reserved pids. Each helper is waited for until its
 * arguments are visible, since the search would otherwise miss it.
 */
#include "internal/control/data_in_use.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/core/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

using testing::TempDir;

// A helper process of this account, ended and reaped on destruction.
// Ready once its command line is its own: spawn returns when the child's
// exec has replaced its memory, a moment before the kernel fills in the new
// program's arguments, and a busy machine can hold the child right there.
struct Helper {
  // Stays 0 when the start failed; the destructor then signals nothing, as kill with pid 0 would
  // hit the test's own process group.
  pid_t pid = 0;
  explicit Helper(const core::SpawnOptions& options) {
    auto started = core::spawn(options);
    EXPECT_TRUE(started.has_value()) << started.error().message;
    // A constructor cannot use the ASSERT macros, so it returns by hand and the tests check pid
    // themselves.
    if (!started) return;
    pid = *started;
    std::string expected;
    // Builds the kernel's form, in which a zero byte follows every argument, the last one
    // included.
    for (const auto& a : options.argv) expected += a + '\0';
    EXPECT_TRUE(testing::waitUntil([&] {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {}) == expected;
    })) << "the helper never showed its command line";
  }
  ~Helper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)core::waitChild(pid);
    }
  }
};

// A process in dir with the arguments: with arguments a shell that keeps
// them (the trailing ":" stops it from replacing itself with its sleep,
// which runs in the test's own directory); without, a plain sleep in dir.
core::SpawnOptions processWith(const std::vector<std::string>& args, const std::string& dir = "") {
  core::SpawnOptions options;
  options.argv = {"/bin/sleep", "30"};
  if (!args.empty()) {
    // The "sh" after the script becomes the shell's $0; the test's arguments follow as positional
    // parameters and so show up unchanged in its command line.
    options.argv = {"/bin/sh", "-c", "sleep 30; :", "sh"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
  }
  options.dir = dir;
  return options;
}

TEST(DataInUse, FindsAProcessOfTheAccountByWorkingDirectoryOrExactArgument) {
  struct Case {
    const char* name;
    // Only a leading D is replaced and the rest is kept: "D/x" becomes the data path followed by
    // "/x".
    std::vector<std::string> args;  // "D" and "C" stand for the paths
    bool inData;                     // working directory D
    bool found;
  } cases[] = {
      {"working directory", {}, true, true},
      {"argument D", {"D"}, false, true},
      {"argument C", {"C"}, false, true},
      {"--datadir=D", {"--datadir=D"}, false, true},
      {"argument that only begins with D", {"D-old", "D/x", "--datadir=D2"}, false, false},
      {"unrelated", {"--port=6379"}, false, false},
  };
  for (const auto& c : cases) {
    // Fresh paths for each case, so no process of another case can match.
    TempDir dir;
    const std::string data = dir.sub("data"), config = dir.sub("redis.conf");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    std::vector<std::string> args;
    for (auto a : c.args) {
      if (a.starts_with("D")) a = data + a.substr(1);
      if (a == "C") a = config;
      // Skips the 11 characters of "--datadir=D", so "--datadir=D2" becomes the option with the
      // data path and a trailing 2, which must not match.
      if (a.starts_with("--datadir=D")) a = "--datadir=" + data + a.substr(11);
      args.push_back(a);
    }
    Helper helper(processWith(args, c.inData ? data : ""));
    ASSERT_GT(helper.pid, 0);
    auto found = dataInUse(data, config);
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().message;
    // Comparing with the helper's pid also shows that no other process of the account was taken
    // for it.
    EXPECT_EQ(*found, c.found ? helper.pid : 0) << c.name;
  }
}

TEST(DataInUse, IgnoresItselfAndMatchesTheCleanedWorkingDirectory) {
  TempDir dir;
  const std::string data = dir.sub("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  Helper helper(processWith({}, data));
  // The plain sleep has no matching argument, so it is found by its working directory alone, and
  // only once "//./" has been cleaned away. The fallback -1 makes an error differ from both a pid
  // and 0.
  EXPECT_EQ(dataInUse(data + "//./", dir.sub("redis.conf")).value_or(-1), helper.pid);
  // The same process still runs in the directory; only the view's idea of itself has changed.
  ProcessView asHelper;
  asHelper.self = helper.pid;
  EXPECT_EQ(dataInUse(data, dir.sub("redis.conf"), asHelper).value_or(-1), 0) << "its own pid is skipped";
}

// A fake process tree: entries owned by this account with the given links.
class FakeProcTree {
 public:
  // An empty cwd or exe leaves that link out, and a null cmdline leaves the file out, which the
  // search sees as arguments it cannot read.
  void process(const std::string& pid, const std::string& cwd, const std::string& exe, const char* cmdline) {
    auto d = dir_.sub(pid);
    std::filesystem::create_directories(d);
    // The targets need not exist, because the search reads the links without following them.
    if (!cwd.empty()) std::filesystem::create_symlink(cwd, d + "/cwd");
    if (!exe.empty()) std::filesystem::create_symlink(exe, d + "/exe");
    // The terminating zero is written too, as in a real cmdline.
    if (cmdline) testing::writeFile(d + "/cmdline", std::string(cmdline, std::strlen(cmdline) + 1));
  }
  ProcessView view() const {
    ProcessView v;
    v.root = dir_.path();
    // Matches the "777" entry that a later test creates. The user keeps its default, which has to
    // be this account for the entries to be looked at.
    v.self = 777;
    return v;
  }

 private:
  TempDir dir_;
};

// No entry has a working directory link, so the result rests on cmdline and exe. For
// "/opt/postgres/bin/tool" the base name is "tool", which is no engine, so the unreadable process
// is skipped. An engine whose arguments can be read is no obstacle either.
TEST(DataInUse, AnUnreadableEngineCommandLineBlocksTheSearch) {
  const std::string data = "/home/a/services/x/data", config = "/home/a/services/x/redis.conf";
  const std::string refused = "cannot verify ownership of an existing database process";
  struct Case {
    const char* name;
    std::string exe;
    const char* cmdline;
    std::string want;  // "" : no process found
  } cases[] = {
      {"engine", "/opt/vqx/packages/p/bin/mysqld", nullptr, refused},
      {"deleted engine", "/opt/vqx/packages/p/bin/redis-server (deleted)", nullptr, refused},
      {"other program", "/usr/bin/bash", nullptr, ""},
      {"engine name inside a directory", "/opt/postgres/bin/tool", nullptr, ""},
      {"readable engine", "/opt/vqx/packages/p/bin/mysqld", "mysqld\0--port=3306", ""},
      {"no links at all", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    FakeProcTree proc;
    proc.process("4242", "", c.exe, c.cmdline);
    auto found = dataInUse(data, config, proc.view());
    if (c.want.empty()) {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().message;
      EXPECT_EQ(*found, 0) << c.name;
    } else {
      ASSERT_FALSE(found.has_value()) << c.name;
      EXPECT_EQ(found.error().message, c.want) << c.name;
    }
  }
  // The ten engines without a row in the table above; mysqld and redis-server are covered there.
  for (const char* name : {"minio", "mongod", "rustfs", "mailpit", "mariadbd", "postgres", "memcached", "meilisearch",
                           "valkey-server", "typesense-server"}) {
    EXPECT_TRUE(isEngineProgram(name)) << name;
  }
  EXPECT_FALSE(isEngineProgram("mysql"));
}

TEST(DataInUse, SkipsPidOneItselfAndNamesThatAreNotPids) {
  const std::string data = "/home/a/services/x/data";
  FakeProcTree proc;
  // Each entry has the data directory as its working directory, so any of them would be returned
  // if its name were not skipped.
  for (const char* pid : {"1", "777", "self", "0042x"}) proc.process(pid, data, "", "sleep");
  auto found = dataInUse(data, "/c", proc.view());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, 0);
  // An ordinary pid with the same links is found, which shows that the earlier 0 came from the
  // names alone.
  proc.process("4243", data, "", "sleep");
  EXPECT_EQ(dataInUse(data, "/c", proc.view()).value_or(-1), 4243);
}

TEST(DataInUse, AnUnreadableProcessListIsRefused) {
  ProcessView view;
  view.root = "/nonexistent/proc";
  EXPECT_EQ(dataInUse("/d", "/c", view).error().message, "cannot inspect database process ownership");
}

}  // namespace
}  // namespace vqx::control
