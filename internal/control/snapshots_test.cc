/*
 * Exercises the inventory scan, the verifying copy, the JSON backup records and the RustFS and
 * MySQL layout checks against real trees in temporary directories. Helpers plant trees with known
 * names, sizes and bytes, and many tests run a table of cases whose exact error text is compared,
 * so rewording a message or reordering two checks shows up here. The copy tests act through
 * CopyOptions: beforeFile runs between the scan and the opening of a file, which is the moment
 * they change the source or cancel the context. The MySQL audit reader is fed through a pipe that
 * a second thread fills.
 */
#include "internal/control/snapshots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/control/mysql_layout.h"
#include "internal/control/rustfs_audit.h"
#include "internal/core/files.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Directories that already exist are accepted, which lets widerTree run again over its own tree;
// any other failure throws and so fails the test.
void mkdirs(const std::string& path) { std::filesystem::create_directories(path); }

// Binding creates the socket's entry in the file system, and closing the descriptor does not
// remove it, so the entry is still there for the scan to meet. A failed ASSERT returns from this
// helper only; its caller goes on.
void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The zeroed structure ends the path with a NUL: the length check below leaves at least one byte
  // of sun_path unwritten by the memcpy.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

// A small tree: a.txt sorts before a/b because '.' is below '/'.
void smallTree(const std::string& d) {
  // The contents are 5, 11 and 0 bytes. Other tests count on the total of 16 and on a/b being the
  // biggest file, hence the first one copied.
  mkdirs(d + "/a/c");
  writeFile(d + "/a.txt", "first");
  writeFile(d + "/a/b", "second file");
  writeFile(d + "/a/c/empty", "");
}

