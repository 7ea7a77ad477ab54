/*
 * Exercises runtime selection and pin files against real directories, with packages from a small
 * catalog installed once into a temporary data root. The tests of the fixture share that root and
 * the catalog, while each gets a project directory of its own with a and a/b below it. Most checks
 * turn a selection into one string, an id or an error message, and compare it exactly, so a change
 * of wording in the messages shows up here. A test that alters installed packages or process state
 * has to put it back for those that follow.
 */
#include "internal/runtimes/selection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/catalog/install.h"
#include "internal/runtimes/small_catalog_test.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace vqx::runtimes {
namespace {

namespace fs = std::filesystem;
using vqx::testing::TempDir;
using vqx::testing::writeFile;

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  // Malformed bytes must come back unchanged. The literal "\xa0" "8.4" is split because a hex
  // escape takes in as many hex digits as follow, and would swallow the 8.
  std::vector<Case> cases = {
      {" \t8.4\r\n", "8.4"},
      {"\u00a0\u30008.4\u2003\u0085", "8.4"},
      {"8.4\u00a0x", "8.4\u00a0x"},
      {"\u2028\u2029", ""},
      {"\xa0" "8.4", "\xa0" "8.4"},  // a lone continuation byte is not white space
      {"8.4\xc2", "8.4\xc2"},        // nor is a truncated sequence
      {"\u200b8.4", "\u200b8.4"},    // a zero-width space is not white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.out) << c.in;
}

// Registered PHP 8.4 (default) and 8.3, Node.js 22 and 24 (default) and Bun
// 1; 8.4.2 and 8.5.0RC1 stay installed after newer packages replaced them.
class Selecting : public ::testing::Test {
 protected:
  // The order of installation builds the history the tests need: 8.4.2 comes before 8.4.5 and
  // 8.5.0RC1 before 8.5.1, so the later package takes over the line and the earlier one stays on
  // disk. Node.js 24 goes in before 22 and is expected as the default.
  static void SetUpTestSuite() {
    home_ = new TempDir;
    catalog_ = new SmallCatalog;
    catalog_->add("php", "8.4.2", "8.4");
    catalog_->add("php", "8.5.0RC1", "8.5", true);
    catalog_->add("php", "8.5.1", "8.5");
    catalog_->add("php", "8.3.9", "8.3");
    catalog_->add("php", "8.4.5", "8.4");
    catalog_->add("node", "22.3.0", "22");
    catalog_->add("node", "24.1.0", "24");
    catalog_->add("bun", "1.2.3", "1");
    catalog_->publish();
    auto client = catalog_->client();
    for (auto [kind, selector, preview] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"php", "8.4.2", false},
             {"php", "8.5.0RC1", true},
             {"php", "8.5.1", false},
             {"php", "8.3", false},
             {"php", "8.4.5", false},
             {"node", "24", false},
             {"node", "22", false},
             {"bun", "1", false}}) {
      std::FILE* quiet = std::fopen("/dev/null", "w");
      auto r = installRuntime(core::Context::background(), client, root(), kind, selector, preview, quiet);
      // Closed before the assertion, which returns from the function on failure and would leave
      // the stream open.
      std::fclose(quiet);
      ASSERT_TRUE(r) << kind << " " << selector << ": " << r.error().message;
    }
    // 8.4.2 was the default until 8.4.5 replaced it; 8.5 is not the default.
    auto state = workspace::load(root());
    ASSERT_TRUE(state);
    // Several cases below rest on this default, so a wrong one stops the suite here instead of
    // failing them one by one.
    ASSERT_EQ(state->defaults.at("php"), "php-8.4.5-linux-amd64");
  }
  static void TearDownTestSuite() {
    delete catalog_;
    delete home_;
  }
  // One data root for the whole suite: a package damaged or added by one test is seen by the next.
  static std::string root() { return home_->sub("data"); }
  void SetUp() override {
    // The counter gives a new directory on each call, which lets a test call SetUp again to start
    // from a project without pins.
    project_ = home_->sub("project-" + std::to_string(counter_++));
    fs::create_directories(project_ + "/a/b");
  }

  // Passes the directory explicitly, so the result depends on neither the process's working
  // directory nor PWD.
  Result<Registration> select(const std::string& dir, const std::string& kind, const std::string& selector = "") {
    return selectIn(dir, root(), kind, selector, catalog_->client());
  }
  // Folds success and failure into one string, so a table needs a single expected value for both.
  static std::string outcome(const Result<Registration>& r) { return r ? r->id : "error: " + r.error().message; }

  // Pointers, because the objects are created in SetUpTestSuite and deleted in TearDownTestSuite,
  // not during static initialization.
  static inline TempDir* home_ = nullptr;
  static inline SmallCatalog* catalog_ = nullptr;
  static inline int counter_ = 0;
  std::string project_;
};

