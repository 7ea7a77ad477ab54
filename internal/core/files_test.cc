/*
 * Exercises the file helpers against a real directory, made fresh under HOME for each test and
 * removed afterwards. Reading gets the most attention: links, FIFOs, size limits and sources
 * without a known length such as pipes and /proc. The rest covers close-on-exec, sorted listings,
 * creation of nested directories and lookups in an account file. Where a failure is expected, the
 * errno or the message text is checked, since callers see both.
 */
#include "internal/core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/text.h"

namespace vqx::core {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the string holds the real name afterwards.
  // Without HOME the base does not exist and the test stops here instead of writing elsewhere.
  void SetUp() override {
    std::string base = std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent";
    std::string tmpl = base + "/vqx-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "mkdtemp under " << base;
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(FilesTest, ReadRefusesLinksAndNeverHangsOnFifo) {
  auto file = dir_ + "/f";
  // The temporary that owns the descriptor lives to the end of the full expression: it is open
  // during the write and closed before the file is read.
  ASSERT_TRUE(writeAll(openFile(file, O_WRONLY | O_CREAT, 0600)->get(), "hello").has_value());
  EXPECT_EQ(*readFileNoFollow(file, 100), "hello");
  auto r = readFileNoFollow(file, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, file + " is too large");

  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  auto l = readFileNoFollow(dir_ + "/link", 100);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(ELOOP)) << l.error().message;

  // Nobody writes to this FIFO, so a plain blocking open would wait forever. O_NONBLOCK lets the
  // open return, and the file type check then refuses it.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  auto f = readFileNoFollow(dir_ + "/fifo", 100);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, dir_ + "/fifo is not a regular file");
}

// Reads of regular files (sized from their length), of pipes and of the
// kernel's files (no length to go by) give the same bytes and the same
// limits: exactly the limit is read or accepted, one byte more is not.
TEST_F(FilesTest, ReadsHoldTheirLimitsWhateverTheLengthSays) {
  std::string big;
  // Counting numbers make a lost or repeated block visible. At 300000 bytes the text is far larger
  // than the 4096 bytes a read of unknown length starts with, so the buffer has to double several
  // times.
  for (int i = 0; big.size() < 300000; i++) big += std::to_string(i) + ',';
  struct Case {
    std::string content;
    std::size_t limit;
    off_t from;  // read from this offset of a regular file
  };
  // With "x" and limit 0, readUpTo returns nothing while readAll fails, because it asks for one
  // byte beyond the limit. The last case starts mid-file, so the file's length overstates what is
  // left and the result must shrink to the bytes actually read.
  const Case cases[] = {
      {"", 0, 0},       {"", 10, 0},          {"x", 1, 0},           {"x", 0, 0},
      {big, big.size(), 0}, {big, big.size() - 1, 0}, {big, big.size() + 1, 0}, {big, 70000, 0},
      {big, big.size(), 123457},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.content.size()) + " bytes, limit " + std::to_string(c.limit) + ", from " +
                 std::to_string(c.from));
    const std::string rest = c.content.substr(static_cast<std::size_t>(c.from));
    // One name serves all cases and the open below does not truncate, so the old file is unlinked
    // first; otherwise a shorter content could keep an earlier tail.
    const std::string file = dir_ + "/r";
    ::unlink(file.c_str());
    ASSERT_TRUE(writeAll(openFile(file, O_WRONLY | O_CREAT, 0600)->get(), c.content).has_value());
    // Opens the file anew on each call, so both reads begin at the same offset and neither sees
    // where the other stopped.
    auto open = [&] {
      auto fd = openFile(file, O_RDONLY);
      EXPECT_TRUE(fd.has_value());
      EXPECT_EQ(::lseek(fd->get(), c.from, SEEK_SET), c.from);
      return std::move(*fd);
    };
    auto upTo = readUpTo(open().get(), c.limit);
    ASSERT_TRUE(upTo.has_value());
    EXPECT_EQ(*upTo, rest.substr(0, c.limit));
    auto all = readAll(open().get(), c.limit, "too big");
    if (rest.size() <= c.limit) {
      ASSERT_TRUE(all.has_value());
      EXPECT_EQ(*all, rest);
    } else {
      ASSERT_FALSE(all.has_value());
      EXPECT_EQ(all.error().message, "too big");
    }
    // The same through a pipe, written from a thread of its own.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    // A pipe holds far less than the large content by default, so writing and reading on one
    // thread would block. The thread closes the write end itself; without that the reader would
    // never see the end.
    std::thread writer([&, w = fds[1]] {
      (void)writeAll(w, rest);
      ::close(w);
    });
    auto piped = readAll(readEnd.get(), c.limit, "too big");
    char drain[4096];
    // readAll stops one byte past its limit, at 70001 of some 300000 bytes in one case. The
    // remainder must be drained, or the writer would stay blocked and the join below would never
    // return.
    while (::read(readEnd.get(), drain, sizeof drain) > 0) {
    }
    writer.join();
    EXPECT_EQ(piped.has_value(), rest.size() <= c.limit);
    if (piped) {
      EXPECT_EQ(*piped, rest);
    }
  }
  // A kernel file says it has no length.
  auto fd = openFile("/proc/self/status", O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  auto status = readAll(fd->get(), 1 << 20);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  // Finding a later line shows that reading went on past the first one.
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

TEST_F(FilesTest, DescriptorsAreCloseOnExec) {
  auto fd = openFile(dir_ + "/g", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  // The flags above do not ask for close-on-exec, so the bit can only come from openFile.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FilesTest, ListDirectoryIsSortedWithoutDotEntries) {
  for (const char* name : {"b", "a", "C", ".hidden"})
    ASSERT_TRUE(openFile(dir_ + "/" + name, O_WRONLY | O_CREAT, 0600));
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  auto names = listDirectory(dir_);
  ASSERT_TRUE(names) << names.error().message;
  // Order is by byte value: the dot (0x2E) comes before "C" (0x43), which comes before "a" (0x61).
  // Files and directories are mixed.
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "C", "a", "b", "sub"}));

  auto missing = listDirectory(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ENOENT)) << missing.error().message;
  // The listing opens with O_DIRECTORY, so a regular file already fails at the open.
  auto notDir = listDirectory(dir_ + "/a");
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().is(ENOTDIR)) << notDir.error().message;
}

