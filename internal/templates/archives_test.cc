/*
 * Checks name handling, the writing limits and both extractors, by the returned text and by what
 * is left on disk. A Python script makes the archives once for the whole suite, and the tests only
 * read them. Each fixture test gets an empty destination alone in a parent directory, so a file
 * that lands beside it is noticed. The refusal tests name the files that must remain, which fixes
 * that extraction stops at the offending entry and keeps the earlier ones.
 */
#include "internal/templates/archives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/core/text.h"

#include <nlohmann/json.hpp>

#include "internal/core/json.h"
#include "internal/core/process.h"
#include "tests/support/account.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"

namespace vqx::templates {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Serves size bytes of 'x' without holding them, so the limits can be met
// with declared sizes instead of real data in memory.
class Repeated final : public catalog::ByteReader {
 public:
  explicit Repeated(std::uint64_t n) : left_(n) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The minimum is taken in 64 bits before narrowing. Once left_ is 0 the reader returns 0, so
    // it can end before or after the size a test declares.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    std::memset(buf, 'x', k);
    left_ -= k;
    return k;
  }

 private:
  std::uint64_t left_;
};

// Every entry below root, directories with a trailing "/", sorted.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // is_directory follows links, so a link to a directory would look like one; the second test
    // keeps it listed as a plain entry.
    out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// The mask can only be read by setting it, so it is put back at once. It belongs to the whole
// process: a file created by another thread in between would get the mask 0.
mode_t processUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// A file that cannot be opened gives an empty string, so a missing fixture shows up as a failed
// comparison or extraction and not as an error here.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TemplateArchives : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The script's error output is merged into its
  // normal output, so the failure message carries it.
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    auto r = core::run({.argv = {"/usr/bin/python3", testing::supportScript("template-archives.py"), fixtures_->path()}},
                       {.stderrMode = core::RunOptions::Stderr::merge});
    ASSERT_TRUE(r && r->status.success()) << (r ? r->out : r.error().message);
  }
  // Deletes the shared directory when the last test of the suite is done, which is why it is held
  // by a pointer and not as a static object.
  static void TearDownTestSuite() { delete fixtures_; }

  static std::string fixture(const std::string& name) { return slurp(fixtures_->sub(name)); }
  // Reads the flat JSON object that goes with good.zip, relative path to MD5, and returns a new
  // map that a test may alter.
  static std::map<std::string, std::string> inventory() {
    auto j = core::Json::parse(fixture("good.json"));
    std::map<std::string, std::string> out;
    for (auto& [k, v] : j.items()) out[k] = v.get<std::string>();
    return out;
  }

  void SetUp() override {
    parent_ = dir_.sub("parent");
    dest_ = parent_ + "/project";
    // Creates the parent and the destination together; the extractors expect the destination to
    // exist.
    fs::create_directories(dest_);
  }
  // The parent holds nothing but the destination.
  void expectOnlyDestination() {
    std::set<std::string> siblings;
    for (auto& e : fs::directory_iterator(parent_)) siblings.insert(e.path().filename().string());
    EXPECT_EQ(siblings, std::set<std::string>{"project"});
  }

  static TempDir* fixtures_;
  TempDir dir_;
  std::string parent_, dest_;
};
TempDir* TemplateArchives::fixtures_ = nullptr;

TEST(TemplateEntryName, JudgesEveryName) {
  struct Case {
    // An accepted name has an empty error, and a refused one an empty want. The name with a zero
    // byte is built with its length of 7, because a plain literal would end at that byte.
    std::string name, want, error;
  } cases[] = {
      {"pma/", "", ""},
      {"pma/a.txt", "a.txt", ""},
      {"pma/dir/", "dir", ""},
      {"pma/a/b/c.php", "a/b/c.php", ""},
      {"pma", "", "template archive has an unexpected root"},
      {"pmax/a", "", "template archive has an unexpected root"},
      {"other/a", "", "template archive has an unexpected root"},
      {"/pma/a", "", "template archive has an unexpected root"},
      {"pma/a\\b", "", "template archive has an unexpected root"},
      {std::string("pma/a\0b", 7), "", "template archive has an unexpected root"},
      {"pma//a", "", "unsafe template archive path"},
      {"pma/a//b", "", "unsafe template archive path"},
      {"pma/./a", "", "unsafe template archive path"},
      {"pma/a/.", "", "unsafe template archive path"},
      {"pma/..", "", "unsafe template archive path"},
      {"pma/../x", "", "unsafe template archive path"},
      {"pma/a/../../x", "", "unsafe template archive path"},
      {"pma/a/../b", "", "unsafe template archive path"},
      {"pma/a//", "", "unsafe template archive path"},
  };
  for (const auto& c : cases) {
    auto got = entryName(c.name, "pma");
    EXPECT_EQ(testing::message(got), c.error) << core::quote(c.name);
    // The path is compared only for accepted names, as a refusal holds no value to look at.
    if (got) {
      EXPECT_EQ(*got, c.want) << core::quote(c.name);
    }
  }
}