// Keeps the order of the rows, so comparing two results checks the sorting as well as the set of
// paths.
std::vector<std::string> paths(const Inventory& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(ScanData, ListsEveryEntryInByteOrderWithSizes) {
  TempDir dir;
  auto d = dir.sub("data");
  smallTree(d);
  auto scanned = scanData(d);
  ASSERT_TRUE(scanned) << scanned.error().message;
  // The order is that of whole paths, not of the walk: depth first, a/b and everything in a/c
  // would come before a.txt. Without the final sort this comparison fails.
  EXPECT_EQ(paths(scanned->files), (std::vector<std::string>{"a", "a.txt", "a/b", "a/c", "a/c/empty"}));
  // Only file contents count; directories add nothing to the total, whatever size lstat gives
  // them.
  EXPECT_EQ(scanned->bytes, 5 + 11);
  EXPECT_TRUE(scanned->files[0].directory);
  EXPECT_EQ(scanned->files[2].size, 11);
}

TEST(ScanData, RefusesWhatACopyCannotCapture) {
  // One message covers the two kinds of link and the special files, so for those cases the text
  // alone does not tell which property was refused.
  const std::string kRule =
      "database files must be owned regular files without symlinks, hardlinks or external tablespaces";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string want;
  };
  // The hard link lies inside the tree, so both of its names are below the root and still refused.
  // The last name holds the bytes C0 AF, which are never valid UTF-8; it is refused by the path
  // rule of the inventory, not by the file rule.
  std::vector<Case> cases = {
      {"symbolic link", [](const std::string& d) { ::symlink("a.txt", (d + "/link").c_str()); }, kRule},
      {"hard link", [](const std::string& d) { ::link((d + "/a.txt").c_str(), (d + "/a/second").c_str()); }, kRule},
      {"socket", [](const std::string& d) { makeSocket(d + "/a/s"); }, kRule},
      {"fifo", [](const std::string& d) { ::mkfifo((d + "/a/c/fifo").c_str(), 0600); }, kRule},
      {"name not UTF-8", [](const std::string& d) { writeFile(d + "/a/c/\xc0\xaf", ""); },
       "database snapshot inventory exceeds its limit"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh tree, so the planted entry is the only thing that can be refused.
    TempDir dir;
    auto d = dir.sub("data");
    smallTree(d);
    c.plant(d);
    auto scanned = scanData(d);
    ASSERT_FALSE(scanned) << c.name;
    EXPECT_EQ(scanned.error().message, c.want) << c.name;
  }
  TempDir dir;
  writeFile(dir.sub("file"), "x");
  // A regular file passes the file rule, so the refusal comes from the separate check that the
  // root is a directory.
  EXPECT_EQ(scanData(dir.sub("file")).error().message, "database root is not a directory");
  ::symlink(dir.path().c_str(), dir.sub("rootlink").c_str());
  // The link points to a real directory, yet the file rule refuses it: the root is examined by
  // lstat and not followed.
  EXPECT_EQ(scanData(dir.sub("rootlink")).error().message, kRule);
  // An error of the walk itself arrives with its errno as the code.
  EXPECT_EQ(scanData(dir.sub("missing")).error().code, ENOENT);
}

// A scratch directory in memory when the machine has one: the scan does not
// care where the tree is, and 200,000 files on disk take seconds to make.
class ScratchDir {
 public:
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal. If it fails, path_ stays empty and path() falls back to
  // the directory on disk.
  ScratchDir() {
    char name[] = "/dev/shm/vqx-scan-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. Only the
  // directory made by mkdtemp is removed here; disk_ is a member with its own lifetime.
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.empty() ? disk_.path() : path_; }

 private:
  TempDir disk_;
  std::string path_;
};

// The tree is built once: 199 directories of 1,004 files and 199 more
// files at the top make exactly 200,000 entries below the root.
TEST(ScanData, AcceptsExactlyTheRowLimit) {
  ScratchDir dir;
  auto d = dir.path() + "/data";
  mkdirs(d);
  // Counts directories as well as files, because each of them takes a row of the inventory; the
  // root does not.
  std::size_t entries = 0;
  for (int i = 0; i < 199; ++i) {
    auto sub = d + "/d" + std::to_string(i);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ++entries;
    for (int j = 0; j < 1004; ++j, ++entries) {
      int fd = ::open((sub + "/" + std::to_string(j)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // Tops the tree up to the limit whatever the loops above made: 199 directories and 199 * 1,004
  // files are 199,995 entries, so this adds f199995 to f199999.
  for (; entries < kMaxInventoryRows; ++entries) writeFile(d + "/f" + std::to_string(entries), "");
  auto scanned = scanData(d);
  ASSERT_TRUE(scanned) << scanned.error().message;
  EXPECT_EQ(scanned->files.size(), kMaxInventoryRows);
  // One entry more gives 200,001 rows. The same tree was accepted just before, so only the row
  // limit can explain the refusal.
  writeFile(d + "/one-more", "");
  auto refused = scanData(d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "database snapshot inventory exceeds its limit");
}

TEST(BackupRecords, RowsAndManifestKeepTheirShape) {
  // A directory's row carries neither size nor checksum.
  EXPECT_EQ(core::dumpCompact(toJson(BackupEntry{.path = "a", .directory = true})), R"({"path":"a","directory":true})");
  auto empty = catalog::sha256Hex("");
  // A size of 0 and a false directory flag are left out, but the checksum stays: an empty file has
  // the SHA-256 of no bytes, which is not an empty string.
  EXPECT_EQ(core::dumpCompact(toJson(BackupEntry{.path = "e", .sha256 = empty})),
            R"({"path":"e","sha256":")" + empty + R"("})");
  BackupManifest m;
  m.backup = Backup{.id = "i", .serviceID = "s", .kind = "memcached", .method = "ephemeral-configuration"};
  // The manifest has no rows, so files is written as null, and the unset mysqlDataLayout leaves
  // its key out altogether.
  auto j = toJson(m);
  EXPECT_TRUE(j["files"].is_null());
  EXPECT_FALSE(j.contains("mysqlDataLayout"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys are compared in sequence and the expected sequence is not alphabetical, so the JSON
  // type must keep the order in which toJson adds them.
  EXPECT_EQ(keys, (std::vector<std::string>{"backup", "service", "credentialsSHA256", "files"}));
  auto back = manifestFromJson(j);
  ASSERT_TRUE(back);
  // Closes the round trip: null for files must read back as no rows and not as a malformed member.
  EXPECT_TRUE(back->files.empty());
  EXPECT_EQ(back->backup, m.backup);
}

// A file system whose free space a test sets.
class FixedSpace : public FileSystemSpace {
 public:
  // Answers each query with the same figure whatever path is asked about, so the outcome does not
  // depend on the disk the test runs on.
  explicit FixedSpace(std::uint64_t bytes) : bytes_(bytes) {}
  Result<struct statfs> query(const std::string&) const override {
    struct statfs st{};
    // With a block size of 1 the count of available blocks is the number of free bytes, which
    // allows limits that are exact to the byte.
    st.f_bsize = 1;
    st.f_bavail = bytes_;
    return st;
  }

 private:
  std::uint64_t bytes_;
};

TEST(CopyData, CopiesPrivatelyWithChecksums) {
  TempDir dir;
  auto src = dir.sub("src");
  smallTree(src);
  ::chmod((src + "/a.txt").c_str(), 0644);
  auto dst = dir.sub("dst");
  auto copied = copyDataWithRustFSAudit(core::Context::background(), src, dst, std::nullopt, false);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->bytes, 16);
  for (const auto& row : copied->files) {
    // lstat looks at the entry itself, so a symbolic link made in place of a file could not pass
    // as one.
    struct stat st;
    ASSERT_EQ(::lstat((dst + "/" + row.path).c_str(), &st), 0) << row.path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // special bit fails too. The source a.txt was set to 0644, which shows that modes are not
    // carried over from the source.
    EXPECT_EQ(st.st_mode & 07777, row.directory ? 0700u : 0600u) << row.path;
    if (row.directory) {
      EXPECT_TRUE(row.sha256.empty());
      continue;
    }
    auto content = readFile(src + "/" + row.path);
    EXPECT_EQ(readFile(dst + "/" + row.path), content);
    EXPECT_EQ(row.sha256, catalog::sha256Hex(content)) << row.path;
  }
  // The destination root has no row in the inventory, so the loop above does not reach it and its
  // mode is checked on its own.
  struct stat st;
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The destination must be new.
  auto again = copyDataWithRustFSAudit(core::Context::background(), src, dst, std::nullopt, false);
  ASSERT_FALSE(again);
  // The first copy is complete and identical, and the second is still refused: an existing
  // destination is neither reused nor merged into.
  EXPECT_EQ(again.error().code, EEXIST);
}

// Nothing to compare against and an empty inventory are different things:
// only the first accepts a tree with entries.
TEST(CopyData, ExpectedInventoryIsComparedBeforeAnythingIsWritten) {
  TempDir dir;
  auto src = dir.sub("src");
  smallTree(src);
  auto good = copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("reference"), std::nullopt, false);
  ASSERT_TRUE(good);
  // Wrapped in std::cref this is a real expectation of no rows, unlike std::nullopt, which asks
  // for no comparison. It also has to outlive the copies, since only a reference is passed.
  const Inventory none;
  auto fewer = good->files;
  fewer.pop_back();
  auto resized = good->files;
  // Row 1 is a.txt, after the directory a; its recorded size becomes 6 against the 5 bytes on
  // disk.
  resized[1].size += 1;
  auto edited = good->files;
  // Path, flag and size still match, so the comparison with the scan passes. The difference
  // appears only once a.txt has been read and hashed, which is why this case leaves a destination
  // behind.
  edited[1].sha256 = catalog::sha256Hex("other");
  struct Case {
    std::string name;
    const Inventory* expected;
    std::string want;
    bool destinationMade;
  };
  std::vector<Case> cases = {
      {"empty inventory", &none, "backup inventory differs", false},
      {"one row fewer", &fewer, "backup inventory differs", false},
      {"other size", &resized, "backup inventory differs", false},
      {"other checksum", &edited, "backup file checksum differs; existing data is unchanged", true},
      {"same inventory", &good->files, "", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case needs a path of its own, since a failed copy may leave a partial destination and
    // an existing one is refused.
    auto dst = dir.sub("dst" + std::to_string(i));
    auto r = copyDataWithRustFSAudit(core::Context::background(), src, dst, std::cref(*c.expected), false);
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.name;
    EXPECT_EQ(core::pathExists(dst), c.destinationMade) << c.name;
  }
  TempDir emptyDir;
  mkdirs(emptyDir.sub("src"));
  // An empty expectation is met by an empty source, so the refusal in the table came from the
  // extra rows and not from the inventory being empty.
  auto emptyCopy = copyDataWithRustFSAudit(core::Context::background(), emptyDir.sub("src"), emptyDir.sub("dst"),
                                           std::cref(none), false);
  EXPECT_TRUE(emptyCopy) << emptyCopy.error().message;
}

TEST(CopyData, RefusesAFileChangedOrACancelledCopyOrTooLittleSpace) {
  TempDir dir;
  auto src = dir.sub("src");
  smallTree(src);

  // Needs 16 bytes plus the reserve; one byte short fails before the
  // destination exists.
  FixedSpace tight(kFreeSpaceReserve + 15);
  auto full = copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("full"), std::nullopt, false,
                                      CopyOptions{.space = &tight});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message,
            "not enough free disk space for a complete verified copy plus 64 MiB reserve; existing data is unchanged");
  EXPECT_FALSE(core::pathExists(dir.sub("full")));
  FixedSpace enough(kFreeSpaceReserve + 16);
  EXPECT_TRUE(copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("fits"), std::nullopt, false,
                                      CopyOptions{.space = &enough}));

  CopyOptions grow;
  // The scan recorded 11 bytes for a/b; the hook then makes it 23 before it is opened, so the
  // length read no longer agrees with the scan.
  grow.beforeFile = [&](const BackupEntry& row) {
    if (row.path == "a/b") writeFile(src + "/a/b", "second file, longer now");
  };
  auto grown = copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("grown"), std::nullopt, false, grow);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "database file changed during its snapshot");

  // One file at a time, so that what follows the cancellation is known:
  // the directories are made before any file, then a/b, the biggest file,
  // is the first copied; nothing after it is.
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  CopyOptions stop{.threads = 1};
  stop.beforeFile = [&, cancel = cancel](const BackupEntry& row) {
    if (row.path == "a/b") cancel();
  };
  // The source still has the longer a/b from the copy above. This call scans it anew, so 23 is now
  // the expected size and a/b remains the biggest file.
  auto cancelled = copyDataWithRustFSAudit(ctx, src, dir.sub("cancelled"), std::nullopt, false, stop);
  ASSERT_FALSE(cancelled);
  // The copy hands on the context's own error instead of wording one for the file it was stopped
  // at.
  EXPECT_EQ(cancelled.error().message, ctx.err().message);
  EXPECT_TRUE(core::pathExists(dir.sub("cancelled/a/c")));
  // a.txt has 5 bytes and a/c/empty none, so both are queued behind a/b and must not have been
  // created.
  EXPECT_FALSE(core::pathExists(dir.sub("cancelled/a.txt")));
  EXPECT_FALSE(core::pathExists(dir.sub("cancelled/a/c/empty")));
}

// Files of sizes around the copy's 256 KiB reads, more of them than there
// are threads, in a few directories.
void widerTree(const std::string& d) {
  // Pairs sizes with places by index: top is empty, x/a has 1 byte and x/f, with 3 MiB, is the
  // biggest. The same call always yields the same bytes, so a later call can restore a tree that a
  // test has changed.
  mkdirs(d + "/x/y");
  mkdirs(d + "/z");
  const std::size_t sizes[] = {0, 1, 4096, (256 << 10) - 1, 256 << 10, (256 << 10) + 1, 3 << 20, (1 << 20) + 7};
  const char* places[] = {"top", "x/a", "x/y/b", "x/y/c", "z/d", "z/e", "x/f", "g"};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string content(sizes[i], '\0');
    // The pattern repeats every 251 bytes, which does not divide 256 KiB, so neighbouring reads of
    // a file hold different bytes. In x/f (i = 6) the first read starts with 186 and the second
    // with 133; a buffer that is repeated or swapped therefore changes the content and its
    // checksum.
    for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * 7 + i * 31) % 251);
    writeFile(d + "/" + places[i], content);
  }
}