TEST_F(Selecting, PinsFromTheNearestDirectoryUp) {
  // Starts with a space because it follows the selector text. For a blank pin that text is empty,
  // so the expected message has two spaces after "php".
  const std::string notUnique = " is not installed uniquely; install the requested runtime first";
  struct Pin {
    // dir is relative to the project directory, and an empty one means the project directory
    // itself.
    std::string dir, name, content;
  };
  struct Case {
    std::string name;
    std::vector<Pin> pins;
    std::string kind, selector, from, want;  // want: an id, or "error: " and the message
  };
  std::vector<Case> cases = {
      {"no pin: the default", {}, "php", "", "a/b", "php-8.4.5-linux-amd64"},
      {"parent pin applies", {{"", ".php-version", "8.3\n"}}, "php", "", "a/b", "php-8.3.9-linux-amd64"},
      {"nearer pin shadows",
       {{"", ".php-version", "8.3\n"}, {"a", ".php-version", "8.5"}},
       "php",
       "",
       "a/b",
       "php-8.5.1-linux-amd64"},
      {"pin by package id", {{"a/b", ".php-version", "php-8.3.9-linux-amd64"}}, "php", "", "a/b",
       "php-8.3.9-linux-amd64"},
      {"other kinds' pins do not count", {{"a", ".node-version", "22"}}, "php", "", "a/b", "php-8.4.5-linux-amd64"},
      {"PHP keeps the v", {{"", ".php-version", "v8.4\n"}}, "php", "", "a", "error: php v8.4" + notUnique},
      {"blank pin fails", {{"", ".php-version", " \n\t"}}, "php", "", "a", "error: php " + notUnique},
      {"empty pin fails", {{"a", ".php-version", ""}}, "php", "", "a", "error: php " + notUnique},
      {"Unicode white space", {{"", ".php-version", "\u00a08.3\u3000\n"}}, "php", "", "a", "php-8.3.9-linux-amd64"},
      {"128 bytes are read", {{"", ".php-version", "8.3" + std::string(125, ' ')}}, "php", "", "a",
       "php-8.3.9-linux-amd64"},
      {"129 bytes are not", {{"", ".php-version", "8.3" + std::string(126, ' ')}}, "php", "", "a",
       "error: invalid project PHP pin"},
      {"Node drops one v", {{"", ".node-version", "v22\n"}}, "node", "", "a", "node-22.3.0-linux-amd64"},
      {"Node default", {}, "node", "", "a", "node-24.1.0-linux-amd64"},
      {"Node errors name the pin",
       {{"", ".node-version", "v20\n"}},
       "node",
       "",
       "a",
       "error: Node.js v20: node 20" + notUnique},
      {"Node prerelease pins are not historical",
       {{"", ".node-version", "8.5.0RC1"}},
       "node",
       "",
       "a",
       "error: Node.js 8.5.0RC1: node 8.5.0RC1" + notUnique},
      {"Bun drops one v", {{"", ".bun-version", "v1"}}, "bun", "", "a", "bun-1.2.3-linux-amd64"},
      {"explicit selector beats the pin", {{"", ".bun-version", "v7"}}, "bun", "v1", "a", "bun-1.2.3-linux-amd64"},
      {"explicit selector must name a runtime", {}, "node", "v20", "a", "error: node 20" + notUnique},
      {"historical exact version", {{"", ".php-version", "8.4.2"}}, "php", "", "a", "php-8.4.2-linux-amd64"},
      {"line of a replaced patch", {{"", ".php-version", "8.4"}}, "php", "", "a", "php-8.4.5-linux-amd64"},
      {"historical prerelease", {{"", ".php-version", "8.5.0RC1"}}, "php", "", "a", "php-8.5.0RC1-linux-amd64"},
      {"no installed package of the version",
       {{"", ".php-version", "8.4.9"}},
       "php",
       "",
       "a",
       "error: php 8.4.9 has 0 verified historical packages; an exact pin requires one unambiguous installed package"},
      {"not an exact version", {{"", ".php-version", "8.4.2.1"}}, "php", "", "a", "error: php 8.4.2.1" + notUnique},
  };
  for (const auto& c : cases) {
    // A fresh project for each case; otherwise pins written for earlier cases would still be found
    // on the way up.
    SetUp();
    for (const auto& pin : c.pins) writeFile(project_ + "/" + pin.dir + "/" + pin.name, pin.content, 0644);
    // Selection starts at c.from, often below the pin, so the walk through the parents is tested
    // along with the reading.
    EXPECT_EQ(outcome(select(project_ + "/" + c.from, c.kind, c.selector)), c.want) << c.name;
  }
}

