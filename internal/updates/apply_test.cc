/*
 * Tests the steps that apply a planned update: swapping a registered runtime in the saved
 * workspace, comparing two packages, and moving web sites or the router to a new package. The
 * table tests set up the state as planning saw it, change one thing, and expect either the move or
 * an exact refusal message. The workspace test goes through a real save and load in a temporary
 * directory, while the web test changes state in memory with a stubbed package loader.
 */
#include <gtest/gtest.h>

#include "internal/updates/plan.h"
#include "internal/catalog/install.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace vqx::updates {
namespace {

using testing::TempDir;
using testing::writeFile;

const workspace::Runtime kPhp83Old{"php-8.3.5", "php", "8.3.5", "8.3"};
const workspace::Runtime kPhp83New{"php-8.3.6", "php", "8.3.6", "8.3"};
const workspace::Runtime kPhp82{"php-8.2.20", "php", "8.2.20", "8.2"};

TEST(UpdateRuntimeSwap, ReplacesTheLineInPlaceAndMovesOnlyItsOwnDefault) {
  struct Row {
    std::string name;
    std::string defaultBefore;
    workspace::Runtime registered;  // what the line holds now
    bool present;
    std::string error;
    std::string defaultAfter;
  };
  // The third row registers 8.3.4 while the swap expects 8.3.5, so the stored runtime no longer
  // equals the confirmed one; the fourth has no 8.3 line at all. Both must fail and keep the
  // default.
  const std::vector<Row> rows = {
      {"default of this line moves", kPhp83Old.id, kPhp83Old, true, "", kPhp83New.id},
      {"default of another line stays", kPhp82.id, kPhp83Old, true, "", kPhp82.id},
      {"line reinstalled meanwhile", kPhp83Old.id, {"php-8.3.4", "php", "8.3.4", "8.3"}, true,
       "runtime registration changed after confirmation", kPhp83Old.id},
      {"line removed meanwhile", kPhp82.id, kPhp83Old, false, "installed runtime was removed after confirmation",
       kPhp82.id},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string root = dir.sub("data");
    ASSERT_TRUE(workspace::ensure(root));
    workspace::State state;
    state.runtimes = {kPhp82};
    if (row.present) state.runtimes.push_back(row.registered);
    state.defaults["php"] = row.defaultBefore;
    ASSERT_TRUE(workspace::save(root, state));

    auto swapped = replaceUpdateRuntime(root, kPhp83Old, kPhp83New);
    auto after = workspace::load(root);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->defaults.at("php"), row.defaultAfter);
    if (!row.error.empty()) {
      ASSERT_FALSE(swapped);
      EXPECT_EQ(swapped.error().message, row.error);
      // A refused swap must leave the whole saved workspace as it was, not just the default.
      EXPECT_EQ(*after, state);
      continue;
    }
    ASSERT_TRUE(swapped) << swapped.error().message;
    EXPECT_EQ(after->runtimes, (std::vector<workspace::Runtime>{kPhp82, kPhp83New}));
  }
}

TEST(UpdatePackageIdentity, TheSignedDocumentIsNotPartOfTheComparison) {
  catalog::Package a;
  a.id = "php-8.3.6";
  a.kind = "php";
  a.version = "8.3.6";
  a.envelope = std::make_shared<const std::string>("one");
  catalog::Package b = a;
  // Envelopes at different addresses and with different text must not matter, but the single file
  // added below must break the match.
  b.envelope = std::make_shared<const std::string>("two");
  EXPECT_TRUE(sameUpdatePackage(a, b));
  b.files.push_back(catalog::File{.path = "bin/php", .sha256 = std::string(64, 'c'), .size = 1, .mode = 0755});
  EXPECT_FALSE(sameUpdatePackage(a, b));
}

// The web apply's change: every moving site is checked against its copy at
// planning before it is bound to the new package.
struct SiteChangeCase {
  TempDir dir;
  web::Manager manager;
  web::State state;
  UpdateItem item;

  SiteChangeCase() {
    manager.root = dir.sub("data");
    // Echoes whatever ID is asked for, always as PHP 8.3.6, so no package has to be installed on
    // disk.
    manager.load = [](const std::string&, const std::string& id) -> Result<catalog::InstalledPackage> {
      catalog::InstalledPackage installed;
      installed.package.id = id;
      installed.package.kind = "php";
      installed.package.version = "8.3.6";
      installed.package.compatibilityLine = "8.3";
      return installed;
    };
    web::Site site;
    site.id = std::string(32, 'a');
    site.domain = "shop.test";
    site.kind = "php";
    // The project root is the temporary directory itself, so the .php-version file written by a
    // later row lands in this site.
    site.root = dir.path();
    site.enabled = true;
    site.packageID = "php-8.3.5";
    site.runtimeVersion = "8.3.5";
    site.runtimeLine = "8.3";
    site.worker = std::string(32, 'b');
    site.memoryLimit = "256M";
    state.caddyPackageID = "caddy-2.8.3";
    state.sites = {site};
    item.package.id = "php-8.3.6";
    item.package.kind = "php";
    item.package.version = "8.3.6";
    item.package.compatibilityLine = "8.3";
    item.siteBefore = {site};
    item.pinBefore[site.id] = "";
  }
};

TEST(UpdateSiteChange, MovesConfirmedSitesAndRefusesAnyChange) {
  {
    SiteChangeCase c;
    ASSERT_TRUE(changeUpdateSites(c.manager, c.state, c.item));
    const auto& site = c.state.sites[0];
    EXPECT_EQ(site.packageID, "php-8.3.6");
    EXPECT_EQ(site.runtimeVersion, "8.3.6");
    // The move must name a new worker, with a socket named after it, rather than reuse the old
    // one.
    EXPECT_NE(site.worker, std::string(32, 'b'));
    EXPECT_NE(site.socket.find(site.worker + ".sock"), std::string::npos);
    EXPECT_EQ(c.state.caddyPackageID, "caddy-2.8.3");
  }
  struct Row {
    std::string name;
    std::function<void(SiteChangeCase&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"site edited", [](SiteChangeCase& c) { c.state.sites[0].memoryLimit = "512M"; },
       "site changed after confirmation; check updates again"},
      {"site removed", [](SiteChangeCase& c) { c.state.sites.clear(); }, "site was removed after confirmation"},
      {"pin written",
       [](SiteChangeCase& c) { writeFile(c.dir.sub(".php-version"), "8.3\n"); },
       "project version pin changed after confirmation; it was left untouched"},
      {"router replaced",
       [](SiteChangeCase& c) {
         c.item.routerBefore = "caddy-2.8.2";
       },
       "router changed after confirmation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SiteChangeCase c;
    // The edit comes after the item took its copies, like a change between confirmation and apply.
    // The pin 8.3 is refused although 8.3.6 is on that line, because the pin was empty at
    // planning.
    row.change(c);
    auto changed = changeUpdateSites(c.manager, c.state, c.item);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, row.error);
  }
  // With no sites to move, the item's package is the router's: routerBefore matches the deployed
  // caddy-2.8.3, so the state moves to caddy-2.8.4.
  SiteChangeCase router;
  router.item.siteBefore.clear();
  router.item.package.id = "caddy-2.8.4";
  router.item.routerBefore = "caddy-2.8.3";
  ASSERT_TRUE(changeUpdateSites(router.manager, router.state, router.item));
  EXPECT_EQ(router.state.caddyPackageID, "caddy-2.8.4");
}

}  // namespace
}  // namespace vqx::updates
