#include "internal/runtimes/site_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "internal/catalog/install.h"
#include "internal/runtimes/small_catalog_test.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace vqx::runtimes {
namespace {

namespace fs = std::filesystem;
using vqx::testing::readFile;
using vqx::testing::TempDir;
using vqx::testing::writeFile;

class SiteRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    php839 = catalog_.add("php", "8.3.9", "8.3");
    php842 = catalog_.add("php", "8.4.2", "8.4");
    catalog_.add("node", "24.1.0", "24");
    catalog_.add("caddy", "2.6.2", "2");
    catalog_.publish();
    fs::create_directories(project() + "/public");
  }
  std::string root() const { return home_.sub("data"); }
  std::string project() const { return home_.sub("project"); }
  Result<Registration> resolve(const std::string& kind, const std::string& selector, const std::string& dir,
                               const catalog::Client& client, std::string* err = nullptr) {
    std::FILE* out = std::tmpfile();
    auto r = resolveSiteRuntime(core::Context::background(), root(), kind, selector, dir, client, out);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(out);
    if (err) *err = text;
    return r;
  }
  Result<Registration> resolve(const std::string& kind, const std::string& selector, const std::string& dir = "",
                               std::string* err = nullptr) {
    return resolve(kind, selector, dir, catalog_.client(), err);
  }
  workspace::State state() {
    auto s = workspace::load(root());
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : workspace::State{};
  }

  TempDir home_;
  SmallCatalog catalog_;
  catalog::Package php839, php842;
};

TEST_F(SiteRuntime, NewKindInstallsTheNewestStableAndMakesItTheDefault) {
  std::string err;
  auto r = resolve("caddy", "", "", &err);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "caddy-2.6.2-linux-amd64");
  EXPECT_EQ(err, "Verifying caddy 2.6.2\n");
  EXPECT_EQ(state().defaults.at("caddy"), r->id);
  // The next resolution reuses it through the default, offline.
  r = resolve("caddy", "", "", catalog_.unreachableClient(), &err);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "caddy-2.6.2-linux-amd64");
  EXPECT_EQ(err, "");
}

TEST_F(SiteRuntime, RegisteredSelectorsNeedNoCatalogButLatestDoes) {
  ASSERT_TRUE(resolve("php", "8.4"));
  auto offline = catalog_.unreachableClient();
  auto r = resolve("php", "8.4", "", offline);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, php842.id);
  r = resolve("php", "latest", "", offline);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("127.0.0.1:1"), std::string::npos) << r.error().message;
  // The installed package named by its id is retained, offline too.
  r = resolve("php", php842.id, "", offline);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, php842.id);
}

TEST_F(SiteRuntime, RetainedPackageSurvivesANewerPatchOfItsLine) {
  ASSERT_TRUE(resolve("php", "8.4"));
  auto php845 = catalog_.add("php", "8.4.5", "8.4");
  catalog_.publish();
  auto r = resolve("php", "8.4.5");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, php845.id);
  std::string before = readFile(root() + "/workspace.json");

  // The site's own package id keeps its package, leaving the state alone.
  r = resolve("php", php842.id, project());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, registrationOf(php842));
  EXPECT_EQ(readFile(root() + "/workspace.json"), before);
  EXPECT_EQ(state().runtimes, std::vector<Registration>{registrationOf(php845)});
}

TEST_F(SiteRuntime, RetainedPackagesMustBeWhatTheirNameSays) {
  ASSERT_TRUE(resolve("node", "24"));
  const std::string nodeID = "node-24.1.0-linux-amd64";
  int hits = catalog_.totalHits();
  // A package of another kind under the selector: refused, nothing installed.
  auto r = resolve("php", nodeID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "retained site runtime identity does not match its authenticated package");
  // A damaged retained package: its verification error, no other package.
  std::string program = root() + "/packages/" + nodeID + "/bin/node";
  std::string original = readFile(program);
  std::string damaged = original;
  damaged.back() ^= 1;
  writeFile(program, damaged, 0755);
  r = resolve("node", nodeID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "installed package checksum verification failed");
  EXPECT_EQ(catalog_.totalHits(), hits);
  // An id no longer installed or registered goes to the catalog, which has
  // no such release.
  r = resolve("php", "php-8.1.0-linux-amd64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no published Linux php package matches \"php-8.1.0-linux-amd64\" for amd64");
}

TEST_F(SiteRuntime, PinsAreReadAsTheyAre) {
  ASSERT_TRUE(resolve("php", "8.4"));  // registered and default
  // A pin in a parent of the site root, with a "v" that no registration has:
  // the catalog ignores it, installs the line's newest and registers it.
  writeFile(project() + "/.php-version", " v8.3\n", 0644);
  std::string err;
  auto r = resolve("php", "", project() + "/public", &err);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, php839.id);
  EXPECT_EQ(err, "Verifying php 8.3.9\n");
  EXPECT_EQ(state().defaults.at("php"), php842.id);
  EXPECT_EQ(registrationsNamed(state(), "php", "8.3").size(), 1u);
  // Without the v it is the registration, offline.
  writeFile(project() + "/.php-version", "8.3", 0644);
  r = resolve("php", "", project() + "/public", catalog_.unreachableClient());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, php839.id);
  // A selector wins over the pin; without a project the default applies.
  r = resolve("php", "8.4", project() + "/public", catalog_.unreachableClient());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, php842.id);
  r = resolve("php", "", "", catalog_.unreachableClient());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, php842.id);

  for (auto bad : {std::string(129, '8'), std::string("link")}) {
    fs::remove(project() + "/.php-version");
    if (bad == "link") {
      fs::create_symlink(project() + "/public", project() + "/.php-version");
    } else {
      writeFile(project() + "/.php-version", bad, 0644);
    }
    r = resolve("php", "", project() + "/public");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid project runtime pin");
  }
}

}  // namespace
}  // namespace vqx::runtimes
