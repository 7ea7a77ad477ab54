// The daemon commands run by root are refused before anything is created,
// locked or sent.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

// Runs the built binary as root against a new VQX_HOME and checks that both ways of starting the
// daemon exit with 1, print their own message and leave the data root without entries. The count
// leaves out . and .., and is also 0 for a directory that cannot be opened, so a data root that
// was not created passes too.
std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") n++;
  }
  ::closedir(d);
  return n;
}

TEST(DaemonAsRoot, RunAndStartAreRefused) {
  ASSERT_EQ(::geteuid(), 0u);
  TempDir dir;
  auto root = dir.sub("data");
  std::vector<std::string> env = {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "VQX_HOME=" + root};
  auto run = runVqx({"daemon", "run"}, env);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "vqx: run VQX as an unprivileged service account, not root\n");
  EXPECT_EQ(entries(root), 0u) << "no log, lock or socket may be left by root";
  auto start = runVqx({"daemon", "start"}, env);
  EXPECT_EQ(start.code, 1);
  EXPECT_EQ(start.err, "vqx: run VQX as an unprivileged account\n");
  EXPECT_EQ(entries(root), 0u);
}

}  // namespace
}  // namespace vqx::testing