TEST(CopyData, SeveralFilesAtOnceGiveTheInventoryOfOneAtATime) {
  TempDir dir;
  auto src = dir.sub("src");
  widerTree(src);
  // The copy on one thread is the reference for the others, so its checksums are first compared
  // with hashes computed separately from the source.
  auto serial = copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("serial"), std::nullopt, false,
                                        CopyOptions{.threads = 1});
  ASSERT_TRUE(serial) << serial.error().message;
  for (const auto& row : serial->files) {
    if (row.directory) continue;
    EXPECT_EQ(row.sha256, catalog::sha256Hex(readFile(src + "/" + row.path))) << row.path;
  }
  auto scanned = scanData(src);
  ASSERT_TRUE(scanned);
  // Files are copied biggest first, but the rows must come back in the order of the scan.
  EXPECT_EQ(paths(serial->files), paths(scanned->files));
  // The last row hashes the 3 MiB file on a thread of its own.
  for (auto [threads, behindFrom] : {std::pair{0u, 16 << 20}, {3u, 16 << 20}, {8u, 16 << 20}, {3u, 1 << 20}}) {
    // Both values go into the name because 3 threads occur twice, and a destination must not exist
    // yet.
    auto dst = dir.sub("parallel" + std::to_string(threads) + "-" + std::to_string(behindFrom));
    // No file reaches 16 MiB, so those rows hash on the copying thread. From 1 MiB on with 3
    // threads, a worker's share of the 4,984,840 bytes is about 1.66 million: x/f exceeds it,
    // while g, at 1 MiB and 7 bytes, passes the lower limit but not the share.
    const CopyOptions options{.threads = threads, .hashBehindFrom = behindFrom};
    auto parallel = copyDataWithRustFSAudit(core::Context::background(), src, dst, std::nullopt, false, options);
    ASSERT_TRUE(parallel) << threads << ": " << parallel.error().message;
    EXPECT_EQ(parallel->files, serial->files) << threads;
    EXPECT_EQ(parallel->bytes, serial->bytes) << threads;
    // The serialized manifests are compared too, so the recorded text of a backup does not depend
    // on the number of threads.
    EXPECT_EQ(core::dumpCompact(toJson(BackupManifest{.files = parallel->files})),
              core::dumpCompact(toJson(BackupManifest{.files = serial->files})))
        << threads;
    for (const auto& row : serial->files) {
      if (row.directory) continue;
      EXPECT_EQ(readFile(dst + "/" + row.path), readFile(src + "/" + row.path)) << row.path;
    }
    // The copy back against the inventory, as a restore makes a generation.
    auto back = copyDataWithRustFSAudit(core::Context::background(), dst, dst + "-back", std::cref(serial->files),
                                        false, options);
    ASSERT_TRUE(back) << threads << ": " << back.error().message;
    EXPECT_EQ(back->files, serial->files) << threads;
  }
}

