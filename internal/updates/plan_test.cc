/*
 * Checks the planner's decisions against hand-filled snapshots: which components become update
 * items, which wait with a reason, and which errors end planning. A case pairs an UpdateSnapshot
 * with a PlanWorld, whose operations answer the catalog and release checks and count fetches per
 * preview flag. The table tests take a fresh case for each row, change one respect of it, run
 * buildUpdatePlan through plan() and compare whole message texts, so rewording a message in the
 * planner breaks them. The snapshot, install and apply operations are left unset, so a planner
 * that called one would throw std::bad_function_call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/updates/plan.h"
#include "internal/core/context.h"

namespace vqx::updates {
namespace {

// The id is kind and version joined by a dash, so PHP 8.3.6 becomes "php-8.3.6". Several
// assertions and map lookups spell such ids out, so the format can't change alone. The
// architecture matches the one plan() passes; with another value the planner would find no
// candidate.
catalog::Package planPackage(const std::string& kind, const std::string& version, const std::string& line) {
  catalog::Package p;
  p.id = kind + "-" + version;
  p.kind = kind;
  p.version = version;
  p.compatibilityLine = line;
  p.architecture = "amd64";
  return p;
}

// Fills the registration by position (id, kind, version, line), copying the package exactly. That
// agreement is what updateIdentity demands, so rows that want a mismatch edit the result
// afterwards.
workspace::Runtime registrationOf(const catalog::Package& p) { return {p.id, p.kind, p.version, p.compatibilityLine}; }

// The planner's outside world: catalogs counted per flag, the two release
// checks answering as the case says.
struct PlanWorld {
  // What the catalog operation returns for preview false and true respectively. The two lists stay
  // separate, so a version meant to be found in both must be put in both.
  std::vector<catalog::Package> stable;
  std::vector<catalog::Package> preview;
  // Keyed by the preview flag. Reading a flag that was not fetched inserts and yields 0, which
  // lets tests assert that a catalog was left alone.
  std::map<bool, int> fetches;
  updater::Release cli;
  devtools::ComposerRelease composer;
  // A default Status is a success, so the CLI check answers with cli unless a test assigns a
  // failure here.
  Status cliError;

  // The callbacks capture this, so the world must stay alive and in place while they are used.
  // Changes made to the world between two calls are seen by both, since nothing is copied until a
  // callback runs.
  UpdateOperations operations() {
    UpdateOperations ops;
    ops.catalog = [this](const core::Context&, bool flag) -> Result<catalog::Manifest> {
      ++fetches[flag];
      catalog::Manifest m;
      m.packages = flag ? preview : stable;
      return m;
    };
    ops.checkCLI = [this](const core::Context&) -> Result<updater::Release> {
      if (!cliError) return std::unexpected(cliError.error());
      return cli;
    };
    ops.checkComposer = [this](const core::Context&) -> Result<devtools::ComposerRelease> { return composer; };
    return ops;
  }
};

struct PlanCase {
  UpdateSnapshot snapshot;
  PlanWorld world;
};

// A PHP 8.3 line registered at 8.3.6 (the newest published), a routed PHP
// site still on 8.3.5 with its worker running, a router on the newest Caddy.
PlanCase phpSiteCase() {
  // The site lags behind its own line's registration, which is the only reason this case yields an
  // update item. The registration and the router already match the newest entries in the stable
  // list.
  PlanCase c;
  auto php835 = planPackage("php", "8.3.5", "8.3");
  auto php836 = planPackage("php", "8.3.6", "8.3");
  auto caddy = planPackage("caddy", "2.8.4", "2");
  c.world.stable = {php835, php836, caddy};
  c.snapshot.state.runtimes = {registrationOf(php836)};
  c.snapshot.state.defaults["php"] = php836.id;
  // All three packages are needed: 8.3.6 for the registration, 8.3.5 for the deployed site and
  // Caddy for the router. Erasing either PHP entry makes planning fail, as the last test in this
  // file shows.
  for (const auto& p : {php835, php836, caddy}) c.snapshot.packages[p.id] = p;
  web::State web;
  web.caddyPackageID = caddy.id;
  web::Site site;
  // This id is also the key into workerRunning and pins, and the assertions repeat it as
  // thirty-two letters "a".
  site.id = std::string(32, 'a');
  site.domain = "shop.test";
  site.kind = "php";
  site.enabled = true;
  site.packageID = php835.id;
  site.runtimeVersion = "8.3.5";
  site.runtimeLine = "8.3";
  web.sites = {site};
  c.snapshot.web = web;
  c.snapshot.webRunning = true;
  c.snapshot.webApplied = true;
  c.snapshot.workerRunning[site.id] = true;
  c.snapshot.pins[site.id] = "";
  return c;
}

// Can be called again with the same plan, because buildUpdatePlan starts from a fresh one. The
// fetch counters in the case are not reset and add up over such calls.
Status plan(PlanCase& c, UpdatePlan& out) {
  auto ops = c.world.operations();
  return buildUpdatePlan(core::Context::background(), "amd64", c.snapshot, ops, out);
}

// Keeps plan order, so comparing the result also checks the order in which items would be applied.
std::vector<std::string> names(const UpdatePlan& p) {
  std::vector<std::string> n;
  for (const auto& item : p.updates) n.push_back(item.name);
  return n;
}

std::vector<std::string> pendingOf(const UpdatePlan& p) {
  std::vector<std::string> n;
  for (const auto& notice : p.pending) n.push_back(notice.component + ": " + notice.reason);
  return n;
}

// With no runtime, service, web state or Composer in the snapshot there is nothing to look up, so
// not even the stable catalog may be fetched. The lists must come out as empty arrays, which keeps
// this result distinct from the null lists of a report whose planning never began.
TEST(UpdatePlan, NothingRegisteredGivesEmptyListsAndTheOneNote) {
  PlanCase c;
  UpdatePlan p;
  ASSERT_TRUE(plan(c, p));
  auto j = toJson(p);
  EXPECT_EQ(j["updates"], core::Json::array());
  EXPECT_EQ(j["pending"], core::Json::array());
  ASSERT_EQ(j["notes"].size(), 1u);
  EXPECT_EQ(c.world.fetches[false], 0);
}

TEST(UpdatePlan, SitesFollowOrWaitByRouteWorkerAndPin) {
  const std::string stopped =
      "shop.test: Route or worker is stopped or has a pending configuration; its deployed runtime is retained. "
      "Start/recover it and run update again.";
  // item tells whether the PHP line still yields an update. Since its registration is already the
  // newest, a site that has to wait leaves the plan with no item at all.
  struct Row {
    std::string name;
    std::function<void(PlanCase&)> change;
    bool item;
    std::vector<std::string> pending;
  };
  const std::vector<Row> rows = {
      {"running site", [](PlanCase&) {}, true, {}},
      {"stopped worker", [](PlanCase& c) { c.snapshot.workerRunning.begin()->second = false; }, false, {stopped}},
      {"router stopped", [](PlanCase& c) { c.snapshot.webRunning = false; }, false, {stopped}},
      {"disabled site moves",
       [](PlanCase& c) {
         // Both values change together: a disabled site runs no worker, and that must not count as
         // a stopped one. Compare the "stopped worker" row, where the site is still enabled and so
         // has to wait.
         c.snapshot.web->sites[0].enabled = false;
         c.snapshot.workerRunning.begin()->second = false;
       },
       true,
       {}},
      {"exact pin", [](PlanCase& c) { c.snapshot.pins.begin()->second = "8.3.5"; }, false,
       {"shop.test: Existing project version pin is retained: 8.3.5"}},
      {"line pin", [](PlanCase& c) { c.snapshot.pins.begin()->second = "8.3"; }, true, {}},
      {"line pin with v", [](PlanCase& c) { c.snapshot.pins.begin()->second = "v8.3"; }, true, {}},
      {"site on a newer package",
       [](PlanCase& c) {
         // 8.3.7 is in the snapshot but not in the catalog, whose newest is 8.3.6. Moving this
         // site to the line's candidate would take it from 8.3.7 back to 8.3.6, so it waits
         // instead.
         auto newer = planPackage("php", "8.3.7", "8.3");
         c.snapshot.packages[newer.id] = newer;
         auto& site = c.snapshot.web->sites[0];
         site.packageID = newer.id;
         site.runtimeVersion = newer.version;
       },
       false,
       {"shop.test: Site version would be downgraded or cross a preview boundary."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanCase c = phpSiteCase();
    row.change(c);
    UpdatePlan p;
    ASSERT_TRUE(plan(c, p));
    EXPECT_EQ(pendingOf(p), row.pending);
    if (!row.item) {
      EXPECT_TRUE(p.updates.empty());
      continue;
    }
    ASSERT_EQ(p.updates.size(), 1u);
    const auto& item = p.updates[0];
    EXPECT_EQ(item.name, "php 8.3");
    // current is the registration's version and not the site's 8.3.5, so here it equals available
    // although there is work to do.
    EXPECT_EQ(item.current, "8.3.6");
    EXPECT_EQ(item.available, "8.3.6");
    EXPECT_EQ(item.sites, std::vector<std::string>{"shop.test"});
    // The site and its pin must be carried unchanged, because changeUpdateSites compares both with
    // the live values before it edits anything.
    EXPECT_EQ(item.siteBefore.at(0), c.snapshot.web->sites[0]);
    EXPECT_EQ(item.pinBefore.at(std::string(32, 'a')), c.snapshot.pins.begin()->second);
    EXPECT_EQ(item.effect,
              "Stage and health-check replacement site workers before switching routes. Disabled sites remain "
              "disabled.");
    ASSERT_TRUE(item.runtime.has_value());
    EXPECT_EQ(item.runtime->id, "php-8.3.6");
  }
}

// Each row registers one runtime without any web state, so the result depends on the candidate
// choice alone. The stable catalog is expected exactly once in each row, and the preview catalog
// only where the installed version is itself a pre-release. In the last row 8.5.0RC3 is installed
// and 8.5.0 is found in the stable list, which ranks above its own release candidate.
TEST(UpdatePlan, CandidateRulesStopThePlan) {
  struct Row {
    std::string name;
    catalog::Package installed;
    std::vector<catalog::Package> stable;
    std::vector<catalog::Package> preview;
    std::string error;     // "" when planning succeeds
    std::string available;
    int previewFetches;
  };
  const std::vector<Row> rows = {
      {"stable never opts into preview",
       planPackage("php", "8.4.0", "8.4"),
       {planPackage("php", "8.4.0", "8.4"), planPackage("php", "8.4.1RC1", "8.4")},
       {},
       "php 8.4: stable installations never opt into preview releases",
       "",
       0},
      {"downgrade refused",
       planPackage("php", "8.3.7", "8.3"),
       {planPackage("php", "8.3.6", "8.3")},
       {},
       "php 8.3: the published package is older than the installed version; downgrade refused",
       "",
       0},
      {"line no longer published",
       planPackage("node", "20.1.0", "20"),
       {planPackage("node", "22.1.0", "22")},
       {},
       "node 20: no published Linux node package matches \"20\" for amd64",
       "",
       0},
      {"preview installation looks at both catalogs",
       planPackage("php", "8.5.0alpha2", "8.5"),
       {},
       {planPackage("php", "8.5.0alpha2", "8.5"), planPackage("php", "8.5.0beta1", "8.5")},
       "",
       "8.5.0beta1",
       1},
      {"preview installation may move to a stable release",
       planPackage("php", "8.5.0RC3", "8.5"),
       {planPackage("php", "8.5.0", "8.5")},
       {planPackage("php", "8.5.0RC3", "8.5")},
       "",
       "8.5.0",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanCase c;
    c.world.stable = row.stable;
    c.world.preview = row.preview;
    c.snapshot.state.runtimes = {registrationOf(row.installed)};
    c.snapshot.packages[row.installed.id] = row.installed;
    UpdatePlan p;
    auto planned = plan(c, p);
    EXPECT_EQ(c.world.fetches[false], 1);
    EXPECT_EQ(c.world.fetches[true], row.previewFetches);
    // The fetch counts are checked before this branch, so they hold for refused plans as well.
    if (!row.error.empty()) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_EQ(p.updates.size(), 1u);
    EXPECT_EQ(p.updates[0].available, row.available);
  }
}

// Two services can be updated and two must wait. One catalog fetch has to serve all of them.
TEST(UpdatePlan, ServicesNeedTheDaemonsConfirmation) {
  auto redis14 = planPackage("redis", "7.0.14", "7.0");
  auto redis15 = planPackage("redis", "7.0.15", "7.0");
  auto mem1 = planPackage("memcached", "1.6.21", "1.6");
  auto mem2 = planPackage("memcached", "1.6.22", "1.6");
  // The id doubles as the name, which is why the expected item names and notices below read
  // "cache" or "down". The port is the same for each service and no assertion looks at it.
  auto service = [](const std::string& id, const catalog::Package& p) {
    workspace::Service s;
    s.id = id;
    s.name = id;
    s.kind = p.kind;
    s.packageID = p.id;
    s.version = p.version;
    s.compatibilityLine = p.compatibilityLine;
    s.port = 6379;
    return s;
  };
  PlanCase c;
  c.world.stable = {redis14, redis15, mem1, mem2};
  // Only the installed versions have a package in the snapshot; the newer ones reach the plan
  // through the catalog.
  for (const auto& p : {redis14, mem1}) c.snapshot.packages[p.id] = p;
  c.snapshot.state.services = {service("cache", redis14), service("down", redis14), service("old", redis14),
                               service("mem", mem1)};
  c.snapshot.services["cache"] = {"stopped", true, redis15.id, ""};
  // The daemon's error text has to appear word for word as the notice's reason.
  c.snapshot.services["down"] = {"", false, "", "VQX is not running. Run vqx daemon start"};
  // No error, but no support for a pinned update and no candidate either. This is what
  // serviceReadiness leaves when the daemon's reply lacks those members, and the planner answers
  // it with advice to restart.
  c.snapshot.services["old"] = {"running", false, "", ""};
  c.snapshot.services["mem"] = {"running", true, mem2.id, ""};
  UpdatePlan p;
  ASSERT_TRUE(plan(c, p));
  EXPECT_EQ(c.world.fetches[false], 1);
  ASSERT_EQ(names(p), (std::vector<std::string>{"cache", "mem"}));
  EXPECT_EQ(p.updates[0].effect,
            "Brief clean shutdown, backup, validated update and retained rollback; preserve stopped state.");
  // The planned status has to survive into the item, because the apply step sends it to the daemon
  // as expected-status.
  EXPECT_EQ(p.updates[0].serviceStatus, "stopped");
  EXPECT_EQ(p.updates[0].packageID, redis15.id);
  EXPECT_EQ(p.updates[1].effect,
            "Brief clean shutdown, backup, validated update and retained rollback; preserve running state. Cached "
            "entries are discarded; configuration is backed up.");
  EXPECT_EQ(pendingOf(p), (std::vector<std::string>{
                              "down: VQX is not running. Run vqx daemon start",
                              "old: Manager must be running the current CLI and confirm this exact compatible update. "
                              "Run vqx daemon restart, then check again."}));
}

// PHP is registered before Node, yet Node comes first in the result, so the expected order is not
// that of registration. Composer and the service follow the language runtimes, then the router,
// and the executable comes last.
TEST(UpdatePlan, ItemsComeOutInApplyOrderWithRouterHelpersAndComposer) {
  PlanCase c = phpSiteCase();
  // The router runs an older Caddy; a newer Node line and PHP line exist.
  auto caddyOld = planPackage("caddy", "2.8.3", "2");
  auto node1 = planPackage("node", "22.1.0", "22");
  auto node2 = planPackage("node", "22.2.0", "22");
  auto redis14 = planPackage("redis", "7.0.14", "7.0");
  auto redis15 = planPackage("redis", "7.0.15", "7.0");
  c.world.stable.insert(c.world.stable.end(), {caddyOld, node1, node2, redis14, redis15});
  for (const auto& p : {caddyOld, node1, redis14}) c.snapshot.packages[p.id] = p;
  // Puts the router on 2.8.3 while the catalog offers 2.8.4. Caddy is not registered as a runtime
  // here, so the item exists only because of the deployed router.
  c.snapshot.web->caddyPackageID = caddyOld.id;
  c.snapshot.state.runtimes.push_back(registrationOf(node1));
  workspace::Service redis{"r1", "cache", "redis", redis14.id, "7.0.14", "7.0", 6379};
  c.snapshot.state.services = {redis};
  c.snapshot.services["r1"] = {"running", true, redis15.id, ""};
  c.snapshot.composer = devtools::ComposerRelease{};
  c.snapshot.composer->version = "2.8.9";
  c.snapshot.composer->sha256 = std::string(64, 'a');
  c.world.composer.version = "2.8.9";
  // Same version, different digest: a republished file counts as an update, so current and
  // available both read 2.8.9.
  c.world.composer.sha256 = std::string(64, 'b');
  c.world.cli.version = "0.8.0";
  c.world.cli.updateAvailable = true;
  // Only the first helper runs something other than the target 8.3.6, so only that one gets a
  // notice.
  c.snapshot.helpers["php/8.3"] = {{"task shop.test queue", "php-8.3.5"}, {"task shop.test scheduler", "php-8.3.6"}};

  UpdatePlan p;
  ASSERT_TRUE(plan(c, p));
  EXPECT_EQ(c.world.fetches[false], 1);
  EXPECT_EQ(c.world.fetches[true], 0);
  ASSERT_EQ(names(p), (std::vector<std::string>{"node 22", "php 8.3", "Composer", "cache", "caddy 2", "VQX CLI"}));
  const auto& composer = p.updates[2];
  EXPECT_EQ(composer.current, "2.8.9");
  EXPECT_EQ(composer.available, "2.8.9");
  ASSERT_TRUE(p.composer.has_value());
  const auto& router = p.updates[4];
  EXPECT_EQ(router.routerBefore, caddyOld.id);
  // Without a registration, applyRuntimeUpdate has none to swap and changes just the web state.
  EXPECT_FALSE(router.runtime.has_value());
  EXPECT_EQ(router.effect, "Gracefully restart the web router; existing connections may briefly be interrupted.");
  EXPECT_EQ(p.updates[5].current, "0.7.0");
  EXPECT_EQ(pendingOf(p),
            (std::vector<std::string>{"task shop.test queue: The immutable running helper is retained. Restart it "
                                      "explicitly to use the updated runtime."}));
  auto item = toJson(p.updates[4]);
  EXPECT_FALSE(item.contains("sites"));
  EXPECT_EQ(item["packageID"], "caddy-2.8.4");

  // With routing stopped the router waits; the deployed-only line still gets
  // its package.
  c.snapshot.webApplied = false;
  // Unapplied configuration makes the PHP site wait too, so the checks below search for the Caddy
  // item and the router notice instead of comparing whole lists.
  ASSERT_TRUE(plan(c, p));
  auto routerItem = std::find_if(p.updates.begin(), p.updates.end(), [](auto& i) { return i.kind == "caddy"; });
  ASSERT_NE(routerItem, p.updates.end());
  EXPECT_TRUE(routerItem->routerBefore.empty());
  EXPECT_EQ(routerItem->effect, "Update this installed runtime; preserve defaults for other branches.");
  EXPECT_NE(std::find(p.pending.begin(), p.pending.end(),
                      UpdateNotice{"web router", "Router is stopped or a reload is pending. Its deployed binary is "
                                                 "retained; start/recover it and run update again."}),
            p.pending.end());
}

// A runtime kind without an adapter only adds a notice, whereas a failed release check ends
// planning. What was built before the failure must remain in the plan for the report.
TEST(UpdatePlan, RegistrationAndReleaseErrorsStopThePlanAsFarAsBuilt) {
  PlanCase c = phpSiteCase();
  c.snapshot.state.runtimes.push_back({"python-3.12.1", "python", "3.12.1", "3.12"});
  c.snapshot.packages["python-3.12.1"] = planPackage("python", "3.12.1", "3.12");
  c.world.cliError = core::fail("release feed expired");
  UpdatePlan p;
  auto planned = plan(c, p);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message, "release feed expired");
  EXPECT_EQ(names(p), std::vector<std::string>{"php 8.3"});
  EXPECT_EQ(pendingOf(p),
            std::vector<std::string>{"python 3.12: This registered runtime has no automatic update adapter."});

  struct Row {
    std::string name;
    std::function<void(PlanCase&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"registration differs", [](PlanCase& c) { c.snapshot.state.runtimes[0].version = "8.3.5"; },
       "registration differs from its authenticated installed package"},
      {"php line not major.minor",
       [](PlanCase& c) {
         // The id is still "php-8.3.6", so this replaces the existing package entry. Package and
         // registration then agree on line "8", which leaves the shape of the line as the only
         // thing to refuse.
         auto odd = planPackage("php", "8.3.6", "8");
         c.snapshot.packages[odd.id] = odd;
         c.snapshot.state.runtimes[0].compatibilityLine = "8";
       },
       "PHP updates require an exact major.minor compatibility line"},
      {"deployed package without receipt", [](PlanCase& c) { c.snapshot.packages.erase("php-8.3.5"); },
       "deployed package has no authenticated receipt"},
      {"registered package missing", [](PlanCase& c) { c.snapshot.packages.erase("php-8.3.6"); },
       "php-8.3.6: installed package missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanCase r = phpSiteCase();
    row.change(r);
    auto failed = plan(r, p);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, row.error);
  }
}

}  // namespace
}  // namespace vqx::updates
