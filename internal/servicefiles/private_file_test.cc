/*
 * Plants one kind of directory entry per case in a fresh temporary directory, calls the function
 * under test and compares the outcome with the table. Cases with an empty expectation must be
 * accepted; the others must fail with a given message or error number. The directory table also
 * compares modes before and after the call, and a separate test creates directories under a
 * hostile umask.
 */
#include "internal/servicefiles/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/tempdir.h"

namespace vqx::servicefiles {
namespace {

using testing::TempDir;

const std::string kNotPrivateDir = "service directory must be private, owned by this user, and not a symbolic link";
const std::string kNotPrivateFile = "service file must be private, owned by this user, regular, and not linked";

// Reads the mode of the entry itself, not of a link's target. A missing entry leaves the zeroed
// structure and gives 0, so comparing two calls also reveals an entry that was created in between.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateDir, RefusesWhatIsNotAPrivateDirectoryAndRepairsNothing) {
  struct Case {
    const char* name;
    // Puts the entry under test at path. It gets the directory as well, for cases that need a
    // second entry such as a link's target.
    void (*plant)(const TempDir& dir, const std::string& path);
    bool create;
    std::string want;  // "" : accepted
  } cases[] = {
      {"private directory", [](const TempDir&, const std::string& p) { ::mkdir(p.c_str(), 0700); }, false, ""},
      {"mode 0750", [](const TempDir&, const std::string& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0750); }, true,
       kNotPrivateDir},
      {"mode 0701", [](const TempDir&, const std::string& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0701); }, false,
       kNotPrivateDir},
      {"link to a private directory",
       [](const TempDir& d, const std::string& p) {
         ::mkdir(d.sub("real").c_str(), 0700);
         ::symlink(d.sub("real").c_str(), p.c_str());
       },
       true, kNotPrivateDir},
      {"regular file", [](const TempDir&, const std::string& p) { testing::writeFile(p, "x"); }, true, kNotPrivateDir},
      {"missing", [](const TempDir&, const std::string&) {}, false, "lstat {path}: no such file or directory"},
  };
  // A new directory for each case keeps entries planted by one from being seen by the next.
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.sub("svc");
    c.plant(dir, path);
    auto before = modeOf(path);
    auto st = privateDir(path, c.create);
    auto want = c.want;
    // The temporary path is known only at run time, so the table holds a placeholder; 6 is the
    // length of "{path}".
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    if (want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message, want) << c.name;
    }
    EXPECT_EQ(modeOf(path), before) << c.name << ": nothing is repaired or created";
  }
}

TEST(PrivateDir, CreatesWithExactModeWhateverTheUmask) {
  TempDir dir;
  // Under this umask a plain mkdir with 0700 would give 0500, so 0700 can result only if the mode
  // is set explicitly. The temporary directory is made first, while the usual umask still applies.
  auto old = ::umask(0277);
  // The three results are only collected here and checked after the umask is restored. It belongs
  // to the whole process, and a failing ASSERT would return with it still in place.
  auto made = privateDir(dir.sub("generations"), true);
  auto again = privateDir(dir.sub("generations"), true);
  auto orphan = privateDir(dir.sub("missing/generations"), true);
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(modeOf(dir.sub("generations")), 0700u);
  EXPECT_TRUE(again.has_value()) << "an existing private directory is fine";
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(orphan.error().is(ENOENT)) << orphan.error().message;
  EXPECT_FALSE(core::pathExists(dir.sub("missing"))) << "parents are not created";
}

TEST(PrivateFile, RefusesWhatIsNotAPrivateFileWithoutHanging) {
  struct Case {
    const char* name;
    void (*plant)(const TempDir& dir, const std::string& path);
    // For a FIFO the flags decide where the refusal comes from. Opened for reading without
    // blocking, it opens at once and the file check refuses it. Opened for writing with no reader,
    // the open itself fails with ENXIO, which is 6 on Linux.
    int flags;
    std::string want;  // "" : accepted; "errno:N": that system error
  } cases[] = {
      {"private file", [](const TempDir&, const std::string& p) { testing::writeFile(p, "{}"); }, O_RDONLY, ""},
      {"second hard link",
       [](const TempDir& d, const std::string& p) {
         // Same content and mode as the accepted case above, so the extra link is the one reason
         // for refusal.
         testing::writeFile(p, "{}");
         ::link(p.c_str(), d.sub("copy").c_str());
       },
       O_RDONLY, kNotPrivateFile},
      {"symbolic link to a private file",
       [](const TempDir& d, const std::string& p) {
         // The target would be accepted under its own name; what is refused is reaching it through
         // a link.
         testing::writeFile(d.sub("real"), "{}");
         ::symlink(d.sub("real").c_str(), p.c_str());
       },
       O_RDONLY, kNotPrivateFile},
      {"mode 0640", [](const TempDir&, const std::string& p) { testing::writeFile(p, "{}", 0640); }, O_RDONLY, kNotPrivateFile},
      {"FIFO for reading", [](const TempDir&, const std::string& p) { ::mkfifo(p.c_str(), 0600); }, O_RDONLY, kNotPrivateFile},
      {"FIFO for writing", [](const TempDir&, const std::string& p) { ::mkfifo(p.c_str(), 0600); }, O_WRONLY | O_CREAT,
       "errno:6"},
      {"directory", [](const TempDir&, const std::string& p) { ::mkdir(p.c_str(), 0700); }, O_RDONLY, kNotPrivateFile},
      {"missing", [](const TempDir&, const std::string&) {}, O_RDONLY, "errno:2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.sub("credentials.json");
    c.plant(dir, path);
    auto fd = privateFile(path, c.flags);
    if (c.want.empty()) {
      EXPECT_TRUE(fd.has_value()) << c.name << ": " << fd.error().message;
    } else if (c.want.starts_with("errno:")) {
      ASSERT_FALSE(fd.has_value()) << c.name;
      // The number starts after the six characters of "errno:", so "errno:2" expects code 2,
      // ENOENT. Comparing codes leaves the message wording free.
      EXPECT_EQ(fd.error().code, std::stoi(c.want.substr(6))) << c.name << ": " << fd.error().message;
    } else {
      ASSERT_FALSE(fd.has_value()) << c.name;
      EXPECT_EQ(fd.error().message, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace vqx::servicefiles