TEST_F(Selecting, PinsMustBeRegularFilesInSearchableDirectories) {
  // A link to a valid pin and a directory of the pin's name are refused.
  writeFile(project_ + "/valid", "8.3\n", 0644);
  // The link's target is a valid pin, so the refusal can only come from the entry being a link.
  fs::create_symlink(project_ + "/valid", project_ + "/a/.php-version");
  EXPECT_EQ(outcome(select(project_ + "/a/b", "php")), "error: invalid project PHP pin");
  fs::create_directory(project_ + "/a/b/.bun-version");
  EXPECT_EQ(outcome(select(project_ + "/a/b", "bun")), "error: invalid project Bun pin");
  // Opening a FIFO for reading normally blocks until a writer appears. The type check before the
  // open is what keeps this selection from hanging.
  ASSERT_EQ(::mkfifo((project_ + "/a/.node-version").c_str(), 0644), 0);
  EXPECT_EQ(outcome(select(project_ + "/a/b", "node")), "error: invalid project Node.js pin");

  // A directory on the way up that cannot be searched ends the walk.
  if (::geteuid() != 0) {
    // Mode 0600 takes away the search permission on a, so even looking up a/b/.bun-version fails
    // with EACCES.
    ASSERT_EQ(::chmod((project_ + "/a").c_str(), 0600), 0);
    auto r = select(project_ + "/a/b", "bun");
    // Restored before the result is checked, since a failed assertion would leave a directory that
    // cannot be entered or cleaned up.
    ASSERT_EQ(::chmod((project_ + "/a").c_str(), 0700), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EACCES)) << r.error().message;
  }
}

TEST_F(Selecting, HistoricalPinsNeedExactlyOneVerifiedPackage) {
  writeFile(project_ + "/.php-version", "8.3.9\n", 0644);
  // Registered: the registration wins, no package walk.
  EXPECT_EQ(outcome(select(project_, "php")), "php-8.3.9-linux-amd64");

  // A second installed package of 8.4.2 under another id makes the pin
  // ambiguous until it is gone again.
  writeFile(project_ + "/.php-version", "8.4.2", 0644);
  // Same version and line as the first 8.4.2 but a different id, so both can lie side by side
  // under packages.
  auto twin = catalog_->add("php", "8.4.2", "8.4", false, "php-8.4.2-rebuild-linux-amd64");
  catalog_->publish({twin});
  auto manifest = catalog_->client().fetch(core::Context::background(), false);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Installs the package without registering it. With a registration for 8.4.2 the pin would
  // resolve at once and the count of packages would never be reached.
  auto installed = catalog::install(catalog_->client(), core::Context::background(), root(), manifest->packages[0]);
  ASSERT_TRUE(installed) << installed.error().message;
  // Publishes without an argument again, as the suite's setup did, so the twin is not left as the
  // published selection.
  catalog_->publish();
  EXPECT_EQ(outcome(select(project_, "php")),
            "error: php 8.4.2 has 2 verified historical packages; an exact pin requires one unambiguous installed "
            "package");
  // Deleting the directory is enough to end the ambiguity: the count comes from what is installed
  // on disk.
  fs::remove_all(root() + "/packages/" + twin.id);
  EXPECT_EQ(outcome(select(project_, "php")), "php-8.4.2-linux-amd64");

  // A damaged historical package is reported, never skipped.
  std::string program = root() + "/packages/php-8.4.2-linux-amd64/bin/php";
  std::string original = vqx::testing::readFile(program);
  // One added byte is enough to make the package fail verification.
  writeFile(program, original + "x", 0755);
  auto r = select(project_, "php");
  EXPECT_FALSE(r);
  // The data root is shared, so the original bytes go back, and the last check shows that the
  // package verifies again.
  writeFile(program, original, 0755);
  EXPECT_EQ(outcome(select(project_, "php")), "php-8.4.2-linux-amd64");
}

