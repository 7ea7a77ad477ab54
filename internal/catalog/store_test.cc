/*
 * Exercises package extraction, inventory verification, early hashing, directory and lock
 * handling, and receipts against real files in temporary directories. Archives are built in
 * memory, written to disk and unpacked into a fresh payload directory, and the resulting tree is
 * then checked against the same inventory that described the archive. Outcomes are reduced to
 * strings, with success as the empty string and failure as the exact error message, so the wording
 * and the order of the checks are both pinned. The order of calls matters: the payload directory
 * exists before extraction, a receipt is written after it, and early hashes are settled before
 * verification reads them.
 */
#include "internal/catalog/store.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/catalog/sha256.h"
#include "internal/core/text.h"
#include "tests/support/archive.h"
#include "tests/support/tempdir.h"

namespace vqx::catalog {
namespace {

namespace fs = std::filesystem;
using vqx::testing::gzip;
using vqx::testing::TarBuilder;
using vqx::testing::TarMember;
using vqx::testing::TempDir;

// Three bytes long, which the damage cases rely on: "aab" and "abc" keep the size and reach the
// digest comparison, while "aaaa" is stopped by the size check.
const std::string kA = "aaa";
const std::string kX = "#!/bin/sh\necho x\n";

// Size and digest are computed from the content itself, so an entry matches its file until a test
// changes one side. The mode is taken as given and must equal the permissions the test puts on
// disk.
File regularFile(const std::string& path, const std::string& content, std::uint32_t mode) {
  return File{.path = path, .sha256 = sha256Hex(content), .size = static_cast<std::int64_t>(content.size()), .mode = mode};
}

// A small package: a file, an executable in a directory and a link.
Package samplePackage() {
  Package p;
  p.id = "sample-1.0.0-linux-amd64";
  // The directory bin is not an entry of its own; it is implied by "bin/x". The link has only a
  // path and a target, so its digest and size stay at their defaults.
  p.files = {regularFile("a", kA, 0644), regularFile("bin/x", kX, 0755), File{.path = "l", .target = "a"}};
  return p;
}

// Leaves out the end blocks so a caller can append further entries, padding or nothing at all.
// Returning the same builder lets the call be chained with end() and bytes().
TarBuilder& sampleEntries(TarBuilder& b) {
  return b.file("a", kA, 0644).dir("bin/").file("bin/x", kX, 0755).symlink("l", "a");
}

// The well-formed archive: all entries followed by the end blocks. Several cases cut it short,
// flip a bit in it or append to it.
std::string sampleArchive() {
  TarBuilder b;
  return gzip(sampleEntries(b).end().bytes());
}

// Gives "" on success and the error message otherwise. The payload directory is created here and
// mkdir must succeed, so each call needs its own TempDir. EXPECT is used because the fatal ASSERT
// macros work only in functions returning void.
std::string extractInto(const TempDir& dir, const std::string& archiveBytes, const Package& p) {
  std::string archive = dir.sub("download.tar.gz");
  vqx::testing::writeFile(archive, archiveBytes);
  std::string payload = dir.sub("payload");
  EXPECT_EQ(::mkdir(payload.c_str(), 0700), 0);
  auto s = extract(core::Context::background(), archive, payload, p);
  return s ? "" : s.error().message;
}

TEST(Extract, UnpacksExactlyTheInventory) {
  TempDir dir;
  ASSERT_EQ(extractInto(dir, sampleArchive(), samplePackage()), "");
  std::string payload = dir.sub("payload");
  EXPECT_EQ(vqx::testing::readFile(payload + "/a"), kA);
  struct stat st;
  ASSERT_EQ(::stat((payload + "/bin/x").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits as well as the permissions, so a stray special
  // bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((payload + "/bin").c_str(), &st), 0);
  // Directories have no mode in the inventory; the unpacked one must be private to its owner,
  // which is also what verification demands later.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(fs::read_symlink(payload + "/l").string(), "a");
  // The false argument means no receipt may be present, which fits a tree that has been extracted
  // but not yet given one.
  EXPECT_TRUE(verifyInventory(core::Context::background(), payload, false, samplePackage()));
}

// The inventory check hands the native checks the first bytes of what it
// hashed, so they need not open every member again.
TEST(VerifyInventory, KeepsTheFirstBytesOfEveryFileItHashed) {
  TempDir dir;
  // Three times the head length, so a head holding the whole file would be noticed.
  const std::string big(3 * kClassifyBytes, 'b');
  Package p;
  p.id = "sample-1.0.0-linux-amd64";
  p.files = {regularFile("a", kA, 0644), regularFile("big", big, 0644), regularFile("bin/x", kX, 0755),
             File{.path = "l", .target = "a"}};
  TarBuilder b;
  ASSERT_EQ(extractInto(dir, gzip(b.file("a", kA, 0644).file("big", big, 0644).dir("bin/").file("bin/x", kX, 0755)
                                       .symlink("l", "a").end().bytes()),
                        p),
            "");
  FileHeads heads;
  // The two null arguments leave out early hashes and extraction records, so each regular file has
  // to be read here. The 1 keeps the hashing on the caller's thread.
  ASSERT_TRUE(verifyInventory(core::Context::background(), dir.sub("payload"), false, p, nullptr, nullptr, 1, &heads));
  // Heads are parallel to the inventory: one slot per entry in p.files order, with the link's slot
  // present but empty.
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0], kA);
  // Only the first kClassifyBytes of the file are kept, whereas "a" and "bin/x" are short enough
  // to be kept whole.
  EXPECT_EQ(heads[1], big.substr(0, kClassifyBytes));
  EXPECT_EQ(heads[2], kX);
  EXPECT_EQ(heads[3], std::nullopt) << "a link has no bytes";
}

TEST(Extract, RefusesHostileArchives) {
  Package p = samplePackage();
  // Adds no end blocks by itself. That does not disturb the refusals below, because an archive
  // without them is accepted when its entries are complete, as the "no end blocks" case shows.
  auto with = [](const std::function<void(TarBuilder&)>& f) {
    TarBuilder b;
    f(b);
    return gzip(b.bytes());
  };
  // Puts the complete valid inventory first, so whatever f adds afterwards is the only thing that
  // can decide the verdict.
  auto sampleThen = [&](const std::function<void(TarBuilder&)>& f) {
    return with([&](TarBuilder& b) {
      sampleEntries(b);
      f(b);
    });
  };
  // One mebibyte of zeros, exactly the padding allowed after the end blocks. One more byte, as in
  // "padding beyond the allowance", tips it over.
  std::string mib(1 << 20, '\0');
  // A broken gzip checksum is noticed when the decoder reaches the end of
  // the member, after every byte before it was delivered: inside the tar
  // reader for an archive that ends without end blocks, in the trailing read
  // when the end blocks (and any padding) precede it.
  std::string corruptShort = with([](TarBuilder& b) { sampleEntries(b); });
  // A gzip member ends with a four-byte CRC and a four-byte length, so the sixth byte from the end
  // lies inside the CRC. Flipping a bit there leaves the compressed data and the length intact.
  corruptShort[corruptShort.size() - 6] ^= 0x40;
  std::string corruptEnded = sampleArchive();
  corruptEnded[corruptEnded.size() - 6] ^= 0x40;
  // The zeros alone would be within the allowance, since 300000 is less than 1048576, so the
  // refusal comes from the checksum and not from the amount of padding.
  std::string corruptPadded = sampleThen([](TarBuilder& b) { b.end().append(std::string(300000, '\0')); });
  corruptPadded[corruptPadded.size() - 6] ^= 0x40;

  struct Case {
    const char* what;
    std::string archive;
    std::string message;  // empty: accepted
  };
  // Each message also fixes which check comes first. The size and mode cases fail before any
  // content is compared, and "other content" uses "abc", the same length as the real file, to get
  // as far as the digest.
  std::vector<Case> cases = {
      {"leading ./", with([](TarBuilder& b) { b.file("./a", kA); }), "archive contains an unsafe path"},
      {"dot-dot element", with([](TarBuilder& b) { b.file("bin/../a", kA); }), "archive contains an unsafe path"},
      {"absolute name", with([](TarBuilder& b) { b.file("/a", kA); }), "archive contains an unsafe path"},
      {"receipt name", with([](TarBuilder& b) { b.file(".vqx-receipt.json", "{}"); }),
       "archive contains an unsafe path"},
      {"reserved element", with([](TarBuilder& b) { b.file("bin/.vqx-stage-1/x", kX); }),
       "archive contains an unsafe path"},
      {"PAX path that escapes", with([](TarBuilder& b) { b.pax({{"path", "../a"}}).file("a", kA); }),
       "archive contains an unsafe path"},
      {"GNU long name that escapes", with([](TarBuilder& b) { b.gnuLong('L', "/etc/passwd").file("a", kA); }),
       "archive contains an unsafe path"},
      {"PAX global header", with([](TarBuilder& b) { b.pax({{"comment", "x"}}, 'g'); sampleEntries(b).end(); }),
       "archive contains an undeclared or duplicate file"},
      {"sparse PAX records", with([](TarBuilder& b) { b.pax({{"GNU.sparse.size", "3"}}).file("a", kA); }),
       "sparse files and extended attributes are not allowed"},
      {"extended attributes", with([](TarBuilder& b) { b.pax({{"SCHILY.xattr.user.x", "1"}}).file("a", kA); }),
       "sparse files and extended attributes are not allowed"},
      {"GNU sparse entry", with([](TarBuilder& b) { b.add({.name = "a", .type = 'S', .data = kA}); }),
       "archive contains a hard link or unsupported file type"},
      {"hard link to an inventory name", with([](TarBuilder& b) {
         // The link's name is in the inventory and its target has already been unpacked, so the
         // entry type is the remaining ground for refusal.
         b.file("bin/x", kX, 0755).add({.name = "a", .type = '1', .linkName = "bin/x"});
       }),
       "archive contains a hard link or unsupported file type"},
      {"hard link under another name", with([](TarBuilder& b) {
         // "b" is not in the inventory. The expected message shows that the name is looked up
         // before the entry type is judged.
         b.add({.name = "b", .type = '1', .linkName = "a"});
       }),
       "archive contains an undeclared or duplicate file"},
      {"FIFO", with([](TarBuilder& b) { b.add({.name = "a", .type = '6'}); }),
       "archive contains a hard link or unsupported file type"},
      {"symlink with data", with([](TarBuilder& b) {
         // Name and target both match the inventory, but the header claims four bytes of data,
         // which a symbolic link must not have.
         b.add({.name = "l", .type = '2', .mode = 0777, .linkName = "a", .sizeField = 4});
       }),
       "archive symbolic link differs from the signed inventory"},
      {"symlink elsewhere", with([](TarBuilder& b) { b.symlink("l", "bin/x"); }),
       "archive symbolic link differs from the signed inventory"},
      {"regular file for a link", with([](TarBuilder& b) { b.file("l", "a"); }),
       "archive symbolic link differs from the signed inventory"},
      {"type bits in the mode field", with([](TarBuilder& b) { b.file("a", kA, 0100644); }),
       "archive size or mode differs from the signed inventory"},
      {"other mode", with([](TarBuilder& b) { b.file("a", kA, 0600); }),
       "archive size or mode differs from the signed inventory"},
      {"other size", with([](TarBuilder& b) { b.file("a", "aaaa"); }),
       "archive size or mode differs from the signed inventory"},
      {"other content", with([](TarBuilder& b) { b.file("a", "abc"); }),
       "extracted file differs from the signed inventory"},
      {"duplicate file", with([](TarBuilder& b) { b.file("a", kA).file("a", kA); }),
       "archive contains an undeclared or duplicate file"},
      {"undeclared directory", with([](TarBuilder& b) { b.dir("etc/"); }),
       "archive contains an undeclared or repeated directory"},
      {"repeated directory", with([](TarBuilder& b) { b.dir("bin/").dir("bin"); }),
       "archive contains an undeclared or repeated directory"},
      {"missing inventory file", with([](TarBuilder& b) { b.file("a", kA).symlink("l", "a").end(); }),
       "archive is missing signed inventory files"},
      {"truncated archive", sampleArchive().substr(0, 40), "gzip: unexpected end of compressed data"},
      {"exactly the padding allowance", sampleThen([&](TarBuilder& b) { b.end().append(mib); }), ""},
      {"padding beyond the allowance", sampleThen([&](TarBuilder& b) { b.end().append(mib + '\0'); }),
       "archive has excessive padding or an invalid gzip trailer"},
      {"non-zero padding", sampleThen([](TarBuilder& b) { b.end().append(std::string(100, '\0') + "x"); }),
       "archive contains trailing non-padding data"},
      {"no end blocks", sampleThen([](TarBuilder&) {}), ""},
      {"second gzip member of zeros", sampleArchive() + gzip(std::string(4096, '\0')), ""},
      {"second gzip member with data", sampleArchive() + gzip("x"), "archive contains trailing non-padding data"},
      {"bytes after the gzip member", sampleArchive() + "garbage",
       "archive has excessive padding or an invalid gzip trailer"},
      {"broken gzip checksum", corruptShort, "gzip: incorrect data check"},
      {"broken gzip checksum after the end blocks", corruptEnded,
       "archive has excessive padding or an invalid gzip trailer"},
      {"broken gzip checksum after padding", corruptPadded, "archive has excessive padding or an invalid gzip trailer"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, because extractInto creates the payload directory and a
    // refused archive may leave files behind.
    TempDir dir;
    EXPECT_EQ(extractInto(dir, c.archive, p), c.message) << c.what;
  }
}

// What extract said about an archive in a child process, and how far the
// child's peak resident memory rose above what it held when it began.
struct Measured {
  std::string message;
  // In KiB, the unit the kernel reports; compared with the bound only after the message has been
  // checked.
  long growthKiB = 0;
};

// A kB field of /proc/self/status.
long statusKiB(const char* field) {
  std::string text = vqx::testing::readFile("/proc/self/status");
  // The colon is part of the search, so a field whose name merely begins with the given one is not
  // taken by mistake.
  auto at = text.find(std::string(field) + ":");
  // The offset skips the name and its colon; strtol then skips blanks and stops at the unit, so
  // "VmRSS:   1234 kB" yields 1234. A missing field yields -1.
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + std::strlen(field) + 1, nullptr, 10);
}

// Peak memory is counted for a whole process, so the extraction runs in a forked child where
// earlier tests cannot have raised the peak. The child sends back the growth on one line and the
// error message after it.
Measured extractInChild(const TempDir& dir, const std::string& archiveBytes, const Package& p) {
  std::string archive = dir.sub("download.tar.gz");
  vqx::testing::writeFile(archive, archiveBytes);
  std::string payload = dir.sub("payload");
  EXPECT_EQ(::mkdir(payload.c_str(), 0700), 0);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit on each path, so it runs no destructors or test teardown;
  // otherwise its copy of the TempDir could act on the directory the parent still uses.
  if (pid == 0) {
    ::close(fds[0]);
    // Memory the parent freed is given back first, so what extract uses
    // shows up as new pages; then the peak is reset to what is held now.
    ::malloc_trim(0);
    int clear = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    // Writing "5" to clear_refs makes the kernel lower VmHWM to the current resident size. If that
    // fails the figures would mean nothing, so the child exits with 1 and the parent's status
    // check fails.
    if (clear < 0 || ::write(clear, "5", 1) != 1) ::_exit(1);
    ::close(clear);
    // Read after the reset, so that VmHWM minus this value is what extraction added at its peak
    // and not what the child inherited.
    long start = statusKiB("VmRSS");
    auto s = extract(core::Context::background(), archive, payload, p);
    // The first newline separates the number from the message. A success therefore reads as a
    // number, a newline and nothing more, which differs from a child that died without reporting.
    std::string report = std::to_string(statusKiB("VmHWM") - start) + "\n" + (s ? "" : s.error().message);
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  // Reads until end of file, which arrives only because the parent has closed its own write end
  // and the child's closes on exit. Draining the pipe before waitpid also means a long report
  // cannot block the child.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto nl = report.find('\n');
  // Without a newline the child ended before its report; the text returned here matches no
  // expected message, so the calling test fails too.
  if (nl == std::string::npos) return {"child reported nothing", 0};
  // Splits at the first newline: "512\nsome error" becomes the message "some error" and a growth
  // of 512.
  return {report.substr(nl + 1), std::stol(report.substr(0, nl))};
}

// Extended headers that each stay under their own limit still cannot add
// up: many small records, many large ones and many empty headers before one
// entry are refused early, with memory staying a small multiple of the
// limit instead of growing with the archive.
TEST(Extract, ExtendedHeaderFloodsAreRefusedWithBoundedMemory) {
  const std::string kRefused = "tar extended headers before one entry exceed 4 MiB";
  // Every extended header precedes the single entry "a", so their sizes add up against one limit
  // instead of starting afresh at each entry.
  auto flood = [](int headers, const std::vector<std::pair<std::string, std::string>>& records) {
    TarBuilder b;
    for (int i = 0; i < headers; ++i) b.pax(records);
    return gzip(b.file("a", kA).end().bytes());
  };
  // About 1 MiB of the smallest records a header can carry.
  std::vector<std::pair<std::string, std::string>> tiny(170000, {"a", "b"});
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
  };
  // Both record floods hold about 24 MB before one entry, far beyond 4 MiB. The empty headers
  // carry no records, yet 20000 header blocks of 512 bytes make about 10 MB, so the blocks
  // themselves must count towards the limit.
  std::vector<Case> cases = {
      {"small records", flood(24, tiny), kRefused},
      {"large records", flood(24, {{"comment", std::string(1000000, 'x')}}), kRefused},
      {"empty headers", flood(20000, {}), kRefused},
      {"one full header is still accepted", [] {
         TarBuilder b;
         // A single header of about 1 MB stays under the total, and the complete sample follows
         // it, so extraction has to succeed.
         sampleEntries(b.pax({{"comment", std::string(1000000, 'x')}}));
         return gzip(b.end().bytes());
       }(),
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto m = extractInChild(dir, c.archive, samplePackage());
    EXPECT_EQ(m.message, c.message) << c.what;
    // 32 MiB, eight times the header limit. The bound applies to the accepted archive as well as
    // to the refused ones.
    EXPECT_LT(m.growthKiB, 32 * 1024) << c.what;
  }
}

TEST(Extract, StopsWhenCancelled) {
  TempDir dir;
  std::string archive = dir.sub("download.tar.gz");
  vqx::testing::writeFile(archive, sampleArchive());
  ASSERT_EQ(::mkdir(dir.sub("payload").c_str(), 0700), 0);
  // Cancelled before extraction starts, so the outcome does not depend on timing. The archive is
  // valid, which leaves the cancellation as the sole reason to fail.
  auto wc = core::Context::withCancel(core::Context::background());
  wc.cancel();
  auto s = extract(wc.context, archive, dir.sub("payload"), samplePackage());
  ASSERT_FALSE(s);
  // The context's own error has to come through unchanged, not wrapped in an archive error.
  EXPECT_EQ(s.error().message, wc.context.err().message);
}

// An unpacked sample with its receipt, to be damaged by each case.
class Installed : public ::testing::Test {
 protected:
  // The receipt comes second because it is written into the unpacked tree. A fatal failure in
  // SetUp keeps the test body from running on a half-made installation.
  void SetUp() override {
    ASSERT_EQ(extractInto(dir_, sampleArchive(), samplePackage()), "");
    ASSERT_TRUE(writeReceipt(payload(), samplePackage()));
  }
  std::string payload() const { return dir_.sub("payload"); }
  // Allows a receipt, unlike a check made straight after extraction, and folds the result into ""
  // or the message.
  std::string verify() const {
    auto s = verifyInventory(core::Context::background(), payload(), true, samplePackage());
    return s ? "" : s.error().message;
  }
  TempDir dir_;
};

TEST_F(Installed, EveryTamperingIsReported) {
  // The untouched tree must pass first; otherwise a later failure could not be put down to the
  // damage.
  EXPECT_EQ(verify(), "");
  struct stat st;
  ASSERT_EQ(::stat((payload() + "/.vqx-receipt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  struct Case {
    const char* what;
    // Receives the payload directory, not a file path, so a case can add entries as well as alter
    // them.
    std::function<void(const std::string&)> damage;
    std::string message;
  };
  // Each case changes one property. "aab" keeps the three-byte size and so reaches the checksum,
  // while "aaaa" stops at the size. The hard-link case raises the link count of "a" as well as
  // adding an undeclared name, and the expected message is the one about links.
  std::vector<Case> cases = {
      {"changed byte", [](const std::string& p) { vqx::testing::writeFile(p + "/a", "aab", 0644); },
       "installed package checksum verification failed"},
      {"group-writable file", [](const std::string& p) { ::chmod((p + "/a").c_str(), 0664); },
       "installed file size or permissions changed"},
      {"set-user-id bit", [](const std::string& p) { ::chmod((p + "/bin/x").c_str(), 04755); },
       "installed file size or permissions changed"},
      {"longer file", [](const std::string& p) { vqx::testing::writeFile(p + "/a", "aaaa", 0644); },
       "installed file size or permissions changed"},
      {"extra file", [](const std::string& p) { vqx::testing::writeFile(p + "/b", "", 0644); },
       "installed package contains an undeclared file"},
      {"extra directory", [](const std::string& p) { ::mkdir((p + "/etc").c_str(), 0700); },
       "installed package has an undeclared directory"},
      {"open directory", [](const std::string& p) { ::chmod((p + "/bin").c_str(), 0755); },
       "VQX's package directory must be private (permissions 0700); its permissions were not changed"},
      {"missing file", [](const std::string& p) { ::unlink((p + "/bin/x").c_str()); },
       "installed package is missing files"},
      {"hard-linked file", [](const std::string& p) { ::link((p + "/a").c_str(), (p + "/bin/a2").c_str()); },
       "package files must belong to this account and must not be hard linked"},
      {"link retargeted",
       [](const std::string& p) {
         ::unlink((p + "/l").c_str());
         ::symlink("bin/x", (p + "/l").c_str());
       },
       "installed symbolic link target changed"},
      {"link replaced by a file",
       [](const std::string& p) {
         ::unlink((p + "/l").c_str());
         // The file's content equals the link's old target, so the entry type is what gives it
         // away.
         vqx::testing::writeFile(p + "/l", "a", 0644);
       },
       "installed symbolic link was replaced"},
      {"file replaced by a link",
       [](const std::string& p) {
         ::unlink((p + "/a").c_str());
         ::symlink("bin/x", (p + "/a").c_str());
       },
       "installed file is not a regular file"},
      {"receipt readable by others", [](const std::string& p) { ::chmod((p + "/.vqx-receipt.json").c_str(), 0644); },
       "invalid installed receipt"},
  };
  // Hashing on other threads while the tree is walked, or on the caller's
  // thread after the walk: the same verdict.
  for (unsigned threads : {0u, 1u}) {
    for (const auto& c : cases) {
      // Damage goes to a separate tree, which leaves the fixture's own installation intact for the
      // check after the loops.
      TempDir fresh;
      ASSERT_EQ(extractInto(fresh, sampleArchive(), samplePackage()), "");
      ASSERT_TRUE(writeReceipt(fresh.sub("payload"), samplePackage()));
      c.damage(fresh.sub("payload"));
      auto s = verifyInventory(core::Context::background(), fresh.sub("payload"), true, samplePackage(), nullptr,
                               nullptr, threads);
      EXPECT_EQ(s ? "" : s.error().message, c.message) << c.what << " threads " << threads;
    }
  }
  // Without a receipt allowed, the receipt itself is undeclared.
  auto s = verifyInventory(core::Context::background(), payload(), false, samplePackage());
  // This tree was not damaged and passed with the receipt allowed, so the flag alone changes the
  // verdict.
  EXPECT_EQ(s ? "" : s.error().message, "installed package contains an undeclared file");
}

// The replacement script has the same 17 bytes and mode as the original, so its damage shows only
// in the digest. That makes it a content problem competing with structural ones.
TEST_F(Installed, FirstProblemInWalkOrderWins) {
  // bin/x sorts before l; damage both content and structure and the content
  // problem, earlier in the walk, is the one reported.
  vqx::testing::writeFile(payload() + "/bin/x", "#!/bin/sh\necho y\n", 0755);
  ::unlink((payload() + "/l").c_str());
  // A regular file in place of the link is a structural problem, detectable without hashing, but
  // it lies later in the walk.
  vqx::testing::writeFile(payload() + "/l", "a", 0644);
  EXPECT_EQ(verify(), "installed package checksum verification failed");
  // Contents are hashed while the tree is walked, yet a damaged file that
  // lies after a structural problem does not hide it.
  ASSERT_EQ(::mkdir((payload() + "/0-extra").c_str(), 0700), 0);
  // "0-extra" sorts before "a" and "bin", so it is now the first problem met, although the two
  // earlier kinds of damage are still there.
  EXPECT_EQ(verify(), "installed package has an undeclared directory");
}

// Extraction records what it wrote and checked; the inventory check takes
// that record instead of reading a file again only while the file is
// exactly the one recorded.
TEST(WrittenFiles, StandInForRereadingOnlyWhileUnchanged) {
  // Extracts through an open DurableTree so that the record of written files can be collected, and
  // returns the payload path. The TempDir belongs to the caller and must outlive that path.
  auto extracted = [](const TempDir& dir, WrittenFiles& written) {
    std::string archive = dir.sub("download.tar.gz");
    vqx::testing::writeFile(archive, sampleArchive());
    EXPECT_EQ(::mkdir(dir.sub("payload").c_str(), 0700), 0);
    auto tree = core::DurableTree::open(dir.sub("payload"));
    EXPECT_TRUE(tree);
    auto s = extract(core::Context::background(), archive, *tree, samplePackage(), &written);
    EXPECT_TRUE(s) << s.error().message;
    return dir.sub("payload");
  };
  // Passes the extraction record and no early hashes, so any file not matched by the record has to
  // be read again.
  auto verify = [](const std::string& payload, const WrittenFiles& written) {
    auto s = verifyInventory(core::Context::background(), payload, false, samplePackage(), nullptr, &written);
    return s ? "" : s.error().message;
  };
  // Builds the identity from a fresh stat, giving the tests something to compare with a record or
  // to put in its place.
  auto identity = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return core::FileIdentity::of(st);
  };
  // Every regular file, as it is now; links are not in it.
  {
    TempDir dir;
    WrittenFiles written;
    std::string payload = extracted(dir, written);
    // Two entries for three inventory members: "a" and "bin/x", without the link.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(written.at("a") == identity(payload + "/a"));
    EXPECT_TRUE(written.at("bin/x") == identity(payload + "/bin/x"));
    EXPECT_EQ(verify(payload, written), "");
  }
  // Waits until the file clock has passed the recorded change time, so a
  // change cannot fall into the same tick.
  auto pastRecorded = [](const core::FileIdentity& id) {
    for (;;) {
      struct timespec now;
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      // Strictly later, seconds first and then nanoseconds. With 100 s and 5 ns recorded, a clock
      // still at 100 s and 5 ns keeps waiting, while 100 s and 9 ns returns.
      if (now.tv_sec > id.ctimeSec || (now.tv_sec == id.ctimeSec && now.tv_nsec > id.ctimeNsec)) return;
      std::this_thread::yield();
    }
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
  };
  // All three changes leave "aab" in a file of the same size, so size alone cannot reveal them;
  // the record has to be rejected by the rest of the file's identity.
  const Case cases[] = {
      {"same-size rewrite in place",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // Writes one byte at offset 2, turning "aaa" into "aab" in the same inode.
         ASSERT_EQ(::pwrite(fd, "b", 1, 2), 1);
         ::close(fd);
       }},
      {"rewrite with its old times put back",
       [](const std::string& path) {
         struct stat st;
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         vqx::testing::writeFile(path, "aab", 0644);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         // utimensat can restore access and modification times, but the change time cannot be set
         // this way and moves forward, which is what betrays the rewrite.
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced by another file",
       [](const std::string& path) {
         vqx::testing::writeFile(path + ".new", "aab", 0644);
         // The rename puts a different inode under the old name.
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WrittenFiles written;
    std::string payload = extracted(dir, written);
    // Must come before the change: within the same clock tick the change time could equal the
    // recorded one and the stale record would still seem to match.
    pastRecorded(written.at("a"));
    c.change(payload + "/a");
    EXPECT_EQ(verify(payload, written), "installed package checksum verification failed") << c.what;
  }
  // The record is what the check trusts: a record matching the file as it
  // is now (taken here after the damage, which extraction never does)
  // passes without the file being read.
  {
    TempDir dir;
    WrittenFiles written;
    std::string payload = extracted(dir, written);
    pastRecorded(written.at("a"));
    vqx::testing::writeFile(payload + "/a", "aab", 0644);
    EXPECT_EQ(verify(payload, written), "installed package checksum verification failed");
    // With the record replaced by the damaged file's identity, the same tree that failed a moment
    // ago passes, which shows that its content was not read.
    written["a"] = identity(payload + "/a");
    EXPECT_EQ(verify(payload, written), "");
    // Size and mode are still checked against the inventory.
    ASSERT_EQ(::chmod((payload + "/a").c_str(), 0664), 0);
    // chmod moves the change time, so the record is refreshed again. It then matches the file, and
    // the refusal can come only from the mode differing from the inventory.
    written["a"] = identity(payload + "/a");
    EXPECT_EQ(verify(payload, written), "installed file size or permissions changed");
  }
}

// A tree with one file big enough to be hashed early, its times settled
// before the early hashing starts.
class EarlyHashed : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3 << 19 is 1572864 bytes, or 1.5 MiB.
    big_.assign(3 << 19, '\0');
    // The first term repeats every 256 bytes; adding i / 977 shifts it as the file goes on, so
    // blocks read twice, skipped or swapped would change the digest.
    for (std::size_t i = 0; i < big_.size(); i++) big_[i] = static_cast<char>(i * 131 + i / 977);
    package_.id = "early-1.0.0-linux-amd64";
    package_.files = {regularFile("big", big_, 0644), regularFile("bin/x", kX, 0755)};
    ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir() + "/bin").c_str(), 0700), 0);
    vqx::testing::writeFile(dir() + "/big", big_, 0644);
    vqx::testing::writeFile(dir() + "/bin/x", kX, 0755);
    // Lets the new files' times fall behind the clock before any EarlyHashes starts. Tests that
    // write more files repeat this wait for the same reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string dir() const { return tmp_.sub("pkg"); }
  // Early hashes are passed by reference because verification counts in them the digests it takes;
  // used() is therefore meaningful only after this call.
  std::string verify(EarlyHashes& early, unsigned threads = 0) const {
    auto s = verifyInventory(core::Context::background(), dir(), false, package_, &early, nullptr, threads);
    return s ? "" : s.error().message;
  }
  TempDir tmp_;
  std::string big_;
  // Tests that add files extend this inventory and the directory on disk together, since
  // verification refuses a file missing from either side.
  Package package_;
};

TEST_F(EarlyHashed, DigestOfAnUnchangedFileIsUsed) {
  EarlyHashes early(dir(), 2);
  // Waits for the early hashing to finish, so the count below does not depend on how far the
  // threads had got.
  early.settle();
  EXPECT_EQ(verify(early), "");
  // Only "big" counts; "bin/x" is 17 bytes long and is left to the inventory check.
  EXPECT_EQ(early.used(), 1u);
  // The same with the inventory check on the caller's thread alone.
  {
    EarlyHashes single(dir(), 1);
    single.settle();
    EXPECT_EQ(verify(single, 1), "");
    EXPECT_EQ(single.used(), 1u);
  }
  // A damaged file is reported the same way whether or not its digest was
  // taken early.
  std::string bad = big_;
  bad[12345] ^= 1;
  vqx::testing::writeFile(dir() + "/big", bad, 0644);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A new object is needed because the earlier ones hold digests of the undamaged file. This one
  // hashes the damaged content early, and the mismatch still has to surface.
  EarlyHashes again(dir(), 2);
  again.settle();
  EXPECT_EQ(verify(again), "installed package checksum verification failed");
}

// A walk kept near the top leaves a big file further down to the inventory
// check, which still finds it intact or damaged.
TEST_F(EarlyHashed, FilesBelowTheDepthAreLeftToTheInventoryCheck) {
  package_.files.push_back(regularFile("bin/deep/big", big_, 0644));
  ASSERT_EQ(::mkdir((dir() + "/bin/deep").c_str(), 0700), 0);
  vqx::testing::writeFile(dir() + "/bin/deep/big", big_, 0644);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  struct Case {
    unsigned depth;
    std::size_t used;  // digests taken early: "big", then "bin/deep/big"
  };
  // "big" lies at the root and "bin/deep/big" two directories down. Depths 0 and 1 both stop above
  // the second file and give one early digest, while an unlimited walk gives two; all three must
  // verify.
  for (const Case& c : {Case{EarlyHashes::kAnyDepth, 2}, Case{1, 1}, Case{0, 1}}) {
    EarlyHashes early(dir(), 2, c.depth);
    early.settle();
    EXPECT_EQ(verify(early), "") << c.depth;
    EXPECT_EQ(early.used(), c.used) << c.depth;
  }
  std::string bad = big_;
  bad[777] ^= 1;
  vqx::testing::writeFile(dir() + "/bin/deep/big", bad, 0644);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Depth 1 keeps the walk out of bin/deep, so the flipped bit can be found only by the inventory
  // check's own reading.
  EarlyHashes early(dir(), 2, 1);
  early.settle();
  EXPECT_EQ(verify(early), "installed package checksum verification failed");
}

TEST_F(EarlyHashed, FileReadWhileHashedGivesTheDigestOfEveryByte) {
  // A file this big is read on a second thread while it is hashed; its size
  // is no multiple of the read chunks, and damage in its first or last
  // chunk is found.
  std::string huge(9 * 1048576 + 12345, '\0');
  // As with the fixture's file, the slowly growing second term keeps the pattern from repeating,
  // so a chunk hashed out of order would show. The file is 9449529 bytes long.
  for (std::size_t i = 0; i < huge.size(); i++) huge[i] = static_cast<char>(i * 7 + i / 4099);
  // Replaces the fixture's entry for "big"; "bin/x" stays as it is.
  package_.files[0] = regularFile("big", huge, 0644);
  // The inventory always describes huge, so only that content can verify. Each call rewrites the
  // file and hashes it with a new EarlyHashes object.
  auto check = [&](const std::string& content, const std::string& want) {
    vqx::testing::writeFile(dir() + "/big", content, 0644);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EarlyHashes early(dir(), 2);
    early.settle();
    EXPECT_EQ(verify(early), want);
    // One early digest is expected even for damaged content: the file did not change after
    // hashing, so the digest is valid and is itself what exposes the damage.
    EXPECT_EQ(early.used(), 1u);
  };
  check(huge, "");
  // The first byte and the last, at offset 9449528, cover both ends of the read, including the
  // short final chunk.
  for (std::size_t at : {std::size_t{0}, huge.size() - 1}) {
    std::string bad = huge;
    bad[at] ^= 1;
    SCOPED_TRACE(at);
    check(bad, "installed package checksum verification failed");
  }
}

TEST_F(EarlyHashed, BigFilesAtEveryDepthAreHashedEarly) {
  // The walk goes level by level; files several directories down are still
  // reached and their digests used.
  package_.files.push_back(regularFile("lib/a/b/deep", big_, 0644));
  package_.files.push_back(regularFile("lib/c/other", big_, 0600));
  // Parents are listed before their children, because mkdir creates one level at a time.
  for (const char* d : {"/lib", "/lib/a", "/lib/a/b", "/lib/c"}) ASSERT_EQ(::mkdir((dir() + d).c_str(), 0700), 0);
  vqx::testing::writeFile(dir() + "/lib/a/b/deep", big_, 0644);
  vqx::testing::writeFile(dir() + "/lib/c/other", big_, 0600);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EarlyHashes early(dir(), 2);
  early.settle();
  EXPECT_EQ(verify(early), "");
  // "big", "lib/a/b/deep" and "lib/c/other"; the small "bin/x" is again not among them.
  EXPECT_EQ(early.used(), 3u);
}

TEST_F(EarlyHashed, FileChangedAfterItsEarlyHashIsHashedAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& big)> change;
  };
  // Takes its argument by value, so the fixture's big_ stays intact and can restore the file after
  // each case.
  auto flipped = [](std::string s) {
    s[s.size() / 2] ^= 0x40;
    return s;
  };
  const Case cases[] = {
      {"same-size rewrite in place",
       [&](const std::string& path, const std::string& big) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         std::string b = flipped(big);
         // Only the flipped byte is written, at offset 786432, leaving size and inode as they
         // were.
         ASSERT_EQ(::pwrite(fd, b.data() + b.size() / 2, 1, static_cast<off_t>(b.size() / 2)), 1);
         ::close(fd);
       }},
      {"rewrite with its old times put back",
       [&](const std::string& path, const std::string& big) {
         struct stat st;
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         vqx::testing::writeFile(path, flipped(big), 0644);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         // Access and modification times look untouched afterwards; the change time does not.
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced by another file",
       [&](const std::string& path, const std::string& big) {
         vqx::testing::writeFile(path + ".new", flipped(big), 0644);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    EarlyHashes early(dir(), 2);
    early.settle();
    // The change falls between the end of early hashing and the inventory check, the moment at
    // which a stored digest goes stale.
    c.change(dir() + "/big", big_);
    EXPECT_EQ(verify(early), "installed package checksum verification failed") << c.what;
    // Zero shows that the old digest was discarded and the file read again. Had it been used, the
    // damaged file would have passed, since that digest matches the inventory.
    EXPECT_EQ(early.used(), 0u) << c.what;
    // Puts the original content back for the next case and waits again, so its early hash starts
    // from a settled file.
    vqx::testing::writeFile(dir() + "/big", big_, 0644);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TEST(Store, PrivateDirectoriesAndLocks) {
  TempDir dir;
  EXPECT_EQ(privateDirectory("/").error().message, "the filesystem root cannot be a VQX package store");
  // Neither "root" nor "nested" exists yet; the call creates both and the "packages" directory
  // beneath them.
  auto root = packageRoot(dir.sub("root/nested"));
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, dir.sub("root/nested/packages"));
  // Group access is enough for a refusal. The later stat confirms that the mode was left at 0750
  // and not tightened silently.
  ASSERT_EQ(::mkdir(dir.sub("open").c_str(), 0750), 0);
  auto s = packageRoot(dir.sub("open"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "VQX's package directory must be private (permissions 0700); its permissions were not changed");
  struct stat st;
  ASSERT_EQ(::stat(dir.sub("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The link leads to a private directory that would be accepted under its own name, so being a
  // link is the ground for refusal.
  ASSERT_EQ(::symlink(dir.sub("root").c_str(), dir.sub("link").c_str()), 0);
  EXPECT_EQ(checkPrivateDirectory(dir.sub("link")).error().message, "VQX's package directory is not a real directory");

  std::string lockPath = *root + "/.vqx-lock-x";
  auto held = catalog::lock(core::Context::background(), lockPath);
  ASSERT_TRUE(held) << held.error().message;
  // A second holder waits until its context ends.
  auto wc = core::Context::withTimeout(core::Context::background(), std::chrono::milliseconds(120));
  // Both attempts come from one process, so the lock has to exclude a second holder there as well
  // as in other processes. The 120 ms deadline keeps the wait from lasting forever.
  auto second = catalog::lock(wc.context, lockPath);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "context deadline exceeded");
  // Released: taken again.
  held->reset();
  // The lock lives in a temporary and is released at the end of the statement.
  EXPECT_TRUE(catalog::lock(core::Context::background(), lockPath));

  vqx::testing::writeFile(*root + "/.vqx-lock-open", "", 0644);
  EXPECT_EQ(catalog::lock(core::Context::background(), *root + "/.vqx-lock-open").error().message, "invalid package lock");
  // Mode 0600 is the acceptable one here, which leaves the second name made by link() as the
  // reason for refusal.
  vqx::testing::writeFile(*root + "/.vqx-lock-linked", "", 0600);
  ASSERT_EQ(::link((*root + "/.vqx-lock-linked").c_str(), (*root + "/other").c_str()), 0);
  EXPECT_EQ(catalog::lock(core::Context::background(), *root + "/.vqx-lock-linked").error().message, "invalid package lock");
  ASSERT_EQ(::symlink(lockPath.c_str(), (*root + "/.vqx-lock-sym").c_str()), 0);
  auto viaLink = catalog::lock(core::Context::background(), *root + "/.vqx-lock-sym");
  ASSERT_FALSE(viaLink);
  // ELOOP is what opening a symbolic link without following it yields; the target is a valid lock
  // file, so following the link would have succeeded.
  EXPECT_EQ(viaLink.error().code, ELOOP);
}

// A strict umask must not leave the store's directories or locks unusable:
// they get their exact modes whatever it takes away.
TEST(Store, PackageRootAndLocksUnderAStrictUmask) {
  TempDir dir;
  // 0277 takes away the owner's write bit and all group and other bits: a directory requested as
  // 0700 would come out as 0500 and a file requested as 0600 as 0400.
  mode_t old = ::umask(0277);
  auto root = packageRoot(dir.sub("data/root"));
  std::optional<Result<core::FileLock>> first, second;
  // No ASSERT appears until the umask is restored, because an early return would leave the strict
  // mask in force for later tests.
  if (root) {
    first = catalog::lock(core::Context::background(), *root + "/.vqx-lock-x");
    // Released so that the second call can take it. That call meets a lock file that already
    // exists, so the mode left by the first one must be acceptable.
    if (*first) first->value().reset();
    second = catalog::lock(core::Context::background(), *root + "/.vqx-lock-x");
  }
  ::umask(old);
  // Comes before the optionals are dereferenced, since they are filled only when packageRoot
  // succeeded.
  ASSERT_TRUE(root) << root.error().message;
  for (const auto& d : {dir.sub("data"), dir.sub("data/root"), *root}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  ASSERT_TRUE(*first) << first->error().message;
  ASSERT_TRUE(*second) << second->error().message;
}

// The receipt is later required to be exactly 0600: one written under a
// strict umask must still load.
TEST(Store, ReceiptUnderAStrictUmask) {
  TempDir dir;
  ASSERT_EQ(extractInto(dir, sampleArchive(), samplePackage()), "");
  const std::string payload = dir.sub("payload");
  // Set after extraction, so it affects the receipt alone. A plain creation with 0600 would leave
  // 0400 under this mask.
  mode_t old = ::umask(0277);
  auto written = writeReceipt(payload, samplePackage());
  ::umask(old);
  ASSERT_TRUE(written) << written.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((payload + "/.vqx-receipt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Reads the receipt back through the full check, which refuses any receipt whose mode is not
  // what it requires.
  auto verified = verifyInventory(core::Context::background(), payload, true, samplePackage());
  EXPECT_TRUE(verified) << verified.error().message;
}

}  // namespace
}  // namespace vqx::catalog
