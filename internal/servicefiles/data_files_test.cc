/*
 * These tests run the ownership rule and the bounded reader against real directory entries, made
 * afresh in a temporary directory for each test that needs them. The first test hands lstat
 * results straight to the rule; the others go through the reader, which opens the path itself.
 * Refusals are told apart by their whole message, so the text shows which check stopped the file.
 */
#include "internal/servicefiles/data_files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "internal/core/files.h"
#include "tests/support/tempdir.h"

namespace vqx::servicefiles {
namespace {

using testing::TempDir;
using testing::writeFile;

// Both tables compare the full text, so a changed wording in the rule has to be changed here too.
constexpr std::string_view kNotOwned =
    "database files must be owned regular files without symlinks, hardlinks or external tablespaces";

TEST(DataFiles, OnlyOwnedDirectoriesAndSinglyLinkedRegularFilesPass) {
  TempDir dir;
  writeFile(dir.sub("file"), "x");
  writeFile(dir.sub("linked"), "x");
  // Both names of the pair now report a link count of 2, so testing "linked" is enough; "second"
  // is there to raise the count.
  ASSERT_EQ(::link(dir.sub("linked").c_str(), dir.sub("second").c_str()), 0);
  // The target is the plain file that passes by itself, so a refusal can come only from the link
  // being the entry examined.
  ASSERT_EQ(::symlink("file", dir.sub("symlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.sub("dir").c_str(), 0700), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir.sub("socket").c_str());
  // Binding creates the socket's directory entry, and it stays after the descriptor is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  struct Case {
    std::string name;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{{"file", true},
                                         {"dir", true},
                                         {"linked", false},
                                         {"symlink", false},
                                         {"fifo", false},
                                         {"socket", false}}) {
    // lstat describes the entry itself. With stat, "symlink" would be reported as the regular file
    // it points to and would pass.
    auto st = core::lstatPath(dir.sub(c.name));
    ASSERT_TRUE(st.has_value()) << c.name;
    auto checked = dataFileInfo(*st);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kNotOwned) << c.name;
    }
  }
}

TEST(DataFiles, ReadOwnedDataFileRefusesLinksAndOversizedFiles) {
  TempDir dir;
  writeFile(dir.sub("pid"), "4242\n");
  // 128 and 129 bytes lie on either side of the limit of 128 used below: a file of exactly the
  // limit is read whole, one byte more is refused.
  writeFile(dir.sub("exact"), std::string(128, '7'));
  writeFile(dir.sub("long"), std::string(129, '7'));
  writeFile(dir.sub("linked"), "4242\n");
  ASSERT_EQ(::link(dir.sub("linked").c_str(), dir.sub("second").c_str()), 0);
  ASSERT_EQ(::symlink("pid", dir.sub("symlink").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.sub("dir").c_str(), 0700), 0);
  // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);

  EXPECT_EQ(readOwnedDataFile(dir.sub("pid"), 128).value(), "4242\n");
  EXPECT_EQ(readOwnedDataFile(dir.sub("exact"), 128).value(), std::string(128, '7'));

  struct Case {
    std::string name;
    std::string message;
  };
  // A directory passes the ownership rule and is stopped by the later regular-file check, so it
  // shares its message with the oversized file. The last two cases fail at the open, before any
  // check of the file.
  for (const auto& c : std::vector<Case>{
           {"long", "invalid database metadata file"},
           {"dir", "invalid database metadata file"},
           {"linked", std::string(kNotOwned)},
           {"fifo", std::string(kNotOwned)},
           {"symlink", "open " + dir.sub("symlink") + ": too many levels of symbolic links"},
           {"missing", "open " + dir.sub("missing") + ": no such file or directory"}}) {
    auto read = readOwnedDataFile(dir.sub(c.name), 128);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
}

// A file whose status understates its content (the kernel's own files
// report size 0) is caught by the read, not only by the status.
TEST(DataFiles, ReadOwnedDataFileStopsOneByteAfterTheLimit) {
  // The reported size of 0 is within the limit of 8, so the file gets as far as being read, and
  // its text is longer than 8 bytes.
  auto read = readOwnedDataFile("/proc/self/status", 8);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "database metadata exceeds its size limit");
}

}  // namespace
}  // namespace vqx::servicefiles
