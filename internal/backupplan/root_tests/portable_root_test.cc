// Run as root: a small tmpfs in a private mount namespace for the real
// free-space refusals, and trees holding files of another owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "internal/backupplan/portable.h"
#include "internal/backupplan/test_support.h"
#include "internal/core/files.h"
#include "tests/support/archive.h"
#include "tests/support/tempdir.h"

namespace vqx::backupplan {
namespace {

using testing::keyFromHex;
using testing::pattern;
using vqx::testing::writeFile;

const char kNoSpace[] = "not enough disk space for backup recovery plus a 64 MiB reserve";

// Gives each test a fresh 80 MiB file system, a key and a background context. Members are
// destroyed in reverse order, so the tmpfs object goes before the temporary directory that holds
// its mount point.
class RootPortable : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without root no test goes
    // on to mount or chown anything.
    ASSERT_EQ(::geteuid(), 0u) << "run as root";
    // 80 MiB: room for a few MiB beside the 64 MiB reserve.
    tmpfs.emplace(small, "80m");
    ASSERT_TRUE(tmpfs->mounted());
  }

  vqx::testing::TempDir t;
  std::string small = t.sub("small");
  // Optional, so that the mount is made in SetUp after the root check and not while the fixture is
  // constructed.
  std::optional<testing::SmallTmpfs> tmpfs;
  RecoveryKey key = keyFromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
  core::Context bg = core::Context::background();
};

TEST_F(RootPortable, SealRefusesBeforeTheBundleExists) {
  std::string src = t.sub("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
  writeFile(src + "/bundle.json", "{}", 0600);
  writeFile(src + "/small", pattern(1 << 20), 0600);
  // About 1 MiB beside the 64 MiB reserve fits into 80 MiB.
  ASSERT_TRUE(seal(bg, src, small + "/fits", key).has_value());
  // The source now holds 21 MiB; with the reserve that is 85 MiB, more than the whole file system.
  writeFile(src + "/large", pattern(20 << 20), 0600);
  auto s = seal(bg, src, small + "/too-large", key);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, kNoSpace);
  EXPECT_FALSE(core::pathExists(small + "/too-large"));
}

TEST_F(RootPortable, OpenRefusesTheFileThatWouldNotFit) {
  std::string tar = vqx::testing::TarBuilder()
                        .file("bundle.json", "{}")
                        .file("a", pattern(4096))
                        .file("big", pattern(20 << 20))
                        .end()
                        .bytes();
  // The bundle lies outside the tmpfs, so it takes none of the space being measured.
  writeFile(t.sub("b"), testing::encrypt(tar, key), 0600);
  auto s = open(bg, t.sub("b"), small + "/dest", key);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, kNoSpace);
  auto names = core::listDirectory(small);
  ASSERT_TRUE(names.has_value());
  // Neither the destination nor any leftover of the smaller files that precede "big" may remain.
  EXPECT_TRUE(names->empty());
  // Without the large file the same destination works.
  std::string fits = vqx::testing::TarBuilder().file("bundle.json", "{}").file("a", pattern(4096)).end().bytes();
  writeFile(t.sub("c"), testing::encrypt(fits, key), 0600);
  // Reuses the destination name, which shows that the refused attempt left nothing in the way.
  auto ok = open(bg, t.sub("c"), small + "/dest", key);
  EXPECT_TRUE(ok.has_value()) << ok.error().message;
}

TEST_F(RootPortable, FilesOfAnotherOwnerAreRefused) {
  std::string src = t.sub("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
  writeFile(src + "/bundle.json", "{}", 0600);
  writeFile(src + "/theirs", "x", 0600);
  // Giving a file away needs root. The mode stays 0600, so only the owner can be the reason for
  // the refusal.
  ASSERT_EQ(::chown((src + "/theirs").c_str(), 65534, 65534), 0);
  auto s = seal(bg, src, t.sub("b"), key);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "portable backup contains a foreign-owned file");
  EXPECT_FALSE(core::pathExists(t.sub("b")));

  // 64 times "a" is a well-formed key, so the refusal cannot come from the content.
  writeFile(t.sub("key"), std::string(64, 'a'), 0600);
  ASSERT_EQ(::chown(t.sub("key").c_str(), 65534, 65534), 0);
  auto k = readKey(t.sub("key"));
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message,
            "backup secret and state files must be private, owned regular files without hardlinks");

  // A source directory of another owner fails the directory rule.
  ASSERT_EQ(::chown(src.c_str(), 65534, 65534), 0);
  // The foreign file is still inside, yet the message names the directory: its check comes before
  // the look at its files.
  auto d = seal(bg, src, t.sub("b"), key);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "backup state directory must be private and owned by this account");
}

}  // namespace
}  // namespace vqx::backupplan