// Whichever thread copies it, one bad file fails the whole copy with its own
// error, never with that of a file stopped because of it: a source file that
// grows before its copy, or a copy back whose expected checksum differs.
TEST(CopyData, OneBadFileAmongSeveralFailsTheCopy) {
  TempDir dir;
  auto src = dir.sub("src");
  widerTree(src);
  auto good = copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("good"), std::nullopt, false);
  ASSERT_TRUE(good) << good.error().message;
  const std::string kChanged = "database file changed during its snapshot";
  const std::string kChecksum = "backup file checksum differs; existing data is unchanged";
  struct Case {
    std::string name;
    std::string bad;
    bool checksum;  // else it grows
  };
  // Covers both ends of the queue: x/f is started first, while the empty file top is the last,
  // when all the others have already been handed out.
  std::vector<Case> cases = {
      {"biggest file grows", "x/f", false},
      {"small file grows", "x/a", false},
      {"biggest file's checksum", "x/f", true},
      {"last file's checksum", "top", true},
  };
  // Numbers the destinations across all cases and thread counts, since each failed copy may leave
  // a partial one behind.
  int round = 0;
  for (const auto& c : cases) {
    // The last row hashes the biggest file on a thread of its own.
    for (auto [threads, behindFrom] : {std::pair{1u, 16 << 20}, {4u, 16 << 20}, {4u, 1 << 20}}) {
      const std::string what =
          c.name + ", " + std::to_string(threads) + " threads, behind from " + std::to_string(behindFrom);
      // Atomic because beforeFile runs on the copying threads, several of which may be in it at
      // once.
      std::atomic<bool> seen{false};
      std::atomic<int> afterIt{0};  // files started after the bad one
      CopyOptions options{.threads = threads, .hashBehindFrom = behindFrom};
      // Copied afresh each round, so a checksum falsified here does not reach good->files or a
      // later round.
      auto expected = good->files;
      for (auto& row : expected)
        if (c.checksum && row.path == c.bad) row.sha256 = catalog::sha256Hex("other");
      options.beforeFile = [&](const BackupEntry& row) {
        // Tested before seen is set below, so the bad file is not counted as coming after itself.
        if (seen) afterIt++;
        if (row.path != c.bad) return;
        seen = true;
        // Growing happens after the scan and before the file is opened: x/a goes from 1 byte to 5
        // and no longer fits its row.
        if (!c.checksum) writeFile(src + "/" + row.path, readFile(src + "/" + row.path) + "more");
      };
      // The checksum cases copy the intact first copy against the falsified rows, as a restore
      // would. The growing cases copy the source with no expectation, so only the length check can
      // refuse them.
      auto r = c.checksum ? copyDataWithRustFSAudit(core::Context::background(), dir.sub("good"),
                                                    dir.sub("dst" + std::to_string(round)), std::cref(expected),
                                                    false, options)
                          : copyDataWithRustFSAudit(core::Context::background(), src,
                                                    dir.sub("dst" + std::to_string(round)), std::nullopt, false,
                                                    options);
      ++round;
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().message, c.checksum ? kChecksum : kChanged) << what;
      // Proves that the hook reached the bad file, without which the failure would have some other
      // cause.
      EXPECT_TRUE(seen) << what;
      // One at a time, nothing starts after the bad file.
      if (threads == 1) {
        // Checked for one thread only: with several, other files may already have started when the
        // bad one fails, so their number is not fixed.
        EXPECT_EQ(afterIt.load(), 0) << what;
      }
      widerTree(src);  // as it was
    }
  }
}

