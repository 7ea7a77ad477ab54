/*
 * Exercises the log on real files in a temporary directory per scenario. The tests open a log,
 * write through it, close it and then compare the bytes left in the current file and the backup.
 * Others prepare a bad file, a held lock or a moved log first and check both the error and that
 * existing content was left alone. Since writes never report failure, rotation errors are observed
 * through close.
 */
#include "internal/workspace/daemon_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace vqx::workspace {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

const char kNotPrivate[] = "daemon log must be a private regular file owned by this account";

// A recognisable byte sequence: "0123456789abcdef..." repeated.
std::string pattern(std::size_t n, std::size_t offset = 0) {
  // The sequence repeats after 36 bytes, so slices whose starts differ by other than a multiple of
  // 36 can be told apart.
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (std::size_t i = 0; i < n; i++) s += digits[(offset + i) % 36];
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(DaemonLog, LimitBounds) {
  TempDir dir;
  // 67108865 is one byte above the 64 MiB maximum.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{67108865}}) {
    auto log = openDaemonLog(dir.path(), bad);
    ASSERT_FALSE(log.has_value()) << bad;
    EXPECT_EQ(log.error().message, "invalid daemon log limit");
  }
  // The limit is checked before any file is opened, so a refused limit does not even create the
  // lock file.
  EXPECT_FALSE(exists(dir.sub("daemon.log.lock")));
  // Both accepted limits use the same directory, so the second open also depends on the first log
  // having released its lock.
  for (std::int64_t good : {std::int64_t{1}, std::int64_t{67108864}}) {
    auto log = openDaemonLog(dir.path(), good);
    ASSERT_TRUE(log.has_value()) << log.error().message;
    EXPECT_TRUE((*log)->close().has_value());
  }
  struct stat st;
  for (const char* name : {"daemon.log", "daemon.log.lock"}) {
    ASSERT_EQ(::lstat(dir.sub(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

TEST(DaemonLog, SecondOpenIsRefusedAndChangesNothing) {
  TempDir dir;
  auto first = openDaemonLog(dir.path(), 1024);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  (*first)->write("running\n");
  // Written after the first open, which would have trimmed it to 1024 bytes. At 2000 bytes it is
  // over the limit, so a second open that trimmed before taking the lock would show.
  writeFile(dir.sub("daemon.log.1"), pattern(2000));
  auto second = openDaemonLog(dir.path(), 1024);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "another VQX daemon owns this workspace's log");
  EXPECT_EQ(readFile(dir.sub("daemon.log")), "running\n");
  EXPECT_EQ(readFile(dir.sub("daemon.log.1")).size(), 2000u);  // not trimmed by the refused open
  ASSERT_TRUE((*first)->close().has_value());
  auto third = openDaemonLog(dir.path(), 1024);
  EXPECT_TRUE(third.has_value());
}

TEST(DaemonLog, BusyWhileADaemonHoldsTheLog) {
  TempDir dir;
  EXPECT_FALSE(daemonLogBusy(dir.path()));  // no lock file yet
  auto log = openDaemonLog(dir.path(), 1024);
  ASSERT_TRUE(log.has_value()) << log.error().message;
  EXPECT_TRUE(daemonLogBusy(dir.path()));
  ASSERT_TRUE((*log)->close().has_value());
  EXPECT_FALSE(daemonLogBusy(dir.path()));
  // Asking must not take the lock from the next daemon.
  EXPECT_TRUE(openDaemonLog(dir.path(), 1024).has_value());
}

// Each row plants one unsuitable file, and the open must refuse it without repairing its mode or
// changing its content.
TEST(DaemonLog, RefusesFilesThatAreNotPrivate) {
  enum Fault { Mode0644, Mode0400, HardLink, Directory };
  struct Case {
    std::string file;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"daemon.log", Mode0644},       {"daemon.log", Mode0400},     {"daemon.log", HardLink},
      {"daemon.log.1", Mode0644},     {"daemon.log.1", HardLink},   {"daemon.log.lock", Mode0644},
      {"daemon.log.lock", HardLink},  {"daemon.log", Directory},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.sub(c.file);
    switch (c.fault) {
      case Mode0644: writeFile(path, "old\n", 0644); break;
      case Mode0400: writeFile(path, "old\n", 0400); break;
      case HardLink:
        writeFile(path, "old\n", 0600);
        // A second name raises the link count to two while the mode stays 0600, so the link rule
        // alone causes the refusal.
        ASSERT_EQ(::link(path.c_str(), dir.sub("other").c_str()), 0);
        break;
      case Directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
    }
    auto log = openDaemonLog(dir.path(), 1024);
    ASSERT_FALSE(log.has_value()) << c.file << " " << c.fault;
    // The directory row checks only the refusal, since there is no file content to compare.
    if (c.fault != Directory) {
      // A read-only file already fails to open for writing.
      if (c.fault == Mode0400) {
        // This row needs an unprivileged user: root may open a 0400 file for writing and would not
        // get EACCES.
        EXPECT_EQ(log.error().code, EACCES) << log.error().message;
      } else {
        EXPECT_EQ(log.error().message, kNotPrivate) << c.file << " " << c.fault;
      }
      EXPECT_EQ(readFile(path), "old\n");
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.fault == Mode0400 ? 0400u : c.fault == Mode0644 ? 0644u : 0600u);
    }
  }
}

TEST(DaemonLog, SymbolicLinkFailsAtOpen) {
  TempDir dir;
  writeFile(dir.sub("target"), "secret\n");
  ASSERT_EQ(::symlink(dir.sub("target").c_str(), dir.sub("daemon.log").c_str()), 0);
  auto log = openDaemonLog(dir.path(), 1024);
  ASSERT_FALSE(log.has_value());
  // The link itself makes the open fail, so the target is never reached and its content stays as
  // it was.
  EXPECT_EQ(log.error().code, ELOOP) << log.error().message;
  EXPECT_EQ(readFile(dir.sub("target")), "secret\n");
}

TEST(DaemonLog, TrimsBothGenerationsAtOpen) {
  TempDir dir;
  const std::size_t MiB = 1 << 20;
  // The offset 7 makes the two files differ, so swapped generations would be noticed.
  std::string current = pattern(3 * MiB), backup = pattern(5 * MiB, 7);
  writeFile(dir.sub("daemon.log"), current);
  writeFile(dir.sub("daemon.log.1"), backup);
  auto log = openDaemonLog(dir.path(), kDaemonLogLimit);
  ASSERT_TRUE(log.has_value()) << log.error().message;
  // Trimming keeps the tail: with a 2 MiB limit the 3 MiB log loses its first 1 MiB, and the 5 MiB
  // backup its first 3 MiB.
  EXPECT_EQ(readFile(dir.sub("daemon.log")), current.substr(MiB));
  EXPECT_EQ(readFile(dir.sub("daemon.log.1")), backup.substr(3 * MiB));
  // The trimmed log is full: the next byte rotates it.
  EXPECT_EQ((*log)->write("!"), 1u);
  ASSERT_TRUE((*log)->close().has_value());
  EXPECT_EQ(readFile(dir.sub("daemon.log")), "!");
  // The full log has become the backup, replacing the older one that was trimmed at open.
  EXPECT_EQ(readFile(dir.sub("daemon.log.1")), current.substr(MiB));
}

// Every row must satisfy the same rule: the log ends with the newest bytes, and the backup holds
// the full generation just before them.
TEST(DaemonLog, RotationTable) {
  struct Case {
    std::string name;
    std::int64_t limit;
    std::string before;                // daemon.log at open
    std::vector<std::string> writes;
    std::string wantLog, wantBackup;   // wantBackup "-" means no backup file
  };
  // Rows cut consecutive slices from this text, so the expected files are slices too. In "appends
  // to an existing log" 6 bytes are present, 4 of the new 6 fill the log to 10, and the last 2
  // start a fresh one, giving s.substr(10, 2) after s.substr(0, 10).
  const std::string s = pattern(60);
  const std::vector<Case> cases = {
      {"one write within the limit", 10, "", {s.substr(0, 7)}, s.substr(0, 7), "-"},
      {"exactly the limit does not rotate yet", 10, "", {s.substr(0, 10)}, s.substr(0, 10), "-"},
      {"25 bytes at once", 10, "", {s.substr(0, 25)}, s.substr(20, 5), s.substr(10, 10)},
      {"small writes across the limit", 10, "", {s.substr(0, 4), s.substr(4, 4), s.substr(8, 4)},
       s.substr(10, 2), s.substr(0, 10)},
      {"appends to an existing log", 10, s.substr(0, 6), {s.substr(6, 6)}, s.substr(10, 2), s.substr(0, 10)},
      {"five times the limit keeps two generations", 10, "", {s.substr(0, 50)}, s.substr(40, 10),
       s.substr(30, 10)},
      {"limit of one byte", 1, "", {"abc"}, "c", "b"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // With no earlier content the file is left out, so these rows also cover creating the log.
    if (!c.before.empty()) writeFile(dir.sub("daemon.log"), c.before);
    auto log = openDaemonLog(dir.path(), c.limit);
    ASSERT_TRUE(log.has_value()) << c.name << ": " << log.error().message;
    for (const auto& w : c.writes) EXPECT_EQ((*log)->write(w), w.size()) << c.name;
    ASSERT_TRUE((*log)->close().has_value()) << c.name;
    EXPECT_EQ(readFile(dir.sub("daemon.log")), c.wantLog) << c.name;
    // A separate marker is needed because an empty expected string would not say whether the file
    // may exist.
    if (c.wantBackup == "-") {
      EXPECT_FALSE(exists(dir.sub("daemon.log.1"))) << c.name;
    } else {
      EXPECT_EQ(readFile(dir.sub("daemon.log.1")), c.wantBackup) << c.name;
    }
  }
}

TEST(DaemonLog, ReplacedLogLatchesTheFailure) {
  TempDir dir;
  auto log = openDaemonLog(dir.path(), 10);
  ASSERT_TRUE(log.has_value()) << log.error().message;
  EXPECT_EQ((*log)->write("abcd"), 4u);
  // The open descriptor follows the file to its new name, while the path daemon.log now leads
  // nowhere.
  ASSERT_EQ(::rename(dir.sub("daemon.log").c_str(), dir.sub("moved.log").c_str()), 0);
  // Writing continues into the moved file until it is full, then the
  // rotation notices the replacement and every later write is dropped.
  EXPECT_EQ((*log)->write("efghijklmn"), 10u);
  EXPECT_EQ((*log)->write("later"), 5u);
  // 4 bytes were present, so 6 of the next 10 fit; "klmn" and "later" are lost although both
  // writes returned their full length.
  EXPECT_EQ(readFile(dir.sub("moved.log")), "abcdefghij");
  // The identity check fails before the rename and before a new log is created, so neither name
  // appears.
  EXPECT_FALSE(exists(dir.sub("daemon.log")));
  EXPECT_FALSE(exists(dir.sub("daemon.log.1")));
  auto closed = (*log)->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "daemon log was replaced while it was open");
  // The lock is released even after a latched failure.
  EXPECT_TRUE(openDaemonLog(dir.path(), 10).has_value());
}

TEST(DaemonLog, RotationRefusesABackupThatIsNotPrivate) {
  TempDir dir;
  auto log = openDaemonLog(dir.path(), 4);
  ASSERT_TRUE(log.has_value()) << log.error().message;
  // Planted after the open, which would have refused it, so that the check made during rotation is
  // the one tested.
  writeFile(dir.sub("daemon.log.1"), "foreign", 0644);
  // "1234" fills the limit of 4; the rotation needed for "56" is refused, and those two bytes are
  // dropped.
  EXPECT_EQ((*log)->write("123456"), 6u);
  auto closed = (*log)->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, kNotPrivate);
  EXPECT_EQ(readFile(dir.sub("daemon.log.1")), "foreign");
  // The backup is checked before the current log is closed or renamed, so the log keeps its name
  // and its bytes.
  EXPECT_EQ(readFile(dir.sub("daemon.log")), "1234");
}

}  // namespace
}  // namespace vqx::workspace
