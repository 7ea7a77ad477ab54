/*
 * Tests the private file and directory functions on real entries in a temporary directory, except
 * for the order of the checks, which is tried on made-up stat records. openPrivateFile also
 * supplies the descriptors for the lock test: tryLock and waitLock take one over by move, and the
 * lock they return is given up with reset. The last test turns to leftovers, where a lock held
 * through lockMade is what tells a live entry from an abandoned one.
 */
#include "internal/core/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "internal/core/file_lock.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::core {
namespace {

using namespace std::chrono_literals;

// The test framework builds a new fixture, and so a new dir_, for each test; names such as "open"
// and "link" can be used again.
class PrivateFiles : public ::testing::Test {
 protected:
  std::string sub(const std::string& name) const { return dir_.sub(name); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    // A failed lstat is noted without ending the test; st was zeroed, so the mode returned is then
    // 0.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  testing::TempDir dir_;
};

// Three different messages show which group of checks refused. exactMode stays 0, so for the mode
// just the default forbiddenBits, 077, count.
const PrivateRule kRule{.wrongKind = "kind", .notOwned = "owner", .badMode = "mode"};

// Whatever the umask takes away, what is created here gets exactly its mode
// and can be opened, written and locked again afterwards.
TEST_F(PrivateFiles, ExactModesWhateverTheUmask) {
  // 0277 also takes the owner's write bit: mkdir with 0700 would give 0500 and a new 0600 file
  // 0400, so there the modes below hold only through the chmod that follows creation.
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    mode_t before = ::umask(mask);
    // The umask belongs to the whole process, and a failed ASSERT returns from the test at once;
    // the destructor puts the old one back on that way out too.
    struct Restore {
      mode_t mask;
      ~Restore() { ::umask(mask); }
    } restore{before};
    // to_string writes decimal, so the directories are m0, m18 and m191.
    auto root = sub("m" + std::to_string(mask));
    ASSERT_TRUE(ensurePrivateDirectory(root + "/a/b", kRule));
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root + "/a/b"), 0700u);
    ASSERT_TRUE(ensurePrivateDirectory(root + "/a/b/c", kRule));  // below one it made

    auto lockPath = root + "/a/b/c/x.lock";
    // The first round creates the file, the second finds it there and takes openPrivateFile's
    // second open.
    for (int round = 0; round < 2; round++) {
      auto fd = openPrivateFile(lockPath, O_RDWR | O_CREAT, kRule);
      ASSERT_TRUE(fd) << fd.error().message;
      auto held = tryLock(std::move(*fd), lockPath);
      ASSERT_TRUE(held) << held.error().message;
    }
    EXPECT_EQ(modeOf(lockPath), 0600u);

    // The default forbiddenBits would refuse 0644, as 0644 & 077 is 044; 022 forbids just writing
    // by group and others.
    const PrivateRule shared{.exactMode = 0644, .forbiddenBits = 022, .wrongKind = "kind"};
    auto fd = openPrivateFile(root + "/shared", O_WRONLY | O_CREAT, shared);
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_EQ(modeOf(root + "/shared"), 0644u);

    ASSERT_TRUE(replaceFile(root + "/doc", "one", 0640, "not regular"));
    EXPECT_EQ(modeOf(root + "/doc"), 0640u);
    ASSERT_TRUE(makePrivateDirectory(root + "/single"));
    EXPECT_EQ(modeOf(root + "/single"), 0700u);
  }
}