const std::string kUUID = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// A RustFS object: dir/xl.meta linked to dir/<uuid>/xl.meta.bkp.
void rustFSTree(const std::string& d) {
  mkdirs(d + "/bucket/object/" + kUUID);
  writeFile(d + "/bucket/object/xl.meta", "metadata");
  writeFile(d + "/bucket/object/part.1", "part");
  // Both names now share one inode with a link count of 2, which is what the ordinary file rule
  // refuses and the RustFS audit has to recognise.
  ASSERT_EQ(::link((d + "/bucket/object/xl.meta").c_str(), (d + "/bucket/object/" + kUUID + "/xl.meta.bkp").c_str()),
            0);
}

TEST(RustFS, CopiesAQualifiedPairAsTwoFiles) {
  TempDir dir;
  auto src = dir.sub("src");
  rustFSTree(src);
  // The same tree fails the ordinary scan, so the success below depends on passing true for
  // rustFS.
  EXPECT_EQ(scanData(src).error().message,
            "database files must be owned regular files without symlinks, hardlinks or external tablespaces");
  auto copied = copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("dst"), std::nullopt, true);
  ASSERT_TRUE(copied) << copied.error().message;
  auto meta = dir.sub("dst/bucket/object/xl.meta");
  auto bkp = dir.sub("dst/bucket/object/" + kUUID + "/xl.meta.bkp");
  EXPECT_EQ(readFile(meta), "metadata");
  EXPECT_EQ(readFile(bkp), "metadata");
  struct stat a, b;
  ASSERT_EQ(::stat(meta.c_str(), &a), 0);
  ASSERT_EQ(::stat(bkp.c_str(), &b), 0);
  // Different inodes, and a link count of 1 on xl.meta, show that the pair was written as two
  // independent files and the hard link was not recreated.
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 1u);
}

