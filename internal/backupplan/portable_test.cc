/*
 * Runs seal, open, pack and extract against real directories in a fresh temporary directory per
 * test, then compares the trees, error messages and leftovers. Round trips build a tree with
 * makeTree, send it through the code and compare describe() maps of source and result, with an
 * independent oracle and GNU tar as outside checks. Refusal tests are tables of cases: each builds
 * one bad source, archive or bundle and expects one exact message and no output. The hooks of seal
 * and open change a file or cancel at a fixed point, so these tests do not depend on timing.
 */
#include "internal/backupplan/portable.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "internal/backupplan/test_support.h"
#include "internal/catalog/sha256.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/archive.h"
#include "tests/support/tempdir.h"

namespace vqx::backupplan {
namespace {

using testing::keyFromHex;
using testing::pattern;
using vqx::testing::readFile;
using vqx::testing::TarBuilder;
using vqx::testing::TempDir;
using vqx::testing::writeFile;

// 64 hexadecimal digits, thus 32 key bytes. The fixture decodes them for our code and the oracle
// gets the text, so both sides must use this one constant.
const std::string kPortableKeyHex = "c0ffee00112233445566778899aabbccddeeff00112233445566778899aabb01";

// mkdir applies the umask, so the chmod is what gives the exact mode. Creates one level only; the
// parent must exist. A failed ASSERT leaves just this helper, and the calling test runs on.
void mkdirs(const std::string& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A portable backup directory of realistic shape.
void makeTree(const std::string& root) {
  // Parents come first because mkdirs and writeFile get paths below them. The modes differ on
  // purpose (0600, 0644, 0755), so that a lost or flattened mode shows in the comparison.
  mkdirs(root);
  writeFile(root + "/bundle.json", "{\"schemaVersion\":1,\"service\":\"db\"}\n", 0600);
  mkdirs(root + "/services", 0755);
  mkdirs(root + "/services/db", 0700);
  mkdirs(root + "/services/db/data", 0755);
  // 1,572,941 bytes, which is 77 past a multiple of 512, so the last tar block of this file needs
  // padding.
  writeFile(root + "/services/db/data/big.bin", pattern(1536 * 1024 + 77), 0644);
  writeFile(root + "/services/db/data/empty", "", 0644);
  writeFile(root + "/services/db/start.sh", "#!/bin/sh\nexec true\n", 0755);
  writeFile(root + "/services/db/credentials.json", "{\"password\":\"x\"}", 0600);
  ASSERT_EQ(::symlink("services/db", (root + "/current").c_str()), 0);
  // Resolved from services/db/data, the target is services/db/start.sh: it climbs one level and
  // stays inside the tree.
  ASSERT_EQ(::symlink("../start.sh", (root + "/services/db/data/start").c_str()), 0);
  // The directory's last component, 120 bytes, is longer than the 100-byte name field of a tar
  // header. The file below it has a path of 9 + 120 + 1 + 90 = 220 bytes.
  std::string deep = root + "/services/" + std::string(120, 'n');
  mkdirs(deep);
  writeFile(deep + "/" + std::string(90, 'f'), "long names", 0644);
}

// Type, mode, content or link target of every entry below root.
std::map<std::string, std::string> describe(const std::string& root, const std::string& rel = "") {
  // Recurses with rel as the path below root, and the keys are these relative paths, so the maps
  // of two trees with different roots can be compared directly.
  std::map<std::string, std::string> out;
  std::string dir = rel.empty() ? root : root + "/" + rel;
  auto names = core::listDirectory(dir);
  EXPECT_TRUE(names.has_value());
  if (!names) return out;
  for (const auto& n : *names) {
    std::string r = rel.empty() ? n : rel + "/" + n, full = root + "/" + r;
    struct stat st {};
    // lstat, not stat: a link must be described itself, and a dangling one must not fail here.
    EXPECT_EQ(::lstat(full.c_str(), &st), 0);
    char mode[16];
    // 07777 keeps setuid, setgid and sticky along with the permission bits, so a stray special bit
    // makes the maps differ.
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      // Directories are entered without their mode; tests that care about one check it separately.
      out[r] = "dir";
      // Keys from the recursion start with r and a slash, so merge meets no key that is already
      // present.
      out.merge(describe(root, r));
    } else if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminating NUL, so the string is built from the returned length; a
      // failure (-1) becomes an empty target.
      char t[4096];
      ssize_t k = ::readlink(full.c_str(), t, sizeof t);
      out[r] = "link " + std::string(t, k > 0 ? static_cast<std::size_t>(k) : 0);
    } else {
      // Holds the first 64 bytes in hexadecimal plus the full size, which keeps a failure printout
      // short even for the 1.5 MiB file.
      out[r] = std::string("file ") + mode + " " + core::toHex(readFile(full).substr(0, 64)) + " " +
               std::to_string(st.st_size);
    }
  }
  return out;
}

// Looks only at the top level of dir. The prefix is shorter than kDecryptPrefix, so it catches
// decrypt directories and other working names starting the same way. A directory that cannot be
// listed gives an empty result.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  auto names = core::listDirectory(dir);
  if (names)
    for (const auto& n : *names)
      if (core::hasPrefix(n, ".vqx-")) out.push_back(n);
  return out;
}