TEST_F(TemplateArchives, WriteEntryKeepsItsLimits) {
  constexpr std::int64_t MiB = 1 << 20;
  const std::string refused = "template archive has duplicate entries or exceeds its limits";
  // Fills only the set of paths, since the count is what those cases test. The names f0, f1 and so
  // on cannot clash with the path written below.
  auto manyWritten = [](std::size_t n) {
    Written w;
    for (std::size_t i = 0; i < n; i++) w.paths.insert("f" + std::to_string(i));
    return w;
  };
  struct Case {
    std::string name;
    Written before;
    // size is what the entry declares and supplied is what the reader really gives; the mismatch
    // cases set them one byte apart.
    std::int64_t size;
    std::uint64_t supplied;
    std::string want;
  } cases[] = {
      {"the 20,001st file", manyWritten(20000), 1, 1, "ok"},
      {"the 20,002nd file", manyWritten(20001), 1, 1, refused},
      {"exactly 64 MiB", {}, 64 * MiB, 64 * MiB, "ok"},
      {"64 MiB and a byte", {}, 64 * MiB + 1, 64 * MiB + 1, refused},
      {"a negative size", {}, -1, 0, refused},
      {"exactly 512 MiB in all", {.paths = {}, .total = 512 * MiB - 10}, 10, 10, "ok"},
      {"a byte over 512 MiB in all", {.paths = {}, .total = 512 * MiB - 10}, 11, 11, refused},
      {"fewer bytes than declared", {}, 10, 9, "template archive entry size mismatch"},
      {"more bytes than declared", {}, 10, 11, "template archive entry size mismatch"},
      {"an empty file", {}, 0, 0, "ok"},
  };
  int i = 0;
  for (auto& c : cases) {
    std::string dest = dir_.sub("w" + std::to_string(i++));
    fs::create_directory(dest);
    // Made anew for each case, because reading uses it up.
    Repeated data(c.supplied);
    // writeEntry changes c.before, so a copy is needed to compare with afterwards.
    auto before = c.before;
    auto got = writeEntry(dest, "sub/dir/file", data, c.size, c.before);
    EXPECT_EQ(testing::outcome(got), c.want) << c.name;
    // A size mismatch falls into the other branch: the file exists by then, and its path and
    // declared size stay counted. Declaring 10 and supplying 9 still adds 10 to the total.
    if (c.want == refused) {
      EXPECT_TRUE(fs::is_empty(dest)) << c.name << ": nothing is created for a refused entry";
      EXPECT_EQ(c.before.paths, before.paths) << c.name;
    } else {
      struct stat st{};
      ASSERT_EQ(::stat((dest + "/sub/dir/file").c_str(), &st), 0) << c.name;
      // The mode asked for passes through the process mask: with 022 the file keeps 0644, with 077
      // it becomes 0600.
      EXPECT_EQ(st.st_mode & 0777, 0644 & ~processUmask()) << c.name;
      ASSERT_EQ(::stat((dest + "/sub").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700 & ~processUmask()) << c.name;
      EXPECT_TRUE(c.before.paths.contains("sub/dir/file")) << c.name;
      EXPECT_EQ(c.before.total, before.total + c.size) << c.name;
    }
  }

  // The same path twice, and a path whose file already exists as a link.
  Written w;
  Repeated one(1), again(1);
  ASSERT_TRUE(writeEntry(dest_, "a", one, 1, w));
  EXPECT_EQ(testing::outcome(writeEntry(dest_, "a", again, 1, w)), refused);
  // The link points to a file that does not exist. An open that followed it would create that file
  // outside the destination, which the check below would reveal.
  fs::create_symlink(parent_ + "/escaped", dest_ + "/link");
  Repeated third(1);
  auto through = writeEntry(dest_, "link", third, 1, w);
  EXPECT_FALSE(through);
  EXPECT_FALSE(fs::exists(parent_ + "/escaped"));
  // Here the link stands where a parent directory is needed, so the refusal comes from entering
  // the directory and not from creating the file.
  fs::create_symlink(parent_, dest_ + "/dirlink");
  Repeated fourth(1);
  EXPECT_FALSE(writeEntry(dest_, "dirlink/x", fourth, 1, w));
  EXPECT_FALSE(fs::exists(parent_ + "/x"));
}

TEST_F(TemplateArchives, TarLongNamesLandBelowTheDestination) {
  ASSERT_TRUE(extractTar(fixture("long.tar.gz"), dest_, "pma")) << "";
  std::set<std::string> want;
  std::istringstream names(fixture("long.names"));
  for (std::string line; std::getline(names, line);) {
    want.insert(line);
    // Adds every parent of a listed file: "a/b/c" also brings "a/b/" and "a/". Any other directory
    // in the result makes the sets differ.
    for (auto p = fs::path(line).parent_path(); !p.empty(); p = p.parent_path()) want.insert(p.string() + "/");
  }
  EXPECT_EQ(tree(dest_), want) << "no empty directory and nothing but the files";
  EXPECT_EQ(slurp(dest_ + "/index.php"), "<?php echo 1;\n");
  // An empty entry must still create its file, although no byte is copied.
  EXPECT_EQ(fs::file_size(dest_ + "/sub/zero.txt"), 0u);
  expectOnlyDestination();
}

TEST_F(TemplateArchives, HostileTarArchivesAreRefusedAtTheirEntry) {
  struct Case {
    std::string fixture, error;
    // The exact tree expected after the refusal. A first.txt left behind shows that the entries
    // before the offending one were written and kept.
    std::set<std::string> left;
  } cases[] = {
      {"symlink", "template TAR contains a link or special file", {"first.txt"}},
      {"hardlink", "template TAR contains a link or special file", {"first.txt"}},
      {"chardev", "template TAR contains a link or special file", {"first.txt"}},
      {"fifo", "template TAR contains a link or special file", {"first.txt"}},
      {"duplicate", "template archive has duplicate entries or exceeds its limits", {"first.txt"}},
      {"outside", "template archive has an unexpected root", {"first.txt"}},
      {"top-file", "template archive has an unexpected root", {"first.txt"}},
      {"backslash", "template archive has an unexpected root", {"first.txt"}},
      {"dotdot", "unsafe template archive path", {"first.txt"}},
      {"dot", "unsafe template archive path", {"first.txt"}},
      {"double-slash", "unsafe template archive path", {"first.txt"}},
      {"dirs-only", "empty template archive", {}},
  };
  for (const auto& c : cases) {
    // The destination is emptied for each case; a first.txt from the case before would make the
    // exclusive creation fail.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    auto got = extractTar(fixture(c.fixture + ".tar.gz"), dest_, "pma");
    EXPECT_EQ(testing::outcome(got), c.error) << c.fixture;
    EXPECT_EQ(tree(dest_), c.left) << c.fixture;
    if (c.left.contains("first.txt")) {
      EXPECT_EQ(slurp(dest_ + "/first.txt"), "first\n") << c.fixture;
    }
    expectOnlyDestination();
  }
}

TEST_F(TemplateArchives, BrokenTarStreamsAreRefused) {
  std::string good = fixture("long.tar.gz");
  EXPECT_EQ(testing::outcome(extractTar("plain text, not compressed", dest_, "pma")),
            "invalid template compressed archive");
  // Half of the archive still begins with a valid gzip header, so it passes the opening test and
  // fails later, while the stream is read.
  EXPECT_EQ(testing::outcome(extractTar(good.substr(0, good.size() / 2), dest_, "pma")),
            "invalid template TAR archive");
  expectOnlyDestination();
}

TEST_F(TemplateArchives, ZipMatchesItsInventory) {
  auto inv = inventory();
  ASSERT_TRUE(extractZip(fixture("good.zip"), dest_, "wordpress", inv));
  std::set<std::string> want;
  for (auto& [path, md5] : inv) {
    want.insert(path);
    // The archive's directories are derived from the inventory's paths, since it lists files
    // alone.
    for (auto p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) want.insert(p.string() + "/");
  }
  EXPECT_EQ(tree(dest_), want);
  EXPECT_EQ(slurp(dest_ + "/index.php"), "<?php echo 'hello';\n");

  // An archive made without Unix modes is judged by its names alone, and
  // permission bits without a file type mean a regular file.
  for (std::string other : {"no-modes.zip", "bare-modes.zip"}) {
    // Files are created exclusively, so a second extraction into the filled directory would be
    // refused.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    EXPECT_EQ(testing::outcome(extractZip(fixture(other), dest_, "wordpress", inv)), "ok") << other;
    EXPECT_EQ(tree(dest_), want) << other;
  }
}

TEST_F(TemplateArchives, ZipRefusalsStopAtTheOffendingEntry) {
  auto inv = inventory();
  // The inventory names one file more than the archive holds. Every entry matches and is written,
  // and only the final count fails; the digest given here is never compared.
  auto missing = inv;
  missing["wp-admin/admin.php"] = "00000000000000000000000000000000";
  // The reverse case: the archive holds a file that the inventory does not list, which is refused
  // at that entry.
  auto lacking = inv;
  lacking.erase("wp-settings.php");
  auto changed = inv;
  // Replaces the first digit with one that surely differs, whatever it was, so the digest keeps
  // its length and no longer matches.
  changed["wp-settings.php"][0] = changed["wp-settings.php"][0] == '0' ? '1' : '0';
  std::string good = fixture("good.zip");
  struct Case {
    // The archive's bytes are part of the case, so a shortened archive and plain text can stand
    // beside the fixtures. Cutting 30 bytes damages the end-of-archive record, which takes 22
    // bytes, so opening fails before any entry is seen and index.php is absent.
    std::string name, bytes;
    std::map<std::string, std::string> inventory;
    std::string error;
    bool indexLeft;  // whether index.php, the first file, was written
  } cases[] = {
      {"a symbolic link", fixture("symlink.zip"), inv, "template ZIP contains a link or special file", true},
      {"a pipe", fixture("fifo.zip"), inv, "template ZIP contains a link or special file", true},
      {"a climbing name", fixture("climb.zip"), inv, "unsafe template archive path", true},
      {"another top directory", fixture("outside.zip"), inv, "template archive has an unexpected root", true},
      {"a duplicate", fixture("duplicate.zip"), inv, "template archive has duplicate entries or exceeds its limits",
       true},
      {"an entry above 64 MiB", fixture("too-large.zip"), inv, "template ZIP entry is too large", true},
      {"an inventory file missing", good, missing, "WordPress archive is missing official inventory files", true},
      {"a file not in the inventory", good, lacking, "official WordPress inventory did not match wp-settings.php",
       true},
      {"a changed file", good, changed, "official WordPress inventory did not match wp-settings.php", true},
      {"a truncated archive", good.substr(0, good.size() - 30), inv, "invalid template ZIP archive", false},
      {"not an archive", "not a zip", inv, "invalid template ZIP archive", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    auto got = extractZip(c.bytes, dest_, "wordpress", c.inventory);
    EXPECT_EQ(testing::outcome(got), c.error) << c.name;
    auto left = tree(dest_);
    EXPECT_EQ(left.contains("index.php"), c.indexLeft) << c.name;
    // wp-settings.php may remain only when the refusal comes from the final count, since that case
    // writes every entry first.
    EXPECT_FALSE(left.contains("wp-settings.php") && c.error != "WordPress archive is missing official inventory files")
        << c.name << ": nothing is written for the refused entry";
    for (const auto& path : left) EXPECT_FALSE(path.find("bad") != std::string::npos) << c.name;
    expectOnlyDestination();
  }
}

}  // namespace
}  // namespace vqx::templates
