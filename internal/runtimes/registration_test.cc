/*
 * Checks the registration rule, progress text and catalog filter on values in memory, then
 * lookups, installs and default changes against a temporary data root. WithState supplies that
 * root and reads the saved state back; Installing adds a published catalog with two PHP lines and
 * a stable and a preview Bun. The install tests compare three things after each step: the returned
 * result, the text written to the error stream, and what the workspace state and package directory
 * hold afterwards. Several of them depend on the order of installs, since the first one of a kind
 * sets its default.
 */
#include "internal/runtimes/registration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/catalog/install.h"
#include "internal/runtimes/small_catalog_test.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace vqx::runtimes {
namespace {

namespace fs = std::filesystem;
using vqx::testing::TempDir;

// A FILE* whose output the test reads back.
class Captured {
 public:
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    // The stream has to be closed first, as closing may still update the buffer; the buffer then
    // belongs to the caller and is freed separately.
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // open_memstream brings the buffer pointer and size up to date only on a flush or close, so
    // reading without this could miss text.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  // The buffer and size come before the stream because members are initialised in declaration
  // order. Placed after it, their initialisers would overwrite what open_memstream had stored.
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// The id is derived from kind and version, so "php" and "8.4.3" give php-8.4.3. The architecture
// stays unset, and a test that filters by it must fill it in.
catalog::Package package(const std::string& kind, const std::string& version, const std::string& line) {
  catalog::Package p;
  p.id = kind + "-" + version;
  p.kind = kind;
  p.version = version;
  p.compatibilityLine = line;
  return p;
}

Registration reg(const std::string& kind, const std::string& version, const std::string& line) {
  return registrationOf(package(kind, version, line));
}

TEST(RegistrationRule, ReplacesTheLineAndMovesTheDefaultOnlyWithIt) {
  const Registration php843 = reg("php", "8.4.3", "8.4"), php85 = reg("php", "8.5.0", "8.5"),
                     node24 = reg("node", "24.1.0", "24");
  struct Case {
    std::string name;
    workspace::State before;
    catalog::Package added;
    std::vector<Registration> runtimes;
    std::map<std::string, std::string> defaults;
  };
  // The expected lists fix the order as well as the content: the added registration is last even
  // when it replaces the first entry or is identical to one already there.
  std::vector<Case> cases = {
      {"patch of the default line takes the default",
       {.runtimes = {php843, php85}, .defaults = {{"php", php843.id}}},
       package("php", "8.4.5", "8.4"),
       {php85, reg("php", "8.4.5", "8.4")},
       {{"php", "php-8.4.5"}}},
      {"patch of another line leaves the default",
       {.runtimes = {php843, php85}, .defaults = {{"php", php85.id}}},
       package("php", "8.4.5", "8.4"),
       {php85, reg("php", "8.4.5", "8.4")},
       {{"php", php85.id}}},
      {"first of a kind becomes its default",
       {.runtimes = {php843}, .defaults = {{"php", php843.id}}},
       package("node", "24.1.0", "24"),
       {php843, node24},
       {{"php", php843.id}, {"node", node24.id}}},
      {"second line of a kind does not",
       {.runtimes = {node24}, .defaults = {{"node", node24.id}}},
       package("node", "22.3.0", "22"),
       {node24, reg("node", "22.3.0", "22")},
       {{"node", node24.id}}},
      {"re-install is appended again and stays default",
       {.runtimes = {php843, php85}, .defaults = {{"php", php843.id}}},
       package("php", "8.4.3", "8.4"),
       {php85, php843},
       {{"php", php843.id}}},
      {"an empty default counts as none",
       {.runtimes = {php85}, .defaults = {{"php", ""}}},
       package("php", "8.4.3", "8.4"),
       {php85, php843},
       {{"php", php843.id}}},
  };
  for (auto& c : cases) {
    workspace::State state = c.before;
    Registration added = registerIn(state, c.added);
    EXPECT_EQ(added, registrationOf(c.added)) << c.name;
    EXPECT_EQ(state.runtimes, c.runtimes) << c.name;
    EXPECT_EQ(state.defaults, c.defaults) << c.name;
  }
}

TEST(DownloadProgress, WritesOnceForEachNewTensDigit) {
  Captured err;
  DownloadProgress progress(err.file());
  progress(5, 0);  // no total: ignored
  // The values 0, 5 and 9 share tens digit 0 with the start value and print nothing. 12 moves to
  // 1, 55 to 5, 57 stays at 5, and 100 moves to 10, which leaves three texts.
  for (std::int64_t percent : {0, 5, 9, 12, 55, 57, 100}) progress(percent * 1000, 100'000);
  EXPECT_EQ(err.text(), "\rDownload 12%\rDownload 55%\rDownload 100%");
  // Percentages are truncated: 99.99 % is still 99.
  Captured other;
  DownloadProgress truncated(other.file());
  // 9999 * 100 / 10000 is 99 after truncation, so 100 % still has a new tens digit to report.
  truncated(9999, 10000);
  truncated(10000, 10000);
  EXPECT_EQ(other.text(), "\rDownload 99%\rDownload 100%");
}

class WithState : public ::testing::Test {
 protected:
  // Prepares the data root but leaves workspace.json unwritten; the failure tests rely on that
  // when they check that the file does not exist.
  void SetUp() override { ASSERT_TRUE(workspace::ensure(root())); }
  std::string root() const { return home_.sub("data"); }
  void save(const workspace::State& state) { ASSERT_TRUE(workspace::save(root(), state)); }
  workspace::State load() {
    auto s = workspace::load(root());
    // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded
    // here and an empty state lets the test run on.
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : workspace::State{};
  }

  TempDir home_;
};

TEST_F(WithState, InstalledSelectionComparesTheSelectorExactly) {
  // The third registration has "8.4.5" as its line while the first has it as its version. That
  // selector therefore finds two registrations and must be refused, although each value is unique
  // within its own field.
  save({.runtimes = {reg("php", "8.4.5", "8.4"), reg("php", "8.5.0", "8.5"), reg("php", "8.3.9", "8.4.5"),
                     reg("node", "24.1.0", "24"), reg("node", "22.3.0", "22"), reg("bun", "1.2.3", "1")}});
  struct Case {
    std::string kind, selector, id;  // id empty: refused
  };
  std::vector<Case> cases = {
      {"php", "8.5", "php-8.5.0"},      {"php", "8.5.0", "php-8.5.0"}, {"php", "php-8.5.0", "php-8.5.0"},
      {"php", "v8.5", ""},              {"php", " 8.5", ""},            {"php", "8", ""},
      {"php", "8.4.5", ""},  // one's version and another's line
      {"php", "latest", ""},            {"php", "", ""},                {"bun", "1", "bun-1.2.3"},
      {"node", "24", "node-24.1.0"},    {"node", "v24", ""},
  };
  for (const auto& c : cases) {
    auto r = installedSelection(root(), c.kind, c.selector);
    if (c.id.empty()) {
      ASSERT_FALSE(r) << c.kind << " " << c.selector;
      EXPECT_EQ(r.error().message,
                c.kind + " " + c.selector + " is not installed uniquely; install the requested runtime first");
    } else {
      ASSERT_TRUE(r) << c.kind << " " << c.selector << ": " << r.error().message;
      EXPECT_EQ(r->id, c.id);
    }
  }
  // Node.js drops one leading "v" and names its install command.
  auto node = nodeInstalledSelection(root(), "v24");
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->id, "node-24.1.0");
  auto missing = nodeInstalledSelection(root(), "v20");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Node.js 20 is not installed; use vqx node install 20");
  // Only one "v" is dropped, so this looks for "v24", which no registration has.
  EXPECT_FALSE(nodeInstalledSelection(root(), "vv24"));
}

TEST_F(WithState, ARegistrationTheStateLoaderRefusesIsNeverSaved) {
  ASSERT_TRUE(registerInstalled(root(), package("php", "8.3.9", "8.3")));
  // The file is compared byte for byte later, which would also reveal a rewrite that left the
  // registrations equal.
  const std::string before = vqx::testing::readFile(root() + "/workspace.json");
  // Signed package ids may be up to 160 characters; a registration id only 64.
  catalog::Package longID = package("php", "8.4.5", "8.4");
  // The prefix has 22 characters, and 43 more make 65, one above the limit for a registration id.
  longID.id = "php-8.4.5-linux-amd64-" + std::string(43, 'x');
  ASSERT_EQ(longID.id.size(), 65u);
  auto r = registerInstalled(root(), longID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid runtime registration");
  EXPECT_EQ(vqx::testing::readFile(root() + "/workspace.json"), before);
  EXPECT_EQ(load().runtimes, std::vector<Registration>{reg("php", "8.3.9", "8.3")});
}

TEST(CatalogPackages, KeepsCatalogOrderAndExactKindsForAmd64) {
  catalog::Manifest m;
  for (auto [kind, arch] : {std::pair{"php", "amd64"}, {"redis", "amd64"}, {"php", "arm64"}, {"PHP", "amd64"},
                            {"bun", "amd64"}, {"php", "amd64"}}) {
    // The last part of the version is the package's position in the manifest, so the expected ids
    // show both the order and the gap: position 2 is the arm64 package and must be missing.
    catalog::Package p = package(kind, "1.0." + std::to_string(m.packages.size()), "1");
    p.architecture = arch;
    m.packages.push_back(p);
  }
  auto ids = [](const std::vector<catalog::Package>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(catalogPackages(m, "")),
            (std::vector<std::string>{"php-1.0.0", "redis-1.0.1", "PHP-1.0.3", "bun-1.0.4", "php-1.0.5"}));
  EXPECT_EQ(ids(catalogPackages(m, "php")), (std::vector<std::string>{"php-1.0.0", "php-1.0.5"}));
  // The manifest holds "php" and "PHP", but kinds are compared with case, so "Php" matches
  // neither.
  EXPECT_EQ(ids(catalogPackages(m, "Php")), std::vector<std::string>{});
}

class Installing : public WithState {
 protected:
  // The base set-up has to be called explicitly, because this override replaces it and the data
  // root would otherwise not be prepared.
  void SetUp() override {
    WithState::SetUp();
    php83 = catalog_.add("php", "8.3.9", "8.3");
    php84 = catalog_.add("php", "8.4.5", "8.4");
    bunStable = catalog_.add("bun", "1.2.3", "1");
    bunCanary = catalog_.add("bun", "1.3.0-canary.1", "1", true);
    catalog_.publish();
    client_ = catalog_.client();
  }
  Result<InstalledRuntime> install(const std::string& kind, const std::string& selector, bool preview,
                                   std::string* err = nullptr) {
    Captured captured;
    auto r = installRuntime(core::Context::background(), client_, root(), kind, selector, preview, captured.file());
    // The text is copied out before the capture is destroyed, and also when the install failed, so
    // tests can check what was written before an error.
    if (err) *err = captured.text();
    return r;
  }

  SmallCatalog catalog_;
  catalog::Client client_;
  catalog::Package php83, php84, bunStable, bunCanary;
};

TEST_F(Installing, InstallsRegistersAndReportsProgress) {
  std::string err;
  // The selector for an install goes through the catalog's own selection, which accepts the blanks
  // and the "v" here. installedSelection refuses both.
  auto r = install("php", " v8.4 ", false, &err);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->directory, root() + "/packages/" + php84.id);
  EXPECT_EQ(r->version, "8.4.5");
  // The last line break is the one installRuntime writes after the download, whatever its outcome.
  EXPECT_EQ(err, "Downloading php 8.4.5 for Linux amd64\n\rDownload 100%\n");
  EXPECT_EQ(load().runtimes, std::vector<Registration>{registrationOf(php84)});
  EXPECT_EQ(load().defaults.at("php"), php84.id);

  // Installed already: no download and no progress, registered again.
  ASSERT_TRUE(install("php", "8.3", false));
  r = install("php", "8.4.5", false, &err);
  ASSERT_TRUE(r) << r.error().message;
  // The first line break ends the "Downloading" line and the second ends the progress text, which
  // is empty here.
  EXPECT_EQ(err, "Downloading php 8.4.5 for Linux amd64\n\n");
  EXPECT_EQ(catalog_.archiveHits(php84), 1);
  // The list went from 8.4 to 8.4, 8.3 and then to 8.3, 8.4: installing 8.4.5 again removes its
  // entry and appends it. The default stays with 8.4 because its id did not change.
  EXPECT_EQ(load().runtimes, (std::vector<Registration>{registrationOf(php83), registrationOf(php84)}));
  EXPECT_EQ(load().defaults.at("php"), php84.id);
}

TEST_F(Installing, FailuresBeforeTheRegistrationRegisterNothing) {
  for (std::string selector : {"stable", "7"}) {
    std::string err;
    auto r = install("php", selector, false, &err);
    ASSERT_FALSE(r) << selector;
    EXPECT_EQ(r.error().message, "no published Linux php package matches \"" + selector + "\" for amd64");
    // The selection fails before the "Downloading" line is written, so the captured text is empty.
    EXPECT_EQ(err, "");
  }
  // A stable catalog that offers a Bun prerelease: refused before any download.
  catalog_.add("bun", "1.4.0-canary.2", "1");
  catalog_.publish();
  auto r = install("bun", "latest", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stable Bun installation refuses a prerelease; select an explicit preview version");
  // The two refused PHP selectors and the Bun attempt each fetched the catalog once.
  EXPECT_EQ(catalog_.totalHits(), 3);  // three catalog fetches, no archive
  EXPECT_FALSE(fs::exists(root() + "/workspace.json"));

  // Neither an unreachable catalog nor a damaged download registers anything.
  auto unreachable = installRuntime(core::Context::background(), catalog_.unreachableClient(), root(), "php", "8.4",
                                    false, stderr);
  ASSERT_FALSE(unreachable);
  catalog_.damageArchive(php84);
  std::string err;
  auto damaged = install("php", "8.4", false, &err);
  ASSERT_FALSE(damaged);
  // Only the start and end are compared, so the test does not depend on how much progress was
  // reported before the damage was noticed.
  EXPECT_TRUE(err.starts_with("Downloading php 8.4.5 for Linux amd64\n")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_FALSE(fs::exists(root() + "/packages/" + php84.id));
  EXPECT_FALSE(fs::exists(root() + "/workspace.json"));

  // The preview channel installs the prerelease.
  auto canary = install("bun", "1.3.0-canary.1", true);
  ASSERT_TRUE(canary) << canary.error().message;
  // Bun is the only registration, which also shows that none of the failed installs above left one
  // behind.
  EXPECT_EQ(load().runtimes, std::vector<Registration>{registrationOf(bunCanary)});
}

TEST_F(Installing, AFailedRegistrationLeavesThePackageAndTheState) {
  // A state file the loader refuses: the install succeeds, the registration
  // fails, and neither the package nor the state file is touched.
  std::string broken = "{\"schemaVersion\": 2}\n";
  vqx::testing::writeFile(root() + "/workspace.json", broken);
  auto r = install("php", "8.3", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported workspace schema");
  EXPECT_EQ(vqx::testing::readFile(root() + "/workspace.json"), broken);
  // Loading the package by id succeeds although no registration names it: a failed registration
  // does not undo the install.
  EXPECT_TRUE(catalog::loadInstalled(client_, root(), php83.id));
}

// Both threads change the same state file. If the load were outside the lock, both could start
// from the same state and the later save would drop the other's line.
TEST_F(Installing, ConcurrentInstallsOfDifferentLinesKeepBoth) {
  // From the second round on both lines are registered already, so each install replaces its own
  // entry and the total must stay at two.
  for (int round = 0; round < 3; round++) {
    std::thread other([&] { EXPECT_TRUE(install("php", "8.3", false)); });
    EXPECT_TRUE(install("php", "8.4", false));
    other.join();
    auto state = load();
    ASSERT_EQ(state.runtimes.size(), 2u) << round;
    EXPECT_EQ(registrationsNamed(state, "php", "8.3").size(), 1u);
    EXPECT_EQ(registrationsNamed(state, "php", "8.4").size(), 1u);
  }
}

TEST_F(Installing, DefaultsNeedAVerifiedPackage) {
  ASSERT_TRUE(install("php", "8.4", false));
  ASSERT_TRUE(install("php", "8.3", false));
  // 8.4 was installed first and 8.3 is another line, so the second install must not take over the
  // default.
  EXPECT_EQ(load().defaults.at("php"), php84.id);
  auto chosen = setDefaultWithClient(root(), "php", "8.3", client_);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->version, "8.3.9");
  EXPECT_EQ(load().defaults.at("php"), php83.id);

  // A damaged package is refused and the default stays.
  fs::permissions(root() + "/packages/" + php84.id + "/bin/php", fs::perms::owner_write, fs::perm_options::add);
  vqx::testing::writeFile(root() + "/packages/" + php84.id + "/bin/php", "#!/bin/sh\n", 0755);
  auto refused = setDefaultWithClient(root(), "php", "8.4", client_);
  ASSERT_FALSE(refused);
  // 8.3 was made the default above, so a change to 8.4 despite the damage would show here.
  EXPECT_EQ(load().defaults.at("php"), php83.id);

  auto unknown = setDefaultWithClient(root(), "php", "8.5", client_);
  ASSERT_FALSE(unknown);
  // No 8.5 is registered, so the first lookup refuses it before any package is loaded.
  EXPECT_EQ(unknown.error().message, "php 8.5 is not installed uniquely; install the requested runtime first");
}

TEST_F(Installing, ADefaultIsRefusedWhenItsRegistrationChangedWhileVerifying) {
  ASSERT_TRUE(install("php", "8.4", false));
  ASSERT_TRUE(install("php", "8.3", false));
  // The package is verified outside the lock; the clock it reads then is
  // the moment another install replaces the 8.3 registration.
  bool armed = true;
  // A copy gets the special clock, so client_ keeps its own for the installs.
  catalog::Client racing = client_;
  racing.clock = [&] {
    if (armed) {
      // Cleared before registering, so the replacement happens once however often the clock is
      // read.
      armed = false;
      // 8.3.10 is on the same line, so "8.3" still finds exactly one registration under the lock.
      // Only the comparison with the verified one can notice the change.
      EXPECT_TRUE(registerInstalled(root(), package("php", "8.3.10", "8.3")));
    }
    return std::chrono::system_clock::now();
  };
  auto r = setDefaultWithClient(root(), "php", "8.3", racing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "PHP changed while selecting it; try again");
  // Shows that the clock was really read and the replacement took place; otherwise the refusal
  // would have had another cause.
  EXPECT_FALSE(armed);
  EXPECT_EQ(load().defaults.at("php"), php84.id);
}

}  // namespace
}  // namespace vqx::runtimes