// The three groups of checks in order, each with its own message, and the
// fall-back to the message before it when a rule leaves one out.
TEST_F(PrivateFiles, EachGroupOfChecksGivesItsMessage) {
  // A record that passes; each case changes a copy of it, so that a refusal comes from that
  // change.
  struct stat good {};
  good.st_mode = S_IFREG | 0600;
  good.st_uid = ::geteuid();
  good.st_nlink = 1;
  good.st_size = 10;
  // maxSize equals the size of the good record, so a file exactly at the limit is accepted and 11
  // bytes are refused.
  const PrivateRule sized{.maxSize = 10, .wrongKind = "kind", .notOwned = "owner", .badMode = "mode"};
  // No badMode here, so a wrong mode says "owner"; the next rule has no notOwned either and says
  // "kind".
  const PrivateRule exact{.exactMode = 0600, .wrongKind = "kind", .notOwned = "owner"};
  const PrivateRule unlinked{.allowUnlinked = true, .wrongKind = "kind"};
  const PrivateRule open{.forbiddenBits = 0, .wrongKind = "kind", .notOwned = "owner"};
  struct Case {
    std::string name;
    void (*change)(struct stat&);
    const PrivateRule& rule;
    std::string want;  // empty: accepted
  } cases[] = {
      {"private file", [](struct stat&) {}, sized, ""},
      {"directory", [](struct stat& s) { s.st_mode = S_IFDIR | 0700; }, sized, "kind"},
      {"symbolic link", [](struct stat& s) { s.st_mode = S_IFLNK | 0777; }, sized, "kind"},
      {"one byte too many", [](struct stat& s) { s.st_size = 11; }, sized, "kind"},
      {"another account's", [](struct stat& s) { s.st_uid = ::geteuid() + 1; }, sized, "owner"},
      {"two links", [](struct stat& s) { s.st_nlink = 2; }, sized, "owner"},
      {"no link left", [](struct stat& s) { s.st_nlink = 0; }, sized, "owner"},
      {"no link left, allowed", [](struct stat& s) { s.st_nlink = 0; }, unlinked, ""},
      {"group readable", [](struct stat& s) { s.st_mode = S_IFREG | 0640; }, sized, "mode"},
      {"not the exact mode", [](struct stat& s) { s.st_mode = S_IFREG | 0400; }, exact, "owner"},
      {"other bits, none forbidden", [](struct stat& s) { s.st_mode = S_IFREG | 0755; }, open, ""},
      {"kind before owner", [](struct stat& s) {
         s.st_mode = S_IFIFO | 0600;
         s.st_uid = ::geteuid() + 1;
       }, sized, "kind"},
      {"owner message falls back to kind", [](struct stat& s) { s.st_nlink = 3; }, unlinked, "kind"},
  };
  for (const auto& c : cases) {
    struct stat st = good;
    c.change(st);
    auto ok = checkPrivateFile(st, c.rule);
    if (c.want.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().message;
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().message, c.want) << c.name;
    }
  }
}

// What is planted where a private file belongs is refused without being
// followed, waited on or repaired.
TEST_F(PrivateFiles, OpeningRefusesWhatWasPlanted) {
  ASSERT_TRUE(replaceFile(sub("real"), "x", 0600, "not regular"));
  ASSERT_EQ(::symlink(sub("real").c_str(), sub("link").c_str()), 0);
  // O_CREAT must not hide the link: the exclusive open fails with EEXIST, and the second, without
  // O_CREAT, with ELOOP.
  auto viaLink = openPrivateFile(sub("link"), O_RDWR | O_CREAT, kRule);
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().is(ELOOP)) << viaLink.error().message;

  ASSERT_EQ(::mkfifo(sub("fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer that never comes.
  auto fifo = openPrivateFile(sub("fifo"), O_RDONLY, kRule);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "kind");

  // The link count of real becomes 2, so it is refused even under its first name.
  ASSERT_EQ(::link(sub("real").c_str(), sub("second").c_str()), 0);
  auto linked = openPrivateFile(sub("real"), O_RDONLY, kRule);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "owner");

  ASSERT_TRUE(replaceFile(sub("open"), "x", 0644, "not regular"));
  auto open = openPrivateFile(sub("open"), O_RDWR | O_CREAT, kRule);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "mode");
  EXPECT_EQ(modeOf(sub("open")), 0644u) << "nothing is repaired";

  auto dir = replaceFile(dir_.path(), "x", 0600, "not regular");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "not regular");
}

TEST_F(PrivateFiles, DirectoriesAreCheckedNotRepaired) {
  ASSERT_EQ(::mkdir(sub("open").c_str(), 0755), 0);
  // mkdir's 0755 is subject to the umask; chmod makes sure of the bits that the rule must refuse.
  ASSERT_EQ(::chmod(sub("open").c_str(), 0755), 0);
  auto open = ensurePrivateDirectory(sub("open"), kRule);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "mode");
  EXPECT_EQ(modeOf(sub("open")), 0755u);

  // The link leads to a real directory, yet lstat looks at the link itself, so the kind is wrong.
  ASSERT_EQ(::symlink(dir_.path().c_str(), sub("link").c_str()), 0);
  auto link = ensurePrivateDirectory(sub("link"), kRule);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "kind");

  auto again = makePrivateDirectory(sub("open"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(EEXIST));

  auto missing = syncDirectory(sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ENOENT));
  EXPECT_TRUE(syncDirectory(dir_.path()));
}

