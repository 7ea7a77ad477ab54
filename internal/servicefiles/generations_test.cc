/*
 * Checks the path layout with plain strings and the space check with a fake file system whose
 * block counts are chosen by the test. The fake also counts its calls, which shows when the check
 * refuses without asking. One last test leaves out the fake and so reaches the real statfs.
 */
#include "internal/servicefiles/generations.h"

#include <gtest/gtest.h>

namespace vqx::servicefiles {
namespace {

TEST(Generations, PathsFollowTheRegisteredGeneration) {
  workspace::Service first;
  first.id = "0123456789abcdef0123456789abcdef";
  auto later = first;
  // The value is used as the directory name just as it stands, prefix included.
  later.dataGeneration = "generation-fedcba9876543210fedcba9876543210";
  const std::string root = "/home/a/.local/share/vqx-server";
  const std::string service = root + "/services/" + first.id;
  EXPECT_EQ(generationDir(root, first), service);
  EXPECT_EQ(dataDir(root, first), service + "/data");
  EXPECT_EQ(generationDir(root, later), service + "/generations/" + later.dataGeneration);
  EXPECT_EQ(dataDir(root, later), service + "/generations/" + later.dataGeneration + "/data");
  EXPECT_EQ(rollbackFile(root, later.id), service + "/rollback.json");
}

// Answers with the given counts, or an error, and counts the questions.
class FakeSpace final : public FileSystemSpace {
 public:
  FakeSpace(std::uint64_t blocks, long blockSize) : blocks_(blocks), blockSize_(blockSize) {}
  Result<struct statfs> query(const std::string& path) const override {
    // Counted before the answer is chosen, so calls that end in an error count too.
    asked++;
    if (path == "/broken") return core::fail("statfs /broken: input/output error", 5);
    struct statfs st {};
    st.f_bavail = blocks_;
    st.f_bsize = blockSize_;
    st.f_bfree = blocks_ * 4;  // what root could use counts for nothing
    return st;
  }
  // Mutable because query is const in the interface.
  mutable int asked = 0;

 private:
  std::uint64_t blocks_;
  long blockSize_;
};

TEST(FreeSpace, NeedsTheSizePlusTheReserveOfWhatUnprivilegedUsersMayUse) {
  const std::string full =
      "not enough free disk space for a complete verified copy plus 64 MiB reserve; existing data is unchanged";
  FakeSpace fs(1'000'000, 4096);  // 4,096,000,000 bytes
  // 4,096,000,000 - 67,108,864 = 4,028,891,136 bytes, the largest size that still leaves the whole
  // reserve.
  const std::int64_t room = 4'096'000'000 - (64 << 20);
  struct Case {
    std::int64_t needed;
    bool ok;
  } cases[] = {{0, true}, {room, true}, {room + 1, false}, {4'096'000'000, false}, {INT64_MAX, false}};
  // INT64_MAX is larger than the space available, so it is refused before the subtraction.
  for (const auto& c : cases) {
    auto st = freeSpace("/data", c.needed, fs);
    EXPECT_EQ(st.has_value(), c.ok) << c.needed;
    if (!c.ok) {
      EXPECT_EQ(st.error().message, full) << c.needed;
    }
  }
  // Products past 32 bits are computed in 64.
  FakeSpace huge(3'000'000'000ull, 65536);
  // The file system has 196,608,000,000,000 bytes available and 100 TiB is 109,951,162,777,600, so
  // the copy fits with room to spare.
  EXPECT_TRUE(freeSpace("/data", INT64_C(100) << 40, huge).has_value());
  // 1000 blocks of 4096 bytes are 4,096,000 bytes, below the reserve of 67,108,864, so even an
  // empty copy is refused.
  FakeSpace tiny(1000, 4096);
  EXPECT_EQ(freeSpace("/data", 0, tiny).error().message, full) << "less than the reserve in all";

  int before = fs.asked;
  EXPECT_EQ(freeSpace("/data", -1, fs).error().message, "invalid backup size");
  EXPECT_EQ(fs.asked, before) << "a negative size never queries the file system";
  auto broken = freeSpace("/broken", 1, fs);
  EXPECT_EQ(broken.error().message, "statfs /broken: input/output error");
  // The code must survive along with the message, since callers test errors by code.
  EXPECT_TRUE(broken.error().is(5));
}

TEST(FreeSpace, AsksTheRealFileSystem) {
  // With no third argument the default object is used, so this covers the real query and its
  // errno.
  EXPECT_TRUE(freeSpace("/nonexistent/x", 0).error().is(ENOENT));
}

}  // namespace
}  // namespace vqx::servicefiles
