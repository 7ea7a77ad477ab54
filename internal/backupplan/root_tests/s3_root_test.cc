// Run as root: a download into a small tmpfs, refused before its body is
// read when the announced object would not fit beside the reserve.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/backupplan/s3.h"
#include "internal/backupplan/test_support.h"
#include "internal/catalog/sha256.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/s3_peer.h"
#include "tests/support/tempdir.h"

namespace vqx::backupplan {
namespace {

using testing::pattern;
using vqx::testing::readFile;
using vqx::testing::writeFile;

// Sends two objects through a local S3 peer and downloads them into the tmpfs, one on either side
// of the 16 MiB that the reserve leaves free.
TEST(RootS3, DownloadNeedsRoomForTheObjectAndTheReserve) {
  ASSERT_EQ(::geteuid(), 0u) << "run as root";
  vqx::testing::TempDir t;
  // 80 MiB: a 64 MiB reserve leaves room for 16 MiB.
  testing::SmallTmpfs tmpfs(t.sub("small"), "80m");
  ASSERT_TRUE(tmpfs.mounted());
  vqx::testing::S3Peer peer;
  auto made = newS3(Destination{peer.endpoint(), "us-east-1", "backups", "team/prod-1"},
                    Credentials{peer.options().accessKeyId, peer.options().secret, ""});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  S3 s3 = *made;
  // The client is rebuilt from its own options with the peer's certificate added, which keeps the
  // timeout and redirect settings newS3 chose.
  http::Options o = s3.client.options();
  o.trustRoots = peer.certificatePem();
  s3.client = http::Client(o);
  // 32 MiB is more than either object, so both go up as a single PUT.
  s3.partSize = 32 << 20;
  const auto bg = core::Context::background();
  // Upload and download refuse keys that do not start with the destination's prefix and "/vqx/".
  const std::string base = "team/prod-1/vqx/" + core::randomHex(16) + "/";

  struct Case {
    const char* what;
    std::size_t size;
    std::string message;  // empty: downloaded
  } cases[] = {
      {"fits beside the reserve", 15 << 20, ""},
      {"would eat into the reserve", 17 << 20, "not enough disk space for backup recovery plus a 64 MiB reserve"},
  };
  for (const auto& c : cases) {
    std::string data = pattern(c.size, static_cast<unsigned>(c.size));
    std::string source = t.sub(std::to_string(c.size));
    // The source is kept outside the tmpfs, so it does not count against the free space.
    writeFile(source, data, 0600);
    std::string key = base + std::to_string(c.size) + ".vqxbak";
    auto up = s3.upload(bg, key, source, catalog::sha256Hex(data));
    ASSERT_TRUE(up.has_value()) << c.what << ": " << up.error().message;
    std::string target = t.sub("small/target");
    auto d = s3.download(bg, key, target);
    if (c.message.empty()) {
      ASSERT_TRUE(d.has_value()) << c.what << ": " << d.error().message;
      // A plain comparison, because EXPECT_EQ would print both megabyte-sized strings on a
      // mismatch.
      EXPECT_TRUE(readFile(target) == data) << c.what;
      // download creates its target exclusively, and 15 MiB left behind would distort the next
      // case.
      ASSERT_EQ(::unlink(target.c_str()), 0);
    } else {
      ASSERT_FALSE(d.has_value()) << c.what;
      EXPECT_EQ(d.error().message, c.message) << c.what;
      // download creates the target before it learns the length, so a refusal has to remove it
      // again.
      EXPECT_FALSE(core::pathExists(target)) << c.what;
    }
  }
}

}  // namespace
}  // namespace vqx::backupplan
