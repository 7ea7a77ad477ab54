/*
 * Checks the rotating log mostly against real files in a temporary directory, comparing the log
 * and its backup on disk after opening, writing and rotating. numbered builds content whose
 * position can be recognised and tail gives the part expected to survive. One test hands the log a
 * pipe instead of a file to stall a write, and the last covers BoundedOutput, which stops keeping
 * bytes at its limit but still reports them as written.
 */
#include "internal/control/service_log.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "internal/control/bounded_output.h"
#include "internal/core/files.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using testing::TempDir;

constexpr std::size_t kMiB = 1 << 20;

// Bytes whose every 8-byte block names its own offset, so a tail taken from
// the wrong place cannot compare equal.
std::string numbered(std::size_t size, char tag) {
  std::string s;
  s.reserve(size + 16);
  for (std::size_t i = 0; s.size() < size; i += 8) {
    // Eight characters plus the NUL that snprintf adds. With tag 'o', offset 80 is block 10 and
    // reads "o000000a"; the modulo keeps the number within seven hex digits.
    char block[9];
    std::snprintf(block, sizeof block, "%c%07zx", tag, i / 8 % 0xfffffff);
    s.append(block, 8);
  }
  // The loop overshoots to a multiple of 8, so kServiceLogLimit + 1 loses its last seven
  // characters here.
  s.resize(size);
  return s;
}

// n must not exceed s.size(): the unsigned subtraction would wrap and substr would throw.
std::string tail(const std::string& s, std::size_t n) { return s.substr(s.size() - n); }

TEST(ServiceLog, OpenCutsALargeLogToItsNewestBytesBeforeAnyOutput) {
  TempDir dir;
  auto path = dir.sub("service.log");
  auto old = numbered(20 * kMiB, 'o');
  testing::writeFile(path, old);
  auto log = openLog(path);
  ASSERT_TRUE(log.has_value()) << log.error().message;
  EXPECT_EQ(testing::readFile(path), tail(old, kServiceLogLimit));
  // The cut file is full: the next byte rotates it whole into the backup.
  ASSERT_EQ(*(*log)->write("n"), 1u);
  EXPECT_EQ(testing::readFile(path + ".1"), tail(old, kServiceLogLimit));
  EXPECT_EQ(testing::readFile(path), "n");
  EXPECT_FALSE((*log)->failed());
}