TEST(RustFS, RefusesLinksOutsideThePairLayout) {
  // Two messages separate two findings: names inside the tree that do not form the permitted pair,
  // and a proper pair whose inode has still more names than were found inside.
  const std::string kUnqualified =
      "RustFS contains an unqualified hardlink layout; original data was left untouched";
  const std::string kOutside =
      "RustFS metadata has a link outside its data directory or changed during inspection";
  struct Case {
    std::string name;
    std::function<void(const std::string& data, const std::string& outside)> plant;
    std::string want;
  };
  // A file with one name inside and one outside is merely unqualified, since a single name is no
  // pair. In the case before the symbolic link the two inner names do qualify, but the link count
  // is 3, so the remaining name must lie outside the tree.
  std::vector<Case> cases = {
      {"uppercase uuid",
       [](const std::string& d, const std::string&) {
         auto upper = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
         std::filesystem::rename(d + "/bucket/object/" + kUUID, d + "/bucket/object/" + upper);
       },
       kUnqualified},
      {"uuid two levels down",
       [](const std::string& d, const std::string&) {
         mkdirs(d + "/bucket/object/deeper");
         std::filesystem::rename(d + "/bucket/object/" + kUUID, d + "/bucket/object/deeper/" + kUUID);
       },
       kUnqualified},
      {"third link inside",
       [](const std::string& d, const std::string&) {
         ::link((d + "/bucket/object/xl.meta").c_str(), (d + "/bucket/third").c_str());
       },
       kUnqualified},
      {"lone link to outside",
       [](const std::string& d, const std::string& outside) {
         ::link((d + "/bucket/object/part.1").c_str(), (outside + "/part").c_str());
       },
       kUnqualified},
      {"pair with a third link outside",
       [](const std::string& d, const std::string& outside) {
         ::link((d + "/bucket/object/xl.meta").c_str(), (outside + "/meta").c_str());
       },
       kOutside},
      {"symbolic link",
       [](const std::string& d, const std::string&) { ::symlink("part.1", (d + "/bucket/object/p").c_str()); },
       "RustFS snapshot requires owned regular files and directories without symlinks or external data"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto src = dir.sub("src");
    rustFSTree(src);
    // The outside directory is a sibling of the source within one temporary directory, which keeps
    // both on one file system, as hard links require.
    mkdirs(dir.sub("outside"));
    c.plant(src, dir.sub("outside"));
    auto r = copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("dst"), std::nullopt, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    // The audit runs before anything is written, so a refused layout leaves no destination at all.
    EXPECT_FALSE(core::pathExists(dir.sub("dst"))) << c.name;
  }
  TempDir dir;
  writeFile(dir.sub("file"), "");
  EXPECT_EQ(scanRustFSData(dir.sub("file")).error().message, "RustFS database root is not a directory");
}

TEST(RustFS, RefusesATreeTouchedDuringTheCopy) {
  const std::string kFile = "RustFS data identity changed during its cold snapshot; no usable backup was published";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> touch;
    std::string want;
  };
  std::vector<Case> cases = {
      // Touching the file about to be copied is seen by its own check.
      {"file touched", [](const std::string& d) { ::utimensat(AT_FDCWD, (d + "/bucket/object/part.1").c_str(), nullptr, 0); },
       kFile},
      // A new file changes its directory's identity; only the final scan sees it.
      {"file added", [](const std::string& d) { writeFile(d + "/bucket/new", "n"); },
       "RustFS data inventory changed during its cold snapshot"},
      {"directory touched", [](const std::string& d) { ::utimensat(AT_FDCWD, (d + "/bucket").c_str(), nullptr, 0); },
       "RustFS data identity changed during its cold snapshot"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto src = dir.sub("src");
    rustFSTree(src);
    // Modification times must move even on a coarse clock.
    struct timespec old[2] = {{1, 0}, {1, 0}};
    // Sets both times to one second after the epoch. Touching with a null time argument later sets
    // the current time, so the change shows however coarse the clock is.
    for (const auto& p : {"/bucket", "/bucket/object/part.1"}) ::utimensat(AT_FDCWD, (src + p).c_str(), old, 0);
    CopyOptions hook;
    hook.beforeFile = [&](const BackupEntry& row) {
      // Every case acts at the same moment, just before part.1 is opened. Adding bucket/new alters
      // the list of entries and also the modification time of bucket; the expected text shows that
      // the differing inventory is reported ahead of the differing identity.
      if (row.path == "bucket/object/part.1") c.touch(src);
    };
    auto r = copyDataWithRustFSAudit(core::Context::background(), src, dir.sub("dst"), std::nullopt, true, hook);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(RustFS, MetadataPairRule) {
  // The backup name must lie in a UUID directory directly beside its xl.meta.
  EXPECT_TRUE(rustFSMetadataPair({"o/xl.meta", "o/" + kUUID + "/xl.meta.bkp"}));
  // The names may come in either order, and a pair at the root of the tree has no leading
  // directory.
  EXPECT_TRUE(rustFSMetadataPair({kUUID + "/xl.meta.bkp", "xl.meta"}));
  EXPECT_FALSE(rustFSMetadataPair({"o/xl.meta", "p/" + kUUID + "/xl.meta.bkp"}));
  // Still 36 characters, but the last one, g, is not a hexadecimal digit.
  EXPECT_FALSE(rustFSMetadataPair({"o/xl.meta", "o/" + kUUID.substr(0, 35) + "g/xl.meta.bkp"}));
  // The length is right and all characters are allowed ones, but a 0 stands where the first hyphen
  // belongs, so the positions of the hyphens count.
  EXPECT_FALSE(rustFSMetadataPair({"o/xl.meta", "o/0a1b2c3d04e5f-6071-8293-a4b5c6d7e8f9/xl.meta.bkp"}));
  EXPECT_FALSE(rustFSMetadataPair({"o/xl.meta", "o/xl.meta"}));
  EXPECT_FALSE(rustFSMetadataPair({"o/xl.meta"}));
}

std::string hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Reading each char as unsigned keeps bytes from 0x80 up from becoming negative indexes into
  // digits. The loop goes by length, so NUL bytes are encoded too: a, NUL, b gives 610062.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(MySQLLayout, TablespacePaths) {
  TempDir dir;
  auto d = dir.sub("data");
  mkdirs(d + "/db");
  mkdirs(dir.sub("elsewhere"));
  writeFile(d + "/ibdata1", "x");
  writeFile(d + "/db/t.ibd", "x");
  writeFile(dir.sub("elsewhere/t.ibd"), "x");
  ::symlink((dir.sub("elsewhere/t.ibd")).c_str(), (d + "/db/linked.ibd").c_str());
  ::symlink(dir.sub("elsewhere").c_str(), (d + "/linkdir").c_str());
  writeFile(d + "/first", "x");
  ::link((d + "/first").c_str(), (d + "/second").c_str());
  // A directory with a tablespace's name, so the extension alone cannot make an entry pass.
  mkdirs(d + "/db/dir.ibd");
  const std::string kExternal =
      "MySQL uses external or absolute tablespace paths; use MySQL's logical backup tools before migrating this layout";
  const std::string kOutside = "MySQL tablespace is outside its managed data directory";
  const std::string kLinked = "MySQL tablespace is linked or unavailable; the original data was left untouched";
  struct Case {
    std::string hexName;
    std::string want;
  };
  // Refusals fall into stages: text that is empty, not whole hexadecimal pairs, absolute, or
  // contains NUL, CR or LF; then paths that climb out, such as db/../.., which ends above the
  // root; then the entry itself. linkdir/t.ibd ends in a regular file, yet is refused because a
  // directory on the way to it is a symbolic link.
  std::vector<Case> cases = {
      {hex("./ibdata1"), ""},
      {hex("db/t.ibd"), ""},
      {"", kExternal},
      {hex(std::string("a\0b", 3)), kExternal},
      {hex("a\rb"), kExternal},
      {hex("a\nb"), kExternal},
      {hex("/var/lib/t.ibd"), kExternal},
      {"zz", kExternal},
      {"ABC", kExternal},
      {hex(".."), kOutside},
      {hex("../x"), kOutside},
      {hex("db/../.."), kOutside},
      {hex("db/linked.ibd"), kLinked},
      {hex("linkdir/t.ibd"), kLinked},
      {hex("db/missing.ibd"), kLinked},
      {hex("db/dir.ibd"), "MySQL tablespace is not a regular data file"},
      {hex("second"),
       "database files must be owned regular files without symlinks, hardlinks or external tablespaces"},
  };
  for (const auto& c : cases) {
    auto r = mysqlDataPath(d, c.hexName);
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.hexName;
  }
}

// The audit client's output as a scripted client writes it.
Status readScripted(const std::string& dataDir, std::string output) {
  int fds[2];
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns a Status.
  EXPECT_EQ(::pipe(fds), 0);
  // Writing needs its own thread: the longest case is about 3 MB, far more than a pipe normally
  // holds, so writing it all before reading would block for good. The thread closes its end when
  // done, which is how the reader sees the end of the output.
  std::thread writer([fd = fds[1], output = std::move(output)] {
    // write may take only part of the data, so the loop resumes where the last call stopped.
    for (std::size_t done = 0; done < output.size();) {
      auto n = ::write(fd, output.data() + done, output.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto result = readMySQLAudit(fds[0], dataDir);
  ::close(fds[0]);
  // Joined only after the read end is closed: if the reader returned early, a writer still blocked
  // on a full pipe would otherwise never finish.
  writer.join();
  return result;
}

TEST(MySQLLayout, AuditReader) {
  TempDir dir;
  auto d = dir.sub("data");
  mkdirs(d);
  writeFile(d + "/ibdata1", "x");
  const std::string name = hex("ibdata1") + "\n";
  const std::string kIncomplete =
      "MySQL could not lock and audit its tablespaces; the service was left in its previous state";
  std::string many;
  // The bound is inclusive, which gives 200,001 lines, one above the limit. They all repeat one
  // name, so lines are counted and not distinct files.
  for (std::size_t i = 0; i <= kMaxInventoryRows; ++i) many += name;
  struct Case {
    std::string name;
    std::string output;
    std::string want;
  };
  // Success takes at least one name and the whole completion line. Output that ends before that
  // line, or in the middle of it, is treated as a failed audit even when every name so far was
  // good, and a reported engine is refused although a valid name and the completion line follow
  // it.
  std::vector<Case> cases = {
      {"complete", name + name + "VQX_FILE_AUDIT_COMPLETE\n", ""},
      {"no names", "VQX_FILE_AUDIT_COMPLETE\n", "MySQL returned no auditable tablespaces"},
      {"ends early", name + name, kIncomplete},
      {"ends mid-line", name + "VQX_FILE_AUDIT_COMP", kIncomplete},
      {"line over 16 KiB", std::string(kMySQLAuditLineLimit + 1, 'A') + "\nVQX_FILE_AUDIT_COMPLETE\n", kIncomplete},
      {"unsupported engine", "VQX_UNSUPPORTED_ENGINE:MEMORY\n" + name + "VQX_FILE_AUDIT_COMPLETE\n",
       "physical backups do not support external or memory-only SQL storage engines; use the database vendor "
       "logical backup tools"},
      {"absolute tablespace", hex("/var/lib/x.ibd") + "\nVQX_FILE_AUDIT_COMPLETE\n",
       "MySQL uses external or absolute tablespace paths; use MySQL's logical backup tools before migrating this "
       "layout"},
      {"200,001 names", many + "VQX_FILE_AUDIT_COMPLETE\n", "MySQL tablespace inventory exceeds its limit"},
  };
  for (const auto& c : cases) {
    auto r = readScripted(d, c.output);
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.name;
  }
}

TEST(MySQLLayout, PersistedSettingsAndLinkedTablespacesInAnyCase) {
  for (const std::string name : {"mysqld-auto.cnf", "MySQLd-Auto.CNF", "db/t.isl", "db/T.ISL", "db/m.Mrg"}) {
    // A new directory for each name, so every refusal is caused by one file and not by one left
    // from an earlier round.
    TempDir dir;
    auto d = dir.sub("data");
    mkdirs(d + "/db");
    writeFile(d + "/ibdata1", "x");
    // The layout is accepted before the file is added, which pins the later refusal on that file's
    // name; its content is a single x.
    EXPECT_TRUE(mysqlPhysicalLayout(d)) << name;
    writeFile(d + "/" + name, "x");
    auto r = mysqlPhysicalLayout(d);
    ASSERT_FALSE(r) << name;
    // Only the beginning of the message is compared, so its remaining text may change without
    // breaking this test.
    EXPECT_TRUE(r.error().message.starts_with("MySQL has persisted settings or external tablespace references"))
        << name;
  }
}

}  // namespace
}  // namespace vqx::control
