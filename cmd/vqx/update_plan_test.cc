/*
 * Checks buildUpdatePlan and the plan's JSON on hand-made snapshots, without a real host or
 * network. PlanWorld answers the catalog and release calls and counts catalog fetches; PlanCase
 * pairs it with a snapshot, and phpSiteCase gives a common start that single rows then alter.
 * Tests plan through plan(), and names() and pendingOf() flatten the result into strings that are
 * easy to compare. The callbacks point into the case's world, so a case must stay in place while
 * it is being planned.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/vqx/updates.h"
#include "internal/core/context.h"

namespace vqx::cli {
namespace {

// The id comes out as kind and version, such as "php-8.3.6", and several tests write such ids by
// hand. The architecture has to match the one plan() passes, or updateCandidate would filter the
// package out.
catalog::Package planPackage(const std::string& kind, const std::string& version, const std::string& line) {
  catalog::Package p;
  p.ID = kind + "-" + version;
  p.Kind = kind;
  p.Version = version;
  p.CompatibilityLine = line;
  p.Architecture = "amd64";
  return p;
}

// Copies just the four values updateIdentity compares, so the registration agrees with its package
// until a test changes one of them.
workspace::Runtime registrationOf(const catalog::Package& p) { return {p.ID, p.Kind, p.Version, p.CompatibilityLine}; }

// The planner's outside world: catalogs counted per flag, the two release
// checks answering as the case says.
struct PlanWorld {
  std::vector<catalog::Package> stable;
  std::vector<catalog::Package> preview;
  // Fetch counts by preview flag. Reading a flag that was never fetched gives 0, because
  // operator[] creates the entry.
  std::map<bool, int> fetches;
  // Left at its default it reports no update, so a test sees a CLI item only if it asks for one.
  updater::Release cli;
  devtools::ComposerRelease composer;
  // The default is success; assigning core::fail makes the CLI check fail.
  Status cliError;

  updateOperations operations() {
    updateOperations ops;
    ops.Catalog = [this](const core::Context&, bool flag) -> Result<catalog::Manifest> {
      ++fetches[flag];
      catalog::Manifest m;
      m.Packages = flag ? preview : stable;
      return m;
    };
    ops.CheckCLI = [this](const core::Context&) -> Result<updater::Release> {
      if (!cliError) return std::unexpected(cliError.error());
      return cli;
    };
    ops.CheckComposer = [this](const core::Context&) -> Result<devtools::ComposerRelease> { return composer; };
    return ops;
  }
};

struct PlanCase {
  updateSnapshot snapshot;
  PlanWorld world;
};

// A PHP 8.3 line registered at 8.3.6 (the newest published), a routed PHP
// site still on 8.3.5 with its worker running, a router on the newest Caddy.
PlanCase phpSiteCase() {
  PlanCase c;
  auto php835 = planPackage("php", "8.3.5", "8.3");
  auto php836 = planPackage("php", "8.3.6", "8.3");
  auto caddy = planPackage("caddy", "2.8.4", "2");
  c.world.stable = {php835, php836, caddy};
  // The line is already at the newest version, so only the site is behind. An item can then come
  // from the site alone, and a site that has to wait leaves the update list empty.
  c.snapshot.State.runtimes = {registrationOf(php836)};
  c.snapshot.State.defaults["php"] = php836.ID;
  // The older 8.3.5 needs an entry too, since a deployed package missing from Packages ends the
  // plan.
  for (const auto& p : {php835, php836, caddy}) c.snapshot.Packages[p.ID] = p;
  web::State web;
  web.CaddyPackageID = caddy.ID;
  web::Site site;
  // This id is also the key in WorkerRunning and Pins.
  site.ID = std::string(32, 'a');
  site.Domain = "shop.test";
  site.Kind = "php";
  site.Enabled = true;
  site.PackageID = php835.ID;
  site.RuntimeVersion = "8.3.5";
  site.RuntimeLine = "8.3";
  web.Sites = {site};
  c.snapshot.Web = web;
  c.snapshot.WebRunning = true;
  c.snapshot.WebApplied = true;
  c.snapshot.WorkerRunning[site.ID] = true;
  c.snapshot.Pins[site.ID] = "";
  return c;
}

// The operations need to live only for this call, as the plan holds copies and no callbacks.
Status plan(PlanCase& c, updatePlan& out) {
  auto ops = c.world.operations();
  return buildUpdatePlan(core::Context::background(), "amd64", c.snapshot, ops, out);
}

std::vector<std::string> names(const updatePlan& p) {
  std::vector<std::string> n;
  for (const auto& item : p.Updates) n.push_back(item.Name);
  return n;
}

// Joins each notice as "component: reason", so text and order are checked in one comparison.
std::vector<std::string> pendingOf(const updatePlan& p) {
  std::vector<std::string> n;
  for (const auto& notice : p.Pending) n.push_back(notice.Component + ": " + notice.Reason);
  return n;
}

TEST(UpdatePlan, NothingRegisteredGivesEmptyListsAndTheOneNote) {
  PlanCase c;
  updatePlan p;
  ASSERT_TRUE(plan(c, p));
  auto j = toJson(p);
  EXPECT_EQ(j["updates"], core::Json::array());
  EXPECT_EQ(j["pending"], core::Json::array());
  ASSERT_EQ(j["notes"].size(), 1u);
  // With no runtime, site or service there is no candidate to look up, so the catalog is not
  // fetched at all.
  EXPECT_EQ(c.world.fetches[false], 0);
}

TEST(UpdatePlan, SitesFollowOrWaitByRouteWorkerAndPin) {
  // A stopped worker and a stopped router give the same notice.
  const std::string stopped =
      "shop.test: Route or worker is stopped or has a pending configuration; its deployed runtime is retained. "
      "Start/recover it and run update again.";
  struct Row {
    std::string name;
    std::function<void(PlanCase&)> change;
    bool item;
    std::vector<std::string> pending;
  };
  // The candidate is 8.3.6 in each row. Of the pins, "8.3" and "v8.3" match it and the site moves,
  // while "8.3.5" does not and the site waits.
  const std::vector<Row> rows = {
      {"running site", [](PlanCase&) {}, true, {}},
      {"stopped worker", [](PlanCase& c) { c.snapshot.WorkerRunning.begin()->second = false; }, false, {stopped}},
      {"router stopped", [](PlanCase& c) { c.snapshot.WebRunning = false; }, false, {stopped}},
      {"disabled site moves",
       [](PlanCase& c) {
         c.snapshot.Web->Sites[0].Enabled = false;
         // The worker is stopped here too, yet the site moves: only an enabled site must have a
         // running worker.
         c.snapshot.WorkerRunning.begin()->second = false;
       },
       true,
       {}},
      {"exact pin", [](PlanCase& c) { c.snapshot.Pins.begin()->second = "8.3.5"; }, false,
       {"shop.test: Existing project version pin is retained: 8.3.5"}},
      {"line pin", [](PlanCase& c) { c.snapshot.Pins.begin()->second = "8.3"; }, true, {}},
      {"line pin with v", [](PlanCase& c) { c.snapshot.Pins.begin()->second = "v8.3"; }, true, {}},
      {"site on a newer package",
       [](PlanCase& c) {
         // 8.3.7 is installed but not published, so the candidate stays at 8.3.6 and would be a
         // step back for this site.
         auto newer = planPackage("php", "8.3.7", "8.3");
         c.snapshot.Packages[newer.ID] = newer;
         auto& site = c.snapshot.Web->Sites[0];
         site.PackageID = newer.ID;
         // Id and version must change together, or the identity check would fail first and end the
         // plan with an error.
         site.RuntimeVersion = newer.Version;
       },
       false,
       {"shop.test: Site version would be downgraded or cross a preview boundary."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanCase c = phpSiteCase();
    row.change(c);
    updatePlan p;
    ASSERT_TRUE(plan(c, p));
    EXPECT_EQ(pendingOf(p), row.pending);
    if (!row.item) {
      EXPECT_TRUE(p.Updates.empty());
      continue;
    }
    ASSERT_EQ(p.Updates.size(), 1u);
    const auto& item = p.Updates[0];
    EXPECT_EQ(item.Name, "php 8.3");
    // Both versions are 8.3.6 because they describe the registered line; what moves is the site on
    // 8.3.5.
    EXPECT_EQ(item.Current, "8.3.6");
    EXPECT_EQ(item.Available, "8.3.6");
    EXPECT_EQ(item.Sites, std::vector<std::string>{"shop.test"});
    EXPECT_EQ(item.SiteBefore.at(0), c.snapshot.Web->Sites[0]);
    EXPECT_EQ(item.PinBefore.at(std::string(32, 'a')), c.snapshot.Pins.begin()->second);
    EXPECT_EQ(item.Effect,
              "Stage and health-check replacement site workers before switching routes. Disabled sites remain "
              "disabled.");
    // Present because this line is registered; the router test below shows the empty case.
    ASSERT_TRUE(item.Runtime.has_value());
    EXPECT_EQ(item.Runtime->id, "php-8.3.6");
  }
}

TEST(UpdatePlan, CandidateRulesStopThePlan) {
  struct Row {
    std::string name;
    catalog::Package installed;
    std::vector<catalog::Package> stable;
    std::vector<catalog::Package> preview;
    std::string error;     // "" when planning succeeds
    std::string available;
    // 1 only where the installed version is itself a preview, since a stable one must not cause a
    // look at the preview catalog.
    int previewFetches;
  };
  // In the first row the RC sits in the stable catalog, so the refusal rests on the version text
  // and not on which catalog listed it. In the last row the two catalogs are joined and 8.5.0 is
  // chosen over 8.5.0RC3.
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
    // Registration and package come from the same value, so the identity check passes and only the
    // candidate rules decide.
    c.snapshot.State.runtimes = {registrationOf(row.installed)};
    c.snapshot.Packages[row.installed.ID] = row.installed;
    updatePlan p;
    auto planned = plan(c, p);
    // The stable catalog is read once in each row, for preview installations and refused plans as
    // well.
    EXPECT_EQ(c.world.fetches[false], 1);
    EXPECT_EQ(c.world.fetches[true], row.previewFetches);
    if (!row.error.empty()) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_EQ(p.Updates.size(), 1u);
    EXPECT_EQ(p.Updates[0].Available, row.available);
  }
}

TEST(UpdatePlan, ServicesNeedTheDaemonsConfirmation) {
  auto redis14 = planPackage("redis", "7.0.14", "7.0");
  auto redis15 = planPackage("redis", "7.0.15", "7.0");
  auto mem1 = planPackage("memcached", "1.6.21", "1.6");
  auto mem2 = planPackage("memcached", "1.6.22", "1.6");
  // Id and name are the same, so the keys used in Services below are also the names that items and
  // notices show.
  auto service = [](const std::string& id, const catalog::Package& p) {
    workspace::Service s;
    s.id = id;
    s.name = id;
    s.kind = p.Kind;
    s.packageID = p.ID;
    s.version = p.Version;
    s.compatibilityLine = p.CompatibilityLine;
    s.port = 6379;
    return s;
  };
  PlanCase c;
  c.world.stable = {redis14, redis15, mem1, mem2};
  for (const auto& p : {redis14, mem1}) c.snapshot.Packages[p.ID] = p;
  // Three services share one package and one possible update, so only what the manager says about
  // each can set them apart.
  c.snapshot.State.services = {service("cache", redis14), service("down", redis14), service("old", redis14),
                               service("mem", mem1)};
  // The values are state, pinned, candidate and error. "cache" and "mem" meet all conditions,
  // "down" has its own error text passed on, and "old" has no error but is neither pinned nor
  // given a candidate, so it gets the general advice.
  c.snapshot.Services["cache"] = {"stopped", true, redis15.ID, ""};
  c.snapshot.Services["down"] = {"", false, "", "VQX is not running. Run vqx daemon start"};
  c.snapshot.Services["old"] = {"running", false, "", ""};
  c.snapshot.Services["mem"] = {"running", true, mem2.ID, ""};
  updatePlan p;
  ASSERT_TRUE(plan(c, p));
  // Four services, one fetch: the catalog is cached for the whole plan.
  EXPECT_EQ(c.world.fetches[false], 1);
  ASSERT_EQ(names(p), (std::vector<std::string>{"cache", "mem"}));
  EXPECT_EQ(p.Updates[0].Effect,
            "Brief clean shutdown, backup, validated update and retained rollback; preserve stopped state.");
  EXPECT_EQ(p.Updates[0].ServiceStatus, "stopped");
  EXPECT_EQ(p.Updates[0].PackageID, redis15.ID);
  EXPECT_EQ(p.Updates[1].Effect,
            "Brief clean shutdown, backup, validated update and retained rollback; preserve running state. Cached "
            "entries are discarded; configuration is backed up.");
  EXPECT_EQ(pendingOf(p), (std::vector<std::string>{
                              "down: VQX is not running. Run vqx daemon start",
                              "old: Manager must be running the current CLI and confirm this exact compatible update. "
                              "Run vqx daemon restart, then check again."}));
}

TEST(UpdatePlan, ItemsComeOutInApplyOrderWithRouterHelpersAndComposer) {
  PlanCase c = phpSiteCase();
  // The router runs an older Caddy; a newer Node line and PHP line exist.
  auto caddyOld = planPackage("caddy", "2.8.3", "2");
  auto node1 = planPackage("node", "22.1.0", "22");
  auto node2 = planPackage("node", "22.2.0", "22");
  auto redis14 = planPackage("redis", "7.0.14", "7.0");
  auto redis15 = planPackage("redis", "7.0.15", "7.0");
  c.world.stable.insert(c.world.stable.end(), {caddyOld, node1, node2, redis14, redis15});
  for (const auto& p : {caddyOld, node1, redis14}) c.snapshot.Packages[p.ID] = p;
  // No Caddy is registered in this case, so its line enters the plan only through the router's
  // package.
  c.snapshot.Web->CaddyPackageID = caddyOld.ID;
  c.snapshot.State.runtimes.push_back(registrationOf(node1));
  workspace::Service redis{"r1", "cache", "redis", redis14.ID, "7.0.14", "7.0", 6379};
  c.snapshot.State.services = {redis};
  c.snapshot.Services["r1"] = {"running", true, redis15.ID, ""};
  c.snapshot.Composer = devtools::ComposerRelease{};
  c.snapshot.Composer->Version = "2.8.9";
  c.snapshot.Composer->SHA256 = std::string(64, 'a');
  c.world.composer.Version = "2.8.9";
  // Same version but another digest, which is enough to plan Composer as 2.8.9 -> 2.8.9.
  c.world.composer.SHA256 = std::string(64, 'b');
  c.world.cli.version = "0.8.0";
  c.world.cli.updateAvailable = true;
  // The key must have the planner's kind/line form. The first helper runs 8.3.5 and gives a
  // notice; the second is already on the candidate 8.3.6 and gives none.
  c.snapshot.Helpers["php/8.3"] = {{"task shop.test queue", "php-8.3.5"}, {"task shop.test scheduler", "php-8.3.6"}};

  updatePlan p;
  ASSERT_TRUE(plan(c, p));
  EXPECT_EQ(c.world.fetches[false], 1);
  EXPECT_EQ(c.world.fetches[true], 0);
  // node comes before php by line key, Composer and the service follow, the router waits until
  // after the service, and the CLI is last.
  ASSERT_EQ(names(p), (std::vector<std::string>{"node 22", "php 8.3", "Composer", "cache", "caddy 2", "VQX CLI"}));
  const auto& composer = p.Updates[2];
  EXPECT_EQ(composer.Current, "2.8.9");
  EXPECT_EQ(composer.Available, "2.8.9");
  ASSERT_TRUE(p.Composer.has_value());
  const auto& router = p.Updates[4];
  EXPECT_EQ(router.RouterBefore, caddyOld.ID);
  // Empty because the line comes from the deployed router and has no registration to record.
  EXPECT_FALSE(router.Runtime.has_value());
  EXPECT_EQ(router.Effect, "Gracefully restart the web router; existing connections may briefly be interrupted.");
  // This is the value of kUpdateRunningVersion, so the expectation has to change along with that
  // constant.
  EXPECT_EQ(p.Updates[5].Current, "0.7.0");
  EXPECT_EQ(pendingOf(p),
            (std::vector<std::string>{"task shop.test queue: The immutable running helper is retained. Restart it "
                                      "explicitly to use the updated runtime."}));
  auto item = toJson(p.Updates[4]);
  EXPECT_FALSE(item.contains("sites"));
  EXPECT_EQ(item["packageID"], "caddy-2.8.4");

  // With routing stopped the router waits; the deployed-only line still gets
  // its package.
  c.snapshot.WebApplied = false;
  // p can be reused, since buildUpdatePlan starts by replacing it.
  ASSERT_TRUE(plan(c, p));
  auto routerItem = std::find_if(p.Updates.begin(), p.Updates.end(), [](auto& i) { return i.Kind == "caddy"; });
  ASSERT_NE(routerItem, p.Updates.end());
  // The item remains because caddy-2.8.3 differs from the candidate caddy-2.8.4, but without
  // RouterBefore and with the default effect.
  EXPECT_TRUE(routerItem->RouterBefore.empty());
  EXPECT_EQ(routerItem->Effect, "Update this installed runtime; preserve defaults for other branches.");
  // Searched for and not compared as a whole list, because the PHP site and the helper add notices
  // of their own here.
  EXPECT_NE(std::find(p.Pending.begin(), p.Pending.end(),
                      updateNotice{"web router", "Router is stopped or a reload is pending. Its deployed binary is "
                                                 "retained; start/recover it and run update again."}),
            p.Pending.end());
}

TEST(UpdatePlan, RegistrationAndReleaseErrorsStopThePlanAsFarAsBuilt) {
  PlanCase c = phpSiteCase();
  // Registered with a matching package, so the identity check passes and only the missing adapter
  // is left to report.
  c.snapshot.State.runtimes.push_back({"python-3.12.1", "python", "3.12.1", "3.12"});
  c.snapshot.Packages["python-3.12.1"] = planPackage("python", "3.12.1", "3.12");
  // The CLI check comes after lines, services and Composer, so everything found before it must
  // still be in the plan.
  c.world.cliError = core::fail("release feed expired");
  updatePlan p;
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
      {"registration differs", [](PlanCase& c) { c.snapshot.State.runtimes[0].version = "8.3.5"; },
       "registration differs from its authenticated installed package"},
      {"php line not major.minor",
       [](PlanCase& c) {
         // Its id is again php-8.3.6, so it replaces the existing package. Package and
         // registration then agree on line "8", and only the major.minor rule can refuse it.
         auto odd = planPackage("php", "8.3.6", "8");
         c.snapshot.Packages[odd.ID] = odd;
         c.snapshot.State.runtimes[0].compatibilityLine = "8";
       },
       "PHP updates require an exact major.minor compatibility line"},
      {"deployed package without receipt", [](PlanCase& c) { c.snapshot.Packages.erase("php-8.3.5"); },
       "deployed package has no authenticated receipt"},
      {"registered package missing", [](PlanCase& c) { c.snapshot.Packages.erase("php-8.3.6"); },
       "php-8.3.6: installed package missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new case for each row, so one row's damage does not reach the next.
    PlanCase r = phpSiteCase();
    row.change(r);
    auto failed = plan(r, p);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, row.error);
  }
}

}  // namespace
}  // namespace vqx::cli