// Linux lists one entry per thread of the process here. Comparing the count before and after a
// call shows whether its threads were joined.
std::size_t threadCount() {
  auto names = core::listDirectory("/proc/self/task");
  return names ? names->size() : 0;
}

// GoogleTest builds a new fixture for each test, so names such as "src" or "b" in t never meet
// those of another test.
class Portable : public ::testing::Test {
 protected:
  TempDir t;
  RecoveryKey key = keyFromHex(kPortableKeyHex);
  core::Context bg = core::Context::background();
};

TEST_F(Portable, SealAndOpenARealisticTree) {
  makeTree(t.sub("src"));
  auto sealed = seal(bg, t.sub("src"), t.sub("b.vqxbak"), key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
  std::string bundle = readFile(t.sub("b.vqxbak"));
  // Size and digest are checked against the file read back from disk, not against anything seal
  // keeps in memory.
  EXPECT_EQ(sealed->size, static_cast<std::int64_t>(bundle.size()));
  EXPECT_EQ(sealed->sha256, catalog::sha256Hex(bundle));
  struct stat st {};
  ASSERT_EQ(::stat(t.sub("b.vqxbak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The key never travels inside the bundle.
  std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
  // Searches for the key both as raw bytes and, on the next line, as hexadecimal text.
  EXPECT_EQ(bundle.find(raw), std::string::npos);
  EXPECT_EQ(bundle.find(kPortableKeyHex), std::string::npos);

  auto opened = open(bg, t.sub("b.vqxbak"), t.sub("out"), key);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(describe(t.sub("out")), describe(t.sub("src")));
  ASSERT_EQ(::lstat(t.sub("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(leftovers(t.path()).empty());

  // GNU tar reads the plaintext stream: names in walk order, modes, owner 0/0.
  std::string tarStream = testing::oracle({"decrypt", kPortableKeyHex}, bundle);
  core::SpawnOptions o;
  // Numeric owners make the listing print 0/0 whatever account names the machine has; the search
  // below relies on it.
  o.argv = {"tar", "--numeric-owner", "-tvf", "-"};
  core::RunOptions r;
  r.input = tarStream;
  auto listing = core::run(o, r);
  ASSERT_TRUE(listing.has_value());
  ASSERT_TRUE(listing->status.success()) << listing->err;
  auto lines = core::split(core::trimSpace(listing->out), '\n');
  std::vector<std::string> names;
  for (const auto& l : lines) {
    EXPECT_NE(l.find(" 0/0 "), std::string::npos) << l;
    // The last colon is the one in the time, as in "12:34 name": the colon, two digits and a space
    // make 4 characters before the name. This holds because no name in makeTree contains a colon.
    std::string name = l.substr(l.rfind(':') + 4);
    if (auto arrow = name.find(" -> "); arrow != std::string::npos) name = name.substr(0, arrow);
    names.push_back(name);
  }
  // Siblings are in name order and a directory precedes its contents, so an archive of the same
  // tree lists the same way each time.
  std::vector<std::string> expected = {"bundle.json", "current", "services", "services/db",
                                       "services/db/credentials.json", "services/db/data",
                                       "services/db/data/big.bin", "services/db/data/empty",
                                       "services/db/data/start", "services/db/start.sh",
                                       "services/" + std::string(120, 'n'),
                                       "services/" + std::string(120, 'n') + "/" + std::string(90, 'f')};
  // tar prints a directory with a trailing slash, which the expected names lack.
  for (auto& n : names)
    if (!n.empty() && n.back() == '/') n.pop_back();
  EXPECT_EQ(names, expected);
  // The indexes follow the expected list: 0 is bundle.json (0600), 1 the link current, 2 services
  // (0755) and 9 services/db/start.sh (0755). A new entry in makeTree shifts them.
  EXPECT_EQ(lines[0].substr(0, 10), "-rw-------");
  EXPECT_EQ(lines[1].substr(0, 10), "lrwxrwxrwx");
  EXPECT_EQ(lines[2].substr(0, 10), "drwxr-xr-x");
  EXPECT_EQ(lines[9].substr(0, 10), "-rwxr-xr-x");
  // A tar stream consists of 512-byte blocks and ends with two zero blocks, hence the 1,024 NUL
  // bytes.
  EXPECT_EQ(tarStream.size() % 512, 0u);
  EXPECT_EQ(tarStream.substr(tarStream.size() - 1024), std::string(1024, '\0'));
}

TEST_F(Portable, OpenAcceptsFramesOfAnySizeFromTheOracle) {
  makeTree(t.sub("src"));
  testing::StringWriter tarStream;
  // pack writes plaintext to memory and the oracle encrypts it, so open() is tested on a bundle
  // that seal() did not write.
  ASSERT_TRUE(pack(bg, tarStream, t.sub("src")).has_value());
  writeFile(t.sub("o.vqxbak"), testing::oracle({"encrypt", kPortableKeyHex, "1000"}, tarStream.out), 0600);
  auto opened = open(bg, t.sub("o.vqxbak"), t.sub("out"), key);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(describe(t.sub("out")), describe(t.sub("src")));
}

TEST_F(Portable, HostileSourcesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string message;
  } cases[] = {
      {"link out of the tree", [](const std::string& s) { ::symlink("../../x", (s + "/a/l").c_str()); },
       "portable backup contains an external symbolic link"},
      {"absolute link", [](const std::string& s) { ::symlink("/etc", (s + "/a/l").c_str()); },
       "portable backup contains an external symbolic link"},
      {"hard link", [](const std::string& s) { ::link((s + "/a/f").c_str(), (s + "/a/g").c_str()); },
       "portable backup contains a special or hardlinked file"},
      {"FIFO", [](const std::string& s) { ::mkfifo((s + "/a/p").c_str(), 0600); },
       "portable backup contains a special or hardlinked file"},
      {"backslash in a name", [](const std::string& s) { writeFile(s + "/a/x\\y", "", 0600); },
       "invalid portable backup path"},
  };
  // Each case gets its own source and bundle. Both names on the next line use the same number,
  // because the second one increments n only after the first was built.
  int n = 0;
  for (const auto& c : cases) {
    std::string src = t.sub("s" + std::to_string(n)), bundle = t.sub("b" + std::to_string(n++));
    mkdirs(src);
    mkdirs(src + "/a");
    writeFile(src + "/a/f", "data", 0600);
    ::symlink("../a/f", (src + "/a/inside").c_str());
    // Added to a tree that would be accepted as it stands, including a link that climbs and comes
    // back (../a/f), so the refusal can only come from this one change.
    c.make(src);
    auto s = seal(bg, src, bundle, key);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message, c.message) << c.what;
    // A refusal in the middle of the walk must also take away the bundle file already begun.
    EXPECT_FALSE(core::pathExists(bundle)) << c.what;
  }
}

TEST_F(Portable, FilesChangedWhilePackedAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"rewritten in place, same size",
       [](const std::string& p) {
         // Overwrites one byte at offset 10, so the size stays 200,000. The access time is left
         // alone and the modification time set to a fixed old value, so the change shows even if
         // the write falls in the same clock tick as the creation.
         int fd = ::open(p.c_str(), O_WRONLY);
         ::pwrite(fd, "Z", 1, 10);
         struct timespec ts[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ::futimens(fd, ts);
         ::close(fd);
       }},
      {"grown", [](const std::string& p) { ::truncate(p.c_str(), 300000); }},
      {"shrunk", [](const std::string& p) { ::truncate(p.c_str(), 100); }},
      {"replaced", [](const std::string& p) {
         ::unlink(p.c_str());
         // The new file has the same name, bytes, size and mode as the old one; comparing contents
         // would not reveal it.
         writeFile(p, pattern(200000), 0600);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string src = t.sub("s" + std::to_string(n)), bundle = t.sub("b" + std::to_string(n++));
    mkdirs(src);
    writeFile(src + "/bundle.json", "{}", 0600);
    writeFile(src + "/data", pattern(200000), 0600);
    // The hook runs after the walk has looked at the file and before it is opened. The name test
    // leaves bundle.json unchanged.
    auto s = seal(bg, src, bundle, key, [&](const std::string& name) {
      if (name == "data") c.change(src + "/data");
    });
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message, "portable backup changed while reading") << c.what;
    EXPECT_FALSE(core::pathExists(bundle)) << c.what;
  }
}

// Feeds plaintext tar straight to extract, without cipher or pipe, so the messages seen are those
// of the archive rules alone.
Status extractTar(const std::string& tar, const std::string& target) {
  testing::StringReader in(tar);
  return extract(core::Context::background(), in, target);
}

TEST_F(Portable, HostileArchivesAreRefused) {
  using vqx::testing::TarMember;
  // Equals kArchiveLimit but is written out, so that a change of the constant in the header makes
  // a test fail.
  const std::int64_t fiveTiB = 5'497'558'138'880;
  struct Case {
    const char* what;
    TarBuilder tar;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, TarBuilder b, const std::string& message) {
    cases.push_back({what, std::move(b), message});
  };
  const std::string invalid = "invalid or duplicate archive path";
  // Both names mean one directory, so the second counts as a repeat although the strings differ.
  add("dir/ and dir", TarBuilder().dir("dir/").dir("dir").end(), invalid);
  add("./x", TarBuilder().file("./x", "a").end(), invalid);
  add("x/../y", TarBuilder().file("x/../y", "a").end(), invalid);
  add("/abs", TarBuilder().file("/abs", "a").end(), invalid);
  add("..", TarBuilder().file("../up", "a").end(), invalid);
  add("a doubled slash", TarBuilder().file("a//b", "a").end(), invalid);
  add("an empty name", TarBuilder().file("", "a").end(), invalid);
  add("a backslash", TarBuilder().file("a\\b", "a").end(), invalid);
  add("a repeated file", TarBuilder().file("f", "a").file("f", "b").end(), invalid);
  // The link's target exists inside the tree and would be a fine link by itself; writing through
  // it is what is refused.
  add("entry below a link", TarBuilder().dir("sub").symlink("l", "sub").file("l/file", "x").end(),
      "archive traverses a symbolic link");
  add("entry deep below a link", TarBuilder().dir("sub").symlink("l", "sub").file("l/a/b", "x").end(),
      "archive traverses a symbolic link");
  // In order: writable by the group, writable by others, unreadable for the owner, setuid, sticky,
  // and a file type bit inside the mode field.
  for (std::int64_t mode : {0664, 0602, 0200, 04755, 01644, 0100644})
    add("unsafe mode", TarBuilder().file("f", "x", mode).end(), "archive regular file has unsafe permissions");
  // One byte over the limit, with no data behind it: the header alone must cause the refusal. The
  // octal size field ends just below 8 GiB, hence the base-256 form.
  add("over 5 TiB", TarBuilder().add({.name = "big", .data = "", .sizeField = fiveTiB + 1, .base256Size = true}).end(),
      "archive exceeds the recovery size limit");
  // The header announces 2,000 bytes but only 10 are given and no end marker follows.
  add("file content cut short", TarBuilder().add({.name = "f", .data = std::string(10, 'x'), .sizeField = 2000}),
      "truncated archive file");
  add("directory below a file", TarBuilder().file("x", "a").dir("x/y").end(), "archive directory conflicts with a file");
  add("absolute link", TarBuilder().symlink("l", "/etc/passwd").end(), "archive contains an external symbolic link");
  // From directory a the first ".." reaches the root of the tree and the second leaves it.
  add("climbing link", TarBuilder().dir("a").symlink("a/l", "../../x").end(),
      "archive contains an external symbolic link");
  add("empty link target", TarBuilder().symlink("l", "").end(), "archive contains an external symbolic link");
  const std::string unsupported = "archive contains a hardlink or unsupported entry";
  // In tar the type '1' is a hard link, '6' a FIFO, '3' a character device and 'g' a global pax
  // header.
  add("hard link", TarBuilder().file("f", "x").add({.name = "g", .type = '1', .linkName = "f"}).end(), unsupported);
  add("FIFO", TarBuilder().add({.name = "p", .type = '6'}).end(), unsupported);
  add("character device", TarBuilder().add({.name = "c", .type = '3'}).end(), unsupported);
  add("global header", TarBuilder().pax({{"comment", "x"}}, 'g').file("f", "x").end(), unsupported);
  const std::string chain = "archive symbolic-link chain escapes the portable bundle or has no valid target";
  add("link loop", TarBuilder().symlink("a", "b").symlink("b", "a").end(), chain);
  add("dangling link", TarBuilder().symlink("a", "missing").end(), chain);
  // Taken as text both targets stay inside: a/x points to the root, and a/x/.. reads as a.
  // Followed on disk, a/x is the root and ".." then leaves it, so only resolving the finished
  // chain finds this.
  add("chain leaving the tree", TarBuilder().dir("a").symlink("a/x", "..").symlink("y", "a/x/..").end(), chain);
  // Two zero blocks end the archive; the third is already data after the end.
  add("extra zero blocks", TarBuilder().file("f", "x").end(3), "archive has trailing plaintext");
  add("bytes after the end", TarBuilder().file("f", "x").end().append("junk"), "archive has trailing plaintext");

  int n = 0;
  for (auto& c : cases) {
    std::string target = t.sub("x" + std::to_string(n++));
    mkdirs(target);
    auto s = extractTar(c.tar.bytes(), target);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message, c.message) << c.what;
  }

  // What is accepted: safe modes restored, links inside, the end marker or a
  // plain end of stream at an entry boundary.
  std::string ok = t.sub("ok");
  mkdirs(ok);
  // No end() here: the stream just stops after the last member. There is no entry for d either, so
  // its directory has to be created on the way to d/b.
  auto s = extractTar(TarBuilder()
                          .file("a", "x", 0644)
                          .file("d/b", "y", 0755)
                          .symlink("d/up", "../a")
                          .symlink("self", ".")
                          .add({.name = "long", .data = "z", .mode = 0400})
                          .bytes(),
                      ok);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  auto d = describe(ok);
  // "file " and four octal digits make 9 characters. A missing entry reads as an empty string and
  // fails the comparison.
  EXPECT_EQ(d["a"].substr(0, 9), "file 0644");
  EXPECT_EQ(d["d/b"].substr(0, 9), "file 0755");
  EXPECT_EQ(d["long"].substr(0, 9), "file 0400");
  EXPECT_EQ(d["d/up"], "link ../a");
  EXPECT_EQ(d["self"], "link .");
}

// Mode 0600 matters: open() refuses a bundle that others can read before any archive rule is
// reached.
void sealTar(const std::string& tar, const std::string& path, const RecoveryKey& key) {
  writeFile(path, testing::encrypt(tar, key), 0600);
}

TEST_F(Portable, FailedOpensLeaveNothing) {
  makeTree(t.sub("src"));
  ASSERT_TRUE(seal(bg, t.sub("src"), t.sub("good"), key).has_value());
  // An empty source seals without complaint; only open() insists on a bundle.json.
  mkdirs(t.sub("empty"));
  ASSERT_TRUE(seal(bg, t.sub("empty"), t.sub("emptyb"), key).has_value());
  // These two archives carry a bundle.json, so the link or the mode is the only thing left to
  // refuse.
  sealTar(TarBuilder().file("bundle.json", "{}").symlink("l", "missing").end().bytes(), t.sub("dangling"), key);
  sealTar(TarBuilder().file("bundle.json", "{}").file("f", "x", 0666).end().bytes(), t.sub("unsafe"), key);
  std::string tampered = readFile(t.sub("good"));
  // Flips a single bit halfway through the bundle.
  tampered[tampered.size() / 2] ^= 1;
  writeFile(t.sub("tampered"), tampered, 0600);
  writeFile(t.sub("public"), readFile(t.sub("good")), 0644);
  auto other = key;
  other[0] ^= 0x80;
  struct Case {
    const char* what;
    std::string bundle;
    RecoveryKey key;
    std::string message;
  } cases[] = {
      {"no bundle.json", t.sub("emptyb"), key, "archive does not contain a portable VQX backup"},
      {"dangling link", t.sub("dangling"), key,
       "archive symbolic-link chain escapes the portable bundle or has no valid target"},
      {"unsafe mode", t.sub("unsafe"), key, "archive regular file has unsafe permissions"},
      {"tampered", t.sub("tampered"), key,
       "encrypted backup authentication failed; check the recovery key and object integrity"},
      {"wrong key", t.sub("good"), other,
       "encrypted backup authentication failed; check the recovery key and object integrity"},
      {"readable by others", t.sub("public"), key,
       "backup secret and state files must be private, owned regular files without hardlinks"},
  };
  // The parent is made anew and removed in each round. rmdir works only on an empty directory, so
  // leftovers would also make the next round's mkdirs fail.
  for (const auto& c : cases) {
    mkdirs(t.sub("parent"));
    auto s = open(bg, c.bundle, t.sub("parent/dest"), c.key);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message, c.message) << c.what;
    EXPECT_FALSE(core::pathExists(t.sub("parent/dest"))) << c.what;
    auto names = core::listDirectory(t.sub("parent"));
    ASSERT_TRUE(names.has_value());
    // Covers the working directory too, since open() creates it beside the destination.
    EXPECT_TRUE(names->empty()) << c.what << ": " << (names->empty() ? "" : names->front());
    ::rmdir(t.sub("parent").c_str());
  }
  // An existing destination is refused before the bundle is even looked at.
  mkdirs(t.sub("there"));
  // The bundle does not exist, so any attempt to read it first would give another message.
  auto s = open(bg, t.sub("no-such-bundle"), t.sub("there"), key);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "recovery destination already exists");
}

TEST_F(Portable, MissingSourceIsAnErrorAndCreatesNothing) {
  auto s = seal(bg, t.sub("missing"), t.sub("b"), key);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, ENOENT);
  EXPECT_FALSE(core::pathExists(t.sub("missing")));
  EXPECT_FALSE(core::pathExists(t.sub("b")));
  mkdirs(t.sub("open"), 0755);
  auto p = seal(bg, t.sub("open"), t.sub("b"), key);
  ASSERT_FALSE(p.has_value());
  // The text comes from checkPrivateDirectory in private_files.cc; mode 0755 lets others in.
  EXPECT_EQ(p.error().message, "backup state directory must be private and owned by this account");
  EXPECT_FALSE(core::pathExists(t.sub("b")));
}

TEST_F(Portable, StaleDecryptDirectoriesAreRemovedUnlessLocked) {
  makeTree(t.sub("src"));
  ASSERT_TRUE(seal(bg, t.sub("src"), t.sub("b"), key).has_value());
  mkdirs(t.sub("p"));
  mkdirs(t.sub("p/.vqx-decrypt-stale"));
  writeFile(t.sub("p/.vqx-decrypt-stale/secret"), "plaintext", 0600);
  mkdirs(t.sub("p/.vqx-decrypt-live"));
  mkdirs(t.sub("p/.vqx-decrypt-live/x"));
  // A plain file with the prefix and a directory with another prefix must both survive the
  // cleanup.
  writeFile(t.sub("p/.vqx-decrypt-file"), "", 0600);
  mkdirs(t.sub("p/.vqx-other"));
  int live = ::open(t.sub("p/.vqx-decrypt-live").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(live, 0);
  // An flock belongs to the open file description, so this lock stands against open() even within
  // the same process. It must be held until open() has returned.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  auto s = open(bg, t.sub("b"), t.sub("p/out"), key);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ::close(live);
  EXPECT_FALSE(core::pathExists(t.sub("p/.vqx-decrypt-stale")));
  EXPECT_TRUE(core::pathExists(t.sub("p/.vqx-decrypt-live/x")));
  EXPECT_TRUE(core::pathExists(t.sub("p/.vqx-decrypt-file")));
  EXPECT_TRUE(core::pathExists(t.sub("p/.vqx-other")));
}

TEST_F(Portable, CancellationLeavesNoBundleNoTemporaryDirectoryAndNoThread) {
  mkdirs(t.sub("src"));
  writeFile(t.sub("src/bundle.json"), "{}", 0600);
  // 32 MiB in all, with a different pattern per file, so there is plenty of data on the way when
  // the cancellation comes.
  for (int i = 0; i < 4; ++i) writeFile(t.sub("src/f" + std::to_string(i)), pattern(8 << 20, i), 0600);
  std::size_t threads = threadCount();
  {
    auto c = core::Context::withCancel(bg);
    auto s = seal(c.context, t.sub("src"), t.sub("b"), key, [&](const std::string& name) {
      if (name == "f2") c.cancel();
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "context canceled");
    EXPECT_FALSE(core::pathExists(t.sub("b")));
    // Equal counts right after the return mean that seal joined its thread before reporting the
    // error, on the failure path too.
    EXPECT_EQ(threadCount(), threads);
  }
  // Sealing to the same path again works because the cancelled run left no file there.
  ASSERT_TRUE(seal(bg, t.sub("src"), t.sub("b"), key).has_value());
  mkdirs(t.sub("p"));
  auto c = core::Context::withCancel(bg);
  // Cancelled as the first large file is about to be written, whatever the
  // machine's pace.
  auto s = open(c.context, t.sub("b"), t.sub("p/out"), key, [&](const std::string& name) {
    if (name == "f0") c.cancel();
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "context canceled");
  auto names = core::listDirectory(t.sub("p"));
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(threadCount(), threads);
}

TEST(Rules, ArchiveNamesAndLinks) {
  // Dots matter only as a whole component: "..a" and "a/..b" are ordinary names.
  for (std::string_view good : {"a", "a/b", "a.b/c", "..a", "a/..b", ".hidden"}) EXPECT_TRUE(archiveName(good)) << good;
  for (std::string_view bad : {"", ".", "..", "../a", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "a\\b"})
    EXPECT_FALSE(archiveName(bad)) << bad;
  // The explicit length keeps the NUL inside the string; a bare literal would end at it.
  EXPECT_FALSE(archiveName(std::string("a\0b", 3)));
  EXPECT_TRUE(archiveName(std::string(4096, 'a')));
  EXPECT_FALSE(archiveName(std::string(4097, 'a')));
  struct L {
    std::string_view name, target;
    // From a/b, "../../c" climbs two levels to the root and stays inside, while from a, "../../x"
    // climbs one too many. Reaching the root itself ("..") is allowed.
    bool ok;
  } links[] = {{"a/l", "../b", true}, {"l", ".", true},    {"a/l", "..", true},   {"a/l", "../../x", false},
               {"l", "/etc", false},  {"l", "", false},    {"l", "a\\b", false},  {"l", "../x", false},
               {"a/b/l", "../../c", true}};
  for (const auto& l : links) EXPECT_EQ(safeLink(l.name, l.target), l.ok) << l.name << " -> " << l.target;
  EXPECT_FALSE(space("/", -1).has_value());
}

}  // namespace
}  // namespace vqx::backupplan