// The lock of a file: taken at once or reported busy, waited for until the
// context ends or the limit passes, and free again once released.
TEST_F(PrivateFiles, LocksWaitWithinTheirContextAndLimit) {
  auto path = sub("x.lock");
  // Opens the file anew at each call; the busy cases need two separate descriptors whose locks
  // conflict within one process.
  auto open = [&] {
    auto fd = openPrivateFile(path, O_RDWR | O_CREAT, kRule);
    EXPECT_TRUE(fd) << fd.error().message;
    return std::move(*fd);
  };
  // Nothing has created the file yet: a missing one counts as not locked.
  EXPECT_FALSE(lockedElsewhere(path));
  auto held = tryLock(open(), path);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(held->held());
  EXPECT_TRUE(lockedElsewhere(path));

  auto busy = tryLock(open(), path);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(EWOULDBLOCK)) << busy.error().message;

  auto limited = waitLock(Context::background(), open(), path, 60ms);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is(ETIMEDOUT));
  EXPECT_EQ(limited.error().message, "lock " + path + ": held elsewhere for longer than 0.06 seconds");

  auto stop = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.cancel();
  });
  auto cancelled = waitLock(stop.context, open(), path);
  // Joined before the ASSERT, since destroying a thread still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "context canceled");

  // Released while another waits: the waiter gets it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held->reset();
  });
  // The release comes after about 50 ms; the 30 seconds only bound a failing run.
  auto waited = waitLock(Context::background(), open(), path, 30s);
  releaser.join();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_FALSE(held->held());
  waited->reset();
  EXPECT_FALSE(lockedElsewhere(path));
}

// What a live maker holds locked stays; what a killed one left (no lock) goes,
// of the kind asked for and under the prefix only.
TEST_F(PrivateFiles, UnlockedLeftoversAreRemovedLiveOnesStay) {
  namespace fs = std::filesystem;
  auto write = [](const std::string& path) {
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd) << fd.error().message;
  };
  ASSERT_EQ(::mkdir(sub("left-dir").c_str(), 0700), 0);
  write(sub("left-dir/secret"));
  // A directory inside makes the later removal prove that it goes more than one level deep.
  ASSERT_EQ(::mkdir(sub("left-dir/inner").c_str(), 0700), 0);
  write(sub("left-file"));
  ASSERT_EQ(::mkdir(sub("live-dir").c_str(), 0700), 0);
  write(sub("live-file"));
  ::chmod(sub("live-file").c_str(), 0755);  // a staged executable
  write(sub("other-name"));
  ASSERT_EQ(::symlink(sub("other-name").c_str(), sub("left-link").c_str()), 0);
  auto liveDir = lockMade(sub("live-dir"));
  ASSERT_TRUE(liveDir) << liveDir.error().message;
  auto liveFile = lockMade(sub("live-file"));
  ASSERT_TRUE(liveFile) << liveFile.error().message;
  EXPECT_TRUE(lockedElsewhere(sub("live-file")));

  // The prefix "l" covers the left- and live- names alike, so it is the lock alone that spares
  // live-file.
  removeUnlockedLeftovers(dir_.path(), "l", Leftover::file);
  EXPECT_FALSE(pathExists(sub("left-file")));
  EXPECT_TRUE(pathExists(sub("left-dir/secret")));  // another kind
  EXPECT_TRUE(pathExists(sub("live-file")));
  EXPECT_TRUE(pathExists(sub("left-link")));        // a link is neither
  EXPECT_TRUE(pathExists(sub("other-name")));

  // The first pass removed it; put back, it shows that the directory pass leaves files alone.
  write(sub("left-file"));
  removeUnlockedLeftovers(dir_.path(), "l", Leftover::directory);
  EXPECT_FALSE(pathExists(sub("left-dir")));
  EXPECT_TRUE(pathExists(sub("live-dir")));
  EXPECT_TRUE(pathExists(sub("left-file")));
  EXPECT_TRUE(pathExists(sub("left-link")));

  // Once the maker lets go, its entries are leftovers too.
  liveDir->reset();
  liveFile->reset();
  removeUnlockedLeftovers(dir_.path(), "live-", Leftover::file);
  removeUnlockedLeftovers(dir_.path(), "live-", Leftover::directory);
  EXPECT_FALSE(pathExists(sub("live-dir")));
  EXPECT_FALSE(pathExists(sub("live-file")));

  // A lock on what is no longer at the path is refused, so the maker tries
  // another name; a held lock cannot be taken twice.
  EXPECT_FALSE(lockMade(sub("gone")));
  write(sub("twice"));
  auto first = lockMade(sub("twice"));
  ASSERT_TRUE(first);
  auto second = lockMade(sub("twice"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(EWOULDBLOCK));
  // The refused second lock has left the file in place.
  EXPECT_EQ(fs::status(sub("twice")).type(), fs::file_type::regular);
}

}  // namespace
}  // namespace vqx::core
