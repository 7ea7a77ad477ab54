#include "internal/core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/core/text.h"

namespace vqx::core {
namespace {

class FilesTest : public ::testing::Test {
 protected:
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
  ASSERT_TRUE(writeAll(openFile(file, O_WRONLY | O_CREAT, 0600)->get(), "hello").has_value());
  EXPECT_EQ(*readFileNoFollow(file, 100), "hello");
  auto r = readFileNoFollow(file, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, file + " is too large");

  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  auto l = readFileNoFollow(dir_ + "/link", 100);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(ELOOP)) << l.error().message;

  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  auto f = readFileNoFollow(dir_ + "/fifo", 100);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, dir_ + "/fifo is not a regular file");
}

TEST_F(FilesTest, DescriptorsAreCloseOnExec) {
  auto fd = openFile(dir_ + "/g", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FilesTest, ListDirectoryIsSortedWithoutDotEntries) {
  for (const char* name : {"b", "a", "C", ".hidden"})
    ASSERT_TRUE(openFile(dir_ + "/" + name, O_WRONLY | O_CREAT, 0600));
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  auto names = listDirectory(dir_);
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "C", "a", "b", "sub"}));

  auto missing = listDirectory(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ENOENT)) << missing.error().message;
  auto notDir = listDirectory(dir_ + "/a");
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().is(ENOTDIR)) << notDir.error().message;
}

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
  EXPECT_EQ(blocked.error().message.rfind("mkdir " + dir_ + "/f/g", 0), 0u) << blocked.error().message;
}

TEST_F(FilesTest, AccountLookupReadsPasswdFile) {
  auto passwd = dir_ + "/passwd";
  auto fd = openFile(passwd, O_WRONLY | O_CREAT, 0600);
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
