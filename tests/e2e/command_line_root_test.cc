// The command line run by root: setup is refused before the data root is
// looked at, and a state file of another account is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/ports.h"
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

// A valid dashboard invocation is refused before anything listens; an
// invalid one is refused by the grammar first, with its own text.
TEST(AsRoot, TheDashboardIsRefusedBeforeItListens) {
  ASSERT_EQ(::geteuid(), 0u);
  TempDir dir;
  auto port = freePort();
  std::vector<std::string> env = {"HOME=" + dir.path(), "VQX_HOME=" + dir.sub("root")};
  auto r = runVqx({"dashboard", "--port", std::to_string(port)}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vqx: run the dashboard as the unprivileged Linux account that owns VQX\n");
  EXPECT_TRUE(r.out.empty());
  auto invalid = runVqx({"dashboard", "--port", "80"}, env);
  EXPECT_EQ(invalid.err, "vqx: dashboard port must be between 1024 and 65535\n");
}

}  // namespace
}  // namespace vqx::testing
