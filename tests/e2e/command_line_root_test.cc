// The command line run by root: setup is refused before the data root is
// looked at, and a state file of another account is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(AsRoot, SetupIsRefusedBeforeTheDataRootIsExamined) {
  ASSERT_EQ(::geteuid(), 0u);
  TempDir dir;
  auto root = dir.sub("root");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup"}, {"--json", "setup", "--yes", "--mode", "production"}}) {
    auto r = runVqx(args, {"HOME=" + dir.path(), "VQX_HOME=" + root});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "vqx: run vqx setup as the normal Linux account that will own VQX; do not run setup with sudo\n");
    EXPECT_FALSE(exists(root));
  }
  // Even a relative VQX_HOME is not looked at first.
  auto r = runVqx({"setup"}, {"HOME=" + dir.path(), "VQX_HOME=relative"});
  EXPECT_EQ(r.err, "vqx: run vqx setup as the normal Linux account that will own VQX; do not run setup with sudo\n");
}

TEST(AsRoot, AStateFileOfAnotherAccountIsRefused) {
  ASSERT_EQ(::geteuid(), 0u);
  TempDir dir;
  auto root = dir.sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  auto state = root + "/workspace.json";
  writeFile(state, "{}");
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  auto r = runVqx({"runtimes"}, {"HOME=" + dir.path(), "VQX_HOME=" + root});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vqx: state file is not private to this user\n");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(readFile(state), "{}");
}

}  // namespace
}  // namespace vqx::testing