TEST(ServiceLog, WritesKeepTheNewestLimitAndRotateOnlyWhenTheyWouldNotFit) {
  const auto big = numbered(9 * kMiB, 'b');
  const auto exact = numbered(kServiceLogLimit, 'e');
  // The last two cases sit on either side of the limit of 8,388,608 bytes: "ab" plus 8,388,606
  // fills it exactly and stays in one file, while "ab" plus 8,388,607 is one too many, so "ab"
  // moves to the backup.
  struct Case {
    const char* name;
    std::string before;  // written first
    std::string bytes;
    std::string wantLog, wantBackup;  // wantBackup "-": no backup
  } cases[] = {
      {"9 MiB into an empty log", "", big, tail(big, kServiceLogLimit), "-"},
      {"9 MiB after other output", "first\n", big, tail(big, kServiceLogLimit), "first\n"},
      {"exactly the limit into an empty log", "", exact, exact, "-"},
      {"exactly filling the rest", "ab", exact.substr(2), "ab" + exact.substr(2), "-"},
      {"one byte over", "ab", exact.substr(1), exact.substr(1), "ab"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.sub("service.log");
    auto log = openLog(path);
    ASSERT_TRUE(log.has_value()) << log.error().message;
    if (!c.before.empty()) {
      ASSERT_EQ(*(*log)->write(c.before), c.before.size());
    }
    auto n = (*log)->write(c.bytes);
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(*n, c.bytes.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the case name and not two strings of 8
    // MiB.
    EXPECT_TRUE(testing::readFile(path) == c.wantLog) << c.name;
    if (c.wantBackup == "-") {
      EXPECT_FALSE(core::pathExists(path + ".1")) << c.name;
    } else {
      EXPECT_EQ(testing::readFile(path + ".1"), c.wantBackup) << c.name;
    }
    EXPECT_FALSE((*log)->failed()) << c.name;
    // In the cases that rotated, path now names the file rotate created, so both ways of creating
    // the log are checked for group and other permission bits.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << c.name;
  }
}

TEST(ServiceLog, ABackupThatIsNotPrivateLatchesTheFailureAndDropsLaterOutput) {
  const auto full = numbered(kServiceLogLimit, 'f');
  struct Case {
    const char* name;
    void (*plant)(const std::string& backup, const std::string& dir);
  } cases[] = {
      {"symbolic link",
       [](const std::string& backup, const std::string& dir) {
         testing::writeFile(dir + "/elsewhere", "private\n");
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), backup.c_str()), 0);
       }},
      {"mode 0644", [](const std::string& backup, const std::string&) { testing::writeFile(backup, "old\n", 0644); }},
      {"FIFO", [](const std::string& backup, const std::string&) { ASSERT_EQ(::mkfifo(backup.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.sub("service.log");
    auto backup = path + ".1";
    c.plant(backup, dir.path());
    struct stat before;
    // lstat looks at the link itself, so the inode compared at the end is that of the planted
    // entry and not of its target.
    ASSERT_EQ(::lstat(backup.c_str(), &before), 0);
    auto log = openLog(path);
    ASSERT_TRUE(log.has_value()) << log.error().message;
    // Exactly the limit fits without a rotation, so the planted backup has not been looked at yet
    // and no failure is latched.
    ASSERT_EQ(*(*log)->write(full), full.size());
    EXPECT_FALSE((*log)->failed()) << c.name;
    // The first rotation fails; the writer is still told everything was taken.
    auto n = (*log)->write("after the limit\n");
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(*n, 16u);
    EXPECT_TRUE((*log)->failed()) << c.name;
    EXPECT_EQ(*(*log)->write("x"), 1u) << c.name;
    // Holds because rotate checks the backup before it closes or renames the current log.
    EXPECT_TRUE(testing::readFile(path) == full) << c.name << ": the current log stays whole and nothing is added";
    struct stat after;
    ASSERT_EQ(::lstat(backup.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the backup was not replaced";
    EXPECT_TRUE((*log)->close().has_value());
    EXPECT_TRUE((*log)->close().has_value()) << "closing twice is harmless";
  }
}

TEST(ServiceLog, ANewOpenStartsWithoutTheLatchedFailure) {
  TempDir dir;
  auto path = dir.sub("service.log");
  testing::writeFile(path + ".1", "old\n", 0644);
  {
    // The first write is cut to 8 MiB and fills the empty file; the second then needs a rotation,
    // which the 0644 backup refuses.
    auto log = openLog(path);
    ASSERT_TRUE(log.has_value());
    (void)(*log)->write(numbered(kServiceLogLimit + 1, 'a'));
    (void)(*log)->write("b");
    ASSERT_TRUE((*log)->failed());
  }
  // The log on disk is still full, so "c" forces another rotation. With mode 0600 the old backup
  // is accepted and replaced, which leaves "c" alone in the new file.
  ASSERT_EQ(::chmod((path + ".1").c_str(), 0600), 0);
  auto log = openLog(path);
  ASSERT_TRUE(log.has_value());
  EXPECT_FALSE((*log)->failed());
  (void)(*log)->write("c");
  EXPECT_FALSE((*log)->failed());
  EXPECT_EQ(testing::readFile(path), "c");
}

// A write the kernel holds up (here: a pipe nobody reads) must not hold up
// the failure flag that every status answer reads.
TEST(ServiceLog, TheFailureFlagIsReadWhileAWriteIsStalled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::UniqueFd reader(fds[0]);
  // The name is not opened here: 1 MiB stays below the limit, so no rotation takes place.
  RotatingLog log("stalled.log", core::UniqueFd(fds[1]), 0);
  const std::string chunk(1 << 20, 'x');  // far beyond what a pipe buffers
  std::thread writer([&] { (void)log.write(chunk); });
  // Wait until the writer is inside write(2): the pipe is full.
  for (int i = 0; i < 5000; ++i) {
    // FIONREAD gives the number of bytes waiting unread in the pipe.
    int queued = 0;
    ASSERT_EQ(::ioctl(reader.get(), FIONREAD, &queued), 0);
    if (queued >= 65536) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asked on a thread of its own, so a failed() that blocks shows up as a timeout and the test can
  // still drain the pipe.
  auto flag = std::async(std::launch::async, [&] { return log.failed(); });
  const bool answered = flag.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Drain the pipe so the writer can finish either way.
  std::string sink(1 << 16, '\0');
  std::size_t drained = 0;
  // The log keeps the write end open, so no end of file arrives; the byte count must end the loop,
  // as one more read would block.
  while (drained < chunk.size()) {
    auto n = ::read(reader.get(), sink.data(), sink.size());
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  writer.join();
  // Checked only after the join: ASSERT returns from the test, and destroying a joinable
  // std::thread terminates the process.
  ASSERT_TRUE(answered) << "failed() waited for the stalled write";
  EXPECT_FALSE(flag.get());
  EXPECT_EQ(drained, chunk.size());
}

TEST(BoundedOutput, KeepsTheFirstBytesAndReportsEverythingWritten) {
  BoundedOutput out(8192);
  std::string first(6000, 'a'), second(4000, 'b');
  EXPECT_EQ(*out.write(first), 6000u);
  EXPECT_FALSE(out.overflow());
  EXPECT_EQ(*out.write(second), 4000u);
  EXPECT_TRUE(out.overflow());
  // After 6000 bytes, 8192 - 6000 = 2192 are left for the second write.
  EXPECT_EQ(out.bytes(), first + second.substr(0, 2192));
}

}  // namespace
}  // namespace vqx::control
