#include "internal/core/durable_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/core/cores.h"
#include "tests/support/tempdir.h"

namespace vqx::core {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Restores the umask the test changed.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(DurableTree, EachDirectoryIsMadeOncePrivateWhateverTheUmask) {
  vqx::testing::TempDir dir;
  Umask restricted(0277);
  auto tree = DurableTree::open(dir.path());
  ASSERT_TRUE(tree) << tree.error().message;
  // Many files share parents; every directory is created exactly once.
  const std::vector<std::string> files = {"a/b/c/f1", "a/b/c/f2", "a/b/f3", "a/d/f4", "a/b/c/f5", "g"};
  for (const auto& f : files) {
    ASSERT_TRUE(tree->makeParents(f)) << f;
    int fd = ::open(dir.sub(f).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << f;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    tree->written(fd);
    ::close(fd);
  }
  EXPECT_EQ(tree->directoriesMade(), 4u);  // a, a/b, a/b/c, a/d
  for (const char* d : {"a", "a/b", "a/b/c", "a/d"}) {
    EXPECT_TRUE(S_ISDIR(modeOf(dir.sub(d)))) << d;
    EXPECT_EQ(modeOf(dir.sub(d)) & 07777, 0700u) << d;
  }
  // A named directory whose parents this tree knows costs one mkdir more.
  ASSERT_TRUE(tree->ensureDirectory("a/b/e"));
  EXPECT_EQ(tree->directoriesMade(), 5u);
  EXPECT_TRUE(tree->flush());
}

TEST(DurableTree, WhatIsInTheWay) {
  vqx::testing::TempDir dir;
  vqx::testing::writeFile(dir.sub("file"), "x");
  ASSERT_EQ(::mkdir(dir.sub("found").c_str(), 0700), 0);
  auto tree = DurableTree::open(dir.path());
  ASSERT_TRUE(tree);
  // A file where a parent belongs is refused; a directory already there is
  // taken as it is, and flushed with the tree.
  auto blocked = tree->makeParents("file/inner");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "mkdir " + dir.sub("file") + ": not a directory");
  EXPECT_TRUE(tree->makeParents("found/inner"));
  EXPECT_EQ(tree->directoriesMade(), 1u);
  // A directory named explicitly must be new.
  auto again = tree->makeDirectory("found");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(EEXIST));
  EXPECT_TRUE(tree->flush());
  // The top must be a directory, and is never followed through a link.
  ASSERT_EQ(::symlink(dir.sub("found").c_str(), dir.sub("link").c_str()), 0);
  EXPECT_FALSE(DurableTree::open(dir.sub("link")));
  EXPECT_FALSE(DurableTree::open(dir.sub("file")));
}

TEST(IdleCores, WithinTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  unsigned idle = idleCores();
  EXPECT_GE(idle, 1u);
  EXPECT_LE(idle, static_cast<unsigned>(CPU_COUNT(&set)));
  // Restricted to one processor, there is exactly one.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) {
      CPU_SET(i, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(idleCores(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
}  // namespace vqx::core
