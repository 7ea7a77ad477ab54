/*
 * Exercises the steps that apply a confirmed update, with the emphasis on what may have changed
 * between planning and applying. Three parts are covered: swapping a registered runtime in the
 * saved workspace state, comparing two packages, and rebinding sites or the router in the web
 * state. The pattern for the first and last is the same: the state is compared with what was
 * recorded at planning, and any difference must refuse the change with its own message. The
 * workspace tests go through files in a temporary directory, the web tests through an in-memory
 * state.
 */
#include <gtest/gtest.h>

#include "cmd/vqx/updates.h"
#include "internal/catalog/install.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace vqx::cli {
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
    // When this differs from the runtime the update was planned from, as 8.3.4 does from 8.3.5,
    // the swap must refuse.
    workspace::Runtime registered;  // what the line holds now
    bool present;
    std::string error;
    std::string defaultAfter;
  };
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
    // The other line goes first, so the updated entry sits at index 1 and the final comparison can
    // tell that its position is kept.
    state.runtimes = {kPhp82};
    if (row.present) state.runtimes.push_back(row.registered);
    state.defaults["php"] = row.defaultBefore;
    ASSERT_TRUE(workspace::save(root, state));

    auto swapped = replaceUpdateRuntime(root, kPhp83Old, kPhp83New);
    // Read back from disk, since the swap has to be saved and not just made in memory.
    auto after = workspace::load(root);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->defaults.at("php"), row.defaultAfter);
    if (!row.error.empty()) {
      ASSERT_FALSE(swapped);
      EXPECT_EQ(swapped.error().message, row.error);
      // A refusal leaves the whole saved state equal to the one stored before, not only the
      // default.
      EXPECT_EQ(*after, state);
      continue;
    }
    ASSERT_TRUE(swapped) << swapped.error().message;
    EXPECT_EQ(after->runtimes, (std::vector<workspace::Runtime>{kPhp82, kPhp83New}));
  }
}

// The two packages first differ only in their envelope and must compare equal. Adding one file
// entry to the second must then make them differ, which shows that the file list does take part.
TEST(UpdatePackageIdentity, TheSignedDocumentIsNotPartOfTheComparison) {
  catalog::Package a;
  a.ID = "php-8.3.6";
  a.Kind = "php";
  a.Version = "8.3.6";
  a.envelope = std::make_shared<const std::string>("one");
  catalog::Package b = a;
  b.envelope = std::make_shared<const std::string>("two");
  EXPECT_TRUE(sameUpdatePackage(a, b));
  b.Files.push_back(catalog::File{.Path = "bin/php", .SHA256 = std::string(64, 'c'), .Size = 1, .Mode = 0755});
  EXPECT_FALSE(sameUpdatePackage(a, b));
}

// The web apply's change: every moving site is checked against its copy at
// planning before it is bound to the new package.
struct SiteChangeCase {
  TempDir dir;
  web::Manager manager;
  web::State state;
  updateItem item;

  SiteChangeCase() {
    manager.Root = dir.sub("data");
    // Stands in for the installed packages: it answers for whichever ID is asked with a PHP 8.3.6
    // package, so the tests need nothing installed under the data root.
    manager.Load = [](const std::string&, const std::string& id) -> Result<catalog::InstalledPackage> {
      catalog::InstalledPackage installed;
      installed.package.ID = id;
      installed.package.Kind = "php";
      installed.package.Version = "8.3.6";
      installed.package.CompatibilityLine = "8.3";
      return installed;
    };
    web::Site site;
    site.ID = std::string(32, 'a');
    site.Domain = "shop.test";
    site.Kind = "php";
    site.Root = dir.path();
    site.Enabled = true;
    site.PackageID = "php-8.3.5";
    site.RuntimeVersion = "8.3.5";
    site.RuntimeLine = "8.3";
    site.Worker = std::string(32, 'b');
    site.MemoryLimit = "256M";
    state.CaddyPackageID = "caddy-2.8.3";
    // The live state and the planning copy below start from the same site, so the untouched
    // fixture passes. A row that edits only one side creates exactly the mismatch it is named
    // after.
    state.Sites = {site};
    item.Package.ID = "php-8.3.6";
    item.Package.Kind = "php";
    item.Package.Version = "8.3.6";
    item.Package.CompatibilityLine = "8.3";
    item.SiteBefore = {site};
    // The fixture creates no .php-version file; the "pin written" row adds one to the site's root
    // to depart from what was recorded here.
    item.PinBefore[site.ID] = "";
  }
};

TEST(UpdateSiteChange, MovesConfirmedSitesAndRefusesAnyChange) {
  {
    SiteChangeCase c;
    ASSERT_TRUE(changeUpdateSites(c.manager, c.state, c.item));
    const auto& site = c.state.Sites[0];
    EXPECT_EQ(site.PackageID, "php-8.3.6");
    EXPECT_EQ(site.RuntimeVersion, "8.3.6");
    // The move gives the site a new worker name, and the socket path must be built from that new
    // name rather than keep the old one.
    EXPECT_NE(site.Worker, std::string(32, 'b'));
    EXPECT_NE(site.Socket.find(site.Worker + ".sock"), std::string::npos);
    // A PHP update must leave the router's package alone.
    EXPECT_EQ(c.state.CaddyPackageID, "caddy-2.8.3");
  }
  struct Row {
    std::string name;
    // Each change runs on a fresh fixture after planning, like an edit made while the user was
    // confirming.
    std::function<void(SiteChangeCase&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"site edited", [](SiteChangeCase& c) { c.state.Sites[0].MemoryLimit = "512M"; },
       "site changed after confirmation; check updates again"},
      {"site removed", [](SiteChangeCase& c) { c.state.Sites.clear(); }, "site was removed after confirmation"},
      {"pin written",
       [](SiteChangeCase& c) { writeFile(c.dir.sub(".php-version"), "8.3\n"); },
       "project version pin changed after confirmation; it was left untouched"},
      {"router replaced",
       [](SiteChangeCase& c) {
         // The state holds caddy-2.8.3, so a plan made from 2.8.2 no longer matches.
         c.item.RouterBefore = "caddy-2.8.2";
       },
       "router changed after confirmation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SiteChangeCase c;
    row.change(c);
    auto changed = changeUpdateSites(c.manager, c.state, c.item);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, row.error);
  }
  // A router update lists no moving sites. RouterBefore agrees with the state's 2.8.3, so the
  // package ID moves to 2.8.4.
  SiteChangeCase router;
  router.item.SiteBefore.clear();
  router.item.Package.ID = "caddy-2.8.4";
  router.item.RouterBefore = "caddy-2.8.3";
  ASSERT_TRUE(changeUpdateSites(router.manager, router.state, router.item));
  EXPECT_EQ(router.state.CaddyPackageID, "caddy-2.8.4");
}

}  // namespace
}  // namespace vqx::cli