TEST_F(Selecting, WorkingDirectoryTakesPwdOnlyWhenItNamesTheSameDirectory) {
  fs::create_directory_symlink(project_ + "/a", project_ + "/link");
  auto previous = fs::current_path();
  const char* oldPwd = std::getenv("PWD");
  // Copied into a string because setenv may invalidate the pointer getenv returned. An unset PWD
  // comes back as an empty one, which workingDirectory passes over for want of a leading slash.
  std::string savedPwd = oldPwd ? oldPwd : "";
  ASSERT_EQ(::chdir((project_ + "/a").c_str()), 0);
  struct Case {
    std::string pwd, want;
  };
  // The process sits in a throughout. link leads to the same inode and is returned as spelled; a/b
  // exists but is another directory, so the physical path is used, as it is for a relative or
  // missing name.
  std::vector<Case> cases = {
      {project_ + "/link", project_ + "/link"},
      {project_ + "/a/b", project_ + "/a"},
      {"link", project_ + "/a"},  // not absolute
      {project_ + "/missing", project_ + "/a"},
  };
  for (const auto& c : cases) {
    ::setenv("PWD", c.pwd.c_str(), 1);
    auto dir = workingDirectory();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, c.want) << c.pwd;
  }
  ::setenv("PWD", savedPwd.c_str(), 1);
  // The working directory belongs to the whole process, so later tests would otherwise run from
  // inside this project.
  fs::current_path(previous);
}

TEST_F(Selecting, IsolateWritesPinsThatSelectionReads) {
  auto client = catalog_->client();
  struct Case {
    std::string kind, selector, content, confirmation;
  };
  // The second PHP case replaces the pin the first one wrote. For Bun, v1.2.3 loses its "v", finds
  // the registration 1.2.3 and is stored as that registration's line, 1; Node.js goes from v22.3.0
  // to 22 in the same way.
  std::vector<Case> cases = {
      {"php", "8.4.5", "8.4.5\n", "PHP 8.4.5 selected for this project."},
      {"php", "php-8.3.9-linux-amd64", "php-8.3.9-linux-amd64\n",
       "PHP php-8.3.9-linux-amd64 selected for this project."},
      {"bun", "v1.2.3", "1\n", "Bun 1 selected for this project."},
      {"node", "v22.3.0", "22\n", "Node.js 22 selected for this project."},
  };
  for (const auto& c : cases) {
    auto confirmation = isolateIn(project_ + "/a", root(), c.kind, c.selector, client);
    ASSERT_TRUE(confirmation) << c.selector << ": " << confirmation.error().message;
    EXPECT_EQ(*confirmation, c.confirmation);
    std::string path = project_ + "/a/" + pinFileName(c.kind);
    EXPECT_EQ(vqx::testing::readFile(path), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Read from a/b, one level below the pin, so the written file also has to be found by the
    // walk.
    auto chosen = select(project_ + "/a/b", c.kind);
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(chosen->kind, c.kind);
  }

  // Unregistered selectors write nothing.
  for (auto [kind, selector] : {std::pair{"php", "v8.4"}, {"php", "8.4.2"}, {"node", "20"}, {"bun", "2"}}) {
    // 8.4.2 is installed but no longer registered, so it fails here although a pin with that text
    // would be honoured. v8.4 fails because PHP keeps the "v".
    auto r = isolateIn(project_, root(), kind, selector, client);
    EXPECT_FALSE(r) << selector;
    // Looks in the project directory itself; the pins written above lie in a and do not disturb
    // the check.
    EXPECT_FALSE(fs::exists(project_ + "/" + pinFileName(kind))) << selector;
  }

  // A pin that is a link is neither replaced nor removed.
  fs::create_symlink(project_ + "/a/.php-version", project_ + "/.php-version");
  // 8.3 is registered, so the selector is fine and the failure comes from writing over the link.
  auto r = isolateIn(project_, root(), "php", "8.3", client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refusing to replace a nonregular state file");
  auto refused = unisolateIn(project_, "php");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "project PHP pin is not a regular file");
  // is_symlink examines the entry without following it, which shows that the link itself survived
  // both calls.
  EXPECT_TRUE(fs::is_symlink(project_ + "/.php-version"));
  fs::create_directory(project_ + "/.node-version");
  refused = unisolateIn(project_, "node");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "project Node.js pin is not a regular file");

  // Removal touches only the directory's own pin; a missing pin is no error.
  ASSERT_TRUE(unisolateIn(project_ + "/a/b", "php"));
  ASSERT_TRUE(unisolateIn(project_ + "/a", "bun"));
  EXPECT_FALSE(fs::exists(project_ + "/a/.bun-version"));
  EXPECT_TRUE(fs::exists(project_ + "/a/.php-version"));
  // The same removal a second time, now with the pin gone, must succeed as well.
  ASSERT_TRUE(unisolateIn(project_ + "/a", "bun"));
}

}  // namespace
}  // namespace vqx::runtimes
