/*
 * Runs copyImportDump on real files in a temporary directory and compares small fingerprint tables
 * with sameImportFingerprints. The fixture sets up a data root and, beside it, a dumps directory
 * with one private dump. Its copy() helper turns the returned Status into "ok" or the error text,
 * so refusals are checked word for word. The calls of one test share one target path, and an
 * existing target is refused, so a test must remove a finished copy before it expects another to
 * succeed.
 */
#include "internal/control/import_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/context.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

namespace fs = std::filesystem;

// Plenty of room, and a hook run at each question (the 16 MiB boundaries of
// the space writer among them).
struct HookedSpace : FileSystemSpace {
  std::function<void()> onAsk;
  Result<struct statfs> query(const std::string&) const override {
    if (onAsk) onAsk();
    struct statfs st {};
    // With blocks of one byte, f_bavail counts bytes: 1 << 40 is 1 TiB, far more than the dumps
    // written here.
    st.f_bsize = 1;
    st.f_bavail = 1ull << 40;
    return st;
  }
};

class ImportDumpCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.sub("root/services/x/import"));
    fs::create_directories(dir.sub("dumps"));
    dump = dir.sub("dumps/shop.dump");
    testing::writeFile(dump, "PGDMP archive");
    ::chmod(dump.c_str(), 0600);
  }
  // An empty root selects the fixture's data root; the containment cases pass their own. The
  // target stays the same whichever root is given.
  std::string copy(const std::string& from, const std::string& root = "") {
    auto st = copyImportDump(testing::background(), from, target, root.empty() ? dir.sub("root") : root, space);
    return st ? "ok" : st.error().message;
  }
  testing::TempDir dir;
  HookedSpace space;
  std::string dump;
  std::string target = dir.sub("root/services/x/import/shop.dump");
};

TEST_F(ImportDumpCopy, CopiesAnOwnedPrivateFileOnly) {
  EXPECT_EQ(copy(dump), "ok");
  EXPECT_EQ(testing::readFile(target), "PGDMP archive");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(copy(dump), "ok");  // the target exists
  EXPECT_EQ(testing::readFile(target), "PGDMP archive");
  // The last copy of this test must succeed again, which needs the target gone.
  fs::remove(target);

  ::chmod(dump.c_str(), 0640);
  EXPECT_EQ(copy(dump), "dump contains private data; restrict its permissions to 0600 before importing");
  ::chmod(dump.c_str(), 0600);
  fs::create_directory_symlink(dir.sub("dumps"), dir.sub("linked"));
  EXPECT_EQ(copy(dir.sub("linked/shop.dump")), "dump paths may not traverse symbolic links");
  fs::create_symlink(dump, dir.sub("dumps/link.dump"));
  EXPECT_EQ(copy(dir.sub("dumps/link.dump")), "dump paths may not traverse symbolic links");
  // A second name raises the link count of the file itself, so the original path is refused
  // although nothing about that path changed.
  fs::create_hard_link(dump, dir.sub("dumps/second.dump"));
  EXPECT_EQ(copy(dump), "database files must be owned regular files without symlinks, hardlinks or external "
                        "tablespaces");
  // Brings the link count back to one, without which the final copy would be refused as well.
  fs::remove(dir.sub("dumps/second.dump"));
  EXPECT_EQ(copy(dir.sub("dumps")), "dump must be an owned regular file");
  const std::string kInside = "select a dump outside the VQX data directory";
  testing::writeFile(dir.sub("root/in.dump"), "x");
  EXPECT_EQ(copy(dir.sub("root/in.dump")), kInside);
  EXPECT_EQ(copy(dump, dir.sub("dumps/shop.dump/root")), kInside);  // a dump containing the root
  EXPECT_EQ(copy(dump, dir.sub("dumps")), kInside);
  // As text, ".../dump" is a prefix of ".../dumps/shop.dump", yet it names a different directory;
  // containment has to be decided by whole path components.
  EXPECT_EQ(copy(dump, dir.sub("dump")), "ok");  // a shared prefix is no containment
  EXPECT_FALSE(fs::exists(dir.sub("root/services/x/import/in.dump")));
}

TEST_F(ImportDumpCopy, ADumpAppendedToWhileCopiedIsRefused) {
  // 100 bytes over 16 MiB, so the copy crosses one boundary and asks for the space again while it
  // is under way.
  testing::writeFile(dump, std::string((16 << 20) + 100, 'd'));
  ::chmod(dump.c_str(), 0600);
  int asked = 0;
  space.onAsk = [&] {
    // Appending at the second question alone puts the change after the copy has begun. The ASSERT
    // macros return from the lambda, not from the test.
    if (++asked == 2) {  // the first is the space check before the copy
      int fd = ::open(dump.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
    }
  };
  EXPECT_EQ(copy(dump), "dump changed while copying");
  // Confirms that the hook got as far as the append.
  EXPECT_GE(asked, 2);
}

TEST(ImportFingerprintTables, EqualOnlyWhenEveryValueIs) {
  ImportFingerprint a{"s", {{"public", "t", 2, "h"}}, "q", "l"};
  auto b = a;
  EXPECT_TRUE(sameImportFingerprints({{"shop", a}}, {{"shop", b}}));
  // A single differing row count is enough; the remaining cases vary the set of names and the case
  // of a name.
  b.tables[0].rows = 3;
  EXPECT_FALSE(sameImportFingerprints({{"shop", a}}, {{"shop", b}}));
  EXPECT_FALSE(sameImportFingerprints({{"shop", a}}, {{"shop", a}, {"blog", a}}));
  EXPECT_FALSE(sameImportFingerprints({{"shop", a}}, {{"Shop", a}}));
}

}  // namespace
}  // namespace vqx::control