// The umask is fixed so that the expected modes do not depend on the environment: 0700 less 022 is
// still 0700. It belongs to the whole process and is put back once the modes are checked.
TEST_F(FilesTest, MakeDirectoriesCreatesTheMissingElementsOnly) {
  ::mode_t old = ::umask(022);
  auto nested = dir_ + "/a/b/c";
  ASSERT_TRUE(makeDirectories(nested).has_value());
  for (const auto& d : {dir_ + "/a", dir_ + "/a/b", nested}) {
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  // An existing directory is left as it is, whatever its mode.
  ASSERT_EQ(::chmod((dir_ + "/a").c_str(), 0755), 0);
  EXPECT_TRUE(makeDirectories(dir_ + "/a").has_value());
  // Only the last element is missing here, so the parent must keep its 0755.
  EXPECT_TRUE(makeDirectories(dir_ + "/a/d").has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ::umask(old);

  // A file in the way is the file system's error, named by the path.
  ASSERT_TRUE(openFile(dir_ + "/f", O_WRONLY | O_CREAT, 0600));
  auto blocked = makeDirectories(dir_ + "/f/g/h");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ENOTDIR)) << blocked.error().message;
  // A prefix match, so the test accepts the error whether it names g or the full path. ENOTDIR is
  // not ENOENT, so makeDirectories gives up at once instead of trying the parents.
  EXPECT_EQ(blocked.error().message.rfind("mkdir " + dir_ + "/f/g", 0), 0u) << blocked.error().message;
}

TEST_F(FilesTest, AccountLookupReadsPasswdFile) {
  auto passwd = dir_ + "/passwd";
  auto fd = openFile(passwd, O_WRONLY | O_CREAT, 0600);
  // The comment line and the line with fewer than seven fields must be skipped without ending the
  // search, as alice comes after both. Her empty fifth field still counts as a field, or her home
  // would be read from the wrong place.
  ASSERT_TRUE(writeAll(fd->get(), "root:x:0:0:root:/root:/bin/bash\n# comment\nbroken\nalice:x:1001:1001::/home/alice:/bin/sh\n"));
  auto a = lookupAccountByUid(1001, passwd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "alice");
  EXPECT_EQ(a->home, "/home/alice");
  EXPECT_FALSE(lookupAccountByUid(1002, passwd));
  EXPECT_EQ(lookupAccountByName("root", passwd)->uid, "0");
}

}  // namespace
}  // namespace vqx::core
