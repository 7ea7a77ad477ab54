// Checks against files of another account; only root can make them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace vqx::workspace {
namespace {

constexpr uid_t kOther = 65534;  // nobody

TEST(Ownership, RefusesFilesAndDirectoriesOfAnotherAccount) {
  // Giving a file to another account with chown takes root, so the test stops here with a clear
  // message instead of at the first chown.
  ASSERT_EQ(::geteuid(), 0u) << "this program must run as root";
  testing::TempDir dir;

  // A state file that is private in every other way.
  testing::writeFile(dir.sub("workspace.json"), "{}");
  // Root can open the file whoever owns it, so the refusal has to come from the owner check on the
  // open descriptor.
  ASSERT_EQ(::chown(dir.sub("workspace.json").c_str(), kOther, kOther), 0);
  auto state = load(dir.path());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "state file is not private to this user");

  auto other = dir.sub("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::chown(other.c_str(), kOther, kOther), 0);
  auto ok = ensure(other);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "VQX data directory must belong to the current user");

  auto root = dir.sub("root");
  // The directory itself stays with the current account and has mode 0700, so ensure inside
  // withLock passes and only the lock file can be refused.
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  testing::writeFile(root + "/workspace.lock", "");
  ASSERT_EQ(::chown((root + "/workspace.lock").c_str(), kOther, kOther), 0);
  bool ran = false;
  ok = withLock(root, [&] {
    ran = true;
    return Status{};
  });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "workspace lock is not a private regular file");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vqx::workspace
